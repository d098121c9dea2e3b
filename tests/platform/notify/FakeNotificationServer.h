#pragma once
// A stand-in for the desktop's notification server, registered on its own
// connection to the private session bus and run on its own thread (the
// client side blocks the main thread in its call).

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <mutex>

namespace zt::test {

struct NotifyCall {
    QString appName;
    quint32 replacesId = 0;
    QString summary;
    QString body;
    QVariantMap hints;
};

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    FakeNotificationServer();
    ~FakeNotificationServer() override;

    bool registered() const { return registered_; }
    QList<NotifyCall> calls() const;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);

private:
    QThread thread_;
    QDBusConnection connection_;
    bool registered_ = false;
    mutable std::mutex mutex_;
    QList<NotifyCall> calls_;
    uint nextId_ = 41;
};

}  // namespace zt::test
