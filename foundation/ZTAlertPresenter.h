#pragma once
// How code without widgets shows a styled alert: it describes the alert in an
// AlertRequest and hands it to the process-wide presenter, which queues it on
// the main queue and returns at once. The completion runs on the main thread
// after the user has closed the alert, with the button pressed and the state
// of the suppression check box. The alert is raised and activated when it
// runs, which brings the app to the front.
//
// The apps install the widget presenter (foundation/ui/ZTWidgetAlertPresenter.h);
// tests install RecordingAlertPresenter. Until one is installed, alerts are
// written to the log and completed with the first-button answer.

#include "platform/core/Error.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace zt {

// Response codes of a modal run.
enum AlertResponseCode : int {
    kAlertFirstButtonReturn = 1000,   // the single "确定" button
    kAlertSecondButtonReturn = 1001,
    kAlertThirdButtonReturn = 1002,
};

struct AlertRequest {
    enum class Kind {
        Error,          // description as message, suggestion as informative text
        ErrorWithCode,  // message from "ZTError", code line and check box below
        Plain,          // message key and informative key from the default table
        Authenticate,   // error alert with the "立即认证" link to url
        Conflict,       // edit-conflict alert for the conflict copy at url (a volume path)
        System,         // the platform's plain alert of an error, one "确定" button
        Question,       // plain alert: message, informative text and buttons as given (texts shown as they are)
    };

    Kind kind = Kind::Error;
    Error error;                   // Error, ErrorWithCode, Authenticate, System
    Error codeError;               // ErrorWithCode: its description is the code text
    QString messageKey;            // Plain
    QString informativeKey;        // Plain; empty = no informative text
    QString url;                   // Authenticate: the link; Conflict: the copy's path
    QString message;               // Question
    QString informative;           // Question
    QStringList buttons;           // Question: first = kAlertFirstButtonReturn
    bool showsSuppressionButton = false;

    static AlertRequest errorAlert(const Error& error, bool showsSuppressionButton = false);
    static AlertRequest errorCodeAlert(const Error& error, const Error& codeError,
                                       bool showsSuppressionButton = false);
    static AlertRequest plainAlert(const QString& messageKey, const QString& informativeKey = {});
    static AlertRequest authenticateAlert(const QString& url, const Error& error,
                                          bool showsSuppressionButton = false);
    static AlertRequest conflictAlert(const QString& conflictPath, bool showsSuppressionButton = false);
    static AlertRequest systemAlert(const Error& error);
    static AlertRequest questionAlert(const QString& message, const QString& informative, const QStringList& buttons);
};

struct AlertResponse {
    int response = kAlertFirstButtonReturn;
    bool suppressionChecked = false;  // the check box was ticked when the alert closed
};

using AlertCompletion = std::function<void(const AlertResponse&)>;

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Queues the alert on the main queue and returns at once, from any thread.
    // completion (may be empty) runs on the main thread once the alert closed.
    virtual void present(AlertRequest request, AlertCompletion completion = {}) = 0;
};

// The process-wide presenter; never null.
std::shared_ptr<AlertPresenter> alertPresenter();
// Installs a presenter (null = back to the logging default). Returns the previous one.
std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

// Shorthand for alertPresenter()->present(...).
void presentAlert(AlertRequest request, AlertCompletion completion = {});

// Test double: records every request and completes it on the main queue with
// the scripted response (first button, box not ticked, unless set).
class RecordingAlertPresenter : public AlertPresenter {
public:
    void present(AlertRequest request, AlertCompletion completion = {}) override;

    void setResponse(const AlertResponse& response);
    QList<AlertRequest> requests() const;
    int count() const;
    void clear();

private:
    mutable std::mutex mutex_;
    QList<AlertRequest> requests_;
    AlertResponse response_;
};

}  // namespace zt
