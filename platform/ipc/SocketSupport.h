#pragma once
// Helpers shared by the Unix-domain socket server and client.

#include "platform/core/Error.h"

#include <QString>
#include <sys/types.h>

namespace zt::ipc {

// Bytes one read hands on: a fragment of exactly this size may be followed by more.
inline constexpr int kFragmentSize = 256;
// Longest socket path accepted, in UTF-8 bytes (sun_path holds 108).
inline constexpr int kMaxSocketPathBytes = 103;

// Creates path (and its parents) for sockets: owned by us, mode 0700. An
// existing folder of ours is set to 0700; one owned by someone else, or not a
// folder, is refused.
bool ensurePrivateFolder(const QString& path, Error* error = nullptr);

// The per-user folder for sockets: $XDG_RUNTIME_DIR/Zentrove, else
// /tmp/zentrove-<uid>. Not created here.
QString runtimeSocketFolder();

// The uid of the process at the other end of a connected socket, or -1.
uid_t peerUid(int fd);

// Writes all of bytes with send(MSG_NOSIGNAL): a closed peer gives EPIPE, never SIGPIPE.
bool sendAll(int fd, const char* data, size_t size, Error* error = nullptr);

}  // namespace zt::ipc
