#pragma once
// What the volume needs of the transfer window: whether its uploading tab is
// on screen, and the reload of that tab. The service windows install the
// window shown last (setCurrent); without one nothing is refreshed.

#include "drive/store/ZTItem.h"

#include <memory>

class ZTTaskManagerWC {
public:
    virtual ~ZTTaskManagerWC() = default;

    // The window of the uploading tab (uploadingView) is visible.
    virtual bool uploadingViewVisible() const = 0;
    // Shows the uploading tab with its rows reloaded from the upload records.
    // Main queue only; the item is not read.
    virtual void addTheUploadingCell(const zt::ZTItemPtr& item) = 0;

    // The open transfer window; null when none is open.
    static std::shared_ptr<ZTTaskManagerWC> current();
    static void setCurrent(std::shared_ptr<ZTTaskManagerWC> window);
};
