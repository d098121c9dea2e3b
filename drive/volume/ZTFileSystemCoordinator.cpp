/*
 * Builds the coordinator for the signed-in session, runs its background work and tells which
 * program is behind a volume request. Construction goes from the session's identifier to its cache
 * folders, then to the item store, and only then to the object, whose constructor installs the
 * block cache hooks, starts two timers and opens the search socket. The timer handlers share a
 * lock and an end flag with the destructor, so none of them works on a dying object. Requests are
 * identified through the file system's current context, which exists only while a request is being
 * served.
 */
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/ZTBlockCacheHooks.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTClearCacheInformation.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/ipc/SocketSupport.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/workspace/ProgramIdentity.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

using namespace zt;

namespace {

// Observers match this text letter by letter, so a change of spelling here must be made on their
// side too.
const QString kRegisterServerNotification = QStringLiteral("NotificationRegisterServerSucess");

// Keeps the milliseconds as a fraction: 1500 ms gives 1.5.
double systemNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// The pointer is released from its owner and never deleted, so the destructor does not run for
// this instance and callers may keep the pointer. A failed first attempt is final: call_once does
// not run again after a normal return, even one that left null.
ZTFileSystemCoordinator* ZTFileSystemCoordinator::defaultCoordinator() {
    static std::once_flag once;
    static ZTFileSystemCoordinator* shared = nullptr;
    std::call_once(once, [] { shared = init().release(); });
    return shared;
}

std::unique_ptr<ZTFileSystemCoordinator> ZTFileSystemCoordinator::init() {
    ZTGlobeInformation& globe = ZTGlobeInformation::sharedGlobeInformation();
    const QString identifier = globe.identifier();
    if (identifier.isEmpty()) {
        log::line(QStringLiteral("ERROR: ZTGlobeInformation is invalid! func: %1")
                      .arg(QStringLiteral("-[ZTFileSystemCoordinator init]")));
        return nullptr;
    }
    return initWithIdentifier(identifier);
}

std::unique_ptr<ZTFileSystemCoordinator> ZTFileSystemCoordinator::initWithIdentifier(const QString& identifier) {
    ZTGlobeInformation& globe = ZTGlobeInformation::sharedGlobeInformation();
    // The cache folders: backing entries of new items go there, and the
    // hourly sweep asks the item store which content it may drop. Without a
    // root of its own the cache would land in folders below "/".
    const QString cacheRoot = ZTBackupManager::cacheRootForIdentifier(identifier);
    if (cacheRoot.isEmpty()) {
        log::line(QStringLiteral("ERROR: no cache folder for identifier \"%1\"; the volume is not served")
                      .arg(identifier));
        return nullptr;
    }
    const auto backup = ZTBackupManager::managerWithPath(cacheRoot);
    // Installed before the item store is opened, so that the maker is in place for the first item
    // that needs a backing entry. It holds its own copy of backup and so does not depend on this
    // function's locals.
    ZTItemManager::setBackingFolderMaker([backup](const QString& key) {
        return ZTBackupManager::renderDirectoryWithKey(key, backup->persistentFolder());
    });
    // A store that cannot be opened at all is told to the user, who would
    // otherwise lose every change of the session without a word.
    ZTItemStore::setErrorPresenter([](const Error& error) { presentAlert(AlertRequest::systemAlert(error)); });
    // Comes after setErrorPresenter(), or a failure while opening would have nobody to report it
    // to.
    ZTItemManager* items = ZTItemManager::managerWithName(identifier);
    if (!items) {
        log::line(QStringLiteral("ERROR: item store of %1 could not be opened").arg(identifier));
        return nullptr;
    }
    // Must precede the constructor call below: that starts the sweep timer, whose first delay is
    // zero by default, and a sweep asks this store which content may go.
    ZTBackupFolder::setItemStore(&items->itemStore());
    ZTClearCacheInformation::defaultClearCacheInformation()
        .initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(false, globe.account().userID());
    Options options;
    options.itemManager = items;
    // One pass sets the same limit on both folders: 2592000 seconds, which is 30 times 86400.
    options.cacheSweep = [backup] {
        backup->persistentFolder()->setCacheExpireDuration(kCacheExpireSeconds);
        backup->temporaryFolder()->setCacheExpireDuration(kCacheExpireSeconds);
    };
    return std::make_unique<ZTFileSystemCoordinator>(std::move(options));
}

QString ZTFileSystemCoordinator::searchSocketPath() {
    return ipc::runtimeSocketFolder() + QStringLiteral("/search_socket");
}

// The initializers run in the order the members are declared. The first two read the parameter
// before it is moved from; clock_ comes after the move and therefore reads options_. Moving
// options_ up in the class would leave the first two reading an emptied object.
ZTFileSystemCoordinator::ZTFileSystemCoordinator(Options options)
    : itemManager_(options.itemManager),
      networking_(options.networking ? options.networking : &ZTNetworking::sharedNetworking()),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock(systemNow)) {
    if (itemManager_) installBlockCacheHooks(*this);
    if (options_.startTimers) addObservers();
    if (options_.listenOnSearchSocket) registerServer();
}

ZTFileSystemCoordinator::~ZTFileSystemCoordinator() {
    // Timers first: a sweep must not run on a half-destroyed object. A
    // cancelled timer lets a running handler finish, so wait for it here.
    {
        std::lock_guard l(sweeps_->mutex);
        sweeps_->ended = true;
    }
    // Done after the lock is released: a handler waiting for the mutex can then proceed, find
    // ended set and return.
    timer_.reset();
    alertTimer_.reset();
    // The server reports to this object as its delegate, so it is stopped while the members its
    // callbacks use still exist.
    if (server_) server_->stop();
    removeBlockCacheHooks(*this);
}

objectstore::Context* ZTFileSystemCoordinator::managedObjectContext() const {
    return itemManager_ ? itemManager_->submanagedObjectContext() : nullptr;
}

// Returns a copy made under the lock; changes to it reach the shared list only through
// setSyncFileBecameNosync(), which replaces the whole list.
QList<QVariantMap> ZTFileSystemCoordinator::syncFileBecameNosync() const {
    std::lock_guard l(officeMutex_);
    return syncFileBecameNosync_;
}

void ZTFileSystemCoordinator::setSyncFileBecameNosync(const QList<QVariantMap>& list) {
    std::lock_guard l(officeMutex_);
    syncFileBecameNosync_ = list;
}

// ---- timers

void ZTFileSystemCoordinator::addObservers() {
    monitorCache();
    monitorAlertErrCodeFlag();
}

void ZTFileSystemCoordinator::monitorCache() {
    // A second call keeps the running timer and its schedule.
    if (timer_) return;
    // The handler owns a share of sweeps_, so the mutex and the flag outlive the coordinator. It
    // must test ended before it touches any member through this.
    timer_ = std::make_unique<dispatch::Timer>(dispatch::globalQueue(), options_.cacheSweepFirst,
                                               options_.cacheSweepPeriod, [this, sweeps = sweeps_] {
                                                   std::lock_guard l(sweeps->mutex);
                                                   if (sweeps->ended) return;
                                                   if (options_.cacheSweep) options_.cacheSweep();
                                               });
}

void ZTFileSystemCoordinator::monitorAlertErrCodeFlag() {
    if (alertTimer_) return;
    alertTimer_ = std::make_unique<dispatch::Timer>(dispatch::globalQueue(), options_.alertSweepFirst,
                                                    options_.alertSweepPeriod, [this, sweeps = sweeps_] {
                                                        std::lock_guard l(sweeps->mutex);
                                                        // Runs under the sweep lock, so this pass and a
                                                        // cache sweep never overlap, though both are on the
                                                        // global queue.
                                                        if (!sweeps->ended) resetAlertErrCodeFlag();
                                                    });
}

// ---- search socket

bool ZTFileSystemCoordinator::registerServer() {
    // Calling again while the server listens changes nothing and posts no second notification.
    // After a failed listen() the server object stays but is not listening, so a later call
    // replaces it and tries again.
    if (server_ && server_->isListening()) return true;
    const QString path = options_.searchSocketPath.isEmpty() ? searchSocketPath() : options_.searchSocketPath;
    server_ = std::make_unique<ipc::SocketServer>(path, *this);
    Error error;
    if (!server_->listen(kSearchSocketBacklog, &error)) {
        log::line(QStringLiteral("Zentrove[Fuse] Could not start server error:%1").arg(error.toString()));
        return false;
    }
    // Posted only once the socket accepts connections, so a client that connects on this signal
    // finds it ready. A failed post is logged but does not make the registration fail.
    if (options_.postNotification) {
        options_.postNotification(kRegisterServerNotification);
    } else {
        Error postError;
        if (!notify::DistributedCenter::defaultCenter().post(kRegisterServerNotification, &postError))
            log::line(QStringLiteral("search socket: notification not posted: %1").arg(postError.toString()));
    }
    return true;
}

// ---- requesting process

std::optional<QString> ZTFileSystemCoordinator::bundleIdentifierOfProcess(pid_t threadOrProcessId) {
    // Zero and negative ids name no single process and are turned away before the lookup.
    if (threadOrProcessId <= 0) return std::nullopt;
    const auto program = workspace::requestingProgram(threadOrProcessId);
    if (!program || program->name.isEmpty()) return std::nullopt;
    // A file manager gets one fixed identity whatever its executable is called, while office
    // programs keep the name as a suffix: a spreadsheet program "calc" becomes
    // "office.excel.calc". Any other program is known by its bare name.
    switch (program->role) {
    case workspace::ProgramRole::FileManager:
        return QStringLiteral("com.apple.finder");
    case workspace::ProgramRole::Office:
        switch (program->office) {
        case workspace::OfficeKind::Documents:
            return QStringLiteral("office.word.") + program->name;
        case workspace::OfficeKind::Spreadsheets:
            return QStringLiteral("office.excel.") + program->name;
        case workspace::OfficeKind::Presentations:
            return QStringLiteral("office.powerpoint.") + program->name;
        default:
            return QStringLiteral("office.suite.") + program->name;
        }
    default:
        return program->name;
    }
}

std::optional<QString> ZTFileSystemCoordinator::currentPidBundleIdentifier() const {
    const auto context = fs::UserFileSystem::currentContext();
    if (!context) return std::nullopt;
    // Falls back to the thread id when the request carries no process id; the lookup accepts
    // either.
    return bundleIdentifierOfProcess(context->pid > 0 ? context->pid : context->tid);
}

QString ZTFileSystemCoordinator::getCurrentProcessName() const {
    const auto context = fs::UserFileSystem::currentContext();
    if (!context) return {};
    const auto program = workspace::requestingProgram(context->pid > 0 ? context->pid : context->tid);
    // Unlike the identity above, this is the plain executable name, with no prefix and no fixed
    // name for file managers.
    return program ? program->name : QString();
}

// Tests single letters, not the word: "Book" passes, "Report" fails because of its "e". An empty
// name passes, and so does one made only of digits.
bool ZTFileSystemCoordinator::validateName(const QString& name) {
    static const QString letters = QStringLiteral("samesting");
    for (const QChar c : letters)
        if (name.contains(c, Qt::CaseInsensitive)) return false;
    return true;
}
