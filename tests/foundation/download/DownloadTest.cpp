/*
 * Tests the stored list of download batches and the downloader that replaces a file's content. The
 * store tests open managers on a property list in a temporary folder, add batches, step between
 * them, and read the file again through a second manager to see what was saved. The downloader
 * tests run against a local DocServer holding one object: each builds an authorization map, waits
 * for the completion callback and then compares the backing file and the folder's contents. The
 * server must be started before its base address is used, which SetUp takes care of.
 */
#include "foundation/ZTDownloadFileInformation.h"
#include "foundation/ZTDownloadFileInformationManager.h"
#include "foundation/ZTFileDownloader.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

using namespace zt::docserver;
using zt::Error;

namespace {

// One batch is itself a list of file maps, so a stored list of batches is a list of lists.
QVariantList batch(const QString& name) { return {QVariantMap{{"name", name}, {"size", 1}}}; }

// The marker text keeps a file that cannot be opened apart from one that is empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A short write counts as failure, so a test never starts from a half-written file.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

TEST(DownloadInformation, MissingStoreIsCreatedEmpty) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so opening the manager has to create it as well as the
    // file.
    const QString path = dir.filePath("sub/download.info");
    auto manager = ZTDownloadFileInformationManager::initWithPath(path);
    const auto root = zt::plist::readFile(path);
    ASSERT_TRUE(root);
    // The type is checked first, because toList() on a value of another type also gives an empty
    // list.
    EXPECT_EQ(root->typeId(), QMetaType::QVariantList);
    EXPECT_TRUE(root->toList().isEmpty());
    EXPECT_EQ(manager->count(), 0);
    EXPECT_EQ(manager->latestInformation(), nullptr);
    EXPECT_EQ(manager->infoWithIndex(0), nullptr);
    EXPECT_EQ(manager->infoWithIndex(-1), nullptr);
}

TEST(DownloadInformation, BatchesInOrderAndSteppedThrough) {
    QTemporaryDir dir;
    const QString path = dir.filePath("download.info");
    auto manager = ZTDownloadFileInformationManager::initWithPath(path);
    ASSERT_TRUE(manager->addFiles(batch("a")));
    ASSERT_TRUE(manager->addFiles(batch("b")));
    ASSERT_TRUE(manager->addFiles(batch("c")));
    EXPECT_EQ(manager->count(), 3);
    // Valid positions run from 0 to count() - 1, here 0 to 2. Position 3 gives null instead of
    // failing.
    EXPECT_EQ(manager->infoWithIndex(3), nullptr);
    EXPECT_EQ(manager->indexOf(batch("b")), 1);
    EXPECT_EQ(manager->indexOf(batch("z")), -1);

    auto latest = manager->latestInformation();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->files(), batch("c"));
    EXPECT_EQ(latest->index(), 2);
    EXPECT_EQ(latest->next(), nullptr);
    // last() steps to the previous batch, not to the final one: from "c" at position 2 it gives
    // "b" at position 1, and from "a" it gives null.
    auto middle = latest->last();
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->files(), batch("b"));
    ASSERT_TRUE(middle->last());
    EXPECT_EQ(middle->last()->files(), batch("a"));
    EXPECT_EQ(middle->last()->last(), nullptr);
    EXPECT_EQ(middle->next()->files(), batch("c"));

    // A fresh manager reads what was saved; a batch whose manager is gone has no place.
    auto reread = ZTDownloadFileInformationManager::initWithPath(path);
    EXPECT_EQ(reread->infos().size(), 3);
    auto orphan = reread->infoWithIndex(0);
    reread.reset();
    EXPECT_EQ(orphan->index(), -1);
    EXPECT_EQ(orphan->next(), nullptr);
    // A batch built directly has never belonged to a manager, so it has no position either.
    EXPECT_EQ(ZTDownloadFileInformation::informationWithArray(batch("x"))->index(), -1);
}

TEST(DownloadInformation, TwoManagersLastSaveWins) {
    QTemporaryDir dir;
    const QString path = dir.filePath("download.info");
    auto first = ZTDownloadFileInformationManager::initWithPath(path);
    // Opened before anything is added, so this manager starts from an empty list and knows nothing
    // of the batches that first saves.
    auto second = ZTDownloadFileInformationManager::initWithPath(path);
    first->addFiles(batch("one"));
    first->addFiles(batch("two"));
    second->addFiles(batch("three"));
    // first has added two batches, yet the count is 1: it follows the file, where second saved its
    // own list of "three" over both.
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(ZTDownloadFileInformationManager::initWithPath(path)->infos(), QVariantList{batch("three")});
    // cleanAll takes the file's list back into memory.
    first->cleanAll();
    EXPECT_EQ(first->infos(), QVariantList{batch("three")});
}

TEST(DownloadInformation, UnreadableStoreIsKeptUntilSaved) {
    QTemporaryDir dir;
    const QString path = dir.filePath("download.info");
    ASSERT_TRUE(writeFile(path, "not a property list"));
    // Must be in place before the manager is opened, since opening is what logs the problem.
    zt::log::CaptureSink capture;
    auto manager = ZTDownloadFileInformationManager::initWithPath(path);
    EXPECT_TRUE(manager->infos().isEmpty());
    // Opening and reading leave the damaged bytes as they were. A manager that created an empty
    // store here would destroy what might still be recovered.
    EXPECT_EQ(readAll(path), "not a property list");
    EXPECT_TRUE(capture.contains("download information"));
    EXPECT_EQ(manager->count(), 0);
}

// Gives each test a running server with one stored object and a backing file that already has
// content. The object's key and the file's path are kept for the tests.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        server.withState([&](DocState& s) { key = s.putObject(QByteArray("fresh content")); });
        backing = dir.filePath("item.bin");
        // Deliberately longer than the new content, 43 bytes against 13, so overwriting without
        // shortening the file would leave a visible tail.
        ASSERT_TRUE(writeFile(backing, "old content that is longer than the new one"));
    }

    // The URL names the object on the server. Passing an unknown key is how a test asks for an
    // object that is not there.
    QVariantMap authorization(const QString& objectKey) const {
        return {{"Method", "GET"},
                {"URL", server.baseUrl() + "/oss/" + objectKey},
                {"Authorization", "ZT test-signature"}};
    }

    // Runs a download to its completion.
    std::optional<Error> download(const QString& path, const QVariantMap& auth) {
        // Empty until the callback runs, which separates "never called" from a null Error, the
        // sign of success.
        std::optional<Error> result;
        ZTFileDownloader::downloaderWithFile(path)->downloadWithInfomation(auth, [&](const Error& e) {
            // The completion must arrive on the application's thread, so callers need no locking
            // of their own.
            EXPECT_TRUE(QCoreApplication::instance()->thread() == QThread::currentThread());
            result = e;
        });
        EXPECT_TRUE(zt::test::waitFor([&] { return result.has_value(); }, 20000));
        return result;
    }

    QTemporaryDir dir;
    DocServer server;
    QString key, backing;
};

TEST_F(DownloaderTest, ReplacesTheWholeContentAndSendsTheHeaders) {
    const auto error = download(backing, authorization(key));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isNull()) << error->toString().toStdString();
    EXPECT_EQ(readAll(backing), "fresh content");  // the old tail is gone
    const auto sent = server.requests("oss");
    // One request is expected, so a repeated attempt would fail here.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().httpMethod, "GET");
    EXPECT_EQ(sent.first().header("Authorization"), "ZT test-signature");
    // No temporary file stays behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(DownloaderTest, FailuresLeaveTheBackingFileAlone) {
    struct Case {
        const char* name;
        // Without a fault the server answers normally, and the 404 comes from the unknown key
        // alone.
        std::optional<Fault> fault;
        QString objectKey;
        qint64 code;
    };
    const Case cases[] = {
        {"no such object (404)", std::nullopt, "missing", kZTFileDownloaderErrorCode},
        {"storage refuses (403)", Fault::httpStatus(403, "<Error>AccessDenied</Error>"), key, kZTFileDownloaderErrorCode},
        {"connection dropped", Fault::drop(), key, kZTFileDownloaderErrorCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the fault of the previous case, which would otherwise decide this one too.
        server.clearFaults();
        if (c.fault) server.setFault("oss", "", *c.fault);
        const auto error = download(backing, authorization(c.objectKey));
        ASSERT_TRUE(error);
        // Refusals by the server and a broken connection share one domain and code, so a caller
        // cannot tell them apart by these.
        EXPECT_EQ(error->domain(), kZTFileDownloaderErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(readAll(backing), "old content that is longer than the new one");
    }
    // After three failed downloads the backing file is still the one file in the folder, so no
    // partial download is left over.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(DownloaderTest, UnopenableBackingFileIsAnError) {
    zt::log::CaptureSink capture;
    const QString missing = dir.filePath("missing.bin");
    const auto error = download(missing, authorization(key));
    ASSERT_TRUE(error);
    // The domain differs from that of a failed transfer: a backing file that cannot be opened is
    // reported with the system's own error code.
    EXPECT_EQ(error->domain(), zt::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), ENOENT);
    // The downloader updates an existing file and must not create a missing one.
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_TRUE(capture.contains("ERROR: fileHandleForUpdatingAtPath " + missing));
}
