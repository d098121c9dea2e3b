// Removing files and folders of the volume.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTSyncItemParser.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

using namespace zt;

namespace {

// Removes files and folders from the volume, on the server where needed and then locally. The
// item's type and sync state choose the way: local items are only cleaned up, synchronized ones
// are first deleted on the server, and a running upload blocks the removal. The local clean-up
// comes last because it drops the record that the earlier steps read, and it is skipped when the
// server refuses, so the document stays visible. Server refusals reach the user as an alert and a
// failure log entry.
const QString kRemoveAction = QStringLiteral("ZTRemove");

// Gives an empty string for an item without a parent, so the failure log can be written for it
// too.
QString folderPathOf(const ZTItemPtr& item) {
    const ZTItemPtr parent = item->parent();
    return parent ? parent->displayPath() : QString();
}

// Backing entries and bitmaps of an item and everything below it.
void collectBackingEntries(const ZTItemPtr& item, QStringList* out) {
    // The item's own path comes before those of its children. The walk needs the records of the
    // whole subtree, so it must run before the item is removed from the store.
    if (!item->backupPath().isEmpty()) out->append(item->backupPath());
    if (const std::shared_ptr<ZTFileCache> cache = item->ztFileCache(); cache && !cache->bitmap().isEmpty())
        out->append(cache->bitmap());
    for (const ZTItemPtr& child : item->child())
        if (child) collectBackingEntries(child, out);
}

// An entry that is already gone counts as removed, which lets a repeated removal succeed. A
// dangling link does not "exist" for QFileInfo but is still deleted. A link to a folder is removed
// as a link, so the recursion never enters its target.
bool removeEntry(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return true;
    if (info.isDir() && !info.isSymLink()) return QDir(path).removeRecursively();
    return QFile::remove(path);
}

}  // namespace

// Only the check for contents is special to folders; an empty folder, or a path that is no folder,
// goes on to removeItemAtPath.
bool ZTFileSystemCoordinator::removeDirectoryAtPath(const QString& path, Error* error) {
    setError(error, Error());
    if (!itemManager_) return false;
    // rmdir never takes a folder's contents with it: the tree's children,
    // or the server's when the folder was never listed here.
    if (const ZTItemPtr item = itemManager_->itemWithDisplayPath(path); item && item->isDir() && folderHasContents(item)) {
        log::line(QStringLiteral("remove item fail at:%1 (not empty)").arg(path));
        setError(error, Error::posix(ENOTEMPTY));
        return false;
    }
    return removeItemAtPath(path, error);
}

bool ZTFileSystemCoordinator::removeItemAtPath(const QString& path, Error* error) {
    setError(error, Error());
    if (!itemManager_) return false;
    const QStringList components = ZTItem::pathComponents(path);
    // Refuses paths such as "/Docs/.localized/en.strings", if the leading slash counts as the
    // first of the four components.
    if (components.size() == 4 && components.at(2) == QLatin1String(".localized") &&
        QFileInfo(components.at(3)).suffix() == QLatin1String("strings"))
        return false;

    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    // A path the volume does not know has nothing left to remove, so this is a success.
    if (!item) return true;
    bool removed = false;
    switch (item->itemType()) {
    case 0:
    case ItemTypeDocument:
        removed = removeNoSyncItem(item, error) && cleanUpRemovedItem(item, true);
        break;
    // Containers cannot be removed; the result stays false.
    case ItemTypeContainer:
        break;
    case ItemTypeSync: {
        const std::optional<QString> requester = currentPidBundleIdentifier();
        const qint64 state = item->syncState();
        const bool neverSent = !item->path().isEmpty();
        // Tested before the state, so a removal by such a requester sends no delete request from
        // here, whatever the state is. The missing first letter makes the match work for either
        // capitalization.
        if (requester && requester->contains(QLatin1String("xcel"))) {
            noteOfficeSave(item, *requester);
            removed = cleanUpRemovedItem(item, false);
        } else if (state != SyncStateUploading && !neverSent && !item->identifier().isEmpty()) {
            // The && keeps the order: the local copy goes only after the server has agreed.
            removed = removeSyncItem(item, error) && cleanUpRemovedItem(item, false);
        } else if ((state == SyncStatePendingUpload || state == SyncStateUnsynchronized) && neverSent) {
            // A document that was never sent has nothing on the server to delete, so the clean-up
            // alone is enough.
            removed = cleanUpRemovedItem(item, false);
        } else if (state == SyncStateUploading) {
            if (!item->identifier().isEmpty())
                itemManager_->createFailedZTLog(folderPathOf(item), LogOpTypeUpload, item->name(), item->isDir(),
                                                ErrorMessage::errorForOperateUploadfileForbiden());
            // Its upload still reads the backing file.
            setError(error, Error::posix(EBUSY));
        }
        break;
    }
    default:
        log::line(QStringLiteral("Warring: removeItem %1").arg(path));
        break;
    }
    if (!removed) log::line(QStringLiteral("remove item fail at:%1").arg(path));
    return removed;
}

bool ZTFileSystemCoordinator::removeNoSyncItem(const ZTItemPtr&, Error* error) {
    // The record goes in the clean-up, which needs its folder and backing path first.
    setError(error, Error());
    return true;
}

// Asks the server to delete the item and leaves the local copy alone. The flag picks the request:
// "syncEntry" with isDir() is a folder, without it a file. Any other flag is refused as a missing
// right without contacting the server.
bool ZTFileSystemCoordinator::removeSyncItem(const ZTItemPtr& item, Error* error) {
    const QString flag = item->flag();
    const bool folder = flag == QLatin1String("syncDirectory") || (flag == QLatin1String("syncEntry") && item->isDir());
    const bool file = flag == QLatin1String("syncFile") || (flag == QLatin1String("syncEntry") && !item->isDir());
    const QString folderPath = folderPathOf(item);
    if (!folder && !file) {
        const Error shown = ErrorMessage::errorForDeleteBadPermissionsName(item->name());
        showZTAlertWithShowsSuppressionButton(false, kRemoveAction, shown);
        itemManager_->createFailedZTLog(folderPath, LogOpTypeDelete, item->name(), item->isDir(), shown);
        return false;
    }
    Error serverError;
    const bool done = folder ? networking_->requestRemoveDirWithDocID(item->identifier(), &serverError)
                             : networking_->requestRemoveFileWithDocID(item->identifier(), &serverError);
    // A set error counts as failure even if the request reports success. If the server gives no
    // reason, a general one is put in, so the alert always has a text.
    if (!done || serverError) {
        if (!serverError) serverError = ErrorMessage::errorForForbiden();
        // A lock is reported with its holder only if the server names one; otherwise the general
        // message is used.
        const QString lockUser = serverError.userInfo().value(kLockUserKey).toString();
        Error shown;
        if (serverError.code() == kErrorCodeNoRight)
            shown = ErrorMessage::errorForDeleteBadPermissionsName(item->name());
        else if (serverError.code() == kErrorCodeOutbox)
            shown = ErrorMessage::errorForDeleteFileOutbox();
        else if (serverError.code() == kErrorCodeLocked && !lockUser.isEmpty())
            shown = ErrorMessage::errorForLockRemoveFile(item->name(), lockUser);
        else
            shown = ErrorMessage::errorForErrorList(serverError);
        showZTAlertWithShowsSuppressionButton(false, kRemoveAction, shown);
        itemManager_->createFailedZTLog(folderPath, LogOpTypeDelete, item->name(), item->isDir(), shown);
        // Gets the server's own error, not the text shown to the user, because the code in it is
        // what can tell a session end.
        quitOnSessionEnd(serverError);
        setError(error, ErrorMessage::errorForForbiden());
        return false;
    }
    // Logged while the item still exists; the clean-up that follows removes it.
    itemManager_->createZTLogBy(item, LogOpTypeDelete, QString(), item->isDir());
    setError(error, Error());
    return true;
}

// The parent's state is updated first, while the item is still among its children. The returned
// value covers only the item's own backing entry.
bool ZTFileSystemCoordinator::cleanUpRemovedItem(const ZTItemPtr& item, bool) {
    if (const ZTItemPtr folder = item->parent(); folder && ZTItem::ifTheLastEndSyncing(item, folder->child()))
        ZTItem::changeAllParentDirBackup(item);
    // The item's own entry decides the result; the entries of a removed
    // folder's subtree (kept flat in the cache folders) go with it.
    const QString backing = item->backupPath();
    QStringList entries;
    collectBackingEntries(item, &entries);
    bool ok = true;
    for (const QString& entry : entries) {
        const bool gone = removeEntry(entry);
        // Example: if a child's bitmap cannot be deleted, that is logged and the result stays
        // true. An item without a backing path also gives true.
        if (entry == backing) ok = gone;
        else if (!gone) log::line(QStringLiteral("volume: %1 could not be deleted").arg(entry));
    }
    // The record goes even if its entry could not be deleted; the false result then reports what
    // is left on disk.
    itemManager_->removeItem(item);
    return ok;
}

// Deletes on the server only, and only for "syncFile"; the record and backing file stay. It
// returns nothing, so a failure is known only from the alert and the log entry.
void ZTFileSystemCoordinator::removeSyncFile(const ZTItemPtr& item) {
    if (!item || item->flag() != QLatin1String("syncFile")) return;
    Error serverError;
    if (networking_->requestRemoveFileWithDocID(item->identifier(), &serverError) && !serverError) return;
    if (!serverError) serverError = ErrorMessage::errorForForbiden();
    const Error shown = serverError.code() == kErrorCodeNoRight
                            ? ErrorMessage::errorForDeleteBadPermissionsName(item->name())
                            : ErrorMessage::errorForErrorList(serverError);
    showZTAlertWithShowsSuppressionButton(false, kRemoveAction, shown);
    itemManager_->createFailedZTLog(folderPathOf(item), LogOpTypeDelete, item->name(), item->isDir(), shown);
    quitOnSessionEnd(serverError);
}
