#pragma once
// The drive service's application delegate: start-up and the quit sequence.
//
// Start-up (applicationDidFinishLaunching, main thread), in this order:
//  1. the client watch: the client app is the one of this desktop session,
//     the owner of its well-known name on the session bus (platform/workspace
//     SessionClientApp; the process rule only without a bus; the pid on the
//     command line is not read); absent -> quit. A timer on the private queue
//     "zentrove.parentwatch" fires at once and every 2 s and checks on the
//     main queue that the same process still runs and owns the name ("Parent
//     app is quite" and quit otherwise). Then the stop
//     notification "NotificationStopZentroveTarnhold" is observed;
//  2. running file-manager extensions are asked to quit;
//  3. the mount controller is taken and started; absent or refused -> quit
//     ("ERROR: startService failed!!!"); a mount that fails later is told in
//     an alert, and the quit follows when it is closed; a mount report that
//     comes after a quit was asked for reveals nothing;
//  4.-6. the upload timers, the direct-upload timer, the server configuration
//     (each a hook; a missing one is logged and skipped);
//  7. the ".localized" folders whose tables do not lie in our resources are
//     replaced; 8. the item store is saved.
// A quit asked for during start-up stops it after the current step.
//
// Quit (QuitController, exactly once, main thread):
//  first half: when mounted, detach (the mount controller runs the close path
//  of every open file before the connection goes, so written files get their
//  upload records) and wait, serving the main loop, until the file-system
//  thread has finished or kDetachWait passed; the extension is disabled; when
//  the upload context has changes it is saved, then the item store ("Upload
//  context save error:%@,When Quit" on failure, and the quit goes on).
//  second half, for the session's user: clear-at-quit set -> clear the cache
//  and show the notice; else unless suppressed -> the reminder, whose check
//  box is stored as the suppression flag and whose first button clears.
//
// Windows (reminder, notice, reveal) are hooks: this library has no widgets.

#include "drive/volume/QuitController.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/workspace/RunningPrograms.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ZTClearCacheInformation;

namespace zt {
class ZTItemManager;
namespace objectstore {
class Context;
}
namespace notify {
class DistributedCenter;
}
}  // namespace zt

inline const QString kNotificationStopZentroveTarnhold = QStringLiteral("NotificationStopZentroveTarnhold");

// The mount controller as the delegate uses it.
class DriveVolume {
public:
    virtual ~DriveVolume() = default;
    virtual bool startService() = 0;
    // Force-detach; runs the close path of open files first.
    virtual void stopService() = 0;
    virtual bool mounted() const = 0;
    virtual QString mountPath() const = 0;
    // Serves the main loop until the file-system thread has ended or the
    // timeout passed; true when it has ended (or never ran).
    virtual bool waitUntilStopped(std::chrono::milliseconds timeout) = 0;
};

class AppDelegate {
public:
    static constexpr std::chrono::milliseconds kParentWatchInterval{2000};
    static constexpr std::chrono::milliseconds kDetachWait{10000};

    // What the reminder answered.
    struct ReminderAnswer {
        bool clearCache = false;  // the first button ("清除缓存")
        bool suppress = false;    // the check box ("下次不再提示") was ticked
    };

    struct Options {
        // Client watch; null = the session's client app and its liveness.
        std::function<std::optional<zt::workspace::RunningProgram>()> findClient;
        std::function<bool(const zt::workspace::RunningProgram&)> clientRunning;
        std::chrono::milliseconds watchInterval = kParentWatchInterval;
        // Stop notification; null = the session-bus center.
        zt::notify::DistributedCenter* center = nullptr;
        QString stopNotification = kNotificationStopZentroveTarnhold;

        // Extension: asked to quit at start; disabled at quit.
        std::function<void()> terminateFinderSync;
        std::function<void()> disableFinderSync;

        // The mount controller; a hook answering null means "absent".
        std::function<DriveVolume*()> volume;
        // Reveals the mounted volume (serviceDidStart).
        std::function<void(const QString& mountPath)> revealMountPath;

        // Start-up steps 4 to 6; null ones are logged and skipped.
        std::function<void()> startUploadTimers;
        std::function<void()> startDirectUploadTimer;
        std::function<void()> fetchServerConfig;

        // Item store (steps 7, 8 and the saves at quit), asked for after the
        // mount controller exists; null or a null answer skips them.
        std::function<zt::ZTItemManager*()> itemManager;
        // The folder our ".localized" tables lie in; empty = the bundle's resources.
        QString resourcesPath;
        // The upload records' context; null or a null answer = none.
        std::function<zt::objectstore::Context*()> uploadContext;

        // Session and cache.
        QString userID;
        ZTClearCacheInformation* clearCacheInformation = nullptr;  // null = none: no clear step
        std::function<void()> clearCache;
        std::function<ReminderAnswer()> showClearCacheReminder;
        std::function<void()> showClearedNotice;

        // Ends the main loop; null = QCoreApplication::exit.
        std::function<void(int)> exitLoop;
    };

    explicit AppDelegate(Options options);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    QuitController& quitController() { return *quit_; }

    // Start-up; call on the main thread before (or while) the loop runs.
    void applicationDidFinishLaunching();

    // The client watch.
    void monitorParentApp();
    void checkParentRunning();
    std::optional<zt::workspace::RunningProgram> parentApp() const { return parentApp_; }

    // Step 3.
    void showZentroveVolume();

    // Quit triggers.
    void handleStopZentroveTarnhold();
    void serviceDidStart();
    void serviceDidStop();  // from any thread; never waits
    // The mount failed: the alert, then the quit once it is closed.
    void serviceDidFailToStart(const QString& mountPath, const zt::Error& error);
    void terminate(const QString& reason);

    // The two halves (run by the quit controller).
    void applicationShouldTerminate();
    void applicationWillTerminate();

    // Clears the user's persistent and temporary cache folders.
    void clearCacheFolders();
    void showAlertClearCacheRemind();

    // Step 7 on its own: answers how many ".localized" folders were replaced.
    static int repairLocalizedDirectories(zt::ZTItemManager& manager, const QString& resourcesPath);

private:
    bool stopped() const { return quit_->isQuitting(); }
    zt::ZTItemManager* itemManager() const { return options_.itemManager ? options_.itemManager() : nullptr; }
    void parentCheckOnMain();

    Options options_;
    std::unique_ptr<QuitController> quit_;
    std::optional<zt::workspace::RunningProgram> parentApp_;
    std::unique_ptr<zt::dispatch::Timer> timer_;
    quint64 stopObserver_ = 0;
    DriveVolume* volume_ = nullptr;
    // Lives as long as this delegate; the watch's queued checks hold it weakly.
    std::shared_ptr<AppDelegate*> self_;
};
