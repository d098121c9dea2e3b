#pragma once
// A lock with an integer condition: lock() takes it whatever the condition,
// lockWhenCondition() waits until it is free and holds the condition (or the
// deadline passes), unlockWithCondition() releases it and sets the condition.

#include <chrono>
#include <condition_variable>
#include <mutex>

class ConditionLock {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConditionLock(int condition = 0) : condition_(condition) {}
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

    void lock();
    // False when the deadline passed first; then the lock is not held.
    bool lockWhenCondition(int condition, Clock::time_point deadline);
    void unlock();  // the condition stays
    void unlockWithCondition(int condition);
    int condition() const;

private:
    mutable std::mutex mutex_;  // guards held_ and condition_
    std::condition_variable changed_;
    bool held_ = false;
    int condition_;
};
