// The real Zentrove (offscreen, this session's bus and keyring), the real
// Tarnhold and the fake document server: sign-in, mount, quit, a killed drive
// service, the single-instance rule and link hand-over.
#include "foundation/MOXRSA.h"
#include "foundation/ZTNetworking.h"
#include "platform/defaults/Defaults.h"
#include "platform/fs/Mounts.h"
#include "platform/workspace/SidebarBookmarks.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace zt::docserver;

namespace {

const QString kPassword = QStringLiteral("Carol-pw-1");
// Stored both in the server's state and in the client's settings; sign-in needs the two to agree.
const QString kSuffix = QStringLiteral("TESTSIGN9");
constexpr int kLongMs = 90000;

// With ZT_BUILD_DIR unset the client's path becomes "/bin/Zentrove", and the executable check in
// SetUp reports it.
QString buildDir() { return qEnvironmentVariable("ZT_BUILD_DIR"); }

// Gives each test its own home, mount point, bus, keyring and server. The order matters:
// startPrivateSession sets the bus address that startClient passes on, and prepareSignIn has to
// store the settings before a client reads them. Tests that need no account leave out
// prepareSignIn.
class ClientAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(buildDir() + "/bin/Zentrove").isExecutable());
        if (!QFileInfo("/usr/bin/gnome-keyring-daemon").isExecutable()) GTEST_SKIP() << "no gnome-keyring-daemon";
        ASSERT_TRUE(tmp_.isValid());
        home_ = tmp_.filePath("home");
        for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home_ + "/" + d);
        // The XDG rules demand a runtime folder that its owner alone can enter, mode 0700.
        QFile::setPermissions(home_ + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // This process writes the client's settings where the client reads them.
        qputenv("HOME", home_.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (home_ + "/config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home_ + "/data").toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home_ + "/cache").toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", (home_ + "/run").toLocal8Bit());
        mnt_ = tmp_.filePath("mnt");
        QDir().mkpath(mnt_);
    }

    void TearDown() override {
        // Clients go first, then the drive service, the mount, the keyring and last the bus the
        // others talk on.
        for (QProcess* p : processes_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished();
            }
            delete p;
        }
        // 0 when no start was logged. It must not reach kill, where 0 means the caller's whole
        // process group.
        const pid_t tarnhold = tarnholdPid();
        // The logged process may have ended and its number gone to another one, so the
        // executable's name is checked before the signal.
        if (tarnhold > 0 && QFileInfo(QStringLiteral("/proc/%1/exe").arg(tarnhold)).symLinkTarget().endsWith("/Tarnhold"))
            ::kill(tarnhold, SIGKILL);
        // A killed drive service can leave a dead mount behind, which would hinder the removal of
        // the temporary folder. Both calls detach lazily, so open files don't block them.
        // fusermount3 works without root and umount2 with it; their results are ignored because
        // either may do the job.
        if (zt::fs::isMounted(mnt_)) {
            QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        if (keyring_.state() != QProcess::NotRunning) {
            keyring_.kill();
            keyring_.waitForFinished();
        }
        if (privateBus_.state() != QProcess::NotRunning) {
            privateBus_.kill();
            privateBus_.waitForFinished();
        }
        server_.stop();
        // The log is deleted along with tmp_, so this is the last chance to see it.
        if (HasFailure() || qEnvironmentVariableIsSet("ZT_SHOW_OUTPUT")) std::fprintf(stderr, "---- client output\n%s\n", output().constData());
    }

    // A signed-in-before user: server, account, automatic sign-in, remembered password.
    void prepareSignIn() {
        key_ = PasswordKey::create(tmp_.path());
        ASSERT_TRUE(key_.ok());
        server_.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key_.keyPem));
            s.signSuffix = kSuffix;
            const QString user = s.addUser(account_, kPassword, "Carol").id;
            s.addFile(s.addSpace(user, 1, "Carol"), "hello.txt", "hello\n");
            s.serverConfig = QJsonObject{{"https", false}, {"internal_link_prefix", "zentrove://link/"}};
        });
        // Started after its state is filled and before its port is stored in the settings below.
        ASSERT_TRUE(server_.start());
        zt::Defaults& d = zt::Defaults::standard();
        d.setValue(MOXRSA::kCertificatePathKey, key_.certificatePath);
        d.setValue(ZTNetworking::kPasswordSignSuffixKey, kSuffix);
        d.setValue("ServerID", "127.0.0.1");
        d.setValue("AuthportNew", QString::number(server_.port()));
        d.setValue("AccountName", account_);
        d.setValue("AutoLogin", 1);
        // The mount path goes into the shared store, unlike the other settings, which go into the
        // standard one.
        zt::Defaults::shared().setValue("ZTMountPath", mnt_);
        // The keychain is the private session's: the client moves this
        // older installation's entry there and drops it from the file.
        d.setValue("EncryptPassword", QString::fromLatin1(kPassword.toUtf8().toBase64()));
    }

    // The process belongs to processes_ and is deleted in TearDown, so callers must not delete it.
    // All clients append to one log, so outputHas can't tell which of them wrote a text.
    QProcess* startClient(const QStringList& args = {}) {
        auto* p = new QProcess;
        processes_.push_back(p);
        // Read at each start, so it carries the HOME and XDG folders that SetUp put into this
        // process.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ZT_LOG_STDERR", "1");
        env.insert("DBUS_SESSION_BUS_ADDRESS", privateBusAddress_);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(tmp_.filePath("output.log"), QIODevice::Append);
        // The kernel kills the client when the test process dies, so an aborted run leaves none
        // behind.
        p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        p->start(buildDir() + "/bin/Zentrove", args);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }

    // A login session of this test alone: its own bus and keyring. The bus
    // name "com.zentrove.client" and the stop notification are per bus, and
    // tests run side by side.
    void startPrivateSession() {
        // Without --nofork the daemon would move to the background and privateBus_ would lose hold
        // of it. Its address comes as the first line on standard output.
        privateBus_.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(privateBus_.waitForStarted());
        ASSERT_TRUE(zt::test::waitFor([&] { return privateBus_.canReadLine(); }, 20000));
        privateBusAddress_ = QString::fromUtf8(privateBus_.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", privateBusAddress_);
        keyring_.setProcessEnvironment(env);
        keyring_.setProcessChannelMode(QProcess::MergedChannels);
        keyring_.setStandardOutputFile(tmp_.filePath("keyring.log"));
        keyring_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        keyring_.start("/usr/bin/gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(keyring_.waitForStarted());
        // With --unlock the daemon reads the keyring password from standard input until it ends,
        // so the channel has to be closed for it to go on.
        keyring_.write("zentrove-test\n");
        keyring_.closeWriteChannel();
        // Qt keeps connections by name and returns an existing one for a name it knows, so the
        // fixture's address keeps the name apart.
        QDBusConnection bus = QDBusConnection::connectToBus(privateBusAddress_, QStringLiteral("private-%1").arg(quintptr(this)));
        ASSERT_TRUE(bus.isConnected());
        // A client started before the Secret Service has its name on the bus would find no
        // keychain.
        ASSERT_TRUE(zt::test::waitFor([&] { return bus.interface()->isServiceRegistered("org.freedesktop.secrets").value(); }, 30000))
            << "no Secret Service on the private bus";
    }

    QByteArray output() const {
        QFile f(tmp_.filePath("output.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool outputHas(const QString& text) const { return QString::fromUtf8(output()).contains(text); }
    // Takes the first match in the log: "drive service started (pid 4321)" gives 4321. Without
    // such a line the capture is empty and the result is 0.
    pid_t tarnholdPid() const {
        static const QRegularExpression started("drive service started \\(pid (\\d+)\\)");
        return pid_t(started.match(QString::fromUtf8(output())).captured(1).toInt());
    }
    // Also stops waiting when the client exits, so a crash fails at once and not after 90 seconds.
    // The second check tells the two ways out apart.
    bool waitForMount(QProcess* client) {
        return zt::test::waitForMountTable([&] { return zt::fs::isMounted(mnt_) || client->state() == QProcess::NotRunning; }, kLongMs) &&
               zt::fs::isMounted(mnt_);
    }

    // Declared first and so destroyed last, after the processes and the server that use files in
    // it.
    QTemporaryDir tmp_;
    QString home_, mnt_;
    QString account_ = QStringLiteral("carol");
    PasswordKey key_;
    DocServer server_;
    std::vector<QProcess*> processes_;
    QProcess privateBus_;
    QProcess keyring_;
    QString privateBusAddress_;
};

}  // namespace

TEST_F(ClientAppTest, AutomaticSignInMountsAndQuitDetaches) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    startPrivateSession();
    prepareSignIn();
    QProcess* client = startClient();
    ASSERT_TRUE(waitForMount(client)) << "the volume did not appear";
    EXPECT_EQ(server_.requestCount("auth1", "getnew"), 1);
    EXPECT_TRUE(QFileInfo::exists(mnt_ + "/MyDocuments.localized") || !QDir(mnt_).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // Read while the service runs, so its end can be checked in /proc after the quit.
    const pid_t tarnhold = tarnholdPid();
    ASSERT_GT(tarnhold, 0);
    ::kill(client->processId(), SIGTERM);
    ASSERT_TRUE(client->waitForFinished(kLongMs));
    // A process that a signal ends reports CrashExit, so NormalExit with code 0 shows that the
    // client handled SIGTERM and left by itself.
    EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client->exitCode(), 0);
    EXPECT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, kLongMs)) << "the quit detaches the volume";
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(tarnhold))) << "Tarnhold has quit";
    // Reads the client's own bookmarks file, because SetUp pointed XDG_CONFIG_HOME of this process
    // to the same folder.
    for (const auto& e : zt::workspace::SidebarBookmarks().entries()) EXPECT_NE(e.name, QStringLiteral("Zentrove"));
    for (const QString& line : QString::fromUtf8(output()).split('\n')) EXPECT_FALSE(line.contains("tokenid=")) << line.toStdString();
}

TEST_F(ClientAppTest, AKilledDriveServiceBringsTheSignInWindowBack) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    startPrivateSession();
    prepareSignIn();
    QProcess* client = startClient();
    ASSERT_TRUE(waitForMount(client));
    // Guards the kill below, since signalling pid 0 would hit the test's own process group.
    ASSERT_GT(tarnholdPid(), 0);
    ::kill(tarnholdPid(), SIGKILL);
    ASSERT_TRUE(zt::test::waitFor([&] { return outputHas("sign-in window shown (automatic sign-in not allowed)"); }, kLongMs));
    EXPECT_TRUE(outputHas("the drive service has stopped"));
    EXPECT_EQ(client->state(), QProcess::Running);
}

// Runs without prepareSignIn, so no server address is stored and the first client shows the server
// settings. Handing over a link must work in that state too, and needs no mount.
TEST_F(ClientAppTest, ASecondStartHandsItsLinkOverAndExitsZero) {
    startPrivateSession();
    QProcess* first = startClient();
    // Waiting here settles which start is the second; the next test leaves that open.
    ASSERT_TRUE(zt::test::waitFor([&] { return outputHas("Zentrove started"); }, kLongMs));
    EXPECT_TRUE(outputHas("server settings shown (code 0)")) << "no server stored";
    QProcess* second = startClient({"zentrove://link/Carol/hello.txt"});
    ASSERT_TRUE(second->waitForFinished(kLongMs));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(zt::test::waitFor([&] { return outputHas("link received"); }, kLongMs));
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(ClientAppTest, TwoStartsAtOnceLeaveExactlyOne) {
    startPrivateSession();
    QProcess* a = startClient();
    QProcess* b = startClient();
    // Either client may win, so the roles are given out after one has exited. Had both exited, the
    // one called kept would fail the Running check below.
    ASSERT_TRUE(zt::test::waitFor([&] { return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning; }, kLongMs));
    QProcess* gone = a->state() == QProcess::NotRunning ? a : b;
    QProcess* kept = gone == a ? b : a;
    EXPECT_EQ(gone->exitCode(), 0);
    ASSERT_TRUE(zt::test::waitFor([&] { return outputHas("Zentrove started"); }, kLongMs));
    EXPECT_EQ(kept->state(), QProcess::Running);
    ::kill(kept->processId(), SIGTERM);
    ASSERT_TRUE(kept->waitForFinished(kLongMs));
    EXPECT_EQ(kept->exitCode(), 0);
}
