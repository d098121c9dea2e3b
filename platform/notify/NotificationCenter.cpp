/*
 * Keeps one mutex-guarded list of observers and calls the matching ones in the order they
 * registered. A post copies the matching entries under the lock and runs the handlers after
 * releasing it, so a handler may itself post, add or remove observers. The copies share the
 * handler and the alive flag with the list, which is how a removal made during a delivery still
 * reaches that delivery.
 */
#include "platform/notify/NotificationCenter.h"

#include <algorithm>

namespace zt::notify {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const QString& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const ObserverId id = nextId_++;
    entries_.push_back({id, name, false, {}, std::make_shared<Handler>(std::move(handler)), std::make_shared<std::atomic<bool>>(true)});
    return id;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const QString& name, QObject* context,
                                                               Handler handler) {
    ObserverId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        entries_.push_back(
            {id, name, true, context, std::make_shared<Handler>(std::move(handler)), std::make_shared<std::atomic<bool>>(true)});
    }
    if (context) QObject::connect(context, &QObject::destroyed, [this, id] { removeObserver(id); });
    return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    // An id that is already gone is ignored. An observer removed by hand comes here a second time
    // when its context is destroyed.
    if (it == entries_.end()) return;
    *it->alive = false;
    entries_.erase(it);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo) {
    std::vector<Entry> due;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_)
            if (e.name == name) due.push_back(e);
    }
    const Notification n{name, object, userInfo};
    for (const Entry& e : due) {
        if (!*e.alive) continue;
        // A null QPointer alone cannot tell an observer registered without a context from one
        // whose context is gone, hence hasContext.
        if (e.hasContext && !e.context) continue;
        (*e.handler)(n);
    }
}

int NotificationCenter::observerCount(const QString& name) const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }));
}

}  // namespace zt::notify
