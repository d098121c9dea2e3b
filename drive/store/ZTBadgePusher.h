#pragma once
// Where item badges go ("local", "syncing", ...): a settable sink, so the
// extension socket can plug in later and tests can record. Safe from any
// thread; the sink runs on the pushing thread. Without a sink pushes are dropped.

#include <QString>
#include <functional>

namespace zt {

class ZTBadgePusher {
public:
    using Sink = std::function<void(const QString& displayPath, const QString& badge)>;
    static void setSink(Sink sink);
    static void tellFinderSyncTheFileBadge(const QString& displayPath, const QString& badge);

    // Badges computed by the extension-socket side from the item at the
    // path: its state badge, or its state badge without the lock.
    using ComputedSink = std::function<void(const QString& displayPath, bool withoutLock)>;
    static void setComputedSink(ComputedSink sink);
    static void tellFinderSyncTheFileBadge(const QString& displayPath);
    static void removeTheLockBadge(const QString& displayPath);
};

}  // namespace zt
