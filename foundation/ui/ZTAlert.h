#pragma once
// The styled alert of both apps: a white window with the message, an optional
// informative text, an optional accessory view, an optional suppression check
// box and its buttons (one "确定" unless the caller adds others).
//
// Message and informative texts are plain text; the only rich text is the
// authenticate link, built here with its parts escaped.
//
// Run it modally with runModal() (returns kAlertFirstButtonReturn + the index
// of the button pressed), or window-modally with beginSheetModalForWindow().
// Escape and the window's close button answer as the escape button: the only
// button when there is one, else the one set with setEscapeButton(), else
// they do nothing. Alerts are made and run on the main thread only.

#include "foundation/ZTAlertPresenter.h"
#include "platform/core/Error.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;
class ZTAlertViewController;

class ZTAlert : public QDialog {
    Q_OBJECT
public:
    // The product name that prefixes the folder text of the conflict alert.
    static const QString kConflictFolderScheme;  // "Zentrove://"

    explicit ZTAlert(QWidget* parent = nullptr);
    ~ZTAlert() override;

    // --- Factories ---------------------------------------------------------

    // The error's description as message, its suggestion as informative text.
    static std::unique_ptr<ZTAlert> defaultZTAlertWithError(bool showsSuppressionButton, const zt::Error& error);
    // Both texts looked up in the default table; an empty informative key
    // gives no informative text. No check box.
    static std::unique_ptr<ZTAlert> defaultZTAlert(const QString& messageKey, const QString& informativeKey);
    // The error-code alert: message = the error's description looked up in
    // "ZTError"; accessory = ZTAlertViewController with the suggestion (default
    // table), the code line "(错误码：<codeError's description>)" looked up in
    // the default table, and its check box (always there; the flag has no effect).
    static std::unique_ptr<ZTAlert> defaultZTAlertWithErrorCode(bool showsSuppressionButton, const zt::Error& error,
                                                                const zt::Error& codeError);
    // The error alert with a "立即认证" link to url (the server's
    // authentication page) as accessory view.
    static std::unique_ptr<ZTAlert> authenticateAlertWithURL(const QString& url, bool showsSuppressionButton,
                                                             const zt::Error& error);
    // The edit-conflict alert for the conflict copy at path (a volume path
    // below the mount point: "/category/entry/…/name"); the check box is
    // always shown, the flag has no effect.
    static std::unique_ptr<ZTAlert> conflictAlertWithURL(const QString& path, bool showsSuppressionButton);
    // The platform's plain alert of an error (no styling): description,
    // suggestion and one "确定" button.
    static std::unique_ptr<ZTAlert> alertWithError(const zt::Error& error);

    // The conflict alert's folder text: "Zentrove://" followed by the path's
    // components from the entry folder up to, not including, the file name.
    static QString conflictFolderText(const QString& path);

    // --- Texts, buttons, accessory ----------------------------------------

    void setMessageText(const QString& text);
    QString messageText() const;
    void setInformativeText(const QString& text);  // empty hides it
    QString informativeText() const;

    QPushButton* addButtonWithTitle(const QString& title);
    QList<QPushButton*> buttons() const { return buttons_; }
    void setEscapeButton(QPushButton* button);

    void setShowsSuppressionButton(bool shows);
    bool showsSuppressionButton() const { return showsSuppression_; }
    QCheckBox* suppressionButton() const { return suppression_; }

    // The alert takes ownership of view; null removes the current one.
    void setAccessoryView(QWidget* view);
    QWidget* accessoryView() const { return accessory_; }

    // The accessory controller of the error-code alert, kept as long as the alert.
    ZTAlertViewController* viewController() const { return viewController_; }

    // The link of the authenticate alert, or empty.
    QUrl linkURL() const { return linkURL_; }

    // True when the alert's check box (the suppression box, or the accessory
    // controller's box) is ticked.
    bool isSuppressionChecked() const;

    // --- Running ------------------------------------------------------------

    // Shows the alert application-modally and returns the response code.
    int runModal();
    // Shows the alert modal to window only and returns at once; handler gets
    // the response code on the main thread. The alert is handed over: it is
    // deleted after the handler ran (or with window, before it is closed).
    static void beginSheetModalForWindow(std::unique_ptr<ZTAlert> alert, QWidget* window,
                                         std::function<void(int response, ZTAlert& alert)> handler);
    // The last response code (kAlertFirstButtonReturn until a button was pressed).
    int response() const { return response_; }

    // --- Links ----------------------------------------------------------------

    // Opens an http or https address in the default browser; other schemes
    // are refused (logged). Returns whether the address was handed on.
    static bool openURL(const QUrl& url);
    // Replaces the browser hand-off (tests); empty restores it.
    static void setURLOpener(std::function<void(const QUrl&)> opener);

    // Escape and the window's close button.
    void reject() override;

private:
    void ensureButton();
    void finishWith(int response);
    void applyCommonLook();

    QLabel* icon_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* informative_ = nullptr;
    QVBoxLayout* accessoryLayout_ = nullptr;
    QWidget* accessory_ = nullptr;
    QCheckBox* suppression_ = nullptr;
    QHBoxLayout* buttonRow_ = nullptr;
    QList<QPushButton*> buttons_;
    QPushButton* escapeButton_ = nullptr;
    ZTAlertViewController* viewController_ = nullptr;
    QUrl linkURL_;
    bool showsSuppression_ = false;
    int response_ = zt::kAlertFirstButtonReturn;
};
