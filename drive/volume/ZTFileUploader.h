#pragma once
// What the volume needs of the transfer engine and its upload scheduler: the
// upload record of an edited document, and one scheduler run on
// "uploading.queue". The engine plugs in by installing its scheduler run
// (which makes ZTFileUploader objects for the records it takes); until then a
// queued upload stays in the store as a waiting record and nothing is sent.

#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItem.h"

#include <functional>
#include <memory>

namespace zt {
class ZTItemManager;
}

class ZTFileUploader {
public:
    explicit ZTFileUploader(std::shared_ptr<zt::ZTFileUpload> uploadFile) : uploadFile_(std::move(uploadFile)) {}
    virtual ~ZTFileUploader() = default;
    ZTFileUploader(const ZTFileUploader&) = delete;
    ZTFileUploader& operator=(const ZTFileUploader&) = delete;

    const std::shared_ptr<zt::ZTFileUpload>& uploadFile() const { return uploadFile_; }
    // Runs the upload of the record on "uploading.queue"; false when refused.
    virtual bool startUploadWithZTFileUpload(const std::shared_ptr<zt::ZTFileUpload>& record) = 0;

    // ---- scheduler entry points
    // The item's upload record in the item's context: an existing one is
    // re-armed (TransferStatusActive, needUpload, the item's backupPath and
    // rev), else a new one is made from the item. Saved, committed through
    // items (when given) and refreshed; null when the store refuses it.
    static std::shared_ptr<zt::ZTFileUpload> getNewZTFileUploadWithZTItem(const zt::ZTItemPtr& item,
                                                                         zt::ZTItemManager* items);

    // One scheduler run; called on "uploading.queue". The transfer engine
    // installs it; without one the run logs that the waiting records stay.
    using SchedulerRun = std::function<void()>;
    static void setSchedulerRun(SchedulerRun run);
    static void getIsUploadingAndStartUpload();

private:
    std::shared_ptr<zt::ZTFileUpload> uploadFile_;
};
