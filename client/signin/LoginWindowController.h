#pragma once
// The sign-in window: account, password, a captcha or a one-time password
// when the server asks for them, the ticket sign-in of an outside
// authentication server, and the remembered settings. It hands over through
// the client's in-process notifications (ZTClientNotifications.h); closing it
// quits the app through ZTQuitRequest.
//
// Everything runs on the main thread; the server calls are synchronous.

#include "client/signin/ZTTextfieldDelegate.h"
#include "platform/core/Error.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
#include "client/signin/ThirdLoginWindowController.h"
class ZTChangeLoginModeButton;
#include "client/signin/ZTChangePasswordController.h"
class ZTLoginButton;
class ZTPasswordsTextField;
class ZTThirdPartyButton;
class ZTUserTextField;
class ZTWannaServerSettingButton;

class LoginWindowController : public QWidget, public ZTTextfieldDelegate {
    Q_OBJECT
public:
    explicit LoginWindowController(QWidget* parent = nullptr);
    ~LoginWindowController() override;

    // Queued on the main thread: brings the window to the front, stores the
    // flag and runs the set-up again; only this run may sign in automatically.
    void showLoginWindowAutoLoginIfNeeded(bool autoLogin);

    // Actions.
    void loginBtn();
    void refreshVcode();
    void forgetMyPWD();
    void serverSettingBtn();
    void thirdLoginBtn();
    void changeLoginThirdModeUI();
    void changeLoginNormalModeUI();
    void performRememberPassword(bool ticked);
    void performAutoLogin(bool ticked);

    // The ticket window's first address: authServer with "platform=mac" in its query.
    static QString thirdLoginURL(const QString& authServer);

    // ZTTextfieldDelegate
    void textfieldBecomeFirstResponder(int tag) override;
    void textfieldBecomeDeactive(int tag) override;

    // State, for the window routing and tests.
    bool needAutoLogin() const { return needAutoLogin_; }
    bool quitAutoLogin() const { return quitAutoLogin_; }
    QVariantMap dicAuthInfo() const { return dicAuthInfo_; }
    QString uuid() const { return uuid_; }
    bool isVcodeBoxOpen() const;
    bool isCaptchaShown() const;
    bool isFormShown() const;
    ThirdLoginWindowController* thirdLoginController() const { return third_; }
    ZTChangePasswordController* changePasswordController() const { return changePassword_; }

    ZTUserTextField* txtUserName = nullptr;
    ZTPasswordsTextField* txtPassword = nullptr;
    ZTUserTextField* txtVcode = nullptr;
    ZTPasswordsTextField* txtOTPCode = nullptr;
    QLabel* vcodeImage = nullptr;
    QLabel* vcodeIcon = nullptr;
    QLabel* txtErrorMessage = nullptr;
    QLabel* txtVersionMessage = nullptr;
    QLabel* imageViewLogo = nullptr;
    QCheckBox* btnRememberPassword = nullptr;
    QCheckBox* btnAutoLogin = nullptr;
    ZTLoginButton* btnLogin = nullptr;
    ZTWannaServerSettingButton* btnServerSetting = nullptr;
    ZTChangeLoginModeButton* btnChangeThirdMode = nullptr;
    ZTChangeLoginModeButton* btnChangeNormalMode = nullptr;
    ZTChangeLoginModeButton* btnForgetPWD = nullptr;
    ZTThirdPartyButton* thirdLoginButton = nullptr;
    QFrame* boxUser = nullptr;
    QFrame* boxPasswords = nullptr;
    QFrame* boxVcode = nullptr;
    QWidget* viewDisplay = nullptr;
    QWidget* viewNormal = nullptr;
    QWidget* viewThird = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void initialUI();
    void initialLoginNormalUI();
    void applyCaptchaPolicy();
    void applyCodeFlags();
    void applySecondFactorFields();
    void setVcodeBox();
    void setVcodeUI();
    void fetchVcode(const std::optional<QString>& uuid);
    void performUserDefaults();
    void saveUserDefaults();
    bool inputsValid() const;
    void refreshLoginButton();
    void onTextChanged();
    void onReturn();
    void handleOutcome(const zt::Error& error, const std::optional<QVariantMap>& answer, const QVariantMap& vcodeInfo);
    void handleLoginVerifyErrorMessage(const zt::Error& error);
    void showAlert(const QString& messageKey);
    void showError(const zt::Error& error);
    void showMessage(const QString& text);
    void hideMessage();
    void showChangePasswordAlertWithMessage(const QString& message);
    void showInDisplay(QWidget* view, bool clearFirst);
    void setBoxBorder(QFrame* box, const QColor& colour);
    QVariantMap configSection(const QString& key) const;

    QVariantMap dicAuthInfo_;
    QString uuid_;
    bool needAutoLogin_ = false;
    bool quitAutoLogin_ = false;
    bool busy_ = false;
    bool closingForHandOver_ = false;
    QPointer<ThirdLoginWindowController> third_;
    QPointer<ZTChangePasswordController> changePassword_;
};
