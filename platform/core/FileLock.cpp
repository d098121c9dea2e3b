/*
 * Opens the target, blocks in flock until the exclusive lock is granted, and gives it up by
 * closing the descriptor.
 */
#include "platform/core/FileLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zt {

FileLock::FileLock(const QString& path, Target target) {
    const QByteArray native = QFile::encodeName(path);
    fd_ = target == Target::Folder ? ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error_ = Error::posix(errno);
        return;
    }
    // A signal only restarts the wait. After another error fd_ stays open and the destructor
    // closes it.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = Error::posix(errno);
            return;
        }
    }
    locked_ = true;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zt
