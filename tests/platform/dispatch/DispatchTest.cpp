/*
 * Exercises serial queues, the shared global pool, the main queue, timers, delayed calls and
 * semaphores against real threads. Most tests queue a lambda that records what it saw in local
 * variables, then wait for it through sync(), a semaphore or zt::test::waitFor() before reading
 * them. That wait is what orders the worker's writes before the test's reads, so a check moved
 * ahead of it would race. Tests that involve the main queue rely on the test body running on the
 * main thread. Each serial queue test uses its own queue names, because asking for a name again
 * returns the same queue.
 */
#include "platform/dispatch/Dispatch.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace zt::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits until every task queued on q so far has run.
void drain(Queue& q) { q.sync([] {}); }

}  // namespace

TEST(Dispatch, SerialQueueRunsTasksInSubmissionOrder) {
    // The vector has no lock: the queue's single thread does all the writing, and drain() returns
    // only after the last write.
    Queue& q = serialQueue(QStringLiteral("test.order"));
    std::vector<int> seen;
    for (int i = 0; i < 1000; ++i) q.async([&seen, i] { seen.push_back(i); });
    drain(q);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Dispatch, SerialQueueKeepsOneStableThread) {
    Queue& q = serialQueue(QStringLiteral("test.identity"));
    // Asking for the same name again must give the same object, not a second queue.
    EXPECT_EQ(&q, &serialQueue(QStringLiteral("test.identity")));
    std::set<std::uint64_t> ids;
    std::set<QThread*> threads;
    for (int i = 0; i < 20; ++i) {
        // sync() blocks until the lambda has run, so the two sets can be filled by reference
        // without a lock.
        q.sync([&] {
            ids.insert(currentThreadId());
            threads.insert(QThread::currentThread());
        });
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*ids.begin(), currentThreadId());

    // A queue with another name must have a different thread, so its id differs from the one
    // collected above.
    std::uint64_t other = 0;
    serialQueue(QStringLiteral("test.identity.other")).sync([&] { other = currentThreadId(); });
    EXPECT_NE(other, *ids.begin());
}

TEST(Dispatch, SyncOntoTheCurrentQueueRunsInline) {
    struct Case {
        const char* name;
        Queue& queue;
    };
    const Case cases[] = {
        {"serial", serialQueue(QStringLiteral("test.inline"))},
        {"global", globalQueue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool inner = false;
        bool wasCurrent = false;
        // The inner sync() targets the queue that is already running this task. If it were queued
        // and waited for, a serial queue would wait for itself forever, so it has to run in place.
        c.queue.sync([&] {
            wasCurrent = c.queue.isCurrent();
            c.queue.sync([&] { inner = true; });
        });
        EXPECT_TRUE(wasCurrent);
        EXPECT_TRUE(inner);
        EXPECT_FALSE(c.queue.isCurrent());
    }

    bool ranInline = false;
    ASSERT_TRUE(isMainThread());
    // The test itself occupies the main thread, so a queued task could not start while sync()
    // waits for it.
    mainQueue().sync([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);
}

TEST(Dispatch, SyncFromWorkerOntoMainRunsOnMainThread) {
    // Only this flag is atomic. The two plain bools are written before it is set and read after it
    // is seen as true, which orders the accesses.
    std::atomic<bool> done{false};
    bool onMain = false;
    bool workerWasMain = true;
    globalQueue().async([&] {
        workerWasMain = isMainThread();
        // The worker blocks here until the main thread takes the task, which happens while
        // waitFor() below is waiting.
        mainQueue().sync([&] { onMain = isMainThread() && mainQueue().isCurrent(); });
        done = true;
    });
    ASSERT_TRUE(zt::test::waitFor([&] { return done.load(); }));
    EXPECT_FALSE(workerWasMain);
    EXPECT_TRUE(onMain);
}

TEST(Dispatch, MainQueueAsyncRunsLaterOnTheLoop) {
    std::vector<int> order;
    mainQueue().async([&] { order.push_back(1); });
    mainQueue().async([&] { order.push_back(2); });
    // Pushed after both async() calls but expected first: async() on the main queue must not run
    // its task inline, even when called from the main thread.
    order.push_back(0);
    ASSERT_TRUE(zt::test::waitFor([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Dispatch, ThreadIdsAreNeverReused) {
    constexpr int kThreads = 1000;
    std::vector<std::uint64_t> ids(kThreads);
    // Each thread is joined before the next starts, which gives the system every chance to recycle
    // its own thread ids. The 1000 threads plus the main thread must still give 1001 different
    // values.
    for (int i = 0; i < kThreads; ++i) {
        std::thread t([&ids, i] { ids[i] = currentThreadId(); });
        t.join();
    }
    std::set<std::uint64_t> unique(ids.begin(), ids.end());
    unique.insert(currentThreadId());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads + 1));
    EXPECT_EQ(currentThreadId(), currentThreadId());
}

TEST(Dispatch, GlobalPoolTasksThatWaitOnLaterTasksFinish) {
    // Each task blocks until the next one has started; with a fixed-size pool
    // the last tasks would never get a thread.
    constexpr int kTasks = 64;
    std::vector<std::unique_ptr<Semaphore>> started;
    for (int i = 0; i <= kTasks; ++i) started.push_back(std::make_unique<Semaphore>());
    Semaphore finished;
    for (int i = 0; i < kTasks; ++i) {
        globalQueue().async([&, i] {
            started[i]->signal();
            // Task 0 waits for task 1, task 1 for task 2, and so on; task 63 waits for nobody and
            // lets the chain finish. The pool therefore has to grow until a later task can start.
            if (i + 1 < kTasks) started[i + 1]->wait();
            finished.signal();
        });
    }
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.wait(30s)) << "task " << i;
}

TEST(Dispatch, TimerNeverOverlapsASlowHandlerAndStopsOnCancel) {
    Queue& q = globalQueue();  // a pool: overlapping firings would run in parallel
    std::mutex m;
    std::condition_variable changed;
    int inside = 0, maxInside = 0, fired = 0;  // guarded by m
    Timer timer(q, 0ms, 5ms, [&] {
        {
            std::lock_guard lock(m);
            // The count goes up before the comparison: a lone handler gives 1, while a second one
            // entering during the sleep would give 2.
            maxInside = std::max(maxInside, ++inside);
        }
        std::this_thread::sleep_for(20ms);  // slower than the interval
        std::lock_guard lock(m);
        --inside;
        ++fired;
        changed.notify_all();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return fired >= 3; }));
    }
    EXPECT_TRUE(timer.isActive());
    timer.cancel();
    EXPECT_FALSE(timer.isActive());
    // A handler already running finishes; after that none starts.
    int afterCancel = 0;
    {
        std::unique_lock lock(m);
        // A handler that was running at cancel() lowers inside and raises fired under one lock.
        // Once inside is 0, the count taken here already includes that last run.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == 0; }));
        afterCancel = fired;
    }
    Semaphore probed;
    // 30 ms covers six intervals of 5 ms, enough for a timer that was still alive to fire again.
    Timer probe(q, 30ms, 0ms, [&] { probed.signal(); });  // outlasts several intervals
    ASSERT_TRUE(probed.wait(10s));
    std::lock_guard lock(m);
    EXPECT_EQ(fired, afterCancel);
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(maxInside, 1);
}

TEST(Dispatch, TimerFirstFiresAfterItsDelayOnItsQueue) {
    Queue& q = serialQueue(QStringLiteral("test.timer"));
    Semaphore fired;
    bool onQueue = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    {
        // The 1000 ms interval keeps a second firing away while the test waits for the first.
        Timer timer(q, 50ms, 1000ms, [&] {
            onQueue = q.isCurrent();
            firstAt = std::chrono::steady_clock::now() - start;
            fired.signal();
        });
        ASSERT_TRUE(fired.wait(10s));
    }  // destroying the timer stops it
    // Lets a handler that has signalled but not yet returned finish before its results are read.
    drain(q);
    EXPECT_TRUE(onQueue);
    // Only the lower bound is checked, since a busy machine may fire late.
    EXPECT_GE(firstAt, 50ms);
}

TEST(Dispatch, AfterFiresOnce) {
    Queue& q = serialQueue(QStringLiteral("test.after"));
    std::atomic<int> count{0};
    Semaphore fired;
    after(20ms, q, [&] {
        ++count;
        fired.signal();
    });
    ASSERT_TRUE(fired.wait(10s));
    // A later after() on the same queue runs behind any repeat of the first.
    Semaphore later;
    after(60ms, q, [&] { later.signal(); });
    ASSERT_TRUE(later.wait(10s));
    EXPECT_EQ(count.load(), 1);
}

TEST(Dispatch, AfterOnMainQueueRunsOnMainThread) {
    bool onMain = false;
    bool done = false;
    after(10ms, mainQueue(), [&] {
        onMain = isMainThread();
        done = true;
    });
    ASSERT_TRUE(zt::test::waitFor([&] { return done; }));
    EXPECT_TRUE(onMain);
}

TEST(Dispatch, SemaphoreCountsAndTimesOut) {
    // Starts with two permits: two waits succeed at once, and the third finds none and times out
    // after 10 ms.
    Semaphore s(2);
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_FALSE(s.wait(10ms));
    std::thread t([&] { s.signal(); });
    // Works in either order: a signal sent before the wait is kept as a permit.
    EXPECT_TRUE(s.wait());
    t.join();
}

TEST(Dispatch, ThrowingTaskDoesNotStopItsQueue) {
    Queue& q = serialQueue(QStringLiteral("test.throw"));
    // An exception that left the queue's thread would end the whole process, so the queue has to
    // catch it and go on to the next task.
    q.async([] { throw std::runtime_error("boom"); });
    bool ran = false;
    q.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}
