/*
 * Passes badge pushes to two independent process-wide sinks, one given a finished badge, the other
 * a path and a lock flag. Both copy their pointer under g_mutex, release it, then call.
 */
#include "drive/store/ZTBadgePusher.h"

#include <memory>
#include <mutex>

namespace zt {

namespace {
std::mutex g_mutex;
std::shared_ptr<ZTBadgePusher::Sink> g_sink;
std::shared_ptr<ZTBadgePusher::ComputedSink> g_computedSink;

void pushComputed(const QString& displayPath, bool withoutLock) {
    // This copy keeps the sink alive if another thread replaces it meanwhile, and calling it
    // unlocked lets a sink push again or call a setter without deadlock.
    std::shared_ptr<ZTBadgePusher::ComputedSink> sink;
    {
        std::lock_guard l(g_mutex);
        sink = g_computedSink;
    }
    if (sink) (*sink)(displayPath, withoutLock);
}
}  // namespace

void ZTBadgePusher::setSink(Sink sink) {
    std::lock_guard l(g_mutex);
    // An empty function is stored as null, since invoking an empty std::function throws.
    g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void ZTBadgePusher::tellFinderSyncTheFileBadge(const QString& displayPath, const QString& badge) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard l(g_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(displayPath, badge);
}

void ZTBadgePusher::setComputedSink(ComputedSink sink) {
    std::lock_guard l(g_mutex);
    g_computedSink = sink ? std::make_shared<ComputedSink>(std::move(sink)) : nullptr;
}

void ZTBadgePusher::tellFinderSyncTheFileBadge(const QString& displayPath) { pushComputed(displayPath, false); }

void ZTBadgePusher::removeTheLockBadge(const QString& displayPath) { pushComputed(displayPath, true); }

}  // namespace zt
