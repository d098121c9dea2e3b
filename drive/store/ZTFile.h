#pragma once
// A file that exists only locally.

#include "drive/store/ZTItem.h"

namespace zt {

class ZTFile : public ZTItem {};

}  // namespace zt
