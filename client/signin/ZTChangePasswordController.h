#pragma once
// The password-change window: current, new and repeated password, checked in
// a fixed order, then sent through the REST client. A lock reported by the
// server (401020) closes the window after 5 s and stops the drive service
// when its volume is mounted.
//
// The account is the last sign-in attempt's; when there is none, or a
// session is signed in, the session record's account (a ticket sign-in
// leaves the attempt's name unset).

#include <QWidget>

class QLabel;
class QLineEdit;
class ZTBGColorButton;

class ZTChangePasswordController : public QWidget {
    Q_OBJECT
public:
    explicit ZTChangePasswordController(QWidget* parent = nullptr);

    void showWindow();
    void changePassword();
    void cancelChangePassword();
    void changePasswordSuccess();

    static QString accountName();
    bool isAccountLocked() const { return isAccountLocked_; }

    QLabel* accountLabel = nullptr;
    QLabel* passwordRegulation = nullptr;
    QLabel* errorMessage = nullptr;
    QLineEdit* oldPassword = nullptr;
    QLineEdit* theNewpassword = nullptr;
    QLineEdit* comfirmPassword = nullptr;
    ZTBGColorButton* okButton = nullptr;
    ZTBGColorButton* cancelButton = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpWindow();
    void showError(const QString& text);
    void stopDriveIfMounted();

    bool isAccountLocked_ = false;
    bool setUp_ = false;
};
