/*
 * Checks how alert requests travel through the installed presenter: queued by presentAlert, run on
 * the main thread, and completed with the pressed button and the state of the box. The presenter
 * is shared by the whole process, so each test here puts back the one it replaced. Modal alerts
 * are answered by an OnAlertShown filter that must be in place before the test starts waiting. The
 * last tests cover the recording presenter and the setup of the application process.
 */
#include "AlertTestSupport.h"

#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ui/ZTApplication.h"
#include "foundation/ui/ZTAlertViewController.h"
#include "foundation/ui/ZTWidgetAlertPresenter.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <exception>
#include <optional>

namespace {

class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        zt::bundle::setPreferredLanguage(QStringLiteral("zh-Hans"));
        // setAlertPresenter returns the presenter it replaces, which TearDown needs to restore it.
        previous = zt::setAlertPresenter(std::make_shared<ZTWidgetAlertPresenter>());
    }
    void TearDown() override {
        zt::setAlertPresenter(previous);
        zt::bundle::setPreferredLanguage({});
    }
    std::shared_ptr<zt::AlertPresenter> previous;
};

TEST_F(PresenterTest, PresentReturnsBeforeTheAlertRuns) {
    // Created before the request, since the alert blocks in its modal loop once shown and nothing
    // else here would press its button.
    zt::test::OnAlertShown click([](ZTAlert* a) { zt::test::clickButton(a, 0); });
    bool completed = false;
    zt::presentAlert(zt::AlertRequest::plainAlert(QStringLiteral("文档创建失败。")),
                     [&](const zt::AlertResponse&) { completed = true; });
    // Queued, not shown yet.
    EXPECT_FALSE(completed);
    // No modal widget yet: the request only waits in a queue until waitFor lets the main thread
    // run it.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(zt::test::waitFor([&] { return completed; }));
    EXPECT_TRUE(click.fired());
}

TEST_F(PresenterTest, AlertFromAWorkerRunsOnTheMainThreadAndReportsTheBox) {
    // tickBox is both the action and the expectation: the box is clicked when it is true, and the
    // response must report the same value.
    struct Case {
        zt::AlertRequest request;
        bool tickBox;
    };
    const QList<Case> cases = {
        {zt::AlertRequest::conflictAlert(QStringLiteral("/cat/entry/a/copy.txt")), true},
        {zt::AlertRequest::errorCodeAlert(ErrorMessage::errorForFileNameTooLongAlert(),
                                          ErrorMessage::errorForFileNameTooLong()),
         true},
        {zt::AlertRequest::errorAlert(ErrorMessage::errorForNetBreak(), true), false},
        {zt::AlertRequest::authenticateAlert(QStringLiteral("https://auth.test/"),
                                             ErrorMessage::errorForUserNotAuthenticateUpload()),
         false},
        {zt::AlertRequest::systemAlert(ErrorMessage::errorForNetBreak()), false},
    };
    for (const Case& c : cases) {
        // A new filter for each case, because one fires only for the first alert it sees. Its
        // destructor removes it before the next case starts.
        zt::test::OnAlertShown click([&c](ZTAlert* a) {
            if (c.tickBox) {
                // An alert with a view controller keeps its box there; the others use their own
                // suppression button. The box is ticked before the button, which ends the alert.
                zt::test::tick(a->viewController() ? a->viewController()->checkBoxBtn : a->suppressionButton());
            }
            zt::test::clickButton(a, 0);
        });
        // A plain optional is enough only while the completion runs on the main thread, the same
        // thread that reads it below; onMain checks that.
        std::optional<zt::AlertResponse> response;
        std::atomic<bool> onMain{false};
        zt::dispatch::Semaphore presented;
        zt::dispatch::globalQueue().async([&] {
            zt::presentAlert(c.request, [&](const zt::AlertResponse& r) {
                onMain = zt::dispatch::isMainThread();
                response = r;
            });
            presented.signal();
        });
        // Proves that presentAlert returns on the worker without waiting for an answer. The main
        // thread is blocked here and can't run the alert, so a presenter that waited would time
        // out after 5 seconds.
        ASSERT_TRUE(presented.wait(std::chrono::seconds(5)));
        ASSERT_TRUE(zt::test::waitFor([&] { return response.has_value(); }));
        EXPECT_TRUE(onMain);
        EXPECT_EQ(response->response, zt::kAlertFirstButtonReturn);
        EXPECT_EQ(response->suppressionChecked, c.tickBox);
    }
}

TEST_F(PresenterTest, AlertKindsBuildTheirFactoryAlert) {
    // makeAlert builds the alert without showing it, so its texts can be read with no event loop.
    auto plain = ZTWidgetAlertPresenter::makeAlert(
        zt::AlertRequest::plainAlert(QStringLiteral("文档创建失败。"), QStringLiteral("您不能在此位置上传文档")));
    EXPECT_EQ(plain->messageText(), QStringLiteral("文档创建失败。"));
    EXPECT_EQ(plain->informativeText(), QStringLiteral("您不能在此位置上传文档"));

    auto link = ZTWidgetAlertPresenter::makeAlert(zt::AlertRequest::authenticateAlert(
        QStringLiteral("https://auth.test/p"), ErrorMessage::errorForNetBreak(), true));
    EXPECT_EQ(link->linkURL(), QUrl(QStringLiteral("https://auth.test/p")));
    // The box comes from the true passed as the third argument; the conflict alert below has one
    // without asking.
    EXPECT_TRUE(link->showsSuppressionButton());

    auto conflict = ZTWidgetAlertPresenter::makeAlert(zt::AlertRequest::conflictAlert(QStringLiteral("/c/e/f")));
    EXPECT_TRUE(conflict->showsSuppressionButton());
}

TEST(RecordingPresenterTest, RecordsAndCompletesWithTheScriptedAnswer) {
    auto recorder = std::make_shared<zt::RecordingAlertPresenter>();
    auto previous = zt::setAlertPresenter(recorder);
    // The scripted answer has the box ticked, unlike an untouched alert, so the check on
    // suppressionChecked shows that this answer came through.
    recorder->setResponse({zt::kAlertFirstButtonReturn, true});
    std::optional<zt::AlertResponse> response;
    zt::presentAlert(zt::AlertRequest::conflictAlert(QStringLiteral("/c/e/f")),
                     [&](const zt::AlertResponse& r) { response = r; });
    EXPECT_FALSE(response.has_value());  // completed from the main queue, like the real one
    ASSERT_TRUE(zt::test::waitFor([&] { return response.has_value(); }));
    EXPECT_TRUE(response->suppressionChecked);
    // Stops here on a wrong count, since first() below needs a non-empty list.
    ASSERT_EQ(recorder->count(), 1);
    EXPECT_EQ(recorder->requests().first().kind, zt::AlertRequest::Kind::Conflict);
    EXPECT_EQ(recorder->requests().first().url, QStringLiteral("/c/e/f"));
    zt::setAlertPresenter(previous);
}

TEST(ApplicationSetUpTest, InstallsTheWidgetPresenterAndTheCrashReporter) {
    auto before = zt::alertPresenter();
    // Read before setUpProcess, which replaces the handler; afterwards there would be nothing to
    // compare with.
    const std::terminate_handler defaultTerminate = std::get_terminate();
    QStringList families;
    auto previous = ZTApplication::setUpProcess(&families);
    EXPECT_EQ(previous, before);
    // The crash reporter is in place: a terminate handler and fatal-signal handlers of its own.
    EXPECT_NE(std::get_terminate(), defaultTerminate);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) {
        // With a null new action, sigaction only reports the current one, so the check leaves the
        // handlers unchanged.
        struct sigaction current {};
        ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
        EXPECT_NE(current.sa_handler, SIG_DFL) << sig;
        EXPECT_NE(current.sa_handler, SIG_IGN) << sig;
    }
    EXPECT_NE(std::dynamic_pointer_cast<ZTWidgetAlertPresenter>(zt::alertPresenter()), nullptr);
    // No theme font file is kept in the resources: nothing registered, no failure.
    EXPECT_TRUE(families.isEmpty());
    zt::setAlertPresenter(previous);
}

}  // namespace
