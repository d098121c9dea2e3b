/*
 * Checks which cached files the two sweeps of a backup folder delete, and what becomes of the
 * item, bitmap and cache record behind each one. A test makes files by key under a temporary
 * directory, ties some of them to items in a real store and commits. It then moves the folder's
 * clock ahead for the expiry sweep, or calls the quit sweep, which needs no clock. The folders
 * find owners through a static store pointer and a static in-use check, so the fixture sets the
 * pointer before each test and clears both afterwards.
 */
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"

#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <fcntl.h>
#include <sys/stat.h>

using namespace zt;
using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::Predicate;

namespace {

constexpr qint64 kDay = 24 * 3600;
// 30 * 86400 seconds. The tests place file dates on either side of it, such as 29 and 31 days.
constexpr double kThirtyDays = 2592000;

QByteArray fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CacheFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        cache_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache/USERA"));
        // Set before initWithName, so a folder the manager asks for while it opens already lands
        // below cache/USERA.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, cache_->persistentFolder());
        });
        manager_ = ZTItemManager::initWithName("USERA", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(manager_);
        // The folders keep only a pointer, and the store belongs to manager_. TearDown has to
        // clear it before manager_ is destroyed.
        ZTBackupFolder::setItemStore(&manager_->itemStore());
        category_ = manager_->categoryWithType(1);
        ASSERT_TRUE(category_);
        // Read once, so the dates given to files and the clock given to folders are counted from
        // the same second.
        realNow_ = QDateTime::currentSecsSinceEpoch();
    }
    void TearDown() override {
        ZTBackupFolder::setItemStore(nullptr);
        ZTBackupFolder::setInUseCheck({});
        ZTItemManager::setBackingFolderMaker({});
    }

    Context* ctx() { return manager_->submanagedObjectContext(); }
    // Saves the working context first and the manager after it, so that new rows are in the store
    // when a sweep or the background context looks for them.
    void commit() {
        ctx()->save();
        manager_->saveChanges();
    }

    // A file item below the category with a backing file in the folder.
    ZTItemPtr fileItem(const QString& name, const QString& entity, const QString& flag, qint64 state,
                       const ZTBackupFolderPtr& folder) {
        auto item = std::dynamic_pointer_cast<ZTItem>(ctx()->insertObject(entity));
        item->setName(name);
        // The second argument is false for a file, where the folder items below pass true. The
        // third is true for an entity other than ZTItem, here the local-only ZTFile.
        item->setItemFlag(flag, false, entity != "ZTItem");
        item->setSyncState(state);
        category_->addChildObject(item);
        // The key is the display path, so the name and the parent must be set before this line.
        item->setBackupPath(ZTBackupManager::renderFileWithKey(item->displayPath(), folder));
        QFile f(item->backupPath());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("content");
        return item;
    }
    ZTItemPtr serverFile(const QString& name, qint64 state) {
        return fileItem(name, "ZTItem", "syncFile", state, cache_->persistentFolder());
    }
    std::shared_ptr<ZTFileCache> withCacheRecord(const ZTItemPtr& item) {
        auto record = manager_->creatCacheItemContext(ctx());
        // Uses the same key as the backing file but another folder, so a document's bitmap and
        // content are kept apart.
        record->setBitmap(ZTBackupManager::renderFileWithKey(item->displayPath(), cache_->bitMapFolder()));
        item->setZtFileCache(record);
        return record;
    }

    // Access and modification dates; status-change and birth times follow
    // the real clock, so the fake clock moves ahead instead.
    static void setTimes(const QString& path, qint64 atime, qint64 mtime) {
        const struct timespec t[2] = {{atime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Ages every entry of the folder by the clock: now is days ahead.
    void clockAhead(const ZTBackupFolderPtr& folder, qint64 days) {
        // With days at 31, each file ends up 31 days old by the folder's clock. Call this after
        // the files are made, and before giving one of them its own dates, since it resets them.
        // Subfolders are not listed and keep their dates. The clock captures now by value because
        // it outlives this call.
        const qint64 now = realNow_ + days * kDay;
        folder->setClock([now] { return now; });
        for (const QString& name : QDir(folder->path()).entryList(QDir::Files | QDir::Hidden))
            setTimes(folder->path() + "/" + name, realNow_, realNow_);
    }
    // Counts through the background context, not the one the tests edit, so a match shows that the
    // change was saved.
    qint64 storedItems(const Predicate& p) {
        return manager_->backgroundObjectContext()->count(FetchRequest("ZTItem", p));
    }

    // Declared first so that the directory is removed last, after the managers that keep files in
    // it.
    QTemporaryDir tmp_;
    std::shared_ptr<ZTBackupManager> cache_;
    std::unique_ptr<ZTItemManager> manager_;
    std::shared_ptr<ZTCategory> category_;
    qint64 realNow_ = 0;
};

TEST_F(CacheFoldersTest, FoldersPerUserBelowThePrivateRoot) {
    EXPECT_EQ(ZTBackupManager::sharedManager(), cache_);
    EXPECT_EQ(cache_->persistentFolder()->path(), tmp_.filePath("cache/USERA/persistent/cacheFile"));
    EXPECT_EQ(cache_->temporaryFolder()->path(), tmp_.filePath("cache/USERA/temporary"));
    EXPECT_EQ(cache_->bitMapFolder()->path(), tmp_.filePath("cache/USERA/persistent/bitMapFolder"));
    for (const auto& f : {cache_->persistentFolder(), cache_->temporaryFolder(), cache_->bitMapFolder()})
        EXPECT_TRUE(QFileInfo(f->path()).isDir()) << f->path().toStdString();
    // The cache holds the user's documents, so neither the group nor others may read the folder.
    EXPECT_EQ(QFileInfo(cache_->path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    qputenv("XDG_DATA_HOME", tmp_.filePath("xdg").toUtf8());
    EXPECT_EQ(ZTBackupManager::cacheRootForIdentifier("ABC"), tmp_.filePath("xdg/Zentrove/BACKUP/ABC"));
    // An empty identifier or "." would name the shared root itself, ".." its parent, and "a/b" a
    // folder two levels down. Each gives an empty path instead.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_TRUE(ZTBackupManager::cacheRootForIdentifier(bad).isEmpty());
}

TEST_F(CacheFoldersTest, EntriesAreNamedByTheKeysDigest) {
    const ZTBackupFolderPtr folder = ZTBackupFolder::folderWithPath(tmp_.filePath("flat"));
    const QString first = folder->createFileWithKey("/a");
    // The name comes from the key alone, so the slash in the key does not end up in the path.
    EXPECT_EQ(first, tmp_.filePath("flat/0639767F3E9EAAD729B54037A7E2ABF5"));
    EXPECT_TRUE(QFileInfo(first).isFile());
    // A second entry of the key while the first exists: digest and a signed number.
    const QString second = folder->createFileWithKey("/a");
    EXPECT_TRUE(QRegularExpression("/0639767F3E9EAAD729B54037A7E2ABF5-?\\d+$").match(second).hasMatch())
        << second.toStdString();
    EXPECT_TRUE(QFileInfo(first).isFile());  // untouched
    const QString dir = folder->createDirectoryWithKey("/b");
    EXPECT_TRUE(QFileInfo(dir).isDir());
    EXPECT_EQ(QFileInfo(dir).fileName(), ZTBackupFolder::md5("/b"));
    // A null key gives a null digest, not the digest of empty input.
    EXPECT_TRUE(ZTBackupFolder::md5(QString()).isNull());
}

TEST_F(CacheFoldersTest, ExpiryNeedsAllThreeDatesOlderThanTheDuration) {
    const ZTBackupFolderPtr folder = cache_->persistentFolder();
    const QString fresh = folder->createFileWithKey("/recently-read");  // no item: deleted once expired
    const QString stale = folder->createFileWithKey("/stale");
    clockAhead(folder, 60);
    // Has to follow clockAhead, which resets this date. The clock stands at day 60 and the last
    // read at day 31, so the file was read 29 days ago, inside the limit of 30, although its
    // modification date is 60 days old.
    setTimes(fresh, realNow_ + 31 * kDay, realNow_);  // read 29 days before the clock
    // Setting the duration also runs the sweep, which is why the files can be checked straight
    // after it.
    folder->setCacheExpireDuration(kThirtyDays);
    EXPECT_TRUE(QFile::exists(fresh));
    EXPECT_FALSE(QFile::exists(stale));

    // 29 days ahead nothing is old enough.
    const QString young = folder->createFileWithKey("/young");
    clockAhead(folder, 29);
    // Uses the 30 days set above; by this clock the file is only 29 days old.
    folder->clearExpiredCache();
    EXPECT_TRUE(QFile::exists(young));
}

TEST_F(CacheFoldersTest, ExpiryKeepsWhatIsNotOnTheServer) {
    log::CaptureSink sink;
    struct Case {
        const char* name;
        // A function rather than an item, so the rows are created in the loop below, in table
        // order.
        std::function<ZTItemPtr()> make;
        bool kept;
    };
    // The item itself is in SyncStateLocal, which on its own would let the file go. What decides
    // these cases is the status of the upload record tied to it.
    auto withUpload = [&](qint64 status) {
        ZTItemPtr i = serverFile(QString("upload-%1").arg(status), SyncStateLocal);
        auto record = std::dynamic_pointer_cast<ZTFileUpload>(ctx()->insertObject("ZTFileUpload"));
        record->setStatus(status);
        record->setZtItem(i);
        return i;
    };
    const std::vector<Case> cases = {
        {"uploading", [&] { return serverFile("s2", SyncStateUploading); }, true},
        {"pending", [&] { return serverFile("s4", SyncStatePendingUpload); }, true},
        {"failed upload", [&] { return serverFile("s5", SyncStateUnsynchronized); }, true},
        {"path local", [&] { auto i = serverFile("p", SyncStateLocal); i->setPath("local"); return i; }, true},
        {"conflict waiting", [&] { auto i = serverFile("c", SyncStateLocal); i->setHasConflict(true); return i; }, true},
        {"active upload record", [&] { return withUpload(TransferStatusActive); }, true},
        {"failed upload record", [&] { return withUpload(TransferStatusFailed); }, true},
        {"done upload record", [&] { return withUpload(TransferStatusDone); }, false},
        {"local-only file", [&] { return fileItem("l", "ZTFile", "File", SyncStateNone, cache_->temporaryFolder()); },
         true},
        {"in sync", [&] { return serverFile("s3", SyncStateLocal); }, false},
        {"stale", [&] { return serverFile("s1", SyncStateRemote); }, false},
    };
    std::vector<ZTItemPtr> items;
    for (const Case& c : cases) items.push_back(c.make());
    commit();
    // The local-only file lies in the temporary folder and the others in the persistent one. Each
    // folder has its own clock and duration, so both need setting.
    for (const auto& f : {cache_->persistentFolder(), cache_->temporaryFolder()}) {
        clockAhead(f, 31);
        f->setCacheExpireDuration(kThirtyDays);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(QFile::exists(items[i]->backupPath()), cases[i].kept) << cases[i].name;
        EXPECT_FALSE(items[i]->isDeleted()) << cases[i].name;  // rows always stay
    }
    // Item 9 is the "in sync" row and item 1 the "pending" row, so these indexes must move if the
    // table is reordered. A removed file takes its item from Local back to Remote, while a kept
    // one leaves the state alone.
    EXPECT_EQ(items[9]->syncState(), SyncStateRemote);
    EXPECT_EQ(items[1]->syncState(), SyncStatePendingUpload);
    EXPECT_TRUE(sink.contains("remove cache path:" + items[9]->backupPath()));
}

TEST_F(CacheFoldersTest, ExpiredServerDocumentLosesFileBitmapAndRecord) {
    ZTItemPtr doc = serverFile("doc", SyncStateLocal);
    auto record = withCacheRecord(doc);
    // Copied now, because the sweep deletes the record that holds the path.
    const QString bitmap = record->bitmap();
    ZTItemPtr folderItem = std::dynamic_pointer_cast<ZTItem>(ctx()->insertObject("ZTItem"));
    folderItem->setName("dir");
    folderItem->setItemFlag("syncDirectory", true, false);
    category_->addChildObject(folderItem);
    folderItem->setBackupPath(ZTBackupManager::renderDirectoryWithKey("/dir", cache_->persistentFolder()));
    commit();
    const QString dsStore = cache_->persistentFolder()->path() + "/.DS_Store";
    // Opening the temporary QFile creates an empty file, and its destructor closes it at the end
    // of the statement.
    QFile(dsStore).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::exists(bitmap));

    clockAhead(cache_->persistentFolder(), 31);
    // clockAhead dates files only. The folder gets the same old dates here, so it is kept for
    // being a folder and not for being recent.
    setTimes(folderItem->backupPath(), realNow_, realNow_);
    cache_->persistentFolder()->setCacheExpireDuration(kThirtyDays);

    EXPECT_FALSE(QFile::exists(doc->backupPath()));
    EXPECT_FALSE(QFile::exists(bitmap));
    EXPECT_TRUE(record->isDeleted());
    EXPECT_FALSE(doc->ztFileCache());
    EXPECT_EQ(doc->syncState(), SyncStateRemote);
    // The row survives the loss of its file and is saved as Remote, so the document can still be
    // listed and fetched again.
    EXPECT_EQ(storedItems(Predicate::equal("name", "doc") && Predicate::equal("syncState", qint64(SyncStateRemote))), 1);
    EXPECT_EQ(manager_->backgroundObjectContext()->count(FetchRequest("ZTFileCache")), 0);
    EXPECT_TRUE(QFileInfo(folderItem->backupPath()).isDir());
    EXPECT_TRUE(QFile::exists(dsStore));
}

TEST_F(CacheFoldersTest, ExpiryKeepsFilesInUseOrClaimedTwice) {
    ZTItemPtr open = serverFile("open", SyncStateLocal);
    ZTItemPtr a = serverFile("a", SyncStateLocal);
    ZTItemPtr b = serverFile("b", SyncStateLocal);
    // Both items now name one file. It has no single owner whose state could decide, so it stays
    // on disk and a remains in SyncStateLocal.
    b->setBackupPath(a->backupPath());
    commit();
    ZTBackupFolder::setInUseCheck([&](const QString& p) { return p == open->backupPath(); });
    clockAhead(cache_->persistentFolder(), 31);
    cache_->persistentFolder()->setCacheExpireDuration(kThirtyDays);
    EXPECT_TRUE(QFile::exists(open->backupPath()));
    EXPECT_TRUE(QFile::exists(a->backupPath()));
    EXPECT_EQ(a->syncState(), SyncStateLocal);
}

TEST_F(CacheFoldersTest, NoStoreNoSweep) {
    // Without a store the sweep cannot tell an orphan from a file that is still owned. The same
    // ownerless file would be deleted at this age if a store were set.
    ZTBackupFolder::setItemStore(nullptr);
    const QString orphan = cache_->persistentFolder()->createFileWithKey("/orphan");
    clockAhead(cache_->persistentFolder(), 31);
    cache_->persistentFolder()->setCacheExpireDuration(kThirtyDays);
    EXPECT_TRUE(QFile::exists(orphan));
}

// A store that could not be opened knows no owners: every file would look
// orphaned, the edits waiting for upload included.
TEST_F(CacheFoldersTest, StoreThatDidNotOpenSweepsNothing) {
    // SQLite cannot open a directory as a database. initWithName still returns a manager, but one
    // whose hasStore() is false.
    QDir().mkpath(tmp_.filePath("COREDATA/USERB.sqlite"));  // a folder where the file belongs
    auto unopened = ZTItemManager::initWithName("USERB", tmp_.filePath("COREDATA"));
    ASSERT_TRUE(unopened);
    ASSERT_FALSE(unopened->itemStore().hasStore());
    ZTBackupFolder::setItemStore(&unopened->itemStore());
    const QString edited = cache_->persistentFolder()->createFileWithKey("/edited-offline.docx");
    const QString local = cache_->temporaryFolder()->createFileWithKey("/notes.txt");
    for (const auto& f : {cache_->persistentFolder(), cache_->temporaryFolder()}) {
        clockAhead(f, 31);
        f->setCacheExpireDuration(kThirtyDays);
        // The expiry sweep has just run on this folder; the quit sweep must hold back in the same
        // way.
        f->clearNotSyncAndNotLockedFileCache();
    }
    EXPECT_TRUE(QFile::exists(edited));
    EXPECT_TRUE(QFile::exists(local));
}

TEST_F(CacheFoldersTest, QuitCleanupRemovesWhatTheServerHolds) {
    ZTItemPtr synced = serverFile("synced.docx", SyncStateLocal);
    const QString bitmap = withCacheRecord(synced)->bitmap();
    // Has the same state as synced.docx, but its name ends in .conflict and it has no cache
    // record. It must outlive the cleanup.
    ZTItemPtr conflict = serverFile("report.docx.conflict", SyncStateLocal);
    ZTItemPtr failed = serverFile("failed.docx", SyncStateUnsynchronized);
    ZTItemPtr uploading = serverFile("up.docx", SyncStateUploading);
    ZTItemPtr local = fileItem("notes.txt", "ZTFile", "File", SyncStateNone, cache_->temporaryFolder());
    ZTItemPtr folderItem = std::dynamic_pointer_cast<ZTItem>(ctx()->insertObject("ZTItem"));
    folderItem->setName("dir");
    folderItem->setItemFlag("syncDirectory", true, false);
    folderItem->setSyncState(SyncStateLocal);
    category_->addChildObject(folderItem);
    folderItem->setBackupPath(ZTBackupManager::renderDirectoryWithKey("/dir", cache_->persistentFolder()));
    commit();
    const QString orphan = cache_->persistentFolder()->createFileWithKey("/orphan");
    const QString otherBitmap = cache_->bitMapFolder()->createFileWithKey("/unrelated");
    // Copied before the sweep, which deletes the item's row along with the file.
    const QString syncedPath = synced->backupPath();

    // No clock is moved: this sweep goes by state and ownership, so files made a moment ago are
    // removed too. It is run on the persistent and temporary folders but not on the bitmap folder.
    for (const auto& f : {cache_->persistentFolder(), cache_->temporaryFolder()}) f->clearNotSyncAndNotLockedFileCache();

    EXPECT_FALSE(QFile::exists(syncedPath));
    EXPECT_FALSE(QFile::exists(bitmap));
    // Unlike expiry, which keeps the row as Remote, the quit cleanup removes the row as well.
    EXPECT_EQ(storedItems(Predicate::equal("name", "synced.docx")), 0);
    EXPECT_EQ(manager_->backgroundObjectContext()->count(FetchRequest("ZTFileCache")), 0);
    EXPECT_FALSE(QFile::exists(orphan));
    for (const auto& kept : {conflict, failed, uploading, local}) {
        EXPECT_TRUE(QFile::exists(kept->backupPath())) << kept->name().toStdString();
        EXPECT_EQ(storedItems(Predicate::equal("name", kept->name())), 1) << kept->name().toStdString();
    }
    EXPECT_TRUE(QFileInfo(folderItem->backupPath()).isDir());
    // A folder keeps both its directory and its row, but its state drops from Local to Remote.
    EXPECT_EQ(storedItems(Predicate::equal("name", "dir") && Predicate::equal("syncState", qint64(SyncStateRemote))), 1);
    // The bitmap of synced.docx went because its record named it. This one belongs to no record
    // and its folder was not swept, so it stays.
    EXPECT_TRUE(QFile::exists(otherBitmap));
}

// A store that had to be replaced knows no owner of the files the old one
// knew: both sweeps keep them aside, whatever their age, and log it.
TEST_F(CacheFoldersTest, ReplacedStoreKeepsOwnerlessFilesAside) {
    const QString brokenPath = tmp_.filePath("COREDATA/USERB.sqlite");
    {
        QFile broken(brokenPath);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // These bytes are not a database, so the manager puts a new store in their place and
        // replaced() reports it.
        broken.write(QByteArray(8192, 'x'));
    }
    auto replaced = ZTItemManager::initWithName("USERB", tmp_.filePath("COREDATA"));
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->itemStore().replaced());
    EXPECT_FALSE(manager_->itemStore().replaced());
    ZTBackupFolder::setItemStore(&replaced->itemStore());

    const ZTBackupFolderPtr persistent = cache_->persistentFolder();
    const QString fresh = persistent->createFileWithKey("/edited.docx");
    const QString old = persistent->createFileWithKey("/old.docx");
    for (const QString& f : {fresh, old}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("unsent edit");
    }
    const QString recovered = cache_->recoveredPath();
    // The part after the last slash. A file keeps this name when it is moved to the recovered
    // folder.
    const QString name = [](const QString& p) { return p.mid(p.lastIndexOf('/') + 1); }(fresh);

    log::CaptureSink sink;
    persistent->clearExpiredCache();  // nothing has expired
    EXPECT_FALSE(QFile::exists(fresh));
    // Comparing the text shows that the edit itself was moved, not just a file of the same name
    // made.
    EXPECT_EQ(fileText(recovered + "/" + name), "unsent edit");
    EXPECT_TRUE(sink.contains("no owner in the replaced item store"));

    clockAhead(persistent, 40);
    persistent->clearNotSyncAndNotLockedFileCache();
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(recovered + "/" + name));
    // Both files are there after the two sweeps, so the second one left alone what the first had
    // set aside.
    EXPECT_EQ(QDir(recovered).entryList(QDir::Files).size(), 2);

    // A store that opened normally removes ownerless files as before.
    ZTBackupFolder::setItemStore(&manager_->itemStore());
    const QString orphan = persistent->createFileWithKey("/orphan");
    persistent->clearNotSyncAndNotLockedFileCache();
    EXPECT_FALSE(QFile::exists(orphan));
    // Still 2: with a normally opened store the orphan was deleted outright and not set aside.
    EXPECT_EQ(QDir(recovered).entryList(QDir::Files).size(), 2);
}

}  // namespace
