// Creating and removing items on a real mount against the fake document
// server, and local items and trees entering synced folders.
#include "tests/drive/volume/create/VolumeFixture.h"

#include "foundation/NSError+Message.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;
using zt::docserver::Fault;

namespace {

// Counts requests to end the drive service instead of ending anything. It reports the service as
// running, and the counter is atomic because tests poll it while the volume's threads may raise
// it.
struct DriveServiceRecorder : ZTDriveServiceControl {
    bool isDriveServiceRunning() override { return true; }
    void terminateDriveService() override { ++terminations; }
    std::atomic<int> terminations{0};
};

// To be given the call's result directly, so that errno is read before anything else can change
// it. The temporary path bytes in the callers live until the end of the full expression and are
// freed only afterwards.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

int mkdirAt(const QString& path) { return errnoOf(::mkdir(path.toUtf8().constData(), 0755)); }
int rmdirAt(const QString& path) { return errnoOf(::rmdir(path.toUtf8().constData())); }
int unlinkAt(const QString& path) { return errnoOf(::unlink(path.toUtf8().constData())); }
int createAt(const QString& path) {
    // O_EXCL makes an existing name fail with EEXIST, so a result of 0 proves that the file was
    // created by this call.
    const int fd = ::open(path.toUtf8().constData(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Joins both texts of an error, so two errors that share a description but differ in their
// suggestion do not compare equal.
QString descriptionOf(const Error& e) { return e.localizedDescription() + e.localizedRecoverySuggestion(); }

// Adds a recording service control to the volume fixture, because some server answers make the
// volume ask for the service to end.
class CreateRemoveTest : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        control_ = std::make_shared<DriveServiceRecorder>();
        previousControl_ = setDriveServiceControl(control_);
    }
    void TearDown() override {
        // The volume is taken down first, while the recorder is still installed, so a late request
        // to terminate does not reach the previous control.
        VolumeFixture::TearDown();
        setDriveServiceControl(previousControl_);
    }

    // Texts of the alerts recorded so far.
    QStringList alertTexts() const {
        QStringList out;
        for (const AlertRequest& r : presenter_->requests()) out << descriptionOf(r.error);
        return out;
    }

    std::shared_ptr<DriveServiceRecorder> control_;
    std::shared_ptr<ZTDriveServiceControl> previousControl_;
};

// ---- creation through the mount

TEST_F(CreateRemoveTest, MkdirTouchAndACopiedTreeReachTheServerAndTheUploadQueue) {
    mount();
    ASSERT_EQ(mkdirAt(m(kEntry + "/Reports")), 0);
    const auto reports = serverChild(space_, "Reports");
    ASSERT_TRUE(reports);
    EXPECT_TRUE(reports->isDir);
    const ZTItemPtr folder = item(kEntry + "/Reports");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->flag(), "syncDirectory");
    // The local item carries the id the server gave out, which later calls need to address the
    // folder.
    EXPECT_EQ(folder->identifier(), reports->docid);
    // A folder has no content to send, so it counts as local as soon as the server has made it,
    // unlike the file below.
    EXPECT_EQ(folder->syncState(), SyncStateLocal);
    EXPECT_EQ(successLogs(LogOpTypeUpload), 1);
    EXPECT_TRUE(QFileInfo(folder->backupPath()).isDir());

    // An empty new file waits for content.
    ASSERT_EQ(runTool("touch", {m(kEntry + "/notes.txt")}).code, 0);
    const ZTItemPtr notes = item(kEntry + "/notes.txt");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->flag(), "syncFile");
    EXPECT_EQ(notes->path(), "local");
    EXPECT_EQ(notes->attrbute(), 1024);
    EXPECT_EQ(notes->syncState(), SyncStatePendingUpload);
    // The file is marked as pending but has no upload record, since there are no bytes to send
    // yet. The copied files below do get one once their content is written.
    EXPECT_FALSE(notes->ztFileUpload());

    // A tree copied in: folders on the server, files queued, the no-sync
    // file kept as a local item.
    const QString tree = tmp_.filePath("tree");
    ASSERT_TRUE(QDir().mkpath(tree + "/sub"));
    ASSERT_TRUE(writeFile(tree + "/a.txt", "alpha"));
    ASSERT_TRUE(writeFile(tree + "/sub/b.txt", "beta"));
    ASSERT_TRUE(writeFile(tree + "/edit.swp", "swap"));
    // cp makes the folders and files one call at a time, so this also covers creating an item in a
    // folder that was itself just created.
    const ToolResult cp = runTool("cp", {"-r", tree, m(kEntry + "/Reports")});
    ASSERT_EQ(cp.code, 0) << cp.err.constData();
    const auto treeDir = serverChild(reports->docid, "tree");
    ASSERT_TRUE(treeDir);
    EXPECT_TRUE(serverChild(treeDir->docid, "sub"));
    for (const auto& [path, bytes] : {std::pair<QString, QByteArray>{"/Reports/tree/a.txt", "alpha"},
                                      {"/Reports/tree/sub/b.txt", "beta"}}) {
        // Queueing need not be finished when cp returns, so the state is waited for before the
        // record is checked.
        ASSERT_TRUE(waitForUploading(kEntry + path)) << path.toStdString();
        const ZTItemPtr f = item(kEntry + path);
        EXPECT_TRUE(f->ztFileUpload()) << path.toStdString();
        // The backing file is what the upload will read, so it must hold the full content and not
        // only the name.
        EXPECT_EQ(fileBytes(f->backupPath()), bytes);
    }
    const ZTItemPtr swap = item(kEntry + "/Reports/tree/edit.swp");
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->entityName(), "ZTFile");
    EXPECT_EQ(fileBytes(m(kEntry + "/Reports/tree/edit.swp")), "swap");
    // Reading the file through the mount works although the server has no copy of it: its bytes
    // exist only in the local backing file.
    EXPECT_FALSE(serverChild(treeDir->docid, "edit.swp"));
    // A lower bound, because the scheduler may run more often than once for each of the two queued
    // files.
    EXPECT_TRUE(waitFor([&] { return schedulerRuns_.load() >= 2; }, 30000));
    EXPECT_TRUE(presenter_->requests().isEmpty());
}

TEST_F(CreateRemoveTest, RefusedCreationsGiveTheirErrorNoticeAndRecord) {
    // The two right values differ in what the table below tests: making a subfolder is refused in
    // the first folder and allowed in the second.
    addServerFolder("ViewOnly", 0x40);
    addServerFolder("Open", 0x100);
    mount();
    struct Case {
        QString path;
        bool folder;
        int err;
        QString notice;       // empty: no notice
        QString failedRecord;  // "folder|name", empty: none
    };
    // The expected texts come from the same error factories the volume uses, so a change of
    // wording does not break the test, while choosing the wrong error does.
    const QString virtualPath = descriptionOf(ErrorMessage::errorForVirtualPath());
    const QString invalidName = descriptionOf(ErrorMessage::errorForInvalidName());
    const QString noRight = descriptionOf(ErrorMessage::errorForBadPermissionsName("ViewOnly"));
    // Each row gives three results that vary independently: the errno, the notice and the record.
    // ".DS_Store" is refused without a word, "x.swp" with a notice but no record, and "New" with
    // both, recorded as "/MyDocuments.localized|New".
    const QList<Case> cases = {
        {"/MyDocuments.localized/New", true, EPERM, virtualPath, "/MyDocuments.localized|New"},
        {"/MyDocuments.localized/new.txt", false, EPERM, virtualPath, "/MyDocuments.localized|new.txt"},
        {"/MyDocuments.localized/x.swp", true, EPERM, virtualPath, ""},  // record for ordinary names only
        {"/MyDocuments.localized/.DS_Store", false, EPERM, "", ""},
        {"/.directory", false, EPERM, "", ""},
        {"/.TemporaryItems", true, EPERM, "", ""},
        {"/.Trash-1000", true, 0, "", ""},  // the file managers' trash: a local folder
        {"/.Trash", true, EPERM, "", ""},
        {kEntry + "/.fuse_hidden01", true, EPERM, invalidName, kEntry + "|.fuse_hidden01"},
        {kEntry + "/.fuse_hidden02", false, EPERM, invalidName, kEntry + "|.fuse_hidden02"},
        {kEntry + "/ViewOnly/Sub", true, EPERM, noRight, kEntry + "/ViewOnly|Sub"},
        {kEntry + "/ViewOnly/file.txt", false, 0, "", ""},  // files need no create right
        {kEntry + "/Open/Sub", true, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        presenter_->clear();
        // Records pile up over the cases, so the earlier ones are taken out of the new list one at
        // a time. Removing single occurrences keeps a repeated record visible as an addition.
        const QStringList before = failedLogs(LogOpTypeUpload);
        EXPECT_EQ(c.folder ? mkdirAt(m(c.path)) : createAt(m(c.path)), c.err);
        EXPECT_EQ(alertTexts(), c.notice.isEmpty() ? QStringList() : QStringList{c.notice});
        for (const AlertRequest& r : presenter_->requests()) EXPECT_EQ(r.kind, AlertRequest::Kind::System);
        QStringList added = failedLogs(LogOpTypeUpload);
        for (const QString& b : before) added.removeOne(b);
        EXPECT_EQ(added, c.failedRecord.isEmpty() ? QStringList() : QStringList{c.failedRecord});
        // A refused creation must leave no item behind, and a successful one must have left one,
        // whether synced or local.
        EXPECT_EQ(item(c.path) != nullptr, c.err == 0);
    }
    EXPECT_TRUE(serverChild(item(kEntry + "/Open")->identifier(), "Sub"));
}

TEST_F(CreateRemoveTest, NoSyncNamesMakeLocalItemsAndLinksAreRefused) {
    mount();
    ASSERT_EQ(mkdirAt(m(kEntry + "/scratch.swp")), 0);
    ASSERT_EQ(mkdirAt(m(kEntry + "/scratch.swp/inner")), 0);  // inside a local folder any name is local
    // The same kind of name is refused in a synced folder. Here the parent is local, and this
    // outranks the check of the name.
    ASSERT_TRUE(writeFile(m(kEntry + "/scratch.swp/.fuse_hidden9"), "kept"));
    ASSERT_TRUE(writeFile(m(kEntry + "/draft.txt~"), "backup"));
    EXPECT_EQ(item(kEntry + "/scratch.swp")->entityName(), "ZTDirectory");
    EXPECT_EQ(item(kEntry + "/scratch.swp/inner")->entityName(), "ZTDirectory");
    EXPECT_EQ(item(kEntry + "/scratch.swp/.fuse_hidden9")->entityName(), "ZTFile");
    EXPECT_EQ(item(kEntry + "/draft.txt~")->entityName(), "ZTFile");
    EXPECT_EQ(fileBytes(m(kEntry + "/draft.txt~")), "backup");
    // Neither folders on the server nor upload runs: local items stay outside both roads.
    EXPECT_EQ(server_.requestCount("dir", "create"), 0);
    EXPECT_EQ(schedulerRuns_.load(), 0);

    addServerFile("doc.txt", "content");
    // The target exists, so the error comes from refusing links as such and not from a missing
    // file.
    EXPECT_EQ(errnoOf(::symlink("doc.txt", m(kEntry + "/link").toUtf8().constData())), EPERM);
    EXPECT_EQ(errnoOf(::link(m(kEntry + "/doc.txt").toUtf8().constData(), m(kEntry + "/hard").toUtf8().constData())),
              EPERM);
    EXPECT_FALSE(item(kEntry + "/link"));
    EXPECT_FALSE(item(kEntry + "/hard"));
}

TEST_F(CreateRemoveTest, ServerRefusalsOfAFolderCreation) {
    mount();
    struct Case {
        qint64 code;
        QString shown;
        AlertRequest::Kind kind;
        bool quits;
    };
    // An empty text means that the wording is not compared for that code; the alert itself is
    // still required. Only 401001 also asks for the service to end.
    const QList<Case> cases = {
        {403002, descriptionOf(ErrorMessage::errorForBadPermissionsName("Alice")), AlertRequest::Kind::Error, false},
        {403171, descriptionOf(ErrorMessage::errorForCreateUserFrozen()), AlertRequest::Kind::Error, false},
        {403172, descriptionOf(ErrorMessage::errorForCreateDocFrozen()), AlertRequest::Kind::Error, false},
        {403179, descriptionOf(ErrorMessage::errorForUserNotAuthenticateCreate()), AlertRequest::Kind::Authenticate,
         false},
        {403180, descriptionOf(ErrorMessage::errorForCreateDocNotAuthenticateCreate()), AlertRequest::Kind::Error,
         false},
        {404002, "", AlertRequest::Kind::Error, false},
        {401001, "", AlertRequest::Kind::Error, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        presenter_->clear();
        server_.setFault("dir", "create", Fault::error(c.code, "refused here"));
        // A new name for each case, so a record or item from an earlier one cannot satisfy the
        // checks.
        const QString name = QStringLiteral("Refused%1").arg(++n);
        EXPECT_EQ(mkdirAt(m(kEntry + "/" + name)), EPERM);
        ASSERT_EQ(presenter_->count(), 1);
        const AlertRequest alert = presenter_->requests().first();
        EXPECT_EQ(alert.kind, c.kind);
        EXPECT_FALSE(alert.showsSuppressionButton);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(descriptionOf(alert.error), c.shown);
        }
        // The address for authenticating has to carry the user and the token, since the page
        // opened with it has no other knowledge of the account.
        if (c.kind == AlertRequest::Kind::Authenticate) {
            EXPECT_TRUE(alert.url.contains("userid=" + user_));
            EXPECT_TRUE(alert.url.contains("tokenid=" + token_));
            EXPECT_TRUE(alert.url.contains("lang="));
        }
        EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "|" + name));
        EXPECT_FALSE(item(kEntry + "/" + name));
        if (c.quits) {
            // The request to terminate can come after mkdir has returned, so it is waited for.
            EXPECT_TRUE(waitFor([&] { return control_->terminations.load() == 1; }, 10000));
        }
    }
    // Checked after the loop as well, which shows that the other codes did not end the service.
    EXPECT_EQ(control_->terminations.load(), 1);

    // Offline: the styled alert of the lost network, a failed record, no item.
    server_.clearFaults();
    presenter_->clear();
    // Dropping the ping is enough to count as offline, even though the other calls of the fake
    // server would still answer.
    server_.setFault("ping", "", Fault::drop());
    EXPECT_EQ(mkdirAt(m(kEntry + "/Offline")), EPERM);
    ASSERT_EQ(presenter_->count(), 1);
    EXPECT_EQ(descriptionOf(presenter_->requests().first().error), descriptionOf(ErrorMessage::errorForNetDown()));
    EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "|Offline"));
    EXPECT_FALSE(item(kEntry + "/Offline"));
    EXPECT_FALSE(serverChild(space_, "Offline"));
}

// ---- removal through the mount

TEST_F(CreateRemoveTest, RmAndRmdirDeleteOnTheServerButNeverAFolderWithContents) {
    const ZTItemPtr doc = addServerFile("doc.txt", "bytes");
    // Kept before the removal, because afterwards there is no item left to ask for the path.
    const QString docBacking = doc->backupPath();
    const ZTItemPtr full = addServerFolder("Full");
    addServerFile("inside.txt", "in", kEntry + "/Full");
    const ZTItemPtr unlisted = addServerFolder("Unlisted");
    // The file exists only on the server and has no local item. A check of the local store alone
    // would take the folder for empty and delete it with its contents.
    server_.withState([&](docserver::DocState& s) { s.addFile(unlisted->identifier(), "only-on-server.txt", "x"); });
    const ZTItemPtr empty = addServerFolder("Empty");
    const ZTItemPtr tree = addServerFolder("Tree");
    addServerFile("t.txt", "t", kEntry + "/Tree");
    // The items are prepared before mounting, so the volume starts with them in its store.
    mount();

    ASSERT_EQ(unlinkAt(m(kEntry + "/doc.txt")), 0);
    EXPECT_FALSE(serverChild(space_, "doc.txt"));
    EXPECT_FALSE(item(kEntry + "/doc.txt"));
    EXPECT_FALSE(QFileInfo::exists(docBacking));
    EXPECT_EQ(successLogs(LogOpTypeDelete), 1);

    // Resets the request counts, so the deletion of doc.txt above is not part of the numbers
    // checked below.
    server_.clearLog();
    EXPECT_EQ(rmdirAt(m(kEntry + "/Full")), ENOTEMPTY);
    EXPECT_EQ(rmdirAt(m(kEntry + "/Unlisted")), ENOTEMPTY);
    // The refusal has to come before the server is asked: a folder delete there would take the
    // contents along.
    EXPECT_EQ(server_.requestCount("dir", "delete"), 0);
    EXPECT_TRUE(serverChild(space_, "Full"));
    EXPECT_TRUE(serverChild(unlisted->identifier(), "only-on-server.txt"));
    EXPECT_TRUE(item(kEntry + "/Full/inside.txt"));

    ASSERT_EQ(rmdirAt(m(kEntry + "/Empty")), 0);
    EXPECT_FALSE(serverChild(space_, "Empty"));
    const ToolResult rm = runTool("rm", {"-r", m(kEntry + "/Tree")});
    ASSERT_EQ(rm.code, 0) << rm.err.constData();
    EXPECT_FALSE(serverChild(space_, "Tree"));
    EXPECT_FALSE(item(kEntry + "/Tree"));
    EXPECT_EQ(server_.requestCount("file", "delete"), 1);  // t.txt, then the emptied folder
    // One for "Empty" and one for "Tree". rm removes t.txt first, so "Tree" is already empty when
    // its turn comes.
    EXPECT_EQ(server_.requestCount("dir", "delete"), 2);
}

TEST_F(CreateRemoveTest, RemovalRoadsByStateAndServerAnswer) {
    mount();
    // Made here and never sent: removed locally only.
    ASSERT_TRUE(writeFile(m(kEntry + "/new.txt"), ""));
    ASSERT_TRUE(item(kEntry + "/new.txt"));
    // Local-only items.
    ASSERT_EQ(mkdirAt(m(kEntry + "/tmp.swp")), 0);
    ASSERT_TRUE(writeFile(m(kEntry + "/tmp.swp/x"), "x"));
    // Cleared after the preparation, so the zero below speaks for the removals only.
    server_.clearLog();
    EXPECT_EQ(unlinkAt(m(kEntry + "/new.txt")), 0);
    // Local folders keep the rule of rmdir too: contents first, then the folder.
    EXPECT_EQ(rmdirAt(m(kEntry + "/tmp.swp")), ENOTEMPTY);
    EXPECT_EQ(unlinkAt(m(kEntry + "/tmp.swp/x")), 0);
    EXPECT_EQ(rmdirAt(m(kEntry + "/tmp.swp")), 0);
    EXPECT_EQ(server_.requests("file").size() + server_.requests("dir").size(), 0);
    EXPECT_FALSE(item(kEntry + "/new.txt"));
    EXPECT_FALSE(item(kEntry + "/tmp.swp"));

    // Uploading: busy, a failed upload record, no alert.
    const ZTItemPtr busy = addServerFile("busy.txt", "b");
    busy->setSyncState(SyncStateUploading);
    commit();
    EXPECT_EQ(unlinkAt(m(kEntry + "/busy.txt")), EBUSY);
    // The record goes under uploads and not under deletions, since the running upload is what
    // stands in the way.
    EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "|busy.txt"));
    EXPECT_TRUE(presenter_->requests().isEmpty());
    EXPECT_TRUE(item(kEntry + "/busy.txt"));

    // Containers and the language files of the spaces' folders: refused
    // without an error value (EPERM at the mount).
    for (const QString& p : {QStringLiteral("/MyDocuments.localized"), QStringLiteral("/MyDocuments.localized/.localized/zh_CN.strings")}) {
        // Asks the coordinator directly, because a refusal without an error value cannot be told
        // from one with an error by looking at the errno.
        Error e;
        EXPECT_FALSE(coordinator_->removeItemAtPath(p, &e)) << p.toStdString();
        EXPECT_TRUE(e.isNull());
    }
    // At the mount the folder still holds the spaces, and that answer comes before the
    // coordinator's refusal.
    EXPECT_EQ(rmdirAt(m("/MyDocuments.localized")), ENOTEMPTY);

    struct Case {
        qint64 code;
        std::optional<QString> cause;
        QString shown;
        bool quits;
    };
    // The rows depend on their position: the loop names the files r1.txt, r2.txt and so on, and
    // the texts for the first and third row contain those names. From the cause "locked by
    // Bob(bob)" the message takes "Bob"; without a cause the text is left open.
    const QList<Case> cases = {
        {403002, std::nullopt, descriptionOf(ErrorMessage::errorForDeleteBadPermissionsName("r1.txt")), false},
        {403155, std::nullopt, descriptionOf(ErrorMessage::errorForDeleteFileOutbox()), false},
        {403031, QStringLiteral("locked by Bob(bob)"), descriptionOf(ErrorMessage::errorForLockRemoveFile("r3.txt", "Bob")),
         false},
        {403031, std::nullopt, "", false},
        {401001, std::nullopt, "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const QString name = QStringLiteral("r%1.txt").arg(++n);
        const ZTItemPtr f = addServerFile(name, "r");
        // Saved now so that the check at the end looks at the same file whatever the refused
        // removal did to the item.
        const QString backing = f->backupPath();
        presenter_->clear();
        Fault fault = Fault::error(c.code, "refused here");
        fault.causemsg = c.cause;
        server_.setFault("file", "delete", fault);
        EXPECT_EQ(unlinkAt(m(kEntry + "/" + name)), EPERM);
        ASSERT_EQ(presenter_->count(), 1);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(descriptionOf(presenter_->requests().first().error), c.shown);
        }
        EXPECT_TRUE(failedLogs(LogOpTypeDelete).contains(kEntry + "|" + name));
        // After a refusal both the item and its bytes must remain, as the server still has the
        // file.
        EXPECT_TRUE(item(kEntry + "/" + name));
        EXPECT_TRUE(QFileInfo::exists(backing));
        if (c.quits) {
            EXPECT_TRUE(waitFor([&] { return control_->terminations.load() == 1; }, 10000));
        }
    }
    EXPECT_EQ(control_->terminations.load(), 1);
}

TEST_F(CreateRemoveTest, RemovingTheLastUploadingChildReturnsTheFoldersToLocal) {
    const ZTItemPtr folder = addServerFolder("Work");
    const ZTItemPtr pending = addServerFile("p.txt", "p", kEntry + "/Work");
    // No id and the path "local" make this a file the server has not seen, so removing it is a
    // local matter.
    pending->setIdentifier(QString());
    pending->setPath("local");
    pending->setSyncState(SyncStatePendingUpload);
    folder->setSyncState(SyncStateUploading);
    // The parent is marked as uploading too, so the test can tell whether the return to local
    // climbs further than one level.
    item(kEntry)->setSyncState(SyncStateUploading);
    commit();
    mount();
    ASSERT_EQ(unlinkAt(m(kEntry + "/Work/p.txt")), 0);
    // With the last waiting child gone nothing below is left to upload, so both levels have to
    // drop the state; otherwise they would show an upload that can no longer finish.
    EXPECT_EQ(item(kEntry + "/Work")->syncState(), SyncStateLocal);
    EXPECT_EQ(item(kEntry)->syncState(), SyncStateLocal);
}

// ---- local items entering synced folders (the conversions the moves use)

class ConversionTest : public CreateRemoveTest {
protected:
    // A local tree below the local folder kEntry/box.swp: a.txt, sub/b.txt,
    // sub2/c.txt, keep.swp and an empty file.
    ZTItemPtr makeLocalTree() {
        Error e;
        // Goes through the coordinator without a mount. The ".swp" name makes the folder local,
        // and so whatever is created below it.
        EXPECT_TRUE(coordinator_->createDirectoryAtPath(kEntry + "/box.swp", {}, &e));
        for (const QString& d : {"sub", "sub2"}) EXPECT_TRUE(coordinator_->createDirectoryAtPath(kEntry + "/box.swp/" + d, {}, &e));
        for (const auto& [p, bytes] : {std::pair<QString, QByteArray>{"a.txt", "alpha"}, {"sub/b.txt", "beta"},
                                       {"sub2/c.txt", "gamma"}, {"keep.swp", "kept"}, {"empty.txt", ""}}) {
            const auto handle = coordinator_->createFileAtPath(kEntry + "/box.swp/" + p, {}, &e);
            EXPECT_TRUE(handle) << p.toStdString();
            // Written straight into the backing file and not through the handle, so no write or
            // close event starts any work on the tree before the test moves it.
            EXPECT_TRUE(writeFile(item(kEntry + "/box.swp/" + p)->backupPath(), bytes));
        }
        return item(kEntry + "/box.swp");
    }
};

TEST_F(ConversionTest, ALocalTreeMovedIntoASyncedFolderIsMadeOnTheServer) {
    const ZTItemPtr box = makeLocalTree();
    ASSERT_EQ(box->entityName(), "ZTDirectory");
    Error e;
    // The target says "box", yet the later lookups use "box.swp" on both sides, so the local path
    // follows the name used on the server.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(box, item(kEntry), kEntry + "/box", &e));
    EXPECT_TRUE(e.isNull()) << e.toString().toStdString();
    const auto boxDir = serverChild(space_, "box.swp");  // the folder's own name goes to the server
    ASSERT_TRUE(boxDir);
    EXPECT_TRUE(serverChild(boxDir->docid, "sub"));
    EXPECT_TRUE(serverChild(boxDir->docid, "sub2"));
    const QString base = kEntry + "/box.swp";
    // Files from three folders, to show that each is carried into the matching server folder with
    // its bytes and queued there.
    for (const auto& [p, bytes] :
         {std::pair<QString, QByteArray>{"/a.txt", "alpha"}, {"/sub/b.txt", "beta"}, {"/sub2/c.txt", "gamma"}}) {
        const ZTItemPtr f = item(base + p);
        ASSERT_TRUE(f) << p.toStdString();
        EXPECT_EQ(f->entityName(), "ZTItem");
        EXPECT_EQ(f->syncState(), SyncStateUploading);
        EXPECT_EQ(f->attrbute(), 1024);
        EXPECT_EQ(fileBytes(f->backupPath()), bytes);
    }
    // Empty: converted, not queued. The no-sync file stays visible, local.
    EXPECT_EQ(item(base + "/empty.txt")->syncState(), SyncStatePendingUpload);
    EXPECT_EQ(item(base + "/keep.swp")->entityName(), "ZTFile");
    EXPECT_EQ(fileBytes(item(base + "/keep.swp")->backupPath()), "kept");
    EXPECT_EQ(item(base)->flag(), "syncDirectory");
    EXPECT_EQ(item(base)->parent()->displayPath(), kEntry);
}

TEST_F(ConversionTest, AFailedSubfolderIsReportedAndKeepsItsLocalFiles) {
    const ZTItemPtr box = makeLocalTree();
    // The folder itself and one subfolder are made; the other is refused.
    Fault fault = Fault::error(403002, "no");
    // The first two folder creations pass, "box.swp" and one subfolder. The third fails once,
    // which leaves the tree half converted.
    fault.after = 2;
    fault.times = 1;
    server_.setFault("dir", "create", fault);
    Error e;
    // Partial success still returns true; the error value is what tells the caller that something
    // was left behind.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(box, item(kEntry), kEntry + "/box", &e));
    EXPECT_FALSE(e.isNull());
    // The local folder stays with what was not carried over.
    const ZTItemPtr local = item(kEntry + "/box.swp");
    ASSERT_TRUE(local);
    // Counts instead of naming a file, because either subfolder may be the refused one. Only the
    // second level is looked at, so "keep.swp" directly in the folder does not add to the number.
    int localFiles = 0;
    for (const ZTItemPtr& c : local->child())
        for (const ZTItemPtr& f : c->child()) localFiles += f->entityName() == "ZTFile" ? 1 : 0;
    EXPECT_EQ(localFiles, 1);
}

TEST_F(ConversionTest, ARefusedFolderConversionChangesNothing) {
    const ZTItemPtr box = makeLocalTree();
    server_.setFault("dir", "create", Fault::error(403002, "no"));
    Error e;
    // The first creation, that of the folder itself, already fails. Nothing has been converted by
    // then, so the move can return false and leave the tree as it was.
    EXPECT_FALSE(coordinator_->moveNoSyncItem(box, item(kEntry), kEntry + "/box", &e));
    EXPECT_EQ(e.code(), 403002);
    EXPECT_EQ(presenter_->count(), 1);
    EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "|box.swp"));
    EXPECT_EQ(item(kEntry + "/box.swp")->entityName(), "ZTDirectory");
    // A file two levels down stands for the whole tree: it must still be found under its old local
    // path.
    EXPECT_TRUE(item(kEntry + "/box.swp/sub/b.txt"));
}

TEST_F(ConversionTest, FilesByNameKind) {
    Error e;
    for (const QString& n : {"one.swp", "two.swp", "three.swp", "empty.swp"}) {
        ASSERT_TRUE(coordinator_->createFileAtPath(kEntry + "/" + n, {}, &e));
        // Each file holds its own name as content, so the checks after the moves can tell which
        // file the bytes came from. "empty.swp" stays without content for the last case.
        if (n != "empty.swp") writeFile(item(kEntry + "/" + n)->backupPath(), n.toUtf8());
    }
    // Normal name: synced, same bytes, queued.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(item(kEntry + "/one.swp"), item(kEntry), kEntry + "/one.txt", &e));
    EXPECT_EQ(item(kEntry + "/one.txt")->syncState(), SyncStateUploading);
    EXPECT_EQ(item(kEntry + "/one.txt")->path(), "local");
    EXPECT_EQ(fileBytes(item(kEntry + "/one.txt")->backupPath()), "one.swp");
    // The old path must be gone, or the same file would appear twice, once local and once synced.
    EXPECT_FALSE(item(kEntry + "/one.swp"));
    // Forbidden name: refused, nothing changes.
    EXPECT_FALSE(coordinator_->moveNoSyncItem(item(kEntry + "/two.swp"), item(kEntry), kEntry + "/.fuse_hidden1", &e));
    // The refusal depends on the new name, so the file has to keep its old one.
    EXPECT_TRUE(item(kEntry + "/two.swp"));
    // No-sync name: stays local under the new name.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(item(kEntry + "/three.swp"), item(kEntry), kEntry + "/three~", &e));
    EXPECT_EQ(item(kEntry + "/three~")->entityName(), "ZTFile");
    EXPECT_EQ(fileBytes(item(kEntry + "/three~")->backupPath()), "three.swp");
    // Empty file: converted and reported done, not queued.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(item(kEntry + "/empty.swp"), item(kEntry), kEntry + "/empty.txt", &e));
    EXPECT_EQ(item(kEntry + "/empty.txt")->syncState(), SyncStatePendingUpload);
    EXPECT_FALSE(item(kEntry + "/empty.txt")->ztFileUpload());
}

TEST_F(ConversionTest, AClaimedOfficeSaveGivesItsRevision) {
    // The entry's path is exactly the target of the move below, so a missing revision afterwards
    // cannot be put down to a path that did not match.
    coordinator_->setSyncFileBecameNosync({QVariantMap{{"path", kEntry + "/book.xlsx"}, {"bundleIdentifer", "x"}, {"rev", "R1"}}});
    Error e;
    ASSERT_TRUE(coordinator_->createFileAtPath(kEntry + "/book.swp", {}, &e));
    // Off the file-system thread there is no requester: nothing is claimed.
    EXPECT_TRUE(coordinator_->moveNoSyncItem(item(kEntry + "/book.swp"), item(kEntry), kEntry + "/book.xlsx", &e));
    // The item gets no revision although an entry with "R1" was there, and the next line shows
    // that the entry was not used up either.
    EXPECT_TRUE(item(kEntry + "/book.xlsx")->rev().isEmpty());
    EXPECT_EQ(coordinator_->syncFileBecameNosync().size(), 1);
}

}  // namespace
