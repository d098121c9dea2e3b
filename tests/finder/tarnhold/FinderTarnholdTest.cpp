// The extension in the in-process host, and ztfinder-host, against the real
// Tarnhold on a real mount (started by the client stand-in against the fake
// server): badges, menus of every kind, each command reaching Tarnhold, and a
// fresh extension connecting after Tarnhold was restarted.
#include "finder/FinderSync.h"
#include "platform/findersync/LocalFinderSyncHost.h"
#include "platform/fs/Mounts.h"
#include "platform/ipc/SocketClient.h"
#include "platform/notify/DistributedCenter.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using zt::docserver::DocServer;
using zt::docserver::DocState;
using zt::findersync::LocalFinderSyncHost;
using zt::findersync::MenuKind;

namespace {

const QString kAccount = QStringLiteral("carol");
const QString kPassword = QStringLiteral("carol-finder");
// Relative to the mount point. Code puts mnt_ in front to get a real path, while the badge records
// in badges_ are kept in this relative form.
const QString kCarol = QStringLiteral("/MyDocuments.localized/Carol");
// The five titles that end the item menus of both ordinary files and folders, after the ones that
// depend on state. Menus are compared as whole lists, so the order here matters as much as the
// text.
const QStringList kFixed{"复制SharedLink", "共享", "HTTP共享", "查看文件详细信息", "文件锁管理"};

// Comes from the environment. If ZT_BUILD_DIR is unset the result is empty, and SetUp then looks
// for /bin/Tarnhold.
QString buildDir() { return QString::fromLocal8Bit(qgetenv("ZT_BUILD_DIR")); }

// A code of -1 stands for every run without a normal exit: not started, timed out or ended by a
// signal. After a failed start or a timeout, out and err stay empty as well.
struct ToolResult {
    int code = -1;
    QByteArray out, err;
};

ToolResult runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    // An empty environment means "inherit ours", so plain tools can be run without passing one.
    if (!env.isEmpty()) p.setProcessEnvironment(env);
    p.start(program, args);
    ToolResult r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        // Waits again so that the killed child is reaped before the QProcess is destroyed.
        p.waitForFinished();
        return r;
    }
    // exitCode() only means something after a normal exit, so a crash is mapped to -1 rather than
    // to a misleading number.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Waits for a process that is not our child to end (pidfd: no pid-reuse race).
bool waitForProcessEnd(pid_t pid, int timeoutMs) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH says the process is already gone, which counts as success. Any other error means the
    // end cannot be observed, so the answer is false.
    if (fd < 0) return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    ::close(fd);
    // A pidfd becomes readable when its process ends, giving 1. A timeout gives 0 and a poll error
    // -1, and both are reported as false.
    return r == 1;
}

// Pids come from the log and may be long finished, so the number could belong to another process
// by now. The pidfd is opened first to pin one process, then its executable is checked, and the
// signal goes through the same pidfd. A pid reused between check and kill therefore cannot be hit.
void killTarnhold(pid_t pid) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith("/Tarnhold")) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        // SIGKILL takes effect asynchronously. Waiting up to 10 seconds lets the process be gone
        // before TearDown deals with its mount.
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
    }
    ::close(fd);
}

// Holds one whole setup: fake server, client process, mount, host and extension, with all files
// under tmp_. SetUp starts only the server. A test calls startTarnhold() and then
// startExtension(), because the extension needs a mounted volume and an accepting socket. The
// helpers use ASSERT macros, which return only from the helper itself, so callers wrap them in
// ASSERT_NO_FATAL_FAILURE.
class FinderTarnholdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // googletest still runs TearDown after a skip here, with mnt_ and outputPath_ empty, so
        // TearDown has to cope with that.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(QFileInfo(buildDir() + "/bin/Tarnhold").isExecutable());
        ASSERT_TRUE(QFileInfo(buildDir() + "/bin/ztfinder-host").isExecutable());
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        outputPath_ = tmp_.filePath("output.log");
        key_ = zt::docserver::PasswordKey::create(tmp_.path());
        ASSERT_TRUE(key_.ok()) << key_.error.toStdString();
        server_.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key_.keyPem));
            carolId_ = s.addUser(kAccount, kPassword, "carol").id;
            const QString bob = s.addUser("bob", "pw", "Bob").id;
            const QString mine = s.addSpace(carolId_, 1, "Carol");
            s.addFolder(mine, "Reports");
            // The document ids of notes.txt and bobs.txt are kept so that lockerOf() can later ask
            // the server directly who holds each lock.
            notes_ = s.addFile(mine, "notes.txt", "some notes\n");
            s.addFile(mine, "copy.conflict", "a conflict copy\n");
            bobs_ = s.addFile(mine, "bobs.txt", "held by bob\n");
            // Gives the test a file locked by someone else from the start. It yields the "locked"
            // badge and a menu that offers 抢锁 where an unlocked file has 锁定.
            s.entry(bobs_)->lockerId = bob;
            s.entry(bobs_)->lockedBy = "bob";
            s.serverConfig.insert("server_version", 6);
        });
        // Must be running before startTarnhold(), which passes server_.port() to the client.
        ASSERT_TRUE(server_.start());
        // Records every badge as relative path, "=", identifier. An empty badge on copy.conflict
        // becomes "/MyDocuments.localized/Carol/copy.conflict=", so a badge that was set to empty
        // can be told from one that was never set. The list is guarded by m_ here and in
        // badgeCalls().
        host_.setBadgeObserver([this](const QString& path, const QString& id) {
            std::lock_guard l(m_);
            badges_ << path.mid(mnt_.size()) + "=" + id;
        });
    }

    void TearDown() override {
        // The extension holds a reference to host_ and a connection to the service, so it goes
        // before either is torn down.
        extension_.reset();
        if (launcher_.state() != QProcess::NotRunning) {
            launcher_.kill();
            launcher_.waitForFinished();
        }
        // Covers every pid in the log, including services already stopped. killTarnhold() does
        // nothing for those.
        for (pid_t pid : startedPids()) killTarnhold(pid);
        // A killed FUSE service can leave its mount behind. It has to be detached before tmp_ is
        // destroyed, since QTemporaryDir deletes its tree recursively and would walk into the
        // volume. Both calls detach lazily, so open files do not block them, and their results are
        // ignored because one succeeding is enough.
        if (!mnt_.isEmpty() && zt::fs::isMounted(mnt_)) {
            runTool("/usr/bin/fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        server_.stop();
        if (HasFailure()) std::fprintf(stderr, "---- client and drive service output\n%s\n", output().constData());
    }

    // Builds the private home shared by the client and ztfinder-host, so that both work on the
    // same data directory. It can be called repeatedly, since mkpath accepts existing directories.
    // The password is not in it; startTarnhold() adds that for the client alone.
    QProcessEnvironment environment() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = tmp_.filePath("home");
        for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home + "/" + d);
        // The XDG rules require the runtime directory to be accessible to its owner only (mode
        // 0700).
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

    // The client stand-in signs in and starts Tarnhold, which mounts at mnt_.
    void startTarnhold() {
        // The output file keeps the pids of earlier runs, so a new service shows up as a higher
        // count. On the restart, before is 1 and the wait ends when a second pid is logged.
        const int before = int(startedPids().size());
        QProcessEnvironment env = environment();
        env.insert("ZT_LAUNCHER_PASSWORD", kPassword);
        launcher_.setProcessEnvironment(env);
        launcher_.setProcessChannelMode(QProcess::MergedChannels);
        // Append keeps the output of the first run across a restart. Truncating would lose its
        // pid, and the count in before would no longer work.
        launcher_.setStandardOutputFile(outputPath_, QIODevice::Append);
        // Runs in the child before exec. It has the kernel kill the client if the test dies
        // without reaching TearDown.
        launcher_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        launcher_.start(buildDir() + "/bin/Zentrove",
                        {"--server", "127.0.0.1", "--port", QString::number(server_.port()), "--account", kAccount,
                         "--certificate", key_.certificatePath, "--mount-point", mnt_});
        ASSERT_TRUE(launcher_.waitForStarted());
        // Also stops waiting when the client exits early, so a failed sign-in does not cost the
        // full 60 seconds. That is why the mount is checked again below.
        const bool mounted = zt::test::waitForMountTable(
            [&] { return zt::fs::isMounted(mnt_) || launcher_.state() == QProcess::NotRunning; }, 60000);
        ASSERT_TRUE(mounted && zt::fs::isMounted(mnt_)) << "the volume did not appear";
        ASSERT_TRUE(zt::test::waitFor([&] { return int(startedPids().size()) > before; }));
        // The extension is switched on after the mount.
        ASSERT_TRUE(zt::test::waitFor(
            [&] { return QFileInfo::exists(tmp_.filePath("home/data/Zentrove/ZTFinderSync.enabled")); }, 30000));
        // The empty string lists the mount root itself; the others go one level deeper each time.
        for (const QString& rel : {QString(), QString("/MyDocuments.localized"), kCarol})
            ASSERT_EQ(runTool("/bin/ls", {mnt_ + rel}).code, 0);
    }

    // Follows the shutdown in order: the service ends, its mount disappears, then the client exits
    // by itself. The last step matters for a restart, because launcher_ is reused and a QProcess
    // cannot be started while it is running.
    void stopTarnhold() {
        // Pids are in log order, so the last one is the current service. At least one start must
        // have been logged.
        const pid_t pid = startedPids().last();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(waitForProcessEnd(pid, 60000)) << "Tarnhold did not quit";
        ASSERT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, 30000));
        ASSERT_TRUE(launcher_.waitForFinished(30000));
    }

    void startExtension() {
        extension_.reset();
        // The extension connects once; the service must be accepting by then.
        struct Quiet : zt::ipc::SocketClientDelegate {
            void clientDidReceive(const QByteArray&) override {}
        } quiet;
        const QString socket = tmp_.filePath("home/data/Zentrove/test_socket");
        zt::Error error;
        const bool accepts =
            zt::test::waitFor([&] { return zt::ipc::SocketClient(socket, quiet).connect(&error); }, 30000);
        // Prints what is needed to diagnose a timeout: the kernel's entries for the socket path
        // and the service's open descriptors. Descriptors that are sockets appear as
        // "socket:[inode]", which can be matched with the inode column of the first list.
        if (!accepts) {
            QFile unixTable("/proc/net/unix");
            unixTable.open(QIODevice::ReadOnly);
            for (const QByteArray& line : unixTable.readAll().split('\n'))
                if (line.contains("test_socket")) std::fprintf(stderr, "unix: %s\n", line.constData());
            const QString fds = QStringLiteral("/proc/%1/fd").arg(startedPids().last());
            // QDir::System is needed because links to sockets and pipes have no real target path,
            // and Qt leaves such entries out otherwise.
            for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
                std::fprintf(stderr, "fd %s -> %s\n", qPrintable(fd), qPrintable(QFileInfo(fds + "/" + fd).symLinkTarget()));
        }
        ASSERT_TRUE(accepts) << "the extension socket does not accept: " << error.toString().toStdString();
        FinderSync::Options o;
        o.socketPath = socket;
        o.mountPath = mnt_;
        o.homePath = tmp_.filePath("home");
        extension_ = std::make_unique<FinderSync>(host_, o);
        // The host gets a plain pointer; extension_ keeps ownership.
        host_.setExtension(extension_.get());
    }

    // Reads the pids from the captured output, oldest first and including services that have
    // ended. "drive service started (pid 4321)" yields 4321. Without an output file the list is
    // empty.
    QList<pid_t> startedPids() const {
        static const QRegularExpression started("drive service started \\(pid (\\d+)\\)");
        QList<pid_t> out;
        auto it = started.globalMatch(QString::fromUtf8(output()));
        while (it.hasNext()) out << pid_t(it.next().captured(1).toInt());
        return out;
    }
    QByteArray output() const {
        QFile f(outputPath_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The badge the host shows once the service answered the request.
    QString badgeAfterRequest(const QString& rel) {
        host_.showItem(mnt_ + rel);
        // Works as a barrier: the query is sent after the badge request and waits for its answer,
        // so the badge can be read straight away without polling.
        EXPECT_TRUE(extension_->sendMessageQueryTheFileMenu("check")) << "answered after the badge request";
        return host_.badgeOf(mnt_ + rel);
    }
    QStringList badgeCalls() {
        std::lock_guard l(m_);
        return badges_;
    }
    // The selection stays set afterwards, so a following chooseMenuItem() acts on it. No menu at
    // all and a menu without items both give an empty list.
    QStringList menu(MenuKind kind, const QStringList& selection) {
        host_.setSelection(selection);
        QStringList titles;
        if (const auto m = host_.menu(kind))
            for (const auto& item : m->items) titles << item.title;
        return titles;
    }
    // Asks the server's own state rather than the mount. The result is empty when nobody holds the
    // lock, and docid must exist because the entry is dereferenced.
    QString lockerOf(const QString& docid) {
        QString locker;
        server_.withState([&](DocState& s) { locker = s.entry(docid)->lockerId; });
        return locker;
    }

    QTemporaryDir tmp_;
    QString mnt_, outputPath_, carolId_, notes_, bobs_;
    zt::docserver::PasswordKey key_;
    DocServer server_;
    QProcess launcher_;
    LocalFinderSyncHost host_;
    std::unique_ptr<FinderSync> extension_;
    std::mutex m_;
    QStringList badges_;
};

// One long scenario in which later steps depend on what earlier ones left behind: which files are
// held locally, who holds which lock, and what is selected.
TEST_F(FinderTarnholdTest, BadgesMenusAndCommandsThenAFreshExtensionAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(startTarnhold());
    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_TRUE(extension_->connected());

    // Badges.
    const QString notes = kCarol + "/notes.txt";
    EXPECT_EQ(badgeAfterRequest(notes), "cloud");
    EXPECT_EQ(badgeAfterRequest(kCarol + "/bobs.txt"), "locked");
    EXPECT_EQ(badgeAfterRequest(kCarol + "/copy.conflict"), "");
    EXPECT_TRUE(badgeCalls().contains("/MyDocuments.localized/Carol/copy.conflict=")) << "the empty badge came";
    // Reading the whole file through the mount fetches its content, which moves the badge from
    // "cloud" to "local".
    ASSERT_EQ(runTool("/usr/bin/md5sum", {mnt_ + notes}).code, 0);  // now held locally
    EXPECT_EQ(badgeAfterRequest(notes), "local");
    EXPECT_EQ(runTool("/bin/ls", {mnt_ + kCarol + "/Reports"}).code, 0);
    EXPECT_EQ(badgeAfterRequest(kCarol + "/Reports"), "local") << "a listed folder";
    EXPECT_FALSE(host_.showItem(tmp_.filePath("elsewhere/x"))) << "outside the monitored folders";

    // Menus of every kind.
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + notes}),
              QStringList({"预览", "下载", "收藏", "锁定"}) + kFixed);
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + kCarol + "/bobs.txt"}),
              QStringList({"预览", "下载", "收藏", "抢锁"}) + kFixed);
    // A folder gets 收藏 and the five fixed titles, six in all, without preview, download or lock
    // entries.
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + kCarol + "/Reports"}), QStringList{"收藏"} + kFixed);
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + kCarol + "/copy.conflict"}), QStringList{});
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + "/MyDocuments.localized"}), QStringList{});
    EXPECT_EQ(menu(MenuKind::ContextualMenuForContainer, {mnt_ + kCarol}), QStringList{"刷新"});
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {tmp_.filePath("home/local.txt")}), QStringList{"发送到云盘"});
    EXPECT_EQ(menu(MenuKind::ContextualMenuForSidebar, {mnt_ + notes}), QStringList{});

    // Each command reaches Tarnhold: locks on the server, windows and the
    // link in its log, notifications on the bus.
    host_.setSelection({mnt_ + notes});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "锁定"));
    // The lock is checked in two places, first on the server and then as a badge in the host. Each
    // is polled because the command's effects arrive later.
    ASSERT_TRUE(zt::test::waitFor([&] { return lockerOf(notes_) == carolId_; }, 30000));
    ASSERT_TRUE(zt::test::waitFor([&] { return host_.badgeOf(mnt_ + notes) == "locked"; }, 30000));
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + notes}),
              QStringList({"预览", "下载", "收藏", "解锁"}) + kFixed);
    // Acts on notes.txt, which the menu() call just above left selected.
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "解锁"));
    ASSERT_TRUE(zt::test::waitFor([&] { return lockerOf(notes_).isEmpty(); }, 30000));
    ASSERT_TRUE(zt::test::waitFor([&] { return host_.badgeOf(mnt_ + notes) == "local"; }, 30000));
    host_.setSelection({mnt_ + kCarol + "/bobs.txt"});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "抢锁"));
    ASSERT_TRUE(zt::test::waitFor([&] { return lockerOf(bobs_) == carolId_; }, 30000));

    host_.setSelection({mnt_ + notes});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "查看文件详细信息"));
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "复制SharedLink"));
    host_.setSelection({mnt_ + kCarol});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForContainer, "刷新"));
    // One path outside the volume and one inside, which is where the "2 paths" in the log check
    // below comes from.
    host_.setSelection({tmp_.filePath("home/local.txt"), mnt_ + notes});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "发送到云盘"));
    // The answer to this query comes after the commands sent before it, so the log can be checked
    // at once without polling.
    ASSERT_TRUE(extension_->sendMessageQueryTheFileMenu("check")) << "all handled";
    EXPECT_TRUE(output().contains("/Carol/notes.txt not shown")) << "the details window was asked for";
    EXPECT_TRUE(output().contains("2 paths not shown")) << "the upload window was asked for";
    EXPECT_TRUE(output().contains("SharedLink已复制")) << "the link was copied";

    int downloads = 0;
    zt::Error error;
    // Registered before the command is chosen so that the notification cannot be missed. The
    // callback refers to the local counter, so it is removed again once the check is done.
    const auto observer = zt::notify::DistributedCenter::defaultCenter().observe(
        "NotificationDownload", [&] { ++downloads; }, &error);
    ASSERT_TRUE(observer) << error.toString().toStdString();
    host_.setSelection({mnt_ + notes});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "下载"));
    EXPECT_TRUE(zt::test::waitFor([&] { return downloads == 1; }, 30000));
    zt::notify::DistributedCenter::defaultCenter().removeObserver(observer);

    // The command-line host against the same Tarnhold.
    const QProcessEnvironment env = environment();
    const QString cli = buildDir() + "/bin/ztfinder-host";
    ToolResult r = runTool(cli, {"badge", mnt_ + kCarol + "/bobs.txt"}, env);
    EXPECT_EQ(r.code, 0) << r.err.constData();
    EXPECT_EQ(r.out.trimmed(), "locked");
    r = runTool(cli, {"menu", mnt_ + notes}, env);
    EXPECT_EQ(r.code, 0) << r.err.constData();
    // 锁定 is offered again because the lock was released earlier. Skipping empty parts drops the
    // piece after the final newline.
    EXPECT_EQ(QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts), QStringList({"预览", "下载", "收藏", "锁定"}) + kFixed);
    r = runTool(cli, {"run", mnt_ + notes, "锁定"}, env);
    EXPECT_EQ(r.code, 0) << r.err.constData();
    // Read without polling, unlike the checks above, to prove that "run" returns only once the
    // command has been carried out. The lock is left in place for the checks after the restart.
    EXPECT_EQ(lockerOf(notes_), carolId_) << "handled before the host returned";
    r = runTool(cli, {"run", mnt_ + notes, "no such item"}, env);
    EXPECT_EQ(r.code, 1);

    // Tarnhold restarts: this extension stays unconnected; a fresh one connects.
    ASSERT_NO_FATAL_FAILURE(stopTarnhold());
    ASSERT_TRUE(zt::test::waitFor([&] { return !extension_->connected(); }, 30000));
    r = runTool(cli, {"badge", mnt_ + notes}, env);
    EXPECT_EQ(r.code, 3) << "the extension is switched off while no drive service runs";
    ASSERT_NO_FATAL_FAILURE(startTarnhold());
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + notes}), QStringList{}) << "the old connection is gone";
    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_TRUE(extension_->connected());
    // The fake server kept running through the restart, so the locks carol took on both files are
    // still there: bobs.txt is "locked" and notes.txt offers 解锁.
    EXPECT_EQ(badgeAfterRequest(kCarol + "/bobs.txt"), "locked");
    EXPECT_EQ(menu(MenuKind::ContextualMenuForItems, {mnt_ + notes}),
              QStringList({"预览", "下载", "收藏", "解锁"}) + kFixed);
}

}  // namespace
