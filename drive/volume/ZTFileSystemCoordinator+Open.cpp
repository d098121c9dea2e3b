// Open, read, write and close of documents on the volume, and the upload
// trigger of a written document.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/ZTFileHandle.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/NSError+Message.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

using namespace zt;

namespace {

// Serves the file requests of a mounted volume from backing files on local disk, filled from the
// server block by block. An open finds the item, makes or resizes its backing file and binds a
// handle to it; reads then fetch the missing blocks, and writes are prepared, marked as present
// and recorded as a pending upload. A close decides from the handle's behavior whether the
// document is queued for sending. The item's sync state ties these steps together: it tells
// whether the local content counts or may be replaced by the server's. The recorded path spellings
// are shared between requests under a mutex.
constexpr qint64 kUploadRightBit = 0x400;
constexpr qint64 kLockedByOtherBit = 0x1;
constexpr qint64 kNoWriteBit = 0x800;
// A server item is view-only when every bit of its (non-zero) attribute lies
// in one of these masks (bits 24 to 31 are free in each).
constexpr quint64 kViewOnlyMasks[] = {0xFF000005, 0xFF000015, 0xFF000105};
constexpr auto kOwnBadgeDelay = std::chrono::milliseconds(500);
const QString kSyncingBadge = QStringLiteral("syncing");
const QString kUploadAction = QStringLiteral("ZTUpload");

// Tests one bit, so an item whose type carries further bits besides ItemTypeSync still counts as
// server-backed.
bool isServerBacked(const ZTItemPtr& item) { return (item->itemType() & ItemTypeSync) != 0; }

// States in which the backing file holds the content that counts. Code that would reset or refetch
// a document asks this first, since a reset in one of them would lose local edits.
bool heldState(qint64 state) {
    return state == SyncStateUploading || state == SyncStateLocal || state == SyncStatePendingUpload ||
           state == SyncStateUnsynchronized;
}

// QFileInfo::isFile() follows symbolic links, so a link to a file would pass without the separate
// isSymLink() test.
bool isRegularFile(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && !info.isSymLink();
}

// Size of the backing file; 0 when nothing (or no regular file) is there.
qint64 backingSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() ? info.size() : 0;
}

// Prefers the open descriptor and falls back to the path when there is no writable handle. Both
// calls keep the bytes below the new size and fill any growth with zeros, so a correct size says
// nothing about whether the content is valid; that is the cache record's task.
bool resize(const std::shared_ptr<ZTFileHandle>& handle, const QString& path, qint64 size) {
    if (handle && handle->hasFileHandle() && handle->isWritable()) {
        // A signal can interrupt ftruncate, so EINTR means try again; any other errno is a real
        // failure.
        while (::ftruncate(handle->fileDescriptor(), off_t(size)) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    return !path.isEmpty() && ::truncate(path.toUtf8().constData(), off_t(size)) == 0;
}

}  // namespace

// Attribute 0 carries no restriction and is answered first, because it would fit every mask.
// Example: 0x11 leaves nothing outside 0xFF000015 and is view-only. 0x110 leaves 0x110, 0x100 and
// 0x10 outside the three masks in turn, so it is not. A set bit above bit 31 lies outside all
// masks.
bool ZTFileSystemCoordinator::isViewOnlyAttribute(qint64 attrbute) {
    if (attrbute == 0) return false;
    for (const quint64 mask : kViewOnlyMasks)
        if ((quint64(attrbute) & ~mask) == 0) return true;
    return false;
}

// True when the blocks on disk cannot belong to the item's current revision: no record, a record
// of another revision, or a record without a bitmap. Held states answer false before the record is
// looked at, because local edits need not match any server revision.
bool ZTFileSystemCoordinator::contentOfRevisionMissing(const ZTItemPtr& item) {
    if (!isServerBacked(item) || item->isDir() || heldState(item->syncState())) return false;
    const std::shared_ptr<ZTFileCache> record = item->ztFileCache();
    return !record || record->cRev() != item->rev() || record->bitmap().isEmpty();
}

// Turns the backing file into an empty shell of the current revision: right size, fresh cache
// record, nothing counted as downloaded. The record is saved before the kernel's caches are
// dropped, so a read arriving afterwards already finds the new state. A failed resize is only
// logged.
void ZTFileSystemCoordinator::resetBackingFile(const ZTItemPtr& item, const std::shared_ptr<ZTFileHandle>& handle) {
    objectstore::Context* context = item->managedObjectContext();
    item->setIfDownload(false);
    if (!resize(handle, item->backupPath(), item->size()))
        log::line(QStringLiteral("volume: resizing the backing file of %1 failed").arg(item->displayPath()));
    ZTFileCacheManager::sharedInstance()->makeFileCacheInitValue(QStringLiteral("0"), item, context);
    saveAndCommit(context);
    // The kernel may still hold pages and the size of the previous revision,
    // under each spelling it knows: the first read must see the new ones.
    fs::UserFileSystem::dropPageCacheOfCurrentOpen();
    // With no other spelling recorded, otherSpellings returns an empty list without the display
    // path, which is why that path is added here.
    QStringList spellings = otherSpellings(item, QString());
    spellings.prepend(item->displayPath());
    fs::UserFileSystem::invalidateBeforeReply(spellings);
}

// Silent test for whether a change may be sent at all; uploadFile1 repeats the flag and right
// checks with a log line or alert for each refusal. Attribute 0 allows the upload, any other value
// needs bit 0x400: 0x405 passes, 0x5 does not.
bool ZTFileSystemCoordinator::isUploadable(const ZTItemPtr& item) {
    if (!item || item->entityName() != QLatin1String("ZTItem") || item->isDir()) return false;
    const QString flag = item->flag();
    if (flag != QLatin1String("syncFile") && flag != QLatin1String("syncEntry")) return false;
    const qint64 attrbute = item->attrbute();
    return attrbute == 0 || (attrbute & kUploadRightBit) != 0;
}

// A given path wins. Without one, the object ID that the open stored in the handle leads back to
// the item, looked up in this coordinator's own context. The result is null when neither leads to
// a ZTItem, and callers must check for that.
ZTItemPtr ZTFileSystemCoordinator::itemOfRequest(const QString& path, const std::shared_ptr<ZTFileHandle>& handle) {
    if (!itemManager_) return nullptr;
    if (!path.isEmpty()) return itemManager_->itemWithDisplayPath(path);
    if (!handle || handle->objectID().isNull()) return nullptr;
    objectstore::Context* context = managedObjectContext();
    return context ? std::dynamic_pointer_cast<ZTItem>(context->object(handle->objectID())) : nullptr;
}

// Remembers a path that reached the item but differs from its display path, so that later changes
// can be invalidated under that name too. The list is bounded: when full, the spelling recorded
// first is dropped. Seeing a known spelling again does not move it to the end.
void ZTFileSystemCoordinator::noteSpelling(const ZTItemPtr& item, const QString& path) {
    if (!item || path.isEmpty() || path == item->displayPath()) return;
    std::lock_guard l(spellingsMutex_);
    QStringList& known = spellings_[item->objectID()];
    if (known.contains(path)) return;
    if (known.size() >= kMaxSpellingsPerItem) known.removeFirst();
    known.append(path);
}

// Returns the names under which the item is known, except the one given. Example: with "A" and "b"
// recorded and "D" as display path, asking for "b" gives "A" and "D". The list is copied under the
// lock and edited after it is released.
QStringList ZTFileSystemCoordinator::otherSpellings(const ZTItemPtr& item, const QString& path) {
    QStringList out;
    if (!item) return out;
    {
        std::lock_guard l(spellingsMutex_);
        const auto it = spellings_.constFind(item->objectID());
        if (it == spellings_.constEnd()) return out;
        out = *it;
    }
    // The document's own spelling is a node of the kernel's as well.
    out.append(item->displayPath());
    out.removeAll(path);
    out.removeDuplicates();
    return out;
}

// Invalidation comes before the upload checks, because a change to a document that is never sent
// must still show under its other spellings. The spelling written through is left out.
void ZTFileSystemCoordinator::recordLocalChange(const ZTItemPtr& item, const QString& viaPath) {
    if (!item) return;
    noteLocalChange();
    fs::UserFileSystem::invalidateBeforeReply(otherSpellings(item, viaPath));
    if (!isServerBacked(item) || !isUploadable(item)) return;
    const qint64 state = item->syncState();
    const bool pending = state == SyncStatePendingUpload || state == SyncStateUploading;
    const std::shared_ptr<ZTFileUpload> record = item->ztFileUpload();
    // Each write request gets here, so a document with an active record that already asks for an
    // upload needs no further state change or save.
    if (pending && record && record->needUpload() && record->status() == TransferStatusActive) return;
    // An upload that runs keeps its state; the record asks for one more.
    if (state != SyncStateUploading) item->setSyncState(SyncStatePendingUpload);
    // Saving here covers the case where the call returns false, so that the state set above is
    // still stored.
    if (!ZTFileCacheManager::getNewZTFileUploadWithZTItem(item, itemManager_)) saveAndCommit(item->managedObjectContext());
}

// Two steps: the item's context is saved if it has changes, then the item manager saves its own. A
// failed save is logged and does not stop the second step.
void ZTFileSystemCoordinator::saveAndCommit(objectstore::Context* context) {
    if (context && context->hasChanges()) {
        Error e;
        if (!context->save(&e)) log::line(QStringLiteral("volume: saving: %1").arg(e.toString()));
    }
    if (itemManager_) itemManager_->saveChanges();
}

// A null result with no error means that the volume has no such item or no handle could be made.
// The backing path must be settled before the handle is opened, and the handle must exist before a
// reset, which resizes through it if it is writable.
std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::openFileAtPath1(const QString& path, quint64 behavior,
                                                                       Error* error, int accessMode) {
    setError(error, Error());
    if (!itemManager_) return nullptr;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    if (!item) return nullptr;
    objectstore::Context* context = item->managedObjectContext();
    const bool serverBacked = isServerBacked(item);

    // A missing backing file is made anew, in the persistent folder for server-backed items and in
    // the temporary one for the rest. If that fails, the old path stays and the open goes on with
    // it.
    if (!QFileInfo::exists(item->backupPath())) {
        const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager();
        const QString made =
            folders ? ZTBackupManager::renderFileWithKey(path, serverBacked ? folders->persistentFolder()
                                                                            : folders->temporaryFolder())
                    : QString();
        if (made.isEmpty())
            log::line(QStringLiteral("volume: no backing file could be made for %1").arg(path));
        else
            item->setBackupPath(made);
    }

    std::shared_ptr<ZTFileHandle> handle = ZTFileHandle::fileHandleWithPath(item->backupPath(), behavior, accessMode);
    // Requests that come without a path find their item through this ID.
    if (handle) handle->setObjectID(item->objectID());
    noteSpelling(item, path);
    if (!serverBacked) return handle;

    if (isViewOnlyAttribute(item->attrbute())) {
        log::line(QStringLiteral("Can not open:%1,file view only auth").arg(path));
        setError(error, Error::posix(EACCES));
        return handle;
    }
    if (item->backupPath().isEmpty()) log::line(QStringLiteral("ERROR backupPath.length == 0! %1").arg(path));

    const qint64 state = item->syncState();
    // Held content is opened as it stands, apart from the two repairs below, and never falls
    // through to the revision check at the end.
    if (heldState(state)) {
        if (handle && isRegularFile(item->backupPath())) {
            // An emptied backing file of a synchronized document is a cache
            // that was cleared: size it again and fetch its blocks on reads.
            if (state == SyncStateLocal && backingSize(item->backupPath()) == 0 && item->size() > 0)
                resetBackingFile(item, handle);
            // A change recorded before all blocks were fetched (its close never
            // came): fetch them now, so that the waiting upload can be sent.
            if (state == SyncStatePendingUpload && item->ztFileUpload() &&
                !ZTFileCacheManager::contentComplete(item)) {
                // A failed fetch does not fail the open: the document stays usable, and only the
                // waiting upload is not started from here.
                Error e;
                if (ZTFileCacheManager::sharedInstance()->downloadMissingBlocksWithItem(item, &e))
                    ZTFileCacheManager::sharedInstance()->resfreshUploadFile();
                else
                    log::line(QStringLiteral("open: %1 keeps blocks of its edited revision unfetched: %2")
                                  .arg(path, e.toString()));
            }
            return handle;
        }
        // Something else sits at the backing path: the content is not held.
        item->setSyncState(SyncStateRemote);
        // The bitmap file goes first, as its path is known only from the record. Without a record
        // and in the remote state, a later open counts the content as missing and resets the
        // backing file.
        if (const std::shared_ptr<ZTFileCache> record = item->ztFileCache()) {
            if (!record->bitmap().isEmpty()) QFile::remove(record->bitmap());
            if (context) context->deleteObject(record);
        }
        saveAndCommit(context);
        setError(error, Error::posix(ENOENT));
        return nullptr;
    }

    // No cache record, or one of an older revision: nothing of this revision
    // is held. The open never downloads; the reads fetch what they need.
    if (contentOfRevisionMissing(item)) resetBackingFile(item, handle);
    return handle;
}

// Makes sure the requested range is in the backing file; it does not return the bytes itself. True
// means nothing was missing or the fetch worked, and that includes items that have nothing to
// fetch.
bool ZTFileSystemCoordinator::readFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle,
                                             size_t size, off_t offset, Error* error) {
    setError(error, Error());
    if (!itemManager_ || size == 0) return true;
    const ZTItemPtr item = itemOfRequest(path, handle);
    if (!item || item->size() < 1 || !isServerBacked(item)) return true;
    // A held document without a cache record has only local content.
    if (!item->ztFileCache() && heldState(item->syncState())) return true;
    ZTFileCacheManager& cache = *ZTFileCacheManager::sharedInstance();
    // A reader going through the document gets windows of up to 4 MiB per
    // request instead of one per kernel read (128 KiB); present blocks in a
    // window are never written over.
    const qint64 window = handle ? handle->fetchWindow(offset, size) : qint64(size);
    ZTByteSpan missing = cache.checkStatusAndGetSize(quint64(size), qint64(offset), item);
    // Reading ahead is tried only when the request itself lacks something. The wider span must
    // start at the same offset, or it could skip the gap this read waits for. Example: a read of
    // 131072 bytes at 0 lacks all of them; if a 4194304-byte window is missing from 0 as well, one
    // fetch covers it.
    if (missing.length >= 1 && window > qint64(size)) {
        const ZTByteSpan ahead = cache.checkStatusAndGetSize(quint64(window), qint64(offset), item);
        if (ahead.offset == missing.offset && ahead.length > missing.length) missing = ahead;
    }
    if (missing.length < 1) return true;
    Error e;
    cache.downloadBlockWithItem(item, quint64(missing.length), missing.offset, &e);
    // The error object decides, not the return value. Letting the read go on would hand out zeros
    // or bytes of an earlier revision from the resized file.
    if (e) {
        setError(error, e);
        return false;
    }
    return true;
}

// Counterpart of didWriteFileAtPath for the time before the bytes land. Without a cache record no
// blocks are tracked, so there is nothing to prepare and the write may go on.
bool ZTFileSystemCoordinator::prepareWriteFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle,
                                                     size_t size, off_t offset, Error* error) {
    setError(error, Error());
    if (!itemManager_ || size == 0) return true;
    const ZTItemPtr item = itemOfRequest(path, handle);
    if (!item || !isServerBacked(item) || !item->ztFileCache()) return true;
    return ZTFileCacheManager::sharedInstance()->prepareWriteWithItem(item, quint64(size), qint64(offset), error);
}

void ZTFileSystemCoordinator::didWriteFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle,
                                                 size_t size, off_t offset) {
    if (!itemManager_ || size == 0) return;
    const ZTItemPtr item = itemOfRequest(path, handle);
    if (!item) return;
    // Written blocks are marked before the change is recorded. A block left unmarked would count
    // as missing, and a later fetch could put server content over the user's bytes.
    if (isServerBacked(item) && item->ztFileCache())
        ZTFileCacheManager::sharedInstance()->markWrittenWithItem(item, quint64(size), qint64(offset));
    recordLocalChange(item, path);
}

// Queues an upload only where the handle's behavior calls for one. The handle is required even
// when a path is given, because it knows the behavior and whether anything was written.
void ZTFileSystemCoordinator::closeFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle) {
    if (!handle) log::line(QStringLiteral("WARRING: Close nil handle."));
    if (!itemManager_ || !handle) return;
    const ZTItemPtr item = itemOfRequest(path, handle);
    if (!item || item->entityName() != QLatin1String("ZTItem")) return;
    bool due = false;
    switch (handle->behavior()) {
    case ZTFileHandle::BehaviorWriteOnly:
        due = handle->written();
        break;
    case ZTFileHandle::BehaviorUpdate:
        // The suffix is the part after the last dot: "a.xls" is not sent on this close, "a.xlsx"
        // is. The change to the former was still recorded by the write.
        due = handle->written() && QFileInfo(item->name()).suffix() != QLatin1String("xls");
        break;
    case ZTFileHandle::BehaviorCreated:
        // A new file is due even without a write; uploadFile1 then turns it down if it is still
        // empty and unknown to the server.
        due = true;
        break;
    default:
        break;
    }
    if (due) uploadFile1(item);
}

// True means queued, not sent. All refusals come before the first state change, so a refused
// document keeps the state it had.
bool ZTFileSystemCoordinator::uploadFile1(const ZTItemPtr& item) {
    if (!item) return false;
    const QString path = item->displayPath();
    // An empty document the server does not have yet is not sent; a server
    // document the user emptied is, or the server's old content would come
    // back over the truncation.
    if (!isRegularFile(item->backupPath())) return false;
    const bool onServer = !item->identifier().isEmpty() && item->path().isNull();
    // Example: an empty backing file of a server document in SyncStatePendingUpload passes, since
    // the user emptied it. In a state that is not held the emptiness may only mean that nothing
    // was fetched, and sending it would wipe the server's content.
    if (backingSize(item->backupPath()) == 0 && (!onServer || !heldState(item->syncState()))) return false;

    // Only what the transfer engine will take is marked as uploading;
    // anything else would stay "syncing" for good.
    const QString flag = item->flag();
    if (flag != QLatin1String("syncFile") && flag != QLatin1String("syncEntry")) {
        log::line(QStringLiteral("upload: %1 is not a synchronized file (%2)").arg(path, flag));
        return false;
    }
    const qint64 attrbute = item->attrbute();
    if (attrbute != 0 && (attrbute & kUploadRightBit) == 0) {
        log::line(QStringLiteral("upload: no upload right for %1").arg(path));
        showZTAlertWithShowsSuppressionButton(false, kUploadAction,
                                              ErrorMessage::errorForBadPermissionsName(item->name()));
        return false;
    }
    // The upload sends the whole backing file: blocks never fetched would go
    // to the server as zeros.
    if (item->ztFileCache()) {
        Error e;
        if (!ZTFileCacheManager::sharedInstance()->downloadMissingBlocksWithItem(item, &e)) {
            log::line(QStringLiteral("upload: %1 not queued, its content is incomplete: %2")
                          .arg(path, e ? e.toString() : QStringLiteral("blocks missing")));
            return false;
        }
    }

    item->setSyncState(SyncStateUploading);
    // The block runs later on the main queue and therefore captures the path by value, not the
    // item.
    dispatch::after(kOwnBadgeDelay, dispatch::mainQueue(),
                    [path] { ZTBadgePusher::tellFinderSyncTheFileBadge(path, kSyncingBadge); });
    QString folder = path;
    // Marks the folders above the document as uploading, nearest first. If "/a/b/c.txt" has four
    // components, the loop visits "/a/b" and "/a" and stops before the root. The minimum length of
    // 1 keeps "/" from becoming an empty path.
    for (qsizetype n = ZTItem::pathComponents(path).size(); n > 2; --n) {
        folder = folder.left(qMax<qsizetype>(folder.lastIndexOf(QLatin1Char('/')), 1));
        const ZTItemPtr ancestor = itemManager_->itemWithDisplayPath(folder);
        // A folder that is already marked is skipped, but the walk goes on, since one further up
        // may not be marked yet.
        if (!ancestor || ancestor->syncState() == SyncStateUploading) continue;
        ancestor->setSyncState(SyncStateUploading);
        ZTBadgePusher::tellFinderSyncTheFileBadge(folder, kSyncingBadge);
    }
    if (!ZTFileCacheManager::getNewZTFileUploadWithZTItem(item, itemManager_)) saveAndCommit(item->managedObjectContext());
    // Started only after the upload record and states are stored, and on the upload queue, so the
    // close does not wait for the transfer.
    ZTFileCacheManager::sharedInstance()->uploadQueue().async([] { ZTFileCacheManager::sharedInstance()->getIsUploadingAndStartUpload(); });

    if (const std::shared_ptr<ZTTaskManagerWC> window = ZTTaskManagerWC::current()) {
        // The window works on the main queue with the main context, so only the object ID is
        // handed over and the item is looked up there again.
        const objectstore::ObjectId id = item->objectID();
        ZTItemManager* items = itemManager_;
        dispatch::mainQueue().async([window, id, items] {
            if (!window->uploadingViewVisible()) return;
            objectstore::Context* main = items->managedObjectContext();
            window->addTheUploadingCell(main ? std::dynamic_pointer_cast<ZTItem>(main->object(id)) : nullptr);
        });
    }
    return true;
}

// Either bit refuses the write: 0x400 passes, while 0x401 and 0xC00 do not. An unknown path is
// refused as well.
bool ZTFileSystemCoordinator::checkWriteAuth(const QString& path) {
    if (!itemManager_) return false;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    return item && (item->attrbute() & (kLockedByOtherBit | kNoWriteBit)) == 0;
}
