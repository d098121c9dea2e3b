#pragma once
// The server-settings window: address and port, checked for form, probed,
// stored ("ServerID", "AuthportNew"), then the version check hands over to
// the sign-in window or to the update prompt. While `necessary` (start-up
// without a usable server), leaving without a working server quits the app.
//
// A probe in flight takes no second Confirm: one probe, one hand-over.

#include <QPointer>
#include <QWidget>
#include <functional>

class QFrame;
class QLabel;
class ZTCancelButton;
class ZTConfirmButton;
class ZTServerSettingTextField;

// The update prompt's side: the updates work implements it.
class showUpdateVersionWindowDelegate {
public:
    virtual ~showUpdateVersionWindowDelegate() = default;
    virtual void showUpdateVersionWindow(bool fromServerSetting) = 0;
};

class ServerSettingWindowController : public QWidget {
    Q_OBJECT
public:
    explicit ServerSettingWindowController(QWidget* parent = nullptr);
    ~ServerSettingWindowController() override;

    void showServerSettingWindowWithCode(int code);
    void showMessageWithErrorLocalizedDescription(const QString& text);
    // From any thread (the update download's failure).
    void DisplayServerSettingWindow(const QString& text);
    void performDisappear();
    void performConfirm();
    void performCancel();

    bool necessary() const { return necessary_; }
    void setNecessary(bool necessary) { necessary_ = necessary; }
    void setShowUpdateVersionDelegate(showUpdateVersionWindowDelegate* delegate) { updateDelegate_ = delegate; }

    // The input rules on their own.
    static bool inputsValid(const QString& address, const QString& port);
    // The address check; on failure *messageKey gets "InputDomainError" or "InputIPError".
    static bool checkAddress(const QString& address, QString* messageKey);
    static qint64 leadingInteger(const QString& text);

    bool isProbing() const { return probing_; }
    QString messageText() const;
    bool isMessageShown() const;
    bool isMessageError() const { return messageIsError_; }

    ZTServerSettingTextField* txtServerAddress = nullptr;
    ZTServerSettingTextField* txtAuthPort = nullptr;
    QLabel* txtMessage = nullptr;
    ZTConfirmButton* btnConfirm = nullptr;
    ZTCancelButton* btnCancel = nullptr;
    QFrame* boxServerAddress = nullptr;
    QFrame* boxAuthPort = nullptr;
    QFrame* boxFilePort = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void style();
    void fill();
    void refreshConfirmButton();
    void showMessage(const QString& text, bool isError);
    void showMessageWithCode(int code);
    void hideMessage();
    void afterProbe(int code, const QString& address, const QString& port);
    // POST without body to path on the stored server; true when any HTTP answer came.
    static bool pingStored(const QString& path);
    void setBoxBorder(QFrame* box, const QColor& colour);

    bool necessary_ = false;
    bool probing_ = false;
    bool messageIsError_ = false;
    showUpdateVersionWindowDelegate* updateDelegate_ = nullptr;
};
