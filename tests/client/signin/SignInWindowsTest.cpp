// The sign-in windows driven offscreen against the fake document server.
#include "tests/client/signin/SignInFixture.h"

#include "client/signin/LoginVerifyWindowController.h"
#include "client/signin/InputDetectFormatter.h"
#include "client/signin/LoginWindowController.h"
#include "client/signin/ZTLoginErrorText.h"
#include "platform/bundle/Bundle.h"
#include "client/signin/ServerSettingWindowController.h"
#include "client/signin/UserProtocolWindowController.h"
#include "client/signin/ZTChangePasswordController.h"
#include "client/signin/ZTLoginButton.h"
#include "client/signin/ZTLoginSettings.h"
#include "client/signin/ZTPasswordsTextField.h"
#include "client/signin/ZTReadProcotolButton.h"
#include "client/signin/ZTServerSettingTextField.h"
#include "client/signin/ZTVerifyButton.h"
#include "client/signin/ZTConfirmButton.h"
#include "tests/foundation/ui/AlertTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

using namespace signin;
using zt::client::kLoginSuccess;
using zt::test::waitFor;

namespace {

// Sends a press and a release to the middle of the widget. Themed buttons queue their action, so
// callers wait for the result instead of checking it on the next line.
void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

// Builds a JSON object from pairs and can be nested for the server configuration. When a key is
// repeated, the last value stays.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> items) {
    QJsonObject o;
    for (const auto& [k, v] : items) o.insert(k, v);
    return o;
}

}  // namespace

class LoginWindowTest : public SignInTest {};

TEST_F(LoginWindowTest, PasswordSignInWritesTheSessionAndRemembersThePassword) {
    NotificationLog log({kLoginSuccess});
    LoginWindowController w;
    ASSERT_TRUE(w.isFormShown());
    // The button stays disabled until both the account and the password are filled in.
    EXPECT_FALSE(w.btnLogin->bEnabled());
    w.txtUserName->setText(account);
    w.txtPassword->setText(kPassword);
    EXPECT_TRUE(w.btnLogin->bEnabled());
    w.btnRememberPassword->setChecked(true);
    click(w.btnLogin);
    EXPECT_EQ(log.count(kLoginSuccess), 0) << "the action fires after the release handler, not inside it";
    ASSERT_TRUE(waitFor([&] { return log.count(kLoginSuccess) == 1; }));
    EXPECT_TRUE(globe().isLogin());
    EXPECT_EQ(globe().account().name(), account);
    // The token is in the keychain, never in the file.
    ZTGlobeInformation reread(globe().path(), true);
    // This is a second object read from the same path, so the token comes from storage and not
    // from the memory of the window's session.
    EXPECT_FALSE(reread.account().tokenID().isEmpty());
    QFile file(globe().path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains(reread.account().tokenID().toUtf8()));
    EXPECT_EQ(zt::Defaults::standard().string(QStringLiteral("AccountName")), account);
    EXPECT_EQ(ZTLoginSettings::rememberedPassword(account), kPassword);
    QFile defaultsFile(zt::Defaults::standard().filePath());
    ASSERT_TRUE(defaultsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(defaultsFile.readAll().contains(kPassword.toUtf8()));
    // The title key is back to its normal value, so the button no longer shows a sign-in in
    // progress.
    EXPECT_EQ(w.btnLogin->titleKey(), QStringLiteral("LoginButtonTitle"));
}

TEST_F(LoginWindowTest, WrongPasswordShowsTheTableTextAndKeepsTheFields) {
    LoginWindowController w;
    w.txtUserName->setText(account);
    w.txtPassword->setText(QStringLiteral("wrong"));
    // Calling loginBtn directly skips the queued button action. The attempt is over when it
    // returns, so the checks below need no wait.
    w.loginBtn();
    // The window is not shown in this test, so isVisible would be false for all its children.
    // isVisibleTo asks whether the label would show if the window did.
    EXPECT_TRUE(w.txtErrorMessage->isVisibleTo(&w));
    // The error code itself is the key in the Messages table.
    EXPECT_EQ(w.txtErrorMessage->text(), zt::bundle::localizedString(QStringLiteral("401003"), QStringLiteral("Messages")));
    EXPECT_EQ(w.txtPassword->text(), QStringLiteral("wrong"));
    EXPECT_FALSE(globe().isLogin());
    w.txtPassword->setText(kPassword);
    EXPECT_FALSE(w.txtErrorMessage->isVisibleTo(&w)) << "a text change hides the message";
}

TEST_F(LoginWindowTest, CaptchaSignIn) {
    // The server's demand for a captcha and the configuration that announces it are set
    // separately. Both must be in place before the window is built, because the captcha is
    // expected right after construction.
    server.withState([](DocState& s) { s.captchaRequired = true; });
    setConfig(obj({{QStringLiteral("vcode_login_config"), obj({{QStringLiteral("isenable"), true}, {QStringLiteral("passwderrcnt"), 0}})}}));
    // Everything an automatic sign-in needs is stored here: account, flag and password. That
    // leaves the captcha as the reason it does not happen.
    zt::Defaults::standard().setValue(QStringLiteral("AccountName"), account);
    zt::Defaults::standard().setValue(QStringLiteral("AutoLogin"), 1);
    ZTLoginSettings::setRememberedPassword(account, kPassword);
    NotificationLog log({kLoginSuccess});
    LoginWindowController w;
    EXPECT_TRUE(w.isCaptchaShown());
    EXPECT_TRUE(w.quitAutoLogin());
    EXPECT_FALSE(w.btnAutoLogin->isVisibleTo(&w));
    ASSERT_FALSE(w.uuid().isEmpty());
    server.clearLog();
    w.showLoginWindowAutoLoginIfNeeded(true);
    // needAutoLogin turning true shows that the automatic path was reached, so the zero requests
    // counted next are not just a check made too early.
    ASSERT_TRUE(waitFor([&] { return w.needAutoLogin(); }));
    EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("getnew")), 0) << "the captcha forbids the automatic sign-in";
    EXPECT_FALSE(w.btnLogin->bEnabled()) << "no captcha typed yet";
    QString answer;
    // The server keeps the answer under the uuid of the captcha image, so the window's current
    // uuid must be used.
    server.withState([&](DocState& s) { answer = s.captchaAnswer(w.uuid()); });
    w.txtVcode->setText(answer);
    ASSERT_TRUE(w.btnLogin->bEnabled());
    click(w.btnLogin);
    ASSERT_TRUE(waitFor([&] { return log.count(kLoginSuccess) == 1; }));
    const auto requests = server.requests(QStringLiteral("auth1"), QStringLiteral("getnew"));
    ASSERT_EQ(requests.size(), 1);
    // The typed text travels as vcodeinfo.vcode in the sign-in request. Reading it there shows
    // that the window sent the user's answer along with the password.
    EXPECT_EQ(requests[0].body.toObject().value(QStringLiteral("vcodeinfo")).toObject().value(QStringLiteral("vcode")).toString(), answer);
    EXPECT_TRUE(globe().isLogin());
}

TEST_F(LoginWindowTest, AutomaticSignInOnlyOnTheSecondRunAndOnlyWhenAllowed) {
    setConfig(obj({{QStringLiteral("https"), false}}));
    zt::Defaults::standard().setValue(QStringLiteral("AccountName"), account);
    zt::Defaults::standard().setValue(QStringLiteral("AutoLogin"), 1);
    ZTLoginSettings::setRememberedPassword(account, kPassword);
    // The same stored account and password are used in both rounds, and a new window is built each
    // time. Only the argument differs, so it alone decides between zero and one sign-in request.
    for (const bool allowed : {false, true}) {
        server.clearLog();
        LoginWindowController w;
        // Building the window must not sign in by itself, even with the box ticked. That is left
        // to showLoginWindowAutoLoginIfNeeded.
        EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("getnew")), 0);
        EXPECT_TRUE(w.btnAutoLogin->isChecked());
        w.showLoginWindowAutoLoginIfNeeded(allowed);
        // Two configuration requests are expected per round, counted from before the window is
        // built. The second one marks the point after which the number of sign-in requests can be
        // judged, also in the round where none may come.
        ASSERT_TRUE(waitFor([&] { return server.requestCount(QStringLiteral("auth1"), QStringLiteral("getconfig")) == 2; }));
        EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("getnew")), allowed ? 1 : 0)
            << allowed << " " << w.txtPassword->text().size() << " " << w.txtErrorMessage->text().toStdString();
    }
}

TEST_F(LoginWindowTest, OneTimePasswordSignIn) {
    // The configuration makes the window show the field, and the user record below makes the
    // server expect the code. One without the other would test only half of the path.
    setConfig(obj({{QStringLiteral("dualfactor_auth_server_status"), obj({{QStringLiteral("auth_by_OTP"), true}})}}));
    withUser([](User& u) { u.oneTimePassword = QStringLiteral("424242"); });
    NotificationLog log({kLoginSuccess});
    LoginWindowController w;
    EXPECT_TRUE(w.isVcodeBoxOpen());
    EXPECT_FALSE(w.isCaptchaShown());
    EXPECT_TRUE(w.txtOTPCode->isVisibleTo(&w));
    w.txtUserName->setText(account);
    w.txtPassword->setText(kPassword);
    EXPECT_FALSE(w.btnLogin->bEnabled()) << "the button waits for the one-time password";
    w.txtOTPCode->setText(QStringLiteral("424242"));
    ASSERT_TRUE(w.btnLogin->bEnabled());
    click(w.btnLogin);
    ASSERT_TRUE(waitFor([&] { return log.count(kLoginSuccess) == 1; }));
    const auto requests = server.requests(QStringLiteral("auth1"), QStringLiteral("getnew"));
    ASSERT_EQ(requests.size(), 1);
    // The code is nested twice under the same name: dualfactorauthinfo, then OTP as an object,
    // then OTP as the text.
    EXPECT_EQ(requests[0].body.toObject().value(QStringLiteral("dualfactorauthinfo")).toObject().value(QStringLiteral("OTP")).toObject().value(QStringLiteral("OTP")).toString(),
              QStringLiteral("424242"));
}

TEST_F(LoginWindowTest, SecondFactorByCode) {
    // With a second factor set, a correct password does not finish the sign-in. The first window
    // stores what the second one needs and posts kWantLoginVerifyWindow.
    withUser([](User& u) {
        u.secondFactor = true;
        u.telnumber = QStringLiteral("138****0000");
    });
    NotificationLog log({kLoginSuccess, zt::client::kWantLoginVerifyWindow});
    LoginWindowController w;
    w.txtUserName->setText(account);
    w.txtPassword->setText(kPassword);
    w.loginBtn();
    ASSERT_EQ(log.count(zt::client::kWantLoginVerifyWindow), 1);
    zt::Defaults& d = zt::Defaults::standard();
    // The hand-over goes through the defaults: account name, phone number and countdown length.
    // The password takes another way, through the keychain, and must not appear in the defaults
    // file.
    EXPECT_EQ(d.string(QStringLiteral("loginusername")), account);
    EXPECT_FALSE(d.value(QStringLiteral("loginvcode")).isValid()) << "no captcha in this attempt";
    EXPECT_EQ(d.string(QStringLiteral("oldtelnum")), QStringLiteral("138****0000"));
    EXPECT_EQ(d.string(QStringLiteral("loginverifyphonenumber")), QStringLiteral("138****0000"));
    EXPECT_EQ(d.integer(QStringLiteral("loginverifytimer")), 60);
    EXPECT_EQ(ZTLoginSettings::pendingPassword(account), kPassword);
    QFile defaultsFile(d.filePath());
    ASSERT_TRUE(defaultsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(defaultsFile.readAll().contains(kPassword.toUtf8()));

    // Built only after the first attempt, because it takes the phone number and the 60-second
    // countdown from the defaults that attempt wrote.
    LoginVerifyWindowController verify;
    EXPECT_TRUE(verify.isCountingDown());
    // The button that asks for a new code stays disabled while the countdown runs.
    EXPECT_FALSE(verify.getVCodeButton->isEnabled());
    EXPECT_TRUE(verify.phoneNumberTextView->text().endsWith(QStringLiteral("138****0000")));
    server.clearLog();
    // With an empty code field the window shows its own message and sends nothing, as the request
    // count of zero confirms.
    verify.verifyVcode();
    EXPECT_EQ(verify.errorMessageTextField->text(), zt::bundle::localizedString(QStringLiteral("pleaseinputvcode1"), QStringLiteral("LoginVerify")));
    EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("getnew")), 0);
    QString code;
    // The code comes from the server's state for this user, in place of the text message a person
    // would receive.
    server.withState([&](DocState& s) { code = s.authCode(userId); });
    verify.verificationCodeTextField->setText(code);
    click(verify.verifyButton);
    ASSERT_TRUE(waitFor([&] { return log.count(kLoginSuccess) == 1; }));
    EXPECT_FALSE(verify.isCountingDown()) << "success stops the countdown";
    EXPECT_TRUE(globe().isLogin());
    // Success also clears the stored phone number, so a later attempt does not start with it. A
    // missing value reads as an empty string too.
    EXPECT_EQ(d.string(QStringLiteral("oldtelnum")), QString());
}

TEST_F(LoginWindowTest, WrongCodesCountUpToTheTooManyText) {
    LoginVerifyWindowController::wrongCodeCount() = 0;
    // The counter is static and handed out by reference, so it is shared by all verify windows and
    // must be reset before the test counts on it.
    int& count = LoginVerifyWindowController::wrongCodeCount();
    const QString tooMany = zt::bundle::localizedString(QStringLiteral("验证码错误次数过多"), QStringLiteral("LoginVerify"));
    for (int i = 1; i <= 4; ++i) {
        // verifyText raises the counter for code 401039. Attempts 1 to 3 give another text, and
        // attempt 4 is the first to give the too-many text.
        const QString text = ZTLoginErrorText::verifyText(zt::Error(QStringLiteral("d"), 401039), count);
        EXPECT_EQ(text == tooMany, i == 4) << i;
    }
    const int before = count;
    ZTLoginErrorText::verifyText(zt::Error(QStringLiteral("d"), 401003), count);
    EXPECT_EQ(count, before) << "other codes do not count";
}

TEST_F(LoginWindowTest, CountdownTimerDiesWithItsWindow) {
    zt::Defaults::standard().setValue(QStringLiteral("loginverifytimer"), 30);
    auto verify = std::make_unique<LoginVerifyWindowController>();
    EXPECT_TRUE(verify->isCountingDown());
    // The label ends with the seconds left, so a fresh window shows the full 30.
    EXPECT_TRUE(verify->getVCodeButton->text().endsWith(QStringLiteral("30")));
    verify.reset();
    // 1200 ms is longer than one tick of a one-second timer.
    QTest::qWait(1200);  // a tick of a leaked timer would land here
    // A negative length starts no countdown, yet the button for a new code stays disabled.
    zt::Defaults::standard().setValue(QStringLiteral("loginverifytimer"), -5);
    LoginVerifyWindowController negative;
    EXPECT_FALSE(negative.isCountingDown());
    EXPECT_FALSE(negative.getVCodeButton->isEnabled());
}

TEST_F(LoginWindowTest, ClosingTheVerifyWindowGoesBackAndStopsTheCountdown) {
    NotificationLog log({zt::client::kLoginVerifyWantLoginWindow});
    // Set to 2 so that the zero at the end proves a reset by closing, not a counter that was never
    // raised.
    LoginVerifyWindowController::wrongCodeCount() = 2;
    LoginVerifyWindowController verify;
    verify.show();
    verify.close();
    EXPECT_EQ(log.count(zt::client::kLoginVerifyWantLoginWindow), 1);
    EXPECT_FALSE(verify.isCountingDown());
    EXPECT_EQ(LoginVerifyWindowController::wrongCodeCount(), 0);
}

TEST_F(LoginWindowTest, ClosingTheSignInWindowQuits) {
    LoginWindowController w;
    w.show();
    w.close();
    // The fixture's handler counts the request, so the test process keeps running.
    EXPECT_EQ(quits, 1);
}

TEST_F(LoginWindowTest, LegacyPasswordLeavesTheDefaultsWhenSeen) {
    zt::Defaults& d = zt::Defaults::standard();
    // Migrated when the keychain is empty...
    d.setValue(QStringLiteral("EncryptPassword"), QString::fromLatin1(QByteArray("old-pw").toBase64()));
    // The account name is random, so the keychain has nothing for it yet. The read decodes the old
    // entry, stores it in the keychain and removes it from the defaults.
    EXPECT_EQ(ZTLoginSettings::rememberedPassword(account), QStringLiteral("old-pw"));
    EXPECT_FALSE(d.value(QStringLiteral("EncryptPassword")).isValid());
    // ...and removed, not migrated, when it holds one.
    d.setValue(QStringLiteral("EncryptPassword"), QString::fromLatin1(QByteArray("older").toBase64()));
    // The keychain value wins: "older" is dropped, and the answer is still "old-pw".
    EXPECT_EQ(ZTLoginSettings::rememberedPassword(account), QStringLiteral("old-pw"));
    EXPECT_FALSE(d.value(QStringLiteral("EncryptPassword")).isValid());
}

TEST_F(LoginWindowTest, CheckBoxesFollowEachOther) {
    LoginWindowController w;
    w.btnAutoLogin->setChecked(false);
    w.btnRememberPassword->setChecked(false);
    // Automatic sign-in needs a remembered password, so turning it on turns remembering on. The
    // reverse step below turns remembering off, and automatic sign-in goes with it.
    zt::test::tick(w.btnAutoLogin);
    EXPECT_TRUE(w.btnRememberPassword->isChecked());
    zt::test::tick(w.btnRememberPassword);
    EXPECT_FALSE(w.btnAutoLogin->isChecked());
}

TEST_F(LoginWindowTest, ShowStatusBringsTheCaptchaLater) {
    LoginWindowController w;
    w.txtUserName->setText(account);
    w.txtPassword->setText(kPassword);
    // The fault replaces the server's answer to the sign-in, so the attempt fails although the
    // password is right. The isShowStatus detail is what asks for the captcha.
    Fault f = Fault::error(401003, QStringLiteral("wrong"));
    f.detail = obj({{QStringLiteral("isShowStatus"), true}});
    server.setFault(QStringLiteral("auth1"), QStringLiteral("getnew"), f);
    w.loginBtn();
    // The captcha is not there yet when loginBtn returns. It appears only once the event loop
    // runs, which is why the next check waits.
    EXPECT_FALSE(w.isCaptchaShown());
    EXPECT_TRUE(waitFor([&] { return w.isCaptchaShown(); }));
    EXPECT_EQ(w.btnLogin->titleKey(), QStringLiteral("LoginButtonTitle"));
}

TEST(LoginWindowURL, OutsideServerAddressGetsThePlatform) {
    // The parameter is joined with "&" when the address already has a query and with "?" when it
    // has none.
    EXPECT_EQ(LoginWindowController::thirdLoginURL(QStringLiteral("https://idp/x?a=1")), QStringLiteral("https://idp/x?a=1&platform=mac"));
    EXPECT_EQ(LoginWindowController::thirdLoginURL(QStringLiteral("https://idp/x")), QStringLiteral("https://idp/x?platform=mac"));
}

// Number and unit are replaced together: "1 hour" with a lock time of 30 becomes "30 minutes", and
// the Chinese forms keep their own script. All occurrences in a text change, as the first case
// shows with two, and a text without the phrase comes back as it was.
TEST(LoginErrorText, LockTimeRewrite) {
    struct Case {
        QString text, expected;
    } cases[] = {
        {QStringLiteral("请一小时后再试，一小时"), QStringLiteral("请30分钟后再试，30分钟")},
        {QStringLiteral("try again in 1 hour"), QStringLiteral("try again in 30 minutes")},
        {QStringLiteral("nothing to replace %@"), QStringLiteral("nothing to replace %@")},
        {QStringLiteral("一小時"), QStringLiteral("30分鐘")},
    };
    for (const Case& c : cases) EXPECT_EQ(ZTLoginErrorText::rewriteLockTime(c.text, QStringLiteral("30")), c.expected);
}

TEST(LoginErrorText, UnknownCodeFallsBackToTheDescription) {
    // 499999 has no text of its own, so the message is the general prefix followed by the
    // description carried in the error.
    zt::Error e = zt::Error::withTexts(QStringLiteral("d"), 499999, QStringLiteral("the description"));
    EXPECT_EQ(ZTLoginErrorText::loginText(e), zt::bundle::localizedString(QStringLiteral("LoginFailedBy"), QStringLiteral("Messages")) +
                                                  QStringLiteral("the description"));
    // For this code the lock time comes with the error. The table text is rewritten with it, so "1
    // hour" must be gone.
    zt::Error locked(QStringLiteral("d"), 401020, {{QStringLiteral("lockTime"), QStringLiteral("30")}});
    const QString text = ZTLoginErrorText::loginText(locked);
    EXPECT_TRUE(text.startsWith(zt::bundle::localizedString(QStringLiteral("您输入错误次数超过限制，")))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("1 hour")));
}

class ServerSettingTest : public SignInTest {};

TEST_F(ServerSettingTest, ProbeStoresTheServerAndHandsOverOnce) {
    // Without a stored ServerID the window is in its first-run state, where a server has to be set
    // before the sign-in window can open.
    zt::Defaults::standard().remove(QStringLiteral("ServerID"));
    NotificationLog log({zt::client::kWantLoginWindow});
    ServerSettingWindowController w;
    w.setNecessary(true);
    w.txtServerAddress->setText(QStringLiteral("localhost"));
    w.txtAuthPort->setText(QString::number(server.port()));
    ASSERT_TRUE(w.btnConfirm->bEnabled());
    click(w.btnConfirm);
    click(w.btnConfirm);  // a second press while the probe runs
    QTest::keyClick(w.txtAuthPort, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return log.count(zt::client::kWantLoginWindow) >= 1; }));
    // Waits a little after the first hand-over, so that a second one caused by the extra click or
    // the Return key would arrive and be counted.
    QTest::qWait(300);
    EXPECT_EQ(log.count(zt::client::kWantLoginWindow), 1);
    // A stored server ends the first-run state, so closing the window from now on need not quit
    // the app.
    EXPECT_FALSE(w.necessary());
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(zt::Defaults::standard().string(QStringLiteral("ServerID")), QStringLiteral("localhost"));
    EXPECT_EQ(zt::Defaults::standard().string(QStringLiteral("AuthportNew")), QString::number(server.port()));
    EXPECT_EQ(globe().server().address(), QStringLiteral("localhost"));
    EXPECT_EQ(server.requestCount(QStringLiteral("update"), QStringLiteral("check")), 1);
}

TEST_F(ServerSettingTest, NoAnswerShowsTheFailureAndStoresNothing) {
    ServerSettingWindowController w;
    const QString before = zt::Defaults::standard().string(QStringLiteral("ServerID"));
    w.txtServerAddress->setText(QStringLiteral("127.0.0.1"));
    // A port where no server is expected to answer. The failed probe must leave the stored address
    // as it was.
    w.txtAuthPort->setText(QStringLiteral("1"));
    w.performConfirm();
    ASSERT_TRUE(waitFor([&] { return !w.isProbing(); }, 30000));
    EXPECT_EQ(w.messageText(), zt::bundle::localizedString(QStringLiteral("ServerConfigFailed"), QStringLiteral("Messages")));
    EXPECT_EQ(zt::Defaults::standard().string(QStringLiteral("ServerID")), before);
}

// No error and 400003 both lead on to the sign-in window, while 400002 and 400009 keep the user
// here. Only 400002 is also checked for its message.
TEST_F(ServerSettingTest, VersionCheckOutcomes) {
    struct Case {
        std::optional<qint64> errcode;
        bool handsOver;
    } cases[] = {{400003, true}, {400002, false}, {400009, false}, {std::nullopt, true}};
    for (const Case& c : cases) {
        // A fault stays set on the server until it is cleared. Without this, the last round, which
        // sets none, would still get 400009.
        server.clearFaults();
        if (c.errcode) server.setFault(QStringLiteral("update"), QStringLiteral("check"), Fault::error(*c.errcode));
        NotificationLog log({zt::client::kWantLoginWindow});
        ServerSettingWindowController w;
        w.txtServerAddress->setText(QStringLiteral("127.0.0.1"));
        w.txtAuthPort->setText(QString::number(server.port()));
        w.performConfirm();
        ASSERT_TRUE(waitFor([&] { return !w.isProbing(); }));
        // Gives a queued hand-over the chance to arrive before it is counted. This matters most in
        // the rounds that expect none.
        QCoreApplication::processEvents();
        EXPECT_EQ(log.count(zt::client::kWantLoginWindow), c.handsOver ? 1 : 0) << c.errcode.value_or(0);
        // An empty optional is not equal to any number, so the round without a fault skips this
        // check.
        if (c.errcode == 400002)
            EXPECT_EQ(w.messageText(), zt::bundle::localizedString(QStringLiteral("ServerConfigIllegalParameter"), QStringLiteral("Messages")));
    }
}

TEST_F(ServerSettingTest, CancelWithNothingStoredQuitsWithoutARequest) {
    zt::Defaults::standard().remove(QStringLiteral("ServerID"));
    ServerSettingWindowController w;
    // Cleared after the window is built, so the count covers only what cancelling sends.
    server.clearLog();
    w.performCancel();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(server.requests().size(), 0);
}

TEST(ServerSettingRules, InputsAndAddresses) {
    // The address must have 3 to 100 characters: "ab" fails, "abc" and 100 letters pass, 101 fail.
    // The port must be neither empty nor 0.
    EXPECT_FALSE(ServerSettingWindowController::inputsValid(QStringLiteral("ab"), QStringLiteral("80")));
    EXPECT_TRUE(ServerSettingWindowController::inputsValid(QStringLiteral("abc"), QStringLiteral("80")));
    EXPECT_TRUE(ServerSettingWindowController::inputsValid(QString(100, QLatin1Char('a')), QStringLiteral("80")));
    EXPECT_FALSE(ServerSettingWindowController::inputsValid(QString(101, QLatin1Char('a')), QStringLiteral("80")));
    EXPECT_FALSE(ServerSettingWindowController::inputsValid(QStringLiteral("abc"), QStringLiteral("")));
    EXPECT_FALSE(ServerSettingWindowController::inputsValid(QStringLiteral("abc"), QStringLiteral("0")));
    // Length is counted in UTF-16 units. This character lies outside the basic plane and takes
    // two, so alone it is too short, and with one letter in front it reaches 3.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    EXPECT_FALSE(ServerSettingWindowController::inputsValid(emoji, QStringLiteral("80"))) << "2 units";
    EXPECT_TRUE(ServerSettingWindowController::inputsValid(QStringLiteral("a") + emoji, QStringLiteral("80"))) << "3 units";
    // An address of digits and dots is judged as IPv4, so 256 as a part, three parts or an empty
    // part fail. One letter, as in 10.0.0.x, makes it a host name, where an underscore or a space
    // is refused and non-Latin letters pass.
    struct Case {
        QString address;
        QString key;  // empty = accepted
    } cases[] = {{QStringLiteral("10.0.0.256"), QStringLiteral("InputIPError")}, {QStringLiteral("10.0.0"), QStringLiteral("InputIPError")},
                 {QStringLiteral("10..0.1"), QStringLiteral("InputIPError")}, {QStringLiteral("my_server"), QStringLiteral("InputDomainError")},
                 {QStringLiteral("10.0.0.x"), QString()}, {QStringLiteral("10.0.0.1"), QString()},
                 {QStringLiteral("例子.测试"), QString()}, {QStringLiteral("host name"), QStringLiteral("InputDomainError")}};
    for (const Case& c : cases) {
        // A new empty key for each case. An accepted address must leave it empty, and a refused
        // one puts the name of its message there.
        QString key;
        EXPECT_EQ(ServerSettingWindowController::checkAddress(c.address, &key), c.key.isEmpty()) << c.address.toStdString();
        EXPECT_EQ(key, c.key) << c.address.toStdString();
    }
}

TEST(PortFormatter, DigitsOnlyBelow65536) {
    // The formatter compares the text before and after an edit. 65535 passes and 65536 does not.
    // Deleting is allowed even if a letter remains, as from 8a80 to 8a8, so a field with bad
    // content can still be corrected.
    struct Case {
        QString before, after;
        bool accepted;
    } cases[] = {{"", "7", true}, {"", "a", false}, {"80", "80.", false}, {"80", "-80", false}, {"6553", "65535", true},
                 {"6553", "65536", false}, {"8080", "808", true}, {"8080", "8a80", false}, {"8a80", "8a8", true},
                 {"8080", "9", true}};
    for (const Case& c : cases) EXPECT_EQ(InputDetectFormatter::accepts(c.before, c.after), c.accepted) << c.after.toStdString();
    QLineEdit field;
    // The same rule on real key presses: "x" is refused and the keys around it get through, which
    // leaves "80".
    new InputDetectFormatter(&field);
    QTest::keyClicks(&field, QStringLiteral("8x0"));
    EXPECT_EQ(field.text(), QStringLiteral("80"));
    field.selectAll();
    QTest::keyClicks(&field, QStringLiteral("q"));
    EXPECT_EQ(field.text(), QStringLiteral("80")) << "a selected digit replaced by a letter is refused";
}

class ChangePasswordTest : public SignInTest {};

TEST_F(ChangePasswordTest, ChecksInOrderThenChanges) {
    // Nobody is signed in here, so the window takes the account from the name of the last sign-in
    // attempt.
    ZTNetworking::sharedNetworking().setNotLoginAccountName(account);
    NotificationLog log({zt::client::kCloseLoginVerifyWindow});
    ZTChangePasswordController w;
    w.showWindow();
    EXPECT_EQ(w.accountLabel->text(), account);
    // Each row gets one check further than the row before: old password, new password, repetition,
    // equality of the two, difference from the old one. Changing the order of the checks would
    // give another message for at least one row.
    struct Case {
        QString old, fresh, again;
        const char* text;
    } cases[] = {{"", "", "", "旧密码不能为空。"},
                 {"a", "", "", "新密码不能为空。"},
                 {"a", "b", "", "确认新密码不能为空。"},
                 {"a", "b", "c", "两次输入的密码不一致。"},
                 {"a", "a", "a", "新密码不能和旧密码相同。"}};
    server.clearLog();
    for (const Case& c : cases) {
        w.oldPassword->setText(c.old);
        w.theNewpassword->setText(c.fresh);
        w.comfirmPassword->setText(c.again);
        w.changePassword();
        EXPECT_EQ(w.errorMessage->text(), zt::bundle::localizedString(QString::fromUtf8(c.text)));
    }
    // All five refusals are decided in the window, so the server has seen no request yet.
    EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("modifypassword")), 0);
    w.oldPassword->setText(kPassword);
    w.theNewpassword->setText(QStringLiteral("New-pw-2"));
    w.comfirmPassword->setText(QStringLiteral("New-pw-2"));
    // Return in the last field submits, and the result is there when the key press returns. Only
    // the closing of the window comes later and needs a wait.
    QTest::keyClick(w.comfirmPassword, Qt::Key_Return);
    EXPECT_EQ(w.errorMessage->text(), zt::bundle::localizedString(QStringLiteral("修改成功")));
    ASSERT_TRUE(waitFor([&] { return log.count(zt::client::kCloseLoginVerifyWindow) == 1; }));
    EXPECT_FALSE(w.isVisible());
    server.withState([&](DocState& s) { EXPECT_EQ(s.userById(userId)->password, QStringLiteral("New-pw-2")); });
}

TEST_F(ChangePasswordTest, AfterATicketSignInTheSessionAccountIsUsed) {
    // A name left from an earlier attempt. Once a session exists, its account must win, or the
    // password of the wrong user would be changed.
    ZTNetworking::sharedNetworking().setNotLoginAccountName(QStringLiteral("someone-earlier"));
    ZTGlobeAccount a;
    a.setName(account);
    a.setUserID(userId);
    QString token;
    // The token is issued by the server directly, so a session exists although no password was
    // typed in this process.
    server.withState([&](DocState& s) { token = s.issueToken(userId); });
    a.setTokenID(token);
    globe().setAccount(a);
    ASSERT_TRUE(globe().update());
    EXPECT_EQ(ZTChangePasswordController::accountName(), account);
}

TEST_F(ChangePasswordTest, ReturnInTheFirstFieldWaitsForAllThree) {
    ZTChangePasswordController w;
    w.showWindow();
    w.oldPassword->setText(QStringLiteral("x"));
    // The other two fields are still empty, so Return here must not submit and no message may
    // appear.
    QTest::keyClick(w.oldPassword, Qt::Key_Return);
    EXPECT_EQ(w.errorMessage->text(), QString());
    w.oldPassword->clear();
    // Return in the last field runs the checks whatever is filled in, and the first of them
    // reports the empty old password.
    QTest::keyClick(w.comfirmPassword, Qt::Key_Return);
    EXPECT_EQ(w.errorMessage->text(), zt::bundle::localizedString(QStringLiteral("旧密码不能为空。")));
}

class TermsTest : public SignInTest {};

TEST_F(TermsTest, AgreedOnceWhateverTheTicks) {
    QString token;
    // Builds a signed-in session by hand with a token the server knows, so that the agreement is
    // recorded for this user.
    server.withState([&](DocState& s) { token = s.issueToken(userId); });
    ZTGlobeAccount a;
    a.setName(account);
    a.setUserID(userId);
    a.setTokenID(token);
    globe().setAccount(a);
    ASSERT_TRUE(globe().update());
    NotificationLog log({zt::client::kUserProtocolShowVolume});
    UserProtocolWindowController w;
    // The text arrives in pieces and is appended. It is shown as plain text, so the tags stay
    // readable characters and do not turn into formatting.
    w.loadUserProtocol(QStringLiteral("<b>one</b>"));
    w.loadUserProtocol(QStringLiteral(" two"));
    EXPECT_EQ(w.txtViewUserProtocol->toPlainText(), QStringLiteral("<b>one</b> two"));
    EXPECT_FALSE(w.btnShowVolume->isEnabled());
    // Three clicks tick, untick and tick the box again. It ends ticked, so the button is enabled,
    // but only the first tick may send the agreement.
    for (int i = 0; i < 3; ++i) click(w.btnReadUserProtocol);
    EXPECT_TRUE(w.btnShowVolume->isEnabled());
    EXPECT_EQ(server.requestCount(QStringLiteral("user"), QStringLiteral("agreedtotermsofuse")), 1);
    server.withState([&](DocState& s) { EXPECT_TRUE(s.userById(userId)->agreedToTerms); });
    click(w.btnShowVolume);
    EXPECT_EQ(log.count(zt::client::kUserProtocolShowVolume), 1);
    w.show();
    w.close();
    EXPECT_TRUE(w.isVisible()) << "a close request does not close it";
}

TEST(ThemedButtons, FireOnReleaseOnlyWhenEnabled) {
    ZTConfirmButton b;
    // The size is fixed so that (10, 10) lies inside the button and (500, 500) well outside it.
    b.resize(100, 30);
    int fired = 0;
    QObject::connect(&b, &ZTColorButton::action, [&] { ++fired; });
    // A full click on the disabled button must do nothing. The events are processed before the
    // count, so that a wrongly queued action would show.
    click(&b);
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(b.background(), b.colorDisable());
    b.setBEnabledWithLook(true);
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(b.background(), b.colorMouseDown());
    // The action fires even when the pointer has left the button before the release.
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(500, 500));  // released outside
    EXPECT_EQ(fired, 0) << "queued, never inside the release handler";
    ASSERT_TRUE(waitFor([&] { return fired == 1; }));
    EXPECT_EQ(b.background(), b.colorDisable()) << "the disabled look stays until the owner resets it";
    // One more round of events shows that a single release does not fire twice.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 1);
}

TEST(ThemedButtons, PasswordFieldsNeverCopy) {
    ZTPasswordsTextField f;
    f.setText(QStringLiteral("secret"));
    // A known clipboard text makes a leak visible: copy and cut must both leave it as it is.
    // Pasting it afterwards shows that paste still works.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    f.selectAll();
    QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&f, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    f.clear();
    QTest::keyClick(&f, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(f.text(), QStringLiteral("before"));
}

TEST_F(LoginWindowTest, WindowGrabsAreNotBlank) {
    LoginWindowController login;
    ServerSettingWindowController settings;
    for (QWidget* w : std::initializer_list<QWidget*>{&login, &settings}) {
        w->show();
        // grab renders the window into an image without a real screen, so this works offscreen
        // too.
        const QImage image = w->grab().toImage();
        ASSERT_FALSE(image.isNull());
        QSet<QRgb> colours;
        // Looking at every third pixel in both directions is enough for this check and saves most
        // of the work. A blank window would give one colour, so more than two means that controls
        // were drawn.
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 2) << w->objectName().toStdString() << " draws its controls";
    }
}
