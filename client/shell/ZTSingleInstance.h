#pragma once
// One client app per user: an exclusive, non-blocking flock on
// "<runtime folder>/client.lock" (platform/core/RuntimeFolder.h), held for the
// life of the process; the kernel drops it when the process ends, however it
// ends. The holder owns the session-bus name "com.zentrove.client" and takes
// links there (method OpenURL on the object "/com/zentrove/client"). A
// second copy hands its URL arguments to the holder over that method and
// exits 0.

#include "platform/workspace/SessionClientApp.h"

#include <QObject>
#include <QString>
#include <QStringList>

class ZTSingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.zentrove.client")
public:
    static inline const QString kBusName = zt::workspace::kClientAppBusName;  // Tarnhold serves its owner
    static inline const QString kObjectPath = QStringLiteral("/com/zentrove/client");

    explicit ZTSingleInstance(QObject* parent = nullptr);
    ~ZTSingleInstance() override;

    // Takes the lock; false when another copy holds it (or it cannot be made).
    bool acquire();
    bool isHolder() const { return fd_ >= 0; }
    // Registers the bus name and the object; false when the bus refused.
    bool exportOnBus();
    static QString lockPath();

    // In the second copy: hands each URL argument to the holder. Waits a
    // little for the holder's bus name (it may be starting too). True when
    // every URL was taken.
    static bool forwardToRunningInstance(const QStringList& urls);
    // The URL arguments of a command line (scheme "zentrove" or a web
    // address); file arguments are ignored.
    static QStringList urlArguments(const QStringList& arguments);

public slots:
    Q_SCRIPTABLE void OpenURL(const QString& url);

signals:
    void urlReceived(const QString& url);

private:
    int fd_ = -1;
};
