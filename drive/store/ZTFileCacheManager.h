#pragma once
// The content-cache hub of the drive service: block bitmaps of cached
// documents, the ranged download of their missing blocks and the marking of
// blocks, on ZTBlockCacheItem and ZTBlockDownloader. Nothing else writes a
// bitmap. The upload scheduler and the window launchers hang off this object
// too; here are its queues.
//
// Every operation works on the item object it is given, in that object's
// context (the calling thread's); commits save that context and then call the
// committer (ZTItemManager::saveChanges).
//
// The download authorization is held on the item object (ifDownload,
// downloadDic), asked once per item object and dropped after any failure.

#include "drive/store/ZTBlockGeometry.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItem.h"
#include "drive/store/ZTUploadTask.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/objectstore/Context.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QDate>
#include <QHash>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zt {

class ZTBlockCacheItem;
class ZTItemManager;

class ZTFileCacheManager {
public:
    // Attribute bit that allows block downloads (an attribute of 0 allows them too).
    static constexpr qint64 kDownloadRightBit = 0x40;
    // Largest storage request when a whole document is fetched (whole reads
    // of the volume are far smaller and go in one request).
    static constexpr qint64 kMaxRequestBytes = 16 * 1024 * 1024;

    static ZTFileCacheManager* sharedInstance();

    dispatch::Queue& uploadQueue() { return *uploadQueue_; }          // "uploading.queue"
    dispatch::Queue& backgroundQueue() { return *backgroundQueue_; }  // "background.queue"
    dispatch::Queue& queryQueue() { return *queryQueue_; }            // "query.queue"
    quint64 uploadIndex = 0;

    // ---- what the drive service installs
    // The download authorization of an item in the dictionary form of an auth
    // request ("Method", "URL", headers); empty with *error set on failure.
    // The default asks the server ("file"/"osdownload") through ZTNetworking.
    using Authorizer = std::function<QVariantMap(const ZTItemPtr& item, Error* error)>;
    void setDownloadAuthorizer(Authorizer authorizer);
    // Makes the empty bitmap file of a display path in the bitmap folder and
    // answers its path (ZTBackupManager::renderFileWithKey:inFolder:); empty on failure.
    using BitmapFileMaker = std::function<QString(const QString& displayPath)>;
    void setBitmapFileMaker(BitmapFileMaker maker);
    // Commits the saved thread context to disk (ZTItemManager::saveChanges).
    using Committer = std::function<void()>;
    void setCommitter(Committer committer);
    // Identifier of the program whose file-system request is being served
    // (its executable's name), empty when it cannot be told.
    using RequesterProbe = std::function<QString()>;
    void setRequesterProbe(RequesterProbe probe);
    // Shows a download error on the main queue (the coordinator's alert,
    // action "ZTDownload"), then calls done once the user has seen it.
    using DownloadAlert = std::function<void(const Error& error, std::function<void()> done)>;
    void setDownloadAlert(DownloadAlert alert);
    // Ends the drive service after a session-ending error (main queue).
    void setTerminator(std::function<void()> terminator);
    // Programs whose failing reads never alert: file managers, thumbnailers
    // and indexers read documents on their own.
    void setAlertExemptRequesters(const QStringList& names);
    QStringList alertExemptRequesters() const;

    // ---- bitmaps
    // A fresh bitmap of all value ("0" or "1") for the item, the cache record
    // made or reset (bitmap path, blockNumber from size, cRev = rev); saves and
    // commits when the context changed.
    void makeFileCacheInitValue(const QString& value, const ZTItemPtr& item, objectstore::Context* context);
    // The same, but an existing record keeps its bitmap path, blockNumber and
    // cRev, and its file is rewritten with value.
    void makeFileCacheInitValue1(const QString& value, const ZTItemPtr& item, objectstore::Context* context);
    void writeInitBitMap(const QString& bitmapPath, qint64 blockNumber, const QString& value);

    // ---- reads
    // The missing part of a read: offset = "newStartOffset", length =
    // "newSize"; empty when nothing is missing.
    ZTByteSpan checkStatusAndGetSize(quint64 size, qint64 offset, const ZTItemPtr& item);
    // Fetches [offset, offset + size) (the answer above) into the backing file.
    // Sets *error on failure: EACCES without the download right, the server's
    // or storage's error, EIO for an unusable answer. A failure restores the
    // item's state and alerts once per item object, never for exempt programs.
    void downloadBlockWithItem(const ZTItemPtr& item, quint64 size, qint64 offset, Error* error);
    // The transfer: authorization (held on the item), one ranged request,
    // write without overwriting, marking. Calls completion with the error on
    // failure only; false when no request could be made.
    bool downloadFile(const ZTItemPtr& item, quint64 size, qint64 offset,
                      const std::function<void(const Error&)>& completion);
    // Marks the blocks of [offset, offset + size) present; when none is
    // missing any more the item becomes SyncStateLocal, is committed and its
    // badge is pushed.
    void writeBitMapOfSize(quint64 size, qint64 offset, const ZTItemPtr& item);

    // ---- local writes and whole documents
    // Before a local write of [offset, offset + size): fetches the missing
    // blocks the write covers only partly, so that no byte of the server
    // document is lost around it. false with *error when that failed (the
    // write must then fail too).
    bool prepareWriteWithItem(const ZTItemPtr& item, quint64 size, qint64 offset, Error* error);
    // After the local write: its blocks hold the document's bytes now, and a
    // later read never fetches server bytes over them.
    void markWrittenWithItem(const ZTItemPtr& item, quint64 size, qint64 offset);
    // Fetches every missing block (before an upload, a truncation or an
    // exchange), in requests of at most kMaxRequestBytes; true when the
    // document is complete.
    bool downloadMissingBlocksWithItem(const ZTItemPtr& item, Error* error);
    // The same for the blocks below length only (before a truncation to
    // length); true when none of them is missing afterwards.
    bool downloadMissingBlocksBelowWithItem(const ZTItemPtr& item, qint64 length, Error* error);

    // ---- upload scheduler (ZTFileCacheManager+Upload.cpp)
    // Drive uploads run one at a time on "uploading.queue": a run takes the
    // first waiting record (status 0, with an item, in insertion order, at
    // most kWaitingFetchLimit looked at) unless one is in flight or the
    // server does not answer, and starts an uploader made by the transfer
    // engine for it. A record whose attempt ended without a change waits
    // kRetryDelay before it is taken again, so that it never holds the
    // others back. The 30 s tick queues a run; the 6 s tick makes the
    // conflict copies of conflicted documents no program holds open.
    static constexpr int kWaitingFetchLimit = 5;
    static constexpr std::chrono::seconds kUploadTick{30};
    static constexpr std::chrono::seconds kConflictTick{6};
    static constexpr std::chrono::seconds kRetryDelay{60};

    // The item's upload record, re-armed (status 0, needUpload, backupPath,
    // rev; an open multipart upload of a record not in flight is dropped, so
    // a later attempt never mixes old parts with new content) or made from
    // the item; saved, committed through items and refreshed. Null when the
    // store refuses it.
    static std::shared_ptr<ZTFileUpload> getNewZTFileUploadWithZTItem(const ZTItemPtr& item, ZTItemManager* items);

    using UploaderMaker = std::function<std::shared_ptr<ZTUploadTask>(const std::shared_ptr<ZTFileUpload>&)>;
    void setUploaderMaker(UploaderMaker maker);
    // Whether the server answers; null = ZTNetworking's ping.
    void setReachability(std::function<bool()> reachability);
    // Replaces the whole run (tests that only count the runs asked for).
    void setSchedulerRun(std::function<void()> run);
    // Called on the main queue when an upload starts (the window's row refresh).
    void setUploadStartedHook(std::function<void()> hook);
    void setItemManager(ZTItemManager* items);
    ZTItemManager* itemManager() const;

    // One run; call on "uploading.queue".
    void getIsUploadingAndStartUpload();
    // The in-flight list.
    void addToUploadArray(const std::shared_ptr<ZTFileUpload>& record);
    void removeFromUploadArray(const std::shared_ptr<ZTFileUpload>& record);
    bool uploadArrayIsEmpty() const;
    std::shared_ptr<ZTUploadTask> currentUploader() const;
    void setCurrentUploader(std::shared_ptr<ZTUploadTask> uploader);
    objectstore::Context* uploadcontext() const;
    // An attempt that ended without a change: the record is skipped until kRetryDelay passed.
    void deferRecord(const std::shared_ptr<ZTFileUpload>& record);

    // The two ticks, started once.
    void startTimerUploadFile();
    void resfreshUploadFile();
    // One conflict-copy pass; open documents are those ZTOpenFileProbe finds
    // below the mount point.
    void findOpenFile();
    void setMountPoint(const QString& mountPoint);
    // Uploads a new conflict copy (the coordinator's uploadFile1).
    void setConflictCopyUploader(std::function<void(const ZTItemPtr&)> upload);

    // The conflict copy's display path: the path without extension, "_", the
    // user's name ("/" and NUL replaced by "_"), "_", the date as
    // "yyyy_MM_dd", the extension.
    static QString conflictDisplayPath(const QString& displayPath, const QString& userName, const QDate& date);
    // The same with the user's name from the server (the session's account
    // name when the server gives none), made free with convertToNewFilename.
    QString conflictCopyDisplayPath(const QString& displayPath, const QDate& date);

    // False for a cached document some of whose blocks were never fetched:
    // its backing file holds zeros there, and it must not be sent as is.
    static bool contentComplete(const ZTItemPtr& item);

    // Size in bytes of the file at a path, 0 when nothing is there.
    static quint64 getFileSizeFromPath(const QString& path);
    static QString md5(const QString& key);

private:
    ZTFileCacheManager();
    bool hasDownloadRight(const ZTItemPtr& item) const;
    bool authorize(const ZTItemPtr& item, const std::function<void(const Error&)>& completion);
    void finishIfComplete(const ZTItemPtr& item, bool complete);
    void reportDownloadError(const ZTItemPtr& item, qint64 syncStateBefore, const Error& error);
    static QVariantMap defaultAuthorization(const ZTItemPtr& item, Error* error);

    bool takeRecordLocked(const std::shared_ptr<ZTFileUpload>& record);
    QString conflictUserName();

    mutable std::mutex uploadMutex_;  // leaf: guards the scheduler state below
    std::vector<std::shared_ptr<ZTFileUpload>> uploadArray_;
    std::shared_ptr<ZTUploadTask> currentUploader_;
    UploaderMaker uploaderMaker_;
    std::function<bool()> reachability_;
    std::function<void()> schedulerRun_;
    std::function<void()> uploadStartedHook_;
    std::function<void(const ZTItemPtr&)> conflictCopyUploader_;
    ZTItemManager* items_ = nullptr;
    objectstore::Context* uploadcontext_ = nullptr;
    QString mountPoint_;
    QHash<QString, qint64> deferredUntil_;  // record object id text -> ms since epoch
    std::unique_ptr<dispatch::Timer> uploadTimer_;
    std::unique_ptr<dispatch::Timer> conflictTimer_;

    dispatch::Queue* uploadQueue_;
    dispatch::Queue* backgroundQueue_;
    dispatch::Queue* queryQueue_;

    mutable std::mutex hooksMutex_;  // leaf: guards the hooks below
    Authorizer authorizer_;
    BitmapFileMaker bitmapFileMaker_;
    Committer committer_;
    RequesterProbe requesterProbe_;
    DownloadAlert downloadAlert_;
    std::function<void()> terminator_;
    QStringList exemptRequesters_;
};

}  // namespace zt
