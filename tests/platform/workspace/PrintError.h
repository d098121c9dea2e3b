#pragma once
// Readable zt::Error values in assertion messages.

#include "platform/core/Error.h"

#include <ostream>

namespace zt {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.toString().toStdString(); }
}  // namespace zt
