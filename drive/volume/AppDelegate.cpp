/*
 * Runs the life of a background program that mounts a volume and stays up only while its client
 * app runs. Start-up finds the client, starts a watch timer, mounts, starts the schedulers and
 * repairs stored folders, testing stopped() in between because several steps can ask to quit. The
 * various reasons to quit meet in terminate(), and the QuitController is handed
 * applicationShouldTerminate() for detaching and saving and applicationWillTerminate() for the
 * cache clearing. Most outside work comes in as optional callbacks in options_. Deferred closures
 * reach the object through self_, a shared cell that the destructor empties.
 */
#include "drive/volume/AppDelegate.h"

#include "drive/store/ZTCategory.h"
#include "drive/store/ZTItemManager.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTClearCacheInformation.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/objectstore/Context.h"
#include "platform/objectstore/Predicate.h"
#include "platform/workspace/ProgramIdentity.h"
#include "platform/workspace/SessionClientApp.h"

#include <QDir>
#include <cstring>

using zt::workspace::RunningProgram;

namespace {

const QString kParentWatchQueue = QStringLiteral("zentrove.parentwatch");
const QString kLocalizedName = QStringLiteral(".localized");

void logSkipped(const char* step) {
    zt::log::line(QStringLiteral("start-up: %1 not available in this build; skipped").arg(QLatin1String(step)));
}

}  // namespace

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), self_(std::make_shared<AppDelegate*>(this)) {
    // Filled in here so that later code can call both client callbacks without testing them; the
    // other callbacks stay optional and are tested where they are used.
    if (!options_.findClient) options_.findClient = [] { return zt::workspace::findSessionClientApp(); };
    if (!options_.clientRunning)
        options_.clientRunning = [](const RunningProgram& p) { return zt::workspace::isSessionClientApp(p); };
    QuitController::Halves halves;
    // Capturing this is sound because quit_ is a member and goes away with the object.
    halves.shouldTerminate = [this] { applicationShouldTerminate(); };
    halves.willTerminate = [this] { applicationWillTerminate(); };
    quit_ = std::make_unique<QuitController>(std::move(halves), options_.exitLoop);
}

// Undoes what could still call back: the timer, the observer, whose handler holds a plain this,
// and last the shared cell. A closure that has already locked the cell then finds null. Those
// closures test and use the pointer on the main queue, so destruction belongs on that thread too.
AppDelegate::~AppDelegate() {
    if (timer_) timer_->cancel();
    if (stopObserver_) {
        zt::notify::DistributedCenter& center =
            options_.center ? *options_.center : zt::notify::DistributedCenter::defaultCenter();
        center.removeObserver(stopObserver_);
    }
    *self_ = nullptr;
}

void AppDelegate::terminate(const QString& reason) { quit_->quit(reason); }

// ---------------------------------------------------------------- start-up

void AppDelegate::applicationDidFinishLaunching() {
    // 1. client watch and observers
    monitorParentApp();
    // monitorParentApp() asks to quit when no client runs; going on would start the watch and
    // mount a volume for nobody.
    if (stopped()) return;
    checkParentRunning();
    {
        zt::notify::DistributedCenter& center =
            options_.center ? *options_.center : zt::notify::DistributedCenter::defaultCenter();
        zt::Error error;
        stopObserver_ = center.observe(options_.stopNotification, [this] { handleStopZentroveTarnhold(); }, &error);
        // A failed registration is only logged: start-up goes on, and the client watch can still
        // end the program.
        if (!stopObserver_)
            zt::log::line(QStringLiteral("start-up: cannot observe %1: %2")
                              .arg(options_.stopNotification, error.toString()));
    }

    // 2. extensions still running from before reconnect to this service
    if (options_.terminateFinderSync) options_.terminateFinderSync();

    // 3. mount
    showZentroveVolume();
    if (stopped()) return;

    // 4.-6. schedulers and server configuration
    if (options_.startUploadTimers) options_.startUploadTimers();
    else logSkipped("upload timers");
    if (options_.startDirectUploadTimer) options_.startDirectUploadTimer();
    else logSkipped("direct-upload timer");
    if (options_.fetchServerConfig) options_.fetchServerConfig();
    else logSkipped("server configuration");
    if (stopped()) return;

    // 7.-8. localized folders, then the store
    if (zt::ZTItemManager* items = itemManager()) {
        const QString resources =
            options_.resourcesPath.isEmpty() ? zt::bundle::resourcesDirectory() : options_.resourcesPath;
        // The repair comes before saveChanges() so that removed and newly made folders reach the
        // store in the same save.
        repairLocalizedDirectories(*items, resources);
        zt::Error error;
        items->saveChanges(&error);
        if (!error.isNull()) zt::log::line(QStringLiteral("start-up: item store save error: %1").arg(error.toString()));
    }
}

void AppDelegate::monitorParentApp() {
    parentApp_ = options_.findClient();
    // A client that is found but no longer running is treated like none, and the record is dropped
    // so that parentApp_ does not name a dead program.
    if (!parentApp_ || !options_.clientRunning(*parentApp_)) {
        parentApp_.reset();
        terminate(QStringLiteral("Parent app is not running"));
    }
}

void AppDelegate::checkParentRunning() {
    // Keeps a second call from replacing a running timer.
    if (timer_) return;
    // The timer fires on its own serial queue and only forwards to the main queue, where the
    // object is used. Both closures hold the cell weakly, so a tick that is still queued after
    // destruction does nothing. The start delay is 0, so the first check is due at once.
    std::weak_ptr<AppDelegate*> weak = self_;
    timer_ = std::make_unique<zt::dispatch::Timer>(
        zt::dispatch::serialQueue(kParentWatchQueue), zt::dispatch::Duration(0), options_.watchInterval, [weak] {
            zt::dispatch::mainQueue().async([weak] {
                if (auto self = weak.lock(); self && *self) (*self)->parentCheckOnMain();
            });
        });
}

void AppDelegate::parentCheckOnMain() {
    // A tick queued before the quit may arrive after it; it must not ask to quit again.
    if (stopped()) return;
    if (!parentApp_ || !options_.clientRunning(*parentApp_)) {
        zt::log::line(QStringLiteral("Parent app is quite"));
        terminate(QStringLiteral("client app gone"));
    }
}

void AppDelegate::showZentroveVolume() {
    // Stored before startService() because serviceDidStart() reads the mount path from it. A
    // missing callback and a null result take the same exit below.
    volume_ = options_.volume ? options_.volume() : nullptr;
    if (!volume_) {
        zt::log::line(QStringLiteral("ERROR: no mount controller (nobody signed in?)"));
        terminate(QStringLiteral("no mount controller"));
        return;
    }
    if (!volume_->startService()) {
        zt::log::line(QStringLiteral("ERROR: startService failed!!!"));
        terminate(QStringLiteral("startService failed"));
    }
}

// ---------------------------------------------------------------- triggers

void AppDelegate::handleStopZentroveTarnhold() { terminate(options_.stopNotification); }

void AppDelegate::serviceDidStart() {
    if (stopped()) return;  // the quit detaches it
    if (options_.revealMountPath && volume_) options_.revealMountPath(volume_->mountPath());
}

void AppDelegate::serviceDidFailToStart(const QString& mountPath, const zt::Error& error) {
    zt::log::line(QStringLiteral("ERROR: the volume could not be mounted at %1: %2").arg(mountPath, error.toString()));
    if (stopped()) return;
    // A POSIX error is shown in the system's words, so code 13 typically reads "Permission
    // denied". Other domains, and codes of 0 or less, use the error's own text.
    const QString reason = error.domain() == zt::kPOSIXErrorDomain && error.code() > 0
                               ? QString::fromLocal8Bit(std::strerror(int(error.code())))
                               : error.toString();
    const zt::Error shown = zt::Error::withTexts(
        error.domain(), error.code(), QStringLiteral("Zentrove 盘未能挂载"),
        QStringLiteral("挂载位置：%1（%2）").arg(mountPath, reason));
    std::weak_ptr<AppDelegate*> weak = self_;
    // The program quits only once the alert is answered, so the user can read the reason first.
    // The weak cell covers an answer that comes after destruction.
    zt::presentAlert(zt::AlertRequest::errorAlert(shown), [weak](const zt::AlertResponse&) {
        if (auto self = weak.lock(); self && *self) (*self)->terminate(QStringLiteral("mount failed"));
    });
}

void AppDelegate::serviceDidStop() { terminate(QStringLiteral("volume unmounted")); }

// ---------------------------------------------------------------- quit

void AppDelegate::applicationShouldTerminate() {
    // Stopped first so that no new client checks are started while the volume detaches.
    if (timer_) timer_->cancel();

    // 1. detach; the file-system thread delivers the leftover closes and ends
    if (volume_ && volume_->mounted()) {
        volume_->stopService();
        // The wait is bounded: a thread that hangs costs at most kDetachWait, then the quit goes
        // on. It comes before the save so that changes made by the leftover closes are seen by
        // hasChanges() below.
        if (!volume_->waitUntilStopped(kDetachWait))
            zt::log::line(QStringLiteral("quit: the file-system thread did not end within %1 ms")
                              .arg(kDetachWait.count()));
    }

    // 2. extension off
    if (options_.disableFinderSync) options_.disableFinderSync();

    // 3. saves, only when the upload records changed
    zt::objectstore::Context* uploadContext = options_.uploadContext ? options_.uploadContext() : nullptr;
    if (uploadContext && uploadContext->hasChanges()) {
        zt::Error error;
        // Blocks until the save has run on the context, which is why the closure may capture the
        // local error by reference.
        uploadContext->performAndWait([&] { uploadContext->save(&error); });
        // The item store is saved only after the upload records were saved without error, so it
        // does not get ahead of them. With unchanged upload records neither store is saved here.
        if (zt::ZTItemManager* items = itemManager(); error.isNull() && items) items->saveChanges(&error);
        if (!error.isNull())
            zt::log::line(QStringLiteral("Upload context save error:%1,When Quit").arg(error.toString()));
    }
}

void AppDelegate::applicationWillTerminate() {
    ZTClearCacheInformation* info = options_.clearCacheInformation;
    if (!info || options_.userID.isEmpty()) return;
    // With the clearing setting on, the cache is emptied without asking. With it off, the reminder
    // appears unless the user suppressed it earlier; if so, the cache stays as it is.
    if (info->clearCacheSettingWindowFlag(options_.userID)) {
        clearCacheFolders();
        if (options_.showClearedNotice) options_.showClearedNotice();
    } else if (!info->clearCacheAlertFlag(options_.userID)) {
        showAlertClearCacheRemind();
    }
}

void AppDelegate::showAlertClearCacheRemind() {
    if (!options_.showClearCacheReminder) return;
    const ReminderAnswer answer = options_.showClearCacheReminder();
    // The "do not show again" choice is stored whether or not the user clears the cache, and a
    // failure to store it does not stop the clearing.
    if (options_.clearCacheInformation &&
        !options_.clearCacheInformation->updateClearCacheShowFlag(answer.suppress, options_.userID))
        zt::log::line(QStringLiteral("quit: the reminder flag could not be stored"));
    if (answer.clearCache) {
        clearCacheFolders();
        if (options_.showClearedNotice) options_.showClearedNotice();
    }
}

void AppDelegate::clearCacheFolders() {
    if (options_.clearCache) options_.clearCache();
}

// ---------------------------------------------------------------- localized folders

int AppDelegate::repairLocalizedDirectories(zt::ZTItemManager& manager, const QString& resourcesPath) {
    // The closing slash makes the prefix test match whole folder names: with base "/A/Res/", a
    // path under "/A/Res2" does not count as inside.
    const QString base = QDir::cleanPath(resourcesPath) + QLatin1Char('/');
    int replaced = 0;
    const auto found = manager.itemsWithEntityName(
        QStringLiteral("ZTDirectory"), zt::objectstore::Predicate::equal(QStringLiteral("name"), kLocalizedName),
        false);
    for (const auto& object : found) {
        const auto dir = std::dynamic_pointer_cast<zt::ZTItem>(object);
        if (!dir) continue;
        const QList<zt::ZTItemPtr> children = dir->child();
        // A folder is kept when its first child points into the current resources directory; only
        // that child is looked at. An empty folder, or one pointing elsewhere, for instance after
        // the program was moved, is replaced.
        if (!children.isEmpty() && children.first()->backupPath().startsWith(base)) continue;

        // Parent and type are read while the folder is still linked, since removeItem() follows.
        // The type is 0 when the parent is missing or is no category.
        const zt::ZTItemPtr parent = dir->parent();
        const auto category = std::dynamic_pointer_cast<zt::ZTCategory>(parent);
        const unsigned type = category ? unsigned(category->docType()) : 0u;
        manager.removeItem(dir);
        ++replaced;
        // A folder without a parent is removed but not rebuilt, as there is nowhere to attach it.
        // It still counts, so the result is the number of removals, not of new folders.
        if (!parent) continue;
        if (auto fresh = manager.renderLocalizedDirectoryWithDocType(type)) parent->addChildObject(fresh);
    }
    if (replaced) zt::log::line(QStringLiteral("start-up: %1 localized folders replaced").arg(replaced));
    return replaced;
}
