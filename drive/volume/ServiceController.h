#pragma once
// The drive service's controller of the volume. This file holds the
// extension-socket side: the "test_socket" server that the file-manager
// extension talks to.
//
// Protocol (both ends): one JSON object in UTF-8 followed by CR LF per
// message (FinderSyncMessage).
//   requests   {"method", "path"}: "path" is the item's full path below the
//              mount point ("check" for the connection check; for "Upload"
//              an array of local paths)
//   replies    {"method": "Icon" | "Menu", "path": mount point + display
//   and pushes  path, "param": badge | comma-joined menu keys | "OK"}
// Methods: "Icon", "Menu", "Upload", "viewInfo", "lock", "unlock",
// "grabLock", "copyLink", "refresh"; others are ignored without a log.
// "Menu" with path "check" is answered here with param "OK" and path
// mount point + "OK". The display path of a request is its path without the
// first mountPath().size() characters; a path shorter than that is ignored,
// as is a "path" of the wrong type.
//
// Routing: a reply made while a request is handled goes to the connection
// that sent the request; a push made elsewhere goes to the client that sent
// data last (clientID). Before any client has sent data pushes are dropped.
//
// Socket place: the shared data folder both ends agree on,
// $XDG_DATA_HOME/Zentrove/test_socket (default ~/.local/share/Zentrove),
// made mode 0700; only processes of our own uid are served.
//
// Threads: each connection is read on its own thread; its messages are
// handled there, one after another in arrival order. Sends are queued per
// connection and may be made from any thread.

#include "platform/ipc/SocketServer.h"

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class FinderSyncMessage;

class ServiceController : public zt::ipc::SocketServerDelegate {
public:
    // A method's handler: the whole message, its display path ("" for
    // "Upload", whose "path" is the message's array) and the asking client.
    using MethodHandler =
        std::function<void(const QVariantMap& message, const QString& displayPath, const QString& clientId)>;

    static QString extensionSocketPath();  // $XDG_DATA_HOME/Zentrove/test_socket

    explicit ServiceController(QString socketPath = extensionSocketPath(), QString mountPath = {});
    ~ServiceController() override;
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    // "/Volumes/Zentrove" unless given at construction.
    QString mountPath() const { return mountPath_; }

    // Starts the extension socket; a failure is logged "Couldn't start server…".
    bool launchServer();
    zt::ipc::SocketServer* server() const { return server_.get(); }

    // Installs the handler of a request method (replaces an earlier one).
    void setHandler(const QString& method, MethodHandler handler);

    // Runs the handler of method for message, on the calling thread.
    void executeMethod(const QString& method, const QVariantMap& message, const QString& clientId);

    // Sends an "Icon" message with the badge param for displayPath.
    void sendMessage(const QString& param, const QString& displayPath);
    // Sends {method, path: mountPath() + displayPath, param} (param left out
    // when null); nothing for a null displayPath.
    void sendMessage(const QString& param, const QString& displayPath, const QString& method);

    QString clientID() const;
    QString connectionVerification() const;

    // SocketServerDelegate
    void serverDidReceive(const QByteArray& fragment, const QString& clientId) override;
    void serverDidDisconnect(const QString& clientId) override;

private:
    void handleMessage(const QVariantMap& message, const QString& clientId);

    const QString socketPath_;
    const QString mountPath_;
    std::unique_ptr<zt::ipc::SocketServer> server_;

    mutable std::mutex mutex_;  // guards the fields below
    QString clientID_;
    QString connectionVerification_;
    std::map<QString, std::shared_ptr<FinderSyncMessage>> buffers_;  // per connection
    QHash<QString, MethodHandler> handlers_;
};
