// Attributes of items and of the volume, backing paths, data exchange and
// preallocation.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/ZTFileHandle.h"
#include "platform/fs/FileAttributes.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;

namespace {

const QString kArchiveLibraries = QStringLiteral("/ArchiveLibraries.localized");
constexpr int kReadOnly = 0400;
constexpr int kReadWrite = 0644;

// True for an item of exactly the plain entity (server items and local items
// made in synced folders), not one of its sub-entities.
bool isPlainItem(const ZTItemPtr& item) { return item && item->entityName() == QLatin1String("ZTItem"); }

constexpr qint64 kExchangeRightBit = 0x400;

// A server document whose blocks are tracked by the block cache.
bool hasBlockCache(const ZTItemPtr& item) {
    return item && (item->itemType() & ItemTypeSync) != 0 && item->ztFileCache() != nullptr;
}

struct timespec timespecOf(const QVariant& value) {
    struct timespec t {};
    if (!value.isValid()) {
        t.tv_nsec = UTIME_OMIT;
        return t;
    }
    const qint64 ms = value.toDateTime().toMSecsSinceEpoch();
    t.tv_sec = time_t(ms / 1000);
    t.tv_nsec = long(ms % 1000) * 1000000L;
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        t.tv_sec -= 1;
    }
    return t;
}

}  // namespace

// After the backing file of a cached document changed as a whole (truncated,
// exchanged), its bytes are the document's: no block may be fetched over
// them any more. The state is the change's (recordLocalChange), never
// "synchronized": the server does not have these bytes.
void ZTFileSystemCoordinator::markContentHeld(const ZTItemPtr& item) {
    objectstore::Context* context = item->managedObjectContext();
    ZTFileCacheManager::sharedInstance()->makeFileCacheInitValue1(QStringLiteral("1"), item, context);
    saveAndCommit(context);
}

namespace {

bool heldState(qint64 state) {
    return state == SyncStateUploading || state == SyncStateLocal || state == SyncStatePendingUpload ||
           state == SyncStateUnsynchronized;
}

}  // namespace

std::optional<QVariantMap> ZTFileSystemCoordinator::attributesOfItemAtPath(const QString& path, Error* error) {
    if (!itemManager_) return std::nullopt;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    if (!item) return std::nullopt;
    return attributesOfItem(item, path, error);
}

QVariantMap ZTFileSystemCoordinator::attributesOfItem(const ZTItemPtr& item, const QString& path, Error* error) {
    if (!item->isDir()) noteSpelling(item, path);

    Error kept;
    QVariantMap attributes;
    if (const auto own = fs::attributesOfPath(item->backupPath(), &kept)) attributes = *own;
    // A folder whose backing folder is missing must still be listed as one.
    if (!attributes.contains(fs::kFileType))
        attributes.insert(fs::kFileType, item->isDir() ? fs::kFileTypeDirectory : fs::kFileTypeRegular);
    attributes.insert(fs::kFileGroupOwnerAccountName, QStringLiteral("wheel"));

    if (isPlainItem(item)) {
        // A local change not yet on the server shows the backing file's own
        // time: the kernel tells changed content by it.
        const bool changedHere = item->syncState() == SyncStatePendingUpload;
        if (item->isDir() && item->modifiedTime() > 0)
            attributes.insert(fs::kFileModificationDate, ZTItem::timestampToTime(item->modifiedTime()));
        else if (!item->timeStamp() && !changedHere && item->clientTime() >= 1)
            attributes.insert(fs::kFileModificationDate, ZTItem::timestampToTime(item->clientTime()));

        if (!item->isDir()) {
            // While the content is not held the server size is the document's:
            // the backing file may be empty or still hold an older revision.
            // Held content (an emptied local copy too) is the document's own.
            if (!heldState(item->syncState()) && item->size() >= 0) attributes.insert(fs::kFileSize, item->size());
            const bool lockedByOther = (item->attrbute() & 0x1) != 0;
            const bool archived = path.startsWith(kArchiveLibraries) && item->syncState() != SyncStatePendingUpload;
            if (lockedByOther || archived) {
                attributes.insert(fs::kFilePosixPermissions, kReadOnly);
            } else if ((attributes.value(fs::kFilePosixPermissions).toInt() & 07777) == kReadOnly) {
                attributes.insert(fs::kFilePosixPermissions, kReadWrite);
                // Only the mode is written back; its failure never fails the request.
                if (::chmod(item->backupPath().toUtf8().constData(), kReadWrite) != 0)
                    log::line(QStringLiteral("volume: mode of the backing file of %1 not changed: %2")
                                  .arg(path, QString::fromLocal8Bit(strerror(errno))));
            }
        }
    }
    setError(error, kept);
    return attributes;
}

std::optional<QVariantMap> ZTFileSystemCoordinator::fileSystemAttribute() const {
    return fs::attributesOfFileSystem(QStringLiteral("/"));
}

QString ZTFileSystemCoordinator::backupPathWithDisplayPath(const QString& path) {
    if (!itemManager_) return {};
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    return item ? item->backupPath() : QString();
}

bool ZTFileSystemCoordinator::setAttributesOfItemAtPath(const QVariantMap& attributes, const QString& path,
                                                        Error* error, const std::shared_ptr<ZTFileHandle>& handle) {
    if (!itemManager_) return false;
    const ZTItemPtr item = itemOfRequest(path, handle);
    if (!item) return false;
    const QByteArray backing = item->backupPath().toUtf8();

    if (attributes.contains(fs::kFileSize)) {
        const qint64 size = attributes.value(fs::kFileSize).toLongLong();
        if (size < 0) {
            setError(error, Error::posix(EINVAL));
            return false;
        }
        // The bytes that stay must be the document's, not zeros of blocks
        // never fetched; afterwards nothing is fetched over the new content.
        if (contentOfRevisionMissing(item)) resetBackingFile(item, nullptr);
        const bool cached = hasBlockCache(item);
        Error fetchError;
        if (cached && !ZTFileCacheManager::sharedInstance()->downloadMissingBlocksBelowWithItem(item, size, &fetchError)) {
            setError(error, fetchError ? fetchError : Error::posix(EIO));
            return false;
        }
        if (::truncate(backing.constData(), off_t(size)) != 0) {
            setError(error, Error::posix(errno));
            return false;
        }
        if (cached) markContentHeld(item);
        recordLocalChange(item, path);
        // Through an open the close uploads; a truncate by path has no close.
        if (handle)
            handle->setWritten(true);
        else if (isUploadable(item) && (item->itemType() & ItemTypeSync) != 0)
            uploadFile1(item);
    }
    if (attributes.contains(fs::kFilePosixPermissions)) {
        if (::chmod(backing.constData(), mode_t(attributes.value(fs::kFilePosixPermissions).toInt() & 07777)) != 0) {
            setError(error, Error::posix(errno));
            return false;
        }
    }
    if (attributes.contains(fs::kFileOwnerAccountID) || attributes.contains(fs::kFileGroupOwnerAccountID)) {
        const uid_t uid = attributes.contains(fs::kFileOwnerAccountID)
                              ? uid_t(attributes.value(fs::kFileOwnerAccountID).toUInt())
                              : uid_t(-1);
        const gid_t gid = attributes.contains(fs::kFileGroupOwnerAccountID)
                              ? gid_t(attributes.value(fs::kFileGroupOwnerAccountID).toUInt())
                              : gid_t(-1);
        if (::lchown(backing.constData(), uid, gid) != 0) {
            setError(error, Error::posix(errno));
            return false;
        }
    }
    if (attributes.contains(fs::kFileModificationDate) || attributes.contains(fs::kFileAccessDate)) {
        const struct timespec times[2] = {timespecOf(attributes.value(fs::kFileAccessDate)),
                                          timespecOf(attributes.value(fs::kFileModificationDate))};
        if (::utimensat(AT_FDCWD, backing.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            setError(error, Error::posix(errno));
            return false;
        }
    }
    return true;
}

bool ZTFileSystemCoordinator::exchangeDataAtPath(const QString& path1, const QString& path2, Error* error) {
    if (!itemManager_) return false;
    const ZTItemPtr first = itemManager_->itemWithDisplayPath(path1);
    const ZTItemPtr second = itemManager_->itemWithDisplayPath(path2);
    if (!first || !second) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    if ((first->attrbute() & kExchangeRightBit) == 0) {
        setError(error, Error::posix(EACCES));
        return false;
    }
    // The other side's content changes too: a server document that could not
    // be uploaded would get its server bytes back at the next revision.
    if ((second->itemType() & ItemTypeSync) != 0 && !second->identifier().isEmpty() && second->path().isNull() &&
        second->attrbute() != 0 && (second->attrbute() & kExchangeRightBit) == 0) {
        setError(error, Error::posix(EACCES));
        return false;
    }
    // Each backing file must hold its whole document before the contents
    // change places: blocks fetched later would land in the other file.
    for (const ZTItemPtr& item : {first, second}) {
        if (contentOfRevisionMissing(item)) resetBackingFile(item, nullptr);
        if (!hasBlockCache(item)) continue;
        Error e;
        if (!ZTFileCacheManager::sharedInstance()->downloadMissingBlocksWithItem(item, &e)) {
            setError(error, e ? e : Error::posix(EIO));
            return false;
        }
    }
    if (::renameat2(AT_FDCWD, first->backupPath().toUtf8().constData(), AT_FDCWD,
                    second->backupPath().toUtf8().constData(), RENAME_EXCHANGE) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    for (const ZTItemPtr& item : {first, second}) {
        if (hasBlockCache(item)) markContentHeld(item);
        recordLocalChange(item, item == first ? path1 : path2);
    }
    for (const ZTItemPtr& item : {first, second})
        if (isUploadable(item) && (item->itemType() & ItemTypeSync) != 0) uploadFile1(item);
    return true;
}

void ZTFileSystemCoordinator::addFileVersionAtPreAlloc(const QString& path) {
    if (!itemManager_) return;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    if (item) {
        const QString requester = currentPidBundleIdentifier().value_or(QString());
        std::lock_guard l(officeMutex_);
        for (qsizetype i = 0; !requester.isEmpty() && i < syncFileBecameNosync_.size(); ++i) {
            const QVariantMap& entry = syncFileBecameNosync_.at(i);
            if (entry.value(QStringLiteral("path")).toString() != path ||
                entry.value(QStringLiteral("bundleIdentifer")).toString() != requester)
                continue;
            item->setRev(entry.value(QStringLiteral("rev")).toString());
            syncFileBecameNosync_.removeAt(i);
            break;
        }
    }
    saveAndCommit(item ? item->managedObjectContext() : managedObjectContext());
}
