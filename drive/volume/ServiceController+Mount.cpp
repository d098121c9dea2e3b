// The mount half of the controller: mount, detach, mount notifications, the
// sidebar entry and the file-manager extension.
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ServiceController.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"
#include "platform/defaults/Defaults.h"
#include "platform/findersync/FinderSyncControl.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"
#include "platform/notify/UserNotificationCenter.h"
#include "platform/workspace/DesktopOpen.h"
#include "platform/workspace/SidebarBookmarks.h"

#include <QDir>

using namespace zt;

const QString ServiceController::kSidebarName = QStringLiteral("Zentrove");

namespace {

const QString kMountPathKey = QStringLiteral("ZTMountPath");
const QString kDefaultVolumeName = QStringLiteral("Zentrove");

// Fills only what the caller left empty, so the rest of the class can call resourcePath and reveal
// without a test. forceDetach and restartFileManager get no default, and their callers must check
// them.
ServiceEnvironment completed(ServiceEnvironment env) {
    if (!env.resourcePath)
        env.resourcePath = [](const QString& name, const QString& ext) { return bundle::pathForResource(name, ext); };
    if (!env.reveal)
        env.reveal = [](const QString& path) {
            Error e;
            if (!workspace::revealInFileManager({path}, &e))
                log::line(QStringLiteral("reveal of %1 failed: %2").arg(path, e.toString()));
        };
    if (!env.deliverNotification)
        env.deliverNotification = [](const QString& title) {
            notify::UserNotification n;
            n.kind = QStringLiteral("extension command");  // each replaces the one before
            n.title = title;
            Error e;
            if (!notify::UserNotificationCenter::defaultCenter().deliver(n, &e))
                log::line(QStringLiteral("notification \"%1\" not shown: %2").arg(title, e.toString()));
        };
    if (env.bookmarksFile.isEmpty()) env.bookmarksFile = workspace::SidebarBookmarks::defaultFilePath();
    if (env.finderSyncFlagPath.isEmpty()) env.finderSyncFlagPath = findersync::FinderSyncControl::defaultFlagPath();
    return env;
}

// Makes a path absolute and drops "..", doubled slashes and a slash at the end, so "/mnt/Z/"
// becomes "/mnt/Z". didMount() compares paths as text, and executeMethod() cuts display paths off
// by the length of mountPath_, so both need this one form.
QString cleaned(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

}  // namespace

// The shared controller is made on the first call and never deleted. That call settles the matter:
// if there is no default client then, this and all later calls return null.
ServiceController* ServiceController::defaultController() {
    static std::once_flag once;
    static ServiceController* shared = nullptr;
    std::call_once(once, [] {
        FileSystemClient* client = FileSystemClient::defaultClient();
        if (!client) return;
        shared = new ServiceController(client, ServiceEnvironment{});
        shared->connectPushers();
        shared->launchServer();
    });
    return shared;
}

QString ServiceController::configuredMountPath() {
    const QString configured = Defaults::shared().string(kMountPathKey);
    // A path from the defaults wins over the standard place of the volume.
    return configured.isEmpty() ? ZTPathIndicator::pathForZentroveVolume() : configured;
}

ServiceController::ServiceController(FileSystemClient* client, ServiceEnvironment environment, QString socketPath,
                                     QString mountPath)
    : socketPath_(std::move(socketPath)),
      mountPath_(cleaned(mountPath.isEmpty() ? configuredMountPath() : mountPath)),
      client_(client),
      environment_(completed(std::move(environment))) {
    // Without a client there is nothing to mount: startService() returns false, while the socket
    // and the handlers still work.
    if (client) userFileSystem_ = std::make_unique<fs::UserFileSystem>(*client, false);
    installStandardHandlers();
}

// True means that a mount was asked for or is already under way, not that the volume is there. The
// outcome comes later, through didMount() or didFailToMount(), and from there to the delegate.
bool ServiceController::startService() {
    // Test and set are one step, so of two callers at the same time only one goes on to mount.
    if (mounted_.exchange(true)) return true;  // no second mount
    stopping_ = false;
    if (!userFileSystem_) return false;
    const QString logo = environment_.resourcePath(QStringLiteral("logo"), QStringLiteral("icns"));
    if (logo.isEmpty()) return false;

    QString name = kDefaultVolumeName;
    const QString branding = environment_.resourcePath(QStringLiteral("ZTOEM"), QStringLiteral("plist"));
    if (!branding.isEmpty()) {
        // Every step falls through to an empty string: an unreadable file, a missing key or an
        // empty name all keep the default volume name.
        const QString appName = plist::readFile(branding).value_or(QVariant()).toMap().value("appName").toString();
        if (!appName.isEmpty()) name = appName;
    }
    const QStringList options{QStringLiteral("volname=") + name, QStringLiteral("volicon=") + logo,
                              QStringLiteral("daemon_timeout=300")};
    // A refusal is only logged, and the observers are still registered to hear how the running
    // mount ends.
    if (!userFileSystem_->mount(mountPath_, options))
        log::line(QStringLiteral("mount of %1 not started: a mount is still running").arg(mountPath_));
    registerObservers();
    return true;
}

void ServiceController::stopService() {
    stopping_ = true;  // a mount report still queued is not acted on
    Error e;
    bool ok = true;
    // Three ways, in this order: the detach supplied by the environment, the file system object
    // that made the mount, and for a controller without a client a detach by path alone.
    if (environment_.forceDetach) ok = environment_.forceDetach(mountPath_);
    else if (userFileSystem_) ok = userFileSystem_->detach(&e);  // also a mount still being made
    else ok = fs::forceDetach(mountPath_, &e);
    if (!ok) log::line(QStringLiteral("detach of %1 failed: %2").arg(mountPath_, e.toString()));
    // Cleared also after a failed detach, so that a later startService() tries again and doesn't
    // take the volume for mounted.
    mounted_ = false;
}

void ServiceController::registerObservers() {
    // Starting again after a stop comes through here once more; without this test each report
    // would be handled twice.
    if (!userFileSystem_ || !observers_.isEmpty()) return;
    fs::UserFileSystem* fs = userFileSystem_.get();
    // The file system object is the context too, so the slots run in its thread and the
    // connections end with it.
    observers_ << QObject::connect(fs, &fs::UserFileSystem::didMount, fs,
                                   [this](const QString& path) { didMount(path); });
    observers_ << QObject::connect(fs, &fs::UserFileSystem::didUnmount, fs,
                                   [this](const QString& path) { didUnmount(path); });
    observers_ << QObject::connect(fs, &fs::UserFileSystem::mountFailed, fs,
                                   [this](const QString& path, const Error& e) { didFailToMount(path, e); });
}

void ServiceController::resignObservers() {
    for (const QMetaObject::Connection& c : observers_) QObject::disconnect(c);
    // An empty list is what lets registerObservers() connect again.
    observers_.clear();
}

void ServiceController::didMount(const QString& path) {
    // The stop may have come while this report was waiting; acting on it would announce a volume
    // that is being detached.
    if (stopping_) {
        log::line(QStringLiteral("mount of %1 reported while stopping; not shown").arg(path));
        return;
    }
    // Only a report for this controller's own path, with a delegate to hear it, announces the
    // start and adds the sidebar entry. The extension is switched on either way.
    if (cleaned(path) == mountPath_ && delegate_) {
        delegate_->serviceDidStart();
        addVolumeToSidebar(mountPath_, kSidebarName);
    }
    useFinderSync();
}

void ServiceController::didFailToMount(const QString& path, const Error& error) {
    log::line(QStringLiteral("mount of %1 failed: %2").arg(path, error.toString()));
    // Reset before the delegate is told, so the delegate can call startService() again from its
    // callback.
    mounted_ = false;
    if (delegate_ && !stopping_) delegate_->serviceDidFailToStart(path, error);
}

void ServiceController::didUnmount(const QString&) {
    // Unlike a failed mount, an unmount reaches the delegate also while stopping.
    mounted_ = false;
    if (delegate_) delegate_->serviceDidStop();
}

void ServiceController::addVolumeToSidebar(const QString& path, const QString& name) {
    Error e;
    if (!workspace::SidebarBookmarks(environment_.bookmarksFile).add(path, name, &e))
        log::line(QStringLiteral("sidebar entry for %1 not added: %2").arg(path, e.toString()));
}

void ServiceController::revealVolume() { environment_.reveal(mountPath_); }

void ServiceController::ignoreFinderSync() {
    Error e;
    if (!findersync::FinderSyncControl(environment_.finderSyncFlagPath).disable(&e))
        log::line(QStringLiteral("extension not disabled: %1").arg(e.toString()));
}

// Switches the extension on, then checks after a delay whether it has made contact. If not, the
// user gets an alert; closing it restarts the file manager, where the environment provides for
// that, and after another delay the volume is shown again.
void ServiceController::useFinderSync() {
    // The blocks below can outlive the controller, so each one checks this flag before it touches
    // a member. The destructor sets it to false and releases it.
    std::weak_ptr<bool> alive = alive_;
    dispatch::mainQueue().async([this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        Error e;
        if (!findersync::FinderSyncControl(environment_.finderSyncFlagPath).enable(&e))
            log::line(QStringLiteral("extension not enabled: %1").arg(e.toString()));
        dispatch::after(environment_.extensionCheckDelay, dispatch::mainQueue(), [this, alive] {
            if (alive.expired() || !*alive.lock()) return;
            // serverDidReceive() sets this with the first bytes from any client, so an empty value
            // means that nothing has connected and spoken yet.
            if (!connectionVerification().isEmpty()) {
                log::line(QStringLiteral("extension check: the file-manager extension has spoken"));
                return;
            }
            log::line(QStringLiteral("extension check: no file-manager extension has spoken"));
            presentAlert(AlertRequest::plainAlert(QStringLiteral("由于系统原因文件扩展功能启用失败"),
                                                  QStringLiteral("需要重启访达(Finder)启用扩展功能")),
                         [this, alive](const AlertResponse&) {
                             if (alive.expired() || !*alive.lock()) return;
                             if (environment_.restartFileManager) environment_.restartFileManager();
                             dispatch::after(environment_.revealAgainDelay, dispatch::mainQueue(), [this, alive] {
                                 if (alive.expired() || !*alive.lock()) return;
                                 revealVolume();
                             });
                         });
        });
    });
}
