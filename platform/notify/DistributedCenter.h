#pragma once
// Distributed notifications between our processes: one D-Bus signal on the
// session bus per notification, with no arguments, sent from the object path
// kNotificationPath on the interface kNotificationInterface; the signal's
// member name is the notification name. Names are therefore limited to
// D-Bus member names: [A-Za-z0-9_], not starting with a digit, at most 255
// characters. Anything else is refused.
//
// Observers get every matching signal on the bus, the poster's own
// included (a process that observes what it posts hears it too). The session
// bus is private to the user's login session, so no sender check is made.
// Handlers always run on the main thread.

#include "platform/core/Error.h"

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zt::notify {

inline const QString kNotificationPath = QStringLiteral("/com/zentrove/Notifications");
inline const QString kNotificationInterface = QStringLiteral("com.zentrove.Notifications");

// True for a name usable as a notification (a D-Bus member name).
bool isValidNotificationName(const QString& name);

class DistributedCenter {
public:
    using Handler = std::function<void()>;
    using ObserverId = quint64;

    // The center on the session bus, made on first use.
    static DistributedCenter& defaultCenter();

    // A center on another connection (tests use a second connection).
    explicit DistributedCenter(QDBusConnection connection);
    ~DistributedCenter();
    DistributedCenter(const DistributedCenter&) = delete;
    DistributedCenter& operator=(const DistributedCenter&) = delete;

    // Sends the notification; returns at once. Safe from any thread. EINVAL
    // for an invalid name, ENOTCONN when the bus is not reachable.
    bool post(const QString& name, Error* error = nullptr);

    // Calls handler on the main thread for every notification of that name
    // until removeObserver. Returns 0 and sets error for an invalid name or a
    // match rule the bus refused. Safe from any thread.
    ObserverId observe(const QString& name, Handler handler, Error* error = nullptr);
    void removeObserver(ObserverId id);

    QDBusConnection connection() const { return connection_; }

private:
    class Receiver;

    QDBusConnection connection_;
    // Guards receivers_ and nextId_.
    std::mutex mutex_;
    std::map<ObserverId, std::unique_ptr<Receiver, void (*)(Receiver*)>> receivers_;
    ObserverId nextId_ = 1;
};

}  // namespace zt::notify
