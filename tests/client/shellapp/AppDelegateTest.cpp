// The tray app's delegate in this process (the test executable is named
// "Zentrove", so the drive service it starts takes it for its client), in a
// login session of its own, with the real Tarnhold and the fake server:
// logout with a file open and both answers, then the session end.
#include "client/shell/AppDelegate.h"
#include "client/shell/SearchWindowsController.h"
#include "foundation/MOXRSA.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/fs/Mounts.h"
#include "platform/log/Log.h"
#include "tests/foundation/ui/AlertTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include "platform/workspace/SessionClientApp.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace zt::docserver;

namespace {

const QString kPassword = QStringLiteral("Dana-pw-1");
const QString kSuffix = QStringLiteral("TESTSIGN9");
// Ceiling in milliseconds, 90 seconds, for the waits that depend on the real drive service:
// mounting, detaching and exiting.
constexpr int kLongMs = 90000;

// SetUp prepares the folders, bus, keyring, server and defaults, and each test creates the
// delegate only after that, because the delegate and the service it starts work from this
// environment. TearDown takes things down from the delegate outwards.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or failed assertion leaves SetUp at once, but googletest still runs TearDown.
        // That is why TearDown has to cope with a null delegate_, an empty mnt_ and processes that
        // were not started.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        if (!QFileInfo("/usr/bin/gnome-keyring-daemon").isExecutable()) GTEST_SKIP() << "no keyring daemon";
        const QString tarnhold = qEnvironmentVariable("ZT_BUILD_DIR") + "/bin/Tarnhold";
        ASSERT_TRUE(QFileInfo(tarnhold).isExecutable());
        qputenv("ZT_TARNHOLD", tarnhold.toLocal8Bit());
        home_ = tmp_.filePath("home");
        for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home_ + "/" + d);
        // The XDG rules want the runtime folder open to its owner only, so the mode is set by hand
        // instead of being left to the umask.
        QFile::setPermissions(home_ + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", home_.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (home_ + "/config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home_ + "/data").toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home_ + "/cache").toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", (home_ + "/run").toLocal8Bit());
        // A bus and keyring of this test alone, set before anything here uses
        // the bus: the stop notification is per bus.
        bus_.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus_.waitForStarted());
        // The daemon prints its address as one line on standard output (descriptor 1). Reading
        // before the whole line is there would give an empty or cut address.
        ASSERT_TRUE(zt::test::waitFor([&] { return bus_.canReadLine(); }, 20000));
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.readLine().trimmed());
        keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // This runs in the child between fork and exec, and the setting survives the exec. If the
        // test process dies without reaching TearDown, the kernel kills the keyring daemon too.
        keyring_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        keyring_.start("/usr/bin/gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(keyring_.waitForStarted());
        // With --unlock the daemon reads the keyring password from standard input up to its end,
        // so the channel must be closed after the write or it keeps waiting.
        keyring_.write("zentrove-test\n");
        keyring_.closeWriteChannel();
        // A started process is not yet a usable keyring. The secret service can be reached only
        // once its name is owned on the bus.
        ASSERT_TRUE(zt::test::waitFor(
            [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.secrets").value(); }, 30000));
        // The client app holds its session-bus name (main does it through
        // ZTSingleInstance); Tarnhold serves the name's owner, this process.
        ASSERT_TRUE(zt::workspace::claimClientAppName());

        // One key pair serves both sides: the server gets the private key below, and the client's
        // defaults get the path of the matching certificate. The sign suffix must agree on both
        // sides in the same way.
        key_ = PasswordKey::create(tmp_.path());
        ASSERT_TRUE(key_.ok());
        server_.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key_.keyPem));
            s.signSuffix = kSuffix;
            const QString user = s.addUser("dana", kPassword, "Dana").id;
            s.addFile(s.addSpace(user, 1, "Dana"), "notes.txt", "notes\n");
            s.serverConfig = QJsonObject{{"https", false}, {"internal_link_prefix", "zentrove://link/"}};
        });
        ASSERT_TRUE(server_.start());
        mnt_ = tmp_.filePath("mnt");
        QDir().mkpath(mnt_);
        zt::Defaults& d = zt::Defaults::standard();
        d.setValue(MOXRSA::kCertificatePathKey, key_.certificatePath);
        d.setValue(ZTNetworking::kPasswordSignSuffixKey, kSuffix);
        d.setValue("ServerID", "127.0.0.1");
        d.setValue("AuthportNew", QString::number(server_.port()));
        d.setValue("AccountName", "dana");
        // AutoLogin with a stored password lets the delegate sign in with nobody at the window.
        // The password is stored as Base64 under EncryptPassword, the form that ZTLoginSettings
        // moves to the keychain when it reads it.
        d.setValue("AutoLogin", 1);
        d.setValue("EncryptPassword", QString::fromLatin1(kPassword.toUtf8().toBase64()));
        zt::Defaults::shared().setValue("ZTMountPath", mnt_);
    }

    void TearDown() override {
        // The file is closed first, since an open file on the mount makes a plain detach fail.
        if (fd_ >= 0) ::close(fd_);
        if (delegate_ && delegate_->serviceRunning()) {
            // The drive service quits by the stop notification, detaching in order.
            delegate_->closeZentroveVolume();
            // The result is not checked: if the service is still running after the wait, the
            // forced unmount below takes over.
            zt::test::waitFor([&] { return !delegate_->serviceRunning(); }, kLongMs);
        }
        delegate_.reset();
        if (zt::fs::isMounted(mnt_)) {
            // The lazy flag detaches the mount even while it is busy. A mount left behind would
            // get in the way when tmp_ removes its folder.
            QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", mnt_});
            ::umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        // The keyring goes before the bus it is connected to.
        for (QProcess* p : {&keyring_, &bus_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished();
        }
        server_.stop();
    }

    // Declared first and so destroyed last, after the processes, the server and the delegate that
    // use paths inside it.
    QTemporaryDir tmp_;
    QString home_, mnt_;
    QProcess bus_, keyring_;
    PasswordKey key_;
    DocServer server_;
    // Held by the fixture and not by the test body, so that TearDown can still stop the service
    // when a failed ASSERT leaves the test early.
    std::unique_ptr<AppDelegate> delegate_;
    // -1 means no file is open. The test puts it back after closing the file itself, so TearDown
    // does not close the same number twice.
    int fd_ = -1;
};

}  // namespace

TEST_F(AppDelegateTest, LogoutWithAFileOpenAsksAndBothAnswersHold) {
    // The sink is in place before the delegate starts. A cancelled logout changes neither the
    // mount nor the service, so its log line is what the test can wait for.
    zt::log::CaptureSink log;
    delegate_ = std::make_unique<AppDelegate>();
    AppDelegate& d = *delegate_;
    d.applicationDidFinishLaunching();
    ASSERT_TRUE(zt::test::waitForMountTable([&] { return zt::fs::isMounted(mnt_); }, kLongMs)) << "no mount";
    ASSERT_TRUE(d.serviceRunning());
    QStringList titles;
    for (QAction* a : d.menu()->actions()) titles << a->text();
    EXPECT_TRUE(titles.contains(zt::bundle::localizedString("修改密码"))) << "the session's entry is there";

    // A file held open: the plain detach fails and the user is asked.
    // Folders are listed as they are opened, top down.
    for (const QString& level : {QString(), QStringLiteral("/MyDocuments.localized"), QStringLiteral("/MyDocuments.localized/Dana")})
        QDir(mnt_ + level).entryList();
    fd_ = ::open((mnt_ + "/MyDocuments.localized/Dana/notes.txt").toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    {
        // Button 1 cancels and button 0 forces. The answerer is set up before performLogout, and
        // its block ends before the second one is made, so the two alerts cannot get each other's
        // answer.
        zt::test::OnAlertShown cancel([](ZTAlert* a) { zt::test::clickButton(a, 1); });
        d.performLogout();
        ASSERT_TRUE(zt::test::waitFor([&] { return log.contains("取消注销"); }, kLongMs));
        EXPECT_TRUE(cancel.fired());
    }
    EXPECT_TRUE(zt::fs::isMounted(mnt_));
    EXPECT_TRUE(d.serviceRunning());
    {
        zt::test::OnAlertShown force([](ZTAlert* a) { zt::test::clickButton(a, 0); });
        d.performLogout();
        // fd_ is still open here, so the service stops because of the forced answer and not
        // because the file became free.
        ASSERT_TRUE(zt::test::waitFor([&] { return !d.serviceRunning(); }, kLongMs)) << "the drive service did not stop";
        EXPECT_TRUE(force.fired());
    }
    ::close(fd_);
    fd_ = -1;
    // The watch ends the session: a sign-in window without automatic sign-in.
    ASSERT_TRUE(zt::test::waitFor([&] { return log.contains("sign-in window shown (automatic sign-in not allowed)"); }, kLongMs));
    ASSERT_TRUE(zt::test::waitFor([&] { return d.loginWC() != nullptr; }));
    titles.clear();
    for (QAction* a : d.menu()->actions()) titles << a->text();
    // The password entry was in the menu while signed in, so its absence now shows that the menu
    // was rebuilt for the ended session.
    EXPECT_FALSE(titles.contains(zt::bundle::localizedString("修改密码")));
    EXPECT_TRUE(zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt_); }, kLongMs));
}

TEST_F(AppDelegateTest, LinkSearchReachesTheDriveService) {
    zt::log::CaptureSink log;
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(zt::test::waitForMountTable([&] { return zt::fs::isMounted(mnt_); }, kLongMs));
    delegate_->showSearchWindow();
    SearchWindowsController* box = delegate_->searchWC();
    ASSERT_NE(box, nullptr);
    // The service's socket listens once its coordinator is up.
    ASSERT_TRUE(zt::test::waitFor([&] { return box->send("zentrove://link/Dana/notes.txt"); }, kLongMs));
    EXPECT_TRUE(box->send("zentrove://link/Dana/notes.txt")) << "Return twice sends twice";
}
