/*
 * Runs the item manager against real store files in a temporary folder: opening and reopening
 * stores, making categories, local and server items, finding them by path, logging, upload records
 * and removal. New objects live in the context of the caller until that context is saved and
 * saveChanges then commits them. Tests therefore check results in two places, through lookups in
 * the caller's context and through counts on the root context, which show what was committed. Some
 * manager operations commit by themselves and others leave it to the caller, and many checks pin
 * down which is which. The last two tests cover the process-wide manager in child processes.
 */
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTSyncItemParser.h"

#include "foundation/NSString+PathUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace zt;
using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::ObjectPtr;
using objectstore::Predicate;

namespace {

// Opens a fresh store for USERA per test and offers a small ready-made tree. buildTree is not part
// of SetUp, so tests that count rows can start from a store holding just the root and its trash
// folder.
class ItemManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        coreData_ = tmp_.filePath("COREDATA");
        backing_ = tmp_.filePath("backing");
        QDir().mkpath(backing_);
        // Stands in for the cache folders: one digest-named folder per key.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            // Keeps the keys in the order they were asked for, so a test can check which folders
            // were requested and when.
            keys_ << key;
            // The digest turns a key with slashes into one flat name: "/" and "/.Trashes" get two
            // folders side by side, not one inside the other.
            const QString path = backing_ + "/" + PathUtils::md5(key);
            return QDir().mkpath(path) ? path : QString();
        });
        // Has to follow the maker: opening a new store creates the root and its trash folder, and
        // both ask for a backing folder at once.
        manager_ = open("USERA");
        ASSERT_TRUE(manager_);
    }
    // The maker is static and captures this fixture, so it must not stay set for the next test.
    void TearDown() override { ZTItemManager::setBackingFolderMaker({}); }

    // Shares one folder among accounts and can be called again for the same name. A failed opening
    // answers an empty pointer.
    std::unique_ptr<ZTItemManager> open(const QString& name) { return ZTItemManager::initWithName(name, coreData_); }

    // Objects as committed to the file: a fetch on the root context.
    qint64 storedCount(const QString& entity, const Predicate& p = {}, bool subentities = true) {
        FetchRequest r(entity, p);
        // With subentities a count of ZTItem also takes in kinds derived from it, such as ZTFile
        // and ZTDirectory; without them it counts plain ZTItem rows.
        r.includesSubentities = subentities;
        return manager_->backgroundObjectContext()->count(r);
    }

    // Parses a listing, makes an item from one of its descriptors and hangs it below the parent,
    // without saving. The index counts through the combined list, folders before files.
    ZTItemPtr addServerItem(const ZTItemPtr& parent, const char* listingJson, int index = 0) {
        auto list = ZTSyncItemParser::parserDirectoryContentsWithData(QByteArray(listingJson));
        // EXPECT and not ASSERT, because gtest's fatal checks return without a value and so need a
        // void function.
        EXPECT_TRUE(list && list->size() > index);
        Context* ctx = manager_->submanagedObjectContext();
        ZTItemPtr item = manager_->newSyncItemWithDescriptor1(list->at(index), ctx);
        // A new server item has no parent of its own; until this call no path leads to it.
        parent->addChildObject(item);
        return item;
    }

    // Two steps in this order: the working context passes its changes on, then saveChanges writes
    // what has arrived. Before the second step the store file does not have them.
    void commit() {
        manager_->submanagedObjectContext()->save();
        manager_->saveChanges();
    }

    // /MyDocuments.localized/Entry (syncEntry) with Folder (syncDirectory),
    // report.docx (syncFile) and a virtual entry folder beside the entry.
    void buildTree() {
        // Type 1 is MyDocuments.localized. The call creates the category and commits it at once.
        cat_ = manager_->categoryWithType(1);
        ASSERT_TRUE(cat_);
        auto entries = ZTSyncItemParser::parserEntrysWithData(
            R"({"docinfos": [{"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1}]})");
        entry_ = manager_->newSyncItemWithDescriptor1(entries->at(0), manager_->submanagedObjectContext());
        cat_->addChildObject(entry_);
        folder_ = addServerItem(entry_, R"({"dirs": [{"docid": "gns://E/D", "name": "Folder", "size": -1}]})");
        file_ = addServerItem(entry_, R"({"files": [{"docid": "gns://E/F", "name": "report.docx", "size": 10}]})");
        // The insert answers the general object pointer, hence the cast to reach the item's
        // setters.
        virtual_ = std::dynamic_pointer_cast<ZTItem>(manager_->insertNewItemWithDisplayName1(
            "Virtual", "ZTItem", "syncEntryVirtual", manager_->submanagedObjectContext()));
        // The directory fetch goes by this value: a folder where it was never written, such as
        // .Trashes, is not found by it.
        virtual_->setIsDir(true);
        cat_->addChildObject(virtual_);
        commit();
    }

    // Declared first so that it is destroyed last: the items and the manager are gone before the
    // folder with the store files is deleted.
    QTemporaryDir tmp_;
    QString coreData_, backing_;
    QStringList keys_;
    std::unique_ptr<ZTItemManager> manager_;
    std::shared_ptr<ZTCategory> cat_;
    ZTItemPtr entry_, folder_, file_, virtual_;
};

TEST_F(ItemManagerTest, NewStoreGetsRootWithTrash) {
    auto root = manager_->rootItem();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "/");
    EXPECT_EQ(root->flag(), "Root");
    EXPECT_TRUE(root->isDir());
    EXPECT_FALSE(root->temp());
    EXPECT_EQ(root->accountID(), "USERA");
    ASSERT_EQ(root->child().size(), 1);
    const ZTItemPtr trash = root->child().first();
    EXPECT_EQ(trash->entityName(), "ZTDirectory");
    EXPECT_EQ(trash->name(), ".Trashes");
    EXPECT_TRUE(trash->flag().isNull());
    // The root asks first, then the trash folder, each under its display path.
    EXPECT_EQ(keys_, (QStringList{"/", "/.Trashes"}));
    EXPECT_TRUE(QFileInfo(root->backupPath()).isDir());
    EXPECT_TRUE(QFileInfo(trash->backupPath()).isDir());
    // The test never calls commit(), so these rows were saved by the opening itself.
    EXPECT_EQ(storedCount("ZTRoot"), 1);  // committed
    EXPECT_EQ(storedCount("ZTDirectory"), 1);
}

TEST_F(ItemManagerTest, ReopenKeepsTheOneRoot) {
    const auto id = manager_->rootItem()->objectID();
    // Closed before it is opened again, so the second manager must find the root in the file and
    // cannot lean on objects still in memory.
    manager_.reset();
    manager_ = open("USERA");
    ASSERT_TRUE(manager_);
    EXPECT_EQ(manager_->rootItem()->objectID(), id);
    EXPECT_EQ(manager_->rootItem()->child().size(), 1);
    EXPECT_EQ(storedCount("ZTRoot"), 1);
}

TEST_F(ItemManagerTest, TwoRootsOrNoNameFailConstruction) {
    Context* ctx = manager_->submanagedObjectContext();
    // Puts in a second root for the same account by hand, which the normal opening would not do.
    auto second = std::dynamic_pointer_cast<ZTRoot>(ctx->insertObject("ZTRoot"));
    second->setAccountID("USERA");
    commit();
    manager_.reset();
    log::CaptureSink sink;
    EXPECT_FALSE(open("USERA"));
    // The checks match the logged text letter by letter, odd spellings included, so the message
    // and the test have to change together.
    EXPECT_TRUE(sink.contains("ERROR: mutiple [Root]"));
    EXPECT_FALSE(open(""));
    EXPECT_TRUE(sink.contains("ERROR: accounID is invalid!"));
}

TEST_F(ItemManagerTest, TwoUsersStoresAreApart) {
    auto other = open("USERB");
    ASSERT_TRUE(other);
    EXPECT_TRUE(QFile::exists(coreData_ + "/USERA.sqlite"));
    EXPECT_TRUE(QFile::exists(coreData_ + "/USERB.sqlite"));
    // Changes the first store alone; the second must still know neither the path nor any category
    // row.
    ASSERT_TRUE(manager_->categoryWithType(1));
    EXPECT_TRUE(manager_->itemWithDisplayPath("/MyDocuments.localized"));
    EXPECT_FALSE(other->itemWithDisplayPath("/MyDocuments.localized"));
    EXPECT_EQ(other->rootItem()->accountID(), "USERB");
    FetchRequest r("ZTCategory");
    EXPECT_EQ(other->backgroundObjectContext()->count(r), 0);
}

// Object ids repeat from store to store: a sweep in one user's tree must
// remove that user's item, never the other store's item of the same id.
TEST_F(ItemManagerTest, SweepRemovesOnlyFromItsOwnStore) {
    auto other = open("USERB");
    ASSERT_TRUE(other);
    // Both stores go through the same steps in the same order, which is what makes their object
    // ids agree.
    for (ZTItemManager* m : {manager_.get(), other.get()}) {
        auto cat = m->categoryWithType(1);
        ASSERT_TRUE(cat);
        auto item = m->newSyncItemWithDescriptor1(ItemDescriptor({{"name", "gone.docx"}, {"type", 3}}),
                                                  m->submanagedObjectContext());
        cat->addChildObject(item);
        m->submanagedObjectContext()->save();
        m->saveChanges();
    }
    const ZTItemPtr mine = manager_->itemWithDisplayPath("/MyDocuments.localized/gone.docx");
    const ZTItemPtr theirs = other->itemWithDisplayPath("/MyDocuments.localized/gone.docx");
    ASSERT_TRUE(mine && theirs);
    // The premise of the test: if the ids differed, a removal sent to the wrong store would find
    // nothing there and the mistake would stay hidden.
    ASSERT_EQ(mine->objectID(), theirs->objectID());

    // Marks the file and lets its category remove the marked children. The call names no manager,
    // so the right store has to be found from the item itself.
    auto sweep = [](ZTItemManager* m) {
        const ZTItemPtr cat = m->itemWithDisplayPath("/MyDocuments.localized");
        const ZTItemPtr item = m->itemWithDisplayPath("/MyDocuments.localized/gone.docx");
        ASSERT_TRUE(cat && item);
        item->setSelected(true);
        cat->removeSelectedChildren();
    };
    sweep(manager_.get());
    EXPECT_FALSE(manager_->itemWithDisplayPath("/MyDocuments.localized/gone.docx"));
    EXPECT_EQ(storedCount("ZTItem", Predicate::equal("name", "gone.docx")), 0);
    EXPECT_TRUE(other->itemWithDisplayPath("/MyDocuments.localized/gone.docx"));
    EXPECT_EQ(other->backgroundObjectContext()->count(FetchRequest("ZTItem", Predicate::equal("name", "gone.docx"))), 1);

    // The other store keeps its own remover after the first manager is gone.
    manager_.reset();
    sweep(other.get());
    EXPECT_FALSE(other->itemWithDisplayPath("/MyDocuments.localized/gone.docx"));
    EXPECT_EQ(other->backgroundObjectContext()->count(FetchRequest("ZTItem", Predicate::equal("name", "gone.docx"))), 0);
}

TEST_F(ItemManagerTest, FileTypeImageLoaded) {
    const QVariantMap icons = manager_->fileTypeImage();
    EXPECT_FALSE(icons.value("other").toString().isEmpty());
    EXPECT_FALSE(icons.value("docx").toString().isEmpty());
    // A key with a capital letter could never match an extension that was put in lower case first.
    for (auto it = icons.begin(); it != icons.end(); ++it) EXPECT_EQ(it.key(), it.key().toLower());
}

TEST_F(ItemManagerTest, CategoryWithTypeZeroMakesNothing) {
    EXPECT_FALSE(manager_->categoryWithType(0));
    EXPECT_FALSE(manager_->categoryWithType(8));
    // The refusal comes before anything is inserted, so a later save by the caller does not write
    // a half-made category.
    EXPECT_FALSE(manager_->submanagedObjectContext()->hasChanges());
    EXPECT_EQ(storedCount("ZTCategory"), 0);
}

TEST_F(ItemManagerTest, NewCategoryWithLocalizedFolder) {
    // A missing category is made on request, complete with the .localized folder and its name
    // tables, and is committed before the call returns.
    auto cat = manager_->categoryWithType(1);
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->name(), "MyDocuments.localized");
    EXPECT_EQ(cat->displayPath(), "/MyDocuments.localized");
    EXPECT_EQ(cat->docType(), 1);
    EXPECT_EQ(cat->flag(), "Category");
    EXPECT_TRUE(cat->selected());
    EXPECT_TRUE(cat->isDir());
    EXPECT_FALSE(cat->temp());
    ASSERT_EQ(cat->child().size(), 1);
    const ZTItemPtr localized = cat->child().first();
    EXPECT_EQ(localized->entityName(), "ZTDirectory");
    EXPECT_EQ(localized->name(), ".localized");
    EXPECT_EQ(localized->flag(), "Directory");
    QStringList tables;
    for (const ZTItemPtr& t : localized->child()) {
        tables << t->name();
        EXPECT_EQ(t->entityName(), "ZTFile");
        EXPECT_EQ(t->flag(), "File");
        EXPECT_FALSE(t->isDir());
        EXPECT_FALSE(t->temp());
        // The tables point straight at the resource files; no copy is made in the backing folder.
        EXPECT_TRUE(t->backupPath().startsWith(test::resourcePath("")));
        EXPECT_TRUE(QFile::exists(t->backupPath()));
    }
    EXPECT_EQ(tables, (QStringList{"en.strings", "zh-Hans.strings", "zh-Hant.strings"}));
    // The .localized folder asks for its backing folder under a key of its own and not under its
    // display path, unlike the category itself.
    EXPECT_TRUE(keys_.contains(".localized_1"));
    EXPECT_TRUE(keys_.contains("/MyDocuments.localized"));
    // Committed although the test has not called commit() yet.
    EXPECT_EQ(storedCount("ZTCategory"), 1);  // committed
    EXPECT_EQ(storedCount("ZTFile"), 3);

    // Found again: marked selected, nothing saved.
    cat->setSelected(false);
    // Stores the unselected state, so the checks below can tell a change in memory from a stored
    // one.
    commit();
    auto again = manager_->categoryWithType(1);
    EXPECT_EQ(again->objectID(), cat->objectID());
    EXPECT_TRUE(again->selected());
    // The object reads as selected while no stored category does: finding an existing category
    // only marks it, and saving is left to the caller.
    EXPECT_EQ(storedCount("ZTCategory", Predicate::equal("selected", true)), 0);
    EXPECT_EQ(storedCount("ZTCategory"), 1);
    EXPECT_EQ(manager_->categoryWithType(6)->name(), "ShareGroupDocuments.localized");
}

TEST_F(ItemManagerTest, MissingNameTableLeavesNoOrphans) {
    const QByteArray saved = qgetenv("ZT_RESOURCES_DIR");
    QTemporaryDir empty;
    // An empty folder stands in for the resources, so the name tables cannot be found.
    qputenv("ZT_RESOURCES_DIR", empty.path().toLocal8Bit());
    log::CaptureSink sink;
    auto cat = manager_->categoryWithType(2);
    // Restored right after the call and before the first ASSERT, which could leave the test early
    // and let later tests run without resources.
    qputenv("ZT_RESOURCES_DIR", saved);
    ASSERT_TRUE(cat);
    // The category itself still succeeds, but without a .localized child. The row counts below
    // show that nothing half-built was left in the store either.
    EXPECT_TRUE(cat->child().isEmpty());
    EXPECT_TRUE(sink.contains("ERROR: renderLocalizedDirectory (backupPath) faild!"));
    EXPECT_EQ(storedCount("ZTFile"), 0);
    EXPECT_EQ(storedCount("ZTDirectory"), 1);  // only .Trashes
}

TEST_F(ItemManagerTest, DirectoryKinds) {
    buildTree();
    // Adds the one kind that buildTree lacks, a folder made locally below a synced one.
    auto local = manager_->createDirectoryWithDisplayPath("/MyDocuments.localized/Entry/Local");
    ASSERT_TRUE(local);
    commit();
    struct Case {
        const char* path;
        DirectoryKind kind;
        const char* logged;
    } cases[] = {
        {"/", DirectoryKindNone, "item is not a directory"},
        {"/MyDocuments.localized", DirectoryKindNone, "item is not a directory"},
        {"/MyDocuments.localized/Entry", DirectoryKindSynced, nullptr},
        {"/MyDocuments.localized/entry/FOLDER", DirectoryKindSynced, nullptr},
        {"/MyDocuments.localized/Entry/report.docx", DirectoryKindNone, "item is not a directory"},
        {"/MyDocuments.localized/Virtual", DirectoryKindVirtualEntry, nullptr},
        {"/MyDocuments.localized/Entry/Local", DirectoryKindLocal, nullptr},
        {"/.Trashes", DirectoryKindLocal, nullptr},
        {"/MyDocuments.localized/.localized", DirectoryKindLocal, nullptr},
        {"/Nothing/here", DirectoryKindNone, "item is nil"},
    };
    for (const auto& c : cases) {
        log::CaptureSink sink;
        EXPECT_EQ(manager_->typeOfDirectoryDispalyPath(c.path), c.kind) << c.path;
        // A null text in the table means the call must log nothing at all.
        if (c.logged)
            EXPECT_TRUE(sink.contains(c.logged)) << c.path;
        else
            EXPECT_TRUE(sink.lines().isEmpty()) << c.path;
    }
}

// In these cases creation works where the parent has a directory kind (synced, virtual entry or
// local) and is refused under the root, a category, a file or a missing folder.
TEST_F(ItemManagerTest, LocalCreationOnlyWhereAllowed) {
    buildTree();
    struct Case {
        const char* path;
        bool made;
    } cases[] = {
        {"/NewTop", false},
        {"/MyDocuments.localized/New", false},
        {"/MyDocuments.localized/Entry/report.docx/x", false},
        {"/Missing/x", false},
        {"/MyDocuments.localized/Entry/a", true},
        {"/MyDocuments.localized/Entry/Folder/b", true},
        {"/MyDocuments.localized/Virtual/c", true},
        {"/.Trashes/d", true},
    };
    for (const auto& c : cases) {
        log::CaptureSink sink;
        auto dir = manager_->createDirectoryWithDisplayPath(c.path);
        EXPECT_EQ(bool(dir), c.made) << c.path;
        if (!c.made) {
            EXPECT_TRUE(sink.contains("WARRING")) << c.path;
            continue;
        }
        EXPECT_EQ(dir->flag(), "Directory");
        EXPECT_TRUE(dir->isDir());
        // Local creations are marked temp, unlike items built from a server descriptor.
        EXPECT_TRUE(dir->temp());
        EXPECT_EQ(dir->displayPath(), QString(c.path));
    }
    // Builds on the folder "a" from the loop above, which has not been saved: the lookup of the
    // parent sees the context's pending objects.
    auto file = manager_->createFileWithDisplayPath("/MyDocuments.localized/Entry/a/new.TXT");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->entityName(), "ZTFile");
    EXPECT_EQ(file->flag(), "File");
    EXPECT_FALSE(file->isDir());
    EXPECT_TRUE(file->temp());
    EXPECT_TRUE(file->backupPath().isNull());  // the volume makes the backing file
    // Nothing is saved by the creation operations.
    EXPECT_EQ(storedCount("ZTFile", Predicate::equal("name", "new.TXT")), 0);
    // Nothing but this commit brings the new file into the store, so a caller that forgets to save
    // loses it.
    commit();
    EXPECT_EQ(storedCount("ZTFile", Predicate::equal("name", "new.TXT")), 1);
}

TEST_F(ItemManagerTest, LookupByDisplayPathIgnoresCaseAndNormalization) {
    buildTree();
    // Made with the single character U+00E9; the table asks for it as e plus a combining accent
    // and in capitals. The file is unsaved, so matching must also work on pending objects.
    auto cafe = manager_->createFileWithDisplayPath(QString::fromUtf8("/MyDocuments.localized/Entry/Caf\u00e9.txt"));
    ASSERT_TRUE(cafe);
    const struct {
        QString path;
        ZTItemPtr expected;
    } cases[] = {
        {"/MyDocuments.localized/Entry/Report.DOCX", file_},
        {"/mydocuments.LOCALIZED/ENTRY/folder", folder_},
        {QString::fromUtf8("/MyDocuments.localized/Entry/Cafe\u0301.TXT"), cafe},
        {QString::fromUtf8("/MyDocuments.localized/Entry/CAF\u00c9.txt"), cafe},
        {"/MyDocuments.localized/Entry/report.doc", nullptr},
        {"/MyDocuments.localized/Entry/report.docx/deeper", nullptr},
        {"relative/path", nullptr},
        {"/", manager_->rootItem()},
    };
    for (const auto& c : cases) {
        ZTItemPtr got = manager_->itemWithDisplayPath(c.path);
        // Compares ids instead of pointers. A missing item becomes a default id on both sides, so
        // the rows that expect nothing go through the same check. A path without a leading slash
        // finds nothing, and neither does a step below a file.
        EXPECT_EQ(got ? got->objectID() : objectstore::ObjectId{}, c.expected ? c.expected->objectID() : objectstore::ObjectId{})
            << c.path.toStdString();
    }
}

TEST_F(ItemManagerTest, WorkerLookupsRunInTheWorkersContext) {
    buildTree();
    dispatch::Queue& worker = dispatch::serialQueue("test.manager.worker");
    objectstore::ObjectId madeId;
    bool foundOwn = false, rootInWorker = false;
    // sync returns after the block has run, so capturing the locals by reference is fine and the
    // results can be read right after it.
    worker.sync([&] {
        auto root = manager_->rootItem();
        // Called on the worker, the manager answers with the worker's context, which must not be
        // the main thread's: an object belongs to the context it came from.
        rootInWorker = root && root->managedObjectContext() == manager_->submanagedObjectContext() &&
                       root->managedObjectContext() != manager_->managedObjectContext();
        auto made = manager_->createFileWithDisplayPath("/MyDocuments.localized/Entry/unsaved.txt");
        madeId = made ? made->objectID() : objectstore::ObjectId{};
        // Finds the file before any save, because creation and lookup on the worker share one
        // context.
        auto found = manager_->itemWithDisplayPath("/MyDocuments.localized/Entry/unsaved.txt");
        foundOwn = found && found->objectID() == madeId;
    });
    EXPECT_TRUE(rootInWorker);
    EXPECT_TRUE(foundOwn);
    // The main thread sees it only after the worker saved and committed.
    EXPECT_FALSE(manager_->itemWithDisplayPath("/MyDocuments.localized/Entry/unsaved.txt"));
    // commit() has to run on the worker too, since the unsaved file lives in the context that the
    // worker's calls use.
    worker.sync([&] { commit(); });
    EXPECT_TRUE(manager_->itemWithDisplayPath("/MyDocuments.localized/Entry/unsaved.txt"));
    // A category made on the worker is the main thread's too once committed.
    worker.sync([&] { ASSERT_TRUE(manager_->categoryWithType(3)); });
    // No separate commit is needed, because categoryWithType saves a new category itself. Type 3
    // is Libraries.localized, and its name tables have come across with it.
    EXPECT_TRUE(manager_->itemWithDisplayPath("/Libraries.localized/.localized/en.strings"));
}

// The type picks the flag: 1 gives syncEntry, 2 syncDirectory, 3 syncFile, and the unknown 9 gives
// none but still makes an item. In the table the items of size -1 are the folders and the others
// are not.
TEST_F(ItemManagerTest, ServerItemFromDescriptor) {
    Context* ctx = manager_->submanagedObjectContext();
    struct Case {
        qint64 type;
        const char* size;
        const char* flag;
        bool isDir;
    } cases[] = {
        {1, "-1", "syncEntry", true},
        {2, "-1", "syncDirectory", true},
        {3, "5", "syncFile", false},
        {3, "0", "syncFile", false},  // left unwritten: reads NO
        {9, "7", nullptr, false},
    };
    for (const auto& c : cases) {
        ItemDescriptor d = ItemDescriptor::descriptorWithItemDic(
            {{"name", "n"}, {"docid", "gns://X"}, {"rev", "R"}, {"size", QString(c.size).toLongLong()}}, c.type);
        ZTItemPtr item = manager_->newSyncItemWithDescriptor1(d, ctx);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->entityName(), "ZTItem");
        EXPECT_EQ(item->flag(), c.flag ? QString(c.flag) : QString());
        EXPECT_EQ(item->isDir(), c.isDir) << c.type << c.size;
        EXPECT_FALSE(item->temp());
        EXPECT_EQ(item->identifier(), "gns://X");
        EXPECT_EQ(item->rev(), "R");
        // The new item is attached to nothing; placing it with addChildObject is the caller's
        // task.
        EXPECT_FALSE(item->parent());
    }
}

TEST_F(ItemManagerTest, InsertOperationsCheckTheirArguments) {
    Context* ctx = manager_->submanagedObjectContext();
    log::CaptureSink sink;
    EXPECT_FALSE(manager_->insertNewItemWithDisplayName("", "ZTItem", ctx));
    EXPECT_FALSE(manager_->insertNewItemWithDisplayName("x", "", ctx));
    // The /n and /t are part of the text as logged, slashes and letters, not line breaks and tabs.
    EXPECT_TRUE(sink.contains("WARRING: param error!/n/tfunc:insertNewItemWithDisplayName/n/t"));
    // An entity name the model does not know answers an empty pointer, the same as an empty
    // argument.
    EXPECT_FALSE(manager_->insertNewItemWithDisplayName("x", "NoSuchEntity", ctx));
    // This variant takes a flag as well. The values are read by key because the result is a
    // general object, not a typed item.
    auto o = manager_->insertNewItemWithDisplayName1("x", "ZTDirectory", "Directory", ctx);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->entityName(), "ZTDirectory");
    EXPECT_EQ(o->value("name").toString(), "x");
    EXPECT_EQ(o->value("flag").toString(), "Directory");
    EXPECT_TRUE(manager_->creatCacheItemContext(ctx));
}

TEST_F(ItemManagerTest, LogRows) {
    buildTree();
    file_->setSize(1234);
    // Later counts are taken against this one, so rows written earlier would not disturb them.
    const qsizetype before = storedCount("ZTLog");
    // An empty path means the item's own display path is logged; the next call gives a path, and
    // that one is used instead.
    manager_->createZTLogBy(file_, LogOpTypeRename, QString(), false);
    manager_->createZTLogBy(folder_, LogOpTypeDelete, "/given/path", true);
    manager_->createSuccessZTLog("/MyDocuments.localized/Entry/Made.D");
    // Here the folder and the name come apart. In the next call the name is empty, so the path is
    // split: ".../Entry/Sub" is logged as path ".../Entry" and name "Sub".
    manager_->createFailedZTLog("/MyDocuments.localized/Entry", LogOpTypeUpload, "Big.PDF", false,
                                Error::withTexts(kPOSIXErrorDomain, 1, "Denied.", "Ask the owner."));
    manager_->createFailedZTLog("/MyDocuments.localized/Entry/Sub", LogOpTypeListFailed, QString(), true,
                                Error::withTexts(kPOSIXErrorDomain, 2, "Too long"));
    ASSERT_EQ(storedCount("ZTLog") - before, 5);  // each row committed

    FetchRequest r("ZTLog");
    QList<std::shared_ptr<ZTLog>> rows;
    // The checks below take the rows by position, in the order of the five calls above.
    for (const ObjectPtr& o : manager_->managedObjectContext()->fetch(r)) rows << std::dynamic_pointer_cast<ZTLog>(o);
    ASSERT_EQ(rows.size(), 5);
    const QRegularExpression stamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}$");
    for (const auto& row : rows) EXPECT_TRUE(stamp.match(row->timeSamp()).hasMatch()) << row->timeSamp().toStdString();

    EXPECT_EQ(rows[0]->path(), "/MyDocuments.localized/Entry/report.docx");
    EXPECT_EQ(rows[0]->opType(), LogOpTypeRename);
    // The size set above without a save, so it is taken from the item in memory.
    EXPECT_EQ(rows[0]->size(), 1234);
    EXPECT_EQ(rows[0]->fileExtension(), "docx");
    // Null because the path already ends in the file's name.
    EXPECT_TRUE(rows[0]->fileName().isNull());
    EXPECT_FALSE(rows[0]->isDir());

    EXPECT_EQ(rows[1]->path(), "/given/path");
    // Folders are logged with size -1.
    EXPECT_EQ(rows[1]->size(), -1);

    EXPECT_EQ(rows[2]->fileName(), "Made.D");
    // The extension is stored in lower case while the name keeps its spelling: "Made.D" gives "d".
    EXPECT_EQ(rows[2]->fileExtension(), "d");
    EXPECT_EQ(rows[2]->opType(), LogOpTypeUpload);
    EXPECT_EQ(rows[2]->size(), -1);
    EXPECT_TRUE(rows[2]->error().isNull());

    EXPECT_EQ(rows[3]->path(), "/MyDocuments.localized/Entry");
    EXPECT_EQ(rows[3]->fileName(), "Big.PDF");
    EXPECT_EQ(rows[3]->fileExtension(), "pdf");
    // The error's two texts are joined with nothing between them. With one text, as in the last
    // row, that text stands alone.
    EXPECT_EQ(rows[3]->error(), "Denied.Ask the owner.");
    // A failed file is logged with size 0 and a failed folder with -1.
    EXPECT_EQ(rows[3]->size(), 0);

    EXPECT_EQ(rows[4]->path(), "/MyDocuments.localized/Entry");
    EXPECT_EQ(rows[4]->fileName(), "Sub");
    // No extension is looked for in a folder's name.
    EXPECT_EQ(rows[4]->fileExtension(), "");
    EXPECT_EQ(rows[4]->error(), "Too long");
    EXPECT_EQ(rows[4]->size(), -1);
    EXPECT_EQ(rows[4]->opType(), LogOpTypeListFailed);

    manager_->removeZTLogItem(rows[4]);
    // Removal commits at once, leaving four of the five rows.
    EXPECT_EQ(storedCount("ZTLog") - before, 4);
}

TEST_F(ItemManagerTest, DirectUploadRecords) {
    const QString local = tmp_.filePath("upload.bin");
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(321, 'x'));
    // Closing writes out the buffered bytes, so the size read from disk is the full 321.
    f.close();
    auto rec = manager_->createZTDirectUpload(local, "gns://P");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->size(), 321);
    EXPECT_EQ(rec->status(), TransferStatusActive);
    EXPECT_EQ(rec->parentIdentifier(), "gns://P");
    EXPECT_EQ(rec->backupPath(), local);
    EXPECT_EQ(rec->managedObjectContext(), manager_->submanagedObjectContext());
    auto missing = manager_->createZTDirectUpload(tmp_.filePath("gone"), "gns://P");
    // A missing local file does not stop the record; its size of -1 shows that it could not be
    // measured.
    EXPECT_EQ(missing->size(), -1);
    manager_->createZTDirectDirectory(tmp_.filePath("dir"), "gns://Q");
    // Two files and one folder, committed by the calls themselves.
    EXPECT_EQ(storedCount("ZTDirectUpload"), 3);
    EXPECT_EQ(storedCount("ZTDirectUpload", Predicate::equal("status", qint64(TransferStatusFolder)) &&
                                                Predicate::equal("parentIdentifier", "gns://Q")),
              1);
    // The missing file is the one record with size -1, so the folder's record carries some other
    // size and is told apart by its status.
    EXPECT_EQ(storedCount("ZTDirectUpload", Predicate::equal("size", qint64(-1))), 1);
}

TEST_F(ItemManagerTest, RemoveItemCascadesAndCommits) {
    buildTree();
    Context* ctx = manager_->submanagedObjectContext();
    // A local file inside a synced folder, so the removal has to pass through two levels and more
    // than one kind of item.
    auto deep = manager_->createFileWithDisplayPath("/MyDocuments.localized/Entry/Folder/deep.txt");
    ASSERT_TRUE(deep);
    auto cache = manager_->creatCacheItemContext(ctx);
    // The cache and upload rows hang on the file by relationships and must go with it, although
    // neither is a child item.
    file_->setZtFileCache(cache);
    auto upload = std::dynamic_pointer_cast<ZTFileUpload>(ctx->insertObject("ZTFileUpload"));
    file_->setZtFileUpload(upload);
    commit();
    const qint64 itemsBefore = storedCount("ZTItem");
    ASSERT_EQ(storedCount("ZTFileCache"), 1);
    ASSERT_EQ(storedCount("ZTFileUpload"), 1);

    manager_->removeItem(entry_);  // Entry, Folder, deep.txt, report.docx
    // The entry, Folder, deep.txt and report.docx. removeItem commits by itself, so the root
    // context already shows the new counts.
    EXPECT_EQ(storedCount("ZTItem"), itemsBefore - 4);
    EXPECT_EQ(storedCount("ZTFileCache"), 0);
    EXPECT_EQ(storedCount("ZTFileUpload"), 0);
    EXPECT_FALSE(manager_->itemWithDisplayPath("/MyDocuments.localized/Entry"));
    EXPECT_TRUE(manager_->itemWithDisplayPath("/MyDocuments.localized/Virtual"));
    manager_->removeItem(nullptr);  // nothing happens

    // Removing from a worker takes the worker's instance.
    auto virt = manager_->itemWithDisplayPath("/MyDocuments.localized/Virtual");
    // The item was looked up on the main thread and is removed on a worker, which has to find its
    // own instance of the same object before deleting it.
    dispatch::serialQueue("test.manager.remover").sync([&] { manager_->removeItem(virt); });
    EXPECT_FALSE(manager_->itemWithDisplayPath("/MyDocuments.localized/Virtual"));
    EXPECT_EQ(storedCount("ZTItem", Predicate::equal("name", "Virtual")), 0);
}

// The kinds are tried one after another, and the first with exactly one match gives the answer.
// For /b/Q two plain items match, which settles nothing, so the search moves on and finds the
// single file. For /b/E the two files leave no answer.
TEST_F(ItemManagerTest, ItemWithBackupPathPrefersExactlyOneMatchInOrder) {
    Context* ctx = manager_->submanagedObjectContext();
    auto make = [&](const char* entity, const char* backup) {
        auto o = std::dynamic_pointer_cast<ZTItem>(ctx->insertObject(entity));
        o->setBackupPath(backup);
        return o;
    };
    // The ZTFile made next has the same backup path, yet the plain item wins. Its kind must
    // therefore be counted without subentities, or /b/P would match twice.
    auto plainP = make("ZTItem", "/b/P");
    make("ZTFile", "/b/P");
    make("ZTItem", "/b/Q");
    make("ZTItem", "/b/Q");
    auto fileQ = make("ZTFile", "/b/Q");
    auto catC = make("ZTCategory", "/b/C");
    // This one is unique and still not found: the search does not cover ZTDirectory.
    make("ZTDirectory", "/b/D");
    make("ZTFile", "/b/E");
    make("ZTFile", "/b/E");
    commit();
    const struct {
        const char* path;
        ZTItemPtr expected;
    } cases[] = {{"/b/P", plainP}, {"/b/Q", fileQ}, {"/b/C", catC}, {"/b/D", nullptr},
                 {"/b/E", nullptr}, {"/b/none", nullptr}};
    for (const auto& c : cases) {
        ZTItemPtr got = manager_->itemWithBackupPath(c.path, ctx);
        EXPECT_EQ(got ? got->objectID() : objectstore::ObjectId{},
                  c.expected ? c.expected->objectID() : objectstore::ObjectId{})
            << c.path;
    }
}

TEST_F(ItemManagerTest, FetchHelpers) {
    buildTree();
    Context* ctx = manager_->submanagedObjectContext();
    // root, category, .localized, .Trashes (isDir unwritten), entry, folder, virtual
    QStringList dirs;
    for (const ZTItemPtr& i : manager_->fetchAllDirWithContext(ctx)) dirs << i->name();
    // The fetch is not asked for an order, so the names are sorted before the comparison.
    dirs.sort();
    EXPECT_EQ(dirs, (QStringList{".localized", "/", "Entry", "Folder", "MyDocuments.localized", "Virtual"}));
    EXPECT_EQ(manager_->itemsWithEntityName("ZTItem", Predicate::equal("flag", "syncFile"), false, ctx).size(), 1);
    // Entry, Folder, report.docx and Virtual. The category and the name tables are left out
    // because subentities are excluded.
    EXPECT_EQ(manager_->itemsWithEntityName("ZTItem", {}, false).size(), 4);  // server-backed only
    // An unknown entity gives an empty list and not an error the caller must handle.
    EXPECT_TRUE(manager_->itemsWithEntityName("NoSuchEntity", {}, true, ctx).isEmpty());
}

// The process-wide manager: isolated in child processes, since it is made once.
TEST(ItemManagerSingleton, LaterCallsAnswerTheFirstManager) {
    // In this style the child starts the test program afresh instead of merely forking it, so
    // threads already running here do no harm and the process-wide manager does not exist yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The data folder is redirected before the first call, because that call fixes where the store
    // lives. Later names are ignored: SECOND gets the manager of FIRST and no file of its own. The
    // child leaves through _Exit, so its exit code alone carries the verdict.
    EXPECT_EXIT(
        {
            QTemporaryDir home;
            qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
            ZTItemManager* first = ZTItemManager::managerWithName("FIRST");
            ZTItemManager* second = ZTItemManager::managerWithName("SECOND");
            ZTItemManager* third = ZTItemManager::managerWithName();
            const bool ok = first && first == second && second == third && first->name() == "FIRST" &&
                            first->rootItem()->accountID() == "FIRST" &&
                            QFile::exists(home.path() + "/Zentrove/COREDATA/FIRST.sqlite") &&
                            !QFile::exists(home.path() + "/Zentrove/COREDATA/SECOND.sqlite");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first result is kept even when it is a failure: after a null name, the valid name LATER is
// not tried. A process whose first call fails therefore has no manager until it is restarted.
TEST(ItemManagerSingleton, AfterAFailedConstructionEveryCallAnswersNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QTemporaryDir home;
            qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
            const bool ok = !ZTItemManager::managerWithName(QString()) && !ZTItemManager::managerWithName("LATER");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
