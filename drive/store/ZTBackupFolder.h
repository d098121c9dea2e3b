#pragma once
// One flat cache folder of digest-named entries: backing files and folders
// of items, or block bitmaps. An entry is addressed by a key (normally the
// item's display path) and named by the key's MD5; the item keeps the full
// path, nothing recomputes a name later.
//
// The two sweeps decide per entry by the item that owns it (backupPath), in
// the calling thread's context of the item store set with setItemStore():
// - clearExpiredCache: a regular file untouched for longer than the duration
//   (creation, last access and last status change all older) loses its
//   content when it can be fetched again: no owner, or a server item whose
//   content is in sync; the item becomes SyncStateRemote and keeps its row.
// - clearNotSyncAndNotLockedFileCache (quit, clear-cache setting): every
//   server document that can be fetched again loses its file and its row;
//   folder items held locally become SyncStateRemote.
// After the item store was replaced (ZTItemStore::replaced), entries that no
// item owns are moved to the recovered folder instead of being removed.
// Content that exists nowhere else is never removed by either: items
// uploading, pending upload or with a failed upload (states 2, 4, 5), items
// with "path" set, an unfinished upload record or a conflict waiting for its
// copy, local-only items, "*.conflict" copies, files in use, and files that
// more than one item claims. Folders and ".DS_Store" are never removed.

#include <QString>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace zt {

class ZTItemStore;

class ZTBackupFolder {
public:
    // Seconds since 1970.
    using Clock = std::function<qint64()>;
    // True while the backing file at the path is open through the volume.
    using InUseCheck = std::function<bool(const QString& backupPath)>;

    // A folder with no size limit and no expiry; the folder is made with its
    // parents when missing.
    static std::shared_ptr<ZTBackupFolder> folderWithPath(const QString& path);
    ZTBackupFolder(const QString& path, quint64 maxCacheBytes, double cacheExpireDuration);
    ZTBackupFolder(const ZTBackupFolder&) = delete;
    ZTBackupFolder& operator=(const ZTBackupFolder&) = delete;

    QString path() const { return path_; }
    quint64 maxCacheBytes() const { return maxCacheBytes_; }

    // 32 upper-case hexadecimal digits of the MD5 of the key's UTF-8 bytes;
    // null for a null key.
    static QString md5(const QString& key);
    // The entry's path for a key: the digest, or, when an entry of that name
    // exists, the digest followed by a random signed 32-bit decimal that is
    // not in use either.
    QString entryPathForKey(const QString& key) const;
    // A new empty file for the key (replacing whatever file stands at the
    // chosen name); empty when it could not be made.
    QString createFileWithKey(const QString& key);
    // A new empty folder for the key; the path even when it was not made.
    QString createDirectoryWithKey(const QString& key);

    double cacheExpireDuration() const;
    // Stores the duration and runs clearExpiredCache at once.
    void setCacheExpireDuration(double seconds);
    void clearExpiredCache();
    void clearNotSyncAndNotLockedFileCache();

    // Dates of a path in whole seconds since 1970, symbolic links not
    // followed; the clock's now when the status cannot be read. Creation
    // falls back to the last modification where no birth time is recorded.
    qint64 getFileCreationDateOfFile(const QString& path) const;
    qint64 getFileAccessLastDateOfFile(const QString& path) const;
    qint64 getFileChangeLastDateOfFile(const QString& path) const;

    // Tests replace the clock; the default is the system's.
    void setClock(Clock clock);
    qint64 now() const;

    // Where the sweeps put entries without an owner after the store was
    // replaced; made on first use. Without one they stay where they are.
    void setRecoveredFolder(const QString& path);
    QString recoveredFolder() const;

    // The item store the sweeps consult; without one, or while its file is
    // not open, they remove nothing.
    static void setItemStore(ZTItemStore* store);
    // The volume installs the open-file test of backing files.
    static void setInUseCheck(InUseCheck check);

private:
    enum class Sweep { Expiry, Quit };
    void sweep(Sweep kind, double duration);

    const QString path_;
    const quint64 maxCacheBytes_;
    mutable std::mutex mutex_;  // leaf: guards duration_, clock_ and recovered_
    double duration_;
    Clock clock_;
    QString recovered_;
};

using ZTBackupFolderPtr = std::shared_ptr<ZTBackupFolder>;

}  // namespace zt
