/*
 * Serves byte streams to several clients of the same uid, with an accept thread plus a reader and
 * a writer thread for each connection. acceptLoop() registers a connection in connections_; its
 * readLoop() passes input to the delegate, while send() queues output that writeLoop() takes out.
 * When a reader ends it moves its connection to finished_, because a thread cannot join itself;
 * the next accepted client or stop() joins and closes it. mutex_ guards the server's lists and
 * state, and each connection's own mutex guards its queue.
 */
#include "platform/ipc/SocketServer.h"

#include "platform/ipc/SocketSupport.h"
#include "platform/log/Log.h"

#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zt::ipc {

struct SocketServer::Connection {
    QString id;
    int fd = -1;
    std::thread reader, writer;
    std::mutex mutex;  // guards queue, closed
    std::condition_variable wake;
    std::deque<std::pair<QByteArray, std::function<void(const Error&)>>> queue;
    bool closed = false;

    // Marks the connection ended and wakes both threads: shutdown() ends a blocked recv or send,
    // the notify a writer waiting on the queue. closed is set under the mutex so that the writer
    // cannot miss it between its test and its wait. The descriptor stays open until finish(), as
    // both threads may still use its number.
    void close() {
        {
            std::lock_guard l(mutex);
            closed = true;
        }
        ::shutdown(fd, SHUT_RDWR);
        wake.notify_all();
    }
    // Joins both threads and closes the descriptor; not from either thread.
    void finish() {
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace {

// The zeroed structure leaves a NUL after the path, so callers may use sun_path as a C string. A
// path of 103 bytes is accepted, one of 104 fails with ENAMETOOLONG.
bool makeAddress(const QString& path, sockaddr_un* addr, Error* error) {
    const QByteArray p = path.toUtf8();
    if (p.isEmpty() || p.size() > kMaxSocketPathBytes) {
        setError(error, Error::posix(ENAMETOOLONG));
        return false;
    }
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, p.constData(), size_t(p.size()));
    return true;
}

// Removes path when it is a socket nobody listens on.
bool removeStaleSocket(const QString& path, const sockaddr_un& addr, Error* error) {
    struct stat st {};
    if (lstat(addr.sun_path, &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        setError(error, Error::posix(EEXIST));
        return false;
    }
    // A trial connect tells a live socket from a leftover: success means a server is listening
    // (EADDRINUSE), ECONNREFUSED that only the file remains.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    const int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved before close() can overwrite errno.
    const int err = errno;
    ::close(probe);
    if (r == 0) {
        setError(error, Error::posix(EADDRINUSE));
        return false;
    }
    if (err != ECONNREFUSED) {
        setError(error, Error::posix(err));
        return false;
    }
    log::line(QStringLiteral("removing stale socket %1").arg(path));
    return ::unlink(addr.sun_path) == 0 || errno == ENOENT;
}

}  // namespace

SocketServer::SocketServer(QString socketPath, SocketServerDelegate& delegate)
    : path_(std::move(socketPath)), delegate_(delegate) {}

SocketServer::~SocketServer() { stop(); }

bool SocketServer::listen(int backlog, Error* error) {
    std::lock_guard l(mutex_);
    if (listenFd_ >= 0) return true;
    sockaddr_un addr;
    if (!makeAddress(path_, &addr, error)) return false;
    if (!ensurePrivateFolder(QFileInfo(path_).path(), error)) return false;
    if (!removeStaleSocket(path_, addr, error)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    // Until listen() runs a client's connect is refused, so the mode is already 0600 when the
    // first one gets in.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0600) != 0 || ::listen(fd, backlog > 0 ? backlog : kDefaultBacklog) != 0) {
        setError(error, Error::posix(errno));
        ::close(fd);
        return false;
    }
    struct stat bound {};
    // Device and inode identify this very file; stop() compares them before it unlinks the path.
    if (::lstat(addr.sun_path, &bound) == 0) {
        boundDev_ = bound.st_dev;
        boundIno_ = bound.st_ino;
    }
    listenFd_ = fd;
    stopping_ = false;
    acceptThread_ = std::thread(&SocketServer::acceptLoop, this);
    return true;
}

bool SocketServer::isListening() const {
    std::lock_guard l(mutex_);
    return listenFd_ >= 0 && !stopping_;
}

QStringList SocketServer::clientIds() const {
    std::lock_guard l(mutex_);
    QStringList ids;
    for (const auto& [id, c] : connections_) ids << id;
    return ids;
}

void SocketServer::stop() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard l(mutex_);
        if (listenFd_ < 0) return;
        stopping_ = true;
        // First, so a successor never finds our refusing socket; and only the
        // file we bound: a successor may already have put its own there.
        const QByteArray p = path_.toUtf8();
        struct stat st {};
        if (boundIno_ != 0 && ::lstat(p.constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_dev == boundDev_ && st.st_ino == boundIno_)
            ::unlink(p.constData());
        boundIno_ = 0;
        ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
        for (auto& [id, c] : connections_) all.push_back(c);
        connections_.clear();
        for (auto& c : finished_) all.push_back(c);
        finished_.clear();
    }
    // Joined first, without the lock that acceptLoop() needs; afterwards no connection can be
    // added. The connections are then all shut down before the first is joined, so they end in
    // parallel.
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& c : all) c->close();
    for (auto& c : all) c->finish();
    // Only now may the number be reused, as the accept thread has returned.
    std::lock_guard l(mutex_);
    ::close(listenFd_);
    listenFd_ = -1;
}

void SocketServer::send(const QString& clientId, QByteArray bytes,
                        std::function<void(const Error&)> done) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard l(mutex_);
        const auto it = connections_.find(clientId);
        if (it != connections_.end()) c = it->second;
    }
    if (c) {
        std::lock_guard l(c->mutex);
        if (!c->closed) {
            // Under the same mutex as closed: the writer leaves only when the connection is closed
            // and the queue empty, so an item queued here still gets its done call, at the latest
            // with ENOTCONN.
            c->queue.emplace_back(std::move(bytes), std::move(done));
            c->wake.notify_one();
            return;
        }
    }
    if (done) done(Error::posix(ENOTCONN));
}

void SocketServer::acceptLoop() {
    for (;;) {
        int listenFd;
        {
            std::lock_guard l(mutex_);
            if (stopping_) return;
            listenFd = listenFd_;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::lock_guard l(mutex_);
            if (!stopping_) log::line(QStringLiteral("socket %1: accept failed: %2").arg(path_, QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        const uid_t uid = peerUid(fd);
        if (uid != geteuid()) {
            log::line(QStringLiteral("socket %1: refused a peer of uid %2").arg(path_).arg(qint64(int(uid))));
            ::close(fd);
            continue;
        }
        // 10000 ms gives 10 s and 0 µs. The limit applies to each blocking send, so a slow client
        // that keeps taking bytes is not dropped.
        const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

        auto c = std::make_shared<Connection>();
        c->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        c->fd = fd;
        std::vector<std::shared_ptr<Connection>> ended;
        {
            std::lock_guard l(mutex_);
            ended.swap(finished_);
        }
        for (auto& e : ended) e->finish();  // unlocked: a reader may still be in a callback
        {
            std::lock_guard l(mutex_);
            // stop() may have emptied the lists while the lock was free; a connection added after
            // that would not be joined.
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.emplace(c->id, c);
            // Both threads start under mutex_, which a reader needs to reach finished_, so
            // finish() finds both members set.
            c->writer = std::thread(&SocketServer::writeLoop, this, c);
            c->reader = std::thread(&SocketServer::readLoop, this, c);
        }
    }
}

void SocketServer::readLoop(std::shared_ptr<Connection> c) {
    delegate_.serverDidAccept(c->id);
    char buf[kFragmentSize];
    for (;;) {
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        delegate_.serverDidReceive(QByteArray(buf, int(n)), c->id);
    }
    // Wakes the writer, which reports ENOTCONN for what is still queued.
    c->close();
    bool stopping;
    {
        std::lock_guard l(mutex_);
        stopping = stopping_;
        if (!stopping && connections_.erase(c->id) > 0) finished_.push_back(c);
    }
    // The id is already out of connections_, so a send() from this callback fails with ENOTCONN.
    delegate_.serverDidDisconnect(c->id);
}

void SocketServer::writeLoop(std::shared_ptr<Connection> c) {
    for (;;) {
        std::pair<QByteArray, std::function<void(const Error&)>> item;
        {
            std::unique_lock l(c->mutex);
            c->wake.wait(l, [&] { return c->closed || !c->queue.empty(); });
            if (c->queue.empty()) return;  // closed and drained
            item = std::move(c->queue.front());
            c->queue.pop_front();
            if (c->closed) {
                // Callbacks run unlocked, so that done may call send() for the same client.
                l.unlock();
                if (item.second) item.second(Error::posix(ENOTCONN));
                continue;
            }
        }
        Error e;
        if (!sendAll(c->fd, item.first.constData(), size_t(item.first.size()), &e)) {
            if (e.code() == EAGAIN || e.code() == EWOULDBLOCK)
                log::line(QStringLiteral("socket %1: client stopped reading, dropped").arg(path_));
            // A message may be half sent, so the stream cannot go on; the next rounds fail the
            // rest of the queue.
            c->close();
        }
        if (item.second) item.second(e);
    }
}

}  // namespace zt::ipc
