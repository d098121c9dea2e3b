// Renaming and moving on a real mount against the fake document server,
// and the save patterns of editors.
#include "tests/drive/volume/create/VolumeFixture.h"

#include "foundation/NSError+Message.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace zt;
using namespace zt::test;
using zt::docserver::Fault;

namespace {

// Returns 0 or the errno of the failed call, so a test can compare against one exact code. The
// byte arrays from toUtf8 live until the full expression ends, so both pointers stay valid through
// the call and errno is read before they are freed.
int renameAt(const QString& from, const QString& to) {
    return ::rename(from.toUtf8().constData(), to.toUtf8().constData()) == 0 ? 0 : errno;
}

// Swaps the two names in one atomic step, so both must exist beforehand. Afterwards each name
// holds what the other held, and nothing is removed. Same result convention as renameAt.
int exchangeAt(const QString& a, const QString& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.toUtf8().constData(), AT_FDCWD, b.toUtf8().constData(),
                     RENAME_EXCHANGE) == 0
               ? 0
               : errno;
}

// Joins both texts so that a single comparison covers the description and the recovery suggestion
// of an alert.
QString descriptionOf(const Error& e) { return e.localizedDescription() + e.localizedRecoverySuggestion(); }

class MoveTest : public VolumeFixture {
protected:
    // The rename on a thread of its own while the main loop runs, for
    // moves that wait on a dialog of the main thread.
    int renameWhilePumping(const QString& from, const QString& to) {
        // -1 is neither success nor an errno, so a result that was never written cannot pass for a
        // real outcome.
        std::atomic<int> result{-1};
        std::atomic<bool> done{false};
        // The lambda holds references to locals of this method, so the thread has to be joined
        // before returning. The result is stored before the flag, so whoever sees done as true
        // also sees the final result.
        std::thread t([&] {
            result = renameAt(from, to);
            done = true;
        });
        // A timeout only records a failure. The join after it still waits until the rename
        // returns.
        EXPECT_TRUE(waitFor([&] { return done.load(); }, 60000));
        t.join();
        return result;
    }

    // Looks up the server's current name by identifier and gives an empty string when no such
    // entry exists, which tests use as proof of deletion. The name is copied inside the callback,
    // so no pointer to an entry leaves withState.
    QString serverName(const QString& docid) {
        QString name;
        server_.withState([&](docserver::DocState& s) {
            if (const docserver::Entry* e = s.entry(docid)) name = e->name;
        });
        return name;
    }
    QByteArray uploadedOrHeld(const QString& path) { return fileBytes(item(path)->backupPath()); }
};

// Follows one document through a chain of renames and moves, where each step starts from the path
// the previous one left. The ASSERTs on the renames stop the test early, as later steps make no
// sense after a failed one.
TEST_F(MoveTest, RenamesAndMovesWithinAndAcrossFoldersAndSpaces) {
    const ZTItemPtr a = addServerFile("a.txt", "alpha");
    const QString docid = a->identifier();
    const ZTItemPtr f1 = addServerFolder("F1");
    const ZTItemPtr f2 = addServerFolder("F2");
    QString team;
    server_.withState([&](docserver::DocState& s) { team = s.addSpace(user_, 2, "Team"); });
    ASSERT_TRUE(items_->categoryWithType(2));
    const ZTItemPtr teamEntry = newItem(item("/GroupDocuments.localized"), "Team", "syncEntry", true);
    // The local entry gets the identifier the server gave the new space. That ties the two
    // together, and the lookup under team at the end depends on it.
    teamEntry->setIdentifier(team);
    teamEntry->setSyncState(SyncStateLocal);
    commit();
    mount();

    ASSERT_EQ(renameAt(m(kEntry + "/a.txt"), m(kEntry + "/b.txt")), 0);
    EXPECT_EQ(serverName(docid), "b.txt");
    // A rename keeps the identifier: the record found under the new name is still the same
    // document.
    EXPECT_EQ(item(kEntry + "/b.txt")->identifier(), docid);
    EXPECT_EQ(successLogs(LogOpTypeRename), 1);
    // Only the case changes: a rename, nothing removed.
    ASSERT_EQ(renameAt(m(kEntry + "/b.txt"), m(kEntry + "/B.txt")), 0);
    EXPECT_EQ(serverName(docid), "B.txt");
    EXPECT_EQ(server_.requestCount("file", "delete"), 0);

    ASSERT_EQ(renameAt(m(kEntry + "/B.txt"), m(kEntry + "/F1/B.txt")), 0);
    // After a move the identifier is read afresh from the server by name, not taken from docid.
    // The check is that the local record agrees with the server, whether or not the move gave out
    // a new identifier.
    const auto inF1 = serverChild(f1->identifier(), "B.txt");
    ASSERT_TRUE(inF1);
    EXPECT_EQ(item(kEntry + "/F1/B.txt")->identifier(), inF1->docid);
    EXPECT_FALSE(item(kEntry + "/B.txt"));
    // A move with a new name keeps the name asked for.
    ASSERT_EQ(renameAt(m(kEntry + "/F1/B.txt"), m(kEntry + "/F2/c.txt")), 0);
    const auto inF2 = serverChild(f2->identifier(), "c.txt");
    ASSERT_TRUE(inF2);
    EXPECT_EQ(item(kEntry + "/F2/c.txt")->identifier(), inF2->docid);
    EXPECT_EQ(fileBytes(m(kEntry + "/F2/c.txt")), "alpha");
    // Folders, and into another document space.
    ASSERT_EQ(renameAt(m(kEntry + "/F2"), m(kEntry + "/F1/F2")), 0);
    EXPECT_TRUE(serverChild(f1->identifier(), "F2"));
    // F1 carries F2 and c.txt along, so the checks below also cover records two levels beneath the
    // folder that was moved.
    ASSERT_EQ(renameAt(m(kEntry + "/F1"), m("/GroupDocuments.localized/Team/F1")), 0);
    const auto moved = serverChild(team, "F1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(item("/GroupDocuments.localized/Team/F1")->identifier(), moved->docid);
    EXPECT_TRUE(item("/GroupDocuments.localized/Team/F1/F2/c.txt"));
    EXPECT_FALSE(serverChild(space_, "F1"));
    EXPECT_TRUE(presenter_->requests().isEmpty());
}

// Whatever way an editor replaces a file, the result must be the same document: same identifier
// and revision, the new bytes queued for upload, and no delete or rename sent to the server.
TEST_F(MoveTest, EditorSavePatternsKeepTheDocumentAndUploadTheNewBytes) {
    struct Pattern {
        const char* name;
        // An ASSERT inside one of these functions returns only from that function. The loop body
        // then goes on and its own checks run against whatever state was left.
        std::function<void(MoveTest&, const QString& doc)> save;
    };
    const QList<Pattern> patterns = {
        {"temporary file renamed over",
         [](MoveTest& t, const QString& doc) {
             ASSERT_TRUE(writeFile(t.m(doc + ".tmp"), "new bytes 1"));
             ASSERT_EQ(renameAt(t.m(doc + ".tmp"), t.m(doc)), 0);
         }},
        {"hidden temporary renamed over",
         [](MoveTest& t, const QString& doc) {
             // Unlike the other temporaries, this name shares nothing with the document's name, so
             // only the rename itself links the two.
             const QString tmp = kEntry + "/.goutputstream-AB12";
             ASSERT_TRUE(writeFile(t.m(tmp), "new bytes 2"));
             ASSERT_EQ(renameAt(t.m(tmp), t.m(doc)), 0);
         }},
        {"exchange",
         [](MoveTest& t, const QString& doc) {
             const QString tmp = doc + ".swp";
             ASSERT_TRUE(writeFile(t.m(tmp), "new bytes 3"));
             // After the swap the old bytes sit under the temporary name. The unlink that follows
             // must discard only those and not count as deleting the document.
             ASSERT_EQ(exchangeAt(t.m(tmp), t.m(doc)), 0);
             ASSERT_EQ(::unlink(t.m(tmp).toUtf8().constData()), 0);
         }},
        {"backup by rename, then a new file",
         [](MoveTest& t, const QString& doc) {
             // Here the document itself is moved aside and its name is briefly free. The file
             // written next must take over the old identifier, and removing the backup must not
             // reach the server as a delete.
             ASSERT_EQ(renameAt(t.m(doc), t.m(doc + "~")), 0);
             ASSERT_TRUE(writeFile(t.m(doc), "new bytes 4"));
             ASSERT_EQ(::unlink(t.m(doc + "~").toUtf8().constData()), 0);
         }},
    };
    mount();
    int n = 0;
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        // The counter ties each pattern to its bytes: the first one saves doc1.txt and writes "new
        // bytes 1", the second doc2.txt and "new bytes 2". Reordering the list without renumbering
        // the texts breaks the comparison.
        const QString name = QStringLiteral("doc%1.txt").arg(++n);
        const ZTItemPtr doc = addServerFile(name, "old bytes");
        const QString docid = doc->identifier(), rev = doc->rev();
        const QString path = kEntry + "/" + name;
        // Read before the save, so a scheduler run started during the save itself still counts as
        // a new one.
        const int runs = schedulerRuns_.load();
        p.save(*this, path);
        const QByteArray expected = QByteArray("new bytes ") + QByteArray::number(n);
        ASSERT_TRUE(waitForUploading(path));
        const ZTItemPtr saved = item(path);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->identifier(), docid);
        // The revision stays the one known before the save, even though the local content has
        // already changed.
        EXPECT_EQ(saved->rev(), rev);
        EXPECT_EQ(fileBytes(m(path)), expected);
        EXPECT_EQ(saved->syncState(), SyncStateUploading);
        ASSERT_TRUE(saved->ztFileUpload());
        EXPECT_EQ(saved->ztFileUpload()->identifier(), docid);
        // The bytes are checked twice: through the mount, as a program reads them, and here in the
        // copy that the upload record points to.
        EXPECT_EQ(fileBytes(saved->ztFileUpload()->backupPath()), expected);
        EXPECT_TRUE(waitFor([&] { return schedulerRuns_.load() > runs; }, 30000));
        EXPECT_EQ(serverName(docid), name);  // untouched until the upload
        QStringList names;
        for (const ZTItemPtr& c : item(kEntry)->child()) names << c->name();
        // The filter matches substrings, so a leftover such as doc1.txt.tmp or doc1.txt~ would
        // raise the count above 1.
        EXPECT_EQ(names.filter(name).size(), 1) << names.join(",").toStdString();
    }
    EXPECT_EQ(server_.requestCount("file", "delete"), 0);
    EXPECT_EQ(server_.requestCount("file", "rename"), 0);
}

TEST_F(MoveTest, ReplacementsThatAreRefused) {
    const ZTItemPtr viewOnly = addServerFile("view.txt", "keep");
    viewOnly->setAttrbute(0x40);
    commit();
    const ZTItemPtr x = addServerFolder("X");
    const ZTItemPtr y = addServerFolder("Y");
    const ZTItemPtr full = addServerFolder("Full");
    addServerFile("in.txt", "in", kEntry + "/Full");
    mount();
    ASSERT_TRUE(writeFile(m(kEntry + "/new.txt"), "new"));
    EXPECT_EQ(renameAt(m(kEntry + "/new.txt"), m(kEntry + "/view.txt")), EACCES);
    EXPECT_EQ(fileBytes(m(kEntry + "/view.txt")), "keep");
    // A refused replacement must lose neither side: the target keeps its bytes and the source
    // stays where it was.
    EXPECT_TRUE(item(kEntry + "/new.txt"));

    // A folder onto a folder with contents: refused, nothing deleted.
    EXPECT_EQ(renameAt(m(kEntry + "/X"), m(kEntry + "/Full")), ENOTEMPTY);
    EXPECT_EQ(server_.requestCount("dir", "delete"), 0);
    EXPECT_TRUE(item(kEntry + "/Full/in.txt"));
    // Onto an empty one: it goes, the folder takes its name.
    ASSERT_EQ(renameAt(m(kEntry + "/X"), m(kEntry + "/Y")), 0);
    EXPECT_EQ(serverName(x->identifier()), "Y");
    // The empty name shows that the old Y is gone from the server, while X's identifier lives on
    // under the name Y.
    EXPECT_TRUE(serverName(y->identifier()).isEmpty());
    EXPECT_EQ(item(kEntry + "/Y")->identifier(), x->identifier());

    // Synced items leave the synced folders only into the trash.
    addServerFile("out.txt", "o");
    ASSERT_EQ(::mkdir(m(kEntry + "/loc.swp").toUtf8().constData(), 0755), 0);
    // Three kinds of target give the same ENOENT: a local folder inside the synced one, the root
    // of the mount and a container.
    EXPECT_EQ(renameAt(m(kEntry + "/out.txt"), m(kEntry + "/loc.swp/out.txt")), ENOENT);
    EXPECT_EQ(renameAt(m(kEntry + "/out.txt"), m("/out.txt")), ENOENT);
    EXPECT_EQ(renameAt(m(kEntry + "/out.txt"), m("/MyDocuments.localized/out.txt")), ENOENT);
    EXPECT_TRUE(item(kEntry + "/out.txt"));
    // A local file moved over another local file of a synced folder takes its place.
    ASSERT_TRUE(writeFile(m(kEntry + "/loc.swp/x.txt"), "X"));
    ASSERT_TRUE(writeFile(m(kEntry + "/y.swp"), "Y"));
    ASSERT_EQ(renameAt(m(kEntry + "/loc.swp/x.txt"), m(kEntry + "/y.swp")), 0);
    EXPECT_EQ(fileBytes(m(kEntry + "/y.swp")), "X");
    EXPECT_FALSE(item(kEntry + "/loc.swp/x.txt"));
    ASSERT_TRUE(writeFile(m(kEntry + "/loc.swp/z.txt"), "Z"));
    // The neighbour holds different bytes, so reading "Z" below proves that the content came from
    // the file moved in. Under its ordinary name that file is picked up for upload.
    ASSERT_TRUE(writeFile(m(kEntry + "/z.txt.swp"), "old"));
    ASSERT_EQ(renameAt(m(kEntry + "/loc.swp/z.txt"), m(kEntry + "/z.txt")), 0);
    EXPECT_TRUE(waitForUploading(kEntry + "/z.txt"));
    EXPECT_EQ(fileBytes(m(kEntry + "/z.txt")), "Z");
    // Local items do not become synced records in containers.
    ASSERT_TRUE(writeFile(m(kEntry + "/loc.swp/plain.txt"), "p"));
    // The code is EPERM here, whereas the synced out.txt got ENOENT for the same container.
    EXPECT_EQ(renameAt(m(kEntry + "/loc.swp/plain.txt"), m("/MyDocuments.localized/plain.txt")), EPERM);
    EXPECT_TRUE(item(kEntry + "/loc.swp/plain.txt"));
}

TEST_F(MoveTest, TheTrashOfFileManagersDeletesSyncedItemsOnTheServer) {
    const ZTItemPtr doc = addServerFile("doc.txt", "d");
    addServerFolder("Old");
    mount();
    // As the desktop's trash does it: folders, an info file, then the move.
    for (const QString& d : {"/.Trash-1000", "/.Trash-1000/files", "/.Trash-1000/info"})
        ASSERT_EQ(::mkdir(m(d).toUtf8().constData(), 0700), 0) << d.toStdString();
    ASSERT_TRUE(writeFile(m("/.Trash-1000/info/doc.txt.trashinfo"), "[Trash Info]\n"));
    ASSERT_EQ(renameAt(m(kEntry + "/doc.txt"), m("/.Trash-1000/files/doc.txt")), 0);
    EXPECT_FALSE(serverChild(space_, "doc.txt"));
    EXPECT_FALSE(item(kEntry + "/doc.txt"));
    ASSERT_EQ(renameAt(m(kEntry + "/Old"), m("/.Trash-1000/files/Old")), 0);
    EXPECT_FALSE(serverChild(space_, "Old"));
    // One delete for the document and one for the folder. Writing the info file and creating the
    // trash folders add none.
    EXPECT_EQ(successLogs(LogOpTypeDelete), 2);
    // A folder whose path merely holds the word is no trash.
    addServerFile("keep.txt", "k");
    ASSERT_EQ(::mkdir(m(kEntry + "/MyTrashes.swp").toUtf8().constData(), 0755), 0);
    EXPECT_EQ(renameAt(m(kEntry + "/keep.txt"), m(kEntry + "/MyTrashes.swp/keep.txt")), ENOENT);
    EXPECT_TRUE(serverChild(space_, "keep.txt"));
}

TEST_F(MoveTest, LockedFolderDialogBothAnswers) {
    const ZTItemPtr folder = addServerFolder("Locked");
    const ZTItemPtr target = addServerFolder("Target");
    const ZTItemPtr file = addServerFile("held.txt", "h", kEntry + "/Locked");
    server_.withState([&](docserver::DocState& s) {
        // The lock is on the file inside, not on the folder being moved, so the question can only
        // come from looking at the folder's contents. The pointer is used unchecked because the
        // file was added just above.
        docserver::Entry* e = s.entry(file->identifier());
        e->lockedBy = "bob";
        e->lockerId = "someone-else";
    });
    addServerFolder("Free");
    mount();

    // The answer has to be in place before the rename starts, since the call blocks until the
    // dialog is answered. The second button cancels: ECANCELED, and no move request is sent.
    presenter_->setResponse(AlertResponse{kAlertSecondButtonReturn, false});
    EXPECT_EQ(renameWhilePumping(m(kEntry + "/Locked"), m(kEntry + "/Target/Locked")), ECANCELED);
    ASSERT_EQ(presenter_->count(), 1);
    const AlertRequest question = presenter_->requests().first();
    EXPECT_EQ(question.kind, AlertRequest::Kind::Question);
    EXPECT_EQ(question.buttons.size(), 2);
    EXPECT_TRUE(question.informative.contains("Locked"));
    EXPECT_EQ(server_.requestCount("dir", "move"), 0);
    EXPECT_TRUE(item(kEntry + "/Locked"));

    // Going on: the server is asked; this one refuses to move locked files.
    presenter_->clear();
    presenter_->setResponse(AlertResponse{kAlertFirstButtonReturn, false});
    EXPECT_EQ(renameWhilePumping(m(kEntry + "/Locked"), m(kEntry + "/Target/Locked")), ENOTSUP);
    // The total is 1 because the cancelled attempt sent nothing.
    EXPECT_EQ(server_.requestCount("dir", "move"), 1);
    // The log entry names the target folder and the item, joined by a bar, and failed moves are
    // logged under the upload type.
    EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "/Target|Locked"));

    // No locks, no dialog.
    presenter_->clear();
    ASSERT_EQ(renameWhilePumping(m(kEntry + "/Free"), m(kEntry + "/Target/Free")), 0);
    EXPECT_EQ(presenter_->count(), 0);
    EXPECT_TRUE(serverChild(target->identifier(), "Free"));
}

TEST_F(MoveTest, ServerRefusalsAndBusyItems) {
    mount();
    struct Case {
        qint64 code;
        std::optional<QString> cause;
        QString shown;
    };
    // In the first case the alert must show "Bob", the part of the cause before the parenthesis.
    // Its expected text also contains r1.txt, so this case has to stay first in the list.
    const QList<Case> renames = {
        {403031, QStringLiteral("locked by Bob(bob)"), descriptionOf(ErrorMessage::errorForLockRenameFile("r1.txt", "Bob"))},
        {403002, std::nullopt, descriptionOf(ErrorMessage::errorForRenameDocForbidden())},
        {403171, std::nullopt, descriptionOf(ErrorMessage::errorForRenameUserFrozen())},
    };
    int n = 0;
    for (const Case& c : renames) {
        SCOPED_TRACE(c.code);
        const QString name = QStringLiteral("r%1.txt").arg(++n);
        addServerFile(name, "r");
        presenter_->clear();
        Fault fault = Fault::error(c.code, "no");
        fault.causemsg = c.cause;
        server_.setFault("file", "rename", fault);
        // Each case can reuse the same target, because a refused rename leaves that name free.
        EXPECT_EQ(renameAt(m(kEntry + "/" + name), m(kEntry + "/renamed.txt")), EPERM);
        ASSERT_EQ(presenter_->count(), 1);
        EXPECT_EQ(descriptionOf(presenter_->requests().first().error), c.shown);
        // The failed entry carries the name that was asked for, not the one the file still has.
        EXPECT_TRUE(failedLogs(LogOpTypeRename).contains(kEntry + "|renamed.txt"));
        EXPECT_TRUE(item(kEntry + "/" + name));
    }
    server_.clearFaults();

    // Server move refused: ENOTSUP with the alert.
    addServerFolder("Dest");
    addServerFile("m.txt", "m");
    server_.setFault("file", "move", Fault::error(403172, "no"));
    presenter_->clear();
    // Called directly on the main thread, so the rename must return without waiting for the main
    // loop, although an alert is presented.
    EXPECT_EQ(renameAt(m(kEntry + "/m.txt"), m(kEntry + "/Dest/m.txt")), ENOTSUP);
    ASSERT_EQ(presenter_->count(), 1);
    EXPECT_EQ(descriptionOf(presenter_->requests().first().error), descriptionOf(ErrorMessage::errorForMoveDocFrozen()));
    EXPECT_TRUE(item(kEntry + "/m.txt"));
    server_.clearFaults();

    // Uploading: a move is refused, a rename of a file goes on.
    const ZTItemPtr busy = addServerFile("busy.txt", "b");
    // The state is set by hand, so the file counts as uploading without any new content having
    // been written.
    busy->setSyncState(SyncStateUploading);
    commit();
    EXPECT_EQ(renameAt(m(kEntry + "/busy.txt"), m(kEntry + "/Dest/busy.txt")), EPERM);
    EXPECT_TRUE(failedLogs(LogOpTypeUpload).contains(kEntry + "/Dest|busy.txt"));
    EXPECT_EQ(renameAt(m(kEntry + "/busy.txt"), m(kEntry + "/busy2.txt")), 0);
    EXPECT_EQ(serverName(busy->identifier()), "busy2.txt");

    // Never uploaded: renamed and moved without a server call.
    ASSERT_TRUE(writeFile(m(kEntry + "/fresh.txt"), ""));
    // Cleared after the file is created, so the zero below covers just the rename and the move.
    server_.clearLog();
    ASSERT_EQ(renameAt(m(kEntry + "/fresh.txt"), m(kEntry + "/fresh2.txt")), 0);
    ASSERT_EQ(renameAt(m(kEntry + "/fresh2.txt"), m(kEntry + "/Dest/fresh2.txt")), 0);
    EXPECT_EQ(server_.requests("file").size(), 0);
    EXPECT_EQ(item(kEntry + "/Dest/fresh2.txt")->path(), "local");

    // Containers cannot be renamed.
    presenter_->clear();
    // The refusal is not silent: besides EPERM, exactly one alert is presented.
    EXPECT_EQ(renameAt(m("/MyDocuments.localized"), m("/Mine.localized")), EPERM);
    EXPECT_EQ(presenter_->count(), 1);
}

}  // namespace
