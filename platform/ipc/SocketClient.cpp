/*
 * Keeps one client connection on a Unix-domain socket, with one thread that hands each received
 * fragment to the delegate. connect() opens the descriptor and starts that thread, send() writes
 * from the caller's thread, and close() shuts the descriptor down so that the reader returns and
 * can be joined. The descriptor stays open after the server ends the connection, until the next
 * connect() or close(), so its number cannot be reused while a sender holds it. Where both mutexes
 * are needed, writeMutex_ is taken before mutex_.
 */
#include "platform/ipc/SocketClient.h"

#include "platform/ipc/SocketSupport.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zt::ipc {

SocketClient::SocketClient(QString socketPath, SocketClientDelegate& delegate)
    : path_(std::move(socketPath)), delegate_(delegate) {}

SocketClient::~SocketClient() { close(); }

bool SocketClient::connect(Error* error) {
    std::lock_guard w(writeMutex_);  // no send is using the descriptor replaced here
    std::lock_guard l(mutex_);
    if (fd_ >= 0 && !ended_) return true;
    if (fd_ >= 0) {  // ended by the server: its reader takes no lock any more
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();  // called from clientDidDisconnect
            else
                reader_.join();
        }
        ::close(fd_);
        fd_ = -1;
    }
    const QByteArray p = path_.toUtf8();
    if (p.isEmpty() || p.size() > kMaxSocketPathBytes) {
        setError(error, Error::posix(ENAMETOOLONG));
        return false;
    }
    // Zeroed, so the path of at most 103 bytes copied into it ends in a NUL.
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        setError(error, Error::posix(errno));
        ::close(fd);
        return false;
    }
    if (peerUid(fd) != geteuid()) {
        setError(error, Error::posix(EPERM));
        ::close(fd);
        return false;
    }
    if (reader_.joinable()) reader_.join();  // the previous connection's reader has ended
    fd_ = fd;
    ended_ = false;
    reader_ = std::thread(&SocketClient::readLoop, this);
    return true;
}

bool SocketClient::isConnected() const {
    std::lock_guard l(mutex_);
    return fd_ >= 0 && !ended_;
}

bool SocketClient::send(const QByteArray& message, Error* error) {
    std::lock_guard w(writeMutex_);
    int fd;
    {
        std::lock_guard l(mutex_);
        fd = fd_;
    }
    if (fd < 0) {
        setError(error, Error::posix(ENOTCONN));
        return false;
    }
    return sendAll(fd, message.constData(), size_t(message.size()), error);
}

void SocketClient::close() {
    int fd;
    {
        std::lock_guard l(mutex_);
        fd = fd_;
        // The descriptor is only shut down here and closed after the join, since the reader still
        // calls recv on its number.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the reader
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    std::lock_guard w(writeMutex_);
    std::lock_guard l(mutex_);
    // A connect() may have replaced the connection during the join; a different number is left
    // alone.
    if (fd_ >= 0 && fd_ == fd) {
        ::close(fd_);
        fd_ = -1;
    }
}

void SocketClient::readLoop() {
    int fd;
    {
        std::lock_guard l(mutex_);
        fd = fd_;
    }
    char buf[kFragmentSize];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        delegate_.clientDidReceive(QByteArray(buf, int(n)));
    }
    {
        std::lock_guard l(mutex_);
        // Set before the callback, so a connect() made from clientDidDisconnect sees the ended
        // connection and opens a new one.
        if (fd_ == fd) ended_ = true;
    }
    delegate_.clientDidDisconnect();
}

}  // namespace zt::ipc
