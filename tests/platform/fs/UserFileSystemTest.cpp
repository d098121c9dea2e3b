// Mounts a pass-through delegate on a temp folder and drives it with real
// tools and system calls. Every mount is removed in TearDown, also when a
// check failed.
#include "PassThroughDelegate.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <functional>
#include <limits>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

// Selects the libfuse interface and must be defined before its header is included.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

using namespace zt;
using namespace zt::fs;
using zt::fs::test::PassThroughDelegate;

namespace {

// A code of -1 stands for a tool that was ended by a signal.
struct ToolRun {
    int code = -1;
    QString out;
};

// Blocks the calling thread while the tool runs. That works on a mounted volume because the
// callbacks are served on another thread. Only standard output is collected.
ToolRun runTool(const QString& tool, const QStringList& args) {
    const QString exe = QStandardPaths::findExecutable(tool);
    QProcess p;
    p.start(exe, args);
    p.waitForFinished(30000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput())};
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The system call is evaluated as the argument, so errno is read right after it with nothing in
// between.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

class UserFileSystemTest : public ::testing::Test {
protected:
    // Only the backing folder is created; preparing the mount point is left to mount().
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.path() + "/mnt";
        back_ = tmp_.path() + "/back";
        ASSERT_TRUE(QDir().mkpath(back_));
        delegate_.root = back_;
    }

    // Destroys the file system first, which should unmount by itself. If the mount is still there
    // it is detached in two ways: fusermount3 works for a normal user, umount2() for root. This
    // must happen before the temporary folder is deleted, or the deletion would walk into the
    // mount.
    void TearDown() override {
        fs_.reset();
        if (isMounted(mnt_)) {
            runTool("fusermount3", {"-u", "-z", mnt_});
            umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        EXPECT_FALSE(isMounted(mnt_));
        // libfuse logs this text when it is given an error number outside its range, so every test
        // in the fixture also checks that none got through.
        EXPECT_FALSE(capture_.contains("bad error value"));
    }

    // Replaces any earlier file system, starts the mount and waits until it is reported as mounted
    // or failed. The signals are connected first, so that neither can be missed.
    bool mount(FileSystemConfig config = {}, QStringList options = {"volname=ZtTest"}) {
        fs_ = std::make_unique<UserFileSystem>(delegate_);
        fs_->setConfig(config);
        // Connected without a receiver object, so the lambda runs on whichever thread emits the
        // signal. That is what makes the thread check below meaningful.
        QObject::connect(fs_.get(), &UserFileSystem::didMount, [this](const QString& p) {
            mountedPaths_ << p;
            mountSignalOnMain_ = QThread::currentThread() == qApp->thread();
        });
        QObject::connect(fs_.get(), &UserFileSystem::didUnmount,
                         [this](const QString& p) { unmountedPaths_ << p; });
        QObject::connect(fs_.get(), &UserFileSystem::mountFailed,
                         [this](const QString&, const Error&) { ++failures_; });
        // A test may mount twice. Comparing with the earlier count keeps the first mount's entry
        // from passing for the second.
        const int before = mountedPaths_.size();
        if (!fs_->mount(mnt_, options)) return false;
        // mount() returning true means only that the attempt has started; the outcome arrives
        // later as a signal.
        return zt::test::waitFor([&] { return mountedPaths_.size() > before || failures_ > 0; }, 15000) &&
               failures_ == 0;
    }

    // Counts over the whole test, so waiting for a second unmount needs a count of 2.
    bool waitUnmounted(int count = 1) {
        return zt::test::waitFor([&] { return unmountedPaths_.size() >= count; }, 15000);
    }

    QString m(const QString& rel) const { return mnt_ + rel; }
    QString b(const QString& rel) const { return back_ + rel; }

    // Members are destroyed in reverse order: the file system goes before the delegate it refers
    // to, and the log capture goes last, so it still sees messages from shutting down.
    log::CaptureSink capture_;
    QTemporaryDir tmp_;
    QString mnt_, back_;
    PassThroughDelegate delegate_;
    std::unique_ptr<UserFileSystem> fs_;
    QStringList mountedPaths_, unmountedPaths_;
    bool mountSignalOnMain_ = false;
    int failures_ = 0;
};

TEST_F(UserFileSystemTest, ToolsWorkThroughTheMount) {
    ASSERT_TRUE(mount());
    const QString src = tmp_.path() + "/src.txt";
    ASSERT_TRUE(writeFile(src, "hello volume\n"));

    EXPECT_EQ(runTool("mkdir", {m("/dir")}).code, 0);
    EXPECT_EQ(runTool("cp", {src, m("/dir/a.txt")}).code, 0);
    // Read from the backing folder, which shows that the data got through the mount and was not
    // just kept in a cache.
    EXPECT_EQ(readAll(b("/dir/a.txt")), "hello volume\n");
    const ToolRun cat = runTool("cat", {m("/dir/a.txt")});
    EXPECT_EQ(cat.code, 0);
    EXPECT_EQ(cat.out, "hello volume\n");
    const QStringList listed = runTool("ls", {"-a", m("/dir")}).out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(listed, (QStringList{".", "..", "a.txt"}));

    EXPECT_EQ(runTool("mv", {m("/dir/a.txt"), m("/dir/b.txt")}).code, 0);
    EXPECT_TRUE(QFile::exists(b("/dir/b.txt")));
    EXPECT_FALSE(QFile::exists(b("/dir/a.txt")));

    EXPECT_EQ(runTool("truncate", {"-s", "5", m("/dir/b.txt")}).code, 0);
    EXPECT_EQ(readAll(b("/dir/b.txt")), "hello");
    // The new size has to reach the delegate as an attribute change on the path.
    EXPECT_GE(delegate_.count("setattr /dir/b.txt size=5"), 1);

    EXPECT_EQ(runTool("rm", {m("/dir/b.txt")}).code, 0);
    EXPECT_EQ(runTool("rmdir", {m("/dir")}).code, 0);
    EXPECT_TRUE(QDir(back_).isEmpty());
}

TEST_F(UserFileSystemTest, OpenModeHasNoLargeFileBitAndTruncationComesSeparately) {
    ASSERT_TRUE(writeFile(b("/f"), "0123456789"));
    ASSERT_TRUE(mount());
    const struct {
        int flags;
        int mode;
    } cases[] = {
        {O_RDONLY, O_RDONLY},
        {O_WRONLY, 1},
        {O_RDWR, O_RDWR},
        {O_WRONLY | O_APPEND, O_WRONLY | O_APPEND},
        {O_WRONLY | O_TRUNC, O_WRONLY},
    };
    for (const auto& c : cases) {
        const int fd = ::open(m("/f").toUtf8().constData(), c.flags);
        ASSERT_GE(fd, 0) << c.flags;
        ::close(fd);
        // The list holds the opens of the earlier cases too, so the last entry is the current one.
        const QString open = delegate_.calls().filter("open /f").last();
        EXPECT_EQ(open, QString("open /f %1").arg(c.mode)) << c.flags;
    }
    // Exactly one of the five cases asks for truncation.
    EXPECT_EQ(delegate_.count("setattr /f size=0"), 1);
    EXPECT_EQ(QFileInfo(b("/f")).size(), 0);
}

TEST_F(UserFileSystemTest, RenameFlagsNeverReplaceByMistake) {
    ASSERT_TRUE(writeFile(b("/a"), "A"));
    ASSERT_TRUE(writeFile(b("/b"), "B"));
    ASSERT_TRUE(mount());
    const QByteArray a = m("/a").toUtf8(), bb = m("/b").toUtf8(), c = m("/c").toUtf8();

    errno = 0;
    // The target exists, so the move is refused and both files keep their contents.
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, a, AT_FDCWD, bb, RENAME_NOREPLACE)), EEXIST);
    EXPECT_EQ(readAll(b("/a")), "A");
    EXPECT_EQ(readAll(b("/b")), "B");

    // A swap must reach the delegate as an exchange. Handled as a plain move, it would lose one of
    // the two files.
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, a, AT_FDCWD, bb, RENAME_EXCHANGE)), 0);
    EXPECT_EQ(readAll(b("/a")), "B");
    EXPECT_EQ(readAll(b("/b")), "A");
    EXPECT_EQ(delegate_.count("exchange /a /b"), 1);

    // "/c" does not exist yet, so the same flag now allows an ordinary move. "/a" holds "B" since
    // the swap.
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, a, AT_FDCWD, c, RENAME_NOREPLACE)), 0);
    EXPECT_EQ(readAll(b("/c")), "B");
    EXPECT_EQ(delegate_.count("move /a /c"), 1);

    // Without flags an existing target is replaced: "/b" held "A" and now holds the "B" that came
    // from "/c".
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, c, AT_FDCWD, bb, 0)), 0);
    EXPECT_EQ(readAll(b("/b")), "B");
}

TEST_F(UserFileSystemTest, UnlinkedOpenFileIsNotHiddenAndKeepsWorking) {
    ASSERT_TRUE(mount());
    const int fd = ::open(m("/doomed").toUtf8().constData(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // The high-level libfuse interface by default renames an open file to a ".fuse_hidden" name
    // instead of deleting it. Here the unlink must reach the delegate directly, while the
    // descriptor keeps working.
    ASSERT_EQ(::unlink(m("/doomed").toUtf8().constData()), 0);
    EXPECT_EQ(::pwrite(fd, "xyz", 3, 0), 3);
    char buf[4] = {};
    EXPECT_EQ(::pread(fd, buf, 3, 0), 3);
    EXPECT_STREQ(buf, "xyz");
    ::close(fd);
    // The kernel sends the release after close() has returned, so it has to be waited for.
    ASSERT_TRUE(zt::test::waitFor([&] { return delegate_.count("release") >= 1; }));
    EXPECT_EQ(delegate_.calls().filter(".fuse_hidden").size(), 0) << delegate_.calls().join('\n').toStdString();
    // No path is left after the unlink, hence the trailing space with nothing behind it.
    EXPECT_EQ(delegate_.calls().filter("release").first(), "release ");
    EXPECT_EQ(delegate_.count("unlink /doomed"), 1);
}

TEST_F(UserFileSystemTest, CallbacksAreSerialOnOneNamedThread) {
    ASSERT_TRUE(writeFile(b("/one"), QByteArray(4096, 'a')));
    ASSERT_TRUE(writeFile(b("/two"), QByteArray(4096, 'b')));
    delegate_.hook = [](const QString& op, const QString&, Error*) {
        // Long enough for the two readers to overlap if callbacks could run in parallel.
        if (op == "read") QThread::msleep(150);  // a slow server call
        return false;
    };
    ASSERT_TRUE(mount());
    // Two separate processes, so both reads can be waiting at the same time.
    QProcess p1, p2;
    p1.start(QStandardPaths::findExecutable("cat"), {m("/one")});
    p2.start(QStandardPaths::findExecutable("cat"), {m("/two")});
    ASSERT_TRUE(p1.waitForFinished(30000));
    ASSERT_TRUE(p2.waitForFinished(30000));
    EXPECT_EQ(p1.readAllStandardOutput(), QByteArray(4096, 'a'));
    EXPECT_EQ(p2.readAllStandardOutput(), QByteArray(4096, 'b'));
    EXPECT_EQ(delegate_.maxInFlight(), 1);
    EXPECT_EQ(delegate_.threads().size(), 1u);
    EXPECT_EQ(delegate_.threadNames(), QStringList{"zentrove.fs"});
}

TEST_F(UserFileSystemTest, ContextNamesTheProcessOfAWorkerThread) {
    ASSERT_TRUE(writeFile(b("/f"), "x"));
    ASSERT_TRUE(mount());
    pid_t workerTid = 0;
    // The open comes from a second thread because on Linux the main thread's id equals the process
    // id, which would hide a mix-up of the two.
    std::thread worker([&] {
        workerTid = pid_t(syscall(SYS_gettid));
        const int fd = ::open(m("/f").toUtf8().constData(), O_RDONLY);
        if (fd >= 0) ::close(fd);
    });
    worker.join();
    const auto ctx = delegate_.lastOpenContext();
    ASSERT_TRUE(ctx.has_value());
    // The request carries the id of the calling thread; the process id has to be looked up from
    // it.
    EXPECT_EQ(ctx->tid, workerTid);
    EXPECT_EQ(ctx->pid, getpid());
    EXPECT_NE(ctx->tid, ctx->pid);
    EXPECT_EQ(ctx->uid, geteuid());
    EXPECT_FALSE(UserFileSystem::currentContext().has_value());  // not the file-system thread
    EXPECT_EQ(process::executablePath(getpid()), QCoreApplication::applicationFilePath());
    process::setApplicationIdentities({{QCoreApplication::applicationFilePath(), "org.example.tests"}});
    EXPECT_EQ(process::applicationIdentity(ctx->pid), "org.example.tests");
    // The table is shared by the whole process, so it is emptied again for the tests that follow.
    process::setApplicationIdentities({});
    EXPECT_EQ(process::applicationIdentity(ctx->pid), "");
}

TEST_F(UserFileSystemTest, MountAndExternalUnmountAreToldOnceAfterTheFact) {
    // Set up by hand instead of with mount(), because the test has to look between the call and
    // the signal.
    fs_ = std::make_unique<UserFileSystem>(delegate_);
    QStringList mounted;
    QObject::connect(fs_.get(), &UserFileSystem::didMount, [&](const QString& p) { mounted << p; });
    QObject::connect(fs_.get(), &UserFileSystem::didUnmount, [&](const QString& p) { unmountedPaths_ << p; });
    ASSERT_TRUE(fs_->mount(mnt_, {"volname=ZtTest", "volicon=/nowhere/logo.icns", "daemon_timeout=300"}));
    EXPECT_TRUE(mounted.isEmpty());  // told later, never inside mount()
    ASSERT_TRUE(zt::test::waitFor([&] { return !mounted.isEmpty(); }, 15000));
    EXPECT_EQ(mounted, QStringList{mnt_});
    EXPECT_TRUE(isMounted(mnt_));
    EXPECT_EQ(fs_->mountPath(), mnt_);
    // The fields are source, mount point and type. The volume name shows up as the source, and the
    // subtype gives "fuse.zt".
    EXPECT_TRUE(readAll("/proc/mounts").contains(QString("ZtTest %1 fuse.zt ").arg(mnt_).toUtf8()));
    EXPECT_EQ(delegate_.calls().first(), "willMount");

    // Unmounted from outside, so the file system has to notice by itself.
    EXPECT_EQ(runTool("umount", {mnt_}).code, 0);
    ASSERT_TRUE(waitUnmounted());
    ASSERT_TRUE(zt::test::waitFor([&] { return !fs_->isRunning(); }));
    // Gives a second, unwanted signal the chance to arrive before the list is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(unmountedPaths_, QStringList{mnt_});
    EXPECT_EQ(delegate_.calls().filter("willUnmount").size(), 1);
    EXPECT_TRUE(fs_->mountPath().isEmpty());
}

TEST_F(UserFileSystemTest, SignalsArriveOnTheObjectsThread) {
    ASSERT_TRUE(mount());
    // Recorded inside the signal handler, which runs on the thread that emits.
    EXPECT_TRUE(mountSignalOnMain_);
}

TEST_F(UserFileSystemTest, LazyDetachEndsOnlyAfterTheLastClose) {
    ASSERT_TRUE(writeFile(b("/held"), "still here"));
    ASSERT_TRUE(mount());
    const int fd = ::open(m("/held").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A lazy unmount takes the mount out of the folder tree at once but keeps the connection while
    // a file is open.
    EXPECT_EQ(runTool("fusermount3", {"-u", "-z", mnt_}).code, 0);
    EXPECT_FALSE(isMounted(mnt_));
    char buf[32] = {};
    // Asks for 32 bytes and gets the 10 of "still here".
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);  // still served
    // Delivers anything already queued, so an unmount signal sent too early would be seen by the
    // next check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(unmountedPaths_.isEmpty());
    EXPECT_TRUE(fs_->isRunning());
    ::close(fd);
    EXPECT_TRUE(waitUnmounted());
}

TEST_F(UserFileSystemTest, ForceDetachWithAnOpenFileThenMountAgain) {
    ASSERT_TRUE(writeFile(b("/held"), "data"));
    ASSERT_TRUE(mount());
    const int fd = ::open(m("/held").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Error e;
    // Unlike the lazy unmount, this ends the connection although a file is still open.
    EXPECT_TRUE(fs_->detach(&e)) << e.toString().toStdString();
    EXPECT_FALSE(isMounted(mnt_));
    EXPECT_TRUE(waitUnmounted());
    EXPECT_TRUE(zt::test::waitFor([&] { return !fs_->isRunning(); })) << "the loop ends while the file is held";
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), -1) << "the connection is gone";
    ::close(fd);
    // The same path has to be usable again at once, with a new file system object.
    ASSERT_TRUE(mount());
    EXPECT_EQ(runTool("cat", {m("/held")}).out, "data");
}

TEST_F(UserFileSystemTest, HandlesFollowAnExchangeIntoTheReleasesOfAForcedDetach) {
    ASSERT_TRUE(writeFile(b("/one"), "1"));
    ASSERT_TRUE(writeFile(b("/two"), "2"));
    ASSERT_TRUE(mount());
    const int fd = ::open(m("/one").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // After the swap, the file that was opened as "/one" is the one named "/two".
    ASSERT_EQ(::renameat2(AT_FDCWD, m("/one").toUtf8().constData(), AT_FDCWD, m("/two").toUtf8().constData(),
                          RENAME_EXCHANGE),
              0)
        << strerror(errno);
    Error e;
    // The descriptor is still open, so its release comes from the forced detach and not from
    // close().
    EXPECT_TRUE(fs_->detach(&e)) << e.toString().toStdString();
    EXPECT_TRUE(waitUnmounted());
    // Releases may be sent until the loop has ended, so the calls are counted only after that.
    ASSERT_TRUE(zt::test::waitFor([&] { return !fs_->isRunning(); }));
    ::close(fd);
    // The open file is at "/two" now: its release says so.
    EXPECT_EQ(delegate_.count("release /two"), 1) << delegate_.calls().join(", ").toStdString();
    EXPECT_EQ(delegate_.count("release /one"), 0);
}

TEST_F(UserFileSystemTest, ListingsHandAttributesOverAndAreTakenOncePerOpen) {
    ASSERT_TRUE(QDir().mkpath(b("/many")));
    constexpr int kEntries = 300;  // more than one kernel buffer of entries
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(writeFile(b(QString("/many/entry-%1.txt").arg(i)), "x"));
    delegate_.listWithAttributes = true;
    ASSERT_TRUE(mount());
    const ToolRun r = runTool("ls", {"-l", m("/many")});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out.count("entry-"), kEntries);
    // The slash at the end leaves out the lookup of the folder itself, which is allowed.
    EXPECT_EQ(delegate_.count("attr /many/"), 0) << "no lookup per entry";
    // The entries do not fit into one reply, so the kernel reads several times; the later reads
    // must be answered from the listing already taken.
    EXPECT_EQ(delegate_.count("list /many"), 1) << "one listing for the whole open";

    // Without attributes the kernel asks for each entry itself.
    delegate_.listWithAttributes = false;
    ASSERT_TRUE(QDir().mkpath(b("/few")));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeFile(b(QString("/few/f%1").arg(i)), "x"));
    ASSERT_EQ(runTool("ls", {"-l", m("/few")}).code, 0);
    // One question for each of the three files, which is the cost that the first half avoids.
    EXPECT_EQ(delegate_.count("attr /few/"), 3);
}

TEST_F(UserFileSystemTest, DeadMountIsClearedBeforeMounting) {
    ASSERT_TRUE(QDir().mkpath(mnt_));
    // A mount whose daemon is gone: mounted (by fusermount3 for a normal
    // user), then its device closed without unmounting. The session is left
    // undestroyed on purpose: destroying it would unmount.
    char program[] = "dead";
    // libfuse expects a program name as the first argument, even with no options.
    char* argv[] = {program, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    const struct fuse_lowlevel_ops noOps = {};
    // An empty table of operations is enough, since this session never serves a request.
    struct fuse_session* se = fuse_session_new(&args, &noOps, sizeof noOps, nullptr);
    ASSERT_NE(se, nullptr);
    ASSERT_EQ(fuse_session_mount(se, mnt_.toUtf8().constData()), 0);
    ::close(fuse_session_fd(se));
    // Confirms the starting point, without which the mount below would prove nothing.
    ASSERT_TRUE(isDeadMount(mnt_));
    ASSERT_TRUE(writeFile(b("/alive"), "yes"));
    // Must first remove the dead mount, which still covers the mount point.
    ASSERT_TRUE(mount());
    EXPECT_FALSE(isDeadMount(mnt_));
    EXPECT_EQ(runTool("cat", {m("/alive")}).out, "yes");
}

TEST_F(UserFileSystemTest, InvalidateMakesTheNextLookAskTheDelegate) {
    ASSERT_TRUE(writeFile(b("/f"), "abc"));
    FileSystemConfig config;
    // Ten minutes, so that nothing kept by the kernel expires during the test and only
    // invalidate() can cause a new question.
    config.attrTimeout = 600;
    config.entryTimeout = 600;
    ASSERT_TRUE(mount(config));
    struct stat st {};
    ASSERT_EQ(::stat(m("/f").toUtf8().constData(), &st), 0);
    // The first look may ask more than once, so later counts are compared with this number and not
    // with a fixed one.
    const int asked = delegate_.count("attr /f");
    ASSERT_EQ(::stat(m("/f").toUtf8().constData(), &st), 0);
    EXPECT_EQ(delegate_.count("attr /f"), asked);  // cached by the kernel

    // Drops what the kernel has kept for the path, so the next stat asks exactly once more.
    EXPECT_TRUE(fs_->invalidate("/f"));
    ASSERT_EQ(::stat(m("/f").toUtf8().constData(), &st), 0);
    EXPECT_EQ(delegate_.count("attr /f"), asked + 1);

    Error e;
    // A path that nobody has looked up has nothing to drop and is reported as ENOENT.
    EXPECT_FALSE(fs_->invalidate("/never/seen", &e));
    EXPECT_EQ(e.code(), ENOENT);
}

TEST_F(UserFileSystemTest, BadErrorsAndExceptionsBecomeErrnoValues) {
    ASSERT_TRUE(writeFile(b("/f"), "abc"));
    // Makes four kinds of failure: a number that is not an errno, an error from another domain, an
    // exception, and a bad number during a read.
    delegate_.hook = [](const QString& op, const QString& path, Error* error) {
        if (path == "/catalogue") {
            setError(error, Error(kPOSIXErrorDomain, 9999));
            return true;
        }
        if (path == "/server") {
            setError(error, Error("ServerErrorDomain", 403001));
            return true;
        }
        if (path == "/throws") throw std::runtime_error("boom");
        if (path == "/f" && op == "read") {
            setError(error, Error(kPOSIXErrorDomain, 9999));
            return true;
        }
        return false;
    };
    ASSERT_TRUE(mount());
    struct stat st {};
    // When looking up attributes, an error that is not a real errno becomes EPERM.
    EXPECT_EQ(errnoOf(::stat(m("/catalogue").toUtf8().constData(), &st)), EPERM);
    EXPECT_EQ(errnoOf(::stat(m("/server").toUtf8().constData(), &st)), EPERM);
    // An exception becomes EIO. If it reached libfuse's C code, the process could end and take the
    // mount with it.
    EXPECT_EQ(errnoOf(::stat(m("/throws").toUtf8().constData(), &st)), EIO);
    const int fd = ::open(m("/f").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    errno = 0;
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    // The same bad number as for "/catalogue" gives EIO here, because reads use a different
    // fallback.
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    EXPECT_EQ(runTool("ls", {mnt_}).code, 0);  // the daemon lives on
    EXPECT_TRUE(capture_.contains("boom"));
}

// A file shown without the owner's write bit refuses every way of changing
// it, for root as well; reading stays possible, and a writable file is
// unaffected.
TEST_F(UserFileSystemTest, ShownRightsAreEnforced) {
    ASSERT_TRUE(writeFile(b("/ro"), "keep"));
    ASSERT_TRUE(writeFile(b("/rw"), "free"));
    // Set on the backing file before mounting; the delegate then shows these rights to the file
    // system.
    ASSERT_EQ(::chmod(b("/ro").toUtf8().constData(), 0444), 0);
    ASSERT_TRUE(mount());
    struct Step {
        const char* name;
        std::function<int(const QByteArray&)> run;  // 0 or the errno
    };
    // Reads errno right after the call that was passed in.
    const auto result = [](int r) { return r == 0 ? 0 : errno; };
    const Step steps[] = {
        {"open O_WRONLY", [&](const QByteArray& p) {
             const int fd = ::open(p, O_WRONLY);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : errno;
         }},
        {"open O_RDWR", [&](const QByteArray& p) {
             const int fd = ::open(p, O_RDWR);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : errno;
         }},
        {"truncate", [&](const QByteArray& p) { return result(::truncate(p, 4)); }},
        {"chmod", [&](const QByteArray& p) { return result(::chmod(p, 0644)); }},
        {"utimens", [&](const QByteArray& p) { return result(::utimensat(AT_FDCWD, p, nullptr, 0)); }},
        {"access W_OK", [&](const QByteArray& p) { return result(::access(p, W_OK)); }},
    };
    // Runs every step on both files: the writable one shows that a refusal comes from the rights
    // shown and not from the operation being unsupported.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        errno = 0;
        EXPECT_EQ(step.run(m("/ro").toUtf8()), EACCES);
        errno = 0;
        EXPECT_EQ(step.run(m("/rw").toUtf8()), 0);
    }
    EXPECT_EQ(::access(m("/ro").toUtf8().constData(), R_OK), 0);
    EXPECT_EQ(runTool("cat", {m("/ro")}).out, "keep");
    // The refused opens for writing were answered before the delegate was asked, so cat's open is
    // the only one.
    EXPECT_EQ(delegate_.count("open /ro"), 1) << "only the read reached the delegate";
}

TEST_F(UserFileSystemTest, RefusedOpenDropsItsDataAndGetsNoRelease) {
    ASSERT_TRUE(writeFile(b("/refused"), "secret"));
    ASSERT_TRUE(mount());
    errno = 0;
    EXPECT_EQ(::open(m("/refused").toUtf8().constData(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    // The delegate set data along with its refusal. The weak pointer being empty shows that the
    // file system has not kept it.
    EXPECT_TRUE(delegate_.lastRefusedData.expired());
    // A release belongs to a successful open, and there was none.
    EXPECT_EQ(delegate_.count("release"), 0);
}

TEST_F(UserFileSystemTest, ExtendedAttributesOnlyInTheUserNamespace) {
    ASSERT_TRUE(writeFile(b("/f"), "abc"));
    ASSERT_TRUE(mount());
    const QByteArray f = m("/f").toUtf8();
    EXPECT_EQ(::setxattr(f, "user.color", "red", 3, 0), 0);
    EXPECT_EQ(::getxattr(f, "user.color", nullptr, 0), 3);  // size probe
    char small[2];
    errno = 0;
    // The value has 3 bytes and the buffer only 2: the call must fail and not return a shortened
    // value.
    EXPECT_EQ(::getxattr(f, "user.color", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    // Filled with zeros because getxattr() adds no terminator, and the comparison below needs one.
    char value[8] = {};
    EXPECT_EQ(::getxattr(f, "user.color", value, sizeof value), 3);
    EXPECT_STREQ(value, "red");
    char names[64] = {};
    const ssize_t n = ::listxattr(f, names, sizeof names);
    // Names are returned with a zero after each: 10 characters plus 1 make 11. The delegate's
    // "trusted.hidden" must have been filtered out.
    EXPECT_EQ(QByteArray(names, int(n)), QByteArray("user.color", 11));

    errno = 0;
    EXPECT_EQ(::setxattr(f, "trusted.x", "1", 1, 0), -1);
    // A normal user is refused the trusted namespace by the kernel before we are asked.
    EXPECT_EQ(errno, ::geteuid() == 0 ? ENOTSUP : EPERM);
    // Labels and access lists are not supported: answered without the delegate.
    for (const char* name : {"security.capability", "security.selinux", "system.posix_acl_access",
                             "system.posix_acl_default"}) {
        errno = 0;
        EXPECT_EQ(::getxattr(f, name, value, sizeof value), -1) << name;
        EXPECT_EQ(errno, EOPNOTSUPP) << name;
    }
    errno = 0;
    // Reading from this namespace says that the attribute is absent, not that it is unsupported as
    // above.
    EXPECT_EQ(::getxattr(f, "trusted.other", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    // The delegate records the attribute name after the path, so this finds a question about any
    // label.
    EXPECT_EQ(delegate_.count("getxattr /f security."), 0);
    EXPECT_EQ(delegate_.count("getxattr /f system."), 0);
    EXPECT_EQ(::removexattr(f, "user.color"), 0);
    EXPECT_EQ(::getxattr(f, "user.color", nullptr, 0), -1);
}

TEST_F(UserFileSystemTest, ListingSkipsNamesTheKernelWouldReject) {
    ASSERT_TRUE(writeFile(b("/ok"), "1"));
    // A slash cannot be part of a name, and ".." is reserved. "fine" has no file behind it but is
    // a valid name, so it stays; one bad name must not spoil the whole listing.
    delegate_.extraRootNames = {"bad/name", "", "..", "fine"};
    ASSERT_TRUE(mount());
    const ToolRun ls = runTool("ls", {mnt_});
    EXPECT_EQ(ls.code, 0);
    EXPECT_EQ(ls.out.split('\n', Qt::SkipEmptyParts), (QStringList{"fine", "ok"}));
}

TEST_F(UserFileSystemTest, MountFailureIsTold) {
    fs_ = std::make_unique<UserFileSystem>(delegate_);
    int failed = 0;
    QObject::connect(fs_.get(), &UserFileSystem::mountFailed, [&](const QString&, const Error&) { ++failed; });
    // The call itself succeeds, because the option is rejected only while mounting. The failure
    // then arrives as a signal.
    ASSERT_TRUE(fs_->mount(mnt_, {"no_such_option_xyz"}));
    EXPECT_TRUE(zt::test::waitFor([&] { return failed == 1; }, 15000));
    EXPECT_FALSE(isMounted(mnt_));
}

TEST(UserFileSystemOptions, TranslatedForLibfuse) {
    // The volume name becomes the source name and brings the subtype with it. The icon and the
    // timeout are dropped, other options pass through, and auto_unmount is added at the end unless
    // already there. A comma in a name gets a backslash, since libfuse splits its options at
    // commas.
    const struct {
        QStringList in;
        QStringList out;
    } cases[] = {
        {{"volname=Zentrove", "volicon=/a/logo.icns", "daemon_timeout=300"},
         {"fsname=Zentrove", "subtype=zt", "auto_unmount"}},
        {{"volname=A,B", "allow_other"}, {"fsname=A\\,B", "subtype=zt", "allow_other", "auto_unmount"}},
        {{"auto_unmount", "default_permissions"}, {"auto_unmount", "default_permissions"}},
        {{}, {"auto_unmount"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserFileSystem::translateOptions(c.in), c.out) << c.in.join(',').toStdString();
}

TEST(UserFileSystemErrors, MappedToRealErrnoValues) {
    // An empty error gives whenAbsent, a real POSIX number is kept, and anything else gives
    // notErrno: 9999, -3 and a 2 from another domain are all replaced.
    const struct {
        Error error;
        int whenAbsent, notErrno, expected;
    } cases[] = {
        {Error(), ENOENT, EPERM, ENOENT},
        {Error::posix(EACCES), ENOENT, EPERM, EACCES},
        {Error(kPOSIXErrorDomain, 9999), ENOENT, EPERM, EPERM},
        {Error(kPOSIXErrorDomain, 9999), EIO, EIO, EIO},
        {Error(kPOSIXErrorDomain, -3), EPERM, EPERM, EPERM},
        {Error("ServerErrorDomain", 2), EPERM, EPERM, EPERM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserFileSystem::errnoForError(c.error, c.whenAbsent, c.notErrno), c.expected)
            << c.error.toString().toStdString();
}

TEST(UserFileSystemAttributes, StatConversion) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const QVariantMap attrs{{kFileType, kFileTypeRegular},
                            {kFileSize, qint64(12345)},
                            {kFilePosixPermissions, 0400},
                            {kFileModificationDate, when},
                            {kFileOwnerAccountID, 1000u},
                            {kFileGroupOwnerAccountID, 1000u},
                            {kFileGroupOwnerAccountName, "wheel"}};
    const struct stat st = statFromAttributes(attrs);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, 12345);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_uid, 1000u);
    // The group name wins over the numeric 1000 given next to it.
    EXPECT_EQ(st.st_gid, 0u);  // "wheel" has no group here: gid 0
    const struct stat dir = statFromAttributes({{kFileType, kFileTypeDirectory}});
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    // Without permissions in the map, a folder is shown as 0755.
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

// Sizes come from the server: the extremes give sane block counts.
TEST(UserFileSystemAttributes, BlockCountOfExtremeSizes) {
    // Blocks are 512 bytes, rounded up: 513 bytes take 2. A negative size counts as 0. For the
    // largest value, adding 511 before dividing would overflow; dividing first and adding 1 for
    // the remainder gives the right count.
    const struct {
        qint64 size, size_out, blocks;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {512, 512, 1},
        {513, 513, 2},
        {-5, 0, 0},
        {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(),
         std::numeric_limits<qint64>::max() / 512 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const struct stat st = statFromAttributes({{kFileType, kFileTypeRegular}, {kFileSize, c.size}});
        EXPECT_EQ(st.st_size, c.size_out);
        EXPECT_EQ(st.st_blocks, c.blocks);
    }
}

}  // namespace
