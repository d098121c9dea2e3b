/*
 * Posts and observes D-Bus signals that carry nothing but their name. Observing wraps the handler
 * in a Receiver, moves it to the main thread, connects it to the bus and stores it under a new id;
 * removal takes it out of the map and then disconnects it. The receiver's objectName holds the
 * notification name, because disconnecting must repeat the arguments used to connect.
 */
#include "platform/notify/DistributedCenter.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QObject>
#include <QThread>
#include <atomic>

namespace zt::notify {

namespace {
constexpr int kMaxNameLength = 255;  // D-Bus limit for member names
}

// Compares with ASCII ranges because QChar's own letter test would also accept "é". The empty
// check must stay ahead of front(), which needs at least one character.
bool isValidNotificationName(const QString& name) {
    if (name.isEmpty() || name.size() > kMaxNameLength) return false;
    if (name.front().isDigit()) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok) return false;
    }
    return true;
}

// Lives on the main thread, so the bus delivers its slot there.
class DistributedCenter::Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(Handler handler) : handler_(std::move(handler)) {}
    // After this the handler is never called again, also for signals whose
    // delivery was already queued.
    void deactivate() { active_ = false; }

public slots:
    void deliver() {
        // The flag is read at delivery, so a signal still queued when the observer was removed is
        // dropped here. It is atomic because removal may happen on another thread.
        if (active_) handler_();
    }

private:
    Handler handler_;
    std::atomic<bool> active_{true};
};

DistributedCenter& DistributedCenter::defaultCenter() {
    static DistributedCenter center(QDBusConnection::sessionBus());
    return center;
}

DistributedCenter::DistributedCenter(QDBusConnection connection) : connection_(std::move(connection)) {}

DistributedCenter::~DistributedCenter() {
    std::lock_guard lock(mutex_);
    // At process exit (the default center) the application and the bus may
    // be gone already; then there is nothing left to disconnect from.
    if (!QCoreApplication::instance()) {
        // release() gives up the pointer without running the deleter, so no deleteLater() is
        // attempted without an application.
        for (auto& [id, receiver] : receivers_) receiver.release();
        receivers_.clear();
        return;
    }
    for (auto& [id, receiver] : receivers_) {
        // Must come before the map is cleared, as it needs the live receiver and its name.
        connection_.disconnect(QString(), kNotificationPath, kNotificationInterface,
                               receiver->objectName(), receiver.get(), SLOT(deliver()));
    }
    receivers_.clear();
}

bool DistributedCenter::post(const QString& name, Error* error) {
    if (!isValidNotificationName(name)) {
        log::line(QStringLiteral("notify: refused to post invalid notification name \"%1\"").arg(name));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL,
                                         QStringLiteral("invalid notification name")));
        return false;
    }
    if (!connection_.isConnected()) {
        log::line(QStringLiteral("notify: no session bus to post %1").arg(name));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOTCONN, QStringLiteral("no session bus")));
        return false;
    }
    const QDBusMessage signal = QDBusMessage::createSignal(kNotificationPath, kNotificationInterface, name);
    // Success means the signal was queued for sending, not that anyone observed it.
    if (!connection_.send(signal)) {
        log::line(QStringLiteral("notify: sending %1 failed: %2").arg(name, connection_.lastError().message()));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO, QStringLiteral("sending the notification failed")));
        return false;
    }
    return true;
}

DistributedCenter::ObserverId DistributedCenter::observe(const QString& name, Handler handler, Error* error) {
    if (!isValidNotificationName(name) || !handler) {
        log::line(QStringLiteral("notify: refused to observe invalid notification name \"%1\"").arg(name));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL,
                                         QStringLiteral("invalid notification name")));
        return 0;
    }
    // The receiver may be dropped from another thread or from inside its own handler, so deletion
    // is left to its thread's event loop. Deactivating first keeps the handler silent until then.
    auto deleter = [](Receiver* r) {
        r->deactivate();
        r->deleteLater();
    };
    std::unique_ptr<Receiver, void (*)(Receiver*)> receiver(new Receiver(std::move(handler)), deleter);
    receiver->setObjectName(name);
    // Done before connecting, so that the first signal already arrives on the main thread. Only
    // the object's current thread may move it, which is the calling thread here.
    if (QCoreApplication* app = QCoreApplication::instance()) receiver->moveToThread(app->thread());

    // On failure the early return destroys the receiver through its deleter. On success the
    // handler can run on the main thread before a caller on another thread has received the id.
    if (!connection_.connect(QString(), kNotificationPath, kNotificationInterface, name, receiver.get(),
                             SLOT(deliver()))) {
        log::line(QStringLiteral("notify: cannot observe %1: %2").arg(name, connection_.lastError().message()));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOTCONN, QStringLiteral("cannot observe the session bus")));
        return 0;
    }
    std::lock_guard lock(mutex_);
    // Ids start at 1, which leaves 0 free to mean failure.
    const ObserverId id = nextId_++;
    receivers_.emplace(id, std::move(receiver));
    return id;
}

void DistributedCenter::removeObserver(ObserverId id) {
    // A function-pointer deleter has no usable default, hence the placeholder; the move below
    // brings in the real one together with the pointer.
    std::unique_ptr<Receiver, void (*)(Receiver*)> receiver(nullptr, [](Receiver*) {});
    {
        std::lock_guard lock(mutex_);
        auto it = receivers_.find(id);
        // An unknown id, such as 0 or one already removed, is ignored.
        if (it == receivers_.end()) return;
        receiver = std::move(it->second);
        receivers_.erase(it);
    }
    // Runs with the mutex released, so the bus call doesn't hold up other users of the map. The
    // local pointer keeps the receiver alive for it, then deactivates it and schedules its
    // deletion on return.
    connection_.disconnect(QString(), kNotificationPath, kNotificationInterface, receiver->objectName(),
                           receiver.get(), SLOT(deliver()));
}

}  // namespace zt::notify

#include "DistributedCenter.moc"
