// Tarnhold, the drive service. Started by the client app with its process id
// as the one argument, which is not read: the client is found by identity.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/transfer/ZTDirectUploaderManager.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/volume/AppDelegate.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTBlockCacheHooks.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "drive/volume/tarnhold/ClearCacheWindows.h"
#include "drive/volume/tarnhold/TarnholdVolume.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTClearCacheInformation.h"
#include "foundation/ZTCrashReporter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTApplication.h"
#include "platform/findersync/FinderSyncControl.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"

#include <QGuiApplication>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the REST client asks of the drive service: it is this process, and a
// session-ending error quits it.
class TarnholdControl : public ZTDriveServiceControl {
public:
    explicit TarnholdControl(AppDelegate& delegate) : delegate_(delegate) {}
    bool isDriveServiceRunning() override { return true; }
    void terminateDriveService() override { delegate_.terminate(QStringLiteral("session-ending server error")); }

private:
    AppDelegate& delegate_;
};

// A stop signal that comes during start-up, before the quit controller holds
// SIGTERM, SIGINT or SIGHUP, is kept here and quits once it does.
volatile sig_atomic_t gEarlyStopSignal = 0;
void onEarlyStopSignal(int signo) {
    if (!gEarlyStopSignal) gEarlyStopSignal = signo;
}

// Every open document holds a backing file; a user's soft limit (often 1024)
// would refuse opens long before the hard limit does.
void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        zt::log::line(QStringLiteral("Tarnhold: descriptor limit stays at %1 (errno %2)").arg(before).arg(errno));
}

// Without a display the quit's windows cannot be answered.
bool canShowWindows() { return QGuiApplication::platformName() != QLatin1String("offscreen"); }

}  // namespace

int main(int argc, char** argv) {
    InstallUncaughtExceptionHandler();
    InstallSignalHandler();
    struct sigaction early = {};
    early.sa_handler = onEarlyStopSignal;
    sigemptyset(&early.sa_mask);
    early.sa_flags = SA_RESTART;
    const auto holdStopSignals = [&early] {
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &early, nullptr);
    };
    holdStopSignals();
    raiseDescriptorLimit();
    // A background service started from a terminal without a desktop.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ZTApplication app(argc, argv);
    holdStopSignals();  // the application installed the crash handlers again
    app.setQuitOnLastWindowClosed(false);
    // Nobody can answer an alert without a display: alerts go to the log and
    // take their first button, so the one of a session-ending error still quits.
    if (!canShowWindows()) zt::setAlertPresenter(nullptr);

    std::unique_ptr<TarnholdVolume> volume;
    AppDelegate* delegate = nullptr;
    const ZTGlobeInformation& session = ZTGlobeInformation::sharedGlobeInformation();

    AppDelegate::Options o;
    o.terminateFinderSync = [] { zt::findersync::FinderSyncControl().terminateRunning(); };
    o.disableFinderSync = [&volume] {
        if (volume) {
            volume->controller().ignoreFinderSync();
            return;
        }
        zt::Error e;
        if (!zt::findersync::FinderSyncControl().disable(&e))
            zt::log::line(QStringLiteral("extension not disabled: %1").arg(e.toString()));
    };
    o.volume = [&volume, &delegate]() -> DriveVolume* {
        ServiceController* controller = ServiceController::defaultController();
        if (!controller) return nullptr;
        // The block cache reaches the store, the bitmaps and the alerts through the coordinator.
        if (ZTFileSystemCoordinator* coordinator = ZTFileSystemCoordinator::defaultCoordinator())
            installBlockCacheHooks(*coordinator);
        volume = std::make_unique<TarnholdVolume>(*controller, *delegate);
        return volume.get();
    };
    o.revealMountPath = [&volume](const QString&) {
        if (volume) volume->controller().revealVolume();
    };
    o.startUploadTimers = [&volume] {
        ZTFileSystemCoordinator* coordinator = ZTFileSystemCoordinator::defaultCoordinator();
        if (!coordinator) return;
        zt::ZTTransferEngine::install(coordinator);
        zt::ZTFileCacheManager* cache = zt::ZTFileCacheManager::sharedInstance();
        if (volume) cache->setMountPoint(volume->mountPath());
        cache->setConflictCopyUploader([coordinator](const zt::ZTItemPtr& copy) { coordinator->uploadFile1(copy); });
        cache->setUploadStartedHook([] {
            if (const std::shared_ptr<ZTTaskManagerWC> window = ZTTaskManagerWC::current()) window->refreshUploadingCell();
        });
        cache->startTimerUploadFile();
    };
    o.startDirectUploadTimer = [] { zt::ZTDirectUploaderManager::sharedInstance()->startTimerDirectUploadFile(); };
    o.fetchServerConfig = [] { ZTNetworking::sharedNetworking().getServerConfig(); };
    o.itemManager = []() -> zt::ZTItemManager* {
        ZTFileSystemCoordinator* coordinator = ZTFileSystemCoordinator::defaultCoordinator();
        return coordinator ? coordinator->itemManager() : nullptr;
    };
    o.userID = session.account().userID();
    o.clearCacheInformation = &ZTClearCacheInformation::defaultClearCacheInformation();
    o.clearCache = [] {
        const auto backup = zt::ZTBackupManager::sharedManager();
        if (!backup) return;
        backup->persistentFolder()->clearNotSyncAndNotLockedFileCache();
        backup->temporaryFolder()->clearNotSyncAndNotLockedFileCache();
    };
    o.showClearCacheReminder = [] {
        if (canShowWindows()) return tarnhold::showClearCacheReminder();
        zt::log::line(QStringLiteral("quit: no display; the clear-cache reminder is not shown"));
        return AppDelegate::ReminderAnswer{};
    };
    o.showClearedNotice = [] {
        if (canShowWindows()) tarnhold::fadeInOutSuccessClearCacheWindow();
    };

    AppDelegate appDelegate(std::move(o));
    delegate = &appDelegate;
    if (!appDelegate.quitController().installSignalHandlers()) {
        zt::log::line(QStringLiteral("Tarnhold: SIGTERM, SIGINT and SIGHUP are not routed to the quit"));
        early.sa_handler = SIG_DFL;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &early, nullptr);
    }
    if (const int signo = gEarlyStopSignal)
        appDelegate.terminate(signo == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
    setDriveServiceControl(std::make_shared<TarnholdControl>(appDelegate));
    zt::ZTFileCacheManager::sharedInstance()->setTerminator(
        [&appDelegate] { appDelegate.terminate(QStringLiteral("session-ending error of a download")); });

    QTimer::singleShot(0, &app, [&appDelegate] { appDelegate.applicationDidFinishLaunching(); });
    const int rc = app.exec();
    zt::log::line(QStringLiteral("Tarnhold: quit (%1)").arg(appDelegate.quitController().reason()));

    // A file-system thread that did not end is parked in a callback; the
    // static destructors must not wait for it.
    const zt::fs::UserFileSystem* fs = volume ? volume->controller().userFileSystem() : nullptr;
    if (fs && fs->isRunning()) {
        std::fflush(nullptr);
        _exit(rc);
    }
    setDriveServiceControl(nullptr);
    return rc;
}
