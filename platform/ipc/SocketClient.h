#pragma once
// A Unix-domain stream-socket client: connects to a path, checks that the
// server runs as our own uid (SO_PEERCRED), reads on a thread of its own in
// fragments of at most kFragmentSize bytes and writes whole messages with
// send(MSG_NOSIGNAL). Delegate callbacks run on the reader thread.

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <mutex>
#include <thread>

namespace zt::ipc {

class SocketClientDelegate {
public:
    virtual ~SocketClientDelegate() = default;
    virtual void clientDidReceive(const QByteArray& fragment) = 0;
    virtual void clientDidDisconnect() {}
};

class SocketClient {
public:
    SocketClient(QString socketPath, SocketClientDelegate& delegate);
    ~SocketClient();  // close()
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Connects and starts reading. Refuses paths over kMaxSocketPathBytes and
    // servers of another uid (EPERM). After the server ended the connection
    // (clientDidDisconnect) it connects anew.
    bool connect(Error* error = nullptr);
    // False once the server has ended the connection.
    bool isConnected() const;
    // Writes the whole message; safe from any thread, one message at a time.
    bool send(const QByteArray& message, Error* error = nullptr);
    void close();

private:
    void readLoop();

    const QString path_;
    SocketClientDelegate& delegate_;
    mutable std::mutex mutex_;  // guards fd_ for connect/close
    std::mutex writeMutex_;     // one message at a time
    int fd_ = -1;
    bool ended_ = false;  // the reader saw the end of fd_
    std::thread reader_;
};

}  // namespace zt::ipc
