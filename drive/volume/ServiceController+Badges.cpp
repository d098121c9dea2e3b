// Badges and context menus of the file-manager extension.
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"

#include <QFileInfo>
#include <sys/stat.h>

using namespace zt;

namespace {

constexpr qint64 kLockBit = 0x2;       // the file carries a server lock
constexpr qint64 kOtherUserBit = 0x1;  // someone other than the signed-in user holds it
constexpr int kFavoriteServerVersion = 6;  // favourites exist from this server version on

const QString kUnsynced = QStringLiteral("/UnSyncCatalogs.localized");
const QString kArchive = QStringLiteral("/ArchiveLibraries.localized");
const QString kLocal = QStringLiteral("local");
const QString kLocked = QStringLiteral("locked");

bool beginsWith(const QString& path, const QString& folder) { return path.startsWith(folder); }

bool hasConflictExtension(const QString& path) {
    return QFileInfo(path).suffix() == QLatin1String("conflict");
}

// Rules 7 to 11 of the badge table: the badge of a sync state.
std::optional<QString> stateBadge(qint64 state) {
    // The lock bit plays no part here; callers that care about it test it first.
    switch (state) {
    case SyncStateNone:
    case SyncStateRemote:
        return QStringLiteral("cloud");
    case SyncStateUploading:
    case SyncStatePendingUpload:
        return QStringLiteral("syncing");
    case SyncStateLocal:
        return kLocal;
    case SyncStateUnsynchronized:
        return QStringLiteral("failed");
    default:
        // No badge for any other state, and the callers then send no message.
        return std::nullopt;
    }
}

}  // namespace

// Shared entry to the store for the badge, menu and lock code. A returned item implies that
// client_ and its item manager are set, and callers use both without checking again. The item is
// refreshed through its context first, so attributes and sync state are read after the refresh.
ZTItemPtr ServiceController::lookUpItem(const QString& displayPath) {
    if (!client_) return nullptr;
    ZTItemManager* items = client_->fileSystemCoordinator().itemManager();
    if (!items) return nullptr;
    const ZTItemPtr item = items->itemWithDisplayPath(displayPath);
    if (!item) return nullptr;
    if (objectstore::Context* context = item->managedObjectContext()) context->refresh(item, true);
    return item;
}

// The order of the tests is the priority of the rules. A conflict file returns a value and not
// nullopt, so a message still goes out for it, while a folder in the unsynchronized catalog or a
// document item gets none.
std::optional<QString> ServiceController::whichBadgeToShow(const QString& displayPath) {
    if (beginsWith(displayPath, kUnsynced)) return std::nullopt;
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return std::nullopt;
    if (hasConflictExtension(item->displayPath())) return QStringLiteral("");
    if (item->itemType() == ItemTypeDocument) return std::nullopt;
    // The lock hides every sync state except a running upload: with attribute 0x3, 0x3 & 0x2 is
    // not zero, so a file whose sync failed shows "locked" and not "failed".
    if (item->attrbute() & kLockBit)
        return item->syncState() == SyncStateUploading ? QStringLiteral("syncing") : kLocked;
    return stateBadge(item->syncState());
}

void ServiceController::tellFinderSyncTheFileBadge(const QString& displayPath) {
    if (const auto badge = whichBadgeToShow(displayPath)) sendMessage(*badge, displayPath);
}

// Reads the sync state alone. unlockCommand() depends on this: it asks for the new badge while the
// item still has its lock bit, where whichBadgeToShow() would answer "locked" again.
std::optional<QString> ServiceController::ignoreTheLockBagde(const QString& displayPath) {
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return std::nullopt;
    return stateBadge(item->syncState());
}

void ServiceController::removeTheLockBadge(const QString& displayPath) {
    if (const auto badge = ignoreTheLockBagde(displayPath)) sendMessage(*badge, displayPath);
}

// Takes a badge the caller has already worked out. Only "local" is checked against the store,
// because a locked file that is up to date must show its lock; the others go out without a lookup.
void ServiceController::tellFinderSyncTheFileBadge(const QString& displayPath, const QString& badge) {
    if (badge != kLocal) {
        sendMessage(badge, displayPath);
        return;
    }
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return;
    sendMessage((item->attrbute() & kLockBit) ? kLocked : kLocal, displayPath);
}

// Opening a folder may mark an item as local only when no upload is running or waiting, since
// "local" would replace the "syncing" badge that is still true.
bool ServiceController::whetherLocalCanBeSet(const QString& displayPath) {
    if (beginsWith(displayPath, kUnsynced)) return false;
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item || item->itemType() == ItemTypeDocument) return false;
    const qint64 state = item->syncState();
    return state != SyncStateUploading && state != SyncStatePendingUpload;
}

void ServiceController::tellFinderSyncTheFloderOpened(const QString& displayPath) {
    if (whetherLocalCanBeSet(displayPath)) sendMessage(kLocal, displayPath);
}

// Returns the one lock command that the menu should offer. Attribute 0x0 gives "lock" and 0x2
// gives "unlock", both from the store; only 0x3, a lock marked as another user's, costs a request
// to the server.
QString ServiceController::fileLockInfo(const QString& displayPath) {
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return {};
    if (beginsWith(displayPath, kArchive)) return {};
    const qint64 attr = item->attrbute();
    if (!(attr & kLockBit)) return QStringLiteral("lock");
    if (!(attr & kOtherUserBit)) return QStringLiteral("unlock");
    if (!client_) return QStringLiteral("grabLock");
    ZTNetworking& net = client_->fileSystemCoordinator().networking();
    const auto info = net.getFileLockInfo(item->identifier());
    // The server's answer overrides the stored bit: when the locker is the signed-in account the
    // key is "unlock". No answer, no name or another name gives "grabLock".
    const QVariant locker = info ? info->value(QStringLiteral("lockername")) : QVariant();
    if (!locker.isValid() || locker.isNull()) return QStringLiteral("grabLock");
    const auto account = net.strAccountName();
    if (account && locker.toString() == *account) return QStringLiteral("unlock");
    return QStringLiteral("grabLock");
}

// Three outcomes: true, false, and nullopt for not known. Nullopt covers items without a server
// identifier, virtual entries, a failed request and an answer that doesn't fit. Only a failed
// request fills error.
std::optional<bool> ServiceController::fileInfoAboutFavorites(const QString& displayPath, Error* error) {
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item || item->identifier().isEmpty()) return std::nullopt;
    if (item->flag() == QLatin1String("syncEntryVirtual")) return std::nullopt;
    Error e;
    // client_ needs no test here, because lookUpItem() returns no item without it.
    const auto answer = client_->fileSystemCoordinator().networking().checkFileFavorite({item->identifier()}, &e);
    if (!e.isNull()) {
        setError(error, e);
        return std::nullopt;
    }
    // An answer is used only if it names the document that was asked about.
    if (!answer || answer->value(QStringLiteral("docid")).toString() != item->identifier()) return std::nullopt;
    return answer->value(QStringLiteral("favorited")).toBool();
}

// Builds the comma-separated list of menu commands. A file that is unlocked and no favourite, on a
// server of version 6, gets "preview,download,favorite,lock"; a folder there gets only "favorite".
// It can send several server requests, so it takes as long as they do.
QString ServiceController::fileMenuKeys(const QString& displayPath) {
    const QString none = QStringLiteral("");  // sent as "param": ""
    if (hasConflictExtension(displayPath)) return none;
    if (const ZTItemPtr item = lookUpItem(displayPath);
        item && (item->path() == kLocal || item->entityName() == QLatin1String("ZTFile")))
        return none;

    // The volume itself answers, through its attribute callback.
    struct stat st {};
    // The path is looked up below the mount point, so the volume has to be mounted for a folder to
    // be recognised; if stat() fails, the path is treated as a file.
    const QByteArray onVolume = QFile::encodeName(mountPath_ + displayPath);
    const bool isFolder = ::stat(onVolume.constData(), &st) == 0 && S_ISDIR(st.st_mode);

    QStringList keys;
    if (!isFolder) keys << QStringLiteral("preview") << QStringLiteral("download");
    if (client_) {
        const auto config = client_->fileSystemCoordinator().networking().getServerConfig();
        // Without a server configuration the version counts as 0 and the favourite key is left
        // out.
        const int version = config ? config->value(QStringLiteral("server_version")).toInt() : 0;
        if (version >= kFavoriteServerVersion) {
            // A failed favourite request costs only its own key; the rest of the menu is still
            // sent.
            Error dropped;
            if (const auto favorite = fileInfoAboutFavorites(displayPath, &dropped))
                keys << (*favorite ? QStringLiteral("favorited") : QStringLiteral("favorite"));
        }
    }
    if (!isFolder) keys << fileLockInfo(displayPath);
    return keys.isEmpty() ? none : keys.join(QLatin1Char(','));
}

void ServiceController::tellFinderSyncTheFileMenu(const QString& displayPath) {
    // Sent under "Menu", since the two-argument sendMessage() would mark the list as a badge.
    sendMessage(fileMenuKeys(displayPath), displayPath, QStringLiteral("Menu"));
}

void ServiceController::connectPushers() {
    // A second call changes nothing. The flag also tells the destructor that there are sinks to
    // clear.
    if (pushersConnected_) return;
    pushersConnected_ = true;
    // The sinks hold a plain pointer to this controller, so they must be cleared before it goes;
    // the destructor does that first.
    ZTBadgePusher::setSink([this](const QString& path, const QString& badge) { tellFinderSyncTheFileBadge(path, badge); });
    ZTBadgePusher::setComputedSink([this](const QString& path, bool withoutLock) {
        if (withoutLock)
            removeTheLockBadge(path);
        else
            tellFinderSyncTheFileBadge(path);
    });
    if (client_)
        client_->fileSystemCoordinator().setFolderOpenedSink(
            [this](const QString& path) { tellFinderSyncTheFloderOpened(path); });
}
