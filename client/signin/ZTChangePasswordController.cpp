/*
 * Builds the window on first show and reuses it afterwards; Enter in a field or a click on the OK
 * button leads to changePassword. That method checks the three texts locally, sends the request
 * and turns the resulting error code into a message. Success and lock both finish through timers,
 * in changePasswordSuccess and cancelChangePassword. isAccountLocked_ links the paths: once it is
 * set, closing through either button also asks the drive service to stop if its volume is mounted.
 */
#include "client/signin/ZTChangePasswordController.h"

#include "client/signin/ZTBGColorButton.h"
#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTClientVolume.h"
#include "client/signin/ZTLoginErrorText.h"
#include "client/signin/ZTThemeColors.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/Theme.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/notify/NotificationCenter.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace {
// The Chinese literals are lookup keys as well as texts, so editing one changes which table entry
// is found.
QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }
constexpr int kHeight = 230;  // rows are placed bottom-up
// Turns a distance from the bottom edge into Qt's top-down y: bottomUp(220, 7, 80, 30) gives y =
// 230 - 7 - 30 = 193.
QRect bottomUp(int x, int y, int w, int h) { return {x, kHeight - y - h, w, h}; }
}  // namespace

ZTChangePasswordController::ZTChangePasswordController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("ZTChangePasswordController"));
    // Closing must only hide the window: showWindow reuses the same widgets, and the timers below
    // still call into this object.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

QString ZTChangePasswordController::accountName() {
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    const QString attempt = net.notLoginAccountName();
    if (attempt.isEmpty() || net.globeInfo().isLogin()) return net.globeInfo().account().name();
    return attempt;
}

void ZTChangePasswordController::showWindow() {
    if (!setUp_) setUpWindow();
    show();
    raise();
    activateWindow();
    // The first call waits for the next pass of the event loop, after the activation requested
    // above; the second sets the focus again 100 ms later in case it moved in between.
    QTimer::singleShot(0, this, [this] { oldPassword->setFocus(); });
    QTimer::singleShot(100, this, [this] { oldPassword->setFocus(); });
}

void ZTChangePasswordController::setUpWindow() {
    setUp_ = true;
    setWindowTitle(t("修改密码"));
    setFixedSize(400, kHeight);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getServerConfig();
    // No configuration counts as not strong. The flag picks the hint text below and nothing else;
    // changePassword applies no strength rule of its own and relies on the server's answer.
    const bool strong = config && config->value(QStringLiteral("enable_strong_pwd")).toBool();

    auto label = [this](const char* text, const QRect& frame) {
        auto* l = new QLabel(t(text), this);
        QFont f = l->font();
        f.setPointSizeF(13);
        l->setFont(f);
        l->setGeometry(frame);
        return l;
    };
    QLabel* confirmLabel = label("确认新密码：", bottomUp(40, 95, 80, 22));
    // The width depends on the translated text, so the label is measured before the fields are
    // placed beside it.
    confirmLabel->adjustSize();
    const int right = confirmLabel->x() + confirmLabel->width();
    // errorMessage is created further down; the lambda captures this and reads the pointer when
    // the user types, by which time it is set. textEdited does not fire for setText, so only
    // typing clears a message.
    auto field = [this](const QRect& frame) {
        auto* f = new QLineEdit(this);
        f->setEchoMode(QLineEdit::Password);
        f->setGeometry(frame);
        f->installEventFilter(this);
        connect(f, &QLineEdit::textEdited, this, [this] { errorMessage->clear(); });
        return f;
    };
    // The field's right edge stays at 355 however wide the label is: with right = 120 it starts at
    // 130 and is 345 - 120 = 225 wide.
    comfirmPassword = field(QRect(right + 10, confirmLabel->y() + 2, 345 - right, 22));
    theNewpassword = field(comfirmPassword->geometry().translated(0, -45));
    oldPassword = field(theNewpassword->geometry().translated(0, -45));
    label("新密码：", confirmLabel->geometry().translated(0, -45));
    label("旧密码：", confirmLabel->geometry().translated(0, -90));
    label("账号：", confirmLabel->geometry().translated(0, -135));
    accountLabel = new QLabel(this);
    // Plain text keeps an account name that contains markup from being rendered as rich text.
    accountLabel->setTextFormat(Qt::PlainText);
    accountLabel->setText(accountName());
    accountLabel->move(oldPassword->x(), oldPassword->y() - 47);
    accountLabel->adjustSize();
    // The fields were created from the last to the first, and Qt's default tab order follows
    // creation, so the order has to be set explicitly.
    setTabOrder(oldPassword, theNewpassword);
    setTabOrder(theNewpassword, comfirmPassword);
    if (Theme::isFontInstalled()) {
        for (QLineEdit* f : {oldPassword, theNewpassword, comfirmPassword}) f->setFont(QFont(Theme::kFontFamily, 9));
    }
    passwordRegulation = new QLabel(t(strong ? "强密码提示" : "弱密码提示"), this);
    passwordRegulation->setGeometry(40, kHeight - 70, 320, 18);
    QPalette tip = passwordRegulation->palette();
    tip.setColor(QPalette::WindowText, ZTThemeColors::cmyk(0, 0, 0, 0.4));
    passwordRegulation->setPalette(tip);
    errorMessage = new QLabel(this);
    errorMessage->setObjectName(QStringLiteral("errorMessage"));
    errorMessage->setTextFormat(Qt::PlainText);
    errorMessage->setStyleSheet(QStringLiteral("color: red;"));
    errorMessage->setGeometry(40, kHeight - 52, 340, 18);

    okButton = new ZTBGColorButton(this);
    okButton->setText(t("确定"));
    okButton->setGeometry(bottomUp(220, 7, 80, 30));
    okButton->cornerRadius = 2.5;
    okButton->backgroundColor = ZTThemeColors::color(ZTThemeColors::Normal);
    okButton->titleColor = Qt::white;
    connect(okButton, &QPushButton::clicked, this, &ZTChangePasswordController::changePassword);
    cancelButton = new ZTBGColorButton(this);
    cancelButton->setText(t("取消"));
    cancelButton->setGeometry(bottomUp(311, 8, 73, 28));
    cancelButton->cornerRadius = 2.5;
    cancelButton->backgroundColor = Qt::white;
    cancelButton->titleColor = Qt::black;
    connect(cancelButton, &QPushButton::clicked, this, &ZTChangePasswordController::cancelChangePassword);
}

// Sees the key presses of the three password fields before they do. Enter in the repeat field
// always submits, so changePassword can name whichever field is empty; in the other two it submits
// when all three are filled and is otherwise passed on. Returning true consumes the key.
bool ZTChangePasswordController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (watched == comfirmPassword) {
                changePassword();
                return true;
            }
            if (!oldPassword->text().isEmpty() && !theNewpassword->text().isEmpty() && !comfirmPassword->text().isEmpty()) {
                changePassword();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ZTChangePasswordController::showError(const QString& text) { errorMessage->setText(text); }

void ZTChangePasswordController::stopDriveIfMounted() {
    if (!ZTClientVolume::isMounted()) return;
    zt::Error e;
    // A failed post is logged and otherwise ignored, because the window is already closed by then
    // and has nowhere to show it.
    if (!zt::notify::DistributedCenter::defaultCenter().post(zt::client::kStopZentroveTarnhold, &e))
        zt::log::line(QStringLiteral("password change: stop notification not sent (%1)").arg(e.code()));
}

void ZTChangePasswordController::changePassword() {
    // After a lock no further request is sent: the OK button just closes the window and stops the
    // drive service.
    if (isAccountLocked_) {
        close();
        stopDriveIfMounted();
        return;
    }
    const QString old = oldPassword->text(), fresh = theNewpassword->text(), again = comfirmPassword->text();
    // The first failing check decides the message, so the empty checks come before the
    // comparisons: with all fields empty the user reads about the old password, not about equal
    // passwords.
    if (old.isEmpty()) return showError(t("旧密码不能为空。"));
    if (fresh.isEmpty()) return showError(t("新密码不能为空。"));
    if (again.isEmpty()) return showError(t("确认新密码不能为空。"));
    if (fresh != again) return showError(t("两次输入的密码不一致。"));
    if (fresh == old) return showError(t("新密码不能和旧密码相同。"));
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    // The request goes for the account shown.
    net.setNotLoginAccountName(accountName());
    zt::Error error;
    net.changeThePassword(old, fresh, &error);
    if (error.isNull()) {
        showError(t("修改成功"));
        // The window stays open for one second so that the success text can be read.
        QTimer::singleShot(1000, this, &ZTChangePasswordController::changePasswordSuccess);
        return;
    }
    const qint64 code = error.code();
    // These codes have their own texts in "Messages", keyed by the number itself, such as
    // "401003".
    if (code == 401035 || code == 401003 || code == 401026) {
        showError(zt::bundle::localizedString(QString::number(code), QStringLiteral("Messages")));
    } else if (code == 401020) {
        isAccountLocked_ = true;
        const QString table = zt::bundle::localizedString(QStringLiteral("401020"), QStringLiteral("Messages"));
        const std::optional<QString> lock = lockTime(error);
        // With a lock time the hour wording in the table text is replaced by the actual minutes;
        // without one the table text is used as it is. The prefix goes in front either way.
        showError(t("您输入旧密码错误次数超过限制，") + (lock ? ZTLoginErrorText::rewriteLockTime(table, *lock) : table));
        QTimer::singleShot(5000, this, &ZTChangePasswordController::cancelChangePassword);
    } else {
        showError(t("新密码不符合要求。"));
    }
}

void ZTChangePasswordController::cancelChangePassword() {
    // Visibility is read before close() changes it. If the user closes the locked window with the
    // OK button within the 5 seconds, the timer still calls this method, finds the window hidden
    // and does not post the stop notification a second time.
    const bool wasVisible = isVisible();
    close();
    if (isAccountLocked_ && wasVisible) stopDriveIfMounted();
}

void ZTChangePasswordController::changePasswordSuccess() {
    close();
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kCloseLoginVerifyWindow);
}
