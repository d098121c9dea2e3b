/*
 * Builds a complete client stack in one process for tests of a mounted volume, and takes it down
 * again in a fixed order. SetUp starts the server first, because its port and ids feed the
 * account, the networking object, the coordinator and at last the file system client. Tests then
 * seed matching pairs of server entry and local item through the add helpers, call mount(), work
 * on paths built by m(), and compare the local tree, the log rows and the server's state. Seeding
 * goes through the shared context ctx_, and commit() writes it out.
 */
#pragma once
// A signed-in volume against the fake document server: item store with the
// personal category and one synced entry folder "Alice", coordinator and
// delegate, alert recorder and a counted (not run) upload scheduler; the
// volume is mounted in a temp folder on demand and always detached.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTDirectory.h"
#include "drive/store/ZTFile.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTLog.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/objectstore/Context.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace zt::test {

inline const QString kEntry = QStringLiteral("/MyDocuments.localized/Alice");

struct ToolResult {
    int code = -1;
    QByteArray err;
};

// A tool killed by a signal reports -1 instead of an exit code, so a test for code 0 also catches
// crashes.
inline ToolResult runTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError()};
}

// A file that cannot be opened and an empty file both give an empty array; a caller that must tell
// them apart has to check for existence as well.
inline QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the content of an existing file. A short write counts as failure, and the close flushes
// Qt's buffer, so that a reader of the path sees the bytes once this returns.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const bool ok = f.write(bytes) == bytes.size();
    f.close();
    return ok;
}

// Members are destroyed in reverse order of declaration: the client goes before the coordinator it
// refers to, the coordinator before the networking and item store it was given as raw pointers,
// and the temp folder goes last. Keep that order when adding a member.
class VolumeFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        ASSERT_TRUE(QDir().mkpath(mnt_));
        // Must come before the account setup below, which reads the port of the running server.
        ASSERT_TRUE(server_.start());
        server_.withState([this](docserver::DocState& s) {
            user_ = s.addUser("alice", "pw", "Alice").id;
            token_ = s.issueToken(user_);
            space_ = s.addSpace(user_, 1, "Alice");
        });
        globeNet_ = std::make_unique<ZTGlobeInformation>(tmp_.filePath("zentrove.globe"), false, &secrets_);
        ZTGlobeInformation& globe = *globeNet_;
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
        // A process-wide hook that captures this fixture. It is installed before the store exists,
        // so folders requested while the roots are set up land in this test's cache, and TearDown
        // has to clear it again.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, backups_->persistentFolder());
        });
        items_ = ZTItemManager::initWithName("VOLUME", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        ASSERT_TRUE(items_->setupRootWithAccounID(user_));
        ASSERT_TRUE(items_->categoryWithType(1));
        // Needed before the first newItem() call, which inserts into this context.
        ctx_ = items_->submanagedObjectContext();
        const ZTItemPtr entry = newItem(items_->itemWithDisplayPath("/MyDocuments.localized"), "Alice", "syncEntry", true);
        // The item carries the id of the server's space, so addServerFolder and addServerFile can
        // use parent->identifier() as the parent id on the server.
        entry->setIdentifier(space_);
        entry->setSyncState(SyncStateLocal);
        commit();

        net_ = std::make_unique<ZTNetworking>(*globeNet_);
        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        o.networking = net_.get();
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
        client_ = std::make_unique<FileSystemClient>(*coordinator_);
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        // The replaced presenter is kept because the setting outlives this test; TearDown puts it
        // back.
        previousPresenter_ = setAlertPresenter(presenter_);
        // Replaces the upload run on the shared cache manager with a counter. Queued uploads
        // therefore stay queued, and tests can inspect them in that state.
        ZTFileCacheManager::sharedInstance()->setSchedulerRun([this] { ++schedulerRuns_; });
    }

    void TearDown() override {
        // First, while the client and coordinator that answer file system requests still exist.
        // Destroying them under a live mount would leave its thread with dangling references.
        fs_.reset();  // detaches a mount still held and waits for its thread
        // Fallback for a mount that survived the reset. Both calls detach lazily, so a file still
        // open in it does not block the removal.
        if (fs::isMounted(mnt_)) {
            runTool("fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        EXPECT_FALSE(fs::isMounted(mnt_));
        ZTFileCacheManager::sharedInstance()->setSchedulerRun({});
        // The empty block waits its turn on the upload queue, behind work that may still touch
        // this fixture.
        ZTFileCacheManager::sharedInstance()->uploadQueue().sync([] {});
        // The condition cannot come true, so the wait lasts for its full timeout. The recording
        // presenter is restored after it, so that a late alert still lands in the recorder.
        waitFor([] { return false; }, 300);  // badge pushes still queued
        setAlertPresenter(previousPresenter_);
        ZTItemManager::setBackingFolderMaker({});
    }

    // Expects both flags to be false on entry, since nothing in the fixture clears them. A failed
    // ASSERT leaves just this function, so the calling test continues unless it checks for a fatal
    // failure.
    void mount() {
        fs_ = std::make_unique<fs::UserFileSystem>(*client_);
        // Connected before the mount starts, so that an early signal is not missed. Waiting for
        // either flag lets a failed mount end the wait at once rather than after the timeout.
        QObject::connect(fs_.get(), &fs::UserFileSystem::didMount, [this] { mounted_ = true; });
        QObject::connect(fs_.get(), &fs::UserFileSystem::mountFailed, [this] { mountFailed_ = true; });
        ASSERT_TRUE(fs_->mount(mnt_, fs::UserFileSystem::translateOptions({})));
        ASSERT_TRUE(waitFor([this] { return mounted_ || mountFailed_; }, 15000));
        ASSERT_TRUE(mounted_);
    }

    // Creates the local item alone; the server learns nothing of it, and the change stays in ctx_
    // until commit().
    ZTItemPtr newItem(const ZTItemPtr& parent, const QString& name, const QString& flag, bool isDir) {
        const ZTItemPtr item =
            std::dynamic_pointer_cast<ZTItem>(items_->insertNewItemWithDisplayName1(name, "ZTItem", flag, ctx_));
        EXPECT_TRUE(item);
        item->setIsDir(isDir);
        parent->addChildObject(item);
        // The root's path already ends in a slash: "/" and "x" give "/x", where plain joining
        // would give "//x". The backing path is derived from this same display path.
        const QString path = parent->displayPath() == "/" ? "/" + name : parent->displayPath() + "/" + name;
        item->setBackupPath(isDir ? ZTBackupManager::renderDirectoryWithKey(path, backups_->persistentFolder())
                                  : ZTBackupManager::renderFileWithKey(path, backups_->persistentFolder()));
        return item;
    }

    // The context goes first because the changes were made in it; the manager's own save follows.
    void commit() {
        Error e;
        ASSERT_TRUE(ctx_->save(&e)) << e.toString().toStdString();
        items_->saveChanges();
    }

    // A server folder below the entry (or below parentPath), known to the tree.
    ZTItemPtr addServerFolder(const QString& name, qint64 attr = 0, const QString& parentPath = kEntry) {
        // The parent must already be in the local tree, as it is used without a null check. The
        // server entry is made before the item because the item needs its docid.
        const ZTItemPtr parent = item(parentPath);
        QString docid;
        server_.withState([&](docserver::DocState& s) {
            docid = s.addFolder(parent->identifier(), name);
            s.entry(docid)->attr = int(attr);
        });
        const ZTItemPtr folder = newItem(parent, name, "syncDirectory", true);
        folder->setIdentifier(docid);
        folder->setAttrbute(attr);
        folder->setSyncState(SyncStateLocal);
        commit();
        return folder;
    }

    // A server document held locally (SyncStateLocal).
    ZTItemPtr addServerFile(const QString& name, const QByteArray& bytes, const QString& parentPath = kEntry) {
        const ZTItemPtr parent = item(parentPath);
        QString docid, rev;
        server_.withState([&](docserver::DocState& s) {
            docid = s.addFile(parent->identifier(), name, bytes);
            s.entry(docid)->attr = 0x440;
            // Revision, size and attribute are copied to the local item, so both sides agree and
            // the file does not look changed by either.
            rev = s.entry(docid)->rev;
        });
        const ZTItemPtr file = newItem(parent, name, "syncFile", false);
        file->setIdentifier(docid);
        file->setRev(rev);
        file->setSize(bytes.size());
        file->setAttrbute(0x440);
        file->setSyncState(SyncStateLocal);
        // The item is marked Local, so its content has to be present in the backing file.
        EXPECT_TRUE(writeFile(file->backupPath(), bytes));
        commit();
        return file;
    }

    // Gives null for an unknown path. The refresh makes repeated lookups, as in waitForUploading,
    // see state saved elsewhere in the meantime.
    ZTItemPtr item(const QString& path) {
        const ZTItemPtr i = items_->itemWithDisplayPath(path);
        if (i) ctx_->refresh(i, false);
        return i;
    }

    // The server's child of the folder docid named name, or null.
    std::optional<docserver::Entry> serverChild(const QString& parentId, const QString& name) {
        std::optional<docserver::Entry> out;
        server_.withState([&](docserver::DocState& s) {
            // Copied while the state is held; the pointer belongs to the server's model and must
            // not leave this block.
            if (const docserver::Entry* e = s.childNamed(parentId, name)) out = *e;
        });
        return out;
    }

    QList<std::shared_ptr<ZTLog>> logs() {
        QList<std::shared_ptr<ZTLog>> out;
        for (const objectstore::ObjectPtr& o : ctx_->fetch(objectstore::FetchRequest(QStringLiteral("ZTLog"))))
            if (auto l = std::dynamic_pointer_cast<ZTLog>(o)) out << l;
        return out;
    }

    // Failed rows (error text set) of the type, as "folder|name".
    QStringList failedLogs(LogOpType type) {
        QStringList out;
        for (const auto& l : logs())
            if (l->opType() == type && !l->error().isEmpty()) out << l->path() + "|" + l->fileName();
        return out;
    }
    // The counterpart of failedLogs: a row of the given type has either an error text or none, so
    // it is counted by exactly one of the two.
    int successLogs(LogOpType type) {
        int n = 0;
        for (const auto& l : logs())
            if (l->opType() == type && l->error().isEmpty()) ++n;
        return n;
    }

    // The display path brings its own leading slash: "/MyDocuments.localized/Alice" becomes the
    // mount folder followed by that text.
    QString m(const QString& displayPath) const { return mnt_ + displayPath; }

    // The kernel sends the release of a closed file later: its upload is
    // queued once that has arrived.
    bool waitForUploading(const QString& path) {
        return waitFor([&] {
            const ZTItemPtr i = item(path);
            // Both parts are required: the state alone does not show that the upload object is
            // attached yet.
            return i && i->syncState() == SyncStateUploading && i->ztFileUpload();
        }, 30000);
    }

    QTemporaryDir tmp_;
    QString mnt_;
    docserver::DocServer server_;
    QString user_, token_, space_;
    std::shared_ptr<ZTBackupManager> backups_;
    std::unique_ptr<ZTItemManager> items_;
    // Borrowed from items_ and valid as long as that lives.
    objectstore::Context* ctx_ = nullptr;
    MemorySecretStore secrets_;
    std::unique_ptr<ZTGlobeInformation> globeNet_;
    std::unique_ptr<ZTNetworking> net_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::unique_ptr<FileSystemClient> client_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    std::unique_ptr<fs::UserFileSystem> fs_;
    bool mounted_ = false, mountFailed_ = false;
    // Atomic because the scheduler hook may run on a thread other than the test's.
    std::atomic<int> schedulerRuns_{0};
};

}  // namespace zt::test
