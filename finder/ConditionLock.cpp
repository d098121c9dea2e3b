/*
 * Implements a lock whose held state is a flag, not the mutex: the mutex is taken just for short
 * checks and changes, so the holder can work or wait without it.
 */
#include "finder/ConditionLock.h"

void ConditionLock::lock() {
    std::unique_lock l(mutex_);
    changed_.wait(l, [&] { return !held_; });
    held_ = true;
}

bool ConditionLock::lockWhenCondition(int condition, Clock::time_point deadline) {
    std::unique_lock l(mutex_);
    if (!changed_.wait_until(l, deadline, [&] { return !held_ && condition_ == condition; })) return false;
    held_ = true;
    return true;
}

void ConditionLock::unlock() {
    {
        std::lock_guard l(mutex_);
        held_ = false;
    }
    // Waiters may want different conditions, so waking a single one could pick one that cannot
    // proceed.
    changed_.notify_all();
}

void ConditionLock::unlockWithCondition(int condition) {
    {
        std::lock_guard l(mutex_);
        held_ = false;
        condition_ = condition;
    }
    changed_.notify_all();
}

int ConditionLock::condition() const {
    std::lock_guard l(mutex_);
    return condition_;
}
