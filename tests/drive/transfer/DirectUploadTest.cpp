// Direct uploads of local files and folders against the fake server: the
// folder walk, the one-at-a-time queue, name clashes both ways, resume,
// missing and odd sources.
#include "drive/store/ZTDirectUpload.h"
#include "drive/transfer/ZTDirectUploader.h"
#include "drive/transfer/ZTDirectUploaderManager.h"
#include "tests/drive/transfer/TransferFixture.h"

#include <QFile>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zt;
using namespace zt::docserver;
using zt::test::TransferFixture;

namespace {

class DirectUploadTest : public TransferFixture {
protected:
    // The order matters because the manager is shared between tests. Pausing first stops further
    // work, and releasing the stalls lets a blocked request return. The empty sync calls wait for
    // blocks already queued, before and after the task has gone. The shared pointers are then
    // cleared, so that the next test does not start with an uploader tied to this test's server
    // and store.
    void TearDown() override {
        ZTDirectUploaderManager* q = ZTDirectUploaderManager::sharedInstance();
        if (auto u = q->currentUploader()) u->pause();
        server_.releaseStalls();
        ZTFileCacheManager::sharedInstance()->backgroundQueue().sync([] {});
        test::waitFor([q] { return !q->uploadtask(); }, 20000);
        ZTFileCacheManager::sharedInstance()->backgroundQueue().sync([] {});
        q->setCurrentUploader(nullptr);
        q->setUploadtask(nullptr);
        TransferFixture::TearDown();
    }

    QList<std::shared_ptr<ZTDirectUpload>> records() {
        QList<std::shared_ptr<ZTDirectUpload>> out;
        for (const auto& o : ctx_->fetch(objectstore::FetchRequest("ZTDirectUpload")))
            if (auto r = std::dynamic_pointer_cast<ZTDirectUpload>(o)) {
                // Re-reads the stored values, since uploads change the status on other threads and
                // callers poll this list for those changes.
                ctx_->refresh(r, true);
                out << r;
            }
        return out;
    }

    // Queues path from a worker thread (the walk may wait for a dialog),
    // pumping the main loop meanwhile.
    void queuePath(const QString& path, const QString& parent) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            ZTDirectUploaderManager::sharedInstance()->processDircetUploadWithPath(path, parent);
            done = true;
        });
        // Waits on the flag before joining: a join on its own would block the main thread, and a
        // dialog raised by the walk could not be answered.
        ASSERT_TRUE(test::waitFor([&] { return done.load(); }, 60000));
        t.join();
        dispatch::globalQueue().sync([] {});
    }

    // Runs the queue until no record waits and none is in flight.
    bool drain() {
        // The polling condition also drives the queue. While a task is in flight it just waits;
        // otherwise it looks for an active record, starts the next upload and polls again. With
        // two active records, the second is started in a later poll, after the first task has
        // gone. Paused, failed and folder records do not count as waiting, so they cannot hold
        // this up. The result is false when 60 seconds pass first.
        ZTDirectUploaderManager* q = ZTDirectUploaderManager::sharedInstance();
        dispatch::Queue& bg = ZTFileCacheManager::sharedInstance()->backgroundQueue();
        return test::waitFor(
            [&] {
                if (q->uploadtask()) return false;
                bool waiting = false;
                for (const auto& r : records()) waiting = waiting || r->status() == TransferStatusActive;
                if (!waiting) return true;
                q->checkDirectUploadTask();
                bg.sync([] {});
                return false;
            },
            60000);
    }

    // Returns null when no entry has that path. The pointer leads into the server's own state and
    // is used after withState has returned, so call this when no upload is running.
    const Entry* serverAt(const QString& namePath) {
        const Entry* out = nullptr;
        server_.withState([&](DocState& s) { out = s.entryAtNamePath(user_, namePath); });
        return out;
    }
    // A missing entry and an entry without a stored object both give empty bytes. Compare with
    // non-empty content to prove that a file arrived.
    QByteArray serverBytes(const QString& namePath) {
        QByteArray out;
        server_.withState([&](DocState& s) {
            if (const Entry* e = s.entryAtNamePath(user_, namePath)) out = s.object(e->objectKey).value_or("");
        });
        return out;
    }
};

TEST_F(DirectUploadTest, ATreeOfFoldersAndFilesArrives) {
    QTemporaryDir local;
    const QString src = local.filePath("src");
    ASSERT_TRUE(QDir().mkpath(src + "/sub/deeper"));
    ASSERT_TRUE(QDir().mkpath(src + "/empty"));
    // Large enough to need several parts, with three bytes past the last full MiB so that the
    // final part has an odd length.
    const QByteArray big = test::pattern(9 * 1024 * 1024 + 3, 8);
    test::writeFile(src + "/a.txt", "alpha");
    test::writeFile(src + "/sub/b.bin", big);
    test::writeFile(src + "/sub/deeper/c.txt", "gamma");
    test::writeFile(src + "/.DS_Store", "junk");
    test::writeFile(src + "/sub/a.DSb.txt", "junk");
    // Opening a pipe for reading can block until a writer appears, so the walk has to pass it
    // over.
    ASSERT_EQ(::mkfifo((src + "/sub/pipe").toLocal8Bit().constData(), 0600), 0);
    // The link leads from src/sub back to src. Following it would repeat src/sub/loop/sub/loop
    // without end.
    ASSERT_EQ(::symlink("..", (src + "/sub/loop").toLocal8Bit().constData()), 0);
    queuePath(src, space_);
    // Each folder's entries are walked by a block of their own: wait for all records.
    ASSERT_TRUE(test::waitFor([&] { return records().size() >= 7; }, 30000)) << records().size();
    // Draining has to wait for the seven records, four folders and three files. It succeeds as
    // soon as nothing is waiting, which can also be true while the walk is still adding records.
    ASSERT_TRUE(drain());

    EXPECT_EQ(serverBytes("Alice/src/a.txt"), "alpha");
    EXPECT_EQ(test::md5Hex(serverBytes("Alice/src/sub/b.bin")), test::md5Hex(big));
    EXPECT_EQ(serverBytes("Alice/src/sub/deeper/c.txt"), "gamma");
    ASSERT_TRUE(serverAt("Alice/src/empty"));
    EXPECT_TRUE(serverAt("Alice/src/empty")->isDir);
    EXPECT_FALSE(serverAt("Alice/src/.DS_Store"));
    EXPECT_FALSE(serverAt("Alice/src/sub/a.DSb.txt"));
    EXPECT_FALSE(serverAt("Alice/src/sub/pipe"));
    EXPECT_FALSE(serverAt("Alice/src/sub/loop/sub"));  // the link back up was not walked again
    int folders = 0, files = 0;
    for (const auto& r : records()) {
        // Folder records carry a status of their own instead of the done status, so they are
        // counted apart from the files.
        if (r->status() == TransferStatusFolder) ++folders;
        else {
            ++files;
            EXPECT_EQ(r->status(), TransferStatusDone) << r->backupPath().toStdString();
        }
    }
    EXPECT_EQ(folders, 4);  // src, sub, deeper, empty
    EXPECT_EQ(files, 3);
    EXPECT_EQ(presenter_->count(), 0);
}

TEST_F(DirectUploadTest, TheSameFileTwiceIsUploadedInTurn) {
    QTemporaryDir local;
    test::writeFile(local.filePath("twice.txt"), "two");
    queuePath(local.filePath("twice.txt"), space_);
    queuePath(local.filePath("twice.txt"), space_);
    // Queuing the same path again adds a second record; it is not merged with the waiting one.
    ASSERT_EQ(records().size(), 2);
    ASSERT_TRUE(drain());
    // The second meets the first under the same name and asks; the rename
    // (the scripted first button) sends it under the suggested name.
    EXPECT_EQ(presenter_->count(), 1);
    EXPECT_EQ(serverBytes("Alice/twice.txt"), "two");
    EXPECT_EQ(serverBytes("Alice/twice (1).txt"), "two");
    for (const auto& r : records()) EXPECT_EQ(r->status(), TransferStatusDone);
}

TEST_F(DirectUploadTest, FileNameClashOverwriteOrRename) {
    server_.withState([&](DocState& s) { s.addFile(space_, "clash.txt", "server"); });
    QTemporaryDir local;
    test::writeFile(local.filePath("clash.txt"), "mine, overwritten");
    presenter_->setResponse({kAlertSecondButtonReturn, false});  // "覆盖"
    queuePath(local.filePath("clash.txt"), space_);
    ASSERT_TRUE(drain());
    ASSERT_EQ(presenter_->count(), 1);
    EXPECT_EQ(presenter_->requests()[0].kind, AlertRequest::Kind::Question);
    EXPECT_EQ(serverBytes("Alice/clash.txt"), "mine, overwritten");
    // The overwrite choice reaches the server as ondup 3 in the request that opens the upload.
    EXPECT_EQ(server_.requests("file", "osinitmultiupload").last().body.toObject().value("ondup").toInt(), 3);

    presenter_->clear();
    presenter_->setResponse({kAlertFirstButtonReturn, false});  // "重命名"
    // New content lets the two outcomes be told apart: the first upload must stay under the old
    // name and this one must appear under the numbered name.
    test::writeFile(local.filePath("clash.txt"), "mine, renamed");
    queuePath(local.filePath("clash.txt"), space_);
    ASSERT_TRUE(drain());
    EXPECT_EQ(serverBytes("Alice/clash.txt"), "mine, overwritten");
    EXPECT_EQ(serverBytes("Alice/clash (1).txt"), "mine, renamed");
}

TEST_F(DirectUploadTest, AWaitingDialogIsNeverStartedTwice) {
    server_.withState([&](DocState& s) { s.addFile(space_, "wait.txt", "server"); });
    QTemporaryDir local;
    test::writeFile(local.filePath("wait.txt"), "x");
    ZTItemManager* items = items_.get();
    // Creates the record without queuePath, because that helper runs the main loop and would let
    // the dialog be answered too early. The plain join keeps the loop still.
    std::thread([&] { items->createZTDirectUpload(local.filePath("wait.txt"), space_); }).join();
    presenter_->setResponse({kAlertThirdButtonReturn, false});  // "取消上传", once the main loop runs
    ZTDirectUploaderManager* q = ZTDirectUploaderManager::sharedInstance();
    dispatch::Queue& bg = ZTFileCacheManager::sharedInstance()->backgroundQueue();
    q->checkDirectUploadTask();
    bg.sync([] {});
    // The request for a suggested name shows that the clash was found, so the upload has now
    // reached its question to the user.
    ASSERT_TRUE(server_.requestCount("file", "getsuggestname") >= 1);
    // Taken as a baseline; the repeated checks below, from this thread and from eight others, must
    // not raise it.
    const int inits = server_.requestCount("file", "osinitmultiupload");
    // The dialog's answer comes only when the main loop runs; until then no start.
    for (int i = 0; i < 20; ++i) q->checkDirectUploadTask();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([q] { for (int i = 0; i < 10; ++i) q->checkDirectUploadTask(); });
    for (auto& t : threads) t.join();
    bg.sync([] {});
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), inits);
    // Waiting here runs the main loop, which delivers the cancel answer and ends the record as
    // failed. value(0) gives a null pointer for an empty list, so the first test guards the index.
    ASSERT_TRUE(test::waitFor([&] { return records().value(0) && records()[0]->status() == TransferStatusFailed; }, 10000));
}

TEST_F(DirectUploadTest, OneClaimAmongManyThreads) {
    QTemporaryDir local;
    for (int i = 0; i < 3; ++i) test::writeFile(local.filePath(QString("m%1.txt").arg(i)), "m");
    for (int i = 0; i < 3; ++i) queuePath(local.filePath(QString("m%1.txt").arg(i)), space_);
    // The stall keeps the first upload in flight while eight threads make 80 calls. If two of them
    // could claim a record, a second predupload or osoption request would appear.
    server_.setFault("file", "osoption", Fault::stall());
    ZTDirectUploaderManager* q = ZTDirectUploaderManager::sharedInstance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([q] { for (int i = 0; i < 10; ++i) q->checkDirectUploadTask(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(server_.waitForRequest("file", "osoption", 20000));
    EXPECT_EQ(server_.requestCount("file", "predupload"), 1);
    EXPECT_EQ(server_.requestCount("file", "osoption"), 1);
    // Faults go before the stalls are released; otherwise the next record's osoption request would
    // stall as well.
    server_.clearFaults();
    server_.releaseStalls();
    ASSERT_TRUE(drain());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serverBytes(QString("Alice/m%1.txt").arg(i)), "m");
}

TEST_F(DirectUploadTest, ResumesWhereTheRecordedPartsEnd) {
    QTemporaryDir local;
    const QByteArray bytes = test::pattern(13 * 1024 * 1024, 9);
    test::writeFile(local.filePath("r.bin"), bytes);
    queuePath(local.filePath("r.bin"), space_);
    // Two PUT requests pass and the third stalls, once. The 13 MiB file has four parts, so the
    // pause falls with parts 1 and 2 recorded and parts 3 and 4 still to send.
    server_.setFault("oss", "PUT", [] {
        Fault f = Fault::stall();
        f.after = 2;
        f.times = 1;
        return f;
    }());
    ZTDirectUploaderManager* q = ZTDirectUploaderManager::sharedInstance();
    q->checkDirectUploadTask();
    ASSERT_TRUE(test::waitFor([&] { return server_.requestCount("oss", "PUT") >= 3; }, 30000));
    q->currentUploader()->pause();
    // Waits for the task to end and then for the background queue, so that the saved upload id and
    // part index can be read below.
    ASSERT_TRUE(test::waitFor([q] { return !q->uploadtask(); }, 30000));
    ZTFileCacheManager::sharedInstance()->backgroundQueue().sync([] {});
    server_.releaseStalls();
    ASSERT_EQ(records().size(), 1);
    EXPECT_FALSE(records()[0]->uploadid().isEmpty());
    EXPECT_EQ(records()[0]->uploadPartIndex(), 2);
    server_.clearLog();
    // Pausing the uploader leaves the record active, which is why draining picks it up again
    // without a status change. The cleared log then shows two PUT requests and no new upload being
    // opened.
    ASSERT_TRUE(drain());
    EXPECT_EQ(test::md5Hex(serverBytes("Alice/r.bin")), test::md5Hex(bytes));
    EXPECT_EQ(server_.requestCount("oss", "PUT"), 2);
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), 0);
}

TEST_F(DirectUploadTest, MissingOrOddSources) {
    ZTItemManager* items = items_.get();
    QTemporaryDir local;
    ASSERT_TRUE(QDir().mkpath(local.filePath("was-a-file")));
    struct Case {
        QString path;
        qint64 status;
        int alerts;
    } cases[] = {
        {"/mnt/zt-unplugged-stick/a.txt", TransferStatusPaused, 0},
        {local.filePath("gone.txt"), TransferStatusFailed, 1},
        {local.filePath("was-a-file"), TransferStatusFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        presenter_->clear();
        std::shared_ptr<ZTDirectUpload> r;
        // Makes the record directly, so the directory in the last case is treated as a file source
        // and is not walked as a folder.
        std::thread([&] { r = items->createZTDirectUpload(c.path, space_); }).join();
        ASSERT_TRUE(r);
        ASSERT_TRUE(drain());
        bool found = false;
        // Records of earlier cases remain in the store, so the one under test is found by its
        // path.
        for (const auto& rec : records())
            if (rec->backupPath() == c.path) {
                found = true;
                EXPECT_EQ(rec->status(), c.status);
            }
        EXPECT_TRUE(found);
        // The alert may come after the status has changed. For a case with no alerts the condition
        // holds at once.
        test::waitFor([&] { return presenter_->count() >= c.alerts; }, 3000);
        EXPECT_EQ(presenter_->count(), c.alerts);
    }
    EXPECT_EQ(server_.requestCount("file", "osinitmultiupload"), 0);
    EXPECT_EQ(server_.requestCount("file", "predupload"), 0);
}

TEST_F(DirectUploadTest, FolderNameClashMergeOrRename) {
    QString existing;
    server_.withState([&](DocState& s) {
        existing = s.addFolder(space_, "docs");
        s.addFile(existing, "old.txt", "old");
    });
    QTemporaryDir local;
    ASSERT_TRUE(QDir().mkpath(local.filePath("docs")));
    test::writeFile(local.filePath("docs/new.txt"), "new");
    presenter_->setResponse({kAlertSecondButtonReturn, false});  // "合并上传"
    queuePath(local.filePath("docs"), space_);
    // One record for the folder and one for the file in it. The later round waits for four,
    // because these two stay in the store.
    ASSERT_TRUE(test::waitFor([&] { return records().size() >= 2; }, 30000));
    ASSERT_TRUE(drain());
    EXPECT_EQ(serverBytes("Alice/docs/new.txt"), "new");
    EXPECT_EQ(serverBytes("Alice/docs/old.txt"), "old");
    QJsonObject merge;
    // Keeps the last create request, which must carry the original name with ondup 3. The old file
    // surviving beside the new one shows that this merges the folders instead of replacing one.
    for (const LoggedRequest& r : server_.requests("dir", "create")) merge = r.body.toObject();
    EXPECT_EQ(merge.value("ondup").toInt(), 3);
    EXPECT_EQ(merge.value("name").toString(), "docs");

    presenter_->setResponse({kAlertFirstButtonReturn, false});  // "重命名"
    queuePath(local.filePath("docs"), space_);
    ASSERT_TRUE(test::waitFor([&] { return records().size() >= 4; }, 30000));
    ASSERT_TRUE(drain());
    EXPECT_EQ(serverBytes("Alice/docs (1)/new.txt"), "new");
}

}  // namespace
