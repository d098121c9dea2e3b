#pragma once
// The second-factor window: where the code went, a countdown before a new
// code may be asked for, and the sign-in completed with the code. The
// countdown timer belongs to the controller: it stops on success, on leaving
// and with the controller.

#include "platform/core/Error.h"

#include <QPointer>
#include <QWidget>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
#include "client/signin/ZTChangePasswordController.h"
class ZTVerifyButton;

class LoginVerifyWindowController : public QWidget {
    Q_OBJECT
public:
    explicit LoginVerifyWindowController(QWidget* parent = nullptr);
    ~LoginVerifyWindowController() override;

    void getVcode();
    void verifyVcode();
    void closeVerifyWindow();
    void setTime(qint64 seconds);

    // The process-wide wrong-code counter.
    static int& wrongCodeCount();
    bool isCountingDown() const;

    QLabel* title = nullptr;
    QLabel* phoneNumberTextView = nullptr;
    QLineEdit* verificationCodeTextField = nullptr;
    QPushButton* getVCodeButton = nullptr;
    ZTVerifyButton* verifyButton = nullptr;
    QLabel* errorMessageTextField = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initialUI();
    void showAddress();
    void showError(const zt::Error& error);
    void showMessage(const QString& text, bool bringForward = true);
    void hideMessage();
    void stopTimer();

    QTimer* timer_ = nullptr;
    qint64 counter_ = 0;
    QPointer<ZTChangePasswordController> changePassword_;
};
