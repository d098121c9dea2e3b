// The mount controller on a real mount in a temp folder: mounting once, the
// volume name, the sidebar entry, the extension check, detaching, outside
// unmounts, and the volume's answers to operations through real system calls.
#include "drive/store/ZTItemManager.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileHandle.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/PropertyList.h"
#include "platform/defaults/Defaults.h"
#include "platform/findersync/FinderSyncControl.h"
#include "platform/fs/FileAttributes.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/ipc/SocketClient.h"
#include "platform/log/Log.h"
#include "platform/workspace/SidebarBookmarks.h"
#include "tests/platform/fs/PassThroughDelegate.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace zt;

namespace {

// Starts the tool, waits up to 30 seconds and gives its exit code. A process that crashed has no
// meaningful code and gives -1, so a caller comparing with 0 sees a failure.
int runTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(30000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Finds the mount table line whose second field is the given path, or gives an empty string. The
// path goes through mountTablePath first because the table writes some characters escaped, a space
// as \040 for example.
QString mountLine(const QString& path) {
    QFile f("/proc/mounts");
    if (!f.open(QIODevice::ReadOnly)) return {};
    // The table is read in one go since files under /proc report size 0. value(1) gives an empty
    // array for the blank piece after the last newline, where an index would run out of range.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.split(' ').value(1) == fs::mountTablePath(path).toUtf8()) return QString::fromUtf8(line);
    return {};
}

// Counts the controller's reports so that tests can poll them with waitFor. Assigning {} resets
// the counts in place: the address handed to setDelegate stays the same.
struct RecordingDelegate : ServiceControllerDelegate {
    void serviceDidStart() override { ++started; }
    void serviceDidStop() override { ++stopped; }
    void serviceDidFailToStart(const QString&, const Error& error) override {
        ++failed;
        failure = error;
    }
    int started = 0, stopped = 0, failed = 0;
    Error failure;
};

// Builds the whole chain a mount needs without a server: item manager, networking, coordinator,
// client, then the controller, which tests create on demand. The links are raw pointers and
// references, so the members are declared in the order they depend on each other and are destroyed
// in reverse.
class MountControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        ASSERT_TRUE(QDir().mkpath(tmp_.filePath("res")));
        ASSERT_TRUE(QDir().mkpath(tmp_.filePath("back")));
        // An empty file is enough, as resourcePath below only asks whether it exists. Without it
        // startService returns false.
        QFile logo(tmp_.filePath("res/logo.icns"));
        ASSERT_TRUE(logo.open(QIODevice::WriteOnly));
        logo.close();
        // Gives each key one flat folder: "a/b" becomes back/a_b. An empty string reports that the
        // folder could not be made. The hook is static and captures this fixture, so TearDown has
        // to replace it before the fixture goes.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            const QString p = tmp_.filePath("back/") + QString(key).replace('/', '_');
            return QDir().mkpath(p) ? p : QString();
        });
        items_ = ZTItemManager::initWithName("MOUNTTEST", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        // A server nobody listens on: every ping fails at once.
        globe_ = std::make_unique<ZTGlobeInformation>(tmp_.filePath("zentrove.globe"), false);
        ZTGlobeServer server;
        server.setAddress("127.0.0.1");
        server.setAuthPort("1");
        globe_->setServer(server);
        net_ = std::make_unique<ZTNetworking>(*globe_);
        // The item manager and networking are lent, not given: both stay owned by the fixture. The
        // search socket and the timers are off, so no test depends on them.
        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        o.networking = net_.get();
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
        client_ = std::make_unique<FileSystemClient>(*coordinator_);
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        // The presenter is process-wide. The one replaced is kept here and put back in TearDown,
        // or later tests would go on using this fixture's recorder.
        previousPresenter_ = setAlertPresenter(presenter_);
    }

    // Leaves no mount behind, even after a test whose detach hook refuses. This has to happen
    // before tmp_ is destroyed, because the mount point lies inside the folder it deletes.
    void TearDown() override {
        controller_.reset();  // detaches a mount still held
        if (fs::isMounted(mnt_)) {
            // Two ways to detach: fusermount3 works for the ordinary user who made the mount,
            // umount2 needs privileges. Both detach lazily, so a file still open in the mount does
            // not block them.
            runTool("fusermount3", {"-u", "-z", mnt_});
            umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        }
        EXPECT_FALSE(fs::isMounted(mnt_));
        setAlertPresenter(previousPresenter_);
        ZTItemManager::setBackingFolderMaker({});
    }

    // Replaces the controller's outside effects with recorders and files in the temp folder, so
    // that a test can count reveals and restarts and look at the bookmarks and the extension flag.
    ServiceEnvironment environment() {
        ServiceEnvironment env;
        // Answers with an empty string for a file that is not there. Tests steer the controller
        // this way, by removing logo.icns or by writing ZTOEM.plist.
        env.resourcePath = [this](const QString& name, const QString& ext) {
            const QString p = tmp_.filePath("res/" + name + "." + ext);
            return QFile::exists(p) ? p : QString();
        };
        env.reveal = [this](const QString& path) { revealed_ << path; };
        env.bookmarksFile = tmp_.filePath("bookmarks");
        env.finderSyncFlagPath = tmp_.filePath("ZTFinderSync.enabled");
        env.restartFileManager = [this] { ++restarts_; };
        // Short delays keep the extension check quick. A test that wants the extension to have
        // spoken must get its message through before didMount starts these 50 ms.
        env.extensionCheckDelay = std::chrono::milliseconds(50);
        env.revealAgainDelay = std::chrono::milliseconds(10);
        return env;
    }

    // An empty mountPath stands for mnt_. The delegate is set before anything is started, so no
    // report is missed. A controller already held is replaced.
    void makeController(ServiceEnvironment env, const QString& mountPath = {}) {
        controller_ = std::make_unique<ServiceController>(client_.get(), std::move(env),
                                                          tmp_.filePath("sock/test_socket"),
                                                          mountPath.isEmpty() ? mnt_ : mountPath);
        controller_->setDelegate(&delegate_);
    }

    // Uses the controller a test has already made, with its own environment, and otherwise makes a
    // plain one. True means that the mount was reported to the delegate, not merely begun.
    bool mountNow() {
        if (!controller_) makeController(environment());
        if (!controller_->startService()) return false;
        // The log text ends the wait early when a mount goes wrong, instead of using up the 15
        // seconds. The count is then checked once more, so the text alone never passes for
        // success.
        return test::waitFor([&] { return delegate_.started > 0 || log_.contains("mount of"); }, 15000) &&
               delegate_.started > 0;
    }

    // Plain joining: rel has to bring its own leading slash, and m("/") is the root of the mount.
    QString m(const QString& rel) const { return mnt_ + rel; }

    // Declared first and so destroyed last: it is there while all other members are built and torn
    // down.
    log::CaptureSink log_;
    QTemporaryDir tmp_;
    QString mnt_;
    std::unique_ptr<ZTItemManager> items_;
    std::unique_ptr<ZTGlobeInformation> globe_;
    std::unique_ptr<ZTNetworking> net_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::unique_ptr<FileSystemClient> client_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    RecordingDelegate delegate_;
    // Declared after the client and the delegate it points to, so it goes before them even if
    // TearDown did not reset it.
    std::unique_ptr<ServiceController> controller_;
    QStringList revealed_;
    int restarts_ = 0;
};

// Runs the full cycle twice in the same temp folder, first without and then with a branding list.
// The list changes the name in the mount table, but not the name in the sidebar.
TEST_F(MountControllerTest, MountsOnceWithTheBrandedNameAndTheFixedSidebarName) {
    const struct {
        const char* appName;  // nullptr: no branding list
        const char* fsname;
    } cases[] = {{nullptr, "Zentrove"}, {"X", "X"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fsname);
        QFile::remove(tmp_.filePath("res/ZTOEM.plist"));
        if (c.appName) {
            ASSERT_TRUE(plist::writeFile(tmp_.filePath("res/ZTOEM.plist"), QVariantMap{{"appName", c.appName}}));
        }
        delegate_ = {};
        ASSERT_TRUE(mountNow());
        EXPECT_TRUE(controller_->mounted());
        // Starting again while mounted succeeds without a second mount: the started count below is
        // still 1.
        EXPECT_TRUE(controller_->startService()) << "a second start";
        // The table line begins with the volume name, followed by the path and the type, as in "X
        // /tmp/.../mnt fuse.zt ...". The trailing space in the comparison keeps a longer name from
        // passing.
        const QString line = mountLine(mnt_);
        EXPECT_TRUE(line.startsWith(QString(c.fsname) + " ")) << line.toStdString();
        EXPECT_TRUE(line.contains(" fuse.zt ")) << line.toStdString();
        EXPECT_EQ(delegate_.started, 1);

        // The bookmarks file is kept between the two rounds, so in the second one this also shows
        // that the existing entry is not doubled.
        const auto entries = workspace::SidebarBookmarks(tmp_.filePath("bookmarks")).entries();
        ASSERT_EQ(entries.size(), 1) << "one entry however often it mounts";
        EXPECT_EQ(entries[0].path, QDir::cleanPath(mnt_));
        EXPECT_EQ(entries[0].name, "Zentrove");
        // The extension is switched on from the main queue after the mount is reported.
        EXPECT_TRUE(test::waitFor(
            [&] { return findersync::FinderSyncControl(tmp_.filePath("ZTFinderSync.enabled")).isEnabled(); }));

        // Nobody speaks on the extension socket: the notice, the restart hook, a reveal.
        ASSERT_TRUE(test::waitFor([&] { return !revealed_.isEmpty(); }));
        ASSERT_EQ(presenter_->count(), 1);
        EXPECT_EQ(presenter_->requests()[0].kind, AlertRequest::Kind::Plain);
        EXPECT_EQ(presenter_->requests()[0].messageKey, "由于系统原因文件扩展功能启用失败");
        EXPECT_EQ(restarts_, 1);
        EXPECT_EQ(revealed_, QStringList{QDir::cleanPath(mnt_)});

        // The flag drops at once, while the delegate hears of the end later, hence the wait. Only
        // after that report is the mount table checked.
        controller_->stopService();
        EXPECT_FALSE(controller_->mounted());
        EXPECT_TRUE(test::waitFor([&] { return delegate_.stopped == 1; }));
        EXPECT_FALSE(fs::isMounted(mnt_));
        // mountNow would reuse a controller still held, so it is dropped for the next round to get
        // a new one. The recorders are emptied too, since the counts above are exact.
        controller_.reset();
        presenter_->clear();
        revealed_.clear();
        restarts_ = 0;
    }
}

// mounted() is the controller's own flag, not a look at the mount table: it is already set when
// the missing logo makes startService return false. Such a start still needs stopService to clear
// it.
TEST_F(MountControllerTest, WithoutTheLogoNothingIsMountedButTheFlagIsSet) {
    QFile::remove(tmp_.filePath("res/logo.icns"));
    makeController(environment());
    EXPECT_FALSE(controller_->startService());
    EXPECT_TRUE(controller_->mounted());
    EXPECT_FALSE(controller_->userFileSystem()->isRunning());
    controller_->stopService();  // detaching what is not mounted is harmless
    EXPECT_FALSE(controller_->mounted());
    EXPECT_FALSE(fs::isMounted(mnt_));
}

// Calls didMount directly, with nothing mounted. A path other than the controller's own is not
// reported as started and gets no sidebar entry, yet the extension is switched on and its silence
// leads to the notice.
TEST_F(MountControllerTest, DidMountForAnotherPathOnlyStartsTheExtensionCheck) {
    makeController(environment());
    controller_->didMount(tmp_.filePath("elsewhere"));
    ASSERT_TRUE(test::waitFor([&] { return log_.contains("extension check: no file-manager extension"); }));
    EXPECT_EQ(delegate_.started, 0);
    EXPECT_FALSE(QFile::exists(tmp_.filePath("bookmarks")));
    EXPECT_TRUE(findersync::FinderSyncControl(tmp_.filePath("ZTFinderSync.enabled")).isEnabled());
    EXPECT_TRUE(test::waitFor([&] { return presenter_->count() == 1; }));
}

TEST_F(MountControllerTest, AnExtensionThatSpokeInTimeMeansNoNotice) {
    makeController(environment());
    // Opens the extension socket alone, without a mount, so that the message can arrive before the
    // check begins.
    ASSERT_TRUE(controller_->launchServer());
    struct Quiet : ipc::SocketClientDelegate {
        void clientDidReceive(const QByteArray&) override {}
    } quiet;
    ipc::SocketClient client(tmp_.filePath("sock/test_socket"), quiet);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send("{\"method\":\"Menu\",\"path\":\"check\"}\r\n"));
    // Waits until the controller has taken in the message. Having sent it is not enough: the check
    // could otherwise run first and show the notice.
    ASSERT_TRUE(test::waitFor([&] { return !controller_->connectionVerification().isEmpty(); }));
    controller_->didMount(mnt_);
    // The log line proves that the check has run. Without this wait the two zero counts would also
    // hold before it had started.
    ASSERT_TRUE(test::waitFor([&] { return log_.contains("extension check: the file-manager extension has spoken"); }));
    EXPECT_EQ(presenter_->count(), 0);
    EXPECT_EQ(restarts_, 0);
}

// The replaced hook refuses to detach, so the flag and the mount table part ways: mounted() is
// false while the folder is still mounted.
TEST_F(MountControllerTest, StopServiceClearsTheFlagEvenWhenTheDetachFails) {
    ServiceEnvironment env = environment();
    env.forceDetach = [](const QString&) { return false; };
    makeController(env);
    ASSERT_TRUE(mountNow());
    controller_->stopService();
    EXPECT_FALSE(controller_->mounted());
    EXPECT_TRUE(fs::isMounted(mnt_)) << "the failing detach left it; teardown removes it";
}

TEST_F(MountControllerTest, TheMountPointIsTheSettingElseZentroveInTheHomeFolder) {
    // These settings are shared by the whole process, so the test clears the key at the start and
    // again at the end. An invalid QVariant stands for no setting, which brings back the home
    // folder default.
    Defaults& shared = Defaults::shared();
    shared.setValue("ZTMountPath", QVariant());
    EXPECT_EQ(ServiceController::configuredMountPath(), QDir::homePath() + "/Zentrove");
    shared.setValue("ZTMountPath", mnt_);
    EXPECT_EQ(ServiceController::configuredMountPath(), mnt_);
    makeController(environment(), QString());
    EXPECT_EQ(controller_->mountPath(), QDir::cleanPath(mnt_));
    shared.setValue("ZTMountPath", QVariant());
}

// A mount that cannot be made is told to the delegate (which alerts and
// quits); nothing is shown or mounted.
TEST_F(MountControllerTest, AFailedMountIsToldAndClearsTheFlag) {
    QFile file(tmp_.filePath("a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A second, real file system makes the last case's path busy. The delegate is declared first
    // because the file system uses it until its own destruction.
    fs::test::PassThroughDelegate passThrough;
    passThrough.root = tmp_.filePath("back");
    fs::UserFileSystem occupied(passThrough);
    ASSERT_TRUE(occupied.mount(tmp_.filePath("occupied"), {}));
    // mount() returning true does not yet mean that the mount is in the table. The busy case needs
    // it there, or the controller could take the folder first.
    ASSERT_TRUE(test::waitForMountTable([&] { return fs::isMounted(tmp_.filePath("occupied")); }, 15000));
    const struct {
        const char* name;
        QString path;
        int code;
    } cases[] = {{"mount point is a file", tmp_.filePath("a-file"), ENOTDIR},
                 {"mount point below a file", tmp_.filePath("a-file/mnt"), ENOTDIR},
                 {"something mounted there", tmp_.filePath("occupied"), EBUSY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts with zeroed counts. A failure left from the round before would end the
        // wait below at once, with the wrong code.
        delegate_ = {};
        makeController(environment(), c.path);
        ASSERT_TRUE(controller_->startService()) << "the mount is started; its outcome comes later";
        ASSERT_TRUE(test::waitFor([&] { return delegate_.failed == 1; }, 15000));
        EXPECT_EQ(delegate_.failure.code(), c.code) << delegate_.failure.toString().toStdString();
        EXPECT_FALSE(controller_->mounted());
        EXPECT_EQ(delegate_.started, 0);
        EXPECT_FALSE(QFile::exists(tmp_.filePath("bookmarks"))) << "no sidebar entry";
        controller_.reset();
    }
}

// The quit comes while the mount is still being made: it is detached again,
// and neither revealed, added to the sidebar nor followed by the extension.
TEST_F(MountControllerTest, AStopBeforeTheMountReportStopsTheMount) {
    makeController(environment());
    // Nothing is waited for between start and stop, so the stop comes before this thread has
    // handled the mount report.
    ASSERT_TRUE(controller_->startService());
    controller_->stopService();
    // The mount is made and detached at once, or never made: either way the
    // end is reported, after any mount report.
    ASSERT_TRUE(test::waitFor([&] { return delegate_.stopped == 1; }, 15000));
    QCoreApplication::processEvents();  // the extension switch would be queued behind them
    EXPECT_EQ(delegate_.started, 0);
    EXPECT_FALSE(fs::isMounted(mnt_));
    EXPECT_FALSE(controller_->mounted());
    EXPECT_FALSE(QFile::exists(tmp_.filePath("bookmarks")));
    EXPECT_FALSE(findersync::FinderSyncControl(tmp_.filePath("ZTFinderSync.enabled")).isEnabled());
}

TEST_F(MountControllerTest, AnOutsideUnmountStopsTheService) {
    ASSERT_TRUE(mountNow());
    // A plain unmount, neither lazy nor through the controller. The service has to notice by
    // itself that its mount is gone, report the stop and clear the flag.
    ASSERT_EQ(runTool("fusermount3", {"-u", mnt_}), 0);
    ASSERT_TRUE(test::waitFor([&] { return delegate_.stopped == 1; }, 15000));
    EXPECT_FALSE(controller_->mounted());
}

// Goes through the kernel, so results are return values and errno, as a program using the volume
// would see them. errno is set to 0 before a call expected to fail, since a successful call does
// not reset it and an old value could pass for the answer.
TEST_F(MountControllerTest, OperationsNotServedYetAnswerEpermAndListingWorksOffline) {
    ASSERT_TRUE(mountNow());
    struct stat st {};
    ASSERT_EQ(::stat(m("/").toUtf8().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Hidden is needed in the filter because the only entry begins with a dot.
    EXPECT_EQ(QDir(mnt_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{".Trashes"})
        << "offline the root lists what the tree holds";

    errno = 0;
    EXPECT_NE(::mkdir(m("/new").toUtf8().constData(), 0755), 0);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_LT(::open(m("/f").toUtf8().constData(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, EPERM);
    // A local folder is renamed in the tree alone, also offline.
    EXPECT_EQ(::rename(m("/.Trashes").toUtf8().constData(), m("/T").toUtf8().constData()), 0);
    // The name is put back because the link below uses /.Trashes as its source; with the folder
    // gone the call would fail for another reason.
    EXPECT_EQ(::rename(m("/T").toUtf8().constData(), m("/.Trashes").toUtf8().constData()), 0);
    errno = 0;
    // The client refuses links without giving an error value, as the unit test below shows. Here
    // that refusal reaches the caller as EPERM.
    EXPECT_NE(::link(m("/.Trashes").toUtf8().constData(), m("/L").toUtf8().constData()), 0);
    EXPECT_EQ(errno, EPERM);

    // Extended attributes act on the backing folder, never following links.
    const QByteArray root = m("/").toUtf8();
    EXPECT_EQ(::setxattr(root.constData(), "user.k", "1", 1, 0), 0);
    EXPECT_EQ(::setxattr(root.constData(), "user.k", "22", 2, 0), 0) << "a second plain set replaces";
    errno = 0;
    // XATTR_CREATE insists on a new name and XATTR_REPLACE on an existing one, so the flags must
    // get through to the backing folder for the two different errors to appear.
    EXPECT_NE(::setxattr(root.constData(), "user.k", "3", 1, XATTR_CREATE), 0);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_NE(::setxattr(root.constData(), "user.none", "3", 1, XATTR_REPLACE), 0);
    EXPECT_EQ(errno, ENODATA);
    char value[8] = {};
    EXPECT_EQ(::getxattr(root.constData(), "user.k", nullptr, 0), 2) << "size probe";
    // getxattr gives the 2 bytes without a terminator. The zeroed buffer supplies it for the
    // string comparison.
    EXPECT_EQ(::getxattr(root.constData(), "user.k", value, sizeof value), 2);
    EXPECT_STREQ(value, "22");
    char names[64] = {};
    const ssize_t n = ::listxattr(root.constData(), names, sizeof names);
    // The list holds names each ended by a zero byte: 6 characters and the zero make 7, and the
    // explicit length keeps that zero. An exact match also shows that the failed replace did not
    // create user.none.
    EXPECT_EQ(QByteArray(names, int(n)), QByteArray("user.k\0", 7));
    EXPECT_EQ(::removexattr(root.constData(), "user.k"), 0);

    struct statvfs sv {};
    EXPECT_EQ(::statvfs(m("/").toUtf8().constData(), &sv), 0);
    EXPECT_GT(sv.f_blocks, 0u);
}

// Calls the client directly, without a mount, to see what the kernel would hide: whether a refusal
// also fills in the error.
TEST(FileSystemClientUnit, OpenModesReleaseAndRefusals) {
    const struct {
        int mode;
        quint64 behavior;
    } modes[] = {{O_WRONLY, 1}, {O_WRONLY | O_APPEND, 2}, {O_RDWR, 2}, {O_RDONLY, 2}, {O_WRONLY | O_NONBLOCK, 2}};
    // Only a bare O_WRONLY gives 1. One more flag, even O_NONBLOCK, gives 2, so the whole mode
    // counts and not just its access bits.
    for (const auto& c : modes) EXPECT_EQ(FileSystemClient::behaviorForOpenMode(c.mode), c.behavior) << c.mode;

    ZTFileSystemCoordinator::Options o;
    o.listenOnSearchSocket = false;
    o.startTimers = false;
    ZTFileSystemCoordinator coordinator(std::move(o));
    FileSystemClient client(coordinator);
    log::CaptureSink log;
    client.releaseFileAtPath("/a", nullptr);
    EXPECT_TRUE(log.contains("release ERROR path: /a, fileHandle is nil"));
    EXPECT_TRUE(log.contains("WARRING: Close nil handle.")) << "close is called all the same";

    Error e;
    EXPECT_FALSE(client.linkItemAtPath("/a", "/b", &e));
    EXPECT_TRUE(e.isNull());
    fs::UserData data;
    EXPECT_FALSE(client.openFileAtPath("/a", O_RDONLY, &data, &e));
    EXPECT_FALSE(e.isNull()) << "an open without a handle never succeeds";
    EXPECT_EQ(data, nullptr);
    char buffer[4];
    // The failed open above left an error in e. It is emptied so that the null check after the
    // read speaks for the read alone.
    e = {};
    EXPECT_EQ(client.readFileAtPath("/a", nullptr, buffer, 4, 0, &e), -1);
    EXPECT_TRUE(e.isNull()) << "no handle: -1 without an error value";
    const auto fsAttributes = client.attributesOfFileSystemForPath("/", &e);
    ASSERT_TRUE(fsAttributes);
    EXPECT_TRUE(fsAttributes->value(fs::kVolumeSupportsCaseSensitiveNamesKey).toBool());
    EXPECT_TRUE(fsAttributes->value(fs::kVolumeSupportsExtendedDatesKey).toBool());
}

// Uses a file of ten digits, in which each byte equals its offset, so that a read or write at the
// wrong place shows in the result.
TEST(FileHandleUnit, BehaviourOpensAndPositionedIo) {
    QTemporaryDir tmp;
    const QString path = tmp.filePath("f");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0123456789");
    f.close();
    // A folder and a missing file give no record at all. That differs from the last case below,
    // where a record exists but has no open descriptor.
    EXPECT_EQ(ZTFileHandle::fileHandleWithPath(tmp.path(), 2), nullptr) << "a folder";
    EXPECT_EQ(ZTFileHandle::fileHandleWithPath(tmp.filePath("missing"), 2), nullptr);

    auto h = ZTFileHandle::fileHandleWithPath(path, ZTFileHandle::BehaviorUpdate);
    ASSERT_TRUE(h && h->hasFileHandle());
    char buffer[16] = {};
    Error e;
    // Only bytes 8 and 9 are left, so a request for 4 gives 2. A short count is no error, and
    // neither is the 0 at or past the end.
    EXPECT_EQ(h->readAt(buffer, 4, 8, &e), 2);
    EXPECT_EQ(h->readAt(buffer, 4, 10, &e), 0) << "at the end";
    EXPECT_EQ(h->readAt(buffer, 4, 99, &e), 0) << "past the end";
    // Overwrites the digits 3 and 4 in place and leaves the length at 10. Each call names its own
    // offset, so the earlier reads do not move the write.
    EXPECT_EQ(h->writeAt("ab", 2, 3, &e), 2);
    EXPECT_EQ(h->readAt(buffer, 10, 0, &e), 10);
    EXPECT_EQ(QByteArray(buffer, 10), "012ab56789");

    // Behaviour 7 still opens the file, but for reading only: the write fails with EBADF, the
    // system's answer for a descriptor not open for writing.
    auto readOnly = ZTFileHandle::fileHandleWithPath(path, 7);
    EXPECT_EQ(readOnly->writeAt("x", 1, 0, &e), -1);
    EXPECT_EQ(e.code(), EBADF);
    // The number is saved before the record goes. F_GETFD fails on a closed descriptor, so -1
    // proves that destroying the record closed it.
    const int fd = h->fileDescriptor();
    h.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor goes with the record";

    // The backing file is opened with the access the caller asked for: a
    // read-only one opens for reading; asked for more, the open's errno is kept.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner));
    auto reader = ZTFileHandle::fileHandleWithPath(path, ZTFileHandle::BehaviorUpdate, O_RDONLY);
    ASSERT_TRUE(reader && reader->hasFileHandle());
    EXPECT_FALSE(reader->isWritable());
    EXPECT_EQ(reader->readAt(buffer, 3, 0, &e), 3);
    if (::geteuid() != 0) {  // root opens it whatever the mode
        auto updater = ZTFileHandle::fileHandleWithPath(path, ZTFileHandle::BehaviorUpdate);
        // The record is returned even though the open failed, so a caller has to ask
        // hasFileHandle() as well; openErrno() tells why.
        ASSERT_TRUE(updater);
        EXPECT_FALSE(updater->hasFileHandle());
        EXPECT_EQ(updater->openErrno(), EACCES);
    }
}

}  // namespace
