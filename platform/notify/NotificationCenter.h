#pragma once
// In-process notifications: string names, an optional object and user info,
// delivered synchronously on the poster's thread to every observer of the
// name (no object filter). One default centre per process, shared by the
// client's windows and the drive service's windows.
//
// An observer removed while a notification is being delivered is not called
// any more, also when it was still due for that notification. An observer
// bound to a QObject context goes with that object.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zt::notify {

struct Notification {
    QString name;
    QVariant object;  // invalid = none
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    using ObserverId = quint64;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls handler for every notification of that name until removed.
    ObserverId addObserver(const QString& name, Handler handler);
    // The same, removed when context is destroyed; never called after that.
    ObserverId addObserver(const QString& name, QObject* context, Handler handler);
    void removeObserver(ObserverId id);

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

    // Observers of that name now (tests).
    int observerCount(const QString& name) const;

private:
    struct Entry {
        ObserverId id;
        QString name;
        bool hasContext;
        QPointer<QObject> context;
        std::shared_ptr<Handler> handler;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    mutable std::mutex mutex_;  // guards entries_ and nextId_; never held while a handler runs
    std::vector<Entry> entries_;
    ObserverId nextId_ = 1;
};

}  // namespace zt::notify
