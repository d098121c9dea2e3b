#pragma once
// An exclusive flock(2) held for the life of the object, to serialise
// read-modify-write cycles on a file that several processes (or threads)
// change. Files replaced by rename cannot carry the lock themselves: lock a
// lock file beside them, or their folder.

#include "platform/core/Error.h"

#include <QString>

namespace zt {

class FileLock {
public:
    enum class Target {
        LockFile,  // a plain file, created (mode 0666 & ~umask) when missing
        Folder,    // an existing folder
    };

    // Waits until the lock is held. On failure isLocked() is false and
    // error() holds the POSIX error of the open or the flock.
    FileLock(const QString& path, Target target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isLocked() const { return locked_; }
    const Error& error() const { return error_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    Error error_;
};

}  // namespace zt
