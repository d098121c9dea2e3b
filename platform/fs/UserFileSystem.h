#pragma once
// A user-space file system served through libfuse3's high-level API.
//
// Threading: not thread-safe by design. mount() starts one named thread
// ("zentrove.fs") that mounts and then runs the single-threaded fuse_loop;
// every delegate callback arrives on that thread, one at a time. That thread
// is "the file-system thread". While a callback works (server calls, a
// dialog the user must answer), every process touching the volume waits.
//
// Notifications: didMount / didUnmount / mountFailed are emitted on the
// thread this object lives in (normally the main thread), always queued, so
// a handler never runs on the file-system thread and never inside mount().
//
// Linux facts the layer handles once, here:
//  - a truncating open arrives as open (without O_TRUNC) plus setAttributes
//    with the size (atomic O_TRUNC is switched off in init);
//  - the open mode handed to the delegate has the kernel's O_LARGEFILE bit
//    removed, so O_WRONLY alone is exactly 1;
//  - unlinked open files are not renamed to ".fuse_hidden…" (hard_remove);
//    their later requests carry an empty path (libfuse then fails fstat,
//    ftruncate, fchmod and fchown on them with ESTALE);
//  - rename(RENAME_NOREPLACE) never replaces: EEXIST when the target exists;
//    RENAME_EXCHANGE is exchangeDataOfItemAtPath; other flags are EINVAL;
//  - a refused open drops its user data at once (no release follows);
//  - error values that are not errno codes become EPERM (EIO for read and
//    write); no exception leaves a callback;
//  - extended attributes are served in the "user." namespace only; others
//    are answered without asking the delegate (the kernel asks for
//    "security.capability" before every write);
//  - names containing "/" or NUL, "", "." and ".." are left out of listings
//    (one such name would make the kernel reject the whole listing);
//  - a folder is listed once per open of it (opendir), and the kernel's reads
//    of that open are served from the snapshot with every entry's attributes
//    (readdirplus, always on); libfuse's high-level API passes attributes on
//    only with non-zero offsets, which a snapshot gives;
//  - "security.*" and "system.posix_acl_*" attributes are answered "not
//    supported", so that neither the kernel nor ls asks for each file again;
//  - the modes the delegate's attributes show are enforced here, for root
//    too (the mount has no default_permissions, which root would pass):
//    access() checks the owner's bits; an open for writing, and a change of
//    size, mode or times, of an item without the owner's write bit fail with
//    EACCES before the delegate is asked.

#include "platform/core/Error.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

struct fuse;

namespace zt::fs {

// Per-open data of the delegate (its file handle); handed back with every
// read, write, preallocation, attribute request and release of that open.
using UserData = std::shared_ptr<void>;

// One entry of a folder listing, with the attributes the kernel is handed
// along (readdirplus), so that it needs no lookup per entry. Empty
// attributes: the kernel asks for them on its own.
struct DirectoryEntry {
    QString name;
    QVariantMap attributes;
};

// Callbacks of the volume. Paths are display paths below the mount point,
// beginning with "/"; an unlinked but still open file has the path "".
// A failing callback returns false / nullopt / -1 and may set *error; a
// POSIX-domain error's code is what the caller gets. Without an error the
// operation's default applies: ENOENT for attributes, listings and open,
// EIO for read and write, EPERM otherwise.
class UserFileSystemDelegate {
public:
    virtual ~UserFileSystemDelegate() = default;

    virtual void willMount() {}
    virtual void willUnmount() {}

    virtual std::optional<QStringList> contentsOfDirectoryAtPath(const QString& path, Error* error);
    // The listing with each entry's attributes, asked once per open of the
    // folder (the layer serves the kernel's reads of that open from it). The
    // default lists the names without attributes.
    virtual std::optional<QList<DirectoryEntry>> contentsOfDirectoryWithAttributesAtPath(const QString& path,
                                                                                          Error* error);
    // userData is the open's data when the kernel asks about an open file.
    virtual std::optional<QVariantMap> attributesOfItemAtPath(const QString& path,
                                                              const UserData& userData,
                                                              Error* error);
    virtual std::optional<QVariantMap> attributesOfFileSystemForPath(const QString& path,
                                                                     Error* error);
    // One change per call: kFileSize (truncate), kFilePosixPermissions (chmod),
    // kFileOwnerAccountID and/or kFileGroupOwnerAccountID (chown), or
    // kFileModificationDate and/or kFileAccessDate (utimens; UTIME_NOW is the
    // current time, UTIME_OMIT leaves the key out).
    virtual bool setAttributes(const QVariantMap& attributes, const QString& path,
                               const UserData& userData, Error* error);

    // mode: the open flags (O_ACCMODE bits, O_APPEND, ...). *userData may be
    // set also when the open fails; it is dropped then.
    virtual bool openFileAtPath(const QString& path, int mode, UserData* userData, Error* error);
    // attributes: kFilePosixPermissions of the new file.
    virtual bool createFileAtPath(const QString& path, const QVariantMap& attributes,
                                  UserData* userData, Error* error);
    // Sent asynchronously by the kernel, with no requesting process.
    virtual void releaseFileAtPath(const QString& path, const UserData& userData);
    // Bytes read (0 at the end), or -1.
    virtual qint64 readFileAtPath(const QString& path, const UserData& userData, char* buffer,
                                  size_t size, off_t offset, Error* error);
    // Bytes written, or -1. Writes back from mmap may carry another open's data.
    virtual qint64 writeFileAtPath(const QString& path, const UserData& userData,
                                   const char* buffer, size_t size, off_t offset, Error* error);
    // fsync of an open file: make its written bytes durable (dataOnly: as
    // fdatasync). The default has no backing store and succeeds.
    virtual bool synchronizeFileAtPath(const QString& path, const UserData& userData, bool dataOnly,
                                       Error* error);
    // options: the Linux fallocate mode bits (FALLOC_FL_*).
    virtual bool preallocateFileAtPath(const QString& path, const UserData& userData, int options,
                                       off_t offset, off_t length, Error* error);

    virtual bool createDirectoryAtPath(const QString& path, const QVariantMap& attributes,
                                       Error* error);
    virtual bool removeDirectoryAtPath(const QString& path, Error* error);
    virtual bool removeItemAtPath(const QString& path, Error* error);
    virtual bool moveItemAtPath(const QString& source, const QString& destination, Error* error);
    virtual bool linkItemAtPath(const QString& source, const QString& destination, Error* error);
    // A symbolic link at path pointing to target (kept as given).
    virtual bool createSymbolicLinkAtPath(const QString& path, const QString& target, Error* error);
    virtual bool exchangeDataOfItemAtPath(const QString& path1, const QString& path2,
                                          Error* error);

    // Extended attributes, "user." names only. No position on Linux.
    virtual std::optional<QStringList> extendedAttributesOfItemAtPath(const QString& path,
                                                                      Error* error);
    virtual std::optional<QByteArray> valueOfExtendedAttribute(const QString& name,
                                                               const QString& path, Error* error);
    // options: XATTR_CREATE / XATTR_REPLACE.
    virtual bool setExtendedAttribute(const QString& name, const QString& path,
                                      const QByteArray& value, int options, Error* error);
    virtual bool removeExtendedAttribute(const QString& name, const QString& path, Error* error);
};

// Kernel caching and request sizes. Cached reads run at page-cache speed only
// with keepCache and a non-zero attribute timeout; drop a path's cache with
// invalidate() exactly when its content changes.
struct FileSystemConfig {
    double entryTimeout = 1.0;     // s the kernel trusts a name lookup
    double attrTimeout = 1.0;      // s the kernel trusts attributes
    double negativeTimeout = 0.0;  // s a missing name stays missing
    bool keepCache = true;         // keep file pages across opens
    unsigned maxRequestSize = 1u << 20;  // largest read/write request (kernel caps it)
};

// The process that made the request being served.
struct RequestContext {
    pid_t tid = 0;  // what FUSE reports: the calling thread
    pid_t pid = 0;  // that thread's process (Tgid); 0 when unknown (release)
    uid_t uid = 0;
    gid_t gid = 0;
};

class UserFileSystem : public QObject {
    Q_OBJECT
public:
    // threadSafe is accepted for the callers' sake; callbacks are always serial.
    explicit UserFileSystem(UserFileSystemDelegate& delegate, bool threadSafe = false,
                            QObject* parent = nullptr);
    // Detaches a mount still held (detach()) and waits for the thread.
    ~UserFileSystem() override;
    UserFileSystem(const UserFileSystem&) = delete;
    UserFileSystem& operator=(const UserFileSystem&) = delete;

    void setConfig(const FileSystemConfig& config);  // before mount()
    FileSystemConfig config() const { return config_; }

    // Starts mounting at path and returns at once; false when a mount of this
    // object is still running. The outcome is didMount or mountFailed.
    // Options use the other platform's names (translateOptions).
    bool mount(const QString& path, const QStringList& options);

    // Ends the mount whatever holds it, from any thread but the file-system
    // thread, without waiting: forceDetach() of the mount path, then the loop
    // ends, also while files are held open (their releases are delivered by
    // the layer, then didUnmount). A mount still being made is detached as
    // soon as it is made, without didMount. False when something stays
    // mounted at the path.
    bool detach(Error* error = nullptr);

    // The mount path while the file-system thread runs, else empty.
    QString mountPath() const;
    bool isRunning() const { return running_.load(); }

    // Drops what the kernel cached of path (attributes and data). The error is
    // for logs only; unknown paths give ENOENT. Never from the file-system
    // thread (EDEADLK).
    bool invalidate(const QString& path, Error* error = nullptr);

    // The requester of the callback being served; nullopt off the
    // file-system thread or outside a callback.
    static std::optional<RequestContext> currentContext();
    // Called by the delegate while it serves an open whose content changed
    // since the kernel last cached it (a new revision): that open drops the
    // kernel's cached pages instead of keeping them. invalidate() cannot be
    // used on the file-system thread.
    static void dropPageCacheOfCurrentOpen();
    // Drops what the kernel cached of each path (attributes and pages) before
    // the request being served is answered: the content or size behind them
    // changed in a way the kernel did not see (a new revision, a change made
    // through another spelling of the same document). On the file-system
    // thread the drops run on the mount's helper thread, since the kernel may
    // wait for this thread while it drops pages; the request waits for them
    // at most kInvalidateWait. Elsewhere they run at once. Unknown paths are
    // skipped.
    static void invalidateBeforeReply(const QStringList& paths);
    static constexpr std::chrono::milliseconds kInvalidateWait{2000};
    static bool isFileSystemThread();

    // Options of the other platform in libfuse terms: "volname=N" ->
    // "fsname=N", "subtype=zt"; "volicon=", "daemon_timeout=" dropped;
    // "auto_unmount" added (cleans the mount up when the process dies);
    // "allow_other", "default_permissions" and others passed on.
    static QStringList translateOptions(const QStringList& options);

    // errno a failed operation returns: a POSIX-domain error with a real errno
    // code gives that code; no error gives whenAbsent; anything else
    // notErrno (EPERM, or EIO for data transfers).
    static int errnoForError(const Error& error, int whenAbsent, int notErrno);

signals:
    void didMount(const QString& mountPath);
    void didUnmount(const QString& mountPath);
    void mountFailed(const QString& mountPath, const zt::Error& error);

private:
    friend struct FuseOps;
    void run(QString path, QStringList options);
    void serve(struct fuse* f);  // the request loop, until the connection or wakeFd_ ends it
    void post(const char* signal, const QString& path, const Error& error = {});

    uint64_t addHandle(UserData data, const QString& path);
    UserData handle(uint64_t fh) const;
    UserData takeHandle(uint64_t fh);
    // Keeps the paths of open handles right after a rename of from to to.
    void renameHandles(const QString& from, const QString& to);
    // After RENAME_EXCHANGE: handles open at a (or below it) are at b now, and
    // the other way round.
    void exchangeHandles(const QString& a, const QString& b);
    // The helper thread that runs invalidations asked on the file-system thread.
    struct Invalidation {
        QStringList paths;
        bool done = false;
    };
    void startInvalidator();
    void stopInvalidator();
    void runInvalidator();
    void invalidateWaiting(const QStringList& paths);
    // Delivers the release of every handle still open when the loop ended (a
    // forced detach aborts the connection and the kernel sends no releases),
    // so that the delegate's close path runs for each.
    void releaseLeftoverHandles(const QString& mountPath);

    UserFileSystemDelegate& delegate_;
    FileSystemConfig config_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;  // guards fuse_, path_ against invalidate()
    struct fuse* fuse_ = nullptr;
    QString path_;
    bool stopRequested_ = false;  // detach() was asked for; do not start the loop
    const int wakeFd_;            // eventfd; written by detach() to end the loop

    // Open handles with the path they were opened at; touched on the
    // file-system thread only.
    struct OpenHandle {
        UserData data;
        QString path;
    };
    std::unordered_map<uint64_t, OpenHandle> handles_;
    uint64_t nextHandle_ = 1;
    // Listings of open folders (file-system thread only).
    struct Listing {
        std::vector<QByteArray> names;
        std::vector<QVariantMap> attributes;
    };
    std::unordered_map<uint64_t, std::shared_ptr<Listing>> listings_;
    uint64_t nextListing_ = 1;

    std::thread invalidator_;
    std::mutex invalidationMutex_;  // guards the queue below; never held with mutex_
    std::condition_variable invalidationCv_;
    std::deque<std::shared_ptr<Invalidation>> invalidations_;
    bool invalidatorStop_ = false;
};

// Process identity behind a request.
namespace process {
// The process (Tgid) of a thread id; 0 when it is gone.
pid_t processOfThread(pid_t tid);
// readlink /proc/<pid>/exe; empty when unknown.
QString executablePath(pid_t pid);
// Identities of known programs by executable path (a table set by the
// service, e.g. a file manager's executable -> its identity).
void setApplicationIdentities(const QHash<QString, QString>& byExecutable);
// The identity of pid's executable; empty for programs not in the table.
QString applicationIdentity(pid_t pid);
}  // namespace process

}  // namespace zt::fs
