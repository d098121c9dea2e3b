#pragma once
// The direct-upload queue: local files and folders chosen by the user go into
// a cloud folder. Folders are created on the server at once (asking the user
// on a name clash: rename, merge or cancel), files become ZTDirectUpload
// records with status 0, and the records run one at a time through
// ZTDirectUploader on "background.queue". A tick 5 s after start-up and then
// every 60 s takes up what is still queued.
//
// The walk follows symbolic links but never enters a folder twice (by device
// and inode), and queues regular files only: FIFOs, sockets and devices are
// skipped with a log line. Entries whose name contains ".DS" are skipped
// below the chosen paths.
//
// checkDirectUploadTask may be called from any thread; the claim and the
// start always run on "background.queue", so at most one direct upload is in
// flight and its record lives in that thread's store context. A record whose
// name-clash dialog is open is not started again until the user answered.

#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"

#include <QSet>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

namespace zt {

class ZTDirectUpload;
class ZTDirectUploader;
class ZTItemManager;

class ZTDirectUploaderManager {
public:
    static constexpr int kFetchLimit = 5;
    static constexpr std::chrono::seconds kFirstTick{5};
    static constexpr std::chrono::seconds kTick{60};

    static ZTDirectUploaderManager* sharedInstance();

    // Queues a local path into the folder parentID (empty = the personal
    // documents). Blocks on a name-clash dialog; call off the main thread.
    void processDircetUploadWithPath(const QString& path, const QString& parentID);
    QString getMyDocumentsDocID();
    // The create answer of the user's choice on a folder name clash, or none.
    std::optional<QVariantMap> dealWithTheErrorNameClashes(const QString& parentID, const QString& name);

    void startTimerDirectUploadFile();
    void loopCheckFile();
    void resfreshUploadFile();
    void checkDirectUploadTask();

    std::shared_ptr<ZTDirectUpload> uploadtask() const;
    void setUploadtask(std::shared_ptr<ZTDirectUpload> record);
    std::shared_ptr<ZTDirectUploader> currentUploader() const;
    void setCurrentUploader(std::shared_ptr<ZTDirectUploader> uploader);

    // The record's name-clash dialog is open (not started meanwhile).
    void setAwaitingChoice(const QString& recordKey, bool awaiting);

private:
    ZTDirectUploaderManager() = default;
    struct Walk;
    void processPath(const QString& path, const QString& parentID, const std::shared_ptr<Walk>& walk, bool chosen);
    void checkOnBackgroundQueue();
    void failedRow(const QString& path, qint64 opType, bool isDir, const Error& error);

    mutable std::mutex mutex_;  // leaf: guards the fields below
    std::shared_ptr<ZTDirectUpload> uploadtask_;
    std::shared_ptr<ZTDirectUploader> currentUploader_;
    QSet<QString> awaitingChoice_;
    std::unique_ptr<dispatch::Timer> timer_;
};

}  // namespace zt
