// Drive uploads end to end against the fake server: the scheduler takes a
// record, the uploader runs the protocol, the failure handling decides the
// endings; resume, changed files, conflicts and conflict copies.
#include "drive/store/ZTLog.h"
#include "drive/transfer/ZTFileUploader.h"
#include "tests/drive/transfer/TransferFixture.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace zt;
using namespace zt::docserver;
using zt::test::TransferFixture;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

class FileUploaderTest : public TransferFixture {
protected:
    // Rows pile up during a test, so a test with several uploads compares the count before and
    // after each one.
    QList<std::shared_ptr<ZTLog>> logs() {
        QList<std::shared_ptr<ZTLog>> out;
        for (const auto& o : ctx_->fetch(objectstore::FetchRequest("ZTLog")))
            if (auto l = std::dynamic_pointer_cast<ZTLog>(o)) out << l;
        return out;
    }
};

TEST_F(FileUploaderTest, NewFileGoesUpInPartsAndTheItemIsSynchronized) {
    // With 4 MiB parts this makes two full parts and a rest: 9,000,000 - 2 x 4,194,304 = 611,392
    // bytes.
    const QByteArray bytes = test::pattern(9000000, 1);
    addLocalFile("report.bin", bytes);
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverContent("report.bin"), bytes);
    EXPECT_EQ(serverCount("report.bin"), 1);
    const ZTItemPtr i = item(kEntry + "/report.bin");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->syncState(), SyncStateLocal);
    // Once synchronized, the item is known by its server identifier and its path is null.
    EXPECT_TRUE(i->path().isNull());
    EXPECT_FALSE(i->identifier().isEmpty());
    const auto r = recordOf(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), TransferStatusDone);
    // The upload id is what a resume relies on, so a finished record must not keep it.
    EXPECT_TRUE(r->uploadid().isEmpty());
    // Three parts; the last one 611,392 bytes long in the part list.
    const QJsonObject parts = server_.requests("file", "oscompleteupload").last().body.toObject().value("partinfo").toObject();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts.value("3").toArray().at(1).toInteger(), 611392);
    EXPECT_FALSE(parts.contains("file"));
    EXPECT_EQ(server_.requestCount("oss", "PUT"), 3);
    // New document: the name goes out, and "client_mtime" is a number.
    const QJsonObject init = server_.requests("file", "osinitmultiupload").last().body.toObject();
    EXPECT_EQ(init.value("name").toString(), "report.bin");
    // For a new document docid names the parent, here the space; for an edited one it names the
    // document itself.
    EXPECT_EQ(init.value("docid").toString(), space_);
    EXPECT_TRUE(init.value("client_mtime").isDouble());
    EXPECT_TRUE(badges().contains(kEntry + "/report.bin local"));
    const auto rows = logs();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->opType(), LogOpTypeUpload);
}

TEST_F(FileUploaderTest, InstantUploadWhenTheServerHasTheBytes) {
    const QByteArray bytes = test::pattern(500000, 2);
    // The same bytes under another name are enough: the server matches on content, so no upload is
    // opened and no part is sent.
    server_.withState([&](DocState& s) { s.addFile(space_, "elsewhere.bin", bytes); });
    addLocalFile("copy.bin", bytes);
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverContent("copy.bin"), bytes);
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), 0);
    const QJsonObject dup = server_.requests("file", "dupload").last().body.toObject();
    // The digest goes out in upper-case hex, while the test helper returns it in another form,
    // hence the conversion.
    EXPECT_EQ(dup.value("md5").toString(), QString::fromLatin1(test::md5Hex(bytes).toUpper()));
    EXPECT_EQ(dup.value("ondup").toInt(), 3);
    const ZTItemPtr i = item(kEntry + "/copy.bin");
    EXPECT_EQ(i->syncState(), SyncStateLocal);
    EXPECT_EQ(recordOf(i)->status(), TransferStatusDone);
    ASSERT_EQ(logs().size(), 1);
    EXPECT_EQ(logs()[0]->opType(), LogOpTypeInstantUpload);
}

TEST_F(FileUploaderTest, DecomposedNameGoesOutComposed) {
    // The two bytes are the combining acute accent after a plain "e". The name sent must hold the
    // single composed letter instead, or the server would see a different name.
    const QString decomposed = QString::fromUtf8("cafe\xCC\x81.txt");
    addLocalFile(decomposed, "x");
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(server_.requests("file", "osinitmultiupload").last().body.toObject().value("name").toString(),
              decomposed.normalized(QString::NormalizationForm_C));
}

TEST_F(FileUploaderTest, EditedDocumentGetsANewRevision) {
    QString docid;
    const QByteArray bytes = test::pattern(5 * kMiB, 3);
    const ZTItemPtr i = addEditedDocument("doc.bin", "old", bytes, &docid);
    // Read before the upload, because the item receives its new revision when the upload finishes.
    // The old value must go out as editedrev, which tells the server which revision the edits are
    // based on.
    const QString oldRev = i->rev();
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverContent("doc.bin"), bytes);
    EXPECT_EQ(serverCount("doc.bin"), 1);
    const QJsonObject init = server_.requests("file", "osinitmultiupload").last().body.toObject();
    EXPECT_EQ(init.value("docid").toString(), docid);
    EXPECT_EQ(init.value("editedrev").toString(), oldRev);
    const ZTItemPtr after = item(kEntry + "/doc.bin");
    EXPECT_NE(after->rev(), oldRev);
    EXPECT_EQ(after->identifier(), docid);
}

TEST_F(FileUploaderTest, EmptyButReadableFileIsSentEmpty_MissingFileIsNotSent) {
    addLocalFile("empty.txt", "");
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverCount("empty.txt"), 1);
    // An empty file completes without any part being sent to storage, yet the document must exist
    // on the server.
    EXPECT_EQ(server_.requestCount("oss", "PUT"), 0);

    const ZTItemPtr gone = addEditedDocument("gone.txt", "server bytes", "local");
    // A missing file must not be taken for an empty one, or the upload would replace the server's
    // bytes with nothing. The record stays active and no upload request goes out.
    QFile::remove(gone->backupPath());
    // Drops the requests made for empty.txt, so the zero counts below speak for the missing file
    // alone.
    server_.clearLog();
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), 0);
    EXPECT_EQ(server_.requestCount("file", "dupload"), 0);
    EXPECT_EQ(serverContent("gone.txt"), "server bytes");
    EXPECT_EQ(recordOf(item(kEntry + "/gone.txt"))->status(), TransferStatusActive);
}

TEST_F(FileUploaderTest, FailureEndings) {
    // Each row sets one answer to the request that opens the upload, and lists the endings to
    // expect. An answer with an error code is final: it fails the record with an alert, a badge
    // and a log row, except for 403014, which counts as done. An answer without such a code, like
    // the 502 page, leaves the record queued and tells the user nothing.
    struct Case {
        const char* name;
        Fault fault;
        qint64 status;
        qint64 state;  // -1: not checked
        int alerts;
        bool failedBadge;
        int failedRows;
    } cases[] = {
        {"403002", Fault::error(403002, "no right"), TransferStatusFailed, SyncStateUnsynchronized, 1, true, 1},
        {"403171", Fault::error(403171), TransferStatusFailed, SyncStateUnsynchronized, 1, true, 1},
        {"403181", Fault::error(403181), TransferStatusFailed, SyncStateUnsynchronized, 1, true, 1},
        {"other code", Fault::error(403999, "odd"), TransferStatusFailed, SyncStateUnsynchronized, 1, true, 1},
        {"403014 counts as done", Fault::error(403014), TransferStatusDone, SyncStateLocal, 0, false, 0},
        {"502 queues again", Fault::httpStatus(502, "<html/>"), TransferStatusActive, -1, 0, false, 0},
        {"error page without errcode", Fault::httpStatus(403, "<Error/>"), TransferStatusActive, -1, 0, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("f%1.txt").arg(++n);
        // The name is part of the content, so no two cases share bytes and an instant upload
        // cannot bypass the request that is meant to fail.
        const ZTItemPtr i = addLocalFile(name, "content " + name.toUtf8());
        presenter_->clear();
        {
            // Badge changes are recorded under this mutex, so clearing them takes it too.
            std::lock_guard l(badgeMutex_);
            badges_.clear();
        }
        const int rowsBefore = int(logs().size());
        server_.setFault("file", "osinitmultiupload", c.fault);
        ASSERT_TRUE(runUploads());
        server_.clearFaults();
        const auto r = recordOf(i);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status(), c.status);
        if (c.state >= 0) EXPECT_EQ(item(kEntry + "/" + name)->syncState(), c.state);
        // Alerts can arrive after runUploads has returned. With none expected, the wait ends at
        // once.
        test::waitFor([&] { return presenter_->count() >= c.alerts; }, 5000);
        EXPECT_EQ(presenter_->count(), c.alerts);
        EXPECT_EQ(badges().contains(kEntry + "/" + name + " failed"), c.failedBadge);
        EXPECT_EQ(int(logs().size()) - rowsBefore, c.failedRows);
        // Not retaken while it waits for the user or counts as done.
        if (c.status != TransferStatusActive) {
            r->setStatus(c.status);
        } else {
            r->setStatus(TransferStatusFailed);  // out of the way of the next case
            commit();
        }
    }
}

TEST_F(FileUploaderTest, SizeLimitShowsTheLimitText) {
    const ZTItemPtr i = addLocalFile("big.txt", "x");
    Fault f = Fault::error(403070, "too big");
    // The limit is 2^30 = 1,073,741,824 bytes, which the message must show as "1 GB", so it is
    // formatted in binary units.
    f.detail = QJsonObject{{"file_limit_size", qint64(1) << 30}};
    server_.setFault("file", "osinitmultiupload", f);
    ASSERT_TRUE(runUploads());
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() >= 1; }, 5000));
    const AlertRequest a = presenter_->requests().first();
    EXPECT_TRUE(a.showsSuppressionButton);
    // Joins both texts, so the check holds whichever of them carries the limit.
    const QString text = a.error.localizedDescription() + a.error.localizedRecoverySuggestion();
    EXPECT_TRUE(text.contains("1 GB")) << text.toStdString();
    EXPECT_EQ(recordOf(i)->status(), TransferStatusFailed);
}

TEST_F(FileUploaderTest, AuthenticationPageAlert) {
    const ZTItemPtr i = addLocalFile("auth.txt", "x");
    server_.setFault("file", "osinitmultiupload", Fault::error(403179));
    ASSERT_TRUE(runUploads());
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() >= 1; }, 5000));
    const AlertRequest a = presenter_->requests().first();
    // This code gets an alert of its own kind, with a page address holding the user id and
    // language. The record and item still end as in an ordinary failure.
    EXPECT_EQ(a.kind, AlertRequest::Kind::Authenticate);
    EXPECT_TRUE(a.url.startsWith("http://127.0.0.1/#/auth?userid=" + user_));
    EXPECT_TRUE(a.url.contains("&lang="));
    EXPECT_EQ(recordOf(i)->status(), TransferStatusFailed);
    EXPECT_EQ(item(kEntry + "/auth.txt")->syncState(), SyncStateUnsynchronized);
}

TEST_F(FileUploaderTest, SessionEndingCodeQuitsAndKeepsTheEditsUnsent) {
    const ZTItemPtr i = addEditedDocument("s.txt", "old", "new");
    // Unlike the failure codes above, this one ends the session: one alert without a suppression
    // button, then termination. The record stays active, so the edits are still queued.
    server_.setFault("file", "osinitmultiupload", Fault::error(401033));
    ASSERT_TRUE(runUploads());
    ASSERT_TRUE(test::waitFor([&] { return control_->terminations.load() == 1; }, 5000));
    EXPECT_EQ(presenter_->count(), 1);
    EXPECT_FALSE(presenter_->requests().first().showsSuppressionButton);
    EXPECT_EQ(recordOf(i)->status(), TransferStatusActive);
    // Not a state the cleanup at quit deletes.
    const qint64 state = item(kEntry + "/s.txt")->syncState();
    EXPECT_TRUE(state == SyncStateUploading || state == SyncStatePendingUpload) << state;
}

TEST_F(FileUploaderTest, OfflineOnlyQueuesAgain) {
    const ZTItemPtr i = addLocalFile("off.txt", "x");
    // The same code fails the record in the table above. With the network reported as down, it
    // must queue again without an alert.
    server_.setFault("file", "osinitmultiupload", Fault::error(403171));
    net::setNetworkAvailableProbe([] { return false; });
    ASSERT_TRUE(runUploads());
    // An empty function removes the probe, which would otherwise make later tests appear offline.
    net::setNetworkAvailableProbe({});
    EXPECT_EQ(recordOf(i)->status(), TransferStatusActive);
    EXPECT_EQ(presenter_->count(), 0);
}

TEST_F(FileUploaderTest, RefusedStorageCompletionDoesNotFinish) {
    const ZTItemPtr i = addLocalFile("half.bin", test::pattern(100000, 4));
    // The parts have arrived, but storage refuses to join them. The final osendupload request must
    // then not be sent, or the server would be told that an incomplete object is finished.
    server_.setFault("oss", "POST", Fault::httpStatus(400, "<Error><Code>InvalidPart</Code></Error>"));
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(server_.requestCount("file", "osendupload"), 0);
    EXPECT_EQ(serverCount("half.bin"), 0);
    EXPECT_EQ(recordOf(i)->status(), TransferStatusActive);
    EXPECT_NE(item(kEntry + "/half.bin")->syncState(), SyncStateLocal);
}

TEST_F(FileUploaderTest, PauseThenResumeSendsOnlyTheMissingParts) {
    const QByteArray bytes = test::pattern(13 * kMiB, 5);  // 4 parts of 4 MiB
    const ZTItemPtr i = addLocalFile("resume.bin", bytes);
    // Parts 1 and 2 pass, and the PUT for part 3 stalls once. The test can then pause at a known
    // point.
    server_.setFault("oss", "PUT", [] {
        Fault f = Fault::stall();
        f.after = 2;
        f.times = 1;
        return f;
    }());
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    // Starts the scheduler on its own queue without waiting for it, so the test can step in while
    // the third PUT hangs.
    m->uploadQueue().async([m] { m->getIsUploadingAndStartUpload(); });
    ASSERT_TRUE(test::waitFor([&] { return server_.requestCount("oss", "PUT") >= 3; }, 30000));
    // The transfer window's pause: status 1, then the step is cancelled.
    const std::shared_ptr<ZTUploadTask> uploader = m->currentUploader();
    ASSERT_TRUE(uploader);
    // Committed before the uploader is stopped, so the record already reads as paused when the
    // cancelled step ends and is not queued again as active.
    recordOf(i)->setStatus(TransferStatusPaused);
    commit();
    uploader->pause();
    // The array empties when the uploader has left it, and the empty sync then lets queued
    // follow-up work finish before the record is read.
    ASSERT_TRUE(test::waitFor([m] { return m->uploadArrayIsEmpty(); }, 30000));
    m->uploadQueue().sync([] {});
    server_.releaseStalls();
    auto r = recordOf(i);
    EXPECT_EQ(r->status(), TransferStatusPaused);
    EXPECT_EQ(r->uploadPartIndex(), 2);
    EXPECT_FALSE(r->uploadid().isEmpty());
    EXPECT_EQ(serverCount("resume.bin"), 0);

    server_.clearLog();
    // The scheduler passes over a paused record, so it has to be made active before the run can
    // resume it.
    r->setStatus(TransferStatusActive);
    commit();
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverContent("resume.bin"), bytes);
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), 0);
    EXPECT_EQ(server_.requestCount("oss", "PUT"), 2);  // parts 3 and 4
}

TEST_F(FileUploaderTest, ResumeAfterTheFileChangedStartsOver) {
    const QByteArray first = test::pattern(9 * kMiB, 6);
    const ZTItemPtr i = addLocalFile("changed.bin", first);
    // One part passes and the second stalls, so the record holds an upload id and one finished
    // part of the first content.
    server_.setFault("oss", "PUT", [] {
        Fault f = Fault::stall();
        f.after = 1;
        f.times = 1;
        return f;
    }());
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    m->uploadQueue().async([m] { m->getIsUploadingAndStartUpload(); });
    ASSERT_TRUE(test::waitFor([&] { return server_.requestCount("oss", "PUT") >= 2; }, 30000));
    m->currentUploader()->pause();
    ASSERT_TRUE(test::waitFor([m] { return m->uploadArrayIsEmpty(); }, 30000));
    m->uploadQueue().sync([] {});
    server_.releaseStalls();
    ASSERT_FALSE(recordOf(i)->uploadid().isEmpty());
    // Saved again with other bytes of the same length: the old parts must not be used.
    const QByteArray second = test::pattern(9 * kMiB, 7);
    test::writeFile(i->backupPath(), second);
    // The record was never set to paused, so this run takes it again without a status change.
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverContent("changed.bin"), second);
    EXPECT_EQ(serverCount("changed.bin"), 1);
}

TEST_F(FileUploaderTest, EditConflictThenConflictCopy) {
    const ZTItemPtr i = addEditedDocument("plan.docx", "v1", "my edits");
    // Moves the server's revision past the one the item was edited from, which makes the coming
    // upload a conflict.
    server_.withState([&](DocState& s) { s.updateFile(i->identifier(), "someone else's v2"); });
    ASSERT_TRUE(runUploads());
    const QString copyPath =
        ZTFileCacheManager::conflictDisplayPath(kEntry + "/plan.docx", "Alice", QDate::currentDate());
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() >= 1; }, 5000));
    EXPECT_EQ(presenter_->requests().first().kind, AlertRequest::Kind::Conflict);
    EXPECT_EQ(presenter_->requests().first().url, copyPath);
    const ZTItemPtr conflicted = item(kEntry + "/plan.docx");
    EXPECT_TRUE(conflicted->hasConflict());
    // The record counts as done although nothing replaced the server's document. The edits wait
    // for the conflict copy and are not sent to the original again.
    EXPECT_EQ(recordOf(conflicted)->status(), TransferStatusDone);
    EXPECT_EQ(serverContent("plan.docx"), "someone else's v2");

    // The 6 s pass makes the copy, which goes up as a new document.
    ZTFileCacheManager::sharedInstance()->findOpenFile();
    const ZTItemPtr copy = item(copyPath);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->attrbute(), 1024);
    EXPECT_FALSE(item(kEntry + "/plan.docx")->hasConflict());
    ASSERT_TRUE(runUploads());
    const QString copyName = copyPath.mid(copyPath.lastIndexOf('/') + 1);
    EXPECT_EQ(serverContent(copyName), "my edits");
    EXPECT_EQ(serverContent("plan.docx"), "someone else's v2");
}

TEST_F(FileUploaderTest, AStuckRecordDoesNotHoldTheOthersBack) {
    const ZTItemPtr stuck = addLocalFile("stuck.txt", "a");
    const ZTItemPtr next = addLocalFile("next.txt", "b");
    // The reply is a successful status with a body that cannot be read, so the upload ends without
    // a result and without a failure, and its record remains active.
    server_.setFault("file", "osoption", Fault::malformed("<html/>", 200));  // yields nothing, no failure
    ASSERT_TRUE(runUploads());
    server_.clearFaults();
    EXPECT_EQ(recordOf(stuck)->status(), TransferStatusActive);
    // Both records are active now and the fault is gone. The run must take next.txt, not stuck.txt
    // again, or a record that keeps ending this way would block the queue.
    ASSERT_TRUE(runUploads());
    EXPECT_EQ(serverCount("next.txt"), 1);
    EXPECT_EQ(serverCount("stuck.txt"), 0);
}

}  // namespace
