#pragma once
// The volume logic of the drive service: every namespace and metadata
// callback of the volume ends in one of these operations, and the transfer
// engine, the service windows and the content cache call it too. One
// process-wide instance (defaultCoordinator); tests make their own through
// Options.
//
// Threads: volume operations run on the file-system thread, one at a time;
// other subsystems call from their own threads. Each thread works in its own
// store context (managedObjectContext). The timers fire on the global queue.
// Shared fields are guarded: the alert-suppression table by its own mutex, the
// office-save list by officeMutex_, the search-socket buffers by
// socketMutex_; the flags are atomic. No two of these locks are ever held
// together, and none is held while an alert is presented or a store context
// is used. The one exception is the sweep lock, held around each timer sweep
// so that destruction waits for a running one.
//
// Search socket: "search_socket" in the per-user socket folder (mode 0700,
// same-user peers only), at most 10 pending connections, no replies. Each
// message is one JSON object with one key, "AppEvent", "RightService" or
// "StatusBarSearching", whose value is a link text; each connection is cut
// into objects on its own (SearchSocketMessage), so messages read together
// are each handled and a bad one does not hold back the next. Web links
// (http or https) open in the browser; internal links (the server's link
// prefix followed by a name path) are resolved by searchFile(), which lists
// down to the item and reveals it; every other text gets an alert.

#include "drive/store/ZTItem.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/ipc/SocketServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class ZTNetworking;
class ZTFileHandle;
class SearchSocketMessage;
class QUrl;

namespace zt {
class ZTItemManager;
struct AlertRequest;
namespace objectstore {
class Context;
}
}  // namespace zt

// Seconds an alert silenced by its check box stays silent at least; the
// sweep that releases it runs every kAlertSweepPeriod.
inline constexpr double kAlertSilenceSeconds = 300.0;

class ZTFileSystemCoordinator : public zt::ipc::SocketServerDelegate {
public:
    using Clock = std::function<double()>;  // seconds since 1970
    using Duration = zt::dispatch::Duration;

    static constexpr Duration kCacheSweepPeriod = std::chrono::hours(1);
    static constexpr Duration kAlertSweepPeriod = std::chrono::seconds(60);
    static constexpr qint64 kCacheExpireSeconds = 2592000;  // 30 days
    static constexpr int kSearchSocketBacklog = 10;
    // Bytes of one client kept while they do not parse; more are dropped.
    static constexpr qsizetype kMaxSearchMessageBytes = 1 << 20;

    struct Options {
        zt::ZTItemManager* itemManager = nullptr;  // the item store; null serves no volume
        ZTNetworking* networking = nullptr;        // null = ZTNetworking::sharedNetworking()
        QString searchSocketPath;                  // empty = searchSocketPath()
        bool listenOnSearchSocket = true;
        Clock clock;                               // null = the system clock
        // One pass of the cache-expiry sweep; null sweeps nothing.
        std::function<void()> cacheSweep;
        Duration cacheSweepFirst{0};
        Duration cacheSweepPeriod = kCacheSweepPeriod;
        Duration alertSweepFirst = kAlertSweepPeriod;
        Duration alertSweepPeriod = kAlertSweepPeriod;
        bool startTimers = true;
        // Posts a distributed notification; null = the session-bus center.
        std::function<void(const QString&)> postNotification;
        // Where the volume is mounted; empty = the mount-point setting.
        QString mountPath;
        // Opens a web link; null = the desktop's preferred program.
        std::function<void(const QUrl&)> openURL;
        // Shows a path selected in a file-manager window, on a worker thread;
        // null = the desktop's file manager.
        std::function<void(const QString&)> reveal;
    };

    // The process-wide coordinator. The first call makes it from the session
    // record (init); when that yields nothing, every call yields nothing for
    // the life of the process.
    static ZTFileSystemCoordinator* defaultCoordinator();
    // Construction from the signed-in session; nullptr (with a log line) when
    // there is none.
    static std::unique_ptr<ZTFileSystemCoordinator> init();
    // Construction for a session's identifier: opens its cache folders and
    // item store. nullptr (with a log line, nothing opened) when the
    // identifier yields no cache folder.
    static std::unique_ptr<ZTFileSystemCoordinator> initWithIdentifier(const QString& identifier);
    // "search_socket" in the per-user socket folder.
    static QString searchSocketPath();

    explicit ZTFileSystemCoordinator(Options options);
    ~ZTFileSystemCoordinator() override;
    ZTFileSystemCoordinator(const ZTFileSystemCoordinator&) = delete;
    ZTFileSystemCoordinator& operator=(const ZTFileSystemCoordinator&) = delete;

    // ---- shared fields
    zt::ZTItemManager* itemManager() const { return itemManager_; }
    ZTNetworking& networking() const { return *networking_; }
    // The calling thread's store context; null without an item store.
    zt::objectstore::Context* managedObjectContext() const;
    bool hideConflictError() const { return hideConflictError_.load(); }
    void setHideConflictError(bool v) { hideConflictError_ = v; }
    bool bSocketDataComplete() const { return bSocketDataComplete_.load(); }
    zt::ipc::SocketServer* server() const { return server_.get(); }
    // Office-save list entries {"path", "bundleIdentifer", "rev"}.
    QList<QVariantMap> syncFileBecameNosync() const;
    void setSyncFileBecameNosync(const QList<QVariantMap>& list);
    // A copy of the alert-suppression table: code text -> action ->
    // {"errCodeFlag": bool, "timeInterval": double}.
    QVariantMap dicErrorAlert() const;
    double now() const { return clock_(); }

    // ---- construction steps
    // Starts the search-socket server; false (logged) when it cannot listen.
    bool registerServer();
    void addObservers();
    void monitorCache();
    void monitorAlertErrCodeFlag();

    // ---- alerts of volume operations
    // Each returns at once; the alert runs on the main queue. With box set the
    // alert offers the check box that silences the same (code, action) for at
    // least kAlertSilenceSeconds.
    void showZTAlertWithShowsSuppressionButton(bool box, const QString& actionName, const zt::Error& error);
    void showZTAlertWithShowsSuppressionButton(bool box, const QString& actionName, const zt::Error& codeError,
                                               const zt::Error& error);
    void showAuthenticateAlertWithShowsSuppressionButton(bool box, const QString& actionName, const QString& url,
                                                         const zt::Error& error);
    // The server's authentication page for the session, query values escaped.
    QString authenticatePageURL() const;
    // One pass of the alert sweep.
    void resetAlertErrCodeFlag();
    bool alertTimeIntervalFiveMinutesAgoWithErrcode(const QString& code, const QString& actionName) const;

    // ---- requesting process (meaningful on the file-system thread during a request)
    // The identity of the requester: "com.apple.finder" for a file manager,
    // "office.word.<exe>", "office.excel.<exe>", "office.powerpoint.<exe>" or
    // "office.suite.<exe>" for office programs, else the executable's base
    // name; none when there is no request or its process is gone.
    std::optional<QString> currentPidBundleIdentifier() const;
    // The base name of the requester's executable; empty when unknown.
    QString getCurrentProcessName() const;
    // The identity rule for a process id (thread ids resolve to their process).
    static std::optional<QString> bundleIdentifierOfProcess(pid_t threadOrProcessId);
    // YES when the name holds none of the letters of "samesting" (any case).
    static bool validateName(const QString& name);

    // ---- listing (3.121)
    std::optional<QStringList> listDirectoryAtPath(const QString& path, zt::Error* error);
    // The listing with each entry's attributes, taken from the listed items
    // (no lookup per entry).
    std::optional<QList<zt::fs::DirectoryEntry>> listDirectoryWithAttributesAtPath(const QString& path,
                                                                                   zt::Error* error);
    bool getEntries();
    QStringList listRoot(const zt::ZTItemPtr& item, zt::Error* error);
    QStringList listCategory(const zt::ZTItemPtr& item, zt::Error* error);
    QStringList listDirectory(const zt::ZTItemPtr& item, zt::Error* error);
    QStringList listEntryVirtual(const zt::ZTItemPtr& item, zt::Error* error);
    QStringList listSyncEntry(const zt::ZTItemPtr& item, zt::Error* error);
    QStringList listSyncDirectory(const zt::ZTItemPtr& item, zt::Error* error);
    bool createFileNameTooLongLog(const zt::ZTItemPtr& item);
    static bool createFileNameTooLongLogByPath(const QString& displayPath);
    bool showFileNameTooLongLogByPath(const QString& displayPath);
    // The opened-folder badge push; the mount controller installs the sink.
    using FolderOpenedSink = std::function<void(const QString& displayPath)>;
    void setFolderOpenedSink(FolderOpenedSink sink);

    // ---- attributes, data exchange, preallocation
    // Set attributes: each key is applied to the backing file. A new size of
    // a cached document first fetches the blocks that stay, and then counts
    // the whole backing file as the document's content.
    std::optional<QVariantMap> attributesOfItemAtPath(const QString& path, zt::Error* error);
    // The same for an item in hand; path is the spelling it was asked by.
    QVariantMap attributesOfItem(const zt::ZTItemPtr& item, const QString& path, zt::Error* error);
    std::optional<QVariantMap> fileSystemAttribute() const;
    QString backupPathWithDisplayPath(const QString& path);
    // A size change is a change of the content: recorded as one (see
    // recordLocalChange); through an open handle it is uploaded at the close,
    // else at once.
    bool setAttributesOfItemAtPath(const QVariantMap& attributes, const QString& path, zt::Error* error,
                                   const std::shared_ptr<ZTFileHandle>& handle = nullptr);
    // Swaps the backing contents (RENAME_EXCHANGE); path1 is the document.
    // Every server document of the two needs attribute bit 0x400 (else
    // EACCES); both changed contents are uploaded.
    bool exchangeDataAtPath(const QString& path1, const QString& path2, zt::Error* error);
    // Before a preallocation: a revision noted for this path and requester
    // (syncFileBecameNosync) goes to the item. Always saves and commits.
    void addFileVersionAtPreAlloc(const QString& path);

    // ---- open, read, write, close
    // Open: prepares the backing file (sized to the server size with a fresh
    // all-missing bitmap when the content of this revision is not held);
    // EACCES with the handle for a view-only document; ENOENT (no handle) for
    // a held document whose backing path holds no regular file.
    // accessMode: the caller's O_ACCMODE bits, for the backing file's open
    // (-1: as the behavior says).
    std::shared_ptr<ZTFileHandle> openFileAtPath1(const QString& path, quint64 behavior, zt::Error* error,
                                                  int accessMode = -1);
    // Makes the range present in the backing file; false with the block
    // cache's error when it cannot (the read must fail, never serve zeros).
    bool readFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle, size_t size,
                        off_t offset, zt::Error* error);
    // Around a write through the handle (also a punched or zeroed range):
    // before it, the unfetched blocks the write covers only partly are fetched
    // (false with the error: the write must fail); after it, its blocks are
    // the document's and the change is recorded (recordLocalChange).
    bool prepareWriteFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle, size_t size,
                                off_t offset, zt::Error* error);
    void didWriteFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle, size_t size,
                            off_t offset);
    // The item a request is about: by its path, or, for a removed document
    // that is still open (empty path), by the handle's object id.
    zt::ZTItemPtr itemOfRequest(const QString& path, const std::shared_ptr<ZTFileHandle>& handle);
    // The first change of a document's content is recorded before the
    // request is answered: a document the transfer engine will take goes to
    // SyncStatePendingUpload and gets its upload record, both committed, so
    // that no crash, quit or later server revision loses the edit. Later
    // changes find both in place and cost nothing. The kernel's cache of the
    // document's other spellings is dropped. viaPath: the spelling the change
    // came through.
    void recordLocalChange(const zt::ZTItemPtr& item, const QString& viaPath);
    // Any change made on the volume (a write, a creation, a removal, a move):
    // the next listing of every folder is merged again.
    void noteLocalChange() { ++localChanges_; }
    // Queues the upload when the handle's behaviour and written flag ask for it.
    void closeFileAtPath(const QString& path, const std::shared_ptr<ZTFileHandle>& handle);
    // Marks the item and its folders below the root uploading, arms its upload
    // record and starts a scheduler run. NO (nothing changed) for a missing
    // backing file, an empty one of a document the server does not have yet
    // (an emptied server document is uploaded empty), an item the transfer engine would not take (flag
    // other than "syncFile"/"syncEntry", attribute without 0x400 and not 0),
    // and a document whose missing blocks cannot be fetched.
    bool uploadFile1(const zt::ZTItemPtr& item);
    // YES when the attribute has neither bit 0x1 nor bit 0x800.
    bool checkWriteAuth(const QString& path);
    // Attribute values of a view-only server item.
    static bool isViewOnlyAttribute(qint64 attrbute);

    // ---- creating (Create.cpp)
    // New folders and files: refused, made local-only or made on the server
    // by the parent's kind and the name's class. Refusals are EPERM; the
    // user is told through a notice and a failed transfer-log record.
    bool createDirectoryAtPath(const QString& path, const QVariantMap& attributes, zt::Error* error);
    std::shared_ptr<ZTFileHandle> createFileAtPath(const QString& path, const QVariantMap& attributes,
                                                   zt::Error* error);
    bool createSyncDirectoryAtPath(const QString& path, const QVariantMap& attributes, zt::Error* error);
    bool createNoSyncDirectoryAtPath(const QString& path, const QVariantMap& attributes, zt::Error* error);
    std::shared_ptr<ZTFileHandle> createSyncFileAtPath(const QString& path, const QVariantMap& attributes,
                                                       zt::Error* error);
    std::shared_ptr<ZTFileHandle> createNoSyncFileAtPath(const QString& path, const QVariantMap& attributes,
                                                         zt::Error* error);
    // The file managers' trash folder at the volume top: a local folder.
    bool createTrashFolder(const QString& path, zt::Error* error);
    // Names that desktops create on their own at the top levels (trash
    // folders, folder settings): refused without a notice.
    static bool isQuietlyRefusedName(const QString& path, bool isDir);

    // ---- removing (Remove.cpp)
    // unlink: a synced item is deleted on the server, then locally. Refusals
    // without an error value: EBUSY while its upload runs, EPERM otherwise.
    bool removeItemAtPath(const QString& path, zt::Error* error);
    // rmdir: as removeItemAtPath, but ENOTEMPTY for a folder with children
    // (in the tree, or on the server for a folder never listed).
    bool removeDirectoryAtPath(const QString& path, zt::Error* error);
    bool removeSyncItem(const zt::ZTItemPtr& item, zt::Error* error);
    bool removeNoSyncItem(const zt::ZTItemPtr& item, zt::Error* error);
    // Deletes a synced file on the server only, errors presented on the main queue.
    void removeSyncFile(const zt::ZTItemPtr& item);

    // ---- local items entering synced folders (Convert.cpp)
    // Move form: local item S to the display path T below folder P.
    bool moveNoSyncItem(const zt::ZTItemPtr& source, const zt::ZTItemPtr& parent, const QString& destination,
                        zt::Error* error);
    // Rename form: local item S in synced folder P takes the normal name N.
    bool renameNoSyncItemToSync(const zt::ZTItemPtr& source, const zt::ZTItemPtr& parent, const QString& name,
                                zt::Error* error);
    // Tree copy of local folder L into synced folder F. Names that are not
    // normal move over as local items; the error of any failed child is kept.
    bool updateContentsOfDirectory(const zt::ZTItemPtr& local, const zt::ZTItemPtr& synced, zt::Error* error);
    // The office-save entry for path and the requester, taken out of the
    // list: {"path", "bundleIdentifer", "rev"} and, for a document renamed
    // to a temporary name, "docid" and "attrbute" of that document.
    std::optional<QVariantMap> claimOfficeSave(const QString& path);
    // A record made at path takes over a claimed entry: its revision, and
    // the document's identity when the entry has one.
    void takeOverOfficeSave(const zt::ZTItemPtr& item, const QString& path);
    void noteOfficeSave(const zt::ZTItemPtr& item, const QString& requester);

    // ---- renaming and moving (Move.cpp)
    // Every rename(2) of the volume: save by replacement of a synced file,
    // rename in place, server move, local move, conversion of a local item,
    // removal into the trash. A destination that is replaced goes only
    // after the move succeeded; a folder destination with contents is ENOTEMPTY.
    bool moveItemAtPath(const QString& source, const QString& destination, zt::Error* error);
    bool renameItemAtPath(const QString& path, const QString& newName, zt::Error* error);
    bool renameSyncItem(const zt::ZTItemPtr& item, const QString& newName, zt::Error* error);
    bool renameNoSyncItem(const zt::ZTItemPtr& item, const QString& newName, zt::Error* error);
    bool moveSyncItem(const zt::ZTItemPtr& item, const zt::ZTItemPtr& parent, zt::Error* error);
    bool moveNoSyncItemToParentNoSyncItem(const zt::ZTItemPtr& item, const zt::ZTItemPtr& parent, zt::Error* error);
    // The locked-folder question, run modally on the main thread: the answer
    // (kAlertFirstButtonReturn moves).
    int showDirLockedMoveAlertWithItem(const QString& folderName);
    // Longest wait of the file-system thread for that answer; then ECANCELED.
    static constexpr Duration kLockedMoveAnswerTimeout = std::chrono::minutes(5);
    // A local trash folder of the file managers: "/.Trashes" or "/.Trash-<uid>".
    static bool isTrashFolderName(const QString& path);
    static bool isInTrash(const QString& path);

    // ---- search socket and link search
    void serverDidReceive(const QByteArray& fragment, const QString& clientId) override;
    void serverDidDisconnect(const QString& clientId) override;
    // One message of the search socket.
    void handleSearchMessage(const QVariantMap& message);
    // Resolves an internal link on the server and, on the main queue, lists
    // the folders down to its item and reveals it. Returns at once after the
    // server calls; alerts for a dead link.
    void searchFile(const QString& link);
    // The volume path of a display path.
    QString mountPath() const;
    // Reveals the full path on a worker thread.
    void selectZTFile(const QString& fullPath);
    // Hands the item to uploadFile1.
    void createConflictFile(const zt::ZTItemPtr& item);

private:
    struct AlertRecord {
        bool errCodeFlag = false;
        double timeInterval = 0;
    };
    // Shared with the completions of alerts still open, which may outlive a
    // coordinator made by a test.
    struct AlertTable {
        std::mutex mutex;  // guards records
        std::map<QString, std::map<QString, AlertRecord>> records;
    };
    // Boxed alerts: makes the record when missing; false when it is silenced.
    bool mayShowBoxedAlert(const QString& code, const QString& actionName);
    // The completion of a boxed alert: records the box and the time.
    std::function<void(bool checked)> boxedAlertCompletion(const QString& code, const QString& actionName);
    // Unboxed: shown as asked. Boxed: shown unless silenced for (code, action),
    // and the box's answer recorded.
    void presentSuppressibleAlert(bool box, const QString& actionName, const zt::Error& error,
                                  const std::function<zt::AlertRequest(bool box)>& request);
    // Creation refusal: notice (standard error presentation on the main
    // queue) and, when record is set, a failed upload record; EPERM.
    void refusalNotice(const QString& path, bool isDir, const zt::Error& shown, bool record);
    // A folder made on the server below parent from its answer: record,
    // backing folder, success log. Null (error set when there is one) on failure.
    zt::ZTItemPtr insertServerFolder(const zt::ZTItemPtr& parent, const QString& name, const QByteArray& answer,
                                     zt::Error* error);
    // A new synced file record below parent taking over a backing file.
    zt::ZTItemPtr insertSyncFile(const zt::ZTItemPtr& parent, const QString& name, const QString& backing,
                                 const QString& claimPath);
    // Common clean-up after a removal; false when the backing entry stays.
    bool cleanUpRemovedItem(const zt::ZTItemPtr& item, bool recordDeleted);
    // Save by replacement: document D takes the bytes of file S and is queued.
    bool replaceSyncFile(const zt::ZTItemPtr& source, const zt::ZTItemPtr& destination, zt::Error* error);
    // A folder destination a move would replace: ENOTEMPTY unless it is empty
    // (in the tree, and on the server when never listed).
    bool folderHasContents(const zt::ZTItemPtr& folder);
    // Ask the drive service to end, on the main queue, for session-ending codes.
    static void quitOnSessionEnd(const zt::Error& error);
    QStringList childNamesPassingLengthTest(const zt::ZTItemPtr& item);
    void sweepChildren(const zt::ZTItemPtr& item);
    void saveAndMark(const zt::ZTItemPtr& item, zt::Error* remembered);
    void folderOpened(const zt::ZTItemPtr& item, bool pushFirst);
    static QStringList decomposed(const QStringList& names);
    // Saves the context (errors logged) and commits the item store.
    void saveAndCommit(zt::objectstore::Context* context);
    void markContentHeld(const zt::ZTItemPtr& item);
    // Whether the transfer engine takes the item's content (entity ZTItem,
    // flag "syncFile"/"syncEntry", attribute 0 or with bit 0x400).
    static bool isUploadable(const zt::ZTItemPtr& item);
    // The kernel's spellings of a document other than the one given.
    QStringList otherSpellings(const zt::ZTItemPtr& item, const QString& path);
    void noteSpelling(const zt::ZTItemPtr& item, const QString& path);
    // A server document that is not held and has no bitmap of its current
    // revision; resetBackingFile then sizes its backing file to the server
    // size (through the handle when given) with an all-missing bitmap.
    static bool contentOfRevisionMissing(const zt::ZTItemPtr& item);
    void resetBackingFile(const zt::ZTItemPtr& item, const std::shared_ptr<ZTFileHandle>& handle);

    zt::ZTItemManager* itemManager_;
    ZTNetworking* networking_;
    Options options_;
    Clock clock_;

    std::atomic<bool> hideConflictError_{false};
    std::atomic<bool> bSocketDataComplete_{false};

    std::shared_ptr<AlertTable> dicErrorAlert_ = std::make_shared<AlertTable>();

    mutable std::mutex officeMutex_;  // guards syncFileBecameNosync_
    QList<QVariantMap> syncFileBecameNosync_;

    std::mutex socketMutex_;  // guards dataSocket_
    std::map<QString, std::shared_ptr<SearchSocketMessage>> dataSocket_;  // per client

    // Display paths the kernel used for a document besides its own (lookups
    // ignore case and normalization, the kernel does not): each is a node of
    // its own in the kernel, with its own cached pages.
    static constexpr int kMaxSpellingsPerItem = 16;
    // The last merged server answer of each folder: a listing whose answer,
    // child count and local-change count are the same is not merged again.
    struct MergedListing {
        QByteArray digest;
        qsizetype children = 0;
        quint64 generation = 0;
    };
    static constexpr qsizetype kMaxMergedListings = 4096;
    std::atomic<quint64> localChanges_{0};
    std::mutex listingsMutex_;  // guards mergedListings_
    QHash<zt::objectstore::ObjectId, MergedListing> mergedListings_;

    std::mutex spellingsMutex_;  // guards spellings_
    QHash<zt::objectstore::ObjectId, QStringList> spellings_;

    std::mutex sinkMutex_;  // guards folderOpenedSink_
    FolderOpenedSink folderOpenedSink_;

    // Held by a timer handler while it runs; the destructor takes it to wait
    // for a running sweep and ends all later ones. Outermost: a sweep takes
    // the other locks inside it.
    struct Sweeps {
        std::mutex mutex;
        bool ended = false;
    };
    std::shared_ptr<Sweeps> sweeps_ = std::make_shared<Sweeps>();
    std::unique_ptr<zt::dispatch::Timer> timer_;       // cache expiry
    std::unique_ptr<zt::dispatch::Timer> alertTimer_;  // alert sweep
    std::unique_ptr<zt::ipc::SocketServer> server_;
};
