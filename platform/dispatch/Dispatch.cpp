#include "platform/dispatch/Dispatch.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zt::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// Idle pool workers exit after this long without work.
constexpr auto kPoolIdleTimeout = std::chrono::seconds(10);

std::atomic<std::uint64_t> g_nextThreadId{0};

// Serial queue whose tasks the calling thread runs, if any.
thread_local const Queue* t_currentSerial = nullptr;
// True on global pool workers.
thread_local bool t_inPool = false;

// An escaping exception must not take a queue's thread down with it.
void runTask(const Task& task, const QString& label) {
    if (!task) return;
    try {
        task();
    } catch (const std::exception& e) {
        log::line(QStringLiteral("dispatch: task on %1 threw: %2").arg(label, QString::fromUtf8(e.what())));
    } catch (...) {
        log::line(QStringLiteral("dispatch: task on %1 threw a non-standard exception").arg(label));
    }
}

// sync() for a queue the caller is not on: queue the task and wait for it.
void syncViaAsync(Queue& queue, Task task) {
    Semaphore done;
    queue.async([&task, &done, label = queue.label()] {
        runTask(task, label);
        done.signal();
    });
    done.wait();
}

class MainQueue final : public Queue {
public:
    void async(Task task) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            log::line(QStringLiteral("dispatch: main queue used without a QCoreApplication; task dropped"));
            return;
        }
        QMetaObject::invokeMethod(
            app, [task = std::move(task)] { runTask(task, QStringLiteral("main")); }, Qt::QueuedConnection);
    }
    void sync(Task task) override {
        if (isCurrent()) {
            runTask(task, label());
            return;
        }
        if (!QCoreApplication::instance()) {
            log::line(QStringLiteral("dispatch: main queue sync without a QCoreApplication; task dropped"));
            return;
        }
        syncViaAsync(*this, std::move(task));
    }
    bool isCurrent() const override { return isMainThread(); }
    QString label() const override { return QStringLiteral("main"); }
};

// One thread with its own event loop; tasks are posted events on a context
// object living in that thread, so they run one at a time in order.
class SerialThread final : public QThread {
public:
    explicit SerialThread(const Queue* queue) : queue_(queue) {}

protected:
    void run() override {
        t_currentSerial = queue_;
        exec();
    }

private:
    const Queue* queue_;
};

class SerialQueue final : public Queue {
public:
    explicit SerialQueue(QString label) : label_(std::move(label)), thread_(this) {
        thread_.setObjectName(label_);
        context_.moveToThread(&thread_);
        thread_.start();
    }
    void async(Task task) override {
        QMetaObject::invokeMethod(
            &context_, [task = std::move(task), this] { runTask(task, label_); }, Qt::QueuedConnection);
    }
    void sync(Task task) override {
        if (isCurrent()) {
            runTask(task, label_);
            return;
        }
        syncViaAsync(*this, std::move(task));
    }
    bool isCurrent() const override { return t_currentSerial == this; }
    QString label() const override { return label_; }

private:
    const QString label_;
    SerialThread thread_;
    QObject context_;
};

// A pool that starts a new worker whenever queued tasks outnumber idle
// workers, so a task blocked on another task never starves it.
class GlobalQueue final : public Queue {
public:
    void async(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() > idle_) {
            try {
                std::thread([this] { workerLoop(); }).detach();
                ++idle_;
            } catch (const std::system_error& e) {
                log::line(QStringLiteral("dispatch: cannot start a pool thread: %1").arg(QString::fromUtf8(e.what())));
            }
        }
        cond_.notify_one();
    }
    void sync(Task task) override {
        if (isCurrent()) {
            runTask(task, label());
            return;
        }
        syncViaAsync(*this, std::move(task));
    }
    bool isCurrent() const override { return t_inPool; }
    QString label() const override { return QStringLiteral("global"); }

private:
    void workerLoop() {
        t_inPool = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!cond_.wait_for(lock, kPoolIdleTimeout, [this] { return !tasks_.empty(); })) {
                --idle_;
                return;
            }
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            lock.unlock();
            runTask(task, label());
            task = nullptr;  // release captures outside the lock
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Task> tasks_;  // guarded by mutex_
    std::size_t idle_ = 0;    // workers waiting or starting; guarded by mutex_
};

// One thread that hands due work to queues: after() and timers.
class Scheduler {
public:
    using Fn = std::function<void()>;

    Scheduler() { std::thread([this] { loop(); }).detach(); }

    std::uint64_t schedule(Clock::time_point when, Fn fn) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++nextId_;
        entries_.emplace(Key{when, id}, std::move(fn));
        deadlines_.emplace(id, when);
        cond_.notify_one();
        return id;
    }

    void remove(std::uint64_t id) {
        Fn dropped;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        auto d = deadlines_.find(id);
        if (d == deadlines_.end()) return;
        auto e = entries_.find(Key{d->second, id});
        if (e != entries_.end()) {
            dropped = std::move(e->second);
            entries_.erase(e);
        }
        deadlines_.erase(d);
    }

private:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cond_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (first->first.first > Clock::now()) {
                cond_.wait_until(lock, first->first.first);
                continue;
            }
            Fn fn = std::move(first->second);
            deadlines_.erase(first->first.second);
            entries_.erase(first);
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<Key, Fn> entries_;                            // guarded by mutex_
    std::map<std::uint64_t, Clock::time_point> deadlines_;  // guarded by mutex_
    std::uint64_t nextId_ = 0;                             // guarded by mutex_
};

// The queues and the scheduler live for the whole process: their threads may
// still be running when static destructors would otherwise run.
Scheduler& scheduler() {
    static Scheduler* s = new Scheduler;
    return *s;
}

}  // namespace

Queue& mainQueue() {
    static MainQueue* q = new MainQueue;
    return *q;
}

Queue& serialQueue(const QString& label) {
    static std::mutex mutex;
    static auto* queues = new std::map<QString, SerialQueue*>;
    std::lock_guard lock(mutex);
    auto it = queues->find(label);
    if (it == queues->end()) it = queues->emplace(label, new SerialQueue(label)).first;
    return *it->second;
}

Queue& globalQueue() {
    static GlobalQueue* q = new GlobalQueue;
    return *q;
}

void after(Duration delay, Queue& queue, Task task) {
    if (delay.count() <= 0) {
        queue.async(std::move(task));
        return;
    }
    scheduler().schedule(Clock::now() + delay,
                         [&queue, task = std::move(task)]() mutable { queue.async(std::move(task)); });
}

bool isMainThread() {
    if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
    return gettid() == getpid();
}

std::uint64_t currentThreadId() {
    thread_local const std::uint64_t id = ++g_nextThreadId;
    return id;
}

// ---- Timer

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    Queue* queue = nullptr;
    Duration interval{0};
    Task handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{false};  // a firing is queued or its handler runs

    std::mutex mutex;
    std::uint64_t pendingId = 0;  // scheduler entry of the next firing; guarded by mutex

    void scheduleAt(Clock::time_point when) {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        pendingId = scheduler().schedule(when, [self = shared_from_this(), when] { self->fire(when); });
    }

    // On the scheduler thread at a due time.
    void fire(Clock::time_point due) {
        if (cancelled) return;
        // A firing while the previous one is still queued or running is
        // dropped: the handler never overlaps itself.
        if (!running.exchange(true)) {
            queue->async([self = shared_from_this()] {
                if (!self->cancelled) runTask(self->handler, self->queue->label());
                self->running = false;
            });
        }
        if (interval.count() <= 0) return;
        Clock::time_point next = due + interval;
        const auto now = Clock::now();
        if (next <= now) {
            // Fell behind (slow handler or a stalled machine): skip the
            // missed firings rather than bursting through them.
            const auto behind = (now - due) / interval;
            next = due + interval * (behind + 1);
        }
        scheduleAt(next);
    }

    void cancel() {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            id = pendingId;
            pendingId = 0;
        }
        if (id) scheduler().remove(id);
    }
};

Timer::Timer(Queue& queue, Duration firstDelay, Duration interval, Task handler)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->interval = interval;
    state_->handler = std::move(handler);
    state_->scheduleAt(Clock::now() + std::max(firstDelay, Duration(0)));
}

Timer::~Timer() { cancel(); }

void Timer::cancel() { state_->cancel(); }

bool Timer::isActive() const { return !state_->cancelled; }

// ---- Semaphore

struct Semaphore::State {
    std::mutex mutex;
    std::condition_variable cond;
    long count = 0;  // guarded by mutex
};

Semaphore::Semaphore(int initial) : state_(std::make_unique<State>()) { state_->count = initial; }

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
    state_->cond.notify_one();
}

bool Semaphore::wait(std::optional<Duration> timeout) {
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return state_->count > 0; };
    if (timeout) {
        if (!state_->cond.wait_for(lock, *timeout, ready)) return false;
    } else {
        state_->cond.wait(lock, ready);
    }
    --state_->count;
    return true;
}

}  // namespace zt::dispatch
