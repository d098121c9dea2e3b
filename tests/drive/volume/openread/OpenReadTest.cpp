// Documents on the volume against the fake document server: opens, reads
// with block fetches, writes, closes with their upload records, truncation,
// exchange, attributes and extended attributes, on a real mount in a temp
// folder; the decision tables through the coordinator directly.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ZTFileHandle.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/fs/FileAttributes.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <thread>
#include <linux/falloc.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace zt;
using namespace zt::docserver;

namespace {

constexpr qint64 kBlock = 65536;
// 0x440 is 0x40 | 0x400. The tests that want an upload refused leave out 0x400, as 0x40 and 0x44
// do.
constexpr qint64 kFullRights = 0x440;  // download and upload
// Display path of the folder SetUp builds under the type 1 category. Its identifier is the server
// space, so documents added here have that space as their parent.
const QString kEntry = QStringLiteral("/MyDocuments.localized/Alice");

// The i / 977 term keeps blocks apart: kBlock is a multiple of 256, so 131 * i alone would repeat
// the same bytes in every block. A block fetched from, or stored at, the wrong offset then changes
// the digest.
QByteArray pattern(qint64 size, char seed) {
    QByteArray out(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[int(i)] = char((i * 131 + seed + i / 977) & 0xFF);
    return out;
}

// In hex, so that a failed comparison of large contents prints two short digests instead of the
// bytes.
QByteArray md5(const QByteArray& b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex(); }

// A file that cannot be opened gives an empty array, the same as an empty file. A test for which
// the difference matters has to check that the file exists.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a real program against the mount. A crash gives -1, apart from the exit codes a tool can
// return itself; standard output replaces what was in out.
int runTool(const QString& tool, const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(60000);
    if (out) *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// pread of the whole range through one descriptor; -errno on failure.
qint64 readRange(const QString& path, qint64 offset, qint64 size, QByteArray* out) {
    const int fd = ::open(path.toUtf8().constData(), O_RDONLY);
    if (fd < 0) return -errno;
    out->resize(int(size));
    qint64 done = 0;
    // pread may return less than was asked for, so it is repeated from where it stopped until the
    // range is full or the file ends.
    while (done < size) {
        const ssize_t n = ::pread(fd, out->data() + done, size_t(size - done), off_t(offset + done));
        if (n < 0) {
            // Saved before the close, which may set errno itself.
            const int e = errno;
            ::close(fd);
            return -e;
        }
        // End of file is no error. A range reaching past the end returns the bytes there are, and
        // the tests use that to measure a document: asking for 3 * kBlock of a file cut to 1000
        // bytes gives 1000.
        if (n == 0) break;
        done += n;
    }
    ::close(fd);
    out->resize(int(done));
    return done;
}

// A document as it was when it was added. rev and bytes do not follow a later updateFile, so tests
// keep the new content in a variable of their own.
struct Doc {
    QString docid;
    QString rev;
    QString path;  // display path
    QByteArray bytes;
};

// Stands in for the transfer window. It counts refreshes and checks that they come on the main
// thread, which is why a plain int is enough for the count.
struct RecordingWindow : ZTTaskManagerWC {
    bool uploadingViewVisible() const override { return visible; }
    void addTheUploadingCell(const ZTItemPtr&) override {
        EXPECT_TRUE(dispatch::isMainThread());
        ++reloads;
    }
    bool visible = true;
    int reloads = 0;
};

class OpenReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        ASSERT_TRUE(QDir().mkpath(mnt_));
        ASSERT_TRUE(server_.start());
        // User, token and space come first: the account, the root item and the entry folder below
        // are all built from their ids.
        server_.withState([this](DocState& s) {
            user_ = s.addUser("alice", "pw", "Alice").id;
            token_ = s.issueToken(user_);
            space_ = s.addSpace(user_, 1, "Alice");
        });
        // This is the process-wide session, which the block downloads use for their authorization.
        // It is apart from globeNet_, which the coordinator's networking gets.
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
        // The item manager asks this hook for backing folders, so it is set before the manager and
        // its root are made. It captures the fixture and is process-wide, so TearDown clears it.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, backups_->persistentFolder());
        });
        items_ = ZTItemManager::initWithName("OPENREAD", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        ASSERT_TRUE(items_->setupRootWithAccounID(user_));
        ASSERT_TRUE(items_->categoryWithType(1));
        ctx_ = items_->submanagedObjectContext();
        const ZTItemPtr category = items_->itemWithDisplayPath("/MyDocuments.localized");
        ASSERT_TRUE(category);
        const ZTItemPtr entry = newItem(category, "Alice", "syncEntry", true);
        // The entry stands for the server space itself, which is why upload records name space_ as
        // their parent.
        entry->setIdentifier(space_);
        entry->setSyncState(SyncStateLocal);
        commit();

        // It gets no server and no account here, so listing the volume sends nothing to the fake
        // server unless a test sets both on globeNet_. Item trees built by hand thus stay as the
        // test made them.
        globeNet_ = std::make_unique<ZTGlobeInformation>(tmp_.filePath("unused.globe"), false);
        net_ = std::make_unique<ZTNetworking>(*globeNet_);
        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        o.networking = net_.get();
        // No search socket and no timers: periodic work would otherwise change items and request
        // counts in the middle of a test.
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));  // installs the block-cache hooks
        client_ = std::make_unique<FileSystemClient>(*coordinator_);
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        // The presenter is process-wide, so the one in place before is kept and put back in
        // TearDown.
        previousPresenter_ = setAlertPresenter(presenter_);
        // A run of the upload scheduler is counted and does nothing else. A queued document
        // therefore stays at SyncStateUploading with its record active, and the tests can look at
        // both without racing a transfer.
        ZTFileCacheManager::sharedInstance()->setSchedulerRun([this] { ++schedulerRuns_; });
    }

    void TearDown() override {
        // The mount goes first, because its requests use the client and the coordinator.
        unmount();
        EXPECT_FALSE(fs::isMounted(mnt_));
        ZTFileCacheManager::sharedInstance()->setSchedulerRun({});
        ZTTaskManagerWC::setCurrent(nullptr);
        // Scheduler runs and badge pushes still queued must not outlive the fixture.
        ZTFileCacheManager::sharedInstance()->uploadQueue().sync([] {});
        // The condition does not come true, so this waits the full 600 ms while queued calls still
        // find the fixture alive.
        test::waitFor([] { return false; }, 600);
        setAlertPresenter(previousPresenter_);
        ZTItemManager::setBackingFolderMaker({});
    }

    // mount() only starts the work; the outcome arrives as a signal. Both flags end the wait, so a
    // refused mount fails at once instead of after 15 seconds.
    void mount() {
        fs_ = std::make_unique<fs::UserFileSystem>(*client_);
        QObject::connect(fs_.get(), &fs::UserFileSystem::didMount, [this] { mounted_ = true; });
        QObject::connect(fs_.get(), &fs::UserFileSystem::mountFailed, [this] { mountFailed_ = true; });
        ASSERT_TRUE(fs_->mount(mnt_, fs::UserFileSystem::translateOptions({})));
        ASSERT_TRUE(test::waitFor([this] { return mounted_ || mountFailed_; }, 15000));
        ASSERT_TRUE(mounted_);
    }

    // Works as well when nothing was mounted, as reset() on an empty pointer does nothing. The two
    // lazy detaches matter only if the mount point is still in use after the reset, so that the
    // temporary folder can be removed.
    void unmount() {
        fs_.reset();  // detaches a mount still held and waits for its thread
        if (fs::isMounted(mnt_)) {
            runTool("fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
    }

    // Makes an item and links it both ways, as child of its parent and with the parent as its own.
    // Nothing is saved yet: the caller sets the remaining fields and then calls commit().
    ZTItemPtr newItem(const ZTItemPtr& parent, const QString& name, const QString& flag, bool isDir) {
        const ZTItemPtr item =
            std::dynamic_pointer_cast<ZTItem>(items_->insertNewItemWithDisplayName1(name, "ZTItem", flag, ctx_));
        EXPECT_TRUE(item);
        item->setIsDir(isDir);
        parent->addChildObject(item);
        item->setParent(parent);
        // The root's display path is already "/", so joining with another slash would give
        // "//name".
        const QString path = parent->displayPath() == "/" ? "/" + name : parent->displayPath() + "/" + name;
        item->setBackupPath(isDir ? ZTBackupManager::renderDirectoryWithKey(path, backups_->persistentFolder())
                                  : ZTBackupManager::renderFileWithKey(path, backups_->persistentFolder()));
        return item;
    }

    // Two saves: the context the tests edit in, then the manager's own changes. The coordinator
    // and a second store connection are meant to see an edit only after both, so every edit in a
    // test ends with this call.
    void commit() {
        Error e;
        ASSERT_TRUE(ctx_->save(&e)) << e.toString().toStdString();
        items_->saveChanges();
    }

    // A server document in the entry folder, not yet fetched (SyncStateRemote,
    // empty backing file).
    Doc addDocument(const QString& name, const QByteArray& bytes, qint64 attr = kFullRights) {
        Doc d;
        d.bytes = bytes;
        d.path = kEntry + "/" + name;
        // The entry pointer belongs to the server's state and is used inside the withState call
        // only; what is needed later is copied out.
        server_.withState([&](DocState& s) {
            d.docid = s.addFile(space_, name, bytes);
            Entry* e = s.entry(d.docid);
            e->attr = int(attr);
            d.rev = e->rev;
        });
        const ZTItemPtr item = newItem(items_->itemWithDisplayPath(kEntry), name, "syncFile", false);
        item->setIdentifier(d.docid);
        item->setRev(d.rev);
        item->setSize(bytes.size());
        // The rights are the same on both sides, so a listing merge finds nothing to change in
        // them.
        item->setAttrbute(attr);
        item->setSyncState(SyncStateRemote);
        commit();
        return d;
    }

    // A local file of a synchronized folder, not on the server yet.
    ZTItemPtr addLocalFile(const QString& name, const QByteArray& bytes) {
        // Unlike addDocument, this sets no identifier and no revision: there is nothing on the
        // server to fetch from. 1024 is 0x400, so the file may be uploaded.
        const ZTItemPtr item = newItem(items_->itemWithDisplayPath(kEntry), name, "syncFile", false);
        item->setAttrbute(1024);
        item->setPath("local");
        item->setSyncState(SyncStatePendingUpload);
        QFile f(item->backupPath());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        commit();
        return item;
    }

    // The coordinator changes items outside this context, so the item is looked up and refreshed
    // each time, and a test reads what was saved. Edits of the test's own are committed before the
    // next call. The result is null when the path has no item.
    ZTItemPtr item(const QString& path) {
        const ZTItemPtr i = items_->itemWithDisplayPath(path);
        if (i) ctx_->refresh(i, false);
        return i;
    }

    // The block fetches since the log was last cleared. Authorizations are counted apart, under
    // "file" and "osdownload".
    QList<LoggedRequest> storageReads() const {
        QList<LoggedRequest> out;
        for (const LoggedRequest& r : server_.requests("oss"))
            if (r.httpMethod == "GET") out << r;
        return out;
    }

    // Display paths start with a slash, so they can be put straight after the mount point.
    QString m(const QString& displayPath) const { return mnt_ + displayPath; }

    // What the store file holds for a document, read through a second store
    // connection: only committed changes are there.
    struct Committed {
        // Stays -1 when the store cannot be opened or the path has no item, so a failed lookup
        // shows up in the message of expectChangeRecorded.
        qint64 state = -1;
        bool record = false;
        // True only if the record both wants an upload and is active; a finished or stopped record
        // does not count.
        bool needUpload = false;
    };
    Committed committed(const QString& path) {
        Committed c;
        // On a thread of its own: lookups remember folders per thread.
        std::thread([&] {
            // A second manager over the same files reads the store and not the first one's memory.
            // The thread is joined before the function returns, so it can fill c by reference.
            const std::unique_ptr<ZTItemManager> other =
                ZTItemManager::initWithName("OPENREAD", tmp_.filePath("COREDATA"));
            if (!other || !other->setupRootWithAccounID(user_)) return;
            if (const ZTItemPtr i = other->itemWithDisplayPath(path)) {
                c.state = i->syncState();
                if (const std::shared_ptr<ZTFileUpload> r = i->ztFileUpload()) {
                    c.record = true;
                    c.needUpload = r->needUpload() && r->status() == TransferStatusActive;
                }
            }
        }).join();
        return c;
    }
    void expectChangeRecorded(const QString& path, const char* what) {
        const Committed c = committed(path);
        // Either state is right. The change is first recorded as pending, and the close may have
        // turned it into an upload by the time the store is read.
        EXPECT_TRUE(c.state == SyncStatePendingUpload || c.state == SyncStateUploading) << what << ": " << c.state;
        EXPECT_TRUE(c.record) << what;
        EXPECT_TRUE(c.needUpload) << what;
    }

    // n is the total since SetUp and not the number of new runs: a test that expects a second
    // upload waits for 2. The wait is needed because close() on a FUSE mount returns before the
    // release has been handled.
    bool waitForUploads(int n) {
        return test::waitFor([&] { return schedulerRuns_.load() >= n; }, 10000);
    }

    // Members are destroyed from the last to the first. The coordinator holds plain pointers to
    // items_ and net_, and the client a reference to the coordinator, so each must stay declared
    // after what it uses.
    QTemporaryDir tmp_;
    QString mnt_;
    DocServer server_;
    QString user_, token_, space_;
    std::shared_ptr<ZTBackupManager> backups_;
    std::unique_ptr<ZTItemManager> items_;
    objectstore::Context* ctx_ = nullptr;
    std::unique_ptr<ZTGlobeInformation> globeNet_;
    std::unique_ptr<ZTNetworking> net_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::unique_ptr<FileSystemClient> client_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    std::unique_ptr<fs::UserFileSystem> fs_;
    bool mounted_ = false, mountFailed_ = false;
    // Atomic because the upload code may count from another thread while the test polls it.
    std::atomic<int> schedulerRuns_{0};
};

// ---- reads through the mount

TEST_F(OpenReadTest, CatReturnsTheServerBytesAndASecondReadFetchesNothing) {
    const Doc big = addDocument("big.bin", pattern(2 * kBlock + 1234, 1));  // 3 blocks, unaligned end
    const Doc empty = addDocument("empty.txt", QByteArray());
    mount();

    QByteArray out;
    ASSERT_EQ(runTool("cat", {m(big.path)}, &out), 0);
    EXPECT_EQ(md5(out), md5(big.bytes));
    const QList<LoggedRequest> reads = storageReads();
    ASSERT_GE(reads.size(), 1);
    // Between one and three requests: neighbouring blocks may come in one range, but there must
    // not be more requests than the three blocks.
    EXPECT_LE(reads.size(), 3);
    for (const LoggedRequest& r : reads) EXPECT_TRUE(r.header("Range").startsWith("bytes=")) << r.target.constData();
    EXPECT_EQ(server_.requestCount("file", "osdownload"), 1);  // held on the item for its later blocks
    EXPECT_EQ(fileBytes(item(big.path)->backupPath()), big.bytes);
    EXPECT_EQ(item(big.path)->syncState(), SyncStateLocal);  // every block present

    server_.clearLog();
    // Compares the volume with the backing file. With the log just cleared, no request at all may
    // be needed for it.
    ASSERT_EQ(runTool("cmp", {m(big.path), item(big.path)->backupPath()}), 0);
    EXPECT_EQ(server_.requestCount("oss"), 0);
    EXPECT_EQ(server_.requestCount("file", "osdownload"), 0);

    ASSERT_EQ(runTool("cat", {m(empty.path)}, &out), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(server_.requestCount("oss"), 0);
}

TEST_F(OpenReadTest, ReadsAtOddOffsetsFetchOnlyTheBlocksTheyTouch) {
    const Doc doc = addDocument("odd.bin", pattern(4 * kBlock, 2));
    mount();
    struct Case {
        qint64 offset, size;
    };
    // The three reads together touch all four blocks. The first takes 7 bytes of block 0 and 13 of
    // block 1, the second lies inside block 3, and the third takes the last byte of block 1 and
    // the first of block 2.
    for (const Case c : {Case{kBlock - 7, 20}, Case{3 * kBlock + 5, 100}, Case{2 * kBlock - 1, 2}}) {
        QByteArray got;
        ASSERT_EQ(readRange(m(doc.path), c.offset, c.size, &got), c.size) << c.offset;
        EXPECT_EQ(got, doc.bytes.mid(int(c.offset), int(c.size))) << c.offset;
    }
    QByteArray tail;
    EXPECT_EQ(readRange(m(doc.path), 4 * kBlock, 10, &tail), 0);  // at the end
    // Skipping 15 * 4096 starts at 61440, and two units end at 69632, so dd crosses the edge
    // between blocks 0 and 1 at 65536. Both are held by now.
    ASSERT_EQ(runTool("dd", {"if=" + m(doc.path), "of=" + tmp_.filePath("dd.out"), "bs=4096", "skip=15",
                             "count=2", "status=none"}),
              0);
    EXPECT_EQ(fileBytes(tmp_.filePath("dd.out")), doc.bytes.mid(15 * 4096, 2 * 4096));
    // No block was fetched twice.
    QSet<QByteArray> ranges;
    for (const LoggedRequest& r : storageReads()) {
        EXPECT_FALSE(ranges.contains(r.header("Range"))) << r.header("Range").constData();
        ranges.insert(r.header("Range"));
    }
    EXPECT_EQ(ranges.size(), storageReads().size());
    // No more than a lower bound, since a read over two missing neighbours may fetch them as one
    // range.
    EXPECT_GE(ranges.size(), 3);
}

TEST_F(OpenReadTest, ASequentialReaderFetchesGrowingWindowsAndARandomOneItsBlocks) {
    const Doc doc = addDocument("stream.bin", pattern(12 * 1024 * 1024 + 5, 40));
    mount();
    QByteArray out;
    ASSERT_EQ(runTool("cat", {m(doc.path)}, &out), 0);
    EXPECT_EQ(md5(out), md5(doc.bytes));
    // 12 MiB: the first read alone, then windows of 1, 2, 4, 4 MiB ... instead of one request per kernel read.
    const int sequential = storageReads().size();
    // The document has 193 blocks, 192 full ones and one of 5 bytes. Fetching block by block would
    // take 193 requests, so the bound of 7 holds only if the windows grow.
    EXPECT_LE(sequential, 7);
    EXPECT_GE(sequential, 3);

    const Doc other = addDocument("random.bin", pattern(64 * kBlock, 41));
    server_.clearLog();
    QByteArray got;
    // The first read of this document starts in the middle, so nothing suggests a sequential
    // reader and no window opens. The single request is exactly block 40, bytes 2621440 to
    // 2686975.
    ASSERT_EQ(readRange(m(other.path), 40 * kBlock + 3, 10, &got), 10);
    EXPECT_EQ(got, other.bytes.mid(int(40 * kBlock + 3), 10));
    ASSERT_EQ(storageReads().size(), 1);
    EXPECT_EQ(storageReads().first().header("Range"),
              QByteArray("bytes=") + QByteArray::number(40 * kBlock) + "-" + QByteArray::number(41 * kBlock - 1));
}

TEST_F(OpenReadTest, ReadWithoutDownloadRightFailsWithEACCES) {
    // 0x2 lacks the download bit 0x40. The refusal comes from the item's own rights, so not even
    // an authorization is asked for.
    const Doc locked = addDocument("locked.bin", pattern(kBlock + 10, 3), 0x2);
    mount();
    QByteArray got;
    EXPECT_EQ(readRange(m(locked.path), 0, 100, &got), -EACCES);
    EXPECT_EQ(server_.requestCount("oss"), 0);
    EXPECT_EQ(server_.requestCount("file", "osdownload"), 0);
    // The backing file still holds no server bytes, and none are marked.
    EXPECT_NE(item(locked.path)->syncState(), SyncStateLocal);
}

TEST_F(OpenReadTest, StorageFaultGivesEIOAndALaterReadRetries) {
    const Doc doc = addDocument("fault.bin", pattern(3 * kBlock, 4));
    mount();
    // Even a 403 from the storage reaches the reader as EIO. EACCES is kept for rights the item
    // itself lacks.
    server_.setFault("oss", "", Fault::httpStatus(403, "<Error><Code>AccessDenied</Code></Error>"));
    QByteArray got;
    EXPECT_EQ(readRange(m(doc.path), 0, 4096, &got), -EIO);
    server_.clearFaults();
    server_.setFault("oss", "", [] {
        Fault f = Fault::httpStatus(500);
        f.after = 1;  // the first block arrives, the next request fails
        return f;
    }());
    // Uses up the one request the fault lets through and brings in block 2. Block 0 is still
    // missing, so the next read needs a request and fails.
    EXPECT_EQ(readRange(m(doc.path), 2 * kBlock + 10, 100, &got), 100);
    EXPECT_EQ(got, doc.bytes.mid(int(2 * kBlock + 10), 100));
    EXPECT_EQ(readRange(m(doc.path), 0, 100, &got), -EIO);
    server_.clearFaults();
    // A failed fetch leaves no mark on the document: the missing blocks are asked for again, and
    // the whole content is right.
    ASSERT_EQ(readRange(m(doc.path), 0, 3 * kBlock, &got), 3 * kBlock);
    EXPECT_EQ(md5(got), md5(doc.bytes));
}

TEST_F(OpenReadTest, ViewOnlyDocumentCannotBeOpenedNotEvenForReading) {
    const Doc doc = addDocument("view.bin", pattern(100, 5), 0x5);
    mount();
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
        // Cleared in each round, so that EACCES from the round before cannot pass for this one's.
        errno = 0;
        const int fd = ::open(m(doc.path).toUtf8().constData(), flags);
        EXPECT_EQ(fd, -1) << flags;
        EXPECT_EQ(errno, EACCES) << flags;
        if (fd >= 0) ::close(fd);
    }
    // The attributes can still be read. The document shows its server size of 100 and mode 0400,
    // though opening it fails.
    struct stat st {};
    ASSERT_EQ(::stat(m(doc.path).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, 100);
}

// ---- writes, closes and uploads

TEST_F(OpenReadTest, AppendToAnUnreadDocumentUploadsTheOriginalPlusTheAppend) {
    // 131372 bytes in three blocks, none of them fetched. The append touches the last one, but the
    // upload needs the whole document, so the close has to bring in the others first.
    const Doc doc = addDocument("notes.txt", pattern(2 * kBlock + 300, 6));
    mount();
    {
        // QFile buffers the write, so the bytes reach the volume when f goes out of scope. The
        // braces put that before the wait for the upload.
        QFile f(m(doc.path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(f.write("appended line\n"), 14);
    }
    ASSERT_TRUE(waitForUploads(1));
    const ZTItemPtr i = item(doc.path);
    EXPECT_EQ(fileBytes(i->backupPath()), doc.bytes + "appended line\n");
    EXPECT_EQ(i->syncState(), SyncStateUploading);
    const std::shared_ptr<ZTFileUpload> record = i->ztFileUpload();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), TransferStatusActive);
    EXPECT_TRUE(record->needUpload());
    EXPECT_EQ(record->identifier(), doc.docid);
    EXPECT_EQ(record->parentDocID(), space_);
    EXPECT_EQ(record->backupPath(), i->backupPath());
    // The folders up to the category are uploading; the root is not.
    EXPECT_EQ(item(kEntry)->syncState(), SyncStateUploading);
    EXPECT_EQ(item("/MyDocuments.localized")->syncState(), SyncStateUploading);
    // Marking the parents stops below the root.
    EXPECT_NE(item("/")->syncState(), SyncStateUploading);
    // Reads see the local bytes, never the server's over them.
    QByteArray got;
    // Once changed, the document must be read from its backing file. Fetching a block again would
    // put the server's bytes over the append.
    ASSERT_EQ(readRange(m(doc.path), 0, doc.bytes.size() + 14, &got), doc.bytes.size() + 14);
    EXPECT_EQ(got, doc.bytes + "appended line\n");
}

TEST_F(OpenReadTest, WriteIntoAnUnfetchedBlockKeepsTheOtherBytesOfThatBlock) {
    const Doc doc = addDocument("patch.bin", pattern(3 * kBlock, 7));
    mount();
    const int fd = ::open(m(doc.path).toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Offset 70000 is 4464 bytes into block 1. That block has to be fetched before the write: if
    // it were marked as held without a fetch, the rest would be zeros, and if it were fetched
    // later, the patch would be lost.
    ASSERT_EQ(::pwrite(fd, "0123456789", 10, 70000), 10);
    ::close(fd);
    ASSERT_TRUE(waitForUploads(1));
    QByteArray expected = doc.bytes;
    // Same length in and out, so the other bytes keep their places.
    expected.replace(70000, 10, "0123456789");
    QByteArray got;
    ASSERT_EQ(readRange(m(doc.path), 0, 3 * kBlock, &got), 3 * kBlock);
    EXPECT_EQ(md5(got), md5(expected));
    EXPECT_EQ(fileBytes(item(doc.path)->backupPath()), expected);
}

// With O_TRUNC the old bytes are of no use, so the open must not fetch them. The item keeps its
// identifier, and the upload becomes new content for the same document.
TEST_F(OpenReadTest, TruncatingOpenReplacesTheContentAndUploads) {
    const Doc doc = addDocument("replace.txt", pattern(2 * kBlock, 8));
    mount();
    {
        QFile f(m(doc.path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write("new content\n"), 12);
    }
    ASSERT_TRUE(waitForUploads(1));
    EXPECT_EQ(fileBytes(item(doc.path)->backupPath()), QByteArray("new content\n"));
    EXPECT_EQ(storageReads().size(), 0);  // nothing of the old content was needed
    QByteArray got;
    ASSERT_EQ(readRange(m(doc.path), 0, 100, &got), 12);
    EXPECT_EQ(got, QByteArray("new content\n"));
    EXPECT_EQ(item(doc.path)->identifier(), doc.docid);
}

TEST_F(OpenReadTest, TruncateKeepsTheBytesBelowTheNewLengthAndNeverRefetches) {
    const Doc doc = addDocument("cut.bin", pattern(3 * kBlock, 9));
    mount();
    // The new end lies inside block 0, whose first 1000 bytes must survive, so that block is
    // fetched. Blocks 1 and 2 are cut away and are not needed.
    ASSERT_EQ(::truncate(m(doc.path).toUtf8().constData(), 1000), 0);
    const int fetched = storageReads().size();
    EXPECT_EQ(fetched, 1);  // block 0 only
    const ZTItemPtr i = item(doc.path);
    // The item keeps what the server has, 196608 bytes, until an upload changes it. The 1000 shown
    // by stat comes from the backing file.
    EXPECT_EQ(i->size(), doc.bytes.size());  // the server size stays
    EXPECT_EQ(fileBytes(i->backupPath()), doc.bytes.left(1000));
    struct stat st {};
    ASSERT_EQ(::stat(m(doc.path).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    QByteArray got;
    // Asks for the old length. If the two missing blocks were still taken for unfetched, this read
    // would bring them back behind the cut.
    ASSERT_EQ(readRange(m(doc.path), 0, 3 * kBlock, &got), 1000);
    EXPECT_EQ(got, doc.bytes.left(1000));
    EXPECT_EQ(storageReads().size(), fetched);
}

// RENAME_EXCHANGE is how some programs save: they write a temporary file and swap it with the
// document. The contents change places while each item keeps its name and server id, so the new
// text is uploaded as the old document.
TEST_F(OpenReadTest, ExchangeSwapsContentsKeepsTheServerIdAndUploadsTheDocument) {
    const Doc doc = addDocument("report.txt", pattern(kBlock + 50, 10), 0x440);
    // 0x40 allows the download but not the upload, and taking new content through an exchange
    // counts as a change.
    const Doc bare = addDocument("bare.txt", pattern(10, 11), 0x40);
    addLocalFile("report.txt.tmp", "the new report\n");
    addLocalFile("other.tmp", "x");
    mount();
    const QByteArray tmpPath = m(kEntry + "/report.txt.tmp").toUtf8();
    // Without the upload right on the document: refused, nothing changes.
    EXPECT_EQ(::renameat2(AT_FDCWD, m(kEntry + "/other.tmp").toUtf8().constData(), AT_FDCWD,
                          m(bare.path).toUtf8().constData(), RENAME_EXCHANGE),
              -1);
    EXPECT_EQ(errno, EACCES);

    ASSERT_EQ(::renameat2(AT_FDCWD, tmpPath.constData(), AT_FDCWD, m(doc.path).toUtf8().constData(),
                          RENAME_EXCHANGE),
              0)
        << strerror(errno);
    ASSERT_TRUE(waitForUploads(1));
    const ZTItemPtr i = item(doc.path);
    EXPECT_EQ(i->identifier(), doc.docid);
    EXPECT_EQ(fileBytes(i->backupPath()), QByteArray("the new report\n"));
    // The temporary item has no server id, so blocks missing at the swap could not be fetched for
    // it afterwards.
    EXPECT_EQ(fileBytes(item(kEntry + "/report.txt.tmp")->backupPath()), doc.bytes);  // fetched whole first
    EXPECT_EQ(i->syncState(), SyncStateUploading);
    ASSERT_TRUE(i->ztFileUpload());
    // The other side's content changed as well: it is an upload too.
    ASSERT_TRUE(waitForUploads(2));
    EXPECT_TRUE(item(kEntry + "/report.txt.tmp")->ztFileUpload());
    EXPECT_EQ(item(kEntry + "/report.txt.tmp")->syncState(), SyncStateUploading);
    QByteArray got;
    ASSERT_EQ(readRange(m(doc.path), 0, 1000, &got), 15);
    EXPECT_EQ(got, QByteArray("the new report\n"));
}

// Each case changes its own document in one way. The change must be in the store file when the
// call returns, and not only after the close, so that it is not lost if the program ends in
// between.
TEST_F(OpenReadTest, EveryKindOfChangeIsRecordedBeforeTheCallReturns) {
    struct Case {
        const char* name;
        std::function<void(const QString& mounted)> change;  // leaves the change made, descriptors closed
        QByteArray expected;  // the document's content afterwards
    };
    const QByteArray original = pattern(3 * kBlock, 30);
    QByteArray punched = original;
    // The hole covers bytes 100 to 131171, that is, the rest of block 0, all of block 1 and the
    // first 100 bytes of block 2. Blocks 0 and 2 keep some of their bytes and so have to be
    // fetched.
    punched.replace(100, int(2 * kBlock), QByteArray(int(2 * kBlock), '\0'));
    QByteArray written = original;
    written.replace(5, 4, "EDIT");
    const QList<Case> cases = {
        {"write-still-open",
         [&](const QString& p) {
             const int fd = ::open(p.toUtf8().constData(), O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "EDIT", 4, 5), 4);
             // Cutting off the mount point turns the path back into the display path that
             // committed() looks up.
             expectChangeRecorded(p.mid(mnt_.size()), "before the close");
             ::close(fd);
         },
         written},
        {"truncate-s", [&](const QString& p) { ASSERT_EQ(runTool("truncate", {"-s", "1000", p}), 0); },
         original.left(1000)},
        {"colon-redirect", [&](const QString& p) { ASSERT_EQ(runTool("sh", {"-c", ": > \"$0\"", p}), 0); },
         QByteArray()},
        {"ftruncate",
         [&](const QString& p) {
             const int fd = ::open(p.toUtf8().constData(), O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 10), 0);
             expectChangeRecorded(p.mid(mnt_.size()), "before the close");
             ::close(fd);
         },
         original.left(10)},
        {"punched-hole",
         [&](const QString& p) {
             const int fd = ::open(p.toUtf8().constData(), O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 2 * kBlock), 0)
                 << strerror(errno);
             expectChangeRecorded(p.mid(mnt_.size()), "before the close");
             ::close(fd);
         },
         punched},
    };
    QList<Doc> docs;
    // Every case has a document of its own, so a change recorded by one cannot satisfy the checks
    // of the next.
    for (const Case& c : cases) docs << addDocument(QString("%1.bin").arg(c.name), original);
    mount();
    int uploads = 0;
    for (qsizetype n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        // An ASSERT inside the lambda leaves the lambda only. The checks below still run, and the
        // trace names the case.
        cases[n].change(m(docs[n].path));
        expectChangeRecorded(docs[n].path, cases[n].name);
        // One case gives one upload, so the running total equals the number of cases done.
        ASSERT_TRUE(waitForUploads(++uploads));
        EXPECT_EQ(item(docs[n].path)->syncState(), SyncStateUploading);
        EXPECT_EQ(fileBytes(item(docs[n].path)->backupPath()), cases[n].expected);
        QByteArray got;
        // The range is longer than every expected content, so the returned count is the size the
        // volume shows.
        ASSERT_EQ(readRange(m(docs[n].path), 0, 4 * kBlock, &got), cases[n].expected.size());
        EXPECT_EQ(md5(got), md5(cases[n].expected));
    }
}

TEST_F(OpenReadTest, PreallocationIsNoChangeAndShiftingModesAreRefused) {
    const Doc doc = addDocument("prealloc.bin", pattern(2 * kBlock, 31));
    mount();
    const int fd = ::open(m(doc.path).toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The range lies inside the document, so nothing about its content or size changes.
    EXPECT_EQ(::fallocate(fd, 0, 0, kBlock), 0) << strerror(errno);
    // Reaches to 8 * kBlock, past the end at 2 * kBlock. FALLOC_FL_KEEP_SIZE leaves the size
    // alone, which the read of 4 * kBlock below confirms.
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 8 * kBlock), 0) << strerror(errno);
    // Both modes move the bytes behind the range, so blocks would no longer stand where the server
    // has them. The range is one whole block from offset 0, which rules out a refusal for bad
    // alignment.
    for (const int mode : {FALLOC_FL_COLLAPSE_RANGE, FALLOC_FL_INSERT_RANGE}) {
        EXPECT_EQ(::fallocate(fd, mode, 0, kBlock), -1) << mode;
        EXPECT_EQ(errno, EOPNOTSUPP) << mode;
    }
    ::close(fd);
    // Still remote in memory and in the store: a program that only reserves space must not cause
    // an upload, not even after closing a descriptor opened for writing.
    EXPECT_EQ(item(doc.path)->syncState(), SyncStateRemote);
    EXPECT_EQ(committed(doc.path).state, SyncStateRemote);
    EXPECT_FALSE(committed(doc.path).record);
    QByteArray got;
    ASSERT_EQ(readRange(m(doc.path), 0, 4 * kBlock, &got), 2 * kBlock);
    EXPECT_EQ(md5(got), md5(doc.bytes));
    EXPECT_EQ(schedulerRuns_.load(), 0);
}

TEST_F(OpenReadTest, WriteOverWholeBlocksFetchesOnlyItsTwoEnds) {
    const Doc doc = addDocument("middle.bin", pattern(5 * kBlock, 32));
    mount();
    // The write starts at 65526 and is 196628 bytes long, so it ends at 262154. It covers the last
    // 10 bytes of block 0, blocks 1 to 3 whole, and the first 10 bytes of block 4.
    const QByteArray patch(int(3 * kBlock + 20), 'w');
    const int fd = ::open(m(doc.path).toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, patch.constData(), size_t(patch.size()), kBlock - 10), patch.size());
    ::close(fd);
    QStringList ranges;
    for (const LoggedRequest& r : storageReads()) ranges << QString::fromLatin1(r.header("Range"));
    // The order of the two fetches is not part of the rule, so the ranges are sorted before they
    // are compared.
    ranges.sort();
    // The end blocks, bytes 0 to 65535 and 262144 to 327679, keep some of the old content. Blocks
    // 1 to 3 are overwritten whole, so fetching them would be wasted.
    EXPECT_EQ(ranges, (QStringList{QString("bytes=0-%1").arg(kBlock - 1),
                                   QString("bytes=%1-%2").arg(4 * kBlock).arg(5 * kBlock - 1)}));
    QByteArray expected = doc.bytes;
    expected.replace(int(kBlock - 10), patch.size(), patch);
    QByteArray got;
    ASSERT_EQ(readRange(m(doc.path), 0, 5 * kBlock, &got), 5 * kBlock);
    EXPECT_EQ(md5(got), md5(expected));
}

TEST_F(OpenReadTest, WriteThroughOneSpellingIsReadBackThroughTheOther) {
    const Doc doc = addDocument("memo.txt", pattern(3000, 33));
    item(doc.path)->setClientTime(1500000000LL * 1000000);  // the server's time, as listings record it
    commit();
    mount();
    // Both names lead to the same document, but the kernel sees two paths and may cache pages for
    // each of them.
    const QString lower = m(doc.path), upper = m(kEntry + "/Memo.txt");
    QByteArray out;
    ASSERT_EQ(runTool("cat", {upper}, &out), 0);  // the other spelling's pages are cached now
    ASSERT_EQ(out, doc.bytes);
    ASSERT_EQ(runTool("cat", {lower}, &out), 0);
    ASSERT_EQ(out, doc.bytes);
    QByteArray next = doc.bytes;
    next.replace(0, 11, "new content");
    {
        const int fd = ::open(lower.toUtf8().constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Written through the lower spelling only. The length stays at 3000, so the size cannot
        // tell the kernel that the other spelling's pages are old.
        ASSERT_EQ(::pwrite(fd, "new content", 11, 0), 11);
        ::close(fd);
    }
    ASSERT_EQ(runTool("cat", {upper}, &out), 0);
    EXPECT_EQ(out.left(11), QByteArray("new content"));
    EXPECT_EQ(md5(out), md5(next));
    struct stat a {}, b {};
    ASSERT_EQ(::stat(lower.toUtf8().constData(), &a), 0);
    ASSERT_EQ(::stat(upper.toUtf8().constData(), &b), 0);
    // Whichever name is asked, the time and the size must be those of the one item; with two
    // different answers, a program would take the document for changed.
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    EXPECT_EQ(a.st_size, b.st_size);
}

TEST_F(OpenReadTest, DocumentThatGrewOnTheServerIsReadWholeTheFirstTimeAfterTheListing) {
    const Doc doc = addDocument("grows.txt", pattern(5000, 34));
    // Listings of this case go to the server.
    ZTGlobeServer server;
    server.setAddress("127.0.0.1");
    server.setAuthPort(QString::number(server_.port()));
    server.setUseHttps(false);
    // With a server and an account on globeNet_, an ls of the folder now asks the server and
    // merges its answer.
    globeNet_->setServer(server);
    globeNet_->setAccount(ZTGlobeInformation::defaultGlobeInformation().account());
    mount();
    QByteArray out;
    ASSERT_EQ(runTool("ls", {"-l", m(kEntry)}, &out), 0);
    ASSERT_EQ(runTool("cat", {m(doc.path)}, &out), 0);
    ASSERT_EQ(out, doc.bytes);
    const QByteArray longer = pattern(3 * kBlock + 77, 35);
    server_.withState([&](DocState& s) { s.updateFile(doc.docid, longer); });
    // The listing brings in the new size, 196685 instead of 5000.
    ASSERT_EQ(runTool("ls", {"-l", m(kEntry)}, &out), 0);
    ASSERT_TRUE(out.contains(QByteArray::number(longer.size()))) << out.constData();
    // The first read after the listing must already be whole. A kernel that still held the old
    // size would stop at 5000 bytes, and only a later read would be right.
    ASSERT_EQ(runTool("cat", {m(doc.path)}, &out), 0);
    EXPECT_EQ(out.size(), longer.size());
    EXPECT_EQ(md5(out), md5(longer));
}

TEST_F(OpenReadTest, AnUnchangedListingIsNotMergedAgain) {
    const Doc doc = addDocument("same.txt", pattern(100, 42));
    // globeNet_ needs a server before ls can get an answer to compare with the one before.
    ZTGlobeServer server;
    server.setAddress("127.0.0.1");
    server.setAuthPort(QString::number(server_.port()));
    server.setUseHttps(false);
    globeNet_->setServer(server);
    globeNet_->setAccount(ZTGlobeInformation::defaultGlobeInformation().account());
    mount();
    QByteArray out;
    ASSERT_EQ(runTool("ls", {m(kEntry)}, &out), 0);
    ASSERT_EQ(item(doc.path)->attrbute(), kFullRights);
    // A value only a merge would put back: the same answer leaves it alone.
    item(doc.path)->setAttrbute(0x444);
    commit();
    ASSERT_EQ(runTool("ls", {m(kEntry)}, &out), 0);
    EXPECT_EQ(item(doc.path)->attrbute(), 0x444);
    // Another answer is merged.
    server_.withState([&](DocState& s) { s.updateFile(doc.docid, pattern(200, 43)); });
    ASSERT_EQ(runTool("ls", {m(kEntry)}, &out), 0);
    EXPECT_EQ(item(doc.path)->attrbute(), kFullRights);
    EXPECT_EQ(item(doc.path)->size(), 200);
    // A change on the volume has the next listing merged again, answer unchanged.
    item(doc.path)->setAttrbute(0x444);
    commit();
    // What was merged before no longer describes the items once something changed on the volume,
    // so this call makes the next listing count as new although the answer is the same.
    coordinator_->noteLocalChange();
    ASSERT_EQ(runTool("ls", {m(kEntry)}, &out), 0);
    EXPECT_EQ(item(doc.path)->attrbute(), kFullRights);
}

// ---- attributes

TEST_F(OpenReadTest, AttributesShowServerSizesAndModes) {
    const Doc remote = addDocument("remote.bin", pattern(5000, 12));
    // 0x441 is full rights plus bit 0x1, and that one bit takes the write permission away: the
    // mode is 0400 instead of 0644.
    const Doc lockedByOther = addDocument("other.bin", pattern(10, 13), 0x441);
    const Doc cleared = addDocument("cleared.bin", pattern(10, 14));
    {
        const ZTItemPtr i = item(cleared.path);
        // Marked as held while its backing file is empty, so the size comes from the backing file
        // and is 0. A remote document shows the server size instead, as remote.bin does with 5000.
        i->setSyncState(SyncStateLocal);  // held, but its cache was emptied
        commit();
    }
    const Doc readOnlyBacking = addDocument("ro.bin", pattern(10, 15));
    // The mode shown depends on the item's rights and not on the backing file. The stat through
    // the mount also gives the backing file its 0644 back, which is checked below.
    ASSERT_EQ(::chmod(item(readOnlyBacking.path)->backupPath().toUtf8().constData(), 0400), 0);
    mount();

    struct Case {
        QString path;
        off_t size;
        mode_t mode;
    };
    for (const Case& c : {Case{remote.path, 5000, 0644}, Case{lockedByOther.path, 10, 0400},
                          Case{cleared.path, 0, 0644}, Case{readOnlyBacking.path, 10, 0644}}) {
        struct stat st {};
        ASSERT_EQ(::stat(m(c.path).toUtf8().constData(), &st), 0) << c.path.toStdString();
        EXPECT_EQ(st.st_size, c.size) << c.path.toStdString();
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path.toStdString();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_gid, 0u);  // "wheel"
    }
    struct stat backing {};
    ASSERT_EQ(::stat(item(readOnlyBacking.path)->backupPath().toUtf8().constData(), &backing), 0);
    EXPECT_EQ(backing.st_mode & 07777, 0644u);  // changed by the same request

    QByteArray got;  // opened and sized: the backing size is shown from now on
    ASSERT_EQ(readRange(m(remote.path), 0, 5000, &got), 5000);
    struct stat st {};
    ASSERT_EQ(::stat(item(remote.path)->backupPath().toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);

    struct statvfs vol {}, root {};
    ASSERT_EQ(::statvfs(mnt_.toUtf8().constData(), &vol), 0);
    ASSERT_EQ(::statvfs("/", &root), 0);
    // Total sizes are compared and free space is not, since that changes while the test runs.
    EXPECT_EQ(quint64(vol.f_blocks) * vol.f_frsize, quint64(root.f_blocks) * root.f_frsize);
}

TEST_F(OpenReadTest, AttributesOfArchivesAndServerTimes) {
    ASSERT_TRUE(items_->categoryWithType(5));
    const ZTItemPtr archive = items_->itemWithDisplayPath("/ArchiveLibraries.localized");
    ASSERT_TRUE(archive);
    const ZTItemPtr shelf = newItem(archive, "Shelf", "syncEntry", true);
    // Item times are in microseconds, while st_mtime is in seconds.
    shelf->setModifiedTime(1600000000LL * 1000000);
    const ZTItemPtr kept = newItem(shelf, "kept.txt", "syncFile", false);
    const ZTItemPtr pending = newItem(shelf, "pending.txt", "syncFile", false);
    // In the archive a settled file is read-only, 0400. One still waiting for its upload stays
    // writable, 0644.
    pending->setSyncState(SyncStatePendingUpload);
    const ZTItemPtr timed = newItem(items_->itemWithDisplayPath(kEntry), "timed.txt", "syncFile", false);
    // 999999 microseconds more must not round up: the time shown is still 1500000000.
    timed->setClientTime(1500000000LL * 1000000 + 999999);
    const ZTItemPtr uploading = newItem(items_->itemWithDisplayPath(kEntry), "uploading.txt", "syncFile", false);
    uploading->setClientTime(1500000000LL * 1000000);
    // With this flag the server's time is passed over, though it is the same as for timed.txt
    // apart from the fraction.
    uploading->setTimeStamp(true);
    for (const ZTItemPtr& i : {kept, pending, timed, uploading}) i->setAttrbute(kFullRights);
    commit();
    mount();

    struct stat st {};
    ASSERT_EQ(::stat(m(kept->displayPath()).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    ASSERT_EQ(::stat(m(pending->displayPath()).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(m(shelf->displayPath()).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    ASSERT_EQ(::stat(m(timed->displayPath()).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    ASSERT_EQ(::stat(m(uploading->displayPath()).toUtf8().constData(), &st), 0);
    EXPECT_NE(st.st_mtime, 1500000000);  // the backing file's own time while the upload runs
}

TEST_F(OpenReadTest, UserExtendedAttributesLiveOnTheBackingFile) {
    const Doc doc = addDocument("tagged.txt", pattern(10, 16));
    mount();
    const QByteArray p = m(doc.path).toUtf8();
    ASSERT_EQ(::setxattr(p.constData(), "user.colour", "blue", 4, 0), 0) << strerror(errno);
    // The attribute holds 4 bytes and no terminator. The zeros in the array end the string for the
    // comparison.
    char value[16] = {};
    ASSERT_EQ(::getxattr(p.constData(), "user.colour", value, sizeof value), 4);
    EXPECT_STREQ(value, "blue");
    char backingValue[16] = {};
    // Read from the backing file without going through the mount, which shows where the attribute
    // is kept.
    EXPECT_EQ(::lgetxattr(item(doc.path)->backupPath().toUtf8().constData(), "user.colour", backingValue,
                          sizeof backingValue),
              4);
    char names[256] = {};
    const ssize_t n = ::listxattr(p.constData(), names, sizeof names);
    ASSERT_GT(n, 0);
    // The list is a run of names, each ended by a zero byte. It may hold other names too, so the
    // test looks for this one and does not compare the whole list.
    EXPECT_TRUE(QByteArray(names, int(n)).split('\0').contains("user.colour"));
    // XATTR_CREATE must be passed on to the backing file: without the flag the existing value
    // would be replaced by "red".
    EXPECT_EQ(::setxattr(p.constData(), "user.colour", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::removexattr(p.constData(), "user.colour"), 0);
    EXPECT_EQ(::getxattr(p.constData(), "user.colour", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
}

// ---- the coordinator directly

TEST_F(OpenReadTest, ViewOnlyAttributeTable) {
    // The low part is matched as a whole value and not bit by bit: 0x15 and 0x105 are view-only,
    // but 0x115, which has both extra bits, is not. High bits do not matter, as 0xFF000005 counts
    // as 0x5, whereas 0x1005 does not.
    for (const qint64 attr : {0x5LL, 0x15LL, 0x105LL, 0x1LL, 0x4LL, 0xFF000005LL})
        EXPECT_TRUE(ZTFileSystemCoordinator::isViewOnlyAttribute(attr)) << std::hex << attr;
    for (const qint64 attr : {0x115LL, 0x2LL, 0x40LL, 0x0LL, 0x445LL, 0x1005LL})
        EXPECT_FALSE(ZTFileSystemCoordinator::isViewOnlyAttribute(attr)) << std::hex << attr;
}

TEST_F(OpenReadTest, OpenSizesAndResetsOnlyWhenTheRevisionChanged) {
    const Doc doc = addDocument("rev.bin", pattern(2 * kBlock, 17));
    Error e;
    std::shared_ptr<ZTFileHandle> h = coordinator_->openFileAtPath1(doc.path, ZTFileHandle::BehaviorUpdate, &e);
    ASSERT_TRUE(h);
    ASSERT_TRUE(e.isNull());
    ZTItemPtr i = item(doc.path);
    // The open gives the backing file its full length before a byte has been fetched. The length
    // therefore says nothing about what is held; the bitmap does.
    EXPECT_EQ(QFileInfo(i->backupPath()).size(), doc.bytes.size());
    ASSERT_TRUE(i->ztFileCache());
    const QString bitmap = i->ztFileCache()->bitmap();
    EXPECT_EQ(fileBytes(bitmap), QByteArray("00"));

    // Offset kBlock + 5 is in block 1, so the second character is set and the first stays 0.
    ASSERT_TRUE(coordinator_->readFileAtPath(doc.path, h, 10, kBlock + 5, &e)) << e.toString().toStdString();
    EXPECT_EQ(fileBytes(bitmap), QByteArray("01"));
    h.reset();
    h = coordinator_->openFileAtPath1(doc.path, ZTFileHandle::BehaviorUpdate, &e);  // same revision
    // The blocks fetched before survive a close and a new open as long as the revision is the
    // same.
    EXPECT_EQ(fileBytes(item(doc.path)->ztFileCache()->bitmap()), QByteArray("01"));

    // A new server revision: the open starts over, and reads get the new bytes.
    const QByteArray next = pattern(kBlock + 1, 18);
    QString rev;
    server_.withState([&](DocState& s) { rev = s.updateFile(doc.docid, next); });
    i = item(doc.path);
    i->setRev(rev);
    i->setSize(next.size());
    commit();
    h = coordinator_->openFileAtPath1(doc.path, ZTFileHandle::BehaviorUpdate, &e);
    ASSERT_TRUE(h);
    EXPECT_EQ(fileBytes(item(doc.path)->ztFileCache()->bitmap()), QByteArray("00"));
    ASSERT_TRUE(coordinator_->readFileAtPath(doc.path, h, size_t(next.size()), 0, &e));
    QByteArray got(next.size(), '\0');
    // readFileAtPath makes sure the blocks are in the backing file; the bytes themselves are then
    // read through the handle.
    ASSERT_EQ(h->readAt(got.data(), size_t(got.size()), 0, &e), next.size());
    EXPECT_EQ(got, next);
}

TEST_F(OpenReadTest, NewRevisionIsReadThroughTheMountNotTheKernelsOldPages) {
    const Doc doc = addDocument("cached.bin", pattern(kBlock + 100, 21));
    mount();
    QByteArray out;
    ASSERT_EQ(runTool("cat", {m(doc.path)}, &out), 0);
    ASSERT_EQ(out, doc.bytes);  // now in the kernel's page cache, kept across opens

    // Same size, other bytes: only the revision tells the kernel's copy is stale.
    const QByteArray next = pattern(kBlock + 100, 22);
    QString rev;
    server_.withState([&](DocState& s) { rev = s.updateFile(doc.docid, next); });
    ZTItemPtr i = item(doc.path);
    i->setRev(rev);  // as the merge records a new revision
    // The old bytes are still in the backing file. The state and the revision say that they no
    // longer count.
    i->setSyncState(SyncStateRemote);
    commit();

    const int readsBefore = storageReads().size();
    ASSERT_EQ(runTool("cat", {m(doc.path)}, &out), 0);
    // Without a new fetch, cat would have been served from the kernel's pages or from the old
    // backing file, and the size could not give it away.
    EXPECT_GT(storageReads().size(), readsBefore);
    EXPECT_EQ(fileBytes(item(doc.path)->backupPath()), next);
    EXPECT_EQ(md5(out), md5(next));
}

TEST_F(OpenReadTest, FsyncOfAWrittenDocumentReachesItsBackingFile) {
    const Doc doc = addDocument("sync.txt", QByteArray("old"));
    mount();
    const int fd = ::open(m(doc.path).toUtf8().constData(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "durable", 7), 7);
    // Programs that save carefully take an error from either call as a failed save, so both have
    // to succeed on the volume.
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
    // Before the close: the bytes are in the backing file already.
    EXPECT_EQ(fileBytes(item(doc.path)->backupPath()), QByteArray("durable"));
    ::close(fd);
}

TEST_F(OpenReadTest, HeldDocumentWithoutARegularBackingFileFallsBackToRemote) {
    const Doc doc = addDocument("gone.bin", pattern(100, 19));
    Error e;
    ASSERT_TRUE(coordinator_->openFileAtPath1(doc.path, ZTFileHandle::BehaviorUpdate, &e));
    ZTItemPtr i = item(doc.path);
    // Taken now, because the item has no cache record left to ask once the open has failed.
    const QString bitmap = i->ztFileCache()->bitmap();
    i->setSyncState(SyncStateLocal);
    commit();
    ASSERT_TRUE(QFile::remove(i->backupPath()));
    // The path exists again, so a test for existence would not be enough: the open has to see that
    // it is no regular file.
    ASSERT_TRUE(QDir().mkpath(i->backupPath()));  // a folder where the file was
    EXPECT_FALSE(coordinator_->openFileAtPath1(doc.path, ZTFileHandle::BehaviorUpdate, &e));
    EXPECT_EQ(e.code(), ENOENT);
    i = item(doc.path);
    // The item gives up its claim to hold the content, and the bitmap goes with it. Otherwise a
    // later open would trust blocks that are gone.
    EXPECT_EQ(i->syncState(), SyncStateRemote);
    EXPECT_FALSE(i->ztFileCache());
    EXPECT_FALSE(QFile::exists(bitmap));
}

// The upload at close depends on the open mode, the written flag and the name. A document opened
// for writing but left unwritten is not uploaded. The special case is ".xls" opened with O_RDWR,
// which is not uploaded even when written. It is matched by case, so "f.XLS" uploads, and it does
// not cover O_WRONLY, so "g.xls" uploads too.
TEST_F(OpenReadTest, CloseDecisionTable) {
    struct Case {
        const char* name;
        int flags;  // as the kernel sends them
        bool write;
        bool upload;
    };
    const Case cases[] = {
        {"a.txt", O_WRONLY | O_LARGEFILE, true, true},    {"b.txt", O_WRONLY | O_LARGEFILE, false, false},
        {"c.txt", O_RDWR | O_LARGEFILE, true, true},      {"d.txt", O_RDWR | O_LARGEFILE, false, false},
        {"e.xls", O_RDWR | O_LARGEFILE, true, false},     {"f.XLS", O_RDWR | O_LARGEFILE, true, true},
        {"g.xls", O_WRONLY | O_LARGEFILE, true, true},    {"h.txt", O_WRONLY | O_APPEND | O_LARGEFILE, true, true},
    };
    for (const Case& c : cases) {
        const Doc doc = addDocument(c.name, QByteArray("content"));
        const int mode = c.flags & ~O_LARGEFILE;  // the file-system layer drops it
        Error e;
        const std::shared_ptr<ZTFileHandle> h =
            coordinator_->openFileAtPath1(doc.path, FileSystemClient::behaviorForOpenMode(mode), &e);
        ASSERT_TRUE(h) << c.name;
        // Reads all 7 bytes first, so the content is held and missing blocks cannot decide the
        // outcome.
        ASSERT_TRUE(coordinator_->readFileAtPath(doc.path, h, 7, 0, &e)) << c.name;
        if (c.write) {
            ASSERT_EQ(h->writeAt("C", 1, 0, &e), 1);
            // The write goes to the handle and past the coordinator, so the flag the close looks
            // at is set by hand.
            h->setWritten(true);
        }
        coordinator_->closeFileAtPath(doc.path, h);
        EXPECT_EQ(item(doc.path)->ztFileUpload() != nullptr, c.upload) << c.name;
        EXPECT_EQ(item(doc.path)->syncState() == SyncStateUploading, c.upload) << c.name;
    }
    // A file made on the volume uploads when it is not empty.
    const ZTItemPtr made = addLocalFile("made.txt", "x");
    const ZTItemPtr madeEmpty = addLocalFile("empty.txt", "");
    for (const ZTItemPtr& i : {made, madeEmpty}) {
        const QString path = i->displayPath();
        // These handles are not marked as written. For a file without a server id the content
        // decides: "x" is uploaded, and the empty file stays at SyncStatePendingUpload.
        coordinator_->closeFileAtPath(path, ZTFileHandle::fileHandleWithPath(i->backupPath(), 3));
    }
    EXPECT_TRUE(item(made->displayPath())->ztFileUpload());
    EXPECT_FALSE(item(madeEmpty->displayPath())->ztFileUpload());
    EXPECT_EQ(item(madeEmpty->displayPath())->syncState(), SyncStatePendingUpload);
}

TEST_F(OpenReadTest, UploadRefusalsMarkNothing) {
    const Doc noRight = addDocument("noright.txt", "abc", 0x44);
    Error e;
    ASSERT_TRUE(coordinator_->openFileAtPath1(noRight.path, ZTFileHandle::BehaviorUpdate, &e));
    // Works without a handle too. With the content held, the missing upload right is the one
    // reason left for the refusal.
    ASSERT_TRUE(coordinator_->readFileAtPath(noRight.path, nullptr, 3, 0, &e));
    EXPECT_FALSE(coordinator_->uploadFile1(item(noRight.path)));
    EXPECT_NE(item(noRight.path)->syncState(), SyncStateUploading);
    // The folder must not be marked either, or it would show an upload that does not exist.
    EXPECT_NE(item(kEntry)->syncState(), SyncStateUploading);
    EXPECT_FALSE(item(noRight.path)->ztFileUpload());
    // The refusal is shown to the user. The alert may arrive after uploadFile1 has returned, hence
    // the wait.
    ASSERT_TRUE(test::waitFor([&] { return !presenter_->requests().isEmpty(); }));

    // Blocks that cannot be fetched: the upload is not queued.
    const Doc unread = addDocument("unread.txt", pattern(2 * kBlock, 20));
    ASSERT_TRUE(coordinator_->openFileAtPath1(unread.path, ZTFileHandle::BehaviorUpdate, &e));
    server_.setFault("oss", "", Fault::httpStatus(500));
    // The open only sized the backing file. Uploading it as it is would replace the document on
    // the server with zeros, so a failed fetch has to stop the upload.
    EXPECT_FALSE(coordinator_->uploadFile1(item(unread.path)));
    EXPECT_FALSE(item(unread.path)->ztFileUpload());
    server_.clearFaults();
    // The refusal before left nothing behind: the same call now fetches both blocks and queues the
    // document.
    EXPECT_TRUE(coordinator_->uploadFile1(item(unread.path)));
    EXPECT_EQ(fileBytes(item(unread.path)->backupPath()), unread.bytes);

    // A missing backing file is no upload either.
    const ZTItemPtr local = addLocalFile("missing.txt", "abc");
    ASSERT_TRUE(QFile::remove(local->backupPath()));
    EXPECT_FALSE(coordinator_->uploadFile1(local));
}

TEST_F(OpenReadTest, UploadRefreshesAVisibleTransferWindowOnTheMainQueue) {
    const auto window = std::make_shared<RecordingWindow>();
    ZTTaskManagerWC::setCurrent(window);
    EXPECT_TRUE(coordinator_->uploadFile1(addLocalFile("one.txt", "1")));
    // The refresh is handed to the main thread, so it can come after uploadFile1 has returned.
    ASSERT_TRUE(test::waitFor([&] { return window->reloads == 1; }));
    window->visible = false;
    EXPECT_TRUE(coordinator_->uploadFile1(addLocalFile("two.txt", "2")));
    ASSERT_TRUE(waitForUploads(2));
    // The second upload has been through the scheduler by now. The extra 100 ms give a refresh for
    // the hidden window time to show up, if there were one.
    test::waitFor([] { return false; }, 100);
    EXPECT_EQ(window->reloads, 1);
}

TEST_F(OpenReadTest, PreallocationHandsTheNotedRevisionToTheRequestersFile) {
    const Doc doc = addDocument("saved.docx", "abc");
    // An entry is matched by path and requester together, and its rev is what the document gets.
    // The key is spelled "bundleIdentifer", and the lookup depends on that spelling.
    coordinator_->setSyncFileBecameNosync({{{"path", doc.path}, {"bundleIdentifer", "office.word.x"}, {"rev", "R1"}}});
    coordinator_->addFileVersionAtPreAlloc(doc.path);  // no request being served: no requester
    EXPECT_EQ(item(doc.path)->rev(), doc.rev);
    EXPECT_EQ(coordinator_->syncFileBecameNosync().size(), 1);

    // Through the mount the requester is this program: its own entry matches.
    const QString self = ZTFileSystemCoordinator::bundleIdentifierOfProcess(::getpid()).value_or(QString());
    ASSERT_FALSE(self.isEmpty());
    // Two entries for the same path, so the requester alone decides between R1 and R2.
    coordinator_->setSyncFileBecameNosync({{{"path", doc.path}, {"bundleIdentifer", "office.word.x"}, {"rev", "R1"}},
                                           {{"path", doc.path}, {"bundleIdentifer", self}, {"rev", "R2"}}});
    mount();
    const int fd = ::open(m(doc.path).toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The preallocation sets off the handover. It is a system call of this process, so the mount
    // sees this process as the requester and takes R2.
    EXPECT_EQ(::fallocate(fd, 0, 0, 4096), 0) << strerror(errno);
    ::close(fd);
    EXPECT_EQ(item(doc.path)->rev(), "R2");
    // The entry that was used is removed, so it cannot be applied twice. The other program's entry
    // stays for its own request.
    ASSERT_EQ(coordinator_->syncFileBecameNosync().size(), 1);
    EXPECT_EQ(coordinator_->syncFileBecameNosync().first().value("rev").toString(), "R1");
}

}  // namespace
