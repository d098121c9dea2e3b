/*
 * Serves a local folder read-only by turning file system requests into system calls on the same
 * path below root_. An open leaves its descriptor in the caller's user data; reads use it from
 * there, as do attribute requests that carry no path. Failures are reported as POSIX errors.
 */
#include "bench/drive/PassThroughFileSystem.h"

#include "platform/fs/FileAttributes.h"

#include <QDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns the descriptor of one open.
struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { ::close(fd); }
    // A copy would close the same descriptor twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
};

}  // namespace

std::optional<QStringList> PassThroughFileSystem::contentsOfDirectoryAtPath(const QString& path, zt::Error* error) {
    QDir dir(root_ + path);
    if (!dir.exists()) {
        zt::setError(error, zt::Error::posix(ENOENT));
        return std::nullopt;
    }
    // Hidden keeps dotfiles and System keeps dangling links in the listing.
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
}

std::optional<QVariantMap> PassThroughFileSystem::attributesOfItemAtPath(const QString& path,
                                                                         const zt::fs::UserData& userData,
                                                                         zt::Error* error) {
    // With a handle and no path the descriptor answers, even if the name is gone by then.
    if (path.isEmpty() && userData) {
        struct stat st {};
        if (::fstat(static_cast<OpenFile*>(userData.get())->fd, &st) != 0) {
            zt::setError(error, zt::Error::posix(errno));
            return std::nullopt;
        }
        return zt::fs::attributesFromStat(st);
    }
    return zt::fs::attributesOfPath(root_ + path, error);
}

bool PassThroughFileSystem::openFileAtPath(const QString& path, int mode, zt::fs::UserData* userData,
                                           zt::Error* error) {
    // Just the access bits count: O_RDONLY with other flags passes, O_RDWR gets EROFS.
    if ((mode & O_ACCMODE) != O_RDONLY) {
        zt::setError(error, zt::Error::posix(EROFS));
        return false;
    }
    const int fd = ::open((root_ + path).toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zt::setError(error, zt::Error::posix(errno));
        return false;
    }
    *userData = std::make_shared<OpenFile>(fd);
    return true;
}

qint64 PassThroughFileSystem::readFileAtPath(const QString&, const zt::fs::UserData& userData, char* buffer,
                                             size_t size, off_t offset, zt::Error* error) {
    // pread leaves the descriptor's position alone, so reads of one handle may come in any order.
    // At the end of the file it returns 0.
    const ssize_t n = ::pread(static_cast<OpenFile*>(userData.get())->fd, buffer, size, offset);
    if (n < 0) zt::setError(error, zt::Error::posix(errno));
    return n;
}
