/*
 * Takes requests from the file-manager extension over a local socket and sends badges, menus and
 * answers back. Bytes come in on reader threads through serverDidReceive(), are cut into messages
 * in a buffer for each client, and pass through handleMessage() to executeMethod(), which checks
 * the path and calls the handler registered for the method. Handlers answer with sendMessage(),
 * which finds the asking client in a thread-local variable. One mutex guards the handlers, the
 * client ids and the buffers, and is released before a handler runs.
 */
#include "drive/volume/ServiceController.h"

#include "drive/store/ZTBadgePusher.h"
#include "drive/volume/FileSystemClient.h"
#include "foundation/FinderSyncMessage.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"

#include <QVariantList>

namespace {

const QString kIcon = QStringLiteral("Icon");
const QString kMenu = QStringLiteral("Menu");
const QString kUpload = QStringLiteral("Upload");
const QString kCheck = QStringLiteral("check");

// The client whose request this thread is handling; replies go to it.
thread_local QString tRequester;

// Restores the earlier value on every way out, early returns included, so a later push on this
// thread isn't sent to a client whose request is over.
struct RequesterScope {
    explicit RequesterScope(const QString& id) : previous(tRequester) { tRequester = id; }
    ~RequesterScope() { tRequester = previous; }
    QString previous;
};

}  // namespace

QString ServiceController::extensionSocketPath() {
    return ZTPathIndicator::pathForApplicationSupport() + QStringLiteral("/test_socket");
}

// A controller without a client: it serves the socket, but lookUpItem() finds nothing and no
// volume can be mounted.
ServiceController::ServiceController(QString socketPath, QString mountPath)
    : ServiceController(nullptr, ServiceEnvironment{}, std::move(socketPath), std::move(mountPath)) {}

// The order matters: first the sources of new calls are cut off, then the threads are joined, and
// only then do the members go.
ServiceController::~ServiceController() {
    *alive_ = false;
    if (pushersConnected_) {
        zt::ZTBadgePusher::setSink({});
        zt::ZTBadgePusher::setComputedSink({});
        if (client_) client_->fileSystemCoordinator().setFolderOpenedSink({});
    }
    // Comes before the file system is released, so the detach below no longer reaches didUnmount()
    // and the delegate.
    resignObservers();
    if (server_) server_->stop();  // joins the reader threads before the fields go
    userFileSystem_.reset();       // detaches a mount still held and joins its thread
}

bool ServiceController::launchServer() {
    // Calling again while it listens is harmless; a server that failed to listen is replaced by a
    // new one.
    if (server_ && server_->isListening()) return true;
    server_ = std::make_unique<zt::ipc::SocketServer>(socketPath_, *this);
    zt::Error error;
    if (!server_->listen(zt::ipc::SocketServer::kDefaultBacklog, &error)) {
        zt::log::line(QStringLiteral("Couldn't start server%1").arg(error.toString()));
        return false;
    }
    return true;
}

void ServiceController::setHandler(const QString& method, MethodHandler handler) {
    std::lock_guard l(mutex_);
    // A second handler for the same method replaces the first.
    handlers_.insert(method, std::move(handler));
}

QString ServiceController::clientID() const {
    std::lock_guard l(mutex_);
    return clientID_;
}

QString ServiceController::connectionVerification() const {
    std::lock_guard l(mutex_);
    return connectionVerification_;
}

void ServiceController::serverDidReceive(const QByteArray& fragment, const QString& clientId) {
    std::shared_ptr<FinderSyncMessage> buffer;
    {
        std::lock_guard l(mutex_);
        // Any bytes count as a sign of life, even before a message is complete; the extension
        // check after mounting reads this.
        connectionVerification_ = clientId;
        // The client that spoke last also becomes the receiver of badges nobody asked for.
        if (clientID_ != clientId) clientID_ = clientId;
        auto& slot = buffers_[clientId];
        if (!slot) slot = std::make_shared<FinderSyncMessage>();
        // The second reference keeps the buffer alive if serverDidDisconnect() erases its entry
        // while the loop below is still running.
        buffer = slot;
    }
    // Only this connection's reader thread touches its buffer.
    for (const QByteArray& part : buffer->feed(fragment)) {
        const auto message = FinderSyncMessage::dictionaryWithJsonString(part);
        // A part that can't be read is skipped, and the messages after it are still handled.
        if (!message) continue;
        handleMessage(*message, clientId);
    }
}

void ServiceController::serverDidDisconnect(const QString& clientId) {
    std::lock_guard l(mutex_);
    // A message received only in part goes with the connection.
    buffers_.erase(clientId);
}

void ServiceController::handleMessage(const QVariantMap& message, const QString& clientId) {
    const QVariant method = message.value(QStringLiteral("method"));
    // toString() would turn a number into a method name as well, so the type is tested first.
    if (method.typeId() != QMetaType::QString) return;
    executeMethod(method.toString(), message, clientId);
}

void ServiceController::executeMethod(const QString& method, const QVariantMap& message,
                                      const QString& clientId) {
    // Set before anything is answered, so each reply sent on this thread during the call goes to
    // the client that asked.
    RequesterScope scope(clientId);
    const QVariant path = message.value(QStringLiteral("path"));
    // The extension's greeting carries "check" in place of a path, so it must be answered before
    // the path test below, which would drop it.
    if (method == kMenu && path.typeId() == QMetaType::QString && path.toString() == kCheck) {
        zt::log::line(QStringLiteral("进了OK"));
        sendMessage(QStringLiteral("OK"), QStringLiteral("OK"), kMenu);
        return;
    }
    MethodHandler handler;
    {
        std::lock_guard l(mutex_);
        // The handler is copied under the lock and called without it, since it may wait for the
        // server while other connections need the mutex.
        handler = handlers_.value(method);
    }
    if (!handler) return;  // unknown, or not served yet
    // These are local files to send, mostly outside the volume, so they skip the mount path test;
    // the list must hold nothing but strings.
    if (method == kUpload) {
        if (path.typeId() != QMetaType::QVariantList) return;
        for (const QVariant& p : path.toList())
            if (p.typeId() != QMetaType::QString) return;
        handler(message, QString(), clientId);
        return;
    }
    if (path.typeId() != QMetaType::QString) return;
    // The slash in the test below keeps neighbours out: with the volume at "/mnt/Z", "/mnt/Z2/a"
    // is refused.
    const QString full = path.toString();
    // Only paths on the volume: the rest of any other path is no display path.
    if (full != mountPath_ && !full.startsWith(mountPath_ + QLatin1Char('/'))) return;
    // "/mnt/Z/a.txt" reaches the handler as "/a.txt", and the mount point itself as an empty path.
    handler(message, full.mid(mountPath_.size()), clientId);
}

void ServiceController::sendMessage(const QString& param, const QString& displayPath) {
    sendMessage(param, displayPath, kIcon);
}

void ServiceController::sendMessage(const QString& param, const QString& displayPath,
                                    const QString& method) {
    if (displayPath.isNull()) return;
    // Puts back the mount path that executeMethod() cut off, since the extension works with full
    // paths.
    QVariantMap object{{QStringLiteral("method"), method},
                       {QStringLiteral("path"), mountPath_ + displayPath}};
    // A null param leaves the key out of the message altogether.
    if (!param.isNull()) object.insert(QStringLiteral("param"), param);
    // Inside a request the asking client gets the message. A push from the store has no requester
    // on its thread and goes to the client that spoke last.
    QString destination = tRequester;
    if (destination.isEmpty()) destination = clientID();
    if (destination.isEmpty() || !server_) return;  // nobody has spoken yet
    server_->send(destination, FinderSyncMessage::encode(object));
}
