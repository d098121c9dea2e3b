#pragma once
// Attribute dictionaries of items and of the file system, as the volume's
// delegate hands them to the file-system layer, and their conversion to and
// from struct stat / struct statvfs.
//
// Item keys and value types:
//   kFileType                    QString: kFileTypeRegular, kFileTypeDirectory or
//                                kFileTypeSymbolicLink (missing = regular)
//   kFileSize                    qint64 bytes
//   kFilePosixPermissions        int, the 07777 bits
//   kFileModificationDate        QDateTime
//   kFileAccessDate              QDateTime (missing = the modification date)
//   kFileCreationDate            QDateTime
//   kFileOwnerAccountID          uint uid
//   kFileGroupOwnerAccountID     uint gid
//   kFileGroupOwnerAccountName   QString; wins over the id. "wheel" is gid 0
//                                (Debian has no such group); an unknown name
//                                falls back to the id, then to our own gid.
//   kFileReferenceCount          qint64 link count
//   kFileSystemFileNumber        quint64 inode number of the backing entry (informative)
// A missing owner is the serving process's uid/gid.
//
// File-system keys: kFileSystemSize, kFileSystemFreeSize (bytes),
// kFileSystemNodes, kFileSystemFreeNodes (counts), all qint64. The volume
// capability keys are accepted and ignored: Linux has no such notion.

#include "platform/core/Error.h"

#include <QString>
#include <QVariantMap>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace zt::fs {

inline const QString kFileType = QStringLiteral("NSFileType");
inline const QString kFileTypeRegular = QStringLiteral("NSFileTypeRegular");
inline const QString kFileTypeDirectory = QStringLiteral("NSFileTypeDirectory");
inline const QString kFileTypeSymbolicLink = QStringLiteral("NSFileTypeSymbolicLink");
inline const QString kFileSize = QStringLiteral("NSFileSize");
inline const QString kFilePosixPermissions = QStringLiteral("NSFilePosixPermissions");
inline const QString kFileModificationDate = QStringLiteral("NSFileModificationDate");
inline const QString kFileAccessDate = QStringLiteral("NSFileAccessDate");
inline const QString kFileCreationDate = QStringLiteral("NSFileCreationDate");
inline const QString kFileOwnerAccountID = QStringLiteral("NSFileOwnerAccountID");
inline const QString kFileGroupOwnerAccountID = QStringLiteral("NSFileGroupOwnerAccountID");
inline const QString kFileGroupOwnerAccountName = QStringLiteral("NSFileGroupOwnerAccountName");
inline const QString kFileReferenceCount = QStringLiteral("NSFileReferenceCount");
inline const QString kFileSystemFileNumber = QStringLiteral("NSFileSystemFileNumber");

inline const QString kFileSystemSize = QStringLiteral("NSFileSystemSize");
inline const QString kFileSystemFreeSize = QStringLiteral("NSFileSystemFreeSize");
inline const QString kFileSystemNodes = QStringLiteral("NSFileSystemNodes");
inline const QString kFileSystemFreeNodes = QStringLiteral("NSFileSystemFreeNodes");
inline const QString kVolumeSupportsExtendedDatesKey =
    QStringLiteral("kGMUserFileSystemVolumeSupportsExtendedDatesKey");
inline const QString kVolumeSupportsCaseSensitiveNamesKey =
    QStringLiteral("kGMUserFileSystemVolumeSupportsCaseSensitiveNamesKey");

// The dictionary of an lstat() result.
QVariantMap attributesFromStat(const struct stat& st);
// lstat() of path as a dictionary; nullopt and a POSIX error on failure.
std::optional<QVariantMap> attributesOfPath(const QString& path, Error* error = nullptr);
// statvfs() of path as a file-system dictionary.
std::optional<QVariantMap> attributesOfFileSystem(const QString& path, Error* error = nullptr);

// The struct stat the kernel is given for a dictionary.
struct stat statFromAttributes(const QVariantMap& attributes);
// The struct statvfs the kernel is given for a file-system dictionary.
struct statvfs statvfsFromAttributes(const QVariantMap& attributes);

}  // namespace zt::fs
