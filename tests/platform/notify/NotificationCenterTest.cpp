// The in-process notification centre.
#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>
#include <memory>

using zt::notify::Notification;
using zt::notify::NotificationCenter;

TEST(NotificationCenter, DeliversByNameWithObjectAndUserInfo) {
    NotificationCenter centre;
    std::vector<Notification> seen;
    centre.addObserver(QStringLiteral("A"), [&](const Notification& n) { seen.push_back(n); });
    centre.addObserver(QStringLiteral("B"), [&](const Notification&) { ADD_FAILURE() << "wrong name"; });
    centre.post(QStringLiteral("A"), QVariantMap{{QStringLiteral("from"), QStringLiteral("x")}}, {{QStringLiteral("k"), 1}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object.toMap().value(QStringLiteral("from")).toString(), QStringLiteral("x"));
    EXPECT_EQ(seen[0].userInfo.value(QStringLiteral("k")).toInt(), 1);
}

// Removal takes effect within a running post(): before calling an observer, delivery has to check
// that it is still registered.
TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
    NotificationCenter centre;
    int second = 0;
    NotificationCenter::ObserverId secondId = 0;
    // Captures secondId by reference because it gets its value on the next line. The test relies
    // on observers being called in the order in which they were added.
    centre.addObserver(QStringLiteral("A"), [&](const Notification&) { centre.removeObserver(secondId); });
    secondId = centre.addObserver(QStringLiteral("A"), [&](const Notification&) { ++second; });
    centre.post(QStringLiteral("A"));
    EXPECT_EQ(second, 0);
    EXPECT_EQ(centre.observerCount(QStringLiteral("A")), 1);
}

TEST(NotificationCenter, ContextBoundObserverGoesWithItsObject) {
    NotificationCenter centre;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    centre.addObserver(QStringLiteral("A"), context.get(), [&](const Notification&) { ++calls; });
    centre.post(QStringLiteral("A"));
    context.reset();
    centre.post(QStringLiteral("A"));
    EXPECT_EQ(calls, 1);
    // The count shows that the registration is gone along with the context, and not merely skipped
    // by the second post.
    EXPECT_EQ(centre.observerCount(QStringLiteral("A")), 0);
}

TEST(NotificationCenter, AnObserverMayDeleteItsOwnContext) {
    NotificationCenter centre;
    auto* context = new QObject;
    int calls = 0;
    // Deleting the context removes this very registration while its callback is running. Delivery
    // must cope with that entry vanishing and still go on to the second observer, which gives 1 +
    // 1 = 2 calls.
    centre.addObserver(QStringLiteral("A"), context, [&](const Notification&) {
        ++calls;
        delete context;
    });
    centre.addObserver(QStringLiteral("A"), [&](const Notification&) { ++calls; });
    centre.post(QStringLiteral("A"));
    EXPECT_EQ(calls, 2);
}
