/*
 * Checks the texts, boxes, buttons and links of the alerts built by ZTAlert's factories, and the
 * ways an alert is run: modally, or modal to one window. The fixture fixes the language, so texts
 * can be compared literally, and replaces the URL opener with one that records into opened, so no
 * browser starts. Alerts that block are driven through runWith, whose action runs inside the modal
 * loop and has to answer the alert. Boxes are read back through isSuppressionChecked after the
 * run.
 */
#include "AlertTestSupport.h"

#include "foundation/NSError+Message.h"
#include "foundation/ui/ZTAlert.h"
#include "foundation/ui/ZTAlertViewController.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <gtest/gtest.h>

using zt::test::clickButton;
using zt::test::tick;

namespace {

// Shared by the alert's own box and the one in the view controller, so both are held to the same
// title.
const QString kSuppressionTitle = QStringLiteral("跳过之后所有相同的冲突提示");

class ZTAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        zt::bundle::setPreferredLanguage(QStringLiteral("zh-Hans"));
        // The opener captures this fixture, so TearDown has to clear it before the fixture goes
        // away.
        ZTAlert::setURLOpener([this](const QUrl& url) { opened.append(url); });
    }
    void TearDown() override {
        ZTAlert::setURLOpener({});
        zt::bundle::setPreferredLanguage({});
    }
    // Runs alert modally, doing action inside the modal loop.
    static int runWith(ZTAlert& alert, const std::function<void()>& action) {
        // Queued before runModal blocks, so the timer fires once the modal loop runs. The action
        // must end the alert, or runModal never returns. With the alert as context, the timer is
        // dropped if the alert is destroyed first.
        QTimer::singleShot(0, &alert, action);
        return alert.runModal();
    }
    QList<QUrl> opened;
};

TEST_F(ZTAlertTest, ErrorAlertShowsDescriptionSuggestionAndOptionalBox) {
    // An empty informative text means that its label is hidden, not just blank.
    struct Case {
        zt::Error error;
        bool showsBox;
        QString message;
        QString informative;
    };
    const QList<Case> cases = {
        {ErrorMessage::errorForNetDown(), true, QStringLiteral("您的客户端已离线，无法上传文档。"),
         QStringLiteral("请检查网络状态后重试")},
        {ErrorMessage::errorForPermissionDeny(), false, QStringLiteral("您对选中的文件没有修改权限"), QString()},
    };
    for (const Case& c : cases) {
        auto alert = ZTAlert::defaultZTAlertWithError(c.showsBox, c.error);
        // isVisible is false for children of a window that isn't shown, so the alert is shown
        // before the label and the box are checked.
        alert->show();
        EXPECT_EQ(alert->messageText(), c.message);
        EXPECT_EQ(alert->informativeText(), c.informative);
        EXPECT_EQ(alert->findChild<QLabel*>(QStringLiteral("informativeText"))->isVisible(), !c.informative.isEmpty());
        EXPECT_EQ(alert->suppressionButton()->isVisible(), c.showsBox);
        EXPECT_EQ(alert->suppressionButton()->text(), kSuppressionTitle);
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("确定"));
        EXPECT_EQ(alert->palette().color(QPalette::Window), QColor(Qt::white));
    }
}

TEST_F(ZTAlertTest, ErrorAlertRunReturnsFirstButtonAndBoxState) {
    auto alert = ZTAlert::defaultZTAlertWithError(true, ErrorMessage::errorForNetBreak());
    const int response = runWith(*alert, [&] {
        tick(alert->suppressionButton());
        clickButton(alert.get(), 0);
    });
    EXPECT_EQ(response, zt::kAlertFirstButtonReturn);
    EXPECT_TRUE(alert->isSuppressionChecked());

    // The same alert with its box left alone: the button code is equal, so only
    // isSuppressionChecked tells the two answers apart.
    auto unticked = ZTAlert::defaultZTAlertWithError(true, ErrorMessage::errorForNetBreak());
    EXPECT_EQ(runWith(*unticked, [&] { clickButton(unticked.get(), 0); }), zt::kAlertFirstButtonReturn);
    EXPECT_FALSE(unticked->isSuppressionChecked());
}

TEST_F(ZTAlertTest, ServerTextIsShownAsPlainText) {
    // Used as both description and suggestion. Shown as rich text it would turn into bold type and
    // a link to a local path, so both labels must be plain text and keep the tags as characters.
    const QString markup = QStringLiteral("<b>bold</b> <a href=\"file:///etc\">x</a>");
    auto alert = ZTAlert::defaultZTAlertWithError(
        false, zt::Error::withTexts(ServerErrorDomain, 403001, markup, markup));
    auto* message = alert->findChild<QLabel*>(QStringLiteral("messageText"));
    auto* informative = alert->findChild<QLabel*>(QStringLiteral("informativeText"));
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), markup);
}

TEST_F(ZTAlertTest, ErrorWithoutDescriptionShowsTheGenericText) {
    // An error with no texts still needs a message, or the alert would be empty; the informative
    // text may stay empty.
    auto alert = ZTAlert::defaultZTAlertWithError(false, zt::Error(ServerErrorDomain, 0));
    EXPECT_FALSE(alert->messageText().isEmpty());
    EXPECT_TRUE(alert->informativeText().isEmpty());
}

TEST_F(ZTAlertTest, PlainAlertLooksUpBothKeys) {
    // Replaces the fixture's language before the alert is built, so the Chinese keys come back as
    // English texts. TearDown resets it.
    zt::bundle::setPreferredLanguage(QStringLiteral("en"));
    auto alert = ZTAlert::defaultZTAlert(QStringLiteral("文档创建失败。"), QStringLiteral("您不能在此位置上传文档"));
    EXPECT_EQ(alert->messageText(), QStringLiteral("The document could not be created."));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("You cannot upload documents to this location."));
    EXPECT_FALSE(alert->showsSuppressionButton());
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));

    // No informative key: only the message. A key with a placeholder is not formatted.
    auto only = ZTAlert::defaultZTAlert(QStringLiteral("未知 %@ 键"), QString());
    EXPECT_EQ(only->messageText(), QStringLiteral("未知 %@ 键"));
    EXPECT_TRUE(only->informativeText().isEmpty());
}

TEST_F(ZTAlertTest, ErrorCodeAlertShowsCodeLineAndAlwaysItsBox) {
    // The box is there although false is passed. It belongs to the view controller, so
    // showsSuppressionButton stays false while isSuppressionChecked still reports the controller's
    // box. The first error gives the message and the second gives the information line and the
    // code.
    auto alert = ZTAlert::defaultZTAlertWithErrorCode(false, ErrorMessage::errorForFileNameTooLongAlert(),
                                                      ErrorMessage::errorForFileNameTooLong());
    ZTAlertViewController* controller = alert->viewController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(alert->accessoryView(), controller);
    EXPECT_EQ(alert->messageText(), QStringLiteral("无法执行重命名操作"));
    EXPECT_TRUE(alert->informativeText().isEmpty());
    EXPECT_FALSE(alert->showsSuppressionButton());
    EXPECT_EQ(controller->informationText->text(), QStringLiteral("文件名不能超过255个字符"));
    EXPECT_EQ(controller->errorCodeBtn->text(), QStringLiteral("(错误码：0x01000001)"));
    EXPECT_TRUE(controller->errorCodeBtn->styleSheet().contains(QStringLiteral("#0000FF")));
    EXPECT_EQ(controller->checkBoxBtn->text(), kSuppressionTitle);

    const int response = runWith(*alert, [&] {
        // Checked inside the modal loop, since the box is visible only while the alert is.
        EXPECT_TRUE(controller->checkBoxBtn->isVisible());
        tick(controller->checkBoxBtn);
        clickButton(alert.get(), 0);
    });
    EXPECT_EQ(response, zt::kAlertFirstButtonReturn);
    EXPECT_TRUE(controller->checkBoxBtn->isChecked());
    EXPECT_TRUE(alert->isSuppressionChecked());
}

TEST_F(ZTAlertTest, ErrorCodeLineIsLookedUpAfterFilling) {
    zt::bundle::setPreferredLanguage(QStringLiteral("en"));
    // The code comes from the second error: the path error gives 0x01000002 where the file name
    // error gives 0x01000001. The words around it follow the language.
    auto alert = ZTAlert::defaultZTAlertWithErrorCode(true, ErrorMessage::errorForFileNameTooLongAlert(),
                                                      ErrorMessage::errorForFilePathTooLong());
    EXPECT_EQ(alert->viewController()->errorCodeBtn->text(), QStringLiteral("(Error code: 0x01000002)"));
}

TEST_F(ZTAlertTest, ErrorCodeButtonOpensTheHelpPage) {
    auto alert = ZTAlert::defaultZTAlertWithErrorCode(false, ErrorMessage::errorForFileNameTooLongAlert(),
                                                      ErrorMessage::errorForFileNameTooLong());
    alert->show();
    QTest::mouseClick(alert->viewController()->errorCodeBtn, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(ZTAlertViewController::kDefaultErrorCodeHelpURL));

    // The address is looked up at the click, not when the alert is built: the same alert now opens
    // the page set here.
    zt::Defaults::standard().setValue(ZTAlertViewController::kErrorCodeHelpURLKey,
                                      QStringLiteral("https://docs.test/codes"));
    QTest::mouseClick(alert->viewController()->errorCodeBtn, Qt::LeftButton);
    // Removed before the next ASSERT, which could leave the test early and let the setting leak
    // into later tests through the shared defaults.
    zt::Defaults::standard().remove(ZTAlertViewController::kErrorCodeHelpURLKey);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.last(), QUrl(QStringLiteral("https://docs.test/codes")));
}

TEST_F(ZTAlertTest, AuthenticateAlertLinksExactlyTheGivenURL) {
    // The ampersand and the quotes would break the link's markup if they went in unescaped. The
    // label must hold the escaped form, while the opener and linkURL must get the address
    // unchanged.
    const QString url = QStringLiteral("https://auth.test:8443/verify?user=a&next=\"x\"#top");
    auto alert = ZTAlert::authenticateAlertWithURL(url, true, ErrorMessage::errorForUserNotAuthenticateUpload());
    EXPECT_TRUE(alert->showsSuppressionButton());
    EXPECT_EQ(alert->messageText(), QStringLiteral("您未完成实名认证，无法执行上传操作。"));
    auto* link = qobject_cast<QLabel*>(alert->accessoryView());
    // Also fails when the accessory view isn't a label, since the cast gives null for a null
    // pointer and for another type.
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->textFormat(), Qt::RichText);
    EXPECT_EQ(link->text(), QStringLiteral("<a href=\"%1\">立即认证</a>").arg(url.toHtmlEscaped()));
    EXPECT_GE(link->minimumWidth(), 100);

    // Emitting the signal stands for a click, with no need to find where the link's text is drawn.
    emit link->linkActivated(url);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(url));
    EXPECT_EQ(alert->linkURL().toString(), QUrl(url).toString());
}

TEST_F(ZTAlertTest, OnlyWebLinksAreOpened) {
    // A local file, a script, a custom scheme and an empty address: each must return false and
    // never reach the opener. Error texts and links can come from a server, so this limits what a
    // click can start.
    for (const QString& url : {QStringLiteral("file:///etc/passwd"), QStringLiteral("javascript:alert(1)"),
                               QStringLiteral("x-scheme-handler:run"), QString()}) {
        EXPECT_FALSE(ZTAlert::openURL(QUrl(url))) << url.toStdString();
    }
    EXPECT_TRUE(opened.isEmpty());
    // QUrl lowercases the scheme, so capitals don't keep a web address from opening.
    EXPECT_TRUE(ZTAlert::openURL(QUrl(QStringLiteral("HTTP://server.test/a"))));
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(ZTAlertTest, ConflictFolderText) {
    // The first and the last part of the path are dropped and the rest is shown. From
    // /cat/entry/a/b/name that leaves entry/a/b; from /cat/name nothing is left, so only the
    // scheme remains, as it does for a bare slash or an empty path.
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("/cat/entry/name"), QStringLiteral("Zentrove://entry")},
        {QStringLiteral("/cat/entry/a/b/name"), QStringLiteral("Zentrove://entry/a/b")},
        {QStringLiteral("/cat/name"), QStringLiteral("Zentrove://")},
        {QStringLiteral("/name"), QStringLiteral("Zentrove://")},
        {QStringLiteral("/"), QStringLiteral("Zentrove://")},
        {QString(), QStringLiteral("Zentrove://")},
    };
    for (const auto& [path, folder] : cases) {
        EXPECT_EQ(ZTAlert::conflictFolderText(path), folder) << path.toStdString();
    }
}

TEST_F(ZTAlertTest, ConflictAlertNamesTheCopyAndAlwaysShowsItsBox) {
    // The placeholder inside the name must come out as it is: a name that took part in formatting
    // could lose it or pull in another argument.
    const QString name = QStringLiteral("报告(冲突 %@ 张三).docx");
    auto alert = ZTAlert::conflictAlertWithURL(QStringLiteral("/个人文档/张三/项目/") + name, false);
    EXPECT_EQ(alert->messageText(),
              QStringLiteral("您编辑的文件版本和云端最新版本不一致,(在您\"关闭\"文件后)将自动将您保存的版本在原位置生成冲突文件\"%1\"")
                  .arg(name));
    // The folder between the first part of the path and the file name, following the same rule as
    // conflictFolderText.
    EXPECT_EQ(alert->informativeText(), QStringLiteral("所在路径：Zentrove://张三/项目"));
    // Shown although false was passed, as with the error code alert.
    EXPECT_TRUE(alert->showsSuppressionButton());

    const int response = runWith(*alert, [&] {
        EXPECT_TRUE(alert->suppressionButton()->isVisible());
        tick(alert->suppressionButton());
        clickButton(alert.get(), 0);
    });
    EXPECT_EQ(response, zt::kAlertFirstButtonReturn);
    EXPECT_TRUE(alert->isSuppressionChecked());

    // Too short to have an entry folder: still an alert, nothing out of range.
    auto shortPath = ZTAlert::conflictAlertWithURL(QStringLiteral("/x"), false);
    EXPECT_EQ(shortPath->informativeText(), QStringLiteral("所在路径：Zentrove://"));
}

TEST_F(ZTAlertTest, PlatformAlertOfAnError) {
    // The description becomes the message and the suggestion becomes the informative text, with a
    // single button.
    auto alert = ZTAlert::alertWithError(ErrorMessage::errorForNetBreak());
    EXPECT_EQ(alert->messageText(), QStringLiteral("您的客户端已离线。"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("请检查网络状态后重试"));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("确定"));
}

TEST_F(ZTAlertTest, EscapeAnswersTheEscapeButtonOnly) {
    // One button: escape answers it.
    auto single = ZTAlert::defaultZTAlert(QStringLiteral("a"), QString());
    // Ends with the first button's code, as if that button had been pressed.
    EXPECT_EQ(runWith(*single, [&] { QTest::keyClick(single.get(), Qt::Key_Escape); }), zt::kAlertFirstButtonReturn);

    // Two buttons: escape does nothing until an escape button is set.
    auto two = std::make_unique<ZTAlert>();
    two->setMessageText(QStringLiteral("b"));
    two->addButtonWithTitle(QStringLiteral("强制退出"));
    QPushButton* cancel = two->addButtonWithTitle(QStringLiteral("取消"));
    const int response = runWith(*two, [&] {
        // Tried first with no escape button set: the alert must stay open, or the modal loop would
        // end before the cancel button can answer.
        two->reject();
        EXPECT_TRUE(two->isVisible());
        // cancel was added second, so escape now answers with the second button's code.
        two->setEscapeButton(cancel);
        QTest::keyClick(two.get(), Qt::Key_Escape);
    });
    EXPECT_EQ(response, zt::kAlertSecondButtonReturn);
}

TEST_F(ZTAlertTest, WindowModalFormCallsItsHandlerAndDeletesTheAlert) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    auto alert = ZTAlert::defaultZTAlertWithError(true, ErrorMessage::errorForNetBreak());
    // Taken before the move below, after which alert no longer points to anything. The QPointer
    // follows the object without owning it.
    QPointer<ZTAlert> guard(alert.get());
    int response = 0;
    bool ticked = false;
    // The handler writes to response and ticked by reference, so both must outlive the alert. It
    // gets the alert itself to read the box from, because the caller has given it away.
    ZTAlert::beginSheetModalForWindow(std::move(alert), &window, [&](int r, ZTAlert& a) {
        response = r;
        ticked = a.isSuppressionChecked();
    });
    // Returns at once, the alert open and modal to the window only.
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->isVisible());
    EXPECT_EQ(guard->windowModality(), Qt::WindowModal);
    EXPECT_EQ(guard->parentWidget(), &window);

    tick(guard->suppressionButton());
    clickButton(guard, 0);
    // No event loop runs between the click and this check, so the handler has to be called during
    // the click itself.
    EXPECT_EQ(response, zt::kAlertFirstButtonReturn);
    EXPECT_TRUE(ticked);
    // Handed-over alerts are deleted later, from the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The QPointer turns null when the alert is destroyed, so this shows that the alert doesn't
    // outlive its answer.
    EXPECT_TRUE(guard.isNull());
}

TEST_F(ZTAlertTest, ScreenshotOfTheStyledAlertIsNotBlank) {
    auto alert = ZTAlert::defaultZTAlertWithErrorCode(false, ErrorMessage::errorForFileNameTooLongAlert(),
                                                      ErrorMessage::errorForFileNameTooLong());
    alert->show();
    // grab draws the widget into a pixmap, so no screen capture is needed.
    const QImage image = alert->grab().toImage();
    ASSERT_FALSE(image.isNull());

    // Under the build folder; the test's own folder when ZT_BUILD_DIR is not passed on.
    QString build = QString::fromLocal8Bit(qgetenv("ZT_BUILD_DIR"));
    if (build.isEmpty()) build = QCoreApplication::applicationDirPath();
    const QString folder = build + QStringLiteral("/test-artifacts");
    // mkpath also succeeds when the folder is already there, so repeated runs work and overwrite
    // the picture.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(image.save(folder + QStringLiteral("/styled-alert.png")));

    // The corner pixel is the reference. It must be white, and at least one other pixel must
    // differ: a blank white picture would pass the colour check but fail on varied.
    const QRgb first = image.pixel(0, 0);
    bool varied = false;
    // Both loops stop at the first pixel that differs, so the whole picture is scanned only when
    // it is blank.
    for (int y = 0; y < image.height() && !varied; ++y) {
        for (int x = 0; x < image.width() && !varied; ++x) varied = image.pixel(x, y) != first;
    }
    EXPECT_TRUE(varied);
    EXPECT_EQ(QColor(first), QColor(Qt::white));  // the white window
}

}  // namespace
