// The settings window with a given user record and quota answer, offscreen;
// the clear-cache flags in a real file of a per-test folder.

#include "client/shell/SettingWindowsController.h"
#include "foundation/ZTClearCacheInformation.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Expected texts come from the bundle's lookup instead of literals, so the checks follow whichever
// language is loaded.
QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Both statics are set up on the first call, so the tests of one process share these folders,
// which stay until it exits. SetUp calls this before it touches the process-wide account, so that
// settings are looked for here and not in the real home.
void usePrivateFolders() {
    static QTemporaryDir home;
    static const bool set = [] {
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
        return true;
    }();
    Q_UNUSED(set);
}

// Builds an answer from pairs of quota and used space in bytes. An empty list still gives an
// answer, one whose "quotainfos" is empty, which differs from the std::nullopt that stands for no
// answer.
QVariantMap quotaAnswer(std::initializer_list<std::pair<double, double>> spaces) {
    QVariantList infos;
    for (auto [quota, used] : spaces) infos << QVariantMap{{"quota", quota}, {"used", used}};
    return {{"quotainfos", infos}};
}

class SettingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        usePrivateFolders();
        ZTGlobeAccount account;
        account.setUserID(userID);
        ZTGlobeInformation::defaultGlobeInformation().setAccount(account);
        flags = std::make_unique<ZTClearCacheInformation>(dir.path() + QStringLiteral("/clearCache.plist"));
    }
    // The account lives in a process-wide object that outlasts the fixture, so a blank one is put
    // back to keep this user ID out of the next test.
    void TearDown() override { ZTGlobeInformation::defaultGlobeInformation().setAccount(ZTGlobeAccount()); }

    // Builds a window on canned sources. The user record and the quota answer are copied into the
    // lambdas, but the flags, the password window pointer and the request counter belong to the
    // fixture, so the window must not outlive it. std::nullopt as the user means no record.
    std::unique_ptr<SettingWindowsController> make(std::optional<QVariantMap> user,
                                                   std::optional<QVariantMap> quota = quotaAnswer({})) {
        SettingWindowsController::Sources s;
        s.userInfo = [user] { return user; };
        s.quota = [this, quota] {
            ++quotaRequests;
            return quota;
        };
        s.clearCache = flags.get();
        s.passwordController = &passwordWindow;
        return std::make_unique<SettingWindowsController>(std::move(s));
    }

    QTemporaryDir dir;
    const QString userID = QStringLiteral("3f0e6b1a-0000-4000-8000-00000000abcd");
    std::unique_ptr<ZTClearCacheInformation> flags;
    // The controller gets the address of this pointer, so tests see which window it has open. It
    // turns null by itself when that window is deleted.
    QPointer<ZTChangePasswordController> passwordWindow;
    // Counts over all windows a test makes, not per window.
    int quotaRequests = 0;
};

// The ordinary role is added even to an empty list. A known ID decides the text, so the name "x"
// doesn't appear, while an unknown ID falls back to the record's name.
TEST_F(SettingWindowTest, RolesAreNamedAndTheOrdinaryRoleComesLast) {
    const struct {
        QVariantList roles;
        QString expected;
    } cases[] = {
        {{}, t("普通用户")},
        {{QVariantMap{{"id", "7dcfcc9c-ad02-11e8-aa06-000c29358ad6"}, {"name", "x"}}}, t("超级管理员") + "," + t("普通用户")},
        {{QVariantMap{{"id", "unknown-id"}, {"name", "Custom role"}},
          QVariantMap{{"id", "01a78ac2-ad04-11e8-aa06-000c29358ad6"}}},
         "Custom role," + t("定密审核员") + "," + t("普通用户")},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingWindowsController::roleText(c.roles), c.expected);
}

// Several quota records are summed: two of 2 GiB with 0.5 GiB used each make 1 of 4 GiB, so the
// bar stands at 25. The first case looks for the used amount in the text, the second for the
// total. A total of zero has to give 0 and not a division by zero.
TEST_F(SettingWindowTest, QuotaLineAndBar) {
    const struct {
        std::optional<QVariantMap> answer;
        QString expected;
        int bar;
    } cases[] = {
        {quotaAnswer({{5 * kGiB, 1 * kGiB}}), QStringLiteral("1.00G") , 20},
        {quotaAnswer({{2 * kGiB, 0.5 * kGiB}, {2 * kGiB, 0.5 * kGiB}}), QStringLiteral("4.00G"), 25},
        {quotaAnswer({}), t("已使用0.00G/共0.00G"), 0},
        {QVariantMap{}, t("已使用0.00G/共0.00G"), 0},
    };
    for (const auto& c : cases) {
        auto w = make(QVariantMap{{"account", "alice"}}, c.answer);
        EXPECT_TRUE(w->txtRoom->text().contains(c.expected)) << w->txtRoom->text().toStdString();
        EXPECT_EQ(w->progressIndicator->value(), c.bar);
        EXPECT_EQ(w->progressIndicator->maximum(), 100);
    }
    // An empty map still produces the zero line; a missing answer leaves the label's initial "--".
    auto none = make(QVariantMap{{"account", "alice"}}, std::nullopt);
    EXPECT_EQ(none->txtRoom->text(), QStringLiteral("--")) << "no answer keeps the label";
}

// An empty mail field shows "--" just as a missing record does, and of two departments the last
// one is shown.
TEST_F(SettingWindowTest, AccountPaneFromTheUserRecord) {
    const QVariantMap user{{"account", "alice"},
                           {"name", "Alice Example"},
                           {"mail", ""},
                           {"roleinfos", QVariantList{}},
                           {"directdepinfos", QVariantList{QVariantMap{{"name", "Sales"}}, QVariantMap{{"name", "Support"}}}}};
    auto w = make(user);
    EXPECT_EQ(w->txtAccount->text(), QStringLiteral("alice"));
    EXPECT_EQ(w->txtName->toolTip(), QStringLiteral("Alice Example"));
    EXPECT_EQ(w->txtMail->text(), QStringLiteral("--"));
    EXPECT_EQ(w->txtRoletypes->toolTip(), t("普通用户"));
    EXPECT_EQ(w->txtDirectdepinfos->text(), QStringLiteral("Support"));
    EXPECT_EQ(w->txtAccountTip->text(), t("账号"));
    EXPECT_EQ(quotaRequests, 1);

    // The second window adds nothing to the shared counter, so it stays at 1 from the first.
    auto bare = make(std::nullopt);
    EXPECT_EQ(bare->txtAccountTip->text(), t("账号")) << "titles are filled";
    EXPECT_EQ(bare->txtAccount->text(), QStringLiteral("--"));
    EXPECT_EQ(quotaRequests, 1) << "no user record, no quota request";
    EXPECT_FALSE(bare->txtAppVersion->text().isEmpty());
    EXPECT_EQ(bare->btnCheckClearCache->text(), t("注销或退出时，自动清除所有缓存"));
}

TEST_F(SettingWindowTest, TabsSwapPanesResizeAndMoveTheUnderline) {
    auto w = make(QVariantMap{{"account", "alice"}});
    // A child widget reports isVisible as false while its window is hidden, so the pane checks
    // below need the window shown.
    w->show();
    w->buttonClicked(w->btnGeneral);
    const QSize general = w->size();
    EXPECT_EQ(w->viewGeneral->parentWidget(), w->viewCustom);
    EXPECT_TRUE(w->viewGeneral->isVisible());
    EXPECT_EQ(w->btnGeneral->text(), t("常用"));
    EXPECT_EQ(w->underlineView->x(), w->btnGeneral->x());

    w->buttonClicked(w->btnGeneral);
    EXPECT_EQ(w->size(), general) << "the shown tab again changes nothing";

    w->buttonClicked(w->btnAccount);
    // What surrounds the pane must keep its height. If the general tab had a 300 pixel window
    // around a 200 pixel pane, the account tab's window would have to be 100 pixels taller than
    // its own pane.
    EXPECT_EQ(w->height() - w->viewCustom->height(), general.height() - w->viewGeneral->height());
    EXPECT_EQ(w->viewCustom->height(), w->viewAccount->height());
    EXPECT_NE(w->size(), general);
    EXPECT_TRUE(w->viewAccount->isVisible());
    EXPECT_FALSE(w->viewGeneral->isVisible());
    EXPECT_EQ(w->underlineView->x(), w->btnAccount->x());
    EXPECT_NE(w->btnAccount->styleSheet(), w->btnAbout->styleSheet()) << "the chosen tab is drawn apart";

    w->buttonClicked(w->btnAbout);
    EXPECT_EQ(w->viewCustom->height(), w->viewAbout->height());
    EXPECT_EQ(w->underlineView->x(), w->btnAbout->x());
}

TEST_F(SettingWindowTest, ClearCacheChoiceIsStoredPerUser) {
    // Sets the reminder flag first, so that the click further down has something to clear.
    ASSERT_TRUE(flags->updateClearCacheShowFlag(true, userID));
    auto w = make(QVariantMap{{"account", "alice"}});
    w->buttonClicked(w->btnGeneral);
    EXPECT_FALSE(w->btnCheckClearCache->isChecked()) << "stored NO keeps the box";

    // A check box reacts over its indicator and label, not over its whole width, so the click goes
    // near the left edge at mid height; the widget's centre could miss.
    QTest::mouseClick(w->btnCheckClearCache, Qt::LeftButton, {}, QPoint(8, w->btnCheckClearCache->height() / 2));
    ASSERT_TRUE(w->btnCheckClearCache->isChecked());
    EXPECT_TRUE(flags->clearCacheSettingWindowFlag(userID));
    EXPECT_FALSE(flags->clearCacheAlertFlag(userID)) << "turning it on brings the reminder back";

    // The click has cleared this flag, so it is set again to show that turning the choice off
    // leaves it alone.
    ASSERT_TRUE(flags->updateClearCacheShowFlag(true, userID));
    // setChecked emits no clicked signal, so the handler is called by hand after it.
    w->btnCheckClearCache->setChecked(false);
    w->clickClearCacheBtn();
    EXPECT_FALSE(flags->clearCacheSettingWindowFlag(userID));
    EXPECT_TRUE(flags->clearCacheAlertFlag(userID)) << "turning it off leaves the reminder flag";

    // Written straight to the store, so the new window can have the choice from nowhere else.
    ASSERT_TRUE(flags->updateClearCacheSettingWindowFlag(true, userID));
    auto again = make(QVariantMap{{"account", "alice"}});
    again->buttonClicked(again->btnGeneral);
    EXPECT_TRUE(again->btnCheckClearCache->isChecked()) << "stored YES sets the box";
    EXPECT_FALSE(flags->clearCacheSettingWindowFlag(QStringLiteral("other-user")));
}

TEST_F(SettingWindowTest, PasswordChangeIsRefusedUnderPasswordControl) {
    auto refused = make(QVariantMap{{"account", "alice"}, {"pwdcontrol", "1"}});
    // Plays a password window that was already open. This second pointer follows that very window,
    // whatever passwordWindow is pointed at later.
    QPointer<ZTChangePasswordController> open = new ZTChangePasswordController();
    passwordWindow = open;
    QString alertText;
    bool sawAlert = false;
    QTimer poll;
    // Runs from a timer so that the alert is found and dismissed even if it holds changePassowrds
    // in a nested event loop. The label texts are gathered before done closes it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* alert = qobject_cast<ZTAlert*>(top);
            if (!alert || !alert->isVisible()) continue;
            sawAlert = true;
            for (QLabel* l : alert->findChildren<QLabel*>()) alertText += l->text();
            alert->done(0);
        }
    });
    poll.start(20);
    refused->changePassowrds();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sawAlert; }, 30000));
    poll.stop();
    EXPECT_TRUE(alertText.contains(t("pwdcontrolInfo"))) << alertText.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, 30000)) << "the open password window is closed";
    // Gives a wrongly queued password window the chance to appear before the pointer is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(passwordWindow.isNull()) << "no password window";

    auto allowed = make(QVariantMap{{"account", "alice"}, {"pwdcontrol", "0"}});
    allowed->changePassowrds();
    ASSERT_TRUE(QTest::qWaitFor([&] { return passwordWindow && passwordWindow->isVisible(); }, 30000));
    // passwordWindow moves on to the replacement, so the old window needs a pointer of its own to
    // show that it was deleted.
    QPointer<ZTChangePasswordController> first = passwordWindow;
    allowed->changePassowrds();
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull() && passwordWindow && passwordWindow->isVisible(); }, 30000))
        << "each use replaces the window";
    // The fixture's QPointer doesn't own the window, so the last one is deleted here.
    delete passwordWindow.data();
}

}  // namespace
