#pragma once
// Loopback object storage for the block-cache tests: a well-behaved one on
// cpp-httplib (ranged GETs sliced by the library, 206 with Content-Range),
// and a raw one that answers every request with scripted bytes, for the
// answers a real store or proxy may give that the library would not produce.

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <QFile>
#include <thread>
#include <unistd.h>

namespace zt::test {

// A file's bytes; empty when it cannot be read.
inline QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Deterministic document content.
inline QByteArray documentBytes(qint64 size, quint32 seed = 7) {
    QByteArray out(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on each run; seed 0 still
    // starts at 1. The top byte is taken because the low bits of such a generator repeat after
    // short periods, which could hide a block stored at the wrong offset.
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

class GoodStorage {
public:
    explicit GoodStorage(QByteArray object) : object_(std::move(object)) {
        server_.set_tcp_nodelay(true);
        // One request per connection, so that stop() never waits out a kept-alive one.
        server_.set_keep_alive_max_count(1);
        server_.Get("/oss/object", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ranges_.append(QByteArray::fromStdString(req.get_header_value("Range")));
                authorizations_.append(QByteArray::fromStdString(req.get_header_value("Authorization")));
            }
            const qint64 size = object_.size();
            // An open end arrives as -1, so "bytes=100-" passes when the object is longer than 100
            // bytes. For a 65536-byte object, a first byte of 65536 is already past the end and
            // gets 416. A last byte past the end is not refused here.
            for (const auto& [first, last] : req.ranges) {
                if (first < 0 || first >= size || (last >= 0 && last < first)) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return;
                }
            }
            res.set_content(object_.toStdString(), "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Started in the body because mutex_ and the lists are declared after thread_, and the
        // handler needs them constructed. The port is bound before this, so url() does not depend
        // on when the thread first runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~GoodStorage() {
        server_.stop();
        thread_.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/oss/object").arg(port_); }
    QList<QByteArray> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    QList<QByteArray> authorizations() const {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }

private:
    QByteArray object_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    QList<QByteArray> ranges_;
    QList<QByteArray> authorizations_;
};

// Answers each request with `answer` and closes the connection.
class RawStorage {
public:
    explicit RawStorage(QByteArray answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        // The port was left at 0, so the kernel chose one at bind; it has to be read back for
        // url().
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // serve() polls without a timeout, so the destructor needs this pipe to wake it.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~RawStorage() {
        const char c = 0;
        if (::write(wake_[1], &c, 1) < 0) {}
        // The descriptors are closed only after the join, since the thread may still be polling
        // them.
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/oss/object").arg(port_); }
    // Counts accepted connections, including one whose client closed before its request head was
    // complete.
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A complete HTTP/1.1 answer with the given status line, headers and body.
    static QByteArray answer(const QByteArray& status, const QList<QByteArray>& headers, const QByteArray& body) {
        QByteArray out = "HTTP/1.1 " + status + "\r\n";
        for (const QByteArray& h : headers) out += h + "\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return out;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            QByteArray head;
            char buf[4096];
            while (!head.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, n);
            }
            {
                std::lock_guard lock(mutex_);
                ++requests_;
            }
            qsizetype sent = 0;
            while (sent < answer_.size()) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // client that has hung up into an error here instead of a SIGPIPE that would end
                // the test process.
                const ssize_t n = ::send(c, answer_.constData() + sent, size_t(answer_.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
            ::shutdown(c, SHUT_WR);
            // Waits for the client to close its side. Closing a socket with unread input can reset
            // the connection and cut off the reply before the client has read it.
            while (::recv(c, buf, sizeof buf, 0) > 0) {}
            ::close(c);
        }
    }

    QByteArray answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    int requests_ = 0;
};

}  // namespace zt::test
