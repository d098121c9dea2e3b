#pragma once
// One drive upload as the scheduler and the transfer window see it: its
// record, its start, the pause, and its observable state. The transfer
// engine's ZTFileUploader is one; the window reads the state from any thread
// (the fields behind it are atomics) and is pushed changes through
// ZTUploadObserver.

#include "drive/store/ZTFileUpload.h"

#include <memory>

namespace zt {

// Pushes of a running upload; called on the uploading thread.
class ZTUploadObserver {
public:
    virtual ~ZTUploadObserver() = default;
    virtual void refreshTheSpeed(qint64 bytesPerSecond) { (void)bytesPerSecond; }
    virtual void refreshTheProgress(float fraction) { (void)fraction; }
    // The upload finished (done, or queued again when saved meanwhile).
    virtual void dealWithFileEndUpload() {}
};

class ZTUploadTask {
public:
    virtual ~ZTUploadTask() = default;
    virtual std::shared_ptr<ZTFileUpload> uploadFile() const = 0;
    // Runs the upload on the calling thread ("uploading.queue"); false when
    // the attempt ended early.
    virtual bool startUploadWithZTFileUpload(const std::shared_ptr<ZTFileUpload>& record) = 0;
    // Ends the step in flight; the record leaves the in-flight list through
    // the failure handling. Any thread.
    virtual void pause() = 0;

    virtual float speed() const = 0;            // bytes per second, last measurement
    virtual float currentProgress() const = 0;  // 0..1, last pushed
    virtual quint64 indexUploadTimes() const = 0;  // 1-based part in flight
    virtual bool ended() const = 0;             // the attempt has ended
};

}  // namespace zt
