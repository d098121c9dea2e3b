#pragma once
// A stand-in for the desktop's StatusNotifierWatcher: it records the items
// that register and says a host is there.

#include <QObject>
#include <QStringList>

class WatcherStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return registered; }
    QStringList registered;
public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) { registered << service; }
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}
};

