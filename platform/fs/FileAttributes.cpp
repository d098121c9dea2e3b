/*
 * Converts between the system's stat and statvfs structures and attribute maps keyed by name.
 * attributesOfPath() and attributesOfFileSystem() read the disk and report errno through the error
 * argument. statFromAttributes() and statvfsFromAttributes() go the other way and never fail: a
 * missing or unusable value gets a default, so a partly filled map still gives a complete
 * structure.
 */
#include "platform/fs/FileAttributes.h"

#include <QDateTime>
#include <grp.h>
#include <unistd.h>
#include <vector>

namespace zt::fs {

namespace {

constexpr blksize_t kPreferredIoSize = 65536;  // one cache block; makes cp use big reads
constexpr unsigned long kNameMax = 255;

// Keeps whole milliseconds and drops the rest: 1 s plus 1,999,999 ns becomes 1001 ms.
QDateTime dateFrom(const struct timespec& ts) {
    return QDateTime::fromMSecsSinceEpoch(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000,
                                          Qt::UTC);
}

struct timespec timespecFrom(const QDateTime& d) {
    const qint64 ms = d.toMSecsSinceEpoch();
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000;
    // Division truncates toward zero, so times before 1970 can leave a negative remainder, while
    // tv_nsec must lie in 0 to 999,999,999. For -1500 ms the first step gives -1 s and
    // -500,000,000 ns, corrected here to -2 s and +500,000,000 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_sec -= 1;
        ts.tv_nsec += 1000000000;
    }
    return ts;
}

std::optional<gid_t> gidForGroupName(const QString& name) {
    // Answered without a lookup, so it works on systems that have no group of this name.
    if (name == QLatin1String("wheel")) return 0;
    const QByteArray n = name.toUtf8();
    struct group grp {};
    struct group* found = nullptr;
    std::vector<char> buf(4096);
    // An unknown name and an entry too big for the buffer both count as not found, and the caller
    // falls back to the numeric ID.
    if (getgrnam_r(n.constData(), &grp, buf.data(), buf.size(), &found) == 0 && found)
        return found->gr_gid;
    return std::nullopt;
}

}  // namespace

QVariantMap attributesFromStat(const struct stat& st) {
    QVariantMap a;
    // Anything that is neither a directory nor a symbolic link, such as a socket or device, is
    // reported as regular.
    if (S_ISDIR(st.st_mode))
        a.insert(kFileType, kFileTypeDirectory);
    else if (S_ISLNK(st.st_mode))
        a.insert(kFileType, kFileTypeSymbolicLink);
    else
        a.insert(kFileType, kFileTypeRegular);
    a.insert(kFileSize, qint64(st.st_size));
    a.insert(kFilePosixPermissions, int(st.st_mode & 07777));
    a.insert(kFileModificationDate, dateFrom(st.st_mtim));
    a.insert(kFileAccessDate, dateFrom(st.st_atim));
    // struct stat has no birth time, so this holds the inode change time. statFromAttributes()
    // puts it back into st_ctim.
    a.insert(kFileCreationDate, dateFrom(st.st_ctim));
    a.insert(kFileOwnerAccountID, uint(st.st_uid));
    a.insert(kFileGroupOwnerAccountID, uint(st.st_gid));
    a.insert(kFileReferenceCount, qint64(st.st_nlink));
    a.insert(kFileSystemFileNumber, quint64(st.st_ino));
    return a;
}

std::optional<QVariantMap> attributesOfPath(const QString& path, Error* error) {
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target, and also succeeds on a
    // dangling link.
    if (lstat(path.toUtf8().constData(), &st) != 0) {
        setError(error, Error::posix(errno));
        return std::nullopt;
    }
    return attributesFromStat(st);
}

std::optional<QVariantMap> attributesOfFileSystem(const QString& path, Error* error) {
    struct statvfs sv {};
    if (statvfs(path.toUtf8().constData(), &sv) != 0) {
        setError(error, Error::posix(errno));
        return std::nullopt;
    }
    QVariantMap a;
    // statvfs counts blocks in units of f_frsize, not f_bsize.
    a.insert(kFileSystemSize, qint64(sv.f_blocks) * qint64(sv.f_frsize));
    // f_bavail is the space open to unprivileged users, without the blocks reserved for root that
    // f_bfree includes.
    a.insert(kFileSystemFreeSize, qint64(sv.f_bavail) * qint64(sv.f_frsize));
    a.insert(kFileSystemNodes, qint64(sv.f_files));
    a.insert(kFileSystemFreeNodes, qint64(sv.f_ffree));
    return a;
}

struct stat statFromAttributes(const QVariantMap& a) {
    struct stat st {};
    const QString type = a.value(kFileType).toString();
    // A missing or unknown type is treated as a regular file.
    mode_t kind = S_IFREG;
    if (type == kFileTypeDirectory)
        kind = S_IFDIR;
    else if (type == kFileTypeSymbolicLink)
        kind = S_IFLNK;
    const mode_t defaultPerm = kind == S_IFDIR ? 0755 : 0644;
    // The mask keeps stray type bits in the stored number from altering the file kind.
    const mode_t perm = a.contains(kFilePosixPermissions)
                            ? mode_t(a.value(kFilePosixPermissions).toUInt() & 07777)
                            : defaultPerm;
    st.st_mode = kind | perm;
    st.st_size = kind == S_IFDIR && !a.contains(kFileSize) ? 0 : a.value(kFileSize).toLongLong();
    if (st.st_size < 0) st.st_size = 0;
    st.st_nlink = a.contains(kFileReferenceCount) ? nlink_t(a.value(kFileReferenceCount).toLongLong())
                                                  : (kind == S_IFDIR ? 2 : 1);
    if (st.st_nlink == 0) st.st_nlink = 1;

    st.st_uid = a.contains(kFileOwnerAccountID) ? uid_t(a.value(kFileOwnerAccountID).toUInt())
                                                : geteuid();
    // The group name wins over the numeric ID. The ID is used when the name is absent or cannot be
    // resolved, and the process's effective group when both fail.
    std::optional<gid_t> gid;
    if (a.contains(kFileGroupOwnerAccountName))
        gid = gidForGroupName(a.value(kFileGroupOwnerAccountName).toString());
    if (!gid && a.contains(kFileGroupOwnerAccountID))
        gid = gid_t(a.value(kFileGroupOwnerAccountID).toUInt());
    st.st_gid = gid.value_or(getegid());

    const QDateTime mtime = a.value(kFileModificationDate).toDateTime();
    // Must be set before the other two times, which fall back to it. Without a valid date it stays
    // at zero, the epoch.
    if (mtime.isValid()) st.st_mtim = timespecFrom(mtime);
    const QDateTime atime = a.value(kFileAccessDate).toDateTime();
    st.st_atim = atime.isValid() ? timespecFrom(atime) : st.st_mtim;
    const QDateTime ctime = a.value(kFileCreationDate).toDateTime();
    st.st_ctim = ctime.isValid() ? timespecFrom(ctime) : st.st_mtim;

    st.st_blksize = kPreferredIoSize;
    // Counts 512-byte units, rounded up: 1000 bytes give 1 + 1 = 2, and 1024 bytes give 2 + 0 = 2.
    st.st_blocks = st.st_size / 512 + (st.st_size % 512 != 0 ? 1 : 0);  // no overflow near the largest size
    return st;
}

struct statvfs statvfsFromAttributes(const QVariantMap& a) {
    struct statvfs sv {};
    sv.f_bsize = kPreferredIoSize;
    sv.f_frsize = 4096;
    // Reads f_frsize by reference, so that field must be set before the first call. Partial blocks
    // are dropped (10000 bytes give 2), and missing or negative sizes give 0.
    const auto blocks = [&](const QString& key) {
        const qint64 bytes = a.value(key).toLongLong();
        return fsblkcnt_t(bytes > 0 ? bytes / qint64(sv.f_frsize) : 0);
    };
    sv.f_blocks = blocks(kFileSystemSize);
    sv.f_bfree = blocks(kFileSystemFreeSize);
    // The map carries a single free figure, so no reserved share is shown.
    sv.f_bavail = sv.f_bfree;
    sv.f_files = fsfilcnt_t(qMax<qint64>(0, a.value(kFileSystemNodes).toLongLong()));
    sv.f_ffree = fsfilcnt_t(qMax<qint64>(0, a.value(kFileSystemFreeNodes).toLongLong()));
    sv.f_favail = sv.f_ffree;
    sv.f_namemax = kNameMax;
    return sv;
}

}  // namespace zt::fs
