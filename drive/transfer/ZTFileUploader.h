#pragma once
// Uploads one edited document of the volume from its upload record and makes
// the item synchronized again: an instant upload by digest first (not below
// "/ArchiveLibraries.localized"), else a multipart upload whose parts go
// straight to storage, resumed after a pause, a failure or a restart from the
// stored part list.
//
// Parts are read with pread from the backing file, whose size and mtime are
// checked before every part and before completion: a file that changed
// meanwhile ends the attempt and its open multipart upload, and the record is
// taken again with the new content. The part list stored with the record
// carries the file's size, mtime and the part size ("file" member, never
// sent); a resume whose file differs opens a new multipart upload. The part
// list is committed at least every second, and a resume starts at the first
// part missing from the list.
//
// Runs on "uploading.queue" (start and every continuation); the progress
// fields are atomics read by the transfer window from any thread.

#include "drive/store/ZTItem.h"
#include "drive/store/ZTUploadTask.h"
#include "drive/transfer/ZTFileObjectUploaderDelegate.h"
#include "drive/transfer/ZTUploadRequest.h"

#include <QElapsedTimer>
#include <atomic>
#include <memory>

namespace zt {

class ZTFileUploader : public ZTUploadTask,
                       public ZTFileObjectUploaderDelegate,
                       public std::enable_shared_from_this<ZTFileUploader> {
public:
    static constexpr quint64 kMinPartSize = 4194304;  // 4 MiB, the smallest part
    static constexpr qint64 kArchiveAttribute = 0x400;  // an upload-allowed attribute bit

    static std::shared_ptr<ZTFileUploader> initWithUploadFile(std::shared_ptr<ZTFileUpload> record);
    ~ZTFileUploader() override;

    // ---- ZTUploadTask
    std::shared_ptr<ZTFileUpload> uploadFile() const override { return uploadFile_; }
    bool startUploadWithZTFileUpload(const std::shared_ptr<ZTFileUpload>& record) override;
    void pause() override;
    float speed() const override { return speed_.load(); }
    float currentProgress() const override { return currentProgress_.load(); }
    quint64 indexUploadTimes() const override { return indexUploadTimes_.load(); }
    bool ended() const override { return ended_.load(); }
    std::shared_ptr<ZTUploadRequest> uploadRequest() const;

    // ---- ZTFileObjectUploaderDelegate
    void sendEtagAndSendNextPart(const QVariantMap& etagDic) override;
    void caculateTheProgress(qint64 bytesSent) override;
    void refreshParentDirctory(const ZTItemPtr& item) override;

    // ---- rules
    // The part size of an "osoption" answer for a file of size bytes: at least
    // kMinPartSize (also for 501002, a missing or bad "partminsize"), grown so
    // that "partmaxnum" parts hold the file (0 or less: no limit).
    static quint64 partSizeFor(const QVariantMap& option, quint64 size);
    static quint64 ifPartNumberLargerThanMaxNum(quint64 size, quint64 partSize, qint64 maxNum);
    // Whether the item's parent may be marked synchronized after it.
    static bool ifLastFileEndUpload(const ZTItemPtr& item);

private:
    explicit ZTFileUploader(std::shared_ptr<ZTFileUpload> record);
    enum class End { Quiet, Retry };
    bool startChecked();
    bool instantUpload();
    bool normalUpload();
    bool startNewUpload();
    bool circleUploadRequest(quint64 index);
    bool partsUploadComplete();
    void finish(bool instant, const QVariantMap& answer);
    bool end(End how);
    bool restartAfterChange();
    void fileHasUploaded(const ZTItemPtr& item);
    bool fileUnchanged();
    std::optional<QByteArray> readPart(quint64 index);
    QVariantMap partList() const;  // without the file member
    void storeParts();
    void save();
    std::shared_ptr<ZTUploadRequest> newRequest(std::optional<QByteArray> body);

    std::shared_ptr<ZTFileUpload> uploadFile_;
    std::shared_ptr<ZTUploadRequest> uploadRequest_;  // guarded by requestMutex_
    mutable std::mutex requestMutex_;                 // leaf
    std::atomic<float> speed_{0};
    std::atomic<float> currentProgress_{0};
    std::atomic<quint64> indexUploadTimes_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};  // the failure handling ran for this attempt
    QVariantMap partsMessageDic_;
    quint64 partSize_ = kMinPartSize;
    quint64 totalUploadTimes_ = 0;
    quint64 size_ = 0;
    qint64 mtimeMicros_ = 0;
    double clientMtime_ = 0;
    int fd_ = -1;
    QString editedRev_;
    // Progress, on the sending thread only.
    static constexpr qint64 kCommitIntervalMs = 1000;  // part-list commits to the store file, at most this often
    QElapsedTimer lastCommit_;
    QElapsedTimer oldTime_;
    quint64 oldProgress_ = 0;
};

}  // namespace zt
