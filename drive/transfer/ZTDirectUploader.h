#pragma once
// Uploads one direct-upload record (a local file) into its cloud folder over
// the protocol of ZTUploadRequest: instant upload by digest unless the target
// lies in an archive library, else a multipart upload, resumable from the
// stored part list. Its own bodies ("ondup" 3 once the user chose to
// overwrite, else 1; the upload name is the chosen suggestion or the source's
// file name), its own completion (record done, log row) and failure endings
// (no item of the volume; 403039 asks the user through the name-clash
// dialog, during which the record is not started again).
//
// The source is read with pread; it must be a readable regular file, checked
// again (size and mtime) before every part and before completion. A source
// missing on removable media (below /media, /run/media or /mnt) pauses the
// record; missing elsewhere, unreadable or not a regular file fails it.
//
// Runs on "background.queue" (start and continuations).

#include "drive/store/ZTDirectUpload.h"
#include "drive/transfer/ZTFileObjectUploaderDelegate.h"
#include "drive/transfer/ZTUploadRequest.h"

#include <QElapsedTimer>
#include <atomic>
#include <memory>

namespace zt {

class ZTDirectUploader : public ZTFileObjectUploaderDelegate, public std::enable_shared_from_this<ZTDirectUploader> {
public:
    static std::shared_ptr<ZTDirectUploader> initWitDirecthUploadFile(std::shared_ptr<ZTDirectUpload> record);
    ~ZTDirectUploader() override;

    bool startUploadWithZTDirectUpload(const std::shared_ptr<ZTDirectUpload>& record);
    std::shared_ptr<ZTDirectUpload> uploadFile() const { return uploadFile_; }
    std::shared_ptr<ZTUploadRequest> uploadRequest() const;
    // The transfer window's pause: ends the step in flight.
    void pause();
    float speed() const { return speed_.load(); }
    float currentProgress() const { return currentProgress_.load(); }
    quint64 indexUploadTimes() const { return indexUploadTimes_.load(); }
    bool ended() const { return ended_.load(); }

    void sendEtagAndSendNextPart(const QVariantMap& etagDic) override;
    void caculateTheProgress(qint64 bytesSent) override;

    // Whether a path lies on removable or other mounted media.
    static bool isOnOtherVolume(const QString& path);
    // The name the upload goes under.
    static QString uploadName(const std::shared_ptr<ZTDirectUpload>& record);
    static constexpr int kMaxNameBytes = 255;

private:
    explicit ZTDirectUploader(std::shared_ptr<ZTDirectUpload> record);
    bool missingSource();
    bool failSource();
    bool instantUpload();
    bool normalUpload();
    bool startNewUpload();
    bool circleUploadRequest(quint64 index);
    bool partsUploadComplete();
    void finish(bool instant);
    bool endQuietly();
    bool fileUnchanged();
    std::optional<QByteArray> readPart(quint64 index);
    QVariantMap bodyBase() const;
    void storeParts();
    void save();
    void checkDataException(const ZTUploadRequest::Failure& failure);
    void dealUploadFileWithError(const Error& error);
    void nameClash();
    std::shared_ptr<ZTUploadRequest> newRequest(std::optional<QByteArray> body);

    std::shared_ptr<ZTDirectUpload> uploadFile_;
    std::shared_ptr<ZTUploadRequest> uploadRequest_;  // guarded by requestMutex_
    mutable std::mutex requestMutex_;                 // leaf
    std::atomic<float> speed_{0};
    std::atomic<float> currentProgress_{0};
    std::atomic<quint64> indexUploadTimes_{0};
    std::atomic<bool> ended_{false};
    QVariantMap partsMessageDic_;
    quint64 partSize_ = 0;
    quint64 totalUploadTimes_ = 0;
    quint64 size_ = 0;
    qint64 mtimeMicros_ = 0;
    double clientMtime_ = 0;
    int fd_ = -1;
    QElapsedTimer oldTime_;
    quint64 oldProgress_ = 0;
};

}  // namespace zt
