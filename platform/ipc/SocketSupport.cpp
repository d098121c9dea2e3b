/*
 * Does the system calls behind the socket server and client: it prepares a private folder, asks
 * for the peer's uid and writes a buffer completely.
 */
#include "platform/ipc/SocketSupport.h"

#include "platform/core/RuntimeFolder.h"

#include <QDir>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::ipc {

bool ensurePrivateFolder(const QString& path, Error* error) {
    const QByteArray p = QDir::cleanPath(path).toUtf8();
    struct stat st {};
    // lstat does not follow a link, so a symbolic link to a folder fails with ENOTDIR; cleanPath
    // has removed a trailing slash that would make it follow.
    if (lstat(p.constData(), &st) != 0) {
        if (errno != ENOENT || !QDir().mkpath(QString::fromUtf8(p)) || lstat(p.constData(), &st) != 0) {
            setError(error, Error::posix(errno ? errno : EACCES));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, Error::posix(ENOTDIR));
        return false;
    }
    if (st.st_uid != geteuid()) {
        setError(error, Error::posix(EPERM));
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && chmod(p.constData(), 0700) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    return true;
}

QString runtimeSocketFolder() { return zt::runtimeFolder(); }

uid_t peerUid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // uid_t(-1) differs from geteuid() in the callers' test, so a failed query refuses the peer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return uid_t(-1);
    return cred.uid;
}

bool sendAll(int fd, const char* data, size_t size, Error* error) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno));
            return false;
        }
        // send may take only part: of 1000 bytes with 600 taken, 400 remain from data + 600.
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace zt::ipc
