/*
 * Sends a notification as a blocking D-Bus call and remembers the id the server answered for its
 * kind, which the next delivery of that kind passes as the one to replace. The mutex stays held
 * during the call, so other deliveries and lastId wait for the reply or the timeout. A failed
 * delivery returns 0 and leaves the remembered id as it was.
 */
#include "platform/notify/UserNotificationCenter.h"

#include "platform/log/Log.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace zt::notify {

UserNotificationCenter& UserNotificationCenter::defaultCenter() {
    static UserNotificationCenter center(QDBusConnection::sessionBus());
    return center;
}

UserNotificationCenter::UserNotificationCenter(QDBusConnection connection, QString appName)
    : connection_(std::move(connection)), appName_(std::move(appName)) {}

quint32 UserNotificationCenter::deliver(const UserNotification& notification, Error* error) {
    if (!connection_.isConnected()) {
        log::line(QStringLiteral("notify: no session bus for the user notification \"%1\"").arg(notification.title));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOTCONN, QStringLiteral("no session bus")));
        return 0;
    }

    std::lock_guard lock(mutex_);
    // 0 asks the server to replace nothing. If the first delivery of a kind is answered with 7,
    // the second one sends 7 here.
    const quint32 replaces = lastIds_.value(notification.kind, 0);

    QVariantMap hints;
    if (!notification.sound) hints.insert(QStringLiteral("suppress-sound"), true);

    QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                       kNotificationsInterface, QStringLiteral("Notify"));
    // Order and types must match the signature of Notify, so the timeout is cast to qint32; -1
    // leaves the expiry to the server.
    call << appName_ << replaces << QString() << notification.title << notification.body << QStringList()
         << hints << qint32(-1);
    const QDBusMessage reply = connection_.call(call, QDBus::Block, callTimeoutMs_);

    if (reply.type() != QDBusMessage::ReplyMessage) {
        log::line(QStringLiteral("notify: notification server unavailable (%1): %2")
                      .arg(reply.errorName(), reply.errorMessage()));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EHOSTUNREACH,
                                         QStringLiteral("no notification server")));
        return 0;
    }
    const QList<QVariant> args = reply.arguments();
    // The type is checked because toUInt would turn an unconvertible value into 0, which callers
    // read as failure without an error set.
    if (args.size() != 1 || args.front().metaType() != QMetaType::fromType<uint>()) {
        log::line(QStringLiteral("notify: notification server gave an unusable answer"));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO, QStringLiteral("unusable notification server answer")));
        return 0;
    }
    const quint32 id = args.front().toUInt();
    lastIds_.insert(notification.kind, id);
    return id;
}

quint32 UserNotificationCenter::lastId(const QString& kind) const {
    std::lock_guard lock(mutex_);
    return lastIds_.value(kind, 0);
}

}  // namespace zt::notify
