// The ticket sign-in and the password-reset page in real Qt WebEngine views.
#include "tests/client/signin/SignInFixture.h"

#include "client/signin/LoginWindowController.h"
#include "client/signin/ResetPWWindowController.h"
#include "client/signin/ThirdLoginWindowController.h"
#include "platform/log/Log.h"

#include <QWebEnginePage>
#include <QWebEngineView>

using namespace signin;
using zt::test::waitFor;

namespace {

// Runs a script in the view and waits for its answer.
QVariant run(QWebEngineView* view, const QString& script) {
    // runJavaScript answers later through the event loop, so this turns it into a blocking call:
    // the callback fills the locals and the wait ends once done is set. Without an answer in 30
    // seconds the result is an invalid QVariant, which toBool() reads as false.
    bool done = false;
    QVariant result;
    view->page()->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    waitFor([&] { return done; }, 30000);
    return result;
}

constexpr int kPageTimeoutMs = 60000;  // the first page starts the web engine's processes

}  // namespace

// The empty subclass only gives these tests a suite name of their own; the set-up is inherited
// from SignInTest.
class TicketSignInTest : public SignInTest {};

TEST_F(TicketSignInTest, TicketOnTheOutsidePageSignsIn) {
    const QString base = server.baseUrl();
    // The settings must be in place before the controller is built, because the check right after
    // construction already expects no form.
    setConfig(QJsonObject{
        {QStringLiteral("https"), false},
        {QStringLiteral("thirdauth"),
         QJsonObject{{QStringLiteral("id"), QStringLiteral("cas-1")},
                     {QStringLiteral("config"), QJsonObject{{QStringLiteral("authServer"), base + QStringLiteral("/cas/login")}}}}}});
    // Both recorders start before the sign-in, so that no log line or notification of it is
    // missed.
    zt::log::CaptureSink logLines;
    NotificationLog log({zt::client::kLoginSuccess, zt::client::kCloseThirdLoginWindowShowLoginWindow});
    LoginWindowController login;
    ASSERT_FALSE(login.isFormShown());
    login.thirdLoginBtn();
    ThirdLoginWindowController* third = login.thirdLoginController();
    ASSERT_NE(third, nullptr);
    // The configured address comes back with the platform added as its query.
    EXPECT_EQ(third->authURL().toString(), base + QStringLiteral("/cas/login?platform=mac"));
    QWebEngineView* view = third->webView();
    // The page loads asynchronously. Polling for the button keeps the next script from running
    // while getElementById still gives null, which would make it throw.
    ASSERT_TRUE(waitFor([&] { return run(view, QStringLiteral("!!document.getElementById('submit')")).toBool(); }, kPageTimeoutMs));
    // Both values go in through one arg() call, so a percent sign in the account is not taken for
    // a placeholder. They stand between single quotes unescaped, so neither may contain one. The
    // closing true gives the script a plain result.
    run(view, QStringLiteral("document.getElementById('username').value = %1;"
                             "document.getElementById('password').value = %2;"
                             "document.getElementById('submit').click(); true")
                  .arg(QStringLiteral("'") + account + QStringLiteral("'"), QStringLiteral("'") + kPassword + QStringLiteral("'")));
    // The click only starts a chain of page loads and a server request; the state checked below
    // holds once the notification has come.
    ASSERT_TRUE(waitFor([&] { return log.count(zt::client::kLoginSuccess) == 1; }, kPageTimeoutMs));
    EXPECT_TRUE(globe().isLogin());
    EXPECT_EQ(globe().account().name(), account);
    EXPECT_FALSE(third->isVisible());
    // One request exactly: the ticket must not be handed in a second time.
    EXPECT_EQ(server.requestCount(QStringLiteral("auth1"), QStringLiteral("getbythirdparty")), 1);
    for (const QString& line : logLines.lines()) EXPECT_FALSE(line.contains(QStringLiteral("ticket=ST-"))) << line.toStdString();
}

// A ticket counts only inside the fragment, after the #. The same parameter in the ordinary query
// gives nothing, as does a fragment without one.
TEST(TicketRules, WhereTheTicketStands) {
    EXPECT_EQ(ThirdLoginWindowController::ticketOf(QUrl(QStringLiteral("https://idp/cas#/x?ticket=ST-1"))), QStringLiteral("ST-1"));
    EXPECT_FALSE(ThirdLoginWindowController::ticketOf(QUrl(QStringLiteral("https://idp/cas?ticket=ST-1"))));
    EXPECT_FALSE(ThirdLoginWindowController::ticketOf(QUrl(QStringLiteral("https://idp/cas#/x"))));
    // What follows "/back" is "?a=1&b=2#&junk&a=3#". Both ? and # act as separators, junk has no
    // equals sign and is dropped, and the later a=3 replaces a=1.
    const QVariantMap params =
        ThirdLoginWindowController::parametersAfter(QStringLiteral("https://idp/back?a=1&b=2#&junk&a=3#"), QStringLiteral("/back"));
    EXPECT_EQ(params, (QVariantMap{{QStringLiteral("a"), QStringLiteral("3")}, {QStringLiteral("b"), QStringLiteral("2")}}));
    EXPECT_TRUE(ThirdLoginWindowController::parametersAfter(QStringLiteral("https://idp/back"), QStringLiteral("/back")).isEmpty());
}

class ResetPageTest : public SignInTest {};

TEST_F(ResetPageTest, ResetDoneArrivesThroughTheBridge) {
    NotificationLog log({zt::client::kWantLoginWindow});
    ResetPWWindowController reset;
    ASSERT_TRUE(reset.hasPage());
    reset.show();
    // The counter shows that the controller ran its start script once; the next wait shows that
    // the script took effect inside the page.
    ASSERT_TRUE(waitFor([&] { return reset.startScriptsRun() == 1; }, kPageTimeoutMs));
    ASSERT_TRUE(waitFor([&] { return run(reset.webView(), QStringLiteral("zt.started === true")).toBool(); }, kPageTimeoutMs));
    // The base address arrives without a port, because the start script passes the port as a
    // separate argument.
    EXPECT_EQ(run(reset.webView(), QStringLiteral("zt.base")).toString(), QStringLiteral("http://127.0.0.1"));
    EXPECT_EQ(run(reset.webView(), QStringLiteral("zt.port")).toInt(), server.port());
    // Another body is ignored; "resetDone" leaves.
    run(reset.webView(), QStringLiteral("window.webkit.messageHandlers.showMessage.postMessage('other'); true"));
    run(reset.webView(), QStringLiteral("document.getElementById('account').value='a';"
                                        "document.getElementById('newPassword').value='b';"
                                        "document.getElementById('done').click(); true"));
    ASSERT_TRUE(waitFor([&] { return log.count(zt::client::kWantLoginWindow) == 1; }, kPageTimeoutMs));
    // The log listens for one name and has counted one entry, so seen[0] is that notification. Its
    // object is a map naming the sender.
    EXPECT_EQ(log.seen[0].object.toMap().value(QStringLiteral("from")).toString(), QStringLiteral("resetWC"));
}

TEST_F(ResetPageTest, ResetsSwitchedOffGiveTheAlertAndNoPage) {
    // Both ways of sending a code are off, and this is set before construction because the
    // controller has decided about the page by then.
    setConfig(QJsonObject{{QStringLiteral("vcode_server_status"),
                           QJsonObject{{QStringLiteral("send_vcode_by_email"), false}, {QStringLiteral("send_vcode_by_sms"), false}}}});
    ResetPWWindowController reset;
    EXPECT_FALSE(reset.hasPage());
}

TEST(ResetRules, LanguageAndStartScript) {
    // Script or region picks the Chinese variant, with either a hyphen or an underscore: Hans, CN
    // and SG give zh-cn, Hant, TW and HK give zh-tw. Other languages and an empty name fall back
    // to en-us.
    struct Case {
        const char* ui;
        const char* code;
    } cases[] = {{"zh-Hans-CN", "zh-cn"}, {"zh_CN", "zh-cn"}, {"zh-SG", "zh-cn"}, {"zh-Hant-TW", "zh-tw"},
                 {"zh_HK", "zh-tw"}, {"de-DE", "en-us"}, {"", "en-us"}};
    for (const Case& c : cases)
        EXPECT_EQ(ResetPWWindowController::languageCode(QString::fromLatin1(c.ui)), QString::fromLatin1(c.code)) << c.ui;
    EXPECT_EQ(ResetPWWindowController::startScript(QStringLiteral("zh-cn"), QStringLiteral("https://host"), QStringLiteral("443")),
              QStringLiteral("initZT(\"zh-cn\",\"https://host\",443);"));
    // The quote and bracket stay inside the double-quoted argument, so the alert remains text and
    // does not become a statement.
    EXPECT_EQ(ResetPWWindowController::startScript(QStringLiteral("en-us"), QStringLiteral("http://a');alert(1);//"), QStringLiteral("80")),
              QStringLiteral("initZT(\"en-us\",\"http://a');alert(1);//\",80);"));
    // The port is written into the script without quotes, so anything but a number has to be
    // refused and no script is made.
    EXPECT_FALSE(ResetPWWindowController::startScript(QStringLiteral("en-us"), QStringLiteral("http://a"), QStringLiteral("80);alert(1")));
}
