/*
 * Exercises the item tree and the store that persists it, against a real SQLite file in a
 * temporary folder. The first fixture opens a store, builds a root with one category, and lets
 * each test hang items below them and check the objects, the fetch results or the rows on disk.
 * Changes travel in two steps: a context's save() and then the store's saveChanges(), after which
 * the file shows them. Worker threads get a context of their own, so objects cross threads by
 * object ID, not by pointer. The second fixture plants damaged or blocking files first and opens
 * the store afterwards.
 */
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTCategory.h"
#include "drive/store/ZTDirectUpload.h"
#include "drive/store/ZTDirectory.h"
#include "drive/store/ZTFile.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileSystemModel.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemStore.h"
#include "drive/store/ZTLog.h"
#include "drive/store/ZTRoot.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <thread>

using namespace zt;
using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::Predicate;

namespace {

template <class T = ZTItem>
std::shared_ptr<T> insert(Context* c, const QString& entity) {
    // The cast gives null when the class made for the entity is not a T, and callers dereference
    // the result unchecked, so T and the entity name have to agree.
    return std::dynamic_pointer_cast<T>(c->insertObject(entity));
}

// Counts through a separate read-only connection, so it sees what has been committed to the file
// and not what is pending in a context. Any failure leaves -1, which cannot be mistaken for a real
// count of 0.
qint64 fileCount(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    qint64 n = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Also reached when prepare failed; finalizing a null statement does nothing.
        sqlite3_finalize(st);
    }
    // Stands outside the if because SQLite usually hands back a handle even when opening fails,
    // and that handle must be closed too.
    sqlite3_close(db);
    return n;
}

// Captures badge pushes for as long as it lives, each as path=badge, for example
// "/MyDocuments.localized/A=local". The sink is shared by the whole process, so two recorders must
// not overlap: the later one would take over the pushes, and the first to go would clear the sink
// for both.
struct BadgeRecorder {
    BadgeRecorder() {
        // The sink keeps a pointer to this recorder, so the recorder has to stay at the same
        // address while it is installed.
        ZTBadgePusher::setSink([this](const QString& p, const QString& b) {
            std::lock_guard l(m);
            pushes << p + QLatin1Char('=') + b;
        });
    }
    // Clears the sink before the members go away; otherwise a later push would write into a
    // destroyed list.
    ~BadgeRecorder() { ZTBadgePusher::setSink({}); }
    std::mutex m;
    QStringList pushes;
};

class ItemModelTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so tests can use store, main, root
    // and docs without checking them.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath(QStringLiteral("COREDATA"));
        store = std::make_unique<ZTItemStore>(QStringLiteral("USER"), folder);
        // Contexts work even when no file could be opened, so without this check a test could run
        // purely in memory and fail much later in its disk counts.
        ASSERT_TRUE(store->hasStore());
        main = store->managedObjectContext();
        root = insert<ZTRoot>(main, QStringLiteral("ZTRoot"));
        root->setAccountID(QStringLiteral("USER"));
        root->setName(QStringLiteral("/"));
        root->setItemFlag(QStringLiteral("Root"), true, false);
        docs = add<ZTCategory>(root, QStringLiteral("ZTCategory"), QStringLiteral("MyDocuments.localized"),
                               QStringLiteral("Category"));
    }
    // Creates an item in the main context and links it under parent without saving; call commit()
    // when the test needs it on disk.
    template <class T = ZTItem>
    std::shared_ptr<T> add(const ZTItemPtr& parent, const QString& entity, const QString& name, const QString& flag = {}) {
        auto i = insert<T>(main, entity);
        i->setName(name);
        // Null means no flag is set at all. An empty but non-null string would still be passed to
        // setFlag.
        if (!flag.isNull()) i->setFlag(flag);
        i->setParent(parent);
        return i;
    }
    // Runs both save steps in order: the main context first, then the store, which writes to the
    // file. When save() fails, the assertion leaves this helper but not the calling test, which
    // carries on with the failure recorded.
    void commit() {
        ASSERT_TRUE(main->save());
        store->saveChanges();
    }
    // Members are destroyed in reverse order, so the objects are released first, then the store,
    // and the folder is removed last, when nothing has files open in it.
    QTemporaryDir dir;
    QString folder;
    std::unique_ptr<ZTItemStore> store;
    // Obtained from the store and not deleted here; do not use it after the store is gone.
    Context* main = nullptr;
    std::shared_ptr<ZTRoot> root;
    std::shared_ptr<ZTCategory> docs;
};

// An absent key leaves its field alone, while a present 0 is written, except for client_mtime.
// Client times are in microseconds but compared in whole seconds: 5999999 and 5000100 both fall in
// second 5, so the old value stays, while 6000000 falls in second 6 and is stored. Text that is
// not a number, such as "x", reads as 0.
TEST_F(ItemModelTest, UpdateByDescriptorCopiesServerValues) {
    struct Case {
        const char* what;
        QVariantMap descriptor;
        // These four are the values expected after the update, not inputs, so a case that leaves a
        // field alone repeats its starting value.
        qint64 size, attr, clientTime;
        QString rev;
        bool isDir;
    };
    // The item starts with size 100, attr 2 (locked), clientTime 5.000100 s, rev "r0".
    const std::vector<Case> cases = {
        {"empty descriptor changes nothing", {}, 100, 2, 5000100, "r0", false},
        {"size 0 is written (emptied file)", {{"size", 0}}, 0, 2, 5000100, "r0", false},
        {"attr 0 clears the lock bit", {{"attr", 0}}, 100, 0, 5000100, "r0", false},
        {"digit text reads as a number", {{"size", "42"}, {"attr", QStringLiteral("x")}}, 42, 0, 5000100, "r0", false},
        {"same second, later microseconds: unchanged", {{"client_mtime", qint64(5999999)}}, 100, 2, 5000100, "r0", false},
        {"later second: written", {{"client_mtime", qint64(6000000)}}, 100, 2, 6000000, "r0", false},
        {"client_mtime 0 ignored", {{"client_mtime", 0}}, 100, 2, 5000100, "r0", false},
        {"otag alone writes rev", {{"otag", "o1"}}, 100, 2, 5000100, "o1", false},
        {"otag and rev: rev wins", {{"otag", "o1"}, {"rev", "r1"}}, 100, 2, 5000100, "r1", false},
        {"size -1 makes a folder", {{"size", -1}}, -1, 2, 5000100, "r0", true},
    };
    for (const auto& c : cases) {
        // A new item per case keeps one descriptor's effects out of the next. All of them share
        // the name "f" under the same parent, which the model accepts.
        auto item = add(docs, QStringLiteral("ZTItem"), QStringLiteral("f"), QStringLiteral("syncFile"));
        item->setSize(100);
        item->setAttrbute(2);
        item->setClientTime(5000100);
        item->setRev(QStringLiteral("r0"));
        item->updateByDescriptor(c.descriptor);
        EXPECT_EQ(item->size(), c.size) << c.what;
        EXPECT_EQ(item->attrbute(), c.attr) << c.what;
        EXPECT_EQ(item->clientTime(), c.clientTime) << c.what;
        EXPECT_EQ(item->rev(), c.rev) << c.what;
        EXPECT_EQ(item->isDir(), c.isDir) << c.what;
        // No case carries a name key, so the name has to survive each update.
        EXPECT_EQ(item->name(), QStringLiteral("f")) << c.what;
    }
    // A folder stays a folder when a later size is positive.
    auto dirItem = add(docs, QStringLiteral("ZTItem"), QStringLiteral("d"), QStringLiteral("syncDirectory"));
    // The C++ literal holds a single backslash, and the update turns it into a slash, so the
    // stored docname is "a/b".
    dirItem->updateByDescriptor({{"size", -1}, {"name", "D"}, {"docid", "gns://1"}, {"modified", qint64(7)},
                                 {"docname", "a\\b"}});
    // Neither the positive size nor the empty docname undoes the first update: the item remains a
    // folder and keeps "a/b".
    dirItem->updateByDescriptor({{"size", 10}, {"docname", ""}});
    EXPECT_TRUE(dirItem->isDir());
    EXPECT_EQ(dirItem->name(), QStringLiteral("D"));
    EXPECT_EQ(dirItem->identifier(), QStringLiteral("gns://1"));
    EXPECT_EQ(dirItem->modifiedTime(), 7);
    EXPECT_EQ(dirItem->docname(), QStringLiteral("a/b"));
}

TEST_F(ItemModelTest, PathLookupsIgnoreCaseAndNormalization) {
    auto report = add(docs, QStringLiteral("ZTItem"), QStringLiteral("report.docx"), QStringLiteral("syncFile"));
    const QString cafe = QStringLiteral("Caf\u00e9");  // NFC
    auto cafeDir = add(docs, QStringLiteral("ZTItem"), cafe, QStringLiteral("syncDirectory"));
    auto inner = add(cafeDir, QStringLiteral("ZTItem"), QStringLiteral("x"), QStringLiteral("syncFile"));
    // The siblings "a" and "ab" share a text prefix. A lookup that compared bare strings would
    // take "/MyDocuments.localized/ab" for something inside "a"; matching has to stop at a path
    // separator.
    auto a = add(docs, QStringLiteral("ZTItem"), QStringLiteral("a"), QStringLiteral("syncDirectory"));
    add(docs, QStringLiteral("ZTItem"), QStringLiteral("ab"), QStringLiteral("syncDirectory"));
    commit();
    EXPECT_EQ(root->displayPath(), QStringLiteral("/"));
    EXPECT_EQ(docs->displayPath(), QStringLiteral("/MyDocuments.localized"));
    EXPECT_EQ(inner->displayPath(), QStringLiteral("/MyDocuments.localized/") + cafe + QStringLiteral("/x"));
    // The path is always the full display path from the root, even when the search starts lower
    // down at from; an item that is not from itself or below it gives null.
    struct Case {
        const char* what;
        ZTItemPtr from;
        QString path;
        ZTItemPtr expected;
    };
    const std::vector<Case> cases = {
        {"case-insensitive", root, QStringLiteral("/MyDocuments.localized/Report.DOCX"), report},
        {"NFD finds NFC", root, QStringLiteral("/MyDocuments.localized/Cafe\u0301/X").normalized(QString::NormalizationForm_D), inner},
        {"root", root, QStringLiteral("/"), root},
        {"doubled slash collapses", root, QStringLiteral("/MyDocuments.localized//report.docx"), report},
        {"trailing slash", root, QStringLiteral("/MyDocuments.localized/a/"), a},
        {"text prefix only", a, QStringLiteral("/MyDocuments.localized/ab"), nullptr},
        {"outside the item", a, QStringLiteral("/Other/a"), nullptr},
        {"missing", root, QStringLiteral("/MyDocuments.localized/none"), nullptr},
    };
    for (const auto& c : cases) {
        // The comparison is between pointers, so the lookup must return the very instance the
        // context already holds, not an equal copy.
        ZTItemPtr got = c.from->fetchSubItemWithDisplayPath(c.path);
        EXPECT_EQ(got, c.expected) << c.what << ": got " << (got ? got->displayPath().toStdString() : "nothing");
    }
    // An item without a parent has no display path.
    auto loose = insert(main, QStringLiteral("ZTItem"));
    loose->setName(QStringLiteral("loose"));
    // Checks for a null string, which is distinct from an empty one, so callers can tell "no path"
    // from a path.
    EXPECT_TRUE(loose->displayPath().isNull());
}

// The entity outranks the flag: a ZTDirectory flagged "syncFile" is still a document. For a plain
// ZTItem the flag decides, and a flag it does not recognise, or none, gives 0. "Directory" on a
// ZTItem is such a case, although "File" is not.
TEST_F(ItemModelTest, ItemTypeFollowsEntityThenFlag) {
    struct Case {
        const char* entity;
        // Null means the flag is never set, which is how the cases without a flag are built.
        const char* flag;
        quint64 type;
    };
    const std::vector<Case> cases = {
        {"ZTRoot", "Root", ItemTypeContainer},     {"ZTCategory", "Category", ItemTypeContainer},
        {"ZTDirectory", "syncFile", ItemTypeDocument}, {"ZTDirectory", nullptr, ItemTypeDocument},
        {"ZTFile", "File", ItemTypeDocument},      {"ZTItem", "syncFile", ItemTypeSync},
        {"ZTItem", "syncDirectory", ItemTypeSync}, {"ZTItem", "syncEntry", ItemTypeSync},
        {"ZTItem", "syncEntryVirtual", ItemTypeContainer}, {"ZTItem", "File", ItemTypeDocument},
        {"ZTItem", "Directory", 0},                {"ZTItem", "odd", 0},
        {"ZTItem", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto i = insert(main, QString::fromLatin1(c.entity));
        if (c.flag) i->setFlag(QString::fromLatin1(c.flag));
        EXPECT_EQ(i->itemType(), c.type) << c.entity << " " << (c.flag ? c.flag : "(none)");
        EXPECT_EQ(i->entityName(), QString::fromLatin1(c.entity));
    }
}

TEST_F(ItemModelTest, SelectionFlipsByMask) {
    // The empty entry becomes a null flag in the loop below, so that child has no flag set. It and
    // "odd" both have item type 0.
    const QStringList flags = {"syncFile", "syncDirectory", "syncEntry", "syncEntryVirtual", "", "odd"};
    QList<ZTItemPtr> kids;
    for (const QString& f : flags)
        kids << add(docs, QStringLiteral("ZTItem"), QStringLiteral("n") + f, f.isEmpty() ? QString() : f);
    kids << add(docs, QStringLiteral("ZTFile"), QStringLiteral("lf"), QStringLiteral("File"));
    kids << add(docs, QStringLiteral("ZTDirectory"), QStringLiteral("ld"), QStringLiteral("Directory"));
    // One digit per child in the order they were added: the six flagged ZTItems as listed above,
    // then the local file, then the local directory.
    auto selection = [&] {
        QString s;
        for (const auto& k : kids) s += k->selected() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    };
    // Flips the three sync children, and also the two of type 0, which match although they share
    // no bit with the mask. The virtual entry (fourth digit) and the two documents stay at 0.
    docs->reverseChildrenSelectionByType(ItemTypeSync);
    EXPECT_EQ(selection(), QStringLiteral("11101100"));
    // A mask of 0 flips all the children, so 11101100 becomes its exact inverse, 00010011.
    docs->reverseChildrenSelectionByType(0);
    EXPECT_EQ(selection(), QStringLiteral("00010011"));
    docs->reverseChildrenSelection();  // all but documents
    EXPECT_EQ(selection(), QStringLiteral("11101111"));
}

// Builds A/B with three children: the folder "gone" holding "deep", plus "edited" and "kept". The
// first and the second of the three are selected, and removal is started on B.
TEST_F(ItemModelTest, RemoveSelectedChildrenCascadesAndRollsUp) {
    BadgeRecorder badges;
    auto a = add(docs, QStringLiteral("ZTItem"), QStringLiteral("A"), QStringLiteral("syncDirectory"));
    auto b = add(a, QStringLiteral("ZTItem"), QStringLiteral("B"), QStringLiteral("syncDirectory"));
    auto gone = add(b, QStringLiteral("ZTItem"), QStringLiteral("gone"), QStringLiteral("syncDirectory"));
    auto deep = add(gone, QStringLiteral("ZTItem"), QStringLiteral("deep"), QStringLiteral("syncFile"));
    auto cache = insert<ZTFileCache>(main, QStringLiteral("ZTFileCache"));
    // The two relations are set from opposite ends, the cache from the item and the upload from
    // the record. Both are read back from the item below to show that the inverse side is kept in
    // step.
    deep->setZtFileCache(cache);
    auto upload = insert<ZTFileUpload>(main, QStringLiteral("ZTFileUpload"));
    upload->setZtItem(deep);
    auto localOnly = add(b, QStringLiteral("ZTItem"), QStringLiteral("edited"), QStringLiteral("syncFile"));
    // Selected just like "gone", but an item with a path of its own is expected to survive the
    // removal.
    localOnly->setPath(QStringLiteral("local"));
    auto kept = add(b, QStringLiteral("ZTItem"), QStringLiteral("kept"), QStringLiteral("syncFile"));
    for (const auto& i : {gone, localOnly}) i->setSelected(true);
    // A and B start out as remote so that the change to local made by the roll-up can be seen.
    a->setSyncState(SyncStateRemote);
    b->setSyncState(SyncStateRemote);
    commit();
    EXPECT_EQ(deep->ztFileCache(), cache);
    EXPECT_EQ(deep->ztFileUpload(), upload);

    // There is no commit() after this call, yet the disk counts below expect the rows to be gone,
    // so the removal has to carry its own changes through to the file.
    b->removeSelectedChildren();
    // The whole subtree with its records is gone, in memory and on disk.
    for (const auto& o : std::vector<objectstore::ObjectPtr>{gone, deep, cache, upload}) EXPECT_TRUE(o->isDeleted());
    EXPECT_FALSE(localOnly->isDeleted());
    EXPECT_FALSE(kept->isDeleted());
    const QString file = store->storePath();
    // Expecting exactly 0 also proves the query ran, since fileCount reports a failure as -1.
    EXPECT_EQ(fileCount(file, "SELECT COUNT(*) FROM ZTItem WHERE name IN ('gone','deep')"), 0);
    EXPECT_EQ(fileCount(file, "SELECT COUNT(*) FROM ZTFileCache"), 0);
    EXPECT_EQ(fileCount(file, "SELECT COUNT(*) FROM ZTFileUpload"), 0);
    // Roll-up from /MyDocuments.localized/A/B/gone: B, A and the category; not the root.
    EXPECT_EQ(b->syncState(), SyncStateLocal);
    EXPECT_EQ(a->syncState(), SyncStateLocal);
    EXPECT_EQ(docs->syncState(), SyncStateLocal);
    EXPECT_EQ(root->syncState(), SyncStateNone);
    // The order matters: the roll-up goes from the nearest folder upward and pushes one badge for
    // each folder it changes.
    EXPECT_EQ(badges.pushes, (QStringList{"/MyDocuments.localized/A/B=local", "/MyDocuments.localized/A=local",
                                          "/MyDocuments.localized=local"}));
}

TEST_F(ItemModelTest, RollUpWaitsForUploadingSiblingsAndSavesNothing) {
    BadgeRecorder badges;
    auto a = add(docs, QStringLiteral("ZTItem"), QStringLiteral("A"), QStringLiteral("syncDirectory"));
    auto c = add(a, QStringLiteral("ZTItem"), QStringLiteral("c"), QStringLiteral("syncFile"));
    auto sib = add(a, QStringLiteral("ZTItem"), QStringLiteral("s"), QStringLiteral("syncFile"));
    commit();
    // Both an upload in progress and a queued one keep the parent folder from being counted as
    // finished.
    for (qint64 state : {qint64(SyncStateUploading), qint64(SyncStatePendingUpload)}) {
        sib->setSyncState(state);
        EXPECT_FALSE(ZTItem::ifTheLastEndSyncing(c, a->child())) << state;
    }
    c->setSyncState(SyncStateUploading);  // the item itself does not count
    sib->setSyncState(SyncStateLocal);
    // The list passed in contains c itself, still uploading, so the check has to skip the item it
    // is asked about.
    EXPECT_TRUE(ZTItem::ifTheLastEndSyncing(c, a->child()));
    // Clears the pending changes, so that hasChanges() below can be true only because of the
    // roll-up.
    commit();
    // Unlike removeSelectedChildren, this leaves saving to the caller. It changes A and the
    // category, hence two badge pushes, and stops before the root.
    ZTItem::changeAllParentDirBackup(c);
    EXPECT_EQ(a->syncState(), SyncStateLocal);
    EXPECT_EQ(root->syncState(), SyncStateNone);
    EXPECT_TRUE(main->hasChanges());  // not saved
    EXPECT_EQ(badges.pushes.size(), 2);
}

// Negative times round toward zero, not down: -1500000 microseconds gives -1 where flooring would
// give -2, and -999999 gives 0.
TEST_F(ItemModelTest, TimestampToTimeTruncatesTowardZero) {
    const std::vector<std::pair<qint64, qint64>> cases = {
        {-1500000, -1}, {1999999, 1}, {0, 0}, {-999999, 0}, {1600000000123456, 1600000000}};
    for (auto [us, secs] : cases) EXPECT_EQ(ZTItem::timestampToTime(us).toSecsSinceEpoch(), secs) << us;
}

TEST_F(ItemModelTest, TransientValuesStayOnTheInstance) {
    auto f = add(docs, QStringLiteral("ZTItem"), QStringLiteral("f"), QStringLiteral("syncFile"));
    commit();
    f->setIfDownload(true);
    f->setDownloadDic({{"url", "https://storage/x"}});
    // The two values are not part of the stored record, so refreshing the object from its context
    // must not wipe them.
    main->refresh(f, true);
    EXPECT_TRUE(f->ifDownload());
    EXPECT_EQ(f->downloadDic().value("url").toString(), QStringLiteral("https://storage/x"));
    // The thread is there to obtain a different context, and with it a second instance of the same
    // record, whose transient values are still at their defaults. Joining at once keeps the
    // captured locals valid.
    std::thread([&] {
        auto mine = std::dynamic_pointer_cast<ZTItem>(store->submanagedObjectContext()->object(f->objectID()));
        ASSERT_TRUE(mine);
        EXPECT_FALSE(mine->ifDownload());
        EXPECT_TRUE(mine->downloadDic().isEmpty());
    }).join();
}

// Fills the store with a known mix of rows and then runs the fetches from a worker context, so the
// results cover saved rows together with one insert that is still pending there.
TEST_F(ItemModelTest, TheQueriesOfTheSystem) {
    root->setItemFlag(QStringLiteral("Root"), true, false);
    auto file = [&](const QString& name, qint64 state, bool conflict = false) {
        auto i = add(docs, QStringLiteral("ZTItem"), name, QStringLiteral("syncFile"));
        i->setSyncState(state);
        i->setHasConflict(conflict);
        i->setBackupPath(QStringLiteral("/cache/") + name);
        return i;
    };
    auto up = file(QStringLiteral("up"), SyncStateUploading);
    auto pend = file(QStringLiteral("pend"), SyncStatePendingUpload);
    file(QStringLiteral("unsync"), SyncStateUnsynchronized, true);
    file(QStringLiteral("plain"), SyncStateLocal);
    auto localized = add(docs, QStringLiteral("ZTDirectory"), QStringLiteral(".localized"), QStringLiteral("Directory"));
    // Needed for the isDir query further down: setting the "Directory" flag is separate from
    // setting this field.
    localized->setIsDir(true);
    auto localFile = add(docs, QStringLiteral("ZTFile"), QStringLiteral("en.strings"), QStringLiteral("File"));
    localFile->setBackupPath(QStringLiteral("/bundle/en.strings"));
    auto u1 = insert<ZTFileUpload>(main, QStringLiteral("ZTFileUpload"));
    u1->setZtItem(up);
    auto u2 = insert<ZTFileUpload>(main, QStringLiteral("ZTFileUpload"));
    u2->setZtItem(pend);
    // A paused upload for "pend"; the waiting query must skip it even though its item is pending.
    u2->setStatus(TransferStatusPaused);
    insert<ZTFileUpload>(main, QStringLiteral("ZTFileUpload"));  // no item: not waiting
    // Two rows with status 0 and one with status 1, so the counts below come to 2 for status 0 and
    // 3 for "0 or 1".
    for (qint64 s : {0, 0, 1, 2, 4}) insert<ZTDirectUpload>(main, QStringLiteral("ZTDirectUpload"))->setStatus(s);
    // Times are written year first with fixed widths, so sorting them as text is also sorting them
    // by time. An empty-brace error is a null string, which the isNil predicate matches.
    auto logRow = [&](const QString& time, const QString& error) {
        auto l = insert<ZTLog>(main, QStringLiteral("ZTLog"));
        l->setPath(QStringLiteral("/MyDocuments.localized/x"));
        l->setTimeSamp(time);
        l->setError(error);
    };
    logRow(QStringLiteral("2024/01/02 10:00:00"), {});
    logRow(QStringLiteral("2024/01/03 09:00:00"), {});
    logRow(QStringLiteral("2024/01/01 08:00:00"), QStringLiteral("failed"));
    commit();
    // One more waiting upload, still unsaved in a worker's context.
    std::thread([&] {
        Context* t = store->submanagedObjectContext();
        auto extra = insert<ZTFileUpload>(t, QStringLiteral("ZTFileUpload"));
        // Looks the item up again by ID, because an object from the main context must not be
        // linked to one that belongs to the worker.
        extra->setZtItem(std::dynamic_pointer_cast<ZTItem>(t->object(pend->objectID())));
        // Reduces a result to one string per object, in fetch order, so content and order are
        // compared together. An upload without an item shows as "-", which would expose a wrongly
        // matched row.
        auto fetchNames = [&](FetchRequest r) {
            QStringList out;
            for (const auto& o : t->fetch(r)) {
                if (auto i = std::dynamic_pointer_cast<ZTItem>(o)) out << i->name();
                else if (auto l = std::dynamic_pointer_cast<ZTLog>(o)) out << l->timeSamp();
                else if (auto u = std::dynamic_pointer_cast<ZTFileUpload>(o)) out << (u->ztItem() ? u->ztItem()->name() : QStringLiteral("-"));
                else out << QStringLiteral("?");
            }
            return out;
        };
        // With sub set to false the fetch returns objects of exactly the named entity; with true
        // it includes the entities derived from it.
        auto req = [](const char* e, Predicate p, bool sub = true) {
            FetchRequest r(QString::fromLatin1(e), std::move(p));
            r.includesSubentities = sub;
            return r;
        };
        const QString S = QStringLiteral("syncState");
        EXPECT_EQ(fetchNames(req("ZTRoot", Predicate::equal("accountID", "USER"), false)), QStringList{"/"});
        EXPECT_EQ(fetchNames(req("ZTItem", Predicate::equal("backupPath", "/cache/up"), false)), QStringList{"up"});
        EXPECT_EQ(fetchNames(req("ZTFile", Predicate::equal("backupPath", "/bundle/en.strings"), false)), QStringList{"en.strings"});
        // The same path was found through ZTFile just above. Here it must not be, because ZTFile
        // derives from ZTItem and derived entities are switched off.
        EXPECT_EQ(fetchNames(req("ZTItem", Predicate::equal("backupPath", "/bundle/en.strings"), false)), QStringList{});
        EXPECT_EQ(fetchNames(req("ZTDirectory", Predicate::equal("name", ".localized"), false)), QStringList{".localized"});
        // Derived entities are included, so the root and the local directory both appear. The
        // category does not, as its isDir was not set.
        EXPECT_EQ(fetchNames(req("ZTItem", Predicate::equal("isDir", 1))), (QStringList{"/", ".localized"}));
        EXPECT_EQ(fetchNames(req("ZTItem", Predicate::equal("hasConflict", 1))), QStringList{"unsync"});
        // The literal pins the stored value of the unsynchronized state; renumbering the constant
        // would break existing stores and fails here.
        EXPECT_EQ(fetchNames(req("ZTItem", Predicate::equal(S, 5))), QStringList{"unsync"});
        EXPECT_EQ(fetchNames(req("ZTItem", (Predicate::equal(S, 2) || Predicate::equal(S, 4)) &&
                                               Predicate::equal("isDir", 0) && Predicate::notNil("ztFileUpload"))),
                  (QStringList{"up", "pend"}));
        auto wait = store->managedObjectModel()->fetchRequestTemplate(ZTFileSystemModel::kFetchWaitUploadFile);
        ASSERT_TRUE(wait);
        // Higher than the number of matches, so the limit does not hide a row that should have
        // been filtered out.
        wait->fetchLimit = 5;
        EXPECT_EQ(fetchNames(*wait), (QStringList{"up", "pend"}));  // the paused one is filtered; the unsaved one waits
        // The three are the upload for "up", the one without an item, and the worker's unsaved
        // one. The paused upload has status 1 and is counted on the next line.
        EXPECT_EQ(t->count(req("ZTFileUpload", Predicate::equal("status", 0))), 3);
        EXPECT_EQ(t->count(req("ZTFileUpload", Predicate::equal("status", 1))), 1);
        EXPECT_EQ(t->count(req("ZTDirectUpload", Predicate::equal("status", 0))), 2);
        FetchRequest direct = req("ZTDirectUpload", Predicate::equal("status", 0));
        direct.fetchLimit = 5;
        EXPECT_EQ(t->fetch(direct).size(), 2);
        EXPECT_EQ(t->fetch(req("ZTDirectUpload", Predicate::equal("status", 0) || Predicate::equal("status", 1))).size(), 3);
        FetchRequest ok = req("ZTLog", Predicate::notNil("path") && Predicate::isNil("error"));
        // False means descending, so the newest entry comes first: 3 January before 2 January.
        ok.sortDescriptors = {{QStringLiteral("timeSamp"), false}};
        EXPECT_EQ(fetchNames(ok), (QStringList{"2024/01/03 09:00:00", "2024/01/02 10:00:00"}));
        FetchRequest failed = req("ZTLog", Predicate::notNil("path") && Predicate::notNil("error"));
        failed.sortDescriptors = ok.sortDescriptors;
        EXPECT_EQ(fetchNames(failed), QStringList{"2024/01/01 08:00:00"});
    }).join();
}

TEST_F(ItemModelTest, WorkerCommitReachesMainAndDisk) {
    // Puts the category on disk before the worker looks it up by ID, and accounts for the first of
    // the two saves counted at the end.
    commit();
    objectstore::ObjectId id;
    Context* worker = nullptr;
    std::thread([&] {
        worker = store->submanagedObjectContext();
        // Asking again on the same thread returns the same context, so unsaved work is not lost
        // between calls.
        EXPECT_EQ(worker, store->submanagedObjectContext());
        EXPECT_EQ(worker->parent(), main);
        auto f = insert(worker, QStringLiteral("ZTItem"));
        f->setName(QStringLiteral("new"));
        f->setParent(std::dynamic_pointer_cast<ZTItem>(worker->object(docs->objectID())));
        // Taken before the first save, and used from the main thread afterwards, so the ID must
        // stay usable across saving.
        id = f->objectID();
        ASSERT_TRUE(worker->save());
        // The worker's save goes as far as its parent, the main context; the row reaches the file
        // with saveChanges().
        EXPECT_EQ(fileCount(store->storePath(), "SELECT COUNT(*) FROM ZTItem WHERE name = 'new'"), 0);
        store->saveChanges();
    }).join();
    // On the main thread the call gives the main context itself instead of creating a child.
    EXPECT_EQ(store->submanagedObjectContext(), main);
    EXPECT_EQ(fileCount(store->storePath(), "SELECT COUNT(*) FROM ZTItem WHERE name = 'new'"), 1);
    auto seen = std::dynamic_pointer_cast<ZTItem>(main->object(id));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->displayPath(), QStringLiteral("/MyDocuments.localized/new"));
    // Polls because the merge may finish after saveChanges() has returned. The two saves are the
    // commit() at the top and the worker's.
    EXPECT_TRUE(zt::test::waitFor([&] { return store->rootSavesMerged() >= 2; }));
}

// Creates the folder but opens no store, so each test can plant files first and then see how
// opening copes with them.
class ItemStoreOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath(QStringLiteral("COREDATA"));
        QDir().mkpath(folder);
        // The presenter is shared by the process and points at this fixture, which is why TearDown
        // has to clear it before the list goes away.
        ZTItemStore::setErrorPresenter([this](const zt::Error& e) { presented << e; });
    }
    void TearDown() override { ZTItemStore::setErrorPresenter({}); }
    // The file is flushed and closed when f goes out of scope, so the bytes are in place before a
    // store is opened.
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir dir;
    QString folder;
    QList<zt::Error> presented;
};

TEST_F(ItemStoreOpenTest, CorruptStoreIsSetAsideAndMadeAnew) {
    // A SQLite file starts with a fixed header text, so a block of one repeated byte is rejected
    // as not being a database.
    for (const char* n : {"USER.sqlite", "USER.sqlite-wal", "USER.sqlite-shm"}) write(QString::fromLatin1(n), QByteArray(4096, '\x7f'));
    write(QStringLiteral("OTHER.sqlite"), QByteArray("someone else's"));
    // Shares the prefix "USER" with the account being opened, so setting files aside by a loose
    // prefix match would wrongly take this one too.
    write(QStringLiteral("USER2.sqlite"), QByteArray("another account's"));
    ZTItemStore store(QStringLiteral("USER"), folder);
    EXPECT_TRUE(store.hasStore());
    // A successful recovery counts as a normal open: no error is kept and, as checked at the end,
    // none is presented.
    EXPECT_FALSE(store.openError());
    EXPECT_TRUE(store.managedObjectContext()->fetch(FetchRequest(QStringLiteral("ZTItem"))).isEmpty());
    QStringList names = QDir(folder).entryList(QDir::Files);
    EXPECT_TRUE(names.contains(QStringLiteral("OTHER.sqlite")));
    EXPECT_TRUE(names.contains(QStringLiteral("USER2.sqlite")));
    // The pattern is anchored at the end, so a -wal or -shm companion that was set aside as well
    // does not add to the count.
    EXPECT_EQ(names.filter(QRegularExpression(QStringLiteral("^broken-USER-.*\\.sqlite$"))).size(), 1) << names.join(' ').toStdString();
    QFile other(folder + QStringLiteral("/OTHER.sqlite"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("someone else's"));
    // Reports may arrive through the event loop, so pending events are run first; otherwise the
    // empty list would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_TRUE(presented.isEmpty());
}

TEST_F(ItemStoreOpenTest, TransientFailureKeepsFilesAndReportsOnce) {
    // A folder where the store file should be: the open fails, nothing is deleted.
    QDir().mkpath(folder + QStringLiteral("/USER.sqlite"));
    // A write-ahead log can hold committed data that has not reached the main file, so losing it
    // on a failed open could lose the user's changes.
    write(QStringLiteral("USER.sqlite-wal"), QByteArray("keep me"));
    ZTItemStore store(QStringLiteral("USER"), folder);
    EXPECT_FALSE(store.hasStore());
    ASSERT_TRUE(store.openError());
    EXPECT_EQ(store.openError().code(), kZTItemStoreOpenErrorCode);
    EXPECT_EQ(store.openError().localizedDescription(), QStringLiteral("Failed to initialize the application's saved data"));
    // The presented error wraps the cause under this key, and the cause has to be a real error,
    // not an empty one.
    EXPECT_TRUE(store.openError().userInfo().value(kUnderlyingErrorKey).value<zt::Error>());
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/USER.sqlite")).isDir());
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/USER.sqlite-wal")));
    ASSERT_TRUE(zt::test::waitFor([&] { return !presented.isEmpty(); }));
    // Runs the event loop once more after the first report, so that a second one would have
    // arrived before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(presented.size(), 1);
    // The contexts still work without a store.
    Context* main = store.managedObjectContext();
    auto i = insert(main, QStringLiteral("ZTItem"));
    i->setName(QStringLiteral("mem"));
    ASSERT_TRUE(main->save());
    // Has to cope with having no file to write to; the item saved above must still be found
    // afterwards.
    store.saveChanges();
    EXPECT_EQ(store.managedObjectContext()->fetch(FetchRequest(QStringLiteral("ZTItem"))).size(), 1);
}

}  // namespace
