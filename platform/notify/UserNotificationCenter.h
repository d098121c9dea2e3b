#pragma once
// Notifications shown to the user through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). Each notification has a
// kind; a new one replaces the one shown before of the same kind (the
// server's replaces_id). A missing or failing server is logged and reported,
// never fatal. The server decides presentation; it shows notifications also
// while our program is in front, and plays its default sound unless the
// notification asks for none.

#include "platform/core/Error.h"

#include <QDBusConnection>
#include <QHash>
#include <QString>
#include <mutex>

namespace zt::notify {

inline const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
inline const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");

struct UserNotification {
    QString kind;   // notifications of one kind replace each other; empty = the default kind
    QString title;  // the server's summary
    QString body;   // the server's body (plain text)
    bool sound = true;
};

class UserNotificationCenter {
public:
    // The center on the session bus, named "Zentrove".
    static UserNotificationCenter& defaultCenter();

    explicit UserNotificationCenter(QDBusConnection connection,
                                    QString appName = QStringLiteral("Zentrove"));

    // Shows the notification and answers the server's id for it, 0 on
    // failure (ENOTCONN without a bus, EHOSTUNREACH when no server answers,
    // EIO for an unusable answer). Blocks the calling thread for the call,
    // at most callTimeoutMs. Safe from any thread.
    quint32 deliver(const UserNotification& notification, Error* error = nullptr);

    // The id last answered for kind, 0 when none.
    quint32 lastId(const QString& kind) const;

    void setCallTimeout(int ms) { callTimeoutMs_ = ms; }

private:
    QDBusConnection connection_;
    QString appName_;
    int callTimeoutMs_ = 5000;  // a hung server costs the caller at most this
    // Guards lastIds_ and serialises deliveries, so a notification always
    // knows the id of the one it replaces.
    mutable std::mutex mutex_;
    QHash<QString, quint32> lastIds_;
};

}  // namespace zt::notify
