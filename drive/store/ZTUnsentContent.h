#pragma once
// Whether an item holds content that exists nowhere else yet, or that an
// upload or a conflict copy still needs: such an item is never overwritten by
// a server revision, swept away by a listing or emptied by the cache sweeps.

#include "drive/store/ZTItem.h"

namespace zt {

class ZTUnsentContent {
public:
    ZTUnsentContent() = delete;

    // Uploading, pending upload or failed upload (states 2, 4, 5), "path"
    // set, a conflict awaiting its copy, or an upload record not yet done.
    static bool holds(const ZTItemPtr& item);
    // The item or any item below it holds such content.
    static bool inSubtree(const ZTItemPtr& item);
};

}  // namespace zt
