/*
 * Builds a complete upload environment for one test and takes it apart again. SetUp starts the
 * fake server, puts its user and token into the process-wide session, and lays out an item store
 * below a temporary folder. The helpers then create items in both places: addLocalFile and
 * addEditedDocument write the backing file, commit the item and create its upload record.
 * runUploads starts the engine on the upload queue and waits for it to go idle, after which item,
 * recordOf, serverContent and serverCount read the outcome. Much of what SetUp installs is
 * process-wide, so TearDown must let the uploads end before it removes it.
 */
#pragma once
// A signed-in session on the fake document server, an item store with the
// personal space "/MyDocuments.localized/Alice", a coordinator without a
// mount, and the transfer engine installed as Tarnhold installs it.

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/net/Http.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace zt::test {

// The i / 977 term keeps the bytes from repeating every 256 positions, so a part sent from a wrong
// offset gives different content. With seed 3 the bytes start 3, 134, 9, and byte 977 is 247. The
// size must fit an int.
inline QByteArray pattern(qint64 size, char seed) {
    QByteArray out(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[int(i)] = char((i * 131 + seed + i / 977) & 0xFF);
    return out;
}

inline QByteArray md5Hex(const QByteArray& b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex(); }

// ASSERT returns from this helper only. The calling test goes on after a failed write, with the
// failure recorded.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Reports the service as running and counts termination requests instead of carrying them out. The
// counter is atomic so that a test can read it while another thread raises it.
struct RecordingControl : ZTDriveServiceControl {
    bool isDriveServiceRunning() override { return true; }
    void terminateDriveService() override { ++terminations; }
    std::atomic<int> terminations{0};
};

class TransferFixture : public ::testing::Test {
protected:
    // The display path of the personal space. SetUp creates the item under this path and gives it
    // the identifier of the server's space, so files added below it locally belong to that space.
    static inline const QString kEntry = QStringLiteral("/MyDocuments.localized/Alice");

    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(server_.start());
        // These ids come from the server's own state, so they are valid for this run only. The
        // account and the entry item below must use the same values, or the requests would not
        // match the server's user and space.
        server_.withState([this](docserver::DocState& s) {
            user_ = s.addUser("alice", "pw", "Alice").id;
            token_ = s.issueToken(user_);
            space_ = s.addSpace(user_, 1, "Alice");
        });
        ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
        ZTGlobeServer server;
        server.setAddress("127.0.0.1");
        server.setAuthPort(QString::number(server_.port()));
        server.setUseHttps(false);
        globe.setServer(server);
        ZTGlobeAccount account;
        account.setName("alice");
        account.setUserID(user_);
        account.setTokenID(token_);
        globe.setAccount(account);

        backups_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache"));
        // Installed before the item store is opened, so that folders made while the root and the
        // category are set up already land in the temporary cache.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, backups_->persistentFolder());
        });
        items_ = ZTItemManager::initWithName("TRANSFER", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        ASSERT_TRUE(items_->setupRootWithAccounID(user_));
        ASSERT_TRUE(items_->categoryWithType(1));
        ctx_ = items_->submanagedObjectContext();
        const ZTItemPtr category = items_->itemWithDisplayPath("/MyDocuments.localized");
        ASSERT_TRUE(category);
        const ZTItemPtr entry = newItem(category, "Alice", "syncEntry", true);
        // Ties the local folder to the space created on the server with the same type, 1, and the
        // same name.
        entry->setIdentifier(space_);
        entry->setSyncState(SyncStateLocal);
        commit();

        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        // Without the socket and the timers the coordinator starts no listening or sweeping of its
        // own that could disturb a test.
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
        ZTTransferEngine::install(coordinator_.get());
        ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
        // Conflict copies go back through the coordinator like other uploads. The lambda uses
        // coordinator_, so TearDown clears it while the coordinator still exists.
        m->setConflictCopyUploader([this](const ZTItemPtr& copy) { coordinator_->uploadFile1(copy); });
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        previousPresenter_ = setAlertPresenter(presenter_);
        control_ = std::make_shared<RecordingControl>();
        previousControl_ = setDriveServiceControl(control_);
        // The mutex is there because badges may be pushed from a thread other than the one reading
        // them. Each entry is the path, a space and the badge.
        ZTBadgePusher::setSink([this](const QString& path, const QString& badge) {
            std::lock_guard l(badgeMutex_);
            badges_.append(path + " " + badge);
        });
    }

    // The order matters. The running upload is paused and stalled answers are released first, so
    // that the upload queue can drain. Only then are the uploader, the engine, the item store and
    // the callbacks taken away, since work still queued would use them. The server stops last.
    void TearDown() override {
        ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
        if (auto u = m->currentUploader()) u->pause();
        server_.releaseStalls();
        // An empty synchronous task is a barrier: it returns once the work queued before it has
        // run.
        m->uploadQueue().sync([] {});
        waitFor([m] { return m->uploadArrayIsEmpty(); }, 20000);
        m->uploadQueue().sync([] {});
        // The condition never holds, so this waits the full 200 ms.
        waitFor([] { return false; }, 200);  // alerts and badges queued on the main queue
        m->setCurrentUploader(nullptr);
        m->setConflictCopyUploader({});
        ZTTransferEngine::install(nullptr);
        m->setItemManager(nullptr);
        ZTBadgePusher::setSink({});
        // SetUp installs no probe. This removes one that a test may have set.
        net::setNetworkAvailableProbe({});
        setAlertPresenter(previousPresenter_);
        setDriveServiceControl(previousControl_);
        ZTItemManager::setBackingFolderMaker({});
        server_.stop();
    }

    // Creates the item in ctx_ without saving it, so the caller can set more fields before commit.
    // A child of "/" gets "/name" rather than "//name". The backing path is derived from the
    // display path, as a directory or a file according to isDir.
    ZTItemPtr newItem(const ZTItemPtr& parent, const QString& name, const QString& flag, bool isDir) {
        const ZTItemPtr item =
            std::dynamic_pointer_cast<ZTItem>(items_->insertNewItemWithDisplayName1(name, "ZTItem", flag, ctx_));
        EXPECT_TRUE(item);
        item->setIsDir(isDir);
        parent->addChildObject(item);
        item->setParent(parent);
        const QString path = parent->displayPath() == "/" ? "/" + name : parent->displayPath() + "/" + name;
        item->setBackupPath(isDir ? ZTBackupManager::renderDirectoryWithKey(path, backups_->persistentFolder())
                                  : ZTBackupManager::renderFileWithKey(path, backups_->persistentFolder()));
        return item;
    }

    // The context is saved first and the item store after it, so that the store's save includes
    // the changes made in ctx_.
    void commit() {
        Error e;
        ASSERT_TRUE(ctx_->save(&e)) << e.toString().toStdString();
        items_->saveChanges();
    }

    // A file saved on the volume, not on the server yet, with its upload record.
    ZTItemPtr addLocalFile(const QString& name, const QByteArray& bytes) {
        const ZTItemPtr item = newItem(items_->itemWithDisplayPath(kEntry), name, "syncFile", false);
        item->setAttrbute(1024);
        item->setPath("local");
        item->setSyncState(SyncStatePendingUpload);
        item->setSize(bytes.size());
        writeFile(item->backupPath(), bytes);
        commit();
        EXPECT_TRUE(ZTFileCacheManager::getNewZTFileUploadWithZTItem(item, items_.get()));
        return item;
    }

    // A server document held locally and edited to bytes, with its record.
    ZTItemPtr addEditedDocument(const QString& name, const QByteArray& original, const QByteArray& bytes,
                                QString* docid = nullptr) {
        QString id, rev;
        // The revision is the one the server holds now, so the edit starts from the current
        // document. A test that wants a conflict has to change the server's entry afterwards.
        server_.withState([&](docserver::DocState& s) {
            id = s.addFile(space_, name, original);
            rev = s.entry(id)->rev;
        });
        if (docid) *docid = id;
        const ZTItemPtr item = newItem(items_->itemWithDisplayPath(kEntry), name, "syncFile", false);
        item->setIdentifier(id);
        item->setRev(rev);
        item->setAttrbute(0x440);
        // The size is that of the edited bytes, which are also what the backing file holds. The
        // original exists on the server only.
        item->setSize(bytes.size());
        item->setSyncState(SyncStateUploading);
        writeFile(item->backupPath(), bytes);
        commit();
        EXPECT_TRUE(ZTFileCacheManager::getNewZTFileUploadWithZTItem(item, items_.get()));
        return item;
    }

    // One scheduler run, then every continuation, until the attempt ended.
    bool runUploads() {
        ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
        m->uploadQueue().sync([m] { m->getIsUploadingAndStartUpload(); });
        const bool idle = waitFor([m] { return m->uploadArrayIsEmpty(); }, 60000);
        m->uploadQueue().sync([] {});
        waitFor([] { return false; }, 50);
        return idle;
    }

    ZTItemPtr item(const QString& path) {
        const ZTItemPtr i = items_->itemWithDisplayPath(path);
        // Refreshed because the engine may have changed the item since ctx_ last read it. The
        // result is null when the path has no item.
        if (i) ctx_->refresh(i, true);
        return i;
    }

    std::shared_ptr<ZTFileUpload> recordOf(const ZTItemPtr& i) {
        const std::shared_ptr<ZTFileUpload> r = i ? i->ztFileUpload() : nullptr;
        if (r) ctx_->refresh(r, true);
        return r;
    }

    // Empty both for a missing name and for an empty file. serverCount tells the two apart.
    QByteArray serverContent(const QString& name) {
        QByteArray out;
        server_.withState([&](docserver::DocState& s) {
            if (const docserver::Entry* e = s.childNamed(space_, name)) out = s.object(e->objectKey).value_or("");
        });
        return out;
    }

    int serverCount(const QString& name) {
        int n = 0;
        server_.withState([&](docserver::DocState& s) {
            // Adds 1 for each child with this name, so a duplicate created by an upload shows up
            // as 2.
            for (const docserver::Entry* e : s.children(space_)) n += e->name == name;
        });
        return n;
    }

    QStringList badges() {
        std::lock_guard l(badgeMutex_);
        return badges_;
    }

    // Members are destroyed in reverse order. The coordinator holds a plain pointer to the item
    // store, so it must stay declared after items_, and the store after the temporary folder it
    // lives in.
    QTemporaryDir tmp_;
    docserver::DocServer server_;
    QString user_, token_, space_;
    std::shared_ptr<ZTBackupManager> backups_;
    std::unique_ptr<ZTItemManager> items_;
    objectstore::Context* ctx_ = nullptr;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    std::shared_ptr<RecordingControl> control_;
    std::shared_ptr<ZTDriveServiceControl> previousControl_;
    std::mutex badgeMutex_;
    QStringList badges_;
};

}  // namespace zt::test
