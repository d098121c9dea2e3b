// Renaming and moving items of the volume, and save by replacement.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTSyncItemParser.h"
#include "drive/volume/ZTFileSystemGuard.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <semaphore>
#include <unistd.h>

using namespace zt;

namespace {

// replaceSyncFile demands this bit in the destination's attrbute() and otherwise refuses with
// EACCES.
constexpr qint64 kReplaceRightBit = 0x400;
const QString kRenameAction = QStringLiteral("ZTRename");
const QString kMoveAction = QStringLiteral("ZTMove");
const QString kUnsyncCatalogs = QStringLiteral("/UnSyncCatalogs.localized");

// "/a/x" gives "/a". Both "/x", with its slash at index 0, and a text without a slash give "/".
QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text.
QString lastOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Compares object ids, so two pointers to the same record count as equal. Null equals nothing, not
// even another null.
bool sameItem(const ZTItemPtr& a, const ZTItemPtr& b) { return a && b && a->objectID() == b->objectID(); }

// A syncEntry can be a folder as well as a file, so the caller has to test isDir too.
bool isSyncFileFlag(const QString& flag) {
    return flag == QLatin1String("syncFile") || flag == QLatin1String("syncEntry");
}

bool folderForm(const ZTItemPtr& item) {
    return item->flag() == QLatin1String("syncDirectory") ||
           (item->flag() == QLatin1String("syncEntry") && item->isDir());
}

// With folderForm this splits the server-backed flags: at most one of the two is true. For a flag
// such as "File" both are false, and renameSyncItem and moveSyncItem then give up without sending
// the change.
bool fileForm(const ZTItemPtr& item) {
    return item->flag() == QLatin1String("syncFile") || (item->flag() == QLatin1String("syncEntry") && !item->isDir());
}

// Copies from into a new file beside to and renames it over to.
bool replaceFileContents(const QString& from, const QString& to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) return false;
    // The temporary file lies beside the target because rename cannot cross file systems. Until
    // the rename, readers of the target see its complete old content.
    const QString temporary = to + QStringLiteral(".replacing");
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const qint64 n = in.read(buffer, sizeof buffer);
        if (n < 0) ok = false;
        // Zero is the end of the file and a negative count a read error, which has already cleared
        // ok. A file of 150000 bytes takes reads of 65536, 65536 and 18928 bytes before the zero.
        if (n <= 0) break;
        if (out.write(buffer, n) != n) {
            ok = false;
            break;
        }
    }
    // flush hands Qt's buffer to the kernel and fsync forces it to disk, both before the rename,
    // so that a crash does not leave the target's name on partial data. The handle is valid only
    // until close.
    ok = ok && out.flush() && ::fsync(out.handle()) == 0;
    out.close();
    if (ok) ok = std::rename(temporary.toUtf8().constData(), to.toUtf8().constData()) == 0;
    if (!ok) QFile::remove(temporary);
    return ok;
}

}  // namespace

// Matches only the trash folder itself: "/.Trash-501" does, while "/.Trash-" and "/.Trash-501/a"
// do not.
bool ZTFileSystemCoordinator::isTrashFolderName(const QString& path) {
    static const QRegularExpression trash(QStringLiteral("^/\\.Trash-[0-9]+$"));
    return path == QLatin1String("/.Trashes") || trash.match(path).hasMatch();
}

// True only below a trash folder. In "/.Trash-501/a" the second slash is at index 11 and the part
// before it matches; "/.Trash-501" alone has no second slash and gives false.
bool ZTFileSystemCoordinator::isInTrash(const QString& path) {
    const qsizetype second = path.indexOf(QLatin1Char('/'), 1);
    return second > 0 && isTrashFolderName(path.left(second));
}

// An empty child list proves nothing for a synced folder that was not listed yet, so only then is
// the server asked. Local folders, listed folders and those without an identifier are judged by
// the store alone.
bool ZTFileSystemCoordinator::folderHasContents(const ZTItemPtr& folder) {
    if (!folder->child().isEmpty()) return true;
    if ((folder->itemType() & ItemTypeSync) == 0 || folder->beenListed() || folder->identifier().isEmpty())
        return false;
    Error e;
    const std::optional<QByteArray> answer = networking_->requestDirectoryListWithDocID(folder->identifier(), false, &e);
    const auto children = answer ? ZTSyncItemParser::parserDirectoryContentsWithData(*answer) : std::nullopt;
    return !children || !children->isEmpty();  // unknown counts as not empty
}

// ---- the dispatcher

bool ZTFileSystemCoordinator::moveItemAtPath(const QString& source, const QString& destination, Error* error) {
    // Items under the same parent are renamed. Otherwise the kinds of the source and of the
    // destination's parent decide between conversion, local move, server move, removal and
    // refusal.
    setError(error, Error());
    if (!itemManager_) return false;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(source);
    const ZTItemPtr existing = itemManager_->itemWithDisplayPath(destination);
    // When both paths lead to the same record nothing is replaced; otherwise the item would be
    // removed as its own predecessor.
    const bool replaces = existing && !sameItem(existing, item);

    // Only a file saved over a file is a save by replacement.
    if (replaces && item && isSyncFileFlag(existing->flag()) && !existing->isDir() && !item->isDir())
        return replaceSyncFile(item, existing, error);

    // What the move replaces: a folder only when it is empty; an empty
    // synced folder goes first (its name is taken on the server), anything
    // else once the move is done.
    ZTItemPtr replacedLater;
    if (replaces) {
        // Checked before anything is changed, so a refused move leaves source and destination as
        // they were.
        if (existing->isDir() && folderHasContents(existing)) {
            setError(error, Error::posix(ENOTEMPTY));
            return false;
        }
        if (existing->isDir() && (existing->itemType() & ItemTypeSync) != 0) {
            Error e;
            if (!removeItemAtPath(destination, &e)) {
                // A removal that fails without giving a reason is still reported with an error.
                setError(error, e ? e : ErrorMessage::errorForForbiden());
                return false;
            }
        } else {
            replacedLater = existing;
        }
    }
    // Removes the replaced item only after a successful move. After a failure, and on the exits
    // that bypass this lambda, that item keeps its record and its backing file.
    const auto finish = [&](bool moved) {
        if (!moved) {
            log::line(QStringLiteral("MOVE FAILED!"));
            return false;
        }
        if (replacedLater) {
            // The replaced item is local: its record and backing entry go.
            const QString backing = replacedLater->backupPath();
            // The backing path was copied out first because it is cleared on the record before the
            // record goes. The isFile test below keeps a backing folder from being handled as a
            // file.
            replacedLater->setBackupPath(QString());
            itemManager_->removeItem(replacedLater);
            if (!backing.isEmpty() && QFileInfo(backing).isFile()) QFile::remove(backing);
        }
        return true;
    };

    // Moving "/a/x" to "/a/y" arrives here as a rename to "y". A source that is not known is
    // turned away by renameItemAtPath.
    if (parentOf(source) == parentOf(destination)) return finish(renameItemAtPath(source, lastOf(destination), error));

    const ZTItemPtr parent = itemManager_->itemWithDisplayPath(parentOf(destination));
    if (!parent) {
        log::line(QStringLiteral("ERROR: itemDestinationParent is nil!"));
        return false;
    }
    if (!item) return false;
    const quint64 sourceKind = item->itemType();
    const quint64 parentKind = parent->itemType();
    const QString name = lastOf(destination);
    // moved is the outcome, while reparent asks the common block below to change the parent.
    // moveNoSyncItem sets only moved, so that block leaves its result alone.
    bool moved = false;
    bool reparent = false;
    if (sourceKind == ItemTypeDocument) {
        const int nameType = ZTFileSystemGuard::nameType(name);
        if (parentKind == ItemTypeSync) {
            // The conversion takes the destination path only when it is
            // free: a local item replaced there steps aside until it is done.
            const ZTItemPtr replacedParent = replacedLater ? replacedLater->parent() : nullptr;
            // Detached from its parent only, not removed from the store, so it can be put back if
            // the conversion fails.
            if (replacedParent) replacedParent->removeChildObject(replacedLater);
            moved = moveNoSyncItem(item, parent, destination, error);
            if (!moved && replacedParent) {
                // The conversion failed, so the item that stepped aside returns to its folder, and
                // this is committed at once because no later step would do it.
                replacedParent->addChildObject(replacedLater);
                saveAndCommit(replacedLater->managedObjectContext());
            }
        } else if (parentKind == ItemTypeContainer && nameType == ZTFileSystemGuard::Ordinary) {
            // Local items never become synced records outside the synced
            // folders; the unsynced catalogue keeps them local.
            if (parent->displayPath() == kUnsyncCatalogs) {
                moved = reparent = moveNoSyncItemToParentNoSyncItem(item, parent, error);
            } else {
                // Applies to ordinary names only. Any other kind of name takes the last branch and
                // may be placed in a container as a local item.
                setError(error, ErrorMessage::errorForForbiden());
            }
        } else {
            moved = reparent = moveNoSyncItemToParentNoSyncItem(item, parent, error);
        }
    } else if (sourceKind == ItemTypeSync) {
        if (parentKind == ItemTypeSync) {
            moved = reparent = moveSyncItem(item, parent, error);
        } else if (parentKind == ItemTypeDocument && isInTrash(destination)) {
            // Moving a synced item into the trash is carried out as removing it at its old path;
            // nothing is placed at the destination.
            return finish(removeItemAtPath(source, error));
        } else {
            setError(error, Error::posix(ENOENT));
            return false;
        }
    } else {
        log::line(QStringLiteral("ERROR: moveItemAtPath error!"));
        return finish(false);
    }
    if (moved && reparent) {
        // The old link is cut before the new one is made, so the item is not listed in two
        // folders. Both changes are then saved together.
        if (const ZTItemPtr old = item->parent()) old->removeChildObject(item);
        parent->addChildObject(item);
        Error e;
        objectstore::Context* context = item->managedObjectContext();
        if (context && context->hasChanges() && !context->save(&e)) setError(error, e);
        itemManager_->saveChanges(&e);
        if (e && error && error->isNull()) *error = e;
        // A new last component (mv a/x b/y) is a rename after the move.
        if (item->name() != name) {
            // The item now sits under the new parent with its old name, so the path to rename is
            // built from those two. The test for "/" avoids a path such as "//x" below the root.
            Error renameError;
            if (!renameItemAtPath(parent->displayPath() + (parent->displayPath() == QLatin1String("/") ? "" : "/") +
                                      item->name(),
                                  name, &renameError)) {
                setError(error, renameError ? renameError : ErrorMessage::errorForForbiden());
                return finish(false);
            }
        }
    }
    return finish(moved);
}

// ---- save by replacement

bool ZTFileSystemCoordinator::replaceSyncFile(const ZTItemPtr& source, const ZTItemPtr& destination, Error* error) {
    // The right is checked before any content is fetched or written, so a refusal leaves both
    // files untouched.
    if ((destination->attrbute() & kReplaceRightBit) == 0) {
        setError(error, Error::posix(EACCES));
        return false;
    }
    ZTFileCacheManager& cache = *ZTFileCacheManager::sharedInstance();
    // A server document as the source brings its whole content, never
    // zeros of blocks not fetched yet.
    if (contentOfRevisionMissing(source)) resetBackingFile(source, nullptr);
    if ((source->itemType() & ItemTypeSync) != 0 && source->ztFileCache()) {
        Error e;
        // Has to finish before the copy below, which reads only the backing file and knows nothing
        // of missing blocks.
        if (!cache.downloadMissingBlocksWithItem(source, &e)) {
            setError(error, e ? e : Error::posix(EIO));
            return false;
        }
    }
    // Content is copied into the destination's backing file while its record, identifier and name
    // stay. The save thus becomes new content of the same document instead of a new document.
    if (!replaceFileContents(source->backupPath(), destination->backupPath())) {
        log::line(QStringLiteral("volume: replacing %1 by %2 failed").arg(destination->displayPath(), source->displayPath()));
        setError(error, Error::posix(EIO));
        return false;
    }
    // The backing file is the document now: nothing of the old revision
    // may be fetched over it.
    objectstore::Context* context = destination->managedObjectContext();
    // bitmap() is the path of a file, which is deleted along with the record that refers to it; an
    // empty path means there is none.
    if (const std::shared_ptr<ZTFileCache> record = destination->ztFileCache()) {
        if (!record->bitmap().isEmpty()) QFile::remove(record->bitmap());
        context->deleteObject(record);
    }
    destination->setIfDownload(false);
    // Read from the file on disk after the replacement, since the record still holds the size of
    // the previous content.
    destination->setSize(QFileInfo(destination->backupPath()).size());
    // Only Remote and None become Local. Other states, such as a pending upload, are left for the
    // upload to deal with.
    if (destination->syncState() == SyncStateRemote || destination->syncState() == SyncStateNone)
        destination->setSyncState(SyncStateLocal);
    saveAndCommit(context);
    // The source's record goes; its backing file is left to the cache sweep
    // (an open of it may still write there).
    itemManager_->removeItem(source);
    // Starts last, when the new size and state are committed and the source's record is gone. The
    // result true speaks for the local replacement; the outcome of the upload is not returned
    // here.
    uploadFile1(destination);
    return true;
}

// ---- renaming

bool ZTFileSystemCoordinator::renameItemAtPath(const QString& path, const QString& newName, Error* error) {
    setError(error, Error());
    if (!itemManager_) return false;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    // Serves only the failure logs; the rename itself needs just the item and the new last
    // component.
    const QString folderPath = parentOf(path);
    if (!item) {
        log::line(QStringLiteral("ERROR rename an unknow type item!"));
        return false;
    }
    Error e;
    bool renamed = false;
    switch (item->itemType()) {
    // Containers keep their names: the attempt is logged and shown to the user, and no request is
    // sent.
    case ItemTypeContainer: {
        const Error shown = ErrorMessage::errorForRenameDocForbidden();
        itemManager_->createFailedZTLog(folderPath, LogOpTypeRename, newName, item->isDir(), shown);
        showZTAlertWithShowsSuppressionButton(false, kRenameAction, shown);
        return false;
    }
    case ItemTypeDocument:
        renamed = renameNoSyncItem(item, newName, &e);
        break;
    case ItemTypeSync: {
        const qint64 state = item->syncState();
        // Such an item is not on the server yet, so there is nothing to rename there. The new name
        // is stored locally.
        if ((state == SyncStatePendingUpload || state == SyncStateUnsynchronized) && !item->path().isEmpty()) {
            item->setName(newName);
            saveAndCommit(item->managedObjectContext());
            return true;
        }
        // Refused for folders only. A file that is being uploaded goes on to renameSyncItem and is
        // renamed on the server.
        if (state == SyncStateUploading && item->isDir()) {
            itemManager_->createFailedZTLog(folderPath, LogOpTypeRename, newName, true,
                                            ErrorMessage::errorForRenameDocForbidden());
            return false;
        }
        renamed = renameSyncItem(item, newName, &e);
        break;
    }
    default:
        log::line(QStringLiteral("ERROR rename an unknow type item!"));
        return false;
    }
    // Without an error the helper's own answer stands. What follows only turns an error code into
    // the text that is shown and logged.
    if (e.isNull()) return renamed;

    const QString lockUser = e.userInfo().value(kLockUserKey).toString();
    Error shown;
    switch (e.code()) {
    case kErrorCodeOutbox: shown = ErrorMessage::errorForRanameFileOutbox(); break;
    case kErrorCodeUserFrozen: shown = ErrorMessage::errorForRenameUserFrozen(); break;
    case kErrorCodeDocFrozen: shown = ErrorMessage::errorForRenameDocFrozen(); break;
    case kErrorCodeRenameTypeBanned: shown = ErrorMessage::errForRenameFileTypeForbidden(item->name()); break;
    case 403015:
    case kErrorCodeNoRight: shown = ErrorMessage::errorForRenameDocForbidden(); break;
    case kErrorCodeUserNotAuthenticated: shown = ErrorMessage::errorForUserNotAuthenticateRename(); break;
    case kErrorCodeCreatorNotAuthenticated: shown = ErrorMessage::errorForCreateDocNotAuthenticateRename(); break;
    default:
        // The lock message needs the holder's name. A lock error with an empty user therefore
        // falls back to the general text for its code.
        shown = e.code() == kErrorCodeLocked && !lockUser.isEmpty()
                    ? ErrorMessage::errorForLockRenameFile(item->name(), lockUser)
                    : ErrorMessage::errorForErrorList(e);
        break;
    }
    // This code gets an alert that carries the address of the authentication page; the others get
    // a plain one.
    if (e.code() == kErrorCodeUserNotAuthenticated)
        showAuthenticateAlertWithShowsSuppressionButton(false, kRenameAction, authenticatePageURL(), shown);
    else
        showZTAlertWithShowsSuppressionButton(false, kRenameAction, shown);
    itemManager_->createFailedZTLog(folderPath, LogOpTypeRename, newName, item->isDir(), shown);
    // A lock with a known holder skips this call; every other error is passed to quitOnSessionEnd.
    if (!(e.code() == kErrorCodeLocked && !lockUser.isEmpty())) quitOnSessionEnd(e);
    // The caller gets one general error whatever the cause; the precise reason is found only in
    // the alert and the log.
    setError(error, ErrorMessage::errorForForbiden());
    return false;
}

// Either turns the document into a local file without asking the server, or renames it there first
// and in the store second. With that order a refusal leaves the stored name equal to the server's.
bool ZTFileSystemCoordinator::renameSyncItem(const ZTItemPtr& item, const QString& newName, Error* error) {
    setError(error, Error());
    const qint64 state = item->syncState();
    // The temporary-name rule only for a document whose content is on the
    // server: an upload running or an edit not sent yet goes to the server
    // under the new name instead.
    const bool unsent = state == SyncStateUploading || state == SyncStatePendingUpload ||
                        state == SyncStateUnsynchronized;
    if (ZTFileSystemGuard::nameType(newName) == ZTFileSystemGuard::NoSync && !item->isDir() && !unsent) {
        // The note is taken while the item still has its old name and flag. renameNoSyncItem
        // claims it by path when the file gets an ordinary name again. Renames by the Finder are
        // not noted.
        const std::optional<QString> requester = currentPidBundleIdentifier();
        if (requester && *requester != QLatin1String("com.apple.finder")) noteOfficeSave(item, *requester);
        // The record becomes a local file that keeps its content; the
        // server document keeps its name and content.
        item->setName(newName);
        // With this flag the item no longer counts as a server file in fileForm. Its identifier
        // stays, and by it renameNoSyncItem later recognises the document.
        item->setFlag(QStringLiteral("File"));
        if (requester && requester->toLower().contains(QLatin1String("word"))) {
            itemManager_->removeItem(item);
        } else {
            Error e;
            objectstore::Context* context = item->managedObjectContext();
            if (context && context->hasChanges() && !context->save(&e)) setError(error, e);
            itemManager_->saveChanges(&e);
            if (e && error && error->isNull()) *error = e;
        }
        return true;
    }
    Error serverError;
    bool done = false;
    if (folderForm(item))
        done = networking_->requestRenameDirWithDocID(item->identifier(), newName, &serverError);
    else if (fileForm(item))
        done = networking_->requestRenameFileWithDocID(item->identifier(), newName, &serverError);
    else
        return false;
    // A request that fails without a reason is given an error as well, so renameItemAtPath has
    // something to translate for the user.
    if (!done || serverError) {
        setError(error, serverError ? serverError : ErrorMessage::errorForForbiden());
        return false;
    }
    item->setName(newName);
    Error e;
    objectstore::Context* context = item->managedObjectContext();
    if (context && context->hasChanges() && !context->save(&e)) setError(error, e);
    itemManager_->saveChanges(&e);
    if (e && error && error->isNull()) *error = e;
    itemManager_->createZTLogBy(item, LogOpTypeRename, QString(), item->isDir());
    return true;
}

// Has three outcomes: a former server document is restored, a new local file is turned into a
// synced one, or the name changes in the store alone.
bool ZTFileSystemCoordinator::renameNoSyncItem(const ZTItemPtr& item, const QString& newName, Error* error) {
    setError(error, Error());
    const ZTItemPtr parent = item->parent();
    const bool syncedParent = parent && (parent->itemType() & ItemTypeSync) != 0;
    // Only an ordinary name inside a synced folder concerns the server. A temporary name, or a
    // parent that is local or missing, leads to the plain local rename at the end.
    if (syncedParent && ZTFileSystemGuard::nameType(newName) == ZTFileSystemGuard::Ordinary) {
        if (item->entityName() == QLatin1String("ZTItem") && !item->identifier().isEmpty()) {
            // A document whose name was made temporary comes back as the same
            // document (an editor restoring its file after a failed save).
            const QString path = parent->displayPath() + QLatin1Char('/') + newName;
            const std::optional<QVariantMap> entry = claimOfficeSave(path);
            // Has to precede renameSyncItem, where fileForm would reject the flag "File" and the
            // rename would end without a request.
            item->setFlag(QStringLiteral("syncFile"));
            // The note shows that this same document had this very path before. The server still
            // knows it by that name, so only the store is changed; without a match the server is
            // sent the new name.
            if (entry && entry->value(QStringLiteral("docid")).toString() == item->identifier()) {
                item->setName(newName);
                saveAndCommit(item->managedObjectContext());
                return true;
            }
            return renameSyncItem(item, newName, error);
        }
        return renameNoSyncItemToSync(item, parent, newName, error);
    }
    item->setName(newName);
    Error e;
    objectstore::Context* context = item->managedObjectContext();
    if (context && context->hasChanges() && !context->save(&e)) setError(error, e);
    itemManager_->saveChanges(&e);
    if (e && error && error->isNull()) *error = e;
    return true;
}

// ---- moving

int ZTFileSystemCoordinator::showDirLockedMoveAlertWithItem(const QString& folderName) {
    const QString informative = bundle::format(
        bundle::localizedString(QStringLiteral("您确定要移动文件夹 “<%@>” 吗？该文件夹下的某些子文件已被锁定，这些文件无法被移动，所在路径将保留。")),
        {folderName});
    // Starts as the cancel button. Both objects are shared with the callback because it may run
    // after this function has timed out and returned, when references to locals would dangle.
    auto answer = std::make_shared<std::atomic<int>>(kAlertSecondButtonReturn);
    auto done = std::make_shared<std::binary_semaphore>(0);
    presentAlert(AlertRequest::questionAlert(bundle::localizedString(QStringLiteral("提示")), informative,
                                             {bundle::localizedString(QStringLiteral("确定")),
                                              bundle::localizedString(QStringLiteral("取消"))}),
                 [answer, done](const AlertResponse& r) {
                     // Stored before the release, so that the waiting thread reads the real answer
                     // once it wakes.
                     answer->store(r.response);
                     done->release();
                 });
    // The whole volume waits for the answer; without one (no display) the
    // move is cancelled rather than the volume frozen for good.
    if (!done->try_acquire_for(kLockedMoveAnswerTimeout)) return kAlertSecondButtonReturn;
    return answer->load();
}

// Does the server's part only and leaves the parent link alone: true lets moveItemAtPath change
// the parent, false keeps the item where it was.
bool ZTFileSystemCoordinator::moveSyncItem(const ZTItemPtr& item, const ZTItemPtr& parent, Error* error) {
    setError(error, Error());
    const QString parentPath = parent->displayPath();
    if (item->isDir()) {
        Error lockError;
        // Asked before the move, since a folder can hold locked files that will stay behind.
        // Single files skip this and meet a lock only in the answer to the move.
        const std::optional<QVariantMap> info = networking_->requestGetDirLockInfoWithDocID(item->identifier(), &lockError);
        const qint64 code = info ? info->value(QStringLiteral("errcode")).toLongLong() : 0;
        // Covers a failed request, an absent answer and an answer with a code other than 0. A
        // missing errcode reads as 0 and passes.
        if (lockError || !info || code != 0) {
            if (!lockError) lockError = info ? ZTNetworking::errorForFailureAnswer(QJsonObject::fromVariantMap(*info))
                                             : ErrorMessage::errorForForbiden();
            const Error shown = ErrorMessage::errorForErrorList(lockError);
            presentAlert(AlertRequest::systemAlert(shown));
            itemManager_->createFailedZTLog(parentPath, LogOpTypeUpload, item->name(), item->isDir(), shown);
            setError(error, lockError);
            return false;
        }
        if (info->value(QStringLiteral("islocked")).toBool()) {
            // Only the first button continues. The second button and a timeout both count as
            // cancelling.
            if (showDirLockedMoveAlertWithItem(item->name()) != kAlertFirstButtonReturn) {
                setError(error, ErrorMessage::errorForOperationCancel());
                return false;
            }
            log::line(QStringLiteral("开始移动文件夹下有某些文件被锁的文件夹"));
        }
    }
    const qint64 state = item->syncState();
    // Not uploaded yet, so the server knows no document to move; changing the parent in the store
    // is enough.
    if (state == SyncStateUnsynchronized && !item->path().isEmpty()) return true;
    if (state == SyncStatePendingUpload && !item->path().isEmpty()) return true;  // nothing on the server either
    // Refused while the upload runs, because its target folder would change underneath it.
    if (state == SyncStateUploading) {
        itemManager_->createFailedZTLog(parentPath, LogOpTypeUpload, item->name(), item->isDir(),
                                        ErrorMessage::errorForOperateUploadfileForbiden());
        setError(error, ErrorMessage::errorForForbiden());
        return false;
    }
    Error serverError;
    std::optional<QVariantMap> answer;
    if (fileForm(item))
        answer = networking_->moveFileWithDocID(item->identifier(), parent->identifier(), &serverError);
    else if (folderForm(item))
        answer = networking_->moveDirWithDocID(item->identifier(), parent->identifier(), &serverError);
    else
        return false;
    // A delivered answer can still be a refusal: an errcode in it is turned into an error and
    // handled like a failed request.
    if (!serverError && answer && answer->contains(QStringLiteral("errcode")))
        serverError = ZTNetworking::errorForFailureAnswer(QJsonObject::fromVariantMap(*answer));
    if (serverError) {
        const QString lockUser = serverError.userInfo().value(kLockUserKey).toString();
        Error shown;
        switch (serverError.code()) {
        case kErrorCodeOutbox: shown = ErrorMessage::errorForMoveFileOutbox(); break;
        case kErrorCodeUserFrozen: shown = ErrorMessage::errorForMoveUserFrozen(); break;
        case kErrorCodeDocFrozen: shown = ErrorMessage::errorForMoveDocFrozen(); break;
        case kErrorCodeUserNotAuthenticated: shown = ErrorMessage::errForUserNotAuthenticateMove(); break;
        case kErrorCodeCreatorNotAuthenticated: shown = ErrorMessage::errorForCreateDocNotAuthenticateMove(); break;
        default:
            // As with renaming, the lock text is used only when the holder is known; otherwise the
            // general text for the code applies.
            shown = serverError.code() == kErrorCodeLockedMove && !lockUser.isEmpty()
                        ? ErrorMessage::errorForLockMoveFile(item->name(), lockUser)
                        : ErrorMessage::errorForErrorList(serverError);
            break;
        }
        if (serverError.code() == kErrorCodeUserNotAuthenticated)
            showAuthenticateAlertWithShowsSuppressionButton(false, kMoveAction, authenticatePageURL(), shown);
        else
            showZTAlertWithShowsSuppressionButton(false, kMoveAction, shown);
        itemManager_->createFailedZTLog(parentPath, LogOpTypeUpload, item->name(), item->isDir(), shown);
        quitOnSessionEnd(serverError);
        // The caller sees ENOTSUP for any server refusal; the server's own code survives only in
        // the alert and the log.
        setError(error, Error::posix(ENOTSUP));
        return false;
    }
    const QString docid = answer ? answer->value(QStringLiteral("docid")).toString() : QString();
    // Without an identifier in the answer the move counts as failed, and the record keeps its old
    // one.
    if (docid.isEmpty()) return false;
    item->setIdentifier(docid);
    // An upload record that already has an identifier must follow the document, or it would go on
    // naming the previous identifier and folder. Folders and uploads without an identifier are
    // skipped.
    if (const std::shared_ptr<ZTFileUpload> upload = item->ztFileUpload();
        upload && !item->isDir() && !upload->identifier().isEmpty()) {
        upload->setIdentifier(docid);
        upload->setParentDocID(parent->identifier());
    }
    // Commits the new identifier before the caller changes the parent, so it is stored even if a
    // later step fails.
    saveAndCommit(item->managedObjectContext());
    return true;
}

// Neither item is used here. The function exists so that the local move reports success and clears
// the error in the same way as the other kinds of move.
bool ZTFileSystemCoordinator::moveNoSyncItemToParentNoSyncItem(const ZTItemPtr&, const ZTItemPtr&, Error* error) {
    // The dispatcher re-parents and commits; nothing goes to the server.
    setError(error, Error());
    return true;
}
