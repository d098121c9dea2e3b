#pragma once
// The per-user runtime folder of our programs (sockets, the client's
// single-instance lock): $XDG_RUNTIME_DIR/Zentrove, else /tmp/zentrove-<uid>.
// Not created here.

#include <QString>

namespace zt {

QString runtimeFolder();

}  // namespace zt
