/*
 * Drives the sign-in window, which switches between a password form and a third-party panel
 * according to the server configuration that initialUI() fetches into dicAuthInfo_. Form input
 * goes through loginBtn() to the network layer and comes back in handleOutcome(), which announces
 * success, starts the second factor or shows the error. The policy steps must run before
 * performUserDefaults(), because they set quitAutoLogin_ and that method may sign in at once. The
 * verification, password-reset and server-settings windows are requested by notification, while
 * the third-party and change-password windows are created here.
 */
#include "client/signin/LoginWindowController.h"

#include "client/signin/ThirdLoginWindowController.h"
#include "client/signin/ZTChangeLoginModeButton.h"
#include "client/signin/ZTChangePasswordController.h"
#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTImageButton.h"
#include "client/signin/ZTLoginButton.h"
#include "client/signin/ZTLoginErrorText.h"
#include "client/signin/ZTLoginSettings.h"
#include "client/signin/ZTPasswordsTextField.h"
#include "client/signin/ZTQuitRequest.h"
#include "client/signin/ZTThemeColors.h"
#include "client/signin/ZTThirdPartyButton.h"
#include "client/signin/ZTWannaServerSettingButton.h"
#include "client/signin/ZTWindowShake.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr int kFormHeight = 260;  // the form's coordinates are bottom-up, as in its layout
const QString kTable = QStringLiteral("LoginWindowController");
const QString kMessages = QStringLiteral("Messages");

// Turns a bottom-up rectangle into Qt's top-down one. The user box at y 220 with height 32 lands
// at 260 - 220 - 32 = 8 from the top; the password box at y 180 lands at 48.
QRect bottomUp(int x, int y, int w, int h) { return {x, kFormHeight - y - h, w, h}; }

bool isTrue(const QVariant& v) { return v.toBool(); }

void post(const QString& name) { zt::notify::NotificationCenter::defaultCenter().post(name); }

zt::Defaults& defaults() { return zt::Defaults::standard(); }

}  // namespace

LoginWindowController::LoginWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("LoginWindowController"));
    // CustomizeWindowHint switches off the default title-bar set, so only the title and the close
    // button remain.
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Creates the widgets that initialUI() fills in, so it has to run first, and only once;
    // initialUI() runs again whenever the window is presented.
    buildLayout();
    initialUI();
}

LoginWindowController::~LoginWindowController() {
    // Both windows are created without a parent, so they are released here.
    if (third_) third_->deleteLater();
    if (changePassword_) changePassword_->deleteLater();
}

void LoginWindowController::buildLayout() {
    setFixedSize(290, 400);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    imageViewLogo = new QLabel(this);
    imageViewLogo->setGeometry(64, 30, 162, 48);
    txtVersionMessage = new QLabel(this);
    txtVersionMessage->setGeometry(20, 82, 250, 22);

    viewDisplay = new QWidget(this);
    viewDisplay->setGeometry(0, 120, 290, kFormHeight + 20);

    viewNormal = new QWidget(viewDisplay);
    viewNormal->setObjectName(QStringLiteral("viewNormal"));
    viewNormal->setGeometry(0, 0, 290, kFormHeight);
    boxUser = new QFrame(viewNormal);
    boxUser->setGeometry(bottomUp(30, 220, 230, 32));
    boxPasswords = new QFrame(viewNormal);
    boxPasswords->setGeometry(bottomUp(30, 180, 230, 32));
    boxVcode = new QFrame(viewNormal);
    boxVcode->setGeometry(bottomUp(30, 140, 230, 32));
    // These names are needed, not just handy: setBoxBorder() builds its style-sheet selector from
    // them.
    boxUser->setObjectName(QStringLiteral("boxUser"));
    boxPasswords->setObjectName(QStringLiteral("boxPasswords"));
    boxVcode->setObjectName(QStringLiteral("boxVcode"));
    // The number is the field's tag. The focus callbacks at the end get only this tag and use it
    // to find the frame to colour.
    txtUserName = new ZTUserTextField(111, boxUser);
    txtUserName->setObjectName(QStringLiteral("txtUserName"));
    txtUserName->setGeometry(20, 0, 210, 32);
    txtPassword = new ZTPasswordsTextField(113, boxPasswords);
    txtPassword->setObjectName(QStringLiteral("txtPassword"));
    txtPassword->setGeometry(20, 0, 210, 32);
    vcodeIcon = new QLabel(boxVcode);
    vcodeIcon->setGeometry(4, 10, 12, 12);
    txtVcode = new ZTUserTextField(112, boxVcode);
    txtVcode->setObjectName(QStringLiteral("txtVcode"));
    txtVcode->setGeometry(20, 0, 120, 32);
    vcodeImage = new QLabel(boxVcode);
    vcodeImage->setGeometry(145, 2, 82, 28);
    // Lies in the same box and at the same place as txtVcode. setVcodeBox() shows this one, and
    // setVcodeUI() swaps in the captcha field.
    txtOTPCode = new ZTPasswordsTextField(114, boxVcode);
    txtOTPCode->setObjectName(QStringLiteral("txtOTPCode"));
    txtOTPCode->setGeometry(20, 0, 210, 32);
    for (ZTUserTextField* f : {txtUserName, static_cast<ZTUserTextField*>(txtPassword), txtVcode,
                               static_cast<ZTUserTextField*>(txtOTPCode)}) {
        f->ztdelegate = this;
        connect(f, &QLineEdit::textChanged, this, &LoginWindowController::onTextChanged);
        connect(f, &QLineEdit::returnPressed, this, &LoginWindowController::onReturn);
    }
    txtErrorMessage = new QLabel(viewNormal);
    txtErrorMessage->setObjectName(QStringLiteral("txtErrorMessage"));
    txtErrorMessage->setWordWrap(true);
    txtErrorMessage->setTextFormat(Qt::PlainText);
    txtErrorMessage->setStyleSheet(QStringLiteral("color: #dd3333;"));
    txtErrorMessage->setGeometry(bottomUp(25, 40, 235, 40));
    btnRememberPassword = new QCheckBox(zt::bundle::localizedString(QStringLiteral("记住密码")), viewNormal);
    btnAutoLogin = new QCheckBox(zt::bundle::localizedString(QStringLiteral("自动登录")), viewNormal);
    btnAutoLogin->setGeometry(bottomUp(160, 134, 100, 18));
    // clicked fires for the user's action but not for setChecked(), so restoring the saved ticks,
    // or one box changing the other, does not run these handlers.
    connect(btnRememberPassword, &QCheckBox::clicked, this, &LoginWindowController::performRememberPassword);
    connect(btnAutoLogin, &QCheckBox::clicked, this, &LoginWindowController::performAutoLogin);
    btnLogin = new ZTLoginButton(viewNormal);
    btnLogin->setObjectName(QStringLiteral("btnLogin"));
    connect(btnLogin, &ZTColorButton::action, this, &LoginWindowController::loginBtn);
    btnChangeThirdMode = new ZTChangeLoginModeButton(QStringLiteral("其他方式登录"), viewNormal);
    btnChangeThirdMode->setGeometry(bottomUp(180, 40, 90, 17));
    connect(btnChangeThirdMode, &ZTLinkButton::action, this, &LoginWindowController::changeLoginThirdModeUI);
    btnForgetPWD = new ZTChangeLoginModeButton(QStringLiteral("忘记密码"), viewNormal);
    btnForgetPWD->move(30, kFormHeight - 40 - 17);
    btnForgetPWD->hide();
    connect(btnForgetPWD, &ZTLinkButton::action, this, &LoginWindowController::forgetMyPWD);

    viewThird = new QWidget(viewDisplay);
    viewThird->setObjectName(QStringLiteral("viewThird"));
    viewThird->setGeometry(0, 0, 290, kFormHeight);
    thirdLoginButton = new ZTThirdPartyButton(viewThird);
    thirdLoginButton->setGeometry(bottomUp(32, 150, 226, 31));
    connect(thirdLoginButton, &ZTColorButton::action, this, &LoginWindowController::thirdLoginBtn);
    btnChangeNormalMode = new ZTChangeLoginModeButton(QStringLiteral("账号密码登录"), viewThird);
    btnChangeNormalMode->move(30, kFormHeight - 110 - 17);
    connect(btnChangeNormalMode, &ZTLinkButton::action, this, &LoginWindowController::changeLoginNormalModeUI);
    viewThird->hide();

    btnServerSetting = new ZTWannaServerSettingButton(this);
    btnServerSetting->setGeometry(258, 8, 24, 24);
    btnServerSetting->setToolTip(zt::bundle::localizedString(QStringLiteral("服务器设置")));
    connect(btnServerSetting, &ZTImageButton::action, this, &LoginWindowController::serverSettingBtn);
}

// A missing key gives an empty map, so chained lookups on an absent section read as false, zero or
// empty text without further checks.
QVariantMap LoginWindowController::configSection(const QString& key) const { return dicAuthInfo_.value(key).toMap(); }

// Runs in the constructor and again when showLoginWindowAutoLoginIfNeeded() presents the window,
// so the configuration is fetched anew and each step has to bear being repeated.
void LoginWindowController::initialUI() {
    const QPixmap logo = ZTImageButton::bundleImage(QStringLiteral("ZTLogo-CN.png"));
    if (!logo.isNull()) imageViewLogo->setPixmap(logo.scaled(162, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    txtVersionMessage->setText(zt::bundle::localizedString(QStringLiteral("统一的文档云")));
    txtVersionMessage->setAlignment(Qt::AlignCenter);
    QFont f = txtVersionMessage->font();
    f.setPointSizeF(16);
    txtVersionMessage->setFont(f);
    QPalette pal = txtVersionMessage->palette();
    pal.setColor(QPalette::WindowText, ZTThemeColors::cmyk(0, 0.0449, 0.0337, 0.651));
    txtVersionMessage->setPalette(pal);

    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getServerConfig();
    // Without a configuration no panel is chosen. On the first run that leaves the password form
    // as buildLayout() made it, with the third-party panel hidden.
    if (!config) {
        zt::log::line(QStringLiteral("The network maybe not connected for the dicAuthInfo is nil."));
        return;
    }
    dicAuthInfo_ = *config;
    const bool hasThird = dicAuthInfo_.contains(QStringLiteral("thirdauth"));
    const QVariantMap thirdConfig = configSection(QStringLiteral("thirdauth")).value(QStringLiteral("config")).toMap();
    // With no third-party sign-in, or one the server hides, the form stands alone and the link to
    // the other panel goes too.
    if (!hasThird || isTrue(thirdConfig.value(QStringLiteral("hideThirdLogin")))) {
        hideMessage();
        showInDisplay(viewNormal, true);
        btnChangeThirdMode->hide();
        // The order matters: this closes the code box, the captcha policy may open it again and
        // bar automatic sign-in, then the saved account is filled in and may be submitted. The
        // button state is worked out from the result.
        initialLoginNormalUI();
        applyCaptchaPolicy();
        performUserDefaults();
        refreshLoginButton();
        if (hasThird) applyCodeFlags();
        return;
    }
    if (thirdConfig.contains(QStringLiteral("loginButtonText"))) {
        thirdLoginButton->setText(thirdConfig.value(QStringLiteral("loginButtonText")).toString());
        thirdLoginButton->update();
    }
    // The server wants third-party sign-in only, so the link back to the password form is hidden.
    if (isTrue(thirdConfig.value(QStringLiteral("hideLogin")))) {
        showInDisplay(viewThird, false);
        btnChangeNormalMode->hide();
    } else {
        showInDisplay(viewThird, true);
    }
    // Acts as if the user had pressed the third-party button, so this window gives way to the web
    // sign-in straight away.
    if (isTrue(thirdConfig.value(QStringLiteral("autoCasRedirect")))) thirdLoginBtn();
    applyCodeFlags();
}

// The two panels cover the same area. With clearFirst both are hidden before the wanted one is
// shown and raised.
void LoginWindowController::showInDisplay(QWidget* view, bool clearFirst) {
    if (clearFirst) {
        viewNormal->hide();
        viewThird->hide();
    }
    view->show();
    view->raise();
}

// isVisibleTo() tells whether the form would be visible if this window were, so the answer holds
// while the window itself is hidden.
bool LoginWindowController::isFormShown() const { return viewNormal->isVisibleTo(this); }

// An enabled captcha rules out automatic sign-in, as someone has to read the picture. A
// passwderrcnt of 0, which a missing value also yields, opens the captcha box at once; with 3,
// say, it stays closed until a failed sign-in's answer asks for it in handleOutcome().
void LoginWindowController::applyCaptchaPolicy() {
    if (!dicAuthInfo_.contains(QStringLiteral("vcode_login_config"))) return;
    const QVariantMap policy = configSection(QStringLiteral("vcode_login_config"));
    if (isTrue(policy.value(QStringLiteral("isenable")))) {
        quitAutoLogin_ = true;
        btnAutoLogin->hide();
        if (policy.value(QStringLiteral("passwderrcnt")).toLongLong() == 0) setVcodeUI();
    }
}

// Stores which channels the server uses, for the sendAuthVCode calls here and in the verification
// window. If the section is absent, the stored flags stay as they were.
void LoginWindowController::applyCodeFlags() {
    if (!dicAuthInfo_.contains(QStringLiteral("dualfactor_auth_server_status"))) return;
    const QVariantMap status = configSection(QStringLiteral("dualfactor_auth_server_status"));
    defaults().setValue(ZTLoginSettings::kAuthBySms, isTrue(status.value(QStringLiteral("auth_by_sms"))));
    defaults().setValue(ZTLoginSettings::kAuthByEmail, isTrue(status.value(QStringLiteral("auth_by_email"))));
}

// Puts the form back into its layout without a code box, undoing what setVcodeBox() moved. It runs
// on each switch to the form, not just at start-up.
void LoginWindowController::initialLoginNormalUI() {
    txtUserName->setPlaceholderText(zt::bundle::localizedString(QStringLiteral("Username.placeholderString"), kTable));
    txtPassword->setPlaceholderText(zt::bundle::localizedString(QStringLiteral("Password.placeholderString"), kTable));
    txtVcode->setPlaceholderText(zt::bundle::localizedString(QStringLiteral("Vcode.placeholderString"), kTable));
    if (!txtUserName->text().isEmpty()) txtPassword->setFocus();
    else txtUserName->setFocus();
    for (QFrame* box : {boxUser, boxPasswords}) setBoxBorder(box, QColor::fromRgbF(0, 0, 0, 0.42f));
    // Has to be hidden here, since inputsValid() demands a code whenever this box is open.
    boxVcode->hide();
    btnRememberPassword->setGeometry(bottomUp(30, 134, 85, 18));
    btnLogin->setGeometry(bottomUp(32, 83, 226, 31));
    btnChangeThirdMode->sizeToFit();
    // Keeps the link 8 pixels from the right edge whatever its translated width: at 90 wide it
    // starts at 290 - 90 - 8 = 192.
    btnChangeThirdMode->move(290 - btnChangeThirdMode->width() - 8, btnChangeThirdMode->y());
    // The forgotten-password link appears only when the server can send a reset code by mail or
    // SMS.
    const QVariantMap reset = configSection(QStringLiteral("vcode_server_status"));
    if (dicAuthInfo_.contains(QStringLiteral("vcode_server_status")) &&
        (isTrue(reset.value(QStringLiteral("send_vcode_by_email"))) || isTrue(reset.value(QStringLiteral("send_vcode_by_sms"))))) {
        btnForgetPWD->sizeToFit();
        btnForgetPWD->show();
    }
    btnRememberPassword->adjustSize();
    btnAutoLogin->adjustSize();
    // Comes last because it may open the code box and move the controls that were just placed.
    applySecondFactorFields();
}

// A one-time password is typed into this form, so the box opens now. An SMS code is asked for
// later in the verification window, so here it only bars automatic sign-in.
void LoginWindowController::applySecondFactorFields() {
    const QVariantMap status = configSection(QStringLiteral("dualfactor_auth_server_status"));
    if (isTrue(status.value(QStringLiteral("auth_by_OTP")))) {
        quitAutoLogin_ = true;
        btnAutoLogin->hide();
        txtOTPCode->setPlaceholderText(zt::bundle::localizedString(QStringLiteral("请输入动态密码"), QStringLiteral("LoginVerify")));
        setVcodeBox();
        const QPixmap icon = ZTImageButton::bundleImage(QStringLiteral("DynamicPassword"));
        if (!icon.isNull()) vcodeIcon->setPixmap(icon.scaled(12, 12));
    }
    if (isTrue(status.value(QStringLiteral("auth_by_sms")))) {
        quitAutoLogin_ = true;
        btnAutoLogin->hide();
    }
}

// Opens the code box in its one-time-password form and makes room for it below the password.
// setVcodeUI() builds on this and then switches the box to the captcha.
void LoginWindowController::setVcodeBox() {
    vcodeImage->hide();
    txtVcode->hide();
    txtOTPCode->show();
    setBoxBorder(boxVcode, QColor::fromRgbF(0, 0, 0, 0.42f));
    setTabOrder(txtPassword, txtOTPCode);
    setTabOrder(txtOTPCode, txtUserName);
    // No start values are given, so each animation sets out from the control's current place. The
    // sign-in button goes from y 83 to y 54 in bottom-up terms, 29 pixels down. The group deletes
    // itself when it has finished.
    auto* group = new QParallelAnimationGroup(this);
    auto* login = new QPropertyAnimation(btnLogin, "geometry", group);
    login->setDuration(750);
    login->setEndValue(bottomUp(32, 54, btnLogin->width(), btnLogin->height()));
    auto* remember = new QPropertyAnimation(btnRememberPassword, "geometry", group);
    remember->setDuration(750);
    remember->setEndValue(bottomUp(30, 95, 120, 18));
    group->addAnimation(login);
    group->addAnimation(remember);
    group->start(QAbstractAnimation::DeleteWhenStopped);
    txtErrorMessage->setGeometry(bottomUp(25, 10, 235, 45));
    // Both fields are emptied, so a leftover in the hidden one can neither satisfy inputsValid()
    // nor be sent by loginBtn().
    txtVcode->clear();
    txtOTPCode->clear();
    boxVcode->show();
    for (ZTLinkButton* link : {static_cast<ZTLinkButton*>(btnChangeThirdMode), static_cast<ZTLinkButton*>(btnForgetPWD)}) {
        if (!link->isVisibleTo(this)) continue;
        link->sizeToFit();
        // The third-party link is placed from the right edge again after resizing; the other link
        // keeps its left edge.
        const int x = link == btnChangeThirdMode ? 290 - link->width() - 8 : link->x();
        link->setGeometry(bottomUp(x, 0, link->width(), 17));
    }
    if (!txtPassword->text().isEmpty()) txtOTPCode->setFocus();
    // The code field has just been emptied, so the form is incomplete until something is typed.
    btnLogin->setBEnabledWithLook(false);
}

bool LoginWindowController::isVcodeBoxOpen() const { return boxVcode->isVisibleTo(this); }
// An open box alone does not mean a captcha, because the one-time password uses the same box.
bool LoginWindowController::isCaptchaShown() const { return isVcodeBoxOpen() && txtVcode->isVisibleTo(this); }

// Switches the box to the captcha. setVcodeBox() must run first, since it hides the picture and
// sets the tab order for the other field, which the lines below replace.
void LoginWindowController::setVcodeUI() {
    setVcodeBox();
    vcodeImage->show();
    txtVcode->show();
    txtOTPCode->hide();
    const QPixmap icon = ZTImageButton::bundleImage(QStringLiteral("Vcode"));
    if (!icon.isNull()) vcodeIcon->setPixmap(icon.scaled(12, 12));
    setTabOrder(txtPassword, txtVcode);
    setTabOrder(txtVcode, txtUserName);
    txtVcode->setFocus();
    // No identifier yet: this asks for a first picture, while refreshVcode() passes the current
    // one to have it replaced.
    fetchVcode(std::nullopt);
}

// Loads a captcha picture and the identifier that belongs to it; loginBtn() sends that identifier
// with the typed text. If the request fails, the error is dropped and the old picture and
// identifier both stay.
void LoginWindowController::fetchVcode(const std::optional<QString>& uuid) {
    zt::Error ignored;
    const std::optional<QVariantMap> answer = ZTNetworking::sharedNetworking().getVcode(uuid, &ignored);
    if (!answer) return;
    QImage image;
    // fromBase64 skips characters outside the alphabet.
    if (image.loadFromData(QByteArray::fromBase64(answer->value(QStringLiteral("vcode")).toString().toLatin1())))
        vcodeImage->setPixmap(QPixmap::fromImage(image).scaled(vcodeImage->size(), Qt::KeepAspectRatio));
    uuid_ = answer->value(QStringLiteral("uuid")).toString();
}

void LoginWindowController::refreshVcode() {
    // The typed text belongs to the picture being replaced, so it is cleared even if the network
    // check below fails.
    txtVcode->clear();
    btnLogin->setBEnabledWithLook(false);
    if (!ZTNetworking::sharedNetworking().reachability()) {
        raise();
        activateWindow();
        ZTAlert::defaultZTAlertWithError(false, ErrorMessage::errorForNetBreak())->runModal();
        return;
    }
    fetchVcode(uuid_);
}

// Fills the form from the saved account. "Remember password" is ticked only when an account and
// its password are both there; otherwise the account alone is shown and the password field
// emptied.
void LoginWindowController::performUserDefaults() {
    const QString account = defaults().string(ZTLoginSettings::kAccountName);
    const QString password = ZTLoginSettings::rememberedPassword(account);
    if (!account.isEmpty() && !password.isEmpty()) {
        btnRememberPassword->setChecked(true);
        txtUserName->setText(account);
        txtPassword->setText(password);
    } else {
        btnRememberPassword->setChecked(false);
        txtUserName->setText(account);
        txtPassword->clear();
    }
    if (defaults().integer(ZTLoginSettings::kAutoLogin) == 1) {
        btnAutoLogin->setChecked(true);
        // Automatic sign-in needs the saved tick, a caller that asked for it and no policy against
        // it. loginBtn() reads the fields, not the button state, so it need not wait for
        // refreshLoginButton().
        if (needAutoLogin_ && !quitAutoLogin_) loginBtn();
    }
}

void LoginWindowController::saveUserDefaults() {
    const QString account = txtUserName->text();
    defaults().setValue(ZTLoginSettings::kAccountName, account);
    // With the box unticked an empty password is stored under the account, which
    // performUserDefaults() reads as nothing remembered.
    ZTLoginSettings::setRememberedPassword(account, btnRememberPassword->isChecked() ? txtPassword->text() : QString());
    defaults().setValue(ZTLoginSettings::kAutoLogin, btnAutoLogin->isChecked() ? 1 : 0);
    defaults().synchronize();
}

// Together with performAutoLogin() this keeps one rule: automatic sign-in implies a remembered
// password. Clearing this box clears the other, and ticking the other ticks this one.
void LoginWindowController::performRememberPassword(bool ticked) {
    if (!ticked) btnAutoLogin->setChecked(false);
}

void LoginWindowController::performAutoLogin(bool ticked) {
    if (ticked) btnRememberPassword->setChecked(true);
}

bool LoginWindowController::inputsValid() const {
    if (txtUserName->text().isEmpty() || txtPassword->text().isEmpty()) return false;
    // Either code will do, because one field is shown at a time and both were emptied when the box
    // opened.
    if (isVcodeBoxOpen()) return !txtVcode->text().isEmpty() || !txtOTPCode->text().isEmpty();
    return true;
}

void LoginWindowController::refreshLoginButton() { btnLogin->setBEnabledWithLook(inputsValid()); }

void LoginWindowController::onTextChanged() {
    hideMessage();
    refreshLoginButton();
}

void LoginWindowController::onReturn() {
    // Return reaches this slot even while the sign-in button is disabled, so the inputs are
    // checked here again.
    if (inputsValid()) loginBtn();
}

void LoginWindowController::loginBtn() {
    if (busy_) return;  // a Return during the synchronous call's nested alert
    busy_ = true;
    hideMessage();
    QVariantMap vcodeInfo;
    // The captcha goes out only when it was typed and the policy is on; otherwise vcodeInfo stays
    // empty, and handleOutcome() takes that to mean there was none.
    if (!txtVcode->text().isEmpty() && isTrue(configSection(QStringLiteral("vcode_login_config")).value(QStringLiteral("isenable"))))
        vcodeInfo = {{QStringLiteral("ismodify"), false}, {QStringLiteral("vcode"), txtVcode->text()}, {QStringLiteral("uuid"), uuid_}};
    QVariantMap dual;
    if (!txtOTPCode->text().isEmpty() &&
        isTrue(configSection(QStringLiteral("dualfactor_auth_server_status")).value(QStringLiteral("auth_by_OTP"))))
        dual = {{QStringLiteral("OTP"), QVariantMap{{QStringLiteral("OTP"), txtOTPCode->text()}}}};
    QPointer<LoginWindowController> self(this);
    // The callback captures locals by reference, so it relies on running before this call returns.
    // It may post the success notification, whose observers can destroy this window, hence the
    // guarded pointer.
    ZTNetworking::sharedNetworking().loginWithAccountName(
        txtUserName->text(), txtPassword->text(), vcodeInfo, dual,
        [&](const zt::Error& error, const std::optional<QVariantMap>& answer) {
            if (self) handleOutcome(error, answer, vcodeInfo);
        });
    // Must precede the lines below, which touch members. busy_ goes back to false only at the very
    // end, after alerts opened by handleOutcome() have closed.
    if (!self) return;
    btnLogin->setTitleKey(QStringLiteral("LoginButtonTitle"), Qt::white);
    btnLogin->setBackground(btnLogin->colorNormal());
    busy_ = false;
}

void LoginWindowController::handleOutcome(const zt::Error& error, const std::optional<QVariantMap>& answer,
                                          const QVariantMap& vcodeInfo) {
    if (error.isNull()) {
        // Saved before the post, while the fields certainly still exist. A failed sign-in never
        // gets here, so wrong credentials are not remembered.
        saveUserDefaults();
        post(zt::client::kLoginSuccess);
        return;
    }
    // The password step is done and the server wants a second factor. The account, pending
    // password and captcha map are stored because verifyVcode() in the verification window repeats
    // the whole sign-in with them.
    if (error.code() == 401037) {
        const QString account = txtUserName->text();
        defaults().setValue(ZTLoginSettings::kLoginUserName, account);
        ZTLoginSettings::setPendingPassword(account, txtPassword->text());
        // Removing the entry keeps a captcha from an earlier attempt out of the repeated sign-in.
        if (vcodeInfo.isEmpty()) defaults().remove(ZTLoginSettings::kLoginVcode);
        else defaults().setValue(ZTLoginSettings::kLoginVcode, vcodeInfo);
        // This is the first code of the attempt, so there is no earlier destination; the answer
        // supplies it further down.
        defaults().setValue(ZTLoginSettings::kOldTelNum, QString());
        zt::Error sendError;
        const std::optional<QVariantMap> sent = ZTNetworking::sharedNetworking().sendAuthVCode(
            account, txtPassword->text(), QString(), defaults().boolValue(ZTLoginSettings::kAuthBySms),
            defaults().boolValue(ZTLoginSettings::kAuthByEmail), &sendError);
        if (sendError.isNull() && sent) {
            if (sent->contains(QStringLiteral("isduplicatesended")))
                defaults().setValue(ZTLoginSettings::kIsDuplicateSended, isTrue(sent->value(QStringLiteral("isduplicatesended"))));
            const QString way = sent->value(QStringLiteral("authway")).toString();
            // These values must be stored before the notification goes out, since the verification
            // window reads them while it is being built.
            defaults().setValue(ZTLoginSettings::kVerifyPhoneNumber, way);
            defaults().setValue(ZTLoginSettings::kOldTelNum, way);
            defaults().setValue(ZTLoginSettings::kVerifyTimer, sent->value(QStringLiteral("sendinterval")).toLongLong());
            post(zt::client::kWantLoginVerifyWindow);
            saveUserDefaults();
        } else {
            handleLoginVerifyErrorMessage(sendError);
        }
    } else {
        handleLoginVerifyErrorMessage(error);
    }
    // On a failure the answer's detail may ask for a captcha from now on. Without an answer the
    // map is empty and nothing happens.
    const QVariantMap detail = answer ? answer->value(QStringLiteral("detail")).toMap() : QVariantMap();
    if (isTrue(detail.value(QStringLiteral("isShowStatus")))) {
        QPointer<LoginWindowController> self(this);
        // The timer uses this window as its context, so the delayed call is dropped if the window
        // goes within the half second.
        QTimer::singleShot(500, this, [self] {
            if (self) self->setVcodeUI();
        });
    }
}

// Codes with a dedicated text get a modal alert, three of them sharing the one under 403058. Other
// codes go to showError(), which normally writes into the form.
void LoginWindowController::handleLoginVerifyErrorMessage(const zt::Error& error) {
    switch (error.code()) {
    case 401058:
        showAlert(QStringLiteral("401058"));
        break;
    case 403058:
    case 404029:
    case 401064:
        showAlert(QStringLiteral("403058"));
        break;
    default:
        showError(error);
    }
}

void LoginWindowController::showAlert(const QString& messageKey) {
    ZTAlert alert(this);
    alert.setMessageText(zt::bundle::localizedString(messageKey, kMessages));
    raise();
    activateWindow();
    // Blocks in a nested event loop until answered. Input can still arrive meanwhile, which is why
    // loginBtn() checks busy_.
    alert.runModal();
}

void LoginWindowController::showError(const zt::Error& error) {
    const QString text = ZTLoginErrorText::loginText(error);
    // An error that calls for a new password gets a sheet with a button leading to the change;
    // others appear as red text in the form.
    if (needModifyPassword(error)) showChangePasswordAlertWithMessage(text);
    else showMessage(text);
}

void LoginWindowController::showMessage(const QString& text) {
    txtErrorMessage->setText(text);
    txtErrorMessage->show();
    raise();
    activateWindow();
    ZTWindowShake::shake(this);
}

void LoginWindowController::hideMessage() { txtErrorMessage->hide(); }

void LoginWindowController::showChangePasswordAlertWithMessage(const QString& message) {
    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedTitle"), kMessages));
    alert->setInformativeText(message);
    alert->addButtonWithTitle(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedGo"), kMessages));
    alert->addButtonWithTitle(zt::bundle::localizedString(QStringLiteral("AlertLoginFailedBack"), kMessages));
    // The sheet may be answered after this window has gone. Only the first button continues, and
    // an earlier password window is scheduled for deletion before its pointer is overwritten.
    QPointer<LoginWindowController> self(this);
    ZTAlert::beginSheetModalForWindow(std::move(alert), this, [self](int response, ZTAlert&) {
        if (!self || response != zt::kAlertFirstButtonReturn) return;
        if (self->changePassword_) self->changePassword_->deleteLater();
        self->changePassword_ = new ZTChangePasswordController();
        self->changePassword_->showWindow();
    });
}

void LoginWindowController::forgetMyPWD() {
    // Checked up front, so the user gets the network alert here instead of a reset window that
    // cannot reach the server.
    if (!ZTNetworking::sharedNetworking().reachability()) {
        raise();
        activateWindow();
        ZTAlert::defaultZTAlertWithError(false, ErrorMessage::errorForNetBreak())->runModal();
        return;
    }
    post(zt::client::kWantForgetPWDWindow);
}

void LoginWindowController::serverSettingBtn() { post(zt::client::kWantServerSettingWindow); }

void LoginWindowController::changeLoginThirdModeUI() { showInDisplay(viewThird, true); }

// Repeats the form part of initialUI() with the configuration already fetched, in the same order
// and for the same reasons. performUserDefaults() is part of it, so switching to the form can
// start an automatic sign-in.
void LoginWindowController::changeLoginNormalModeUI() {
    showInDisplay(viewNormal, true);
    hideMessage();
    initialLoginNormalUI();
    applyCaptchaPolicy();
    performUserDefaults();
    refreshLoginButton();
}

// Adds the platform parameter to the server's address: a query "a=1" becomes "a=1&platform=mac",
// and an empty one becomes "platform=mac". The existing query is read fully encoded, so escapes
// such as %26 are kept and not turned into separators.
QString LoginWindowController::thirdLoginURL(const QString& authServer) {
    QUrl url(authServer);
    QUrlQuery query(url);
    if (!query.isEmpty()) {
        url.setQuery(url.query(QUrl::FullyEncoded) + QStringLiteral("&platform=mac"), QUrl::StrictMode);
    } else {
        url.setQuery(QStringLiteral("platform=mac"));
    }
    return url.toString(QUrl::FullyEncoded);
}

void LoginWindowController::thirdLoginBtn() {
    const QVariantMap third = configSection(QStringLiteral("thirdauth"));
    const QString address = thirdLoginURL(third.value(QStringLiteral("config")).toMap().value(QStringLiteral("authServer")).toString());
    // Built on first use and then kept, so a later press shows the same window and loads its page
    // again.
    if (!third_) third_ = new ThirdLoginWindowController(QUrl(address), third.value(QStringLiteral("id")).toString());
    closingForHandOver_ = true;
    hide();
    closingForHandOver_ = false;
    third_->show();
    third_->raise();
    third_->activateWindow();
    third_->loadThirdWebView();
}

// Colours the frame of the focused field. Tags 112 and 114 share a frame because both code fields
// sit in boxVcode.
void LoginWindowController::textfieldBecomeFirstResponder(int tag) {
    const QColor theme = ZTThemeColors::color(ZTThemeColors::Normal);
    if (tag == 111) setBoxBorder(boxUser, theme);
    else if (tag == 113) setBoxBorder(boxPasswords, theme);
    else if (tag == 112 || tag == 114) setBoxBorder(boxVcode, theme);
}

void LoginWindowController::textfieldBecomeDeactive(int tag) {
    // The same translucent black that initialLoginNormalUI() and setVcodeBox() give their frames,
    // so a field that loses focus looks as it did at the start.
    const QColor idle = QColor::fromRgbF(0, 0, 0, 0.42f);
    if (tag == 111) setBoxBorder(boxUser, idle);
    else if (tag == 113) setBoxBorder(boxPasswords, idle);
    else if (tag == 112 || tag == 114) setBoxBorder(boxVcode, idle);
}

void LoginWindowController::setBoxBorder(QFrame* box, const QColor& colour) {
    box->setProperty("borderColour", colour);
    // The selector names this one frame. A plain QFrame rule would also draw borders round the
    // labels inside it, since QLabel derives from QFrame. HexArgb keeps the alpha: black at 0.42
    // becomes #6b000000.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 3px; }")
                           .arg(box->objectName(), colour.name(QColor::HexArgb)));
}

// Does its work from the event loop, not inside the caller. needAutoLogin_ is set before
// initialUI() because performUserDefaults() reads it there, and the window is shown first so that
// messages from an automatic sign-in have a visible window.
void LoginWindowController::showLoginWindowAutoLoginIfNeeded(bool autoLogin) {
    QPointer<LoginWindowController> self(this);
    QTimer::singleShot(0, this, [self, autoLogin] {
        if (!self) return;
        self->show();
        self->raise();
        self->activateWindow();
        self->needAutoLogin_ = autoLogin;
        self->initialUI();
    });
}

// Closing this window asks for the whole client to quit. hide(), as used in thirdLoginBtn(), sends
// no close event and so does not lead here.
void LoginWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    ZTQuitRequest::request();
}
