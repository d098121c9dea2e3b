// The typical road end to end: the client stand-in signs in against the fake
// server and starts the real Tarnhold, which mounts the volume; real tools
// list folders top down and read documents, whose digests must match the
// server's bytes; then the drive service is stopped by the stop notification,
// or by the client going away, and must leave nothing mounted.
#include "platform/fs/Mounts.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/workspace/SessionClientApp.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sqlite3.h>
#include <poll.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using zt::docserver::DocServer;
using zt::docserver::DocState;

namespace {

const QString kAccount = QStringLiteral("carol");
const QString kPassword = QStringLiteral("carol-e2e");

QString buildDir() { return QString::fromLocal8Bit(qgetenv("ZT_BUILD_DIR")); }

QByteArray md5Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Content whose every 64 KiB block differs, so a block in the wrong place shows.
QByteArray patterned(qint64 size, char seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = char(seed + (i / 65536) * 7 + i % 251);
    return out;
}

struct ToolResult {
    int code = -1;
    QByteArray out, err;
};

ToolResult runTool(const QString& program, const QStringList& args, int timeoutMs = 60000) {
    QProcess p;
    p.start(program, args);
    ToolResult r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Kills pid when it is still a Tarnhold (pidfd: no pid-reuse race) and waits for its end.
void killTarnhold(pid_t pid) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith("/Tarnhold")) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
    }
    ::close(fd);
}

// Waits for a process that is not our child to end (pidfd: no pid-reuse race).
bool waitForProcessEnd(pid_t pid, int timeoutMs) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    ::close(fd);
    return r == 1;
}

class DriveServiceE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(QFileInfo(buildDir() + "/bin/Tarnhold").isExecutable());
        ASSERT_TRUE(QFileInfo(buildDir() + "/bin/Zentrove").isExecutable());
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        outputPath_ = tmp_.filePath("output.log");

        key_ = zt::docserver::PasswordKey::create(tmp_.path());
        ASSERT_TRUE(key_.ok()) << key_.error.toStdString();
        server_.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key_.keyPem));
            const QString user = s.addUser(kAccount, kPassword, "Carol").id;
            const QString mine = s.addSpace(user, 1, "Carol");
            const QString reports = s.addFolder(mine, "Reports");
            add(s, reports, "summary.txt", "Quarterly summary\n");
            add(s, mine, "big.bin", patterned(3 * 1024 * 1024 + 12345, 'a'));
            bigId_ = s.childNamed(mine, "big.bin")->docid;
            add(s, mine, "empty.txt", QByteArray());
            const QString team = s.addSpace(user, 2, "Team");
            add(s, team, "plan.txt", "plan\n");
            const QString archive = s.addSpace(user, 5, "Archive");
            add(s, archive, "record.txt", "filed\n");
        });
        ASSERT_TRUE(server_.start());
    }

    // Whatever a failed case left: the client stand-in, Tarnhold (also one
    // whose pid was not read yet), the mount.
    void TearDown() override {
        if (tarnholdPid_ <= 0) tarnholdPid_ = startedPid();
        for (QProcess* p : {&launcher_, &tarnhold_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished();
        }
        if (tarnholdPid_ > 0) killTarnhold(tarnholdPid_);
        if (!mnt_.isEmpty() && zt::fs::isMounted(mnt_)) {
            runTool("/usr/bin/fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        server_.stop();
        if (HasFailure())
            std::fprintf(stderr, "---- client and drive service output\n%s\n", output().constData());
    }

    void add(DocState& s, const QString& parent, const QString& name, const QByteArray& bytes) {
        s.addFile(parent, name, bytes);
        digests_[name] = md5Hex(bytes);
    }

    // The session's own settings folders, no display.
    QProcessEnvironment environment() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = tmp_.filePath("home");
        for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home + "/" + d);
        QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CACHE_HOME", home + "/cache");
        env.insert("XDG_RUNTIME_DIR", home + "/run");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ZT_LOG_STDERR", "1");
        return env;
    }

    // Output to a file, not a pipe: Tarnhold inherits it and writes on after
    // the client stand-in is gone. A client stand-in dies with this test
    // process, so a Tarnhold left behind by a killed test sees its client go
    // and quits, unmounting.
    void prepare(QProcess& p, const QProcessEnvironment& env, bool isClient = true) {
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setStandardOutputFile(outputPath_, QIODevice::Append);
        if (isClient) p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }

    // Starts the client stand-in; it signs in and starts Tarnhold, which
    // mounts at mnt_, or at its default place when no mount point is set.
    void startClient(bool setMountPoint = true) {
        QProcessEnvironment env = environment();
        env.insert("ZT_LAUNCHER_PASSWORD", kPassword);
        prepare(launcher_, env);
        QStringList args{"--server", "127.0.0.1", "--port", QString::number(server_.port()), "--account", kAccount,
                         "--certificate", key_.certificatePath};
        if (setMountPoint) args << "--mount-point" << mnt_;
        launcher_.start(buildDir() + "/bin/Zentrove", args);
        ASSERT_TRUE(launcher_.waitForStarted());
    }

    void waitForMount() {
        const bool mounted = zt::test::waitForMountTable(
            [&] { return zt::fs::isMounted(mnt_) || launcher_.state() == QProcess::NotRunning; }, 60000);
        ASSERT_TRUE(mounted && zt::fs::isMounted(mnt_)) << "the volume did not appear at " << mnt_.toStdString();
        ASSERT_TRUE(zt::test::waitFor([&] { return startedPid() > 0; }));
        tarnholdPid_ = startedPid();
    }

    // The pid the client stand-in reported last for Tarnhold; 0 before that.
    pid_t startedPid() const {
        static const QRegularExpression started("drive service started \\(pid (\\d+)\\)");
        pid_t pid = 0;
        for (auto it = started.globalMatch(QString::fromUtf8(output())); it.hasNext();)
            pid = pid_t(it.next().captured(1).toInt());
        return pid;
    }

    QStringList ls(const QString& rel) {
        const ToolResult r = runTool("/bin/ls", {"-1", mnt_ + rel});
        EXPECT_EQ(r.code, 0) << "ls " << rel.toStdString() << ": " << r.err.toStdString();
        return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    }

    QByteArray md5sum(const QString& rel) {
        const ToolResult r = runTool("/usr/bin/md5sum", {mnt_ + rel});
        EXPECT_EQ(r.code, 0) << "md5sum " << rel.toStdString() << ": " << r.err.toStdString();
        return r.out.left(32);
    }

    // Lists and reads the volume as a file manager and a reader would.
    void listAndRead() {
        // One top-level folder per kind of space the user has.
        const QStringList root = ls("");
        for (const char* category : {"MyDocuments.localized", "GroupDocuments.localized"})
            EXPECT_TRUE(root.contains(category)) << category << " missing from " << root.join(' ').toStdString();
        EXPECT_FALSE(root.contains("Libraries.localized"));
        EXPECT_TRUE(ls("/MyDocuments.localized").contains("Carol"));
        const QStringList carol = ls("/MyDocuments.localized/Carol");
        EXPECT_EQ(carol, (QStringList{"Reports", "big.bin", "empty.txt"}));
        EXPECT_EQ(ls("/MyDocuments.localized/Carol/Reports"), QStringList{"summary.txt"});
        EXPECT_TRUE(ls("/GroupDocuments.localized").contains("Team"));
        EXPECT_EQ(ls("/GroupDocuments.localized/Team"), QStringList{"plan.txt"});

        const ToolResult stat = runTool("/usr/bin/stat", {"-c", "%s", mnt_ + "/MyDocuments.localized/Carol/big.bin"});
        EXPECT_EQ(stat.out.trimmed(), QByteArray::number(3 * 1024 * 1024 + 12345));

        struct Read {
            const char* path;
            const char* name;
        };
        for (const Read& r : {Read{"/MyDocuments.localized/Carol/Reports/summary.txt", "summary.txt"},
                              Read{"/MyDocuments.localized/Carol/big.bin", "big.bin"},
                              Read{"/MyDocuments.localized/Carol/empty.txt", "empty.txt"},
                              Read{"/GroupDocuments.localized/Team/plan.txt", "plan.txt"}}) {
            SCOPED_TRACE(r.path);
            EXPECT_EQ(md5sum(r.path), digests_[r.name]);
            EXPECT_EQ(md5sum(r.path), digests_[r.name]) << "second read, from the cache";
        }
        // A ranged read in the middle of the large document, with dd.
        const ToolResult dd = runTool("/bin/dd", {"if=" + mnt_ + "/MyDocuments.localized/Carol/big.bin", "bs=65536",
                                                  "skip=20", "count=3", "status=none"});
        EXPECT_EQ(dd.code, 0) << dd.err.toStdString();
        EXPECT_EQ(md5Hex(dd.out), md5Hex(patterned(3 * 1024 * 1024 + 12345, 'a').mid(20 * 65536, 3 * 65536)));
    }

    void expectCleanEnd() {
        ASSERT_TRUE(waitForProcessEnd(tarnholdPid_, 30000)) << "Tarnhold did not exit";
        EXPECT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, 10000)) << "still mounted";
        EXPECT_FALSE(output().contains("SigCrash")) << "a crash report was written";
        EXPECT_FALSE(output().contains("OCCrash")) << "a crash report was written";
        // One quit sequence: the detach's unmount report asks again and is ignored.
        const QRegularExpression sequence("^quit: (?!already quitting|no display)",
                                          QRegularExpression::MultilineOption);
        EXPECT_EQ(QString::fromUtf8(output()).count(sequence), 1);
        EXPECT_EQ(output().count("Tarnhold: quit ("), 1);
    }

    QTemporaryDir tmp_;
    QString mnt_;
    zt::docserver::PasswordKey key_;
    DocServer server_;
    QHash<QString, QByteArray> digests_;
    QString bigId_;
    // Upload records in the item stores of the test's data folder.
    int uploadRecords() const {
        int count = 0;
        const QDir stores(tmp_.filePath("home/data/Zentrove/COREDATA"));
        for (const QString& name : stores.entryList({"*.sqlite"}, QDir::Files)) {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(stores.filePath(name).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK) {
                QStringList tables;
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &st, nullptr) ==
                    SQLITE_OK)
                    while (sqlite3_step(st) == SQLITE_ROW)
                        tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                sqlite3_finalize(st);
                for (const QString& table : tables) {
                    const QByteArray sql = "SELECT count(*) FROM \"" + table.toUtf8() + "\" WHERE Z_ENT = 'ZTFileUpload'";
                    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK &&
                        sqlite3_step(st) == SQLITE_ROW)
                        count += sqlite3_column_int(st, 0);
                    sqlite3_finalize(st);
                }
            }
            sqlite3_close(db);
        }
        return count;
    }

    QByteArray output() const {
        QFile f(outputPath_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QProcess launcher_;
    QProcess tarnhold_;  // started directly, without the launcher
    QString outputPath_;
    pid_t tarnholdPid_ = 0;
};

TEST_F(DriveServiceE2ETest, ListsAndReadsThenStopsOnTheStopNotification) {
    startClient();
    waitForMount();
    listAndRead();

    zt::Error error;
    ASSERT_TRUE(zt::notify::DistributedCenter::defaultCenter().post("NotificationStopZentroveTarnhold", &error))
        << error.toString().toStdString();
    expectCleanEnd();
    ASSERT_TRUE(launcher_.waitForFinished(30000));
    EXPECT_EQ(launcher_.exitCode(), 0);
    EXPECT_TRUE(output().contains("quit: NotificationStopZentroveTarnhold")) << "quit by the notification";
    EXPECT_GE(server_.requestCount("file", "osdownload"), 1) << "documents came through download authorizations";
}

// Without a mount point setting the volume comes up in the home folder,
// which a normal user may write, unlike /Volumes.
TEST_F(DriveServiceE2ETest, MountsAtZentroveInTheHomeFolderByDefault) {
    mnt_ = tmp_.filePath("home/Zentrove");
    startClient(false);
    waitForMount();
    listAndRead();
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
}

// A written document still held open at the quit: the detach ends the
// connection, the layer runs the close path (the upload record is made),
// and nothing stays mounted, also for a normal user (no MNT_FORCE there).
TEST_F(DriveServiceE2ETest, QuitWithAWrittenFileHeldOpenRunsItsClosePath) {
    startClient();
    waitForMount();
    for (const char* folder : {"", "/MyDocuments.localized", "/MyDocuments.localized/Carol",
                               "/MyDocuments.localized/Carol/Reports"})
        ls(folder);  // listed top down
    const int fd = ::open((mnt_ + "/MyDocuments.localized/Carol/Reports/summary.txt").toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::pwrite(fd, "Q", 1, 0), 1);
    EXPECT_EQ(uploadRecords(), 1) << "the first write recorded the change";

    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
    char byte;
    EXPECT_EQ(::pread(fd, &byte, 1, 0), -1) << "the held file lost its connection";
    ::close(fd);
    EXPECT_TRUE(output().contains("fs: closing 1 files still open")) << "the layer released it";
    EXPECT_FALSE(output().contains("did not end within")) << "the quit did not wait for the holder";
    EXPECT_EQ(uploadRecords(), 1) << "the close path re-armed the same record";
}

// Tarnhold killed outright: the mount goes with it (auto_unmount), and a
// new start mounts and serves again.
TEST_F(DriveServiceE2ETest, AKilledServiceLeavesNoMountAndStartsAgain) {
    startClient();
    waitForMount();
    EXPECT_TRUE(ls("").contains("MyDocuments.localized"));
    ASSERT_EQ(::kill(tarnholdPid_, SIGKILL), 0);
    ASSERT_TRUE(waitForProcessEnd(tarnholdPid_, 30000));
    ASSERT_TRUE(launcher_.waitForFinished(30000));
    EXPECT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, 15000))
        << (zt::fs::isDeadMount(mnt_) ? "a dead mount was left" : "still mounted");

    QFile::remove(outputPath_);
    tarnholdPid_ = 0;
    startClient();
    waitForMount();
    listAndRead();
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
}

// A document the volume shows read-only (an archive library's) refuses
// every change, also when the kernel would let the caller through (root),
// and still reads.
TEST_F(DriveServiceE2ETest, AReadOnlyDocumentRefusesWriting) {
    startClient();
    waitForMount();
    for (const char* folder : {"", "/ArchiveLibraries.localized", "/ArchiveLibraries.localized/Archive"})
        ls(folder);  // listed top down
    const QByteArray doc = (mnt_ + "/ArchiveLibraries.localized/Archive/record.txt").toUtf8();
    struct stat st {};
    ASSERT_EQ(::stat(doc.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    errno = 0;
    EXPECT_EQ(::open(doc.constData(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::access(doc.constData(), W_OK), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::truncate(doc.constData(), 0), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::chmod(doc.constData(), 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(md5sum("/ArchiveLibraries.localized/Archive/record.txt"), digests_["record.txt"]);
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
    EXPECT_EQ(uploadRecords(), 0);
}

// A mount point that cannot be used: the alert (logged without a display),
// then the one quit path; nothing mounted.
TEST_F(DriveServiceE2ETest, AFailedMountQuitsWithItsAlert) {
    QFile file(mnt_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));  // a file where the folder should be
    file.close();
    startClient();
    ASSERT_TRUE(launcher_.waitForFinished(60000)) << "Tarnhold did not quit";
    tarnholdPid_ = startedPid();
    ASSERT_GT(tarnholdPid_, 0);
    expectCleanEnd();
    EXPECT_TRUE(output().contains("alert (no presenter)")) << "the alert was shown";
    EXPECT_TRUE(output().contains("Zentrove 盘未能挂载"));
    EXPECT_TRUE(output().contains("quit: mount failed"));
}

TEST_F(DriveServiceE2ETest, QuitsCleanlyWhenTheClientIsGone) {
    startClient();
    waitForMount();
    EXPECT_TRUE(ls("").contains("MyDocuments.localized"));
    // Keep a file open: the detach must not wait for it.
    ls("/MyDocuments.localized");
    ls("/MyDocuments.localized/Carol");
    const int fd = ::open((mnt_ + "/MyDocuments.localized/Carol/big.bin").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);

    launcher_.kill();  // the client stand-in goes away without a word
    ASSERT_TRUE(launcher_.waitForFinished());
    expectCleanEnd();
    ::close(fd);
    EXPECT_TRUE(output().contains("Parent app is quite")) << "quit by the client watch";
}

TEST_F(DriveServiceE2ETest, QuitsCleanlyWhenUnmountedFromOutside) {
    startClient();
    waitForMount();
    EXPECT_TRUE(ls("").contains("MyDocuments.localized"));

    const ToolResult r = runTool("/usr/bin/fusermount3", {"-u", mnt_});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    expectCleanEnd();
    ASSERT_TRUE(launcher_.waitForFinished(30000));
    EXPECT_TRUE(output().contains("quit: volume unmounted")) << "quit by the unmount report";
}

// An edit written through the volume survives a kill of the drive service
// before the close: the backing file keeps it, the store holds its upload
// record, and neither the next listing nor the next open puts the server's
// bytes back over it.
TEST_F(DriveServiceE2ETest, EditSurvivesAKillBeforeTheClose) {
    startClient();
    waitForMount();
    ls("");
    ls("/MyDocuments.localized");
    ls("/MyDocuments.localized/Carol");
    const QString doc = mnt_ + "/MyDocuments.localized/Carol/big.bin";
    const QByteArray original = patterned(3 * 1024 * 1024 + 12345, 'a');
    const int fd = ::open(doc.toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::pwrite(fd, "EDITED", 6, 70000), 6) << strerror(errno);

    killTarnhold(tarnholdPid_);
    ::close(fd);  // the connection is gone; nothing is released
    // auto_unmount cleans up after the kill where it may; a dead mount left
    // behind (seen for a normal user) is what the user's lazy unmount removes.
    if (!zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, 10000))
        runTool("/usr/bin/fusermount3", {"-u", "-z", mnt_});
    ASSERT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, 30000)) << "still mounted";
    if (!launcher_.waitForFinished(30000)) {
        launcher_.kill();
        launcher_.waitForFinished();
    }
    EXPECT_EQ(uploadRecords(), 1) << "the write made the upload record";

    tarnholdPid_ = 0;
    startClient();
    waitForMount();
    ls("");
    ls("/MyDocuments.localized");
    ls("/MyDocuments.localized/Carol");
    QByteArray expected = original;
    expected.replace(70000, 6, "EDITED");
    QFile f(doc);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.mid(70000, 6), QByteArray("EDITED"));
    EXPECT_EQ(md5Hex(got), md5Hex(expected));

    // The record is taken up again: the server gets the edit with every
    // other byte of the document, none of the blocks never fetched as zeros.
    const auto serverCopy = [&] {
        QByteArray bytes;
        server_.withState([&](DocState& s) {
            if (const auto* e = s.entry(bigId_)) bytes = s.object(e->objectKey).value_or(QByteArray());
        });
        return bytes;
    };
    EXPECT_TRUE(zt::test::waitFor([&] { return serverCopy() != original; }, 120000)) << "the edit was not uploaded";
    EXPECT_EQ(md5Hex(serverCopy()), md5Hex(expected));
}

// SIGTERM, SIGINT and SIGHUP sent to Tarnhold itself take the quit path.
class DriveServiceSignalE2ETest : public DriveServiceE2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(DriveServiceSignalE2ETest, StopSignalQuitsCleanly) {
    startClient();
    waitForMount();
    EXPECT_TRUE(ls("").contains("MyDocuments.localized"));
    EXPECT_TRUE(ls("/MyDocuments.localized").contains("Carol"));

    ASSERT_EQ(::kill(tarnholdPid_, GetParam()), 0);
    expectCleanEnd();
    ASSERT_TRUE(launcher_.waitForFinished(30000));
    EXPECT_EQ(launcher_.exitCode(), 0) << "Tarnhold ended normally";
    EXPECT_TRUE(output().contains(QByteArray("quit: SIG") + sigabbrev_np(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Signals, DriveServiceSignalE2ETest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// The server refuses the session's token: the first listing that needs it
// ends the session. Without a display the error's alert is only logged, and
// the drive service must quit all the same.
TEST_F(DriveServiceE2ETest, RefusedTokenQuitsWithoutADisplay) {
    startClient();
    waitForMount();
    server_.withState([&](DocState& s) {
        for (const auto& r : server_.requests())
            if (r.hasToken) s.revokeToken(r.token);
    });
    server_.clearLog();

    runTool("/bin/ls", {mnt_});  // the listing of the spaces: answered with an error or nothing
    expectCleanEnd();
    EXPECT_TRUE(output().contains("quit: session-ending server error")) << "quit by the session error";
}

// Started by a running client while nobody is signed in: a log line, a clean
// exit, nothing mounted.
TEST_F(DriveServiceE2ETest, WithoutASessionRecordQuitsBeforeMounting) {
    // The client stand-in: this test process, owning the client app's name
    // on the session bus.
    zt::Error claimError;
    ASSERT_TRUE(zt::workspace::claimClientAppName(&claimError)) << claimError.toString().toStdString();
    struct Release {
        ~Release() { zt::workspace::releaseClientAppName(); }
    } release;
    const QProcessEnvironment env = environment();

    prepare(tarnhold_, env, false);
    tarnhold_.start(buildDir() + "/bin/Tarnhold", {QString::number(::getpid())});
    ASSERT_TRUE(tarnhold_.waitForStarted());
    tarnholdPid_ = pid_t(tarnhold_.processId());
    ASSERT_TRUE(tarnhold_.waitForFinished(30000)) << "Tarnhold did not exit";
    EXPECT_EQ(tarnhold_.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(output().contains("nobody signed in")) << "a log line says why";
    EXPECT_TRUE(output().contains("Tarnhold: quit (no mount controller)"));
    EXPECT_FALSE(output().contains("WillMount")) << "nothing was mounted";
    QFile mounts("/proc/self/mounts");
    ASSERT_TRUE(mounts.open(QIODevice::ReadOnly));
    EXPECT_FALSE(mounts.readAll().contains(tmp_.path().toUtf8())) << "nothing mounted below the test folder";
}

}  // namespace

// Saved files reach the server: a file copied into a synchronized folder and
// a document written in place are uploaded by the running drive service.
TEST_F(DriveServiceE2ETest, CopiedAndEditedFilesReachTheServer) {
    startClient();
    waitForMount();
    for (const char* folder : {"", "/MyDocuments.localized", "/MyDocuments.localized/Carol"}) ls(folder);
    const QByteArray bytes = patterned(20 * 1024 * 1024 + 17, 'u');
    const QString local = tmp_.filePath("new.bin");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const ToolResult cp = runTool("/bin/cp", {local, mnt_ + "/MyDocuments.localized/Carol/new.bin"});
    ASSERT_EQ(cp.code, 0) << cp.err.toStdString();
    const QByteArray edited = "Quarterly summary, revised\n";
    {
        QFile f(mnt_ + "/MyDocuments.localized/Carol/big.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(edited);
    }
    const auto content = [&](const QString& name) {
        QByteArray out;
        server_.withState([&](DocState& s) {
            for (const auto* space : s.spacesOf(s.userByAccount(kAccount)->id, 1))
                if (const auto* e = s.childNamed(space->docid, name)) out = s.object(e->objectKey).value_or("");
        });
        return out;
    };
    EXPECT_TRUE(zt::test::waitFor([&] { return content("new.bin") == bytes; }, 120000)) << "new.bin not uploaded";
    EXPECT_TRUE(zt::test::waitFor([&] { return content("big.bin") == edited; }, 120000)) << "big.bin not uploaded";
    EXPECT_EQ(md5sum("/MyDocuments.localized/Carol/new.bin"), md5Hex(bytes));
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
}

// Editors' saves reach the server as new revisions of the same documents:
// a temporary file renamed over the document, a backup made by renaming the
// document away before writing it anew, and an exchange of two files.
TEST_F(DriveServiceE2ETest, EditorSavesKeepTheDocumentAndReachTheServer) {
    const QStringList names = {"save1.txt", "save2.txt", "save3.txt"};
    QStringList docids;
    server_.withState([&](DocState& s) {
        const auto* space = s.spacesOf(s.userByAccount(kAccount)->id, 1).first();
        for (const QString& n : names) {
            docids << s.addFile(space->docid, n, "old content\n");
            s.entry(docids.last())->attr = 0x440;  // download and upload
        }
    });
    startClient();
    waitForMount();
    for (const char* folder : {"", "/MyDocuments.localized", "/MyDocuments.localized/Carol"}) ls(folder);
    const QString dir = mnt_ + "/MyDocuments.localized/Carol/";
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    const auto rename = [](const QString& from, const QString& to, unsigned flags = 0) {
        return ::syscall(SYS_renameat2, AT_FDCWD, from.toUtf8().constData(), AT_FDCWD, to.toUtf8().constData(),
                         flags) == 0;
    };
    write(dir + ".goutputstream-1A2B", "new content 1\n");
    ASSERT_TRUE(rename(dir + ".goutputstream-1A2B", dir + "save1.txt"));
    ASSERT_TRUE(rename(dir + "save2.txt", dir + "save2.txt~"));
    write(dir + "save2.txt", "new content 2\n");
    ASSERT_EQ(::unlink((dir + "save2.txt~").toUtf8().constData()), 0);
    write(dir + "save3.txt.swp", "new content 3\n");
    ASSERT_TRUE(rename(dir + "save3.txt.swp", dir + "save3.txt", RENAME_EXCHANGE));
    ASSERT_EQ(::unlink((dir + "save3.txt.swp").toUtf8().constData()), 0);

    const auto contentOf = [&](const QString& docid) {
        QByteArray out;
        server_.withState([&](DocState& s) {
            if (const auto* e = s.entry(docid)) out = s.object(e->objectKey).value_or("");
        });
        return out;
    };
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray expected = "new content " + QByteArray::number(i + 1) + "\n";
        EXPECT_TRUE(zt::test::waitFor([&] { return contentOf(docids[i]) == expected; }, 120000))
            << names[i].toStdString() << " holds " << contentOf(docids[i]).toStdString();
    }
    server_.withState([&](DocState& s) {
        const auto* space = s.spacesOf(s.userByAccount(kAccount)->id, 1).first();
        QStringList onServer;
        for (const auto* e : s.children(space->docid)) onServer << e->name;
        for (const QString& n : names) EXPECT_EQ(onServer.count(n), 1) << n.toStdString();
        EXPECT_EQ(onServer.filter("save").size(), names.size()) << onServer.join(",").toStdString();
    });
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    expectCleanEnd();
}

// The drive service killed at each step of an upload and started again: the
// server ends up with the closed file byte for byte, and one document of
// that name.
struct CrashStep {
    const char* service;
    const char* method;
    int after;  // requests of that step let through before the kill
};

void PrintTo(const CrashStep& s, std::ostream* os) { *os << s.service << "/" << s.method << " after " << s.after; }

class UploadCrashE2ETest : public DriveServiceE2ETest, public ::testing::WithParamInterface<CrashStep> {};

TEST_P(UploadCrashE2ETest, KilledAtAStepTheUploadEndsRightAfterARestart) {
    const CrashStep step = GetParam();
    startClient();
    waitForMount();
    for (const char* folder : {"", "/MyDocuments.localized", "/MyDocuments.localized/Carol"}) ls(folder);
    zt::docserver::Fault stall = zt::docserver::Fault::stall();
    stall.after = step.after;
    stall.times = 1;
    server_.setFault(step.service, step.method, stall);
    const QByteArray bytes = patterned(9 * 1024 * 1024 + 5, 'k');
    const QString local = tmp_.filePath("crash.bin");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ASSERT_EQ(runTool("/bin/cp", {local, mnt_ + "/MyDocuments.localized/Carol/crash.bin"}).code, 0);
    // The step's request arrived and is held: kill the service there.
    int seen = 0;
    ASSERT_TRUE(zt::test::waitFor(
        [&] {
            seen = server_.requestCount(step.service, step.method);
            return seen > step.after;
        },
        120000))
        << "the upload never reached " << step.method;
    killTarnhold(tarnholdPid_);
    ASSERT_TRUE(waitForProcessEnd(tarnholdPid_, 30000));
    launcher_.kill();
    launcher_.waitForFinished();
    if (zt::fs::isMounted(mnt_)) {
        runTool("/usr/bin/fusermount3", {"-u", "-z", mnt_});
        ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
    }
    server_.clearFaults();
    server_.releaseStalls();

    startClient();
    waitForMount();
    const auto documents = [&] {
        QList<QByteArray> out;
        server_.withState([&](DocState& s) {
            for (const auto* space : s.spacesOf(s.userByAccount(kAccount)->id, 1))
                for (const auto* e : s.children(space->docid))
                    if (e->name == "crash.bin") out << s.object(e->objectKey).value_or("");
        });
        return out;
    };
    EXPECT_TRUE(zt::test::waitFor([&] { return documents() == QList<QByteArray>{bytes}; }, 120000))
        << "server holds " << documents().size() << " documents named crash.bin";
    ASSERT_EQ(::kill(tarnholdPid_, SIGTERM), 0);
    ASSERT_TRUE(waitForProcessEnd(tarnholdPid_, 30000));
}

INSTANTIATE_TEST_SUITE_P(Steps, UploadCrashE2ETest,
                         ::testing::Values(CrashStep{"file", "osoption", 0}, CrashStep{"file", "osinitmultiupload", 0},
                                           CrashStep{"file", "osuploadpart", 1}, CrashStep{"oss", "PUT", 1},
                                           CrashStep{"file", "oscompleteupload", 0}, CrashStep{"oss", "POST", 0},
                                           CrashStep{"file", "osendupload", 0}, CrashStep{"file", "predupload", 0}),
                         [](const ::testing::TestParamInfo<CrashStep>& info) {
                             return std::string(info.param.service) + "_" + info.param.method;
                         });
