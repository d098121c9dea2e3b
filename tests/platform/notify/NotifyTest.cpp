/*
 * Checks notification names, the DistributedCenter that carries such names between bus
 * connections, and the UserNotificationCenter that talks to the desktop's server.
 * DistributedCenter handlers run on the main thread, so a test posts and then uses test::waitFor()
 * until a Counter shows the delivery. For desktop notifications a FakeNotificationServer takes the
 * service name, and the calls it recorded are compared with what was delivered.
 */
#include "FakeNotificationServer.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/notify/UserNotificationCenter.h"
#include "tests/support/TestSupport.h"

#include <QThread>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace zt;
using namespace zt::notify;

namespace {

// A second, independent connection to the session bus: another process as
// far as the bus is concerned.
QDBusConnection secondConnection() {
    // Qt keeps connections by name and returns the existing one on a repeated call, so the tests
    // that use this share a connection.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notify-test-second"));
}

struct Counter {
    std::atomic<int> count{0};
    std::atomic<bool> offMain{false};
    DistributedCenter::Handler handler() {
        return [this] {
            // The flag is set before the count goes up, so whoever sees the new count also sees
            // the flag. It is not cleared again: one delivery on a wrong thread is enough to fail
            // the test.
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain = true;
            ++count;
        };
    }
};

// Names unique to this test process, so parallel test runs on the same bus
// (and real observers of the product's names) never hear each other.
QString testName(const char* what) {
    // With process id 1234, "stop" becomes ZtTest_1234_stop, which keeps to the letters, digits
    // and underscores that a name may have.
    return QStringLiteral("ZtTest_%1_%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(what));
}

}  // namespace

// A valid name has 1 to 255 characters, all ASCII letters, digits or underscores, and does not
// start with a digit. The last case has a letter outside ASCII, and the two checks after the loop
// test the length limit from both sides.
TEST(NotificationName, OnlyMemberNamesAreValid) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"NotificationStopZentroveTarnhold", true},
        {"NotificationRegisterServerSucess", true},
        {"a_1", true},
        {"_x", true},
        {"", false},
        {"1abc", false},
        {"with space", false},
        {"dotted.name", false},
        {"dash-name", false},
        {"slash/name", false},
        {"Nötification", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidNotificationName(QString::fromUtf8(c.name)), c.valid) << c.name;
    EXPECT_TRUE(isValidNotificationName(QString(255, QLatin1Char('a'))));
    EXPECT_FALSE(isValidNotificationName(QString(256, QLatin1Char('a'))));
}

TEST(DistributedCenter, InvalidNamesAreRefused) {
    DistributedCenter& center = DistributedCenter::defaultCenter();
    // Left registered on purpose: the default center outlives the application.
    ASSERT_NE(center.observe(testName("left"), [] {}), 0u);
    Error error;
    EXPECT_FALSE(center.post(QStringLiteral("bad.name"), &error));
    EXPECT_EQ(error.code(), EINVAL);
    // Cleared so that the second EINVAL can only come from observe().
    error = {};
    EXPECT_EQ(center.observe(QStringLiteral("bad name"), [] {}, &error), 0u);
    EXPECT_EQ(error.code(), EINVAL);
}

TEST(DistributedCenter, PostReachesObserverOnAnotherConnectionOnTheMainThread) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-env";
    DistributedCenter poster(QDBusConnection::sessionBus());
    DistributedCenter observer(secondConnection());

    Counter stop, other;
    // Observing from a worker thread still delivers on the main thread.
    DistributedCenter::ObserverId stopId = 0;
    // Joining before the posts makes sure that the observer is in place and that stopId can be
    // read here without a race.
    std::thread([&] { stopId = observer.observe(testName("stop"), stop.handler()); })
        .join();
    ASSERT_NE(stopId, 0u);
    ASSERT_NE(observer.observe(testName("download"), other.handler()), 0u);

    ASSERT_TRUE(poster.post(testName("stop")));
    ASSERT_TRUE(poster.post(testName("download")));
    // Signals from one sender arrive in order: once the second is in, the
    // first has been handled.
    ASSERT_TRUE(test::waitFor([&] { return other.count == 1; }));
    EXPECT_EQ(stop.count, 1);
    EXPECT_FALSE(stop.offMain);
    EXPECT_FALSE(other.offMain);
}

TEST(DistributedCenter, PosterHearsItsOwnNotification) {
    // One connection both posts and observes, so the signal has to find its way back to its own
    // sender.
    DistributedCenter center(QDBusConnection::sessionBus());
    Counter own;
    ASSERT_NE(center.observe(testName("own"), own.handler()), 0u);
    ASSERT_TRUE(center.post(testName("own")));
    EXPECT_TRUE(test::waitFor([&] { return own.count == 1; }));
}

TEST(DistributedCenter, RemovedObserverIsNotCalled) {
    DistributedCenter poster(QDBusConnection::sessionBus());
    DistributedCenter observer(secondConnection());
    Counter removed, kept;
    const auto removedId = observer.observe(testName("lock"), removed.handler());
    // Shares the name with the removed observer. Once this one has been called, the signal has
    // been delivered, so a count of 0 for the other is not just a matter of waiting too briefly.
    ASSERT_NE(observer.observe(testName("lock"), kept.handler()), 0u);
    observer.removeObserver(removedId);
    observer.removeObserver(removedId);  // twice is harmless

    ASSERT_TRUE(poster.post(testName("lock")));
    ASSERT_TRUE(test::waitFor([&] { return kept.count == 1; }));
    EXPECT_EQ(removed.count, 0);
}

// One case: the server's name is shared by every process on the bus.
TEST(UserNotificationCenter, MissingServerIsALoggedErrorAndKindsReplaceEachOther) {
    {
        // This block must run before the fake server exists: with no owner of the service name,
        // deliver() returns 0, fills in the error and logs it, and no id is remembered.
        log::CaptureSink sink;
        UserNotificationCenter center(QDBusConnection::sessionBus());
        Error error;
        EXPECT_EQ(center.deliver({QString(), QStringLiteral("t"), QStringLiteral("b")}, &error), 0u);
        EXPECT_EQ(error.code(), EHOSTUNREACH);
        EXPECT_TRUE(sink.contains(QStringLiteral("notification server unavailable")));
        EXPECT_EQ(center.lastId(QString()), 0u);
    }
    test::FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    UserNotificationCenter center(QDBusConnection::sessionBus());

    const quint32 first = center.deliver({QString(), QStringLiteral("report.docx"), QStringLiteral("开始下载")});
    ASSERT_NE(first, 0u);
    // Same empty kind as before, so the remembered id goes along as replacesId. The fake hands out
    // 41 first and returns 41 again for the replacement; the "lock" notification then gets 42.
    const quint32 second = center.deliver({QString(), QStringLiteral("report.docx"), QStringLiteral("下载完成")});
    EXPECT_EQ(second, first);
    // The trailing false turns the sound off, which reaches the server as the suppress-sound hint
    // checked at the end.
    const quint32 lock = center.deliver({QStringLiteral("lock"), QStringLiteral("a.xlsx"), QStringLiteral("locked"), false});
    EXPECT_NE(lock, 0u);
    EXPECT_EQ(center.lastId(QStringLiteral("lock")), lock);

    const QList<test::NotifyCall> calls = server.calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].appName, QStringLiteral("Zentrove"));
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[0].summary, QStringLiteral("report.docx"));
    EXPECT_EQ(calls[0].body, QStringLiteral("开始下载"));
    EXPECT_FALSE(calls[0].hints.contains(QStringLiteral("suppress-sound")));
    EXPECT_EQ(calls[1].replacesId, first);
    EXPECT_EQ(calls[1].body, QStringLiteral("下载完成"));
    EXPECT_EQ(calls[2].replacesId, 0u);  // another kind replaces nothing
    EXPECT_TRUE(calls[2].hints.value(QStringLiteral("suppress-sound")).toBool());
}

