// Creating folders and files on the volume.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTRoot.h"
#include "drive/store/ZTSyncItemParser.h"
#include "drive/volume/ZTFileHandle.h"
#include "drive/volume/ZTFileSystemGuard.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>

using namespace zt;

namespace {

// Decides whether a folder or file may be made at a path, then makes its record and backing entry.
// The two entry points, createDirectoryAtPath and createFileAtPath, check the path's depth, the
// parent's kind and the name, then call a synced or a local-only creator or raise an alert. A
// synced folder needs the server's answer before it gets a record, while a synced file is recorded
// at once as pending upload. Synced entries are backed in the persistent folder, local ones in the
// temporary folder. Errors are preset to the forbidden one, so that a plain early return already
// carries a reason.
constexpr qint64 kCreateRightBit = 0x100;
// As bits this is 0x400, so it does not include kCreateRightBit (0x100), which is tested on the
// parent of a new folder.
constexpr qint64 kNewFileAttribute = 1024;
constexpr qsizetype kTopLevelComponents = 4;  // "/", a category, an entry, a name
const QString kCreateAction = QStringLiteral("ZTCreate");

// "/a/b" gives "/a". A path whose only slash is the leading one, or that has none, gives "/", so
// the result is never empty.
QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// A path without a slash comes back whole, because lastIndexOf gives -1 and the cut then starts at
// 0.
QString lastOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// The root counts as a component: "/Category/Entry" has three and is top level,
// "/Category/Entry/name" has four and is not. Paths in the trash are exempt whatever their depth.
bool isTopLevel(const QString& path) {
    return ZTItem::pathComponents(path).size() < kTopLevelComponents && !ZTFileSystemCoordinator::isInTrash(path);
}

// Folders desktops make at the volume top (the freedesktop trash) and files
// file managers leave in every folder they show.
bool isHousekeepingName(const QString& path, bool isDir) {
    // Folders are compared by their whole path, so a ".Trash" further down is an ordinary case.
    // Files are compared by name alone, which is why isQuietlyRefusedName adds the depth test for
    // them.
    if (isDir) return path == QLatin1String("/.TemporaryItems") || path == QLatin1String("/.Trash");
    const QString name = lastOf(path);
    return name == QLatin1String(".DS_Store") || name == QLatin1String(".directory") ||
           name == QLatin1String(".hidden");
}

}  // namespace

// Tells which refusals must stay silent. Desktops try these names unasked, and an alert for each
// attempt would trouble a user who did nothing.
bool ZTFileSystemCoordinator::isQuietlyRefusedName(const QString& path, bool isDir) {
    return (isDir || isTopLevel(path)) && isHousekeepingName(path, isDir);
}

// Ends the drive service for four server codes and ignores the rest. It needs the server's own
// error: the texts made for alerts are separate errors and need not carry these codes.
void ZTFileSystemCoordinator::quitOnSessionEnd(const Error& error) {
    const qint64 code = error.code();
    if (code != 401001 && code != 401033 && code != 401036 && code != 404027) return;
    // Queued, so the request that met the error can finish first if it runs on another thread. The
    // control is looked up when the block runs, and nothing happens if there is none by then.
    dispatch::mainQueue().async([] {
        if (const std::shared_ptr<ZTDriveServiceControl> control = driveServiceControl())
            control->terminateDriveService();
    });
}

// The alert is shown in any case, while record decides only about the entry in the failure log,
// which is filed under the parent path.
void ZTFileSystemCoordinator::refusalNotice(const QString& path, bool isDir, const Error& shown, bool record) {
    presentAlert(AlertRequest::systemAlert(shown));
    if (record && itemManager_) itemManager_->createFailedZTLog(parentOf(path), LogOpTypeUpload, lastOf(path), isDir, shown);
}

// The order of the tests matters. Quietly refused names come first because a later test would
// raise an alert for them, and the trash folder is settled before the top-level rule can refuse
// it. Only then does the parent's kind choose the creator.
bool ZTFileSystemCoordinator::createDirectoryAtPath(const QString& path, const QVariantMap& attributes,
                                                    Error* error) {
    setError(error, ErrorMessage::errorForForbiden());
    if (!itemManager_) return false;
    if (isQuietlyRefusedName(path, true)) {
        log::line(QStringLiteral("volume: %1 is not made here").arg(path));
        return false;
    }
    const QString name = lastOf(path);
    const int nameType = ZTFileSystemGuard::nameType(name);
    if (isTrashFolderName(path)) return createTrashFolder(path, error);
    if (isTopLevel(path)) {
        // Only an ordinary name is logged as a failed upload; a local-only or forbidden one would
        // not have been uploaded anyway.
        refusalNotice(path, true, ErrorMessage::errorForVirtualPath(), nameType == ZTFileSystemGuard::Ordinary);
        return false;
    }
    const QString parentPath = parentOf(path);
    const DirectoryKind kind = itemManager_->typeOfDirectoryDispalyPath(parentPath);
    bool made = false;
    if (kind == DirectoryKindLocal) {
        made = createNoSyncDirectoryAtPath(path, attributes, error);
    } else if (kind == DirectoryKindSynced || kind == DirectoryKindVirtualEntry) {
        const ZTItemPtr parent = itemManager_->itemWithDisplayPath(parentPath);
        // A missing parent gives 0, which passes the rights test below; createSyncDirectoryAtPath
        // then looks the parent up again and fails there.
        const qint64 rights = parent ? parent->attrbute() : 0;
        // Tested before the rights, because a local-only folder never reaches the server. It can
        // be made even in a virtual entry or where the create right is missing.
        if (nameType == ZTFileSystemGuard::NoSync) {
            made = createNoSyncDirectoryAtPath(path, attributes, error);
        } else if (nameType == ZTFileSystemGuard::Forbidden) {
            refusalNotice(path, true, ErrorMessage::errorForInvalidName(), true);
        } else if (kind == DirectoryKindSynced && (rights == 0 || (rights & kCreateRightBit) != 0)) {
            made = createSyncDirectoryAtPath(path, attributes, error);
        } else {
            refusalNotice(path, true, ErrorMessage::errorForBadPermissionsName(lastOf(parentPath)), true);
        }
    } else {
        refusalNotice(path, true, ErrorMessage::errorForInvalidPath(), true);
    }
    if (!made) log::line(QStringLiteral("creat directory fail at:%1").arg(path));
    return made;
}

// Returns the open handle of the new backing file, or null. Null with an empty error is the quiet
// refusal of a housekeeping file; the other failures leave with an error set.
std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::createFileAtPath(const QString& path,
                                                                        const QVariantMap& attributes,
                                                                        Error* error) {
    setError(error, ErrorMessage::errorForForbiden());
    if (!itemManager_) return nullptr;
    const QString name = lastOf(path);
    const int nameType = ZTFileSystemGuard::nameType(name);
    if (isTopLevel(path)) {
        if (isQuietlyRefusedName(path, false)) {
            // Clears the preset error to mark the refusal as quiet. The return skips the fallback
            // at the end, which would put an error back.
            setError(error, Error());
            return nullptr;
        }
        refusalNotice(path, false, ErrorMessage::errorForVirtualPath(), nameType == ZTFileSystemGuard::Ordinary);
        return nullptr;
    }
    const QString parentPath = parentOf(path);
    const DirectoryKind kind = itemManager_->typeOfDirectoryDispalyPath(parentPath);
    std::shared_ptr<ZTFileHandle> handle;
    if (kind == DirectoryKindLocal) {
        handle = createNoSyncFileAtPath(path, attributes, error);
    } else if (kind == DirectoryKindSynced || kind == DirectoryKindVirtualEntry) {
        if (nameType == ZTFileSystemGuard::NoSync)
            handle = createNoSyncFileAtPath(path, attributes, error);
        else if (nameType == ZTFileSystemGuard::Forbidden)
            refusalNotice(path, false, ErrorMessage::errorForInvalidName(), true);
        else if (kind == DirectoryKindSynced)
            handle = createSyncFileAtPath(path, attributes, error);
        else
            refusalNotice(path, false, ErrorMessage::errorForBadPermissionsName(lastOf(parentPath)), true);
    } else {
        refusalNotice(path, false, ErrorMessage::errorForInvalidPath(), true);
    }
    if (!handle) {
        log::line(QStringLiteral("creat file fail at:%1").arg(path));
        // The file creators start by clearing the error and can return null without setting one,
        // so the forbidden error is put back here.
        if (error && error->isNull()) *error = ErrorMessage::errorForForbiden();
    }
    return handle;
}

// Records a folder the server has just made, taking its identity from the answer. Returns null on
// failure, but sets the error only when saving failed: an answer that names no folder leaves it
// untouched, so callers have to test the result and not just the error.
ZTItemPtr ZTFileSystemCoordinator::insertServerFolder(const ZTItemPtr& parent, const QString& name,
                                                      const QByteArray& answer, Error* error) {
    objectstore::Context* context = managedObjectContext();
    const ItemDescriptor descriptor = ZTSyncItemParser::parserDirectoryWithData(answer);
    const ZTItemPtr item = itemManager_->newSyncItemWithDescriptor1(descriptor, context);
    if (!item || item->identifier().isEmpty()) {
        // An answer without a folder: nothing to show for it.
        if (item) context->deleteObject(item);
        log::line(QStringLiteral("volume: the server's answer to creating %1 names no folder").arg(name));
        return nullptr;
    }
    // The requested name takes the place of whatever the answer carried, so the folder appears
    // under the name the caller asked for.
    item->setName(name);
    item->setIsDir(true);
    item->setTemp(false);
    item->setSyncState(SyncStateLocal);
    parent->addChildObject(item);
    Error saveError;
    if (context->hasChanges() && !context->save(&saveError)) {
        setError(error, saveError);
        return nullptr;
    }
    itemManager_->saveChanges(&saveError);
    if (saveError) {
        setError(error, saveError);
        return nullptr;
    }
    const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager();
    // The backing folder is keyed by the display path, so it is made only after the name and
    // parent are set. The path is one more change to the record, hence the second save below.
    if (folders) item->setBackupPath(ZTBackupManager::renderDirectoryWithKey(item->displayPath(), folders->persistentFolder()));
    item->setBeenListed(true);  // new on the server: nothing in it yet
    saveAndCommit(context);
    return item;
}

// Asks the server first and records the folder only on success, so a refusal leaves no record to
// undo. The caller gets the forbidden error for a refusal, while the alert and the failure log
// carry the more precise one.
bool ZTFileSystemCoordinator::createSyncDirectoryAtPath(const QString& path, const QVariantMap&, Error* error) {
    const QString parentPath = parentOf(path);
    const QString name = lastOf(path);
    setError(error, ErrorMessage::errorForForbiden());
    // Checked before the request, so that being offline gets its own message instead of a generic
    // server failure.
    if (!networking_->reachability()) {
        const Error down = ErrorMessage::errorForNetDown();
        presentAlert(AlertRequest::errorAlert(down, false));
        itemManager_->createFailedZTLog(parentPath, LogOpTypeUpload, name, true, down);
        return false;
    }
    const ZTItemPtr parent = itemManager_->itemWithDisplayPath(parentPath);
    if (!parent) return false;
    Error serverError;
    const std::optional<QByteArray> answer =
        networking_->requestCreateDirWithParentDocID(parent->identifier(), name, &serverError);
    if (!answer || serverError) {
        if (!serverError) serverError = ErrorMessage::errorForForbiden();
        Error shown;
        // Picks the text for the user. Codes without a case of their own go through
        // errorForErrorList, including the forbidden error put in when there was no answer.
        switch (serverError.code()) {
        case kErrorCodeNoRight: shown = ErrorMessage::errorForBadPermissionsName(parent->name()); break;
        case kErrorCodeUserFrozen: shown = ErrorMessage::errorForCreateUserFrozen(); break;
        case kErrorCodeDocFrozen: shown = ErrorMessage::errorForCreateDocFrozen(); break;
        case kErrorCodeUserNotAuthenticated: shown = ErrorMessage::errorForUserNotAuthenticateCreate(); break;
        case kErrorCodeCreatorNotAuthenticated: shown = ErrorMessage::errorForCreateDocNotAuthenticateCreate(); break;
        default: shown = ErrorMessage::errorForErrorList(serverError); break;
        }
        // Only this code gets the alert that also takes the address of the authentication page;
        // the other refusals just show their message.
        if (serverError.code() == kErrorCodeUserNotAuthenticated)
            showAuthenticateAlertWithShowsSuppressionButton(false, kCreateAction, authenticatePageURL(), shown);
        else
            showZTAlertWithShowsSuppressionButton(false, kCreateAction, shown);
        itemManager_->createFailedZTLog(parentPath, LogOpTypeUpload, name, true, shown);
        // Gets serverError and not shown, since the decision to end the service rests on the
        // server's code.
        quitOnSessionEnd(serverError);
        return false;
    }
    Error saveError;
    const ZTItemPtr item = insertServerFolder(parent, name, *answer, &saveError);
    if (!item) {
        setError(error, saveError);
        return false;
    }
    itemManager_->createZTLogBy(item, LogOpTypeUpload, path, true);
    setError(error, Error());
    return true;
}

// Makes the trash folder as a local record directly under the root, without asking the server. If
// something already exists at the path it returns false and leaves the caller's preset error in
// place.
bool ZTFileSystemCoordinator::createTrashFolder(const QString& path, Error* error) {
    objectstore::Context* context = managedObjectContext();
    const std::shared_ptr<ZTRoot> root = itemManager_->rootItem();
    if (!root || !context || itemManager_->itemWithDisplayPath(path)) return false;
    const ZTItemPtr item = std::dynamic_pointer_cast<ZTItem>(itemManager_->insertNewItemWithDisplayName1(
        lastOf(path), QStringLiteral("ZTDirectory"), QStringLiteral("Directory"), context));
    if (!item) return false;
    item->setIsDir(true);
    // Marks the record as temporary, in line with its backing folder, which lies in the temporary
    // folder.
    item->setTemp(true);
    root->addChildObject(item);
    if (const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager())
        item->setBackupPath(ZTBackupManager::renderDirectoryWithKey(path, folders->temporaryFolder()));
    Error e;
    if (!context->save(&e)) {
        setError(error, e);
        return false;
    }
    itemManager_->saveChanges();
    setError(error, Error());
    return true;
}

// Makes a folder that stays on this machine. The record is saved before its backing folder is
// made, so a failed save leaves no stray folder on disk.
bool ZTFileSystemCoordinator::createNoSyncDirectoryAtPath(const QString& path, const QVariantMap&, Error* error) {
    // The state rule of the other platform's office saves (".sb-" folders)
    // has no trigger here and is left out: it could leave a document
    // marked uploading for good.
    const std::shared_ptr<ZTDirectory> item = itemManager_->createDirectoryWithDisplayPath(path);
    if (!item) {
        setError(error, ErrorMessage::errorForForbiden());
        return false;
    }
    objectstore::Context* context = item->managedObjectContext();
    Error e;
    if (context && context->hasChanges() && !context->save(&e)) {
        setError(error, e);
        return false;
    }
    itemManager_->saveChanges(&e);
    if (e) {
        setError(error, e);
        return false;
    }
    if (const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager())
        item->setBackupPath(ZTBackupManager::renderDirectoryWithKey(path, folders->temporaryFolder()));
    // Saves again because the backing path was set after the first save.
    saveAndCommit(context);
    setError(error, Error());
    return true;
}

// Makes the record and the empty backing file without contacting the server; the pending state
// marks the content as still to be uploaded.
std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::createSyncFileAtPath(const QString& path, const QVariantMap&,
                                                                            Error* error) {
    setError(error, Error());
    const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager();
    if (!folders) {
        setError(error, Error::posix(EIO));
        return nullptr;
    }
    // A synced file already at this path keeps its record, and with it its identity and revision.
    // Only the backing file is replaced by a fresh one, so the new content does not start on top
    // of old bytes.
    if (const ZTItemPtr existing = itemManager_->itemWithDisplayPath(path);
        existing && existing->flag() == QLatin1String("syncFile")) {
        if (!existing->backupPath().isEmpty()) QFile::remove(existing->backupPath());
        existing->setBackupPath(ZTBackupManager::renderFileWithKey(path, folders->persistentFolder()));
        return ZTFileHandle::fileHandleWithPath(existing->backupPath(), ZTFileHandle::BehaviorCreated);
    }
    objectstore::Context* context = managedObjectContext();
    const ZTItemPtr parent = itemManager_->itemWithDisplayPath(parentOf(path));
    if (!parent || !context) return nullptr;
    QString backing;
    // The block runs to its end before the call returns, so backing can be captured by reference
    // and read right after it.
    context->performAndWait([&] {
        const ZTItemPtr item = std::dynamic_pointer_cast<ZTItem>(
            itemManager_->insertNewItemWithDisplayName1(lastOf(path), QStringLiteral("ZTItem"),
                                                        QStringLiteral("syncFile"), context));
        if (!item) return;
        item->setIsDir(false);
        item->setTemp(false);
        // "local" and the attribute set below are defaults for a new document. They have to be in
        // place before takeOverOfficeSave, which replaces them when a noted document is claimed.
        item->setPath(QStringLiteral("local"));
        item->setSyncState(SyncStatePendingUpload);
        parent->addChildObject(item);
        item->setAttrbute(kNewFileAttribute);
        // A document its editor renamed to a temporary name and now writes
        // anew keeps its identity.
        takeOverOfficeSave(item, path);
        backing = ZTBackupManager::renderFileWithKey(path, folders->persistentFolder());
        item->setBackupPath(backing);
        Error e;
        if (!context->save(&e)) setError(error, e);
        itemManager_->saveChanges(&e);
        // The first error wins: one already stored by the failed context save is not overwritten.
        if (e && error && error->isNull()) *error = e;
    });
    // Empty if no record could be inserted or no backing file was made. The error may be empty
    // too, and createFileAtPath then fills it in.
    if (backing.isEmpty()) return nullptr;
    return ZTFileHandle::fileHandleWithPath(backing, ZTFileHandle::BehaviorCreated);
}

// Makes a file that stays on this machine, with its bytes in the temporary folder. It claims no
// office save, so an entry noted for the path remains for a synced file.
std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::createNoSyncFileAtPath(const QString& path, const QVariantMap&,
                                                                              Error* error) {
    setError(error, Error());
    const std::shared_ptr<ZTFile> item = itemManager_->createFileWithDisplayPath(path);
    if (!item) return nullptr;
    objectstore::Context* context = item->managedObjectContext();
    QString backing;
    context->performAndWait([&] {
        Error ignored;
        if (context->hasChanges()) context->save(&ignored);
        Error e;
        itemManager_->saveChanges(&e);
        setError(error, e);
        if (const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager())
            backing = ZTBackupManager::renderFileWithKey(path, folders->temporaryFolder());
        // Set even when no backing file could be made; the record then has an empty path and the
        // null handle below reports the failure.
        item->setBackupPath(backing);
    });
    saveAndCommit(context);
    if (backing.isEmpty()) return nullptr;
    return ZTFileHandle::fileHandleWithPath(backing, ZTFileHandle::BehaviorCreated);
}
