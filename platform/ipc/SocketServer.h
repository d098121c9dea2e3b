#pragma once
// A Unix-domain stream-socket server.
//
//  - listen() makes the socket's folder private (0700), removes a stale
//    socket file of the same name (only a socket nobody listens on; any other
//    file is left alone and listening fails) and binds with a backlog.
//  - Each accepted connection is checked with SO_PEERCRED: only our own uid
//    is served; others are closed at once, unseen by the delegate.
//  - Each connection has a client id (a UUID string), one reader thread that
//    hands every read (1 to kFragmentSize bytes) to the delegate, and one
//    writer thread that sends queued messages in order, one whole message per
//    send(MSG_NOSIGNAL). A peer that stops reading stalls only its own writer;
//    after kSendTimeoutMs the connection is dropped.
//  - Delegate callbacks run on the connection's reader thread; two clients
//    can be in callbacks at the same time. Callbacks must not destroy the server.

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace zt::ipc {

class SocketServerDelegate {
public:
    virtual ~SocketServerDelegate() = default;
    virtual void serverDidAccept(const QString& clientId) { (void)clientId; }
    virtual void serverDidReceive(const QByteArray& fragment, const QString& clientId) = 0;
    virtual void serverDidDisconnect(const QString& clientId) { (void)clientId; }
};

class SocketServer {
public:
    static constexpr int kDefaultBacklog = 5;
    static constexpr int kSendTimeoutMs = 10000;  // then the stuck connection is dropped

    SocketServer(QString socketPath, SocketServerDelegate& delegate);
    ~SocketServer();  // stop()
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    bool listen(int backlog = kDefaultBacklog, Error* error = nullptr);
    // Removes the socket file (only the one this server bound, not a
    // successor's at the same path), closes every connection, stops listening.
    void stop();

    QString socketPath() const { return path_; }
    bool isListening() const;
    QStringList clientIds() const;

    // Queues bytes for the client; done (may be empty) gets the outcome on
    // the writer thread, or at once with ENOTCONN for an id without a connection.
    void send(const QString& clientId, QByteArray bytes,
              std::function<void(const Error&)> done = {});

private:
    struct Connection;
    void acceptLoop();
    void readLoop(std::shared_ptr<Connection> c);
    void writeLoop(std::shared_ptr<Connection> c);

    const QString path_;
    SocketServerDelegate& delegate_;
    int listenFd_ = -1;
    dev_t boundDev_ = 0;  // the socket file bind() made
    ino_t boundIno_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_;  // guards connections_, finished_, listenFd_
    std::map<QString, std::shared_ptr<Connection>> connections_;
    std::vector<std::shared_ptr<Connection>> finished_;
    bool stopping_ = false;
};

}  // namespace zt::ipc
