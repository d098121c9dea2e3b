// The file-cache manager on a real item store, with loopback storage.

#include "StorageServers.h"

#include "../../../support/TestSupport.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemStore.h"
#include "foundation/NSError+Message.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

using namespace zt;
using zt::test::contents;
using zt::test::documentBytes;
using zt::test::GoodStorage;
using zt::test::RawStorage;

namespace {

// One block is 65536 bytes, as the ranges expected below show: block 1 is bytes 65536-131071.
constexpr qint64 B = ZTBlockGeometry::kBlockSize;

// Runs each test on the one shared manager, with a fresh store and folder behind it. The hooks
// read authError, authUrl and requester at the moment they are called, so a test can change the
// outcome between two reads of the same item.
class FileCacheManager : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<ZTItemStore>(QStringLiteral("USER"), dir.filePath(QStringLiteral("COREDATA")));
        ctx = store->managedObjectContext();
        m = ZTFileCacheManager::sharedInstance();
        // Each call makes a new name, so a replaced bitmap and its successor never share a path. A
        // file that cannot be made gives a null path.
        m->setBitmapFileMaker([this](const QString&) {
            const QString p = dir.filePath(QStringLiteral("bitmap%1").arg(++bitmaps));
            QFile f(p);
            return f.open(QIODevice::WriteOnly) ? p : QString();
        });
        m->setCommitter([this] { store->saveChanges(); });
        // The count goes up before the outcome is chosen, so refused requests are counted too. An
        // error wins over authUrl, and an empty authUrl stands for an authorization that names no
        // storage request.
        m->setDownloadAuthorizer([this](const ZTItemPtr& item, Error* error) {
            ++authorizations;
            EXPECT_EQ(item->identifier(), QStringLiteral("gns://DOC"));
            if (authError) {
                *error = authError;
                return QVariantMap();
            }
            return authUrl.isEmpty() ? QVariantMap()
                                     : QVariantMap{{QStringLiteral("Method"), QStringLiteral("GET")},
                                                   {QStringLiteral("URL"), authUrl}};
        });
        m->setRequesterProbe([this] { return requester; });
        // done() is called at once, as though the alert had been dismissed, so a step waiting for
        // it can follow within the test.
        m->setDownloadAlert([this](const Error& e, std::function<void()> done) {
            alerts << e;
            done();
        });
        m->setTerminator([this] { ++terminations; });
        ZTBadgePusher::setSink([this](const QString& p, const QString& b) {
            std::lock_guard l(badgeMutex);
            badges << p + QLatin1Char('=') + b;
        });
    }
    // The hooks capture this, while the shared manager and the badge sink outlive the fixture.
    // They have to be emptied here, before the members they use are destroyed.
    void TearDown() override {
        ZTBadgePusher::setSink({});
        m->setDownloadAuthorizer({});
        m->setBitmapFileMaker({});
        m->setCommitter({});
        m->setRequesterProbe({});
        m->setDownloadAlert({});
        m->setTerminator({});
    }

    // A server file of size bytes below a category, opened: sparse backing
    // file, bitmap of all "0".
    ZTItemPtr openDocument(qint64 size, qint64 attr = 0x40) {
        auto root = std::dynamic_pointer_cast<ZTItem>(ctx->insertObject(QStringLiteral("ZTRoot")));
        root->setName(QStringLiteral("/"));
        root->setFlag(QStringLiteral("Root"));
        auto cat = std::dynamic_pointer_cast<ZTItem>(ctx->insertObject(QStringLiteral("ZTCategory")));
        cat->setName(QStringLiteral("MyDocuments.localized"));
        cat->setFlag(QStringLiteral("Category"));
        cat->setParent(root);
        auto item = std::dynamic_pointer_cast<ZTItem>(ctx->insertObject(QStringLiteral("ZTItem")));
        item->setName(QStringLiteral("report.doc"));
        item->setFlag(QStringLiteral("syncFile"));
        item->setParent(cat);
        item->setIdentifier(QStringLiteral("gns://DOC"));
        item->setRev(QStringLiteral("R1"));
        item->setSize(size);
        item->setAttrbute(attr);
        item->setSyncState(1);
        // Each call reuses this one path, so a second document in a test starts by emptying the
        // first one's file. WriteOnly truncates, and resize then extends the file with zeros up to
        // size.
        backing = dir.filePath(QStringLiteral("backing"));
        QFile f(backing);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(size));
        item->setBackupPath(backing);
        // Comes last because the record is made from the size and revision set above: 2 * B + 1
        // bytes at R1 give 3 blocks and a cRev of R1.
        m->makeFileCacheInitValue(QStringLiteral("0"), item, ctx);
        return item;
    }
    QString bitmapOf(const ZTItemPtr& item) { return item->ztFileCache()->bitmap(); }
    // The read operation's calls.
    Error read(const ZTItemPtr& item, quint64 size, qint64 offset) {
        // The span covers whole missing blocks, not the bytes asked for: 4096 bytes at B + 10 give
        // 65536 bytes from offset 65536. An empty span starts no download and leaves the error
        // null.
        const ZTByteSpan span = m->checkStatusAndGetSize(size, offset, item);
        Error e;
        if (span.length >= 1) m->downloadBlockWithItem(item, quint64(span.length), span.offset, &e);
        return e;
    }

    // Declared first so that it is destroyed last, after the store that keeps its files in it.
    QTemporaryDir dir;
    std::unique_ptr<ZTItemStore> store;
    objectstore::Context* ctx = nullptr;
    ZTFileCacheManager* m = nullptr;
    QString backing;
    int bitmaps = 0;
    int authorizations = 0;
    Error authError;
    QString authUrl;
    QString requester;
    QList<Error> alerts;
    int terminations = 0;
    std::mutex badgeMutex;
    QStringList badges;
};

TEST_F(FileCacheManager, FreshBitmapMakesTheRecord) {
    const ZTItemPtr item = openDocument(2 * B + 1);
    const auto cache = item->ztFileCache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->blockNumber(), 3);
    EXPECT_EQ(cache->cRev(), QStringLiteral("R1"));
    EXPECT_EQ(contents(cache->bitmap()), QByteArray("000"));
    EXPECT_FALSE(ctx->hasChanges()) << "saved";
    // After an upload: all "1", a new bitmap file in place of the old one.
    const QString old = cache->bitmap();
    m->makeFileCacheInitValue(QStringLiteral("1"), item, ctx);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_EQ(contents(item->ztFileCache()->bitmap()), QByteArray("111"));
    // The whole-file download keeps the record and rewrites its file.
    const QString kept = item->ztFileCache()->bitmap();
    m->makeFileCacheInitValue1(QStringLiteral("0"), item, ctx);
    EXPECT_EQ(item->ztFileCache()->bitmap(), kept);
    EXPECT_EQ(contents(kept), QByteArray("000"));
}

TEST_F(FileCacheManager, ReadsFetchMissingBlocksOnceAndCompleteTheDocument) {
    const QByteArray doc = documentBytes(4 * B);
    GoodStorage storage(doc);
    authUrl = storage.url();
    const ZTItemPtr item = openDocument(4 * B);
    ASSERT_TRUE(read(item, 4096, B + 10).isNull());
    ASSERT_TRUE(read(item, 4096, 2 * B).isNull());
    EXPECT_EQ(contents(bitmapOf(item)), QByteArray("0110"));
    EXPECT_EQ(item->syncState(), 1);
    // Blocks 0 and 3 are missing, with 1 and 2 present between them. A download is one contiguous
    // span, so the request runs over bytes 0-262143 and repeats the two blocks already there.
    ASSERT_TRUE(read(item, 4 * B, 0).isNull());
    EXPECT_EQ(storage.ranges(), (QList<QByteArray>{"bytes=65536-131071", "bytes=131072-196607", "bytes=0-262143"}));
    EXPECT_EQ(authorizations, 1) << "one authorization per item object";
    EXPECT_EQ(contents(bitmapOf(item)), QByteArray("1111"));
    EXPECT_EQ(contents(backing), doc);
    EXPECT_EQ(item->syncState(), 3);
    EXPECT_FALSE(ctx->hasChanges());
    // Three downloads give one badge: it is sent when the last gap is filled, along with the
    // change of state from 1 to 3.
    EXPECT_EQ(badges, QStringList{QStringLiteral("/MyDocuments.localized/report.doc=local")});
    // Nothing missing: no request.
    EXPECT_TRUE(m->checkStatusAndGetSize(4 * B, 0, item).isEmpty());
}

TEST_F(FileCacheManager, FailuresClearTheAuthorizationAndReachTheReader) {
    const ZTItemPtr item = openDocument(B);
    {
        // The reader needs the only block, 65536 bytes, and gets a 200 with 131072. The reply is
        // refused rather than cut to fit.
        RawStorage broken(RawStorage::answer("200 OK", {}, documentBytes(2 * B)));
        authUrl = broken.url();
        const Error e = read(item, 10, 0);
        EXPECT_EQ(e.code(), EIO);
        EXPECT_FALSE(item->ifDownload());
    }
    GoodStorage storage(documentBytes(B));
    // The first server is gone by now, so this read can succeed only if the authorizer is asked
    // again and hands out the new URL.
    authUrl = storage.url();
    ASSERT_TRUE(read(item, 10, 0).isNull());
    EXPECT_EQ(authorizations, 2) << "the next read asks again";
    EXPECT_EQ(item->syncState(), 3);

    // An authorization without a storage request is an error, not zeros.
    const ZTItemPtr other = openDocument(B);
    authUrl.clear();
    EXPECT_EQ(read(other, 10, 0).code(), EIO);
    EXPECT_EQ(contents(bitmapOf(other)), QByteArray("0"));
}

TEST_F(FileCacheManager, WithoutTheDownloadRightReadsFail) {
    GoodStorage storage(documentBytes(B));
    authUrl = storage.url();
    // Each value is refused before the authorizer or the storage is reached, as the zero count and
    // the empty range list below confirm.
    for (const qint64 attr : {0x2, 0x5, 0x105}) {
        const ZTItemPtr item = openDocument(B, attr);
        EXPECT_EQ(read(item, 10, 0).code(), EACCES) << attr;
    }
    EXPECT_EQ(authorizations, 0);
    EXPECT_TRUE(storage.ranges().isEmpty());
    EXPECT_TRUE(alerts.isEmpty());
    // 0 allows downloads.
    EXPECT_TRUE(read(openDocument(B, 0), 10, 0).isNull());
}

TEST_F(FileCacheManager, AlertsOncePerItemAndNeverForTheFileManager) {
    authError = Error(ServerErrorDomain, 403002);
    const ZTItemPtr item = openDocument(B);
    // The file manager gets the error without an alert, and its read does not use up the item's
    // one alert: the first read by gedit still raises it, the second does not.
    requester = QStringLiteral("nautilus");
    EXPECT_EQ(read(item, 10, 0).code(), 403002);
    requester = QStringLiteral("gedit");
    EXPECT_EQ(read(item, 10, 0).code(), 403002);
    EXPECT_EQ(read(item, 10, 0).code(), 403002);
    ASSERT_TRUE(zt::test::waitFor([&] { return alerts.size() == 1; }));
    EXPECT_EQ(alerts[0].localizedDescription(),
              ErrorMessage::errorForDownloadBadPermissionsName(QStringLiteral("report.doc")).localizedDescription());
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(item->syncState(), 1) << "state restored";

    // A session-ending code alerts, then ends the drive service.
    authError = Error(ServerErrorDomain, 401001);
    // Needs a new item, since the first one has already had its alert.
    EXPECT_EQ(read(openDocument(B), 10, 0).code(), 401001);
    ASSERT_TRUE(zt::test::waitFor([&] { return terminations == 1; }));
    EXPECT_EQ(alerts.size(), 2);
}

TEST_F(FileCacheManager, LocalWritesAreNeverOverwritten) {
    const QByteArray doc = documentBytes(3 * B);
    GoodStorage storage(doc);
    authUrl = storage.url();
    const ZTItemPtr item = openDocument(3 * B);
    // A write of 10 bytes inside block 1 fetches block 1 first.
    Error e;
    // Bytes 65636-65645 fill only part of block 1, so the rest of the block has to be in the file
    // before the write. Fetched afterwards, the block would replace the ten new bytes.
    ASSERT_TRUE(m->prepareWriteWithItem(item, 10, B + 100, &e)) << e.toString().toStdString();
    {
        // ReadWrite keeps the block just fetched; WriteOnly alone would empty the file.
        QFile f(backing);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(B + 100);
        f.write("0123456789");
        // A write that covers block 2 entirely needs nothing fetched.
        f.seek(2 * B);
        f.write(QByteArray(B, 'W'));
    }
    m->markWrittenWithItem(item, 10, B + 100);
    EXPECT_TRUE(m->prepareWriteWithItem(item, quint64(B), 2 * B, &e));
    m->markWrittenWithItem(item, quint64(B), 2 * B);
    EXPECT_EQ(contents(bitmapOf(item)), QByteArray("011"));
    EXPECT_EQ(item->syncState(), 1) << "written is not synchronized";
    // Fetching the rest (before an upload) leaves the written bytes alone.
    ASSERT_TRUE(m->downloadMissingBlocksWithItem(item, &e));
    QByteArray expected = doc;
    expected.replace(B + 100, 10, "0123456789");
    expected.replace(2 * B, B, QByteArray(B, 'W'));
    EXPECT_EQ(contents(backing), expected);
    // Block 1 was fetched before the first write and block 0 at the end. Block 2 is not asked for,
    // since its write replaced it whole and its bit was set before the final download.
    EXPECT_EQ(storage.ranges(), (QList<QByteArray>{"bytes=65536-131071", "bytes=0-65535"}));
}

}  // namespace
