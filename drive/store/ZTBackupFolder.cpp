/*
 * Keeps cached content as entries of one folder, named by the MD5 of a key, and sweeps out those
 * no longer needed. entryPathForKey() picks a name and the two create functions make the entry.
 * Both clean-ups run through sweep(), which finds each entry's owning items by their backupPath
 * and then keeps, deletes or moves the entry. The item store and in-use check are shared by all
 * folders under g_hooksMutex; clock, duration and recovered folder belong to each object under
 * mutex_. Sweeping needs setItemStore() to have supplied an open store.
 */
#include "drive/store/ZTBackupFolder.h"

#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTItem.h"
#include "drive/store/ZTItemStore.h"
#include "drive/store/ZTUnsentContent.h"
#include "foundation/NSFileManager+Create.h"
#include "platform/log/Log.h"
#include "platform/security/Digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::ObjectPtr;
using objectstore::Predicate;

namespace {

// Tries for a free suffixed entry name before the last candidate is replaced.
constexpr int kMaxNameTries = 64;
// Items a sweep changes before it commits: one commit per file made the quit
// clean-up of 100,000 files take a minute.
constexpr int kSweepCommitBatch = 1000;

std::mutex g_hooksMutex;  // leaf: guards the two hooks below
ZTItemStore* g_store = nullptr;
ZTBackupFolder::InUseCheck g_inUse;

ZTItemStore* currentStore() {
    std::lock_guard l(g_hooksMutex);
    return g_store;
}

// The check is copied under the lock and called after its release, so a callback that itself sets
// a hook does not deadlock. With no check installed, nothing counts as in use.
bool inUse(const QString& path) {
    ZTBackupFolder::InUseCheck check;
    {
        std::lock_guard l(g_hooksMutex);
        check = g_inUse;
    }
    return check && check(path);
}

qint32 randomSuffix() {
    // One engine per thread, so drawing a number needs no lock. The result can be negative, which
    // puts a minus sign in the entry name.
    thread_local std::mt19937 engine{std::random_device{}()};
    return qint32(engine());
}

enum class EntryKind { Missing, File, Folder, Other };

EntryKind entryKind(const QString& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is Other even when it points to a file, and
    // the sweep passes over it.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return EntryKind::Missing;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

bool removeFile(const QString& path) {
    // A file that is already gone counts as removed.
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return true;
    log::line(QStringLiteral("cache folder: could not remove %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    return false;
}

// The owners of a backing path; at most two are fetched, enough to tell
// "one" from "several".
QList<ZTItemPtr> ownersOf(Context* ctx, const QString& path) {
    FetchRequest request(QStringLiteral("ZTItem"), Predicate::equal(QStringLiteral("backupPath"), path));
    request.includesSubentities = true;
    request.fetchLimit = 2;
    QList<ZTItemPtr> out;
    Error error;
    const QList<ObjectPtr> found = ctx->fetch(request, &error);
    if (error) {
        // Unknown owners: treated as claimed, so nothing is removed.
        log::line(QStringLiteral("cache folder: looking up the owner of %1 failed: %2").arg(path, error.toString()));
        // Two null entries fail both the "no owner" and the "exactly one owner" tests of sweep(),
        // so its branches return before using an owner.
        return {nullptr, nullptr};
    }
    for (const ObjectPtr& o : found)
        if (auto i = std::dynamic_pointer_cast<ZTItem>(o)) out << i;
    return out;
}

// Moves an entry into the folder under a free name; false when it stays.
bool moveAside(const QString& entry, const QString& folder) {
    if (folder.isEmpty() || !FileManagerCreate::createDirectoryIfNotExist(folder)) return false;
    const QString name = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
    QString target = folder + QLatin1Char('/') + name;
    // Tries name, then name.1 up to name.64; if all are taken the entry stays where it is.
    for (int i = 1; entryKind(target) != EntryKind::Missing; ++i) {
        if (i > kMaxNameTries) return false;
        target = folder + QLatin1Char('/') + name + QLatin1Char('.') + QString::number(i);
    }
    // rename() cannot cross file systems; with a target folder on another one it fails and the
    // entry stays in the cache.
    if (::rename(QFile::encodeName(entry).constData(), QFile::encodeName(target).constData()) != 0) {
        log::line(QStringLiteral("cache folder: could not move %1 aside: %2").arg(entry, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    log::line(QStringLiteral("cache folder: %1 has no owner in the replaced item store, kept as %2").arg(entry, target));
    return true;
}

// Drops the block-cache record and its bitmap file.
void dropCacheRecord(Context* ctx, const ZTItemPtr& item) {
    auto cache = item->ztFileCache();
    if (!cache) return;
    // The bitmap path is read while the record still exists; after deleteObject() it should not be
    // relied on.
    const QString bitmap = cache->bitmap();
    if (!bitmap.isEmpty()) removeFile(bitmap);
    ctx->deleteObject(cache);
}

qint64 secondsOf(const struct statx_timestamp& t) { return qint64(t.tv_sec); }

}  // namespace

std::shared_ptr<ZTBackupFolder> ZTBackupFolder::folderWithPath(const QString& path) {
    // With the largest double as duration no file's age can exceed it, so an expiry sweep finds
    // nothing expired. The quit sweep does not look at the duration.
    return std::make_shared<ZTBackupFolder>(path, std::numeric_limits<quint64>::max(),
                                            std::numeric_limits<double>::max());
}

ZTBackupFolder::ZTBackupFolder(const QString& path, quint64 maxCacheBytes, double cacheExpireDuration)
    : path_(QDir::cleanPath(path)), maxCacheBytes_(maxCacheBytes), duration_(cacheExpireDuration) {
    // A folder that cannot be made shows up as failing entry creation later.
    FileManagerCreate::createDirectoryIfNotExist(path_);
}

QString ZTBackupFolder::md5(const QString& key) {
    // A null key gives a null digest and therefore no entry path; an empty but non-null key is
    // still hashed.
    if (key.isNull()) return {};
    return security::md5Hex(key.toUtf8());
}

QString ZTBackupFolder::entryPathForKey(const QString& key) const {
    const QString digest = md5(key);
    if (digest.isNull()) return {};
    QString candidate = path_ + QLatin1Char('/') + digest;
    // A second item at the same key (the first's entry still there) gets a
    // suffixed name; one that is taken as well would lose its content, so
    // the suffix is drawn again.
    for (int i = 0; i < kMaxNameTries && entryKind(candidate) != EntryKind::Missing; ++i)
        candidate = path_ + QLatin1Char('/') + digest + QString::number(randomSuffix());
    return candidate;
}

QString ZTBackupFolder::createFileWithKey(const QString& key) {
    const QString entry = entryPathForKey(key);
    // An empty path means the key was null; callers get a null string for that as well as for a
    // failed creation.
    if (entry.isEmpty()) return {};
    return FileManagerCreate::createFileAlwaysReplace(entry) ? entry : QString();
}

QString ZTBackupFolder::createDirectoryWithKey(const QString& key) {
    const QString entry = entryPathForKey(key);
    if (entry.isEmpty()) return {};
    FileManagerCreate::createDirectoryAlwaysReplace(entry);
    return entry;
}

double ZTBackupFolder::cacheExpireDuration() const {
    std::lock_guard l(mutex_);
    return duration_;
}

void ZTBackupFolder::setCacheExpireDuration(double seconds) {
    {
        std::lock_guard l(mutex_);
        duration_ = seconds;
    }
    // Runs after the lock is released, because the sweep takes mutex_ again through
    // cacheExpireDuration() and now().
    clearExpiredCache();
}

void ZTBackupFolder::setClock(Clock clock) {
    std::lock_guard l(mutex_);
    clock_ = std::move(clock);
}

qint64 ZTBackupFolder::now() const {
    Clock clock;
    {
        std::lock_guard l(mutex_);
        clock = clock_;
    }
    // The clock is called on a copy outside the lock, so it may take its time or call back into
    // this folder.
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

void ZTBackupFolder::setRecoveredFolder(const QString& path) {
    std::lock_guard l(mutex_);
    recovered_ = path.isEmpty() ? QString() : QDir::cleanPath(path);
}

QString ZTBackupFolder::recoveredFolder() const {
    std::lock_guard l(mutex_);
    return recovered_;
}

void ZTBackupFolder::setItemStore(ZTItemStore* store) {
    std::lock_guard l(g_hooksMutex);
    // Only the pointer is kept, and a sweep goes on using it after releasing the lock, so the
    // store must outlive any running sweep.
    g_store = store;
}

void ZTBackupFolder::setInUseCheck(InUseCheck check) {
    std::lock_guard l(g_hooksMutex);
    g_inUse = std::move(check);
}

namespace {
bool statOf(const QString& path, unsigned mask, struct statx* out) {
    // Like entryKind(), this looks at a link itself and not at its target.
    return ::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, mask, out) == 0;
}
}  // namespace

qint64 ZTBackupFolder::getFileCreationDateOfFile(const QString& path) const {
    struct statx st {};
    // An unreadable date becomes the current time, giving an age of about zero, so a failed lookup
    // counts against expiry.
    if (!statOf(path, STATX_BTIME | STATX_MTIME, &st)) return now();
    // Not every file system records a birth time; the modification time stands in when the
    // returned mask lacks it.
    return (st.stx_mask & STATX_BTIME) ? secondsOf(st.stx_btime) : secondsOf(st.stx_mtime);
}

qint64 ZTBackupFolder::getFileAccessLastDateOfFile(const QString& path) const {
    struct statx st {};
    if (!statOf(path, STATX_ATIME, &st) || !(st.stx_mask & STATX_ATIME)) return now();
    return secondsOf(st.stx_atime);
}

qint64 ZTBackupFolder::getFileChangeLastDateOfFile(const QString& path) const {
    struct statx st {};
    if (!statOf(path, STATX_CTIME, &st) || !(st.stx_mask & STATX_CTIME)) return now();
    return secondsOf(st.stx_ctime);
}

void ZTBackupFolder::clearExpiredCache() { sweep(Sweep::Expiry, cacheExpireDuration()); }

// The duration of 0 is unused here: a quit sweep takes files of any age.
void ZTBackupFolder::clearNotSyncAndNotLockedFileCache() { sweep(Sweep::Quit, 0); }

// Decides entry by entry: links and other special files are skipped, ownerless files are deleted
// or set aside, and owned files go only after passing every keep rule below. Store changes are
// committed in batches.
void ZTBackupFolder::sweep(Sweep kind, double duration) {
    ZTItemStore* store = currentStore();
    if (!store) {
        log::line(QStringLiteral("cache folder: no item store, %1 not swept").arg(path_));
        return;
    }
    // Without its file the store knows no owners, and every entry, unsent
    // edits included, would look orphaned.
    if (!store->hasStore()) {
        log::line(QStringLiteral("cache folder: the item store is not open, %1 not swept").arg(path_));
        return;
    }
    // Read once, so all entries are measured against the same moment, however long the sweep
    // lasts.
    const qint64 current = now();
    const QStringList names =
        QDir(path_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    Context* ctx = store->submanagedObjectContext();
    int changed = 0;
    const auto changedOne = [&] {
        // Reaching 1000 changes commits and restarts the count; a smaller remainder is left to the
        // commit at the end.
        if (++changed < kSweepCommitBatch) return;
        store->commit(ctx);
        changed = 0;
    };
    for (const QString& name : names) {
        if (name == QLatin1String(".DS_Store")) continue;
        const QString entry = path_ + QLatin1Char('/') + name;
        const EntryKind what = entryKind(entry);
        // Stays true for the quit sweep, which has no age condition.
        bool expired = true;
        if (what == EntryKind::File && kind == Sweep::Expiry) {
            const qint64 dates[] = {getFileCreationDateOfFile(entry), getFileAccessLastDateOfFile(entry),
                                    getFileChangeLastDateOfFile(entry)};
            // All three ages must exceed the duration. With 100 seconds and ages of 500, 300 and
            // 40, the last one keeps the file.
            for (qint64 d : dates) expired = expired && double(current - d) > duration;
            // After a replacement every entry without an owner goes aside at
            // once: a later session would see it as plain expired cache.
            if (!expired && !store->replaced()) continue;
        }
        // Folders are handled at quit only; an expiry sweep leaves them alone.
        if (what != EntryKind::File && !(what == EntryKind::Folder && kind == Sweep::Quit)) continue;

        // The call waits for the block, so capturing loop variables by reference is sound. A
        // return inside ends the work on this entry only.
        ctx->performAndWait([&] {
            const QList<ZTItemPtr> owners = ownersOf(ctx, entry);
            if (what == EntryKind::Folder) {
                // A held folder is listed again when it is next opened.
                if (owners.size() == 1 && owners.first() && owners.first()->syncState() == SyncStateLocal) {
                    // Only the item's state changes; the folder itself stays on disk.
                    owners.first()->setSyncState(SyncStateRemote);
                    changedOne();
                }
                return;
            }
            if (owners.isEmpty()) {
                // The old store may have known it as an edit not yet sent.
                if (store->replaced()) {
                    if (!moveAside(entry, recoveredFolder()))
                        log::line(QStringLiteral("cache folder: %1 has no owner in the replaced item store, kept").arg(entry));
                    return;
                }
                // With the store not replaced, an ownerless file is plain leftover cache: expired
                // in an expiry sweep, of any age at quit.
                removeFile(entry);
                return;
            }
            // A file that is not expired gets this far only after a store replacement, to be
            // tested for an owner. It has one, so it stays.
            if (!expired) return;
            if (owners.size() > 1) {
                log::line(QStringLiteral("cache folder: %1 is claimed by several items, kept").arg(entry));
                return;
            }
            const ZTItemPtr item = owners.first();
            if (ZTUnsentContent::holds(item)) return;
            // Local-only items have their only copy here.
            if (item->itemType() != ItemTypeSync) return;
            // Matches the item's name, not the hashed entry name: "report.conflict" survives
            // quitting. The expiry sweep has no such exception.
            if (kind == Sweep::Quit && QFileInfo(item->name()).suffix() == QLatin1String("conflict")) return;
            if (inUse(entry)) return;
            if (kind == Sweep::Expiry) log::line(QStringLiteral("remove cache path:%1").arg(entry));
            removeFile(entry);
            // The block record describes content that has just been removed, so it goes in both
            // kinds of sweep.
            dropCacheRecord(ctx, item);
            // Expiry keeps the item and marks it remote, while quitting deletes the item from the
            // store.
            if (kind == Sweep::Expiry)
                item->setSyncState(SyncStateRemote);
            else
                ctx->deleteObject(item);
            changedOne();
        });
    }
    // Commits what the batches left over: after 2,500 changes two commits have run in the loop and
    // the last 500 are saved here.
    ctx->performAndWait([&] { store->commit(ctx); });
}

}  // namespace zt
