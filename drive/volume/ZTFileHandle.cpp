/*
 * Wraps one descriptor of a backing file: the factory checks the path, the constructor picks the
 * open flags, and positioned reads and writes loop until the request is met. A failed open still
 * yields an object, whose reads and writes then give EBADF, so callers must look at
 * hasFileHandle() as well as for null. Read-ahead sizing is kept apart from the reads:
 * fetchWindow() only does arithmetic and remembers the expected next offset.
 */
#include "drive/volume/ZTFileHandle.h"

#include "foundation/NSString+PathUtils.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::shared_ptr<ZTFileHandle> ZTFileHandle::fileHandleWithPath(const QString& path, quint64 behavior,
                                                               int accessMode) {
    if (!zt::PathUtils::existFile(path)) return nullptr;
    return std::shared_ptr<ZTFileHandle>(new ZTFileHandle(path, behavior, accessMode));
}

ZTFileHandle::ZTFileHandle(QString path, quint64 behavior, int accessMode)
    : behavior_(behavior), dstPath_(std::move(path)) {
    int flags = O_RDONLY;
    // An explicit mode wins over the behavior; -1 matches none of the three and falls through.
    if (accessMode == O_RDONLY || accessMode == O_WRONLY || accessMode == O_RDWR)
        flags = accessMode;
    else if (behavior_ == BehaviorWriteOnly)
        flags = O_WRONLY;
    else if (behavior_ == BehaviorUpdate || behavior_ == BehaviorCreated)
        flags = O_RDWR;
    writable_ = flags != O_RDONLY;
    fd_ = ::open(dstPath_.toUtf8().constData(), flags | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved before the log call, which may change errno.
        openErrno_ = errno;
        writable_ = false;
        zt::log::line(QStringLiteral("ERROR: Can't init fileHandle"));
    }
}

qint64 ZTFileHandle::fetchWindow(off_t offset, size_t size) {
    // With 128 KiB reads from offset 0 the results are 128 KiB, 1 MiB, 2 MiB, 4 MiB and then 4
    // MiB; a jump gives the bare size again.
    const bool sequential = qint64(offset) == nextOffset_;
    window_ = sequential ? std::min(kMaxWindow, std::max(kFirstWindow, window_ * 2)) : 0;
    nextOffset_ = qint64(offset) + qint64(size);
    return std::max<qint64>(window_, qint64(size));
}

ZTFileHandle::~ZTFileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

qint64 ZTFileHandle::readAt(char* buffer, size_t size, off_t offset, zt::Error* error) const {
    if (fd_ < 0) {
        zt::setError(error, zt::Error::posix(EBADF));
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, buffer + done, size - done, offset + off_t(done));
        if (n < 0) {
            // A signal before any byte moved is no failure; the same range is tried again.
            if (errno == EINTR) continue;
            zt::setError(error, zt::Error::posix(errno));
            return -1;
        }
        if (n == 0) break;  // end of file
        done += size_t(n);
    }
    return qint64(done);
}

qint64 ZTFileHandle::writeAt(const char* buffer, size_t size, off_t offset, zt::Error* error) const {
    if (fd_ < 0) {
        zt::setError(error, zt::Error::posix(EBADF));
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        // A short write moves buffer and offset on together, so the next pass continues where this
        // one ended.
        const ssize_t n = ::pwrite(fd_, buffer + done, size - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            zt::setError(error, zt::Error::posix(errno));
            return -1;
        }
        done += size_t(n);
    }
    return qint64(done);
}
