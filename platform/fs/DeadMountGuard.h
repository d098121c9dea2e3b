#pragma once
// Removes a mount that its process left behind by dying (SIGKILL, a crash).
//
// libfuse's auto_unmount does not do it for a normal user: its fusermount3
// helper (3.14) checks the mount point by opening it as root, which FUSE
// refuses to anyone but the mounting user (EACCES), and gives up, leaving a
// dead mount (ENOTCONN) in the way of the next start. The guard is a forked
// child that holds only the read end of a pipe whose write end dies with this
// process; at its end of file it runs "fusermount3 -u -z -q" on the path
// when a dead mount is there (never on a live one, a new service's). A mount
// that ended normally is told so (a byte on the pipe) by the guard's
// destructor, and the child ends without touching the path. The child is a
// fork, not a new program: its executable is this process's, named
// "zt-mountguard", and it lives exactly as long as this process does.
//
// Made on the file-system thread before the mount, destroyed after the
// unmount. The child runs only async-signal-safe calls until its exec.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace zt::fs {

class DeadMountGuard {
public:
    explicit DeadMountGuard(const QString& mountPath);
    // Tells the child that the mount ended normally and reaps it.
    ~DeadMountGuard();
    DeadMountGuard(const DeadMountGuard&) = delete;
    DeadMountGuard& operator=(const DeadMountGuard&) = delete;

    bool isWatching() const { return child_ > 0; }

private:
    pid_t child_ = -1;
    int writeEnd_ = -1;
};

}  // namespace zt::fs
