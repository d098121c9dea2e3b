#pragma once
// Queues, timers and semaphores in place of the system's dispatch library.
//
//  - mainQueue(): the Qt main thread's event loop (needs a QCoreApplication).
//  - serialQueue(label): one dedicated QThread per label, created on first use
//    and kept for the life of the process, so per-thread state (store
//    contexts) stays valid; tasks run one at a time in submission order.
//  - globalQueue(): a growable pool; tasks may block without starving others.
//  - sync() onto the queue the caller is already running on runs inline.
//  - Timer: fires on a queue, first at once or after a delay, then every
//    interval with no leeway; a firing never overlaps the previous handler.
//  - currentThreadId(): unique for the life of the process (std::thread::id
//    values are reused, these never are).

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zt::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::milliseconds;

class Queue {
public:
    virtual ~Queue() = default;
    // Queues task and returns at once.
    virtual void async(Task task) = 0;
    // Runs task on the queue and waits for it; inline when already on it.
    virtual void sync(Task task) = 0;
    // True when the calling thread is running this queue's tasks.
    virtual bool isCurrent() const = 0;
    virtual QString label() const = 0;
};

Queue& mainQueue();
Queue& serialQueue(const QString& label);
Queue& globalQueue();

// Runs task on queue once, after delay.
void after(Duration delay, Queue& queue, Task task);

bool isMainThread();
std::uint64_t currentThreadId();

class Timer {
public:
    // Starts a repeating timer: first firing after firstDelay (0 = at once),
    // then every interval (interval <= 0: fires once). Firings due while the
    // handler is still queued or running are skipped. Destroying or
    // cancelling the timer stops it; a handler already running finishes.
    Timer(Queue& queue, Duration firstDelay, Duration interval, Task handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    bool isActive() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class Semaphore {
public:
    explicit Semaphore(int initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    // Waits for a signal; with a timeout returns false when it expired.
    bool wait(std::optional<Duration> timeout = std::nullopt);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zt::dispatch
