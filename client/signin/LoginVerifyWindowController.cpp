/*
 * Completes a sign-in that needs a second factor. LoginWindowController has by then stored the
 * account, pending password, captcha details and code destination in the defaults and had a first
 * code sent, so building this window starts the countdown at once. From here the user asks for
 * another code or submits one, which repeats the sign-in with the code added. The window leaves by
 * posting notifications, one for success and one for going back to the sign-in window.
 */
#include "client/signin/LoginVerifyWindowController.h"

#include "client/signin/ZTChangePasswordController.h"
#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTLoginErrorText.h"
#include "client/signin/ZTLoginSettings.h"
#include "client/signin/ZTVerifyButton.h"
#include "client/signin/ZTWindowShake.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/notify/NotificationCenter.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {
const QString kTable = QStringLiteral("LoginVerify");
const QString kMessages = QStringLiteral("Messages");
zt::Defaults& defaults() { return zt::Defaults::standard(); }
QString verifyText(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key), kTable); }
}  // namespace

// Kept outside the instance, so a newly built window carries on the count. A send request that
// succeeds, a completed sign-in and leaving the window set it back to zero.
int& LoginVerifyWindowController::wrongCodeCount() {
    static int count = 0;
    return count;
}

LoginVerifyWindowController::LoginVerifyWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("LoginVerifyWindowController"));
    setFixedSize(290, 300);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromCmykF(0, 0, 0, 0.0196f));
    setPalette(pal);
    title = new QLabel(verifyText("登录验证"), this);
    title->setGeometry(20, 20, 250, 30);
    title->setAlignment(Qt::AlignCenter);
    phoneNumberTextView = new QLabel(this);
    phoneNumberTextView->setTextFormat(Qt::PlainText);
    phoneNumberTextView->setGeometry(30, 60, 230, 22);
    verificationCodeTextField = new QLineEdit(this);
    verificationCodeTextField->setGeometry(30, 95, 130, 32);
    verificationCodeTextField->setTextMargins(10, 5, 10, 5);
    getVCodeButton = new QPushButton(this);
    getVCodeButton->setGeometry(165, 95, 95, 32);
    getVCodeButton->setFlat(true);
    getVCodeButton->setText(verifyText("sendvcode"));
    verifyButton = new ZTVerifyButton(this);
    verifyButton->setGeometry(32, 160, 226, 31);
    errorMessageTextField = new QLabel(this);
    errorMessageTextField->setTextFormat(Qt::PlainText);
    errorMessageTextField->setWordWrap(true);
    errorMessageTextField->setStyleSheet(QStringLiteral("color: #dd3333;"));
    errorMessageTextField->setGeometry(25, 200, 240, 45);
    connect(getVCodeButton, &QPushButton::clicked, this, &LoginVerifyWindowController::getVcode);
    connect(verifyButton, &ZTColorButton::action, this, &LoginVerifyWindowController::verifyVcode);
    connect(verificationCodeTextField, &QLineEdit::textChanged, this, &LoginVerifyWindowController::hideMessage);
    // Lets other code close this window along the same path as its close button.
    zt::notify::NotificationCenter::defaultCenter().addObserver(
        zt::client::kCloseLoginVerifyWindow, this, [this](const zt::notify::Notification&) { closeVerifyWindow(); });
    // Must come before initialUI(), which may show the duplicate-send notice; hiding afterwards
    // would wipe it.
    hideMessage();
    initialUI();
}

LoginVerifyWindowController::~LoginVerifyWindowController() {
    stopTimer();
    // This window was created without a parent, so it is released here. The QPointer is null if it
    // has already gone.
    if (changePassword_) changePassword_->deleteLater();
}

void LoginVerifyWindowController::showAddress() {
    phoneNumberTextView->setText(verifyText("phonenumber") + defaults().string(ZTLoginSettings::kVerifyPhoneNumber));
}

void LoginVerifyWindowController::initialUI() {
    showAddress();
    // A stored interval of 0 falls back to 60 seconds, so that a countdown runs and can re-enable
    // the button disabled below.
    const qint64 stored = defaults().integer(ZTLoginSettings::kVerifyTimer);
    setTime(stored != 0 ? stored : 60);
    // Passes false because this runs in the constructor: the window is not on screen yet, so there
    // is nothing to raise or shake.
    if (defaults().boolValue(ZTLoginSettings::kIsDuplicateSended))
        showMessage(verifyText("再次发送验证码的间隔时间必须大于60s"), false);
    getVCodeButton->setEnabled(false);
    verificationCodeTextField->setPlaceholderText(verifyText("pleaseinputvcode"));
}

void LoginVerifyWindowController::stopTimer() {
    if (!timer_) return;
    timer_->stop();
    // deleteLater, because the timer's own timeout handler calls this and the timer must survive
    // until that signal returns. Setting timer_ to null is what makes isCountingDown() false.
    timer_->deleteLater();
    timer_ = nullptr;
}

bool LoginVerifyWindowController::isCountingDown() const { return timer_ != nullptr; }

// Starts the countdown afresh, replacing a running one. Zero or a negative value is ignored and
// leaves the present countdown as it is.
void LoginVerifyWindowController::setTime(qint64 seconds) {
    if (seconds <= 0) return;
    stopTimer();
    counter_ = seconds;
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    timer_->setTimerType(Qt::PreciseTimer);
    // Shows the counter before lowering it and ends only below zero. With 60, the direct call at
    // the end shows 60 at once, the label reads 0 after 60 seconds, and the button comes back one
    // tick later, at 61.
    auto tick = [this] {
        if (counter_ < 0) {
            stopTimer();
            getVCodeButton->setText(verifyText("sendvcode"));
            getVCodeButton->setEnabled(true);
            return;
        }
        getVCodeButton->setText(verifyText("sendvcodeagain") + QString::number(counter_));
        --counter_;
    };
    connect(timer_, &QTimer::timeout, this, tick);
    timer_->start();
    tick();
}

// Requests another code with the credentials kept from the password step. The destination of the
// previous code goes along as the old number, and the new answer's destination replaces it for the
// next request.
void LoginVerifyWindowController::getVcode() {
    hideMessage();
    const QString old = defaults().string(ZTLoginSettings::kOldTelNum);
    const QString account = defaults().string(ZTLoginSettings::kLoginUserName);
    zt::Error error;
    const std::optional<QVariantMap> answer = ZTNetworking::sharedNetworking().sendAuthVCode(
        account, ZTLoginSettings::pendingPassword(account), old, defaults().boolValue(ZTLoginSettings::kAuthBySms),
        defaults().boolValue(ZTLoginSettings::kAuthByEmail), &error);
    if (!error.isNull() || !answer) {
        // Both codes share the message stored under 404031.
        if (error.code() == 404029 || error.code() == 404031)
            showMessage(zt::bundle::localizedString(QStringLiteral("404031"), kMessages));
        else
            showError(error);
        return;
    }
    wrongCodeCount() = 0;
    // A duplicate request sent no new code, so the shown destination and the running countdown
    // stay untouched.
    if (answer->value(QStringLiteral("isduplicatesended")).toBool()) {
        showMessage(zt::bundle::localizedString(QStringLiteral("401059"), kMessages));
        return;
    }
    const QString way = answer->value(QStringLiteral("authway")).toString();
    defaults().setValue(ZTLoginSettings::kVerifyPhoneNumber, way);
    defaults().setValue(ZTLoginSettings::kOldTelNum, way);
    showAddress();
    // Stored as well as used, because initialUI() reads this interval when the window is built
    // again.
    defaults().setValue(ZTLoginSettings::kVerifyTimer, answer->value(QStringLiteral("sendinterval")).toLongLong());
    setTime(defaults().integer(ZTLoginSettings::kVerifyTimer));
    getVCodeButton->setEnabled(false);
}

// Repeats the whole sign-in rather than sending the code alone: account, pending password and the
// captcha map go out again, with the typed code nested under "validcode".
void LoginVerifyWindowController::verifyVcode() {
    hideMessage();
    const QString code = verificationCodeTextField->text();
    if (code.isEmpty()) {
        showMessage(verifyText("pleaseinputvcode1"));
        verifyButton->setTitleKey(QStringLiteral("verify"), Qt::white);
        verifyButton->setBackground(verifyButton->colorNormal());
        return;
    }
    const QString account = defaults().string(ZTLoginSettings::kLoginUserName);
    const QVariantMap vcode = defaults().value(ZTLoginSettings::kLoginVcode).toMap();
    // The window may be destroyed while the call runs, so self is tested before a member is
    // touched again.
    QPointer<LoginVerifyWindowController> self(this);
    bool succeeded = false;
    zt::Error failure;
    // The callback writes to locals by reference and so relies on being called before
    // loginWithAccountName returns. If it is not called, succeeded stays false and the attempt
    // counts as failed.
    ZTNetworking::sharedNetworking().loginWithAccountName(
        account, ZTLoginSettings::pendingPassword(account), vcode,
        {{QStringLiteral("validcode"), QVariantMap{{QStringLiteral("vcode"), code}}}},
        [&](const zt::Error& e, const std::optional<QVariantMap>&) {
            succeeded = e.isNull();
            failure = e;
        });
    if (!self) return;
    if (!succeeded) {
        showError(failure);
        verifyButton->setTitleKey(QStringLiteral("verify"), Qt::white);
        verifyButton->setBackground(verifyButton->colorNormal());
        return;
    }
    // The state is cleared before the post, since an observer of the success notification may
    // dispose of this window; no member is used after it.
    stopTimer();
    hide();
    wrongCodeCount() = 0;
    defaults().setValue(ZTLoginSettings::kOldTelNum, QString());
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kLoginSuccess);
}

void LoginVerifyWindowController::showError(const zt::Error& error) {
    const QString text = ZTLoginErrorText::verifyText(error, wrongCodeCount());
    if (!needModifyPassword(error)) {
        showMessage(text);
        return;
    }
    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedTitle"), kMessages));
    alert->setInformativeText(text);
    alert->addButtonWithTitle(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedGo"), kMessages));
    alert->addButtonWithTitle(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedBack"), kMessages));
    // The window may be gone when the sheet is answered, hence the guarded pointer. Only the first
    // button opens the password window, and an earlier one is scheduled for deletion first, so at
    // most one is tracked.
    QPointer<LoginVerifyWindowController> self(this);
    ZTAlert::beginSheetModalForWindow(std::move(alert), this, [self](int response, ZTAlert&) {
        if (!self || response != zt::kAlertFirstButtonReturn) return;
        if (self->changePassword_) self->changePassword_->deleteLater();
        self->changePassword_ = new ZTChangePasswordController();
        self->changePassword_->showWindow();
    });
}

void LoginVerifyWindowController::showMessage(const QString& text, bool bringForward) {
    errorMessageTextField->setText(text);
    errorMessageTextField->show();
    if (!bringForward) return;
    raise();
    activateWindow();
    ZTWindowShake::shake(this);
}

void LoginVerifyWindowController::hideMessage() { errorMessageTextField->hide(); }

// Ends the countdown and the wrong-code count, then only announces the wish to go back; it does
// not hide the window itself.
void LoginVerifyWindowController::closeVerifyWindow() {
    stopTimer();
    wrongCodeCount() = 0;
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kLoginVerifyWantLoginWindow);
}

void LoginVerifyWindowController::closeEvent(QCloseEvent* event) {
    // The close button leaves through closeVerifyWindow; the routing closes the window.
    event->ignore();
    closeVerifyWindow();
}
