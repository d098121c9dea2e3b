#pragma once
// A folder that exists only locally.

#include "drive/store/ZTItem.h"

namespace zt {

class ZTDirectory : public ZTItem {
public:
    // In memory only.
    bool unremovable() const { return transientValue(QStringLiteral("unremovable")).toBool(); }
    void setUnremovable(bool v) { setTransientValue(QStringLiteral("unremovable"), v); }
};

}  // namespace zt
