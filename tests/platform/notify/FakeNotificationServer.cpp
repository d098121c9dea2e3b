/*
 * Plays the desktop notification service on the session bus and records what clients send. Calls
 * are handled on the object's own thread and appended under a mutex, which calls() also takes to
 * return a copy.
 */
#include "FakeNotificationServer.h"

namespace zt::test {

FakeNotificationServer::FakeNotificationServer()
    : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"))) {
    thread_.start();
    moveToThread(&thread_);
    // Registered after the move, so that calls are dispatched on the new thread. The service name
    // comes last: a client that finds the name also finds the object behind it.
    registered_ = connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                             QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

FakeNotificationServer::~FakeNotificationServer() {
    connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    thread_.quit();
    // The thread must have ended before its QThread member is destroyed.
    thread_.wait();
}

QList<NotifyCall> FakeNotificationServer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList&, const QVariantMap& hints, int) {
    std::lock_guard lock(mutex_);
    calls_.append({appName, replacesId, summary, body, hints});
    // A replacing notification keeps its id, as real servers do.
    return replacesId != 0 ? replacesId : nextId_++;
}

}  // namespace zt::test
