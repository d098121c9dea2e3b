#pragma once
// What the volume and the uploads need of the transfer window: whether its
// uploading tab is on screen, the reloads of its tabs, and the pushes of a
// running upload (ZTUploadObserver, on the uploading thread). The service windows install the
// window shown last (setCurrent); without one nothing is refreshed.

#include "drive/store/ZTItem.h"
#include "drive/store/ZTUploadTask.h"

#include <memory>

class ZTTaskManagerWC : public zt::ZTUploadObserver {
public:
    virtual ~ZTTaskManagerWC() = default;

    // The window of the uploading tab (uploadingView) is visible.
    virtual bool uploadingViewVisible() const = 0;
    // Shows the uploading tab with its rows reloaded from the upload records.
    // Main queue only; the item is not read.
    virtual void addTheUploadingCell(const zt::ZTItemPtr& item) = 0;
    // Main queue only: the row of the upload that started, and the list of
    // failed and unsent uploads.
    virtual void refreshUploadingCell() {}
    virtual void refreshUnsynchronizedCell() {}
    // Direct uploads: a record queued (re-read in the main context), the
    // record that started, one that ended or was paused (main queue), and the
    // running one's progress and speed (on the uploading thread).
    virtual void addTheUploadingCell1(const std::shared_ptr<zt::objectstore::ManagedObject>& record) { (void)record; }
    virtual void refreshUploadingCell1() {}
    virtual void dealWithFileEndDirectUpload() {}
    virtual void refreshTheUploadedView() {}
    virtual void refreshAnotherProgress(float fraction) { (void)fraction; }
    virtual void refreshAnotherSpeed(qint64 bytesPerSecond) { (void)bytesPerSecond; }

    // The open transfer window; null when none is open.
    static std::shared_ptr<ZTTaskManagerWC> current();
    static void setCurrent(std::shared_ptr<ZTTaskManagerWC> window);
};
