// Attributes of items and of the volume, backing paths, and the volume
// operations that are not served yet.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTItemManager.h"
#include "drive/volume/ZTFileHandle.h"
#include "platform/fs/FileAttributes.h"
#include "platform/log/Log.h"

#include <QFile>

using namespace zt;

namespace {

const QString kArchiveLibraries = QStringLiteral("/ArchiveLibraries.localized");
constexpr int kReadOnly = 0400;
constexpr int kReadWrite = 0644;

// True for an item of exactly the plain entity (server items and local items
// made in synced folders), not one of its sub-entities.
bool isPlainItem(const ZTItemPtr& item) { return item && item->entityName() == QLatin1String("ZTItem"); }

}  // namespace

std::optional<QVariantMap> ZTFileSystemCoordinator::attributesOfItemAtPath(const QString& path, Error* error) {
    if (!itemManager_) return std::nullopt;
    const ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    if (!item) return std::nullopt;

    Error kept;
    QVariantMap attributes;
    if (const auto own = fs::attributesOfPath(item->backupPath(), &kept)) attributes = *own;
    // A folder whose backing folder is missing must still be listed as one.
    if (!attributes.contains(fs::kFileType))
        attributes.insert(fs::kFileType, item->isDir() ? fs::kFileTypeDirectory : fs::kFileTypeRegular);
    attributes.insert(fs::kFileGroupOwnerAccountName, QStringLiteral("wheel"));

    if (isPlainItem(item)) {
        if (item->isDir() && item->modifiedTime() > 0)
            attributes.insert(fs::kFileModificationDate, ZTItem::timestampToTime(item->modifiedTime()));
        else if (!item->timeStamp() && item->clientTime() >= 1)
            attributes.insert(fs::kFileModificationDate, ZTItem::timestampToTime(item->clientTime()));

        if (!item->isDir()) {
            if (attributes.value(fs::kFileSize).toLongLong() == 0 && item->size() >= 1 &&
                item->syncState() != SyncStateLocal)
                attributes.insert(fs::kFileSize, item->size());
            const bool lockedByOther = (item->attrbute() & 0x1) != 0;
            const bool archived = path.startsWith(kArchiveLibraries) && item->syncState() != SyncStatePendingUpload;
            if (lockedByOther || archived) {
                attributes.insert(fs::kFilePosixPermissions, kReadOnly);
            } else if ((attributes.value(fs::kFilePosixPermissions).toInt() & 07777) == kReadOnly) {
                attributes.insert(fs::kFilePosixPermissions, kReadWrite);
                if (!QFile::setPermissions(item->backupPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                                   QFile::ReadGroup | QFile::ReadOther))
                    kept = Error::posix(EACCES);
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

// ---- not served yet

bool ZTFileSystemCoordinator::refuse(const char* operation, const QString& path, Error* error) const {
    log::line(QStringLiteral("volume: %1 of %2 is not served yet").arg(QLatin1String(operation), path));
    setError(error, Error::posix(EPERM));
    return false;
}

std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::openFileAtPath1(const QString& path, quint64, Error* error) {
    refuse("open", path, error);
    return nullptr;
}

bool ZTFileSystemCoordinator::readFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>&, size_t,
                                             off_t, Error* error) {
    return refuse("read", path, error);
}

void ZTFileSystemCoordinator::closeFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>&) {
    log::line(QStringLiteral("volume: close of %1 is not served yet").arg(path));
}

bool ZTFileSystemCoordinator::createDirectoryAtPath(const QString& path, const QVariantMap&, Error* error) {
    return refuse("folder creation", path, error);
}

std::shared_ptr<ZTFileHandle> ZTFileSystemCoordinator::createFileAtPath(const QString& path, const QVariantMap&,
                                                                        Error* error) {
    refuse("file creation", path, error);
    return nullptr;
}

bool ZTFileSystemCoordinator::moveItemAtPath(const QString& source, const QString& destination, Error* error) {
    return refuse("move", source + QStringLiteral(" -> ") + destination, error);
}

bool ZTFileSystemCoordinator::removeDirectoryAtPath(const QString& path, Error* error) {
    return refuse("folder removal", path, error);
}

bool ZTFileSystemCoordinator::removeItemAtPath(const QString& path, Error* error) {
    return refuse("removal", path, error);
}

bool ZTFileSystemCoordinator::exchangeDataAtPath(const QString& path1, const QString& path2, Error* error) {
    return refuse("data exchange", path1 + QStringLiteral(" <-> ") + path2, error);
}

bool ZTFileSystemCoordinator::setAttributesOfItemAtPath(const QVariantMap&, const QString& path, Error* error) {
    return refuse("attribute change", path, error);
}

void ZTFileSystemCoordinator::addFileVersionAtPreAlloc(const QString& path) {
    log::line(QStringLiteral("volume: revision hand-over of %1 is not served yet").arg(path));
}
