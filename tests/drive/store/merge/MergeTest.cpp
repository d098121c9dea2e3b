/*
 * Feeds JSON server listings through ZTSyncItemParser into ZTItemManager and checks what the merge
 * does to the item tree, the badges and the stored rows. Each test starts from a fresh temporary
 * store holding one entry, whose contents are then listed one or more times while local states are
 * changed in between. A listing adds new names, updates changed revisions and sweeps names it no
 * longer holds, except where an item still has content the server lacks. Results are read in two
 * places: through the manager's display path lookup, and as row counts in the background context,
 * which show what was committed.
 */
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "drive/store/ZTSyncItemParser.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

using namespace zt;
using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::Predicate;

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// QString, which these macros open when Qt is built inside one. Without it a failed comparison
// would not print the path as readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Display path of the entry made in SetUp: the category folder that doctype 1 is filed under, then
// the entry's name. Paths of listed children are built by appending to it.
const QString kEntryPath = "/MyDocuments.localized/Entry";

// The fixture owns the store, the backing file cache and the recorded badge pushes. The hooks it
// installs are static and capture this, so they must not outlive the fixture object.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        cache_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache/USERA"));
        // Gives new items their backing file or folder under this test's own cache. The lambda
        // reads cache_ when it is called, so cache_ has to be set before an item is created.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, cache_->persistentFolder());
        });
        manager_ = ZTItemManager::initWithName("USERA", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(manager_);
        // Both sinks append to one list, so a test checks the order of pushes as well as their
        // kind. Computed pushes are written in angle brackets, which keeps them apart from plain
        // badge texts such as "locked".
        ZTBadgePusher::setSink([this](const QString& p, const QString& b) { badges_ << p + "=" + b; });
        ZTBadgePusher::setComputedSink(
            [this](const QString& p, bool withoutLock) { badges_ << p + (withoutLock ? "=<no lock>" : "=<state>"); });
        ASSERT_TRUE(entries(R"({"docinfos": [{"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1}]})"));
        entry_ = manager_->itemWithDisplayPath(kEntryPath);
        ASSERT_TRUE(entry_);
        // Drops whatever was pushed while the entry itself was filed, so the tests see just the
        // badges of their own merges.
        badges_.clear();
    }
    // Clears the process-wide hooks before the members they use are destroyed, and resets the open
    // file list so that no path leaks into the next test.
    void TearDown() override {
        ZTBadgePusher::setSink({});
        ZTBadgePusher::setComputedSink({});
        ZTItemManager::setBackingFolderMaker({});
        ZTOpenFileProbe::shared().setOpenFiles({});
    }

    bool entries(const char* json) {
        return manager_->updateCategoryWithEntryDescriptors(ZTSyncItemParser::parserEntrysWithData(json));
    }
    // Merges one directory listing into entry_. The result is false when the bytes are not a
    // listing, which is different from a listing with no files in it.
    bool list(const QByteArray& json) {
        return manager_->updateSyncItem1(entry_, ZTSyncItemParser::parserDirectoryContentsWithData(json));
    }
    static QByteArray file(const QString& name, const char* rev, qint64 size, qint64 attr = 0) {
        return QStringLiteral(R"({"docid": "gns://E/%1", "name": "%1", "rev": "%2", "size": %3, "attr": %4})")
            .arg(name, QLatin1String(rev))
            .arg(size)
            .arg(attr)
            .toUtf8();
    }
    // An empty list still yields a well-formed listing with two empty arrays, which the tests use
    // to make the merge sweep everything it may.
    static QByteArray files(const QList<QByteArray>& f) { return "{\"dirs\": [], \"files\": [" + f.join(',') + "]}"; }

    ZTItemPtr child(const QString& name) { return manager_->itemWithDisplayPath(kEntryPath + "/" + name); }
    // Sorted so that expectations do not depend on child order. The comparison is case-sensitive,
    // which puts "D" before "f.docx".
    QStringList childNames() {
        QStringList out;
        for (const ZTItemPtr& c : entry_->child()) out << c->name();
        out.sort();
        return out;
    }
    // Counts through the background context, not the one the test edits, so an unsaved change does
    // not pass for a stored one. The default predicate matches every item.
    qint64 stored(const Predicate& p = {}) {
        return manager_->backgroundObjectContext()->count(FetchRequest("ZTItem", p));
    }
    // Saves the calling thread's context first and the manager second, so that local edits have
    // left the working context before the manager writes its changes out.
    void commit() {
        manager_->submanagedObjectContext()->save();
        manager_->saveChanges();
    }

    // Members are destroyed in reverse order: the item reference goes before the manager, and the
    // directory goes last, after everything that keeps files in it.
    QTemporaryDir tmp_;
    std::shared_ptr<ZTBackupManager> cache_;
    std::unique_ptr<ZTItemManager> manager_;
    ZTItemPtr entry_;
    QStringList badges_;
};

TEST_F(MergeTest, NewChangedUnchangedAndVanishedEntries) {
    const QByteArray first = R"({"dirs": [{"docid": "gns://E/D", "name": "D", "rev": "1", "size": -1}],
                                 "files": [)" + file("f.docx", "1", 10) + "," + file("g.txt", "1", 5) + "]}";
    ASSERT_TRUE(list(first));
    EXPECT_EQ(childNames(), (QStringList{"D", "f.docx", "g.txt"}));
    // These pointers are held across the later merges, so the checks on them also prove that a
    // changed item is updated in place and not replaced by a new object.
    const ZTItemPtr d = child("D"), f = child("f.docx"), g = child("g.txt");
    EXPECT_EQ(d->flag(), "syncDirectory");
    EXPECT_TRUE(QFileInfo(d->backupPath()).isDir());
    EXPECT_EQ(f->flag(), "syncFile");
    EXPECT_TRUE(QFileInfo(f->backupPath()).isFile());
    // The backing file is named by the MD5 of the full display path, not by the file name, so
    // files of the same name in different folders do not collide.
    EXPECT_EQ(f->backupPath(), cache_->persistentFolder()->path() + "/" + ZTBackupFolder::md5(kEntryPath + "/f.docx"));
    for (const auto& i : {d, f, g}) EXPECT_EQ(i->syncState(), SyncStateRemote);
    EXPECT_TRUE(badges_.isEmpty());
    EXPECT_EQ(stored(Predicate::equal("flag", "syncFile")), 2);  // committed

    // Marks both files as having local content. Newly listed items are Remote already, so without
    // this step the next merges could not show whether the state was kept or reset.
    f->setSyncState(SyncStateLocal);
    g->setSyncState(SyncStateLocal);
    commit();
    ASSERT_TRUE(list(first));  // unchanged: only the marks move
    EXPECT_TRUE(badges_.isEmpty());
    EXPECT_EQ(childNames(), (QStringList{"D", "f.docx", "g.txt"}));
    EXPECT_EQ(f->syncState(), SyncStateLocal);
    // The merge uses the selected mark to find vanished children. A mark left behind on a listed
    // child could get it swept by a later pass.
    for (const ZTItemPtr& c : entry_->child()) EXPECT_FALSE(c->selected()) << c->name().toStdString();

    const QString gBacking = g->backupPath();
    // One listing covers three outcomes: f.docx and D come with revision 2, and g.txt is missing.
    // D was Remote before, so its new revision changes no badge.
    ASSERT_TRUE(list(R"({"dirs": [{"docid": "gns://E/D", "name": "D", "rev": "2", "size": -1}], "files": [)" +
                     file("f.docx", "2", 20) + "]}"));
    EXPECT_EQ(f->syncState(), SyncStateRemote);
    EXPECT_EQ(f->rev(), "2");
    EXPECT_EQ(f->size(), 20);
    EXPECT_FALSE(f->timeStamp());
    EXPECT_EQ(d->rev(), "2");
    // Removing g, with no sibling uploading, rolls the ancestors up to "local".
    EXPECT_EQ(badges_, (QStringList{kEntryPath + "/f.docx=cloud", kEntryPath + "=local", "/MyDocuments.localized=local"}));
    // The entry's state agrees with its badge, although f.docx beneath it has just become Remote.
    EXPECT_EQ(entry_->syncState(), SyncStateLocal);
    EXPECT_EQ(childNames(), (QStringList{"D", "f.docx"}));
    EXPECT_EQ(stored(Predicate::equal("name", "g.txt")), 0);
}

TEST_F(MergeTest, UnsentLocalContentIsNeverOverwrittenOrSwept) {
    struct Case {
        const char* name;
        std::function<void(const ZTItemPtr&)> arrange;
    };
    // Five ways in which an item can hold content the server lacks. The last two set the state to
    // Local, which alone would let a new revision through, so there the conflict flag or the
    // upload record has to be what protects the item.
    const std::vector<Case> cases = {
        {"uploading", [](const ZTItemPtr& i) { i->setSyncState(SyncStateUploading); }},
        {"pending", [](const ZTItemPtr& i) { i->setSyncState(SyncStatePendingUpload); }},
        {"failed", [](const ZTItemPtr& i) { i->setSyncState(SyncStateUnsynchronized); }},
        {"conflicted",
         [](const ZTItemPtr& i) {
             i->setSyncState(SyncStateLocal);
             i->setHasConflict(true);
         }},
        {"record", [this](const ZTItemPtr& i) {
             i->setSyncState(SyncStateLocal);
             auto r = std::dynamic_pointer_cast<ZTFileUpload>(manager_->submanagedObjectContext()->insertObject("ZTFileUpload"));
             r->setZtItem(i);
         }},
    };
    QList<QByteArray> v1, v2;
    for (const Case& c : cases) {
        v1 << file(c.name, "1", 10);
        // The second version differs in revision, size and attr, so a partial overwrite shows up
        // too.
        v2 << file(c.name, "2", 99, 2);
    }
    ASSERT_TRUE(list(files(v1)));
    for (const Case& c : cases) c.arrange(child(c.name));
    commit();
    const std::vector<qint64> before = [&] {
        std::vector<qint64> s;
        for (const Case& c : cases) s.push_back(child(c.name)->syncState());
        return s;
    }();

    ASSERT_TRUE(list(files(v2)));  // new revision, locked
    for (size_t i = 0; i < cases.size(); ++i) {
        const ZTItemPtr item = child(cases[i].name);
        ASSERT_TRUE(item) << cases[i].name;
        EXPECT_EQ(item->syncState(), before[i]) << cases[i].name;
        EXPECT_EQ(item->rev(), "1") << cases[i].name;
        EXPECT_EQ(item->size(), 10) << cases[i].name;
    }
    // Attr 2 would push a "locked" badge on an ordinary item. The empty list shows that a
    // protected item is skipped before its attributes are looked at.
    EXPECT_TRUE(badges_.isEmpty());

    // An empty listing is the hardest case for the sweep, since no name is left to shield an item.
    ASSERT_TRUE(list(files({})));  // none listed any more
    for (const Case& c : cases) EXPECT_TRUE(child(c.name)) << c.name;
}

TEST_F(MergeTest, SweepKeepsSubtreesHoldingUnsentContent) {
    ASSERT_TRUE(list(R"({"dirs": [{"docid": "1", "name": "keep", "size": -1}, {"docid": "2", "name": "drop", "size": -1}],
                         "files": [{"docid": "3", "name": "edited", "rev": "1", "size": 1}]})"));
    Context* ctx = manager_->submanagedObjectContext();
    // The two nested files are created directly, not listed, so the merge of the entry meets them
    // just as descendants of the folders it wants to sweep.
    auto deep = manager_->newSyncItemWithDescriptor1(ItemDescriptor({{"name", "deep.docx"}, {"type", 3}}), ctx);
    child("keep")->addChildObject(deep);
    // Pending content one level down has to save the whole chain above it: removing "keep" would
    // take deep.docx along. x.docx gets no such state, so "drop" goes and its child with it.
    deep->setSyncState(SyncStatePendingUpload);
    auto lost = manager_->newSyncItemWithDescriptor1(ItemDescriptor({{"name", "x.docx"}, {"type", 3}}), ctx);
    child("drop")->addChildObject(lost);
    // A set path is enough to protect the file, with no change to its sync state.
    child("edited")->setPath("local");
    commit();

    ASSERT_TRUE(list(files({})));
    EXPECT_EQ(childNames(), (QStringList{"edited", "keep"}));
    EXPECT_TRUE(manager_->itemWithDisplayPath(kEntryPath + "/keep/deep.docx"));
    EXPECT_EQ(stored(Predicate::equal("name", "x.docx")), 0);
    EXPECT_EQ(stored(Predicate::equal("name", "drop")), 0);
}

TEST_F(MergeTest, OpenDocumentKeepsItsRevisionUntilClosed) {
    ASSERT_TRUE(list(files({file("open.docx", "1", 10)})));
    const ZTItemPtr doc = child("open.docx");
    doc->setSyncState(SyncStateLocal);
    commit();
    // The probe works with paths on the mounted volume, so the mount point is put before the
    // display path.
    ZTOpenFileProbe::shared().setOpenFiles("/Volumes/Zentrove" + kEntryPath + "/open.docx");
    log::CaptureSink sink;
    ASSERT_TRUE(list(files({file("open.docx", "2", 20)})));
    EXPECT_TRUE(sink.contains("打开了，b不变"));
    EXPECT_EQ(doc->syncState(), SyncStateLocal);
    EXPECT_EQ(doc->rev(), "1");
    EXPECT_TRUE(badges_.isEmpty());

    ZTOpenFileProbe::shared().setOpenFiles({});
    // The same listing is sent again and now takes effect. That works because the stored revision
    // stayed "1" while the document was open; had it been moved to "2" then, this pass would see
    // no change and the old content would stay.
    ASSERT_TRUE(list(files({file("open.docx", "2", 20)})));
    EXPECT_EQ(doc->syncState(), SyncStateRemote);
    EXPECT_EQ(doc->rev(), "2");
    EXPECT_EQ(badges_, (QStringList{kEntryPath + "/open.docx=cloud"}));
}

TEST_F(MergeTest, LockChangesOfTheSameRevisionMoveTheLockBadge) {
    ASSERT_TRUE(list(files({file("l.docx", "1", 10)})));
    child("l.docx")->setSyncState(SyncStateLocal);
    const QString path = kEntryPath + "/l.docx";
    struct Step {
        qint64 attr;
        QStringList badges;
    };
    // Traces the lock bit, value 2, with the revision held at "1". Setting it pushes "locked"; 2 |
    // 0x400 keeps it set, so the new attr is stored without a push; 0 clears it and asks for a
    // computed badge without the lock; a second 0 changes nothing.
    for (const Step& s : std::vector<Step>{{2, {path + "=locked"}}, {2 | 0x400, {}}, {0, {path + "=<no lock>"}}, {0, {}}}) {
        badges_.clear();
        ASSERT_TRUE(list(files({file("l.docx", "1", 10, s.attr)})));
        EXPECT_EQ(badges_, s.badges) << s.attr;
        EXPECT_EQ(child("l.docx")->attrbute(), s.attr);
        EXPECT_EQ(child("l.docx")->syncState(), SyncStateLocal);
    }
}

TEST_F(MergeTest, AnswerThatIsNoListingChangesNothing) {
    ASSERT_TRUE(list(files({file("a.txt", "1", 1), file("b.txt", "1", 1)})));
    const qint64 before = stored();
    // An error page, a top-level array, an error object, a "dirs" that is no array, and no bytes
    // at all. Reading one of these as an empty listing would delete the children of the folder, so
    // each must be refused before the sweep.
    for (const QByteArray& bad : {QByteArray("<html><body>502 Bad Gateway</body></html>"), QByteArray("[]"),
                                  QByteArray(R"({"errcode": 404006, "errmsg": "gone"})"), QByteArray(R"({"dirs": 3})"),
                                  QByteArray()}) {
        EXPECT_FALSE(list(bad)) << bad.constData();
        EXPECT_EQ(childNames(), (QStringList{"a.txt", "b.txt"})) << bad.constData();
        EXPECT_EQ(stored(), before);
    }
    EXPECT_FALSE(manager_->updateCategoryWithEntryDescriptors(std::nullopt));
    EXPECT_TRUE(manager_->itemWithDisplayPath(kEntryPath));
    EXPECT_TRUE(list(R"({"dirs": [], "files": []})"));  // a real empty listing sweeps
    EXPECT_TRUE(childNames().isEmpty());
}

TEST_F(MergeTest, NamesMatchIgnoringCaseAndNormalization) {
    // Decomposed form: the accented letter is stored as "e" followed by a combining accent. The
    // next listing sends it as one code point and with a small "c", so the match has to bridge
    // both differences.
    const QString nfd = QString::fromUtf8("Caf\u00e9.txt").normalized(QString::NormalizationForm_D);
    ASSERT_TRUE(list(files({file("Report.docx", "1", 1), file(nfd, "1", 1)})));
    const ZTItemPtr report = child("Report.docx"), cafe = child(nfd);
    ASSERT_TRUE(report && cafe);
    log::CaptureSink sink;
    ASSERT_TRUE(list(files({file("report.docx", "1", 1), file("REPORT.DOCX", "9", 1),
                            file(QString::fromUtf8("caf\u00e9.txt"), "1", 1)})));
    EXPECT_EQ(entry_->child().size(), 2);
    EXPECT_EQ(child("report.docx"), report);
    EXPECT_EQ(report->name(), "report.docx");
    // Both spellings match the one local item. The first listed takes it and passes on its
    // spelling; had the second been applied too, the revision would be "9".
    EXPECT_EQ(report->rev(), "1");  // the case twin listed second binds nothing
    EXPECT_TRUE(sink.contains("another entry of that name was listed first"));
    EXPECT_FALSE(cafe->isDeleted());
}

TEST_F(MergeTest, EntryMergeFilesEntriesUnderCategories) {
    log::CaptureSink sink;
    ASSERT_TRUE(entries(R"({"docinfos": [
        {"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1},
        {"docid": "gns://X", "name": "Odd", "size": -1, "doctype": 9},
        {"docid": "gns://G", "name": "Team", "size": -1, "doctype": 6},
        {"docid": "gns://C", "name": "a/b/c", "size": -1, "doctype": 3}]})"));
    // Doctype 9 has no category, so that entry is logged and left out while the call still
    // succeeds and files the rest.
    EXPECT_TRUE(sink.contains("ERROR: category is nil"));
    EXPECT_EQ(manager_->itemWithDisplayPath(kEntryPath), entry_);
    const ZTItemPtr team = manager_->itemWithDisplayPath("/GroupDocuments.localized/Team");
    ASSERT_TRUE(team);
    EXPECT_EQ(team->flag(), "syncEntry");
    EXPECT_EQ(team->syncState(), SyncStateRemote);
    const ZTItemPtr c = manager_->itemWithDisplayPath("/Libraries.localized/a/b/c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name(), "c");
    EXPECT_EQ(c->flag(), "syncEntry");
    EXPECT_EQ(c->identifier(), "gns://C");
    // The name "a/b/c" is split at the slashes. The leading parts become virtual folders, and the
    // last part becomes the entry that carries the docid.
    EXPECT_EQ(manager_->itemWithDisplayPath("/Libraries.localized/a")->flag(), "syncEntryVirtual");
    EXPECT_EQ(manager_->itemWithDisplayPath("/Libraries.localized/a/b")->flag(), "syncEntryVirtual");
    EXPECT_FALSE(manager_->itemWithDisplayPath("/Libraries.localized/Odd"));

    // The same entries again create nothing and find the deep entry again.
    const qint64 count = stored();
    // Clears the marks so that the checks below prove the second merge set them. An entry merge
    // leaves listed entries selected, for the caller to sweep by afterwards.
    for (const auto& i : {c, team}) i->setSelected(false);
    ASSERT_TRUE(entries(R"({"docinfos": [
        {"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1},
        {"docid": "gns://G", "name": "Team", "size": -1, "doctype": 6},
        {"docid": "gns://C", "name": "a/b/c", "size": -1, "doctype": 3}]})"));
    EXPECT_EQ(stored(), count);
    EXPECT_TRUE(c->selected());
    EXPECT_TRUE(team->selected());
    EXPECT_EQ(c->name(), "c");

    // An entry where a virtual folder of that path stands replaces it.
    ASSERT_TRUE(entries(R"({"docinfos": [{"docid": "gns://A", "name": "a", "size": -1, "doctype": 3}]})"));
    const ZTItemPtr a = manager_->itemWithDisplayPath("/Libraries.localized/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flag(), "syncEntry");
    EXPECT_EQ(a->identifier(), "gns://A");
    // The virtual folder is replaced together with its subtree, so the entry that was filed
    // beneath it is gone as well.
    EXPECT_FALSE(manager_->itemWithDisplayPath("/Libraries.localized/a/b/c"));
}

// A name of more components than any path on the volume can reach is
// refused with a log line; the other entries of the listing are merged.
TEST_F(MergeTest, EntryOfTooManyComponentsIsSkipped) {
    log::CaptureSink sink;
    QStringList deep, deepest;
    // 256 components must still be accepted and 20000 refused; where between them the limit lies
    // is not fixed here.
    for (int i = 0; i < 256; ++i) deep << QStringLiteral("d");
    for (int i = 0; i < 20000; ++i) deepest << QStringLiteral("x");
    const QString json = QStringLiteral(R"({"docinfos": [
        {"docid": "gns://D", "name": "%1", "size": -1, "doctype": 3},
        {"docid": "gns://X", "name": "%2", "size": -1, "doctype": 3},
        {"docid": "gns://T", "name": "Team", "size": -1, "doctype": 6}]})")
                             .arg(deep.join('/'), deepest.join('/'));
    ASSERT_TRUE(manager_->updateCategoryWithEntryDescriptors(ZTSyncItemParser::parserEntrysWithData(json.toUtf8())));
    EXPECT_TRUE(sink.contains("20000 name components"));
    EXPECT_TRUE(manager_->itemWithDisplayPath("/Libraries.localized/" + deep.join('/')));
    EXPECT_TRUE(manager_->itemWithDisplayPath("/GroupDocuments.localized/Team"));
    EXPECT_FALSE(manager_->itemWithDisplayPath("/Libraries.localized/x"));
    // 255 virtual folders plus the entry itself. The zero count for "x" below shows that the
    // oversized name is refused before any of its folders is created.
    EXPECT_EQ(stored(Predicate::equal("name", "d")), 256);
    EXPECT_EQ(stored(Predicate::equal("name", "x")), 0);
}

TEST_F(MergeTest, CallerSweepKeepsEntriesWithUnsentContent) {
    ASSERT_TRUE(entries(R"({"docinfos": [{"docid": "gns://F", "name": "Other", "size": -1, "doctype": 1}]})"));
    ASSERT_TRUE(list(files({file("w.docx", "1", 1)})));
    child("w.docx")->setSyncState(SyncStateUnsynchronized);
    commit();
    // The category sweep after an entry listing that no longer holds Entry.
    auto category = manager_->itemWithDisplayPath("/MyDocuments.localized");
    // Other was selected by the entry merge, so the reversal unselects it and the sweep, which
    // takes selected children, passes it by. Entry has to survive because of the failed upload in
    // w.docx beneath it.
    category->reverseChildrenSelectionByType(ItemTypeSync);
    manager_->sweepSelectedChildren(category);
    EXPECT_TRUE(manager_->itemWithDisplayPath(kEntryPath + "/w.docx"));
    EXPECT_TRUE(manager_->itemWithDisplayPath("/MyDocuments.localized/Other"));
}

// Local-only items beside server entries of the same name are neither
// overwritten nor swept: they hold the only copy of their content.
TEST_F(MergeTest, LocalItemsOfAListedNameStayAsTheyAre) {
    const auto localFile = manager_->createFileWithDisplayPath(kEntryPath + "/same.txt");
    const auto localDir = manager_->createDirectoryWithDisplayPath(kEntryPath + "/Same Dir");
    ASSERT_TRUE(localFile && localDir);
    const auto inside = manager_->createFileWithDisplayPath(kEntryPath + "/Same Dir/inner.txt");
    ASSERT_TRUE(inside);
    commit();
    const QByteArray listing = R"({"dirs": [{"docid": "gns://E/SD", "name": "same dir", "rev": "1", "size": -1}],
                                   "files": [)" + file("SAME.TXT", "1", 10) + "]}";
    // The second pass meets whatever the first one left behind, so a twin or a mark created on the
    // first run would show here.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(list(listing));
        const ZTItemPtr f = child("same.txt"), d = child("Same Dir");
        ASSERT_TRUE(f && d) << pass;
        EXPECT_EQ(f->objectID(), localFile->objectID());
        EXPECT_EQ(f->name(), "same.txt");
        // A null identifier proves that the server's docid was not attached to the local item,
        // even though the names match when case is ignored.
        EXPECT_TRUE(f->identifier().isNull());
        EXPECT_EQ(d->objectID(), localDir->objectID());
        EXPECT_TRUE(d->identifier().isNull());
        EXPECT_TRUE(manager_->itemWithDisplayPath(kEntryPath + "/Same Dir/inner.txt")) << pass;
    }
    EXPECT_EQ(stored(Predicate::equal("name", "inner.txt")), 1);
}

// The drive service merges on the file-system thread, in that thread's own
// context; what it commits reaches the main context and the file.
TEST_F(MergeTest, MergeOnAWorkerThreadCommitsFromItsOwnContext) {
    // Sets up one item to be swept and one to be updated, so that the worker's single listing
    // removes, changes and creates.
    ASSERT_TRUE(list(files({file("old.txt", "1", 1), file("keep.txt", "1", 1)})));
    child("keep.txt")->setSyncState(SyncStateLocal);
    commit();
    Context* workerContext = nullptr;
    bool merged = false, entriesMerged = false;
    dispatch::serialQueue("test.merge.worker").sync([&] {
        workerContext = manager_->submanagedObjectContext();
        // Looked up again because entry_ belongs to the main thread's context, and items must be
        // used in the context of the thread that works on them.
        const ZTItemPtr folder = manager_->itemWithDisplayPath(kEntryPath);
        ASSERT_TRUE(folder);
        merged = manager_->updateSyncItem1(
            folder, ZTSyncItemParser::parserDirectoryContentsWithData(
                        R"({"dirs": [{"docid": "gns://E/N", "name": "New", "size": -1}], "files": [)" +
                        file("keep.txt", "2", 7) + "]}"));
        entriesMerged = manager_->updateCategoryWithEntryDescriptors(ZTSyncItemParser::parserEntrysWithData(
            R"({"docinfos": [{"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1},
                             {"docid": "gns://T", "name": "Team", "size": -1, "doctype": 6}]})"));
        EXPECT_FALSE(workerContext->hasChanges());
    });
    // A failed ASSERT inside the lambda leaves just the lambda, so the results are carried out in
    // these flags and checked here to stop the test.
    ASSERT_TRUE(merged);
    ASSERT_TRUE(entriesMerged);
    ASSERT_NE(workerContext, manager_->managedObjectContext());
    EXPECT_FALSE(manager_->managedObjectContext()->hasChanges());
    EXPECT_FALSE(manager_->backgroundObjectContext()->hasChanges());

    // The main thread's view.
    EXPECT_EQ(childNames(), (QStringList{"New", "keep.txt"}));
    EXPECT_EQ(child("keep.txt")->rev(), "2");
    EXPECT_EQ(child("keep.txt")->syncState(), SyncStateRemote);
    EXPECT_TRUE(manager_->itemWithDisplayPath("/GroupDocuments.localized/Team"));
    // The file.
    EXPECT_EQ(stored(Predicate::equal("name", "old.txt")), 0);
    EXPECT_EQ(stored(Predicate::equal("name", "New")), 1);
    // Just keep.txt has revision "2": the new folder was listed without a revision.
    EXPECT_EQ(stored(Predicate::equal("rev", "2")), 1);
    EXPECT_EQ(stored(Predicate::equal("name", "Team")), 1);
    EXPECT_EQ(stored(Predicate::equal("name", "GroupDocuments.localized")), 1);
}

}  // namespace
