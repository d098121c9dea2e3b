#include "foundation/ZTAlertPresenter.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

namespace zt {

AlertRequest AlertRequest::errorAlert(const Error& error, bool showsSuppressionButton) {
    AlertRequest r;
    r.kind = Kind::Error;
    r.error = error;
    r.showsSuppressionButton = showsSuppressionButton;
    return r;
}

AlertRequest AlertRequest::errorCodeAlert(const Error& error, const Error& codeError,
                                          bool showsSuppressionButton) {
    AlertRequest r;
    r.kind = Kind::ErrorWithCode;
    r.error = error;
    r.codeError = codeError;
    r.showsSuppressionButton = showsSuppressionButton;
    return r;
}

AlertRequest AlertRequest::questionAlert(const QString& message, const QString& informative,
                                         const QStringList& buttons) {
    AlertRequest r;
    r.kind = Kind::Question;
    r.message = message;
    r.informative = informative;
    r.buttons = buttons;
    return r;
}

AlertRequest AlertRequest::plainAlert(const QString& messageKey, const QString& informativeKey) {
    AlertRequest r;
    r.kind = Kind::Plain;
    r.messageKey = messageKey;
    r.informativeKey = informativeKey;
    return r;
}

AlertRequest AlertRequest::authenticateAlert(const QString& url, const Error& error,
                                             bool showsSuppressionButton) {
    AlertRequest r;
    r.kind = Kind::Authenticate;
    r.url = url;
    r.error = error;
    r.showsSuppressionButton = showsSuppressionButton;
    return r;
}

// The path travels in url, the field that Authenticate uses for its link, so a reader of url must
// look at kind first.
AlertRequest AlertRequest::conflictAlert(const QString& conflictPath, bool showsSuppressionButton) {
    AlertRequest r;
    r.kind = Kind::Conflict;
    r.url = conflictPath;
    r.showsSuppressionButton = showsSuppressionButton;
    return r;
}

AlertRequest AlertRequest::systemAlert(const Error& error) {
    AlertRequest r;
    r.kind = Kind::System;
    r.error = error;
    return r;
}

namespace {

// Used until an app installs its presenter: the alert goes to the log.
class LoggingAlertPresenter : public AlertPresenter {
public:
    void present(AlertRequest request, AlertCompletion completion) override {
        const QString text = request.kind == AlertRequest::Kind::Plain
                                 ? request.messageKey
                                 : request.kind == AlertRequest::Kind::Conflict ? request.url
                                                                                 : request.error.toString();
        log::line(QStringLiteral("alert (no presenter): %1").arg(text));
        // Calling an empty std::function throws, so an omitted completion has to be skipped.
        if (completion) {
            // Queued instead of called directly, as the interface promises the main thread
            // whatever thread present was called from. The default response is the first button,
            // 1000, with the box not ticked.
            dispatch::mainQueue().async([completion] { completion(AlertResponse{}); });
        }
    }
};

// Guards the pointer gPresenter, not the calls made on the presenter it points to.
std::mutex gPresenterMutex;
std::shared_ptr<AlertPresenter> gPresenter;

std::shared_ptr<AlertPresenter> currentPresenter() {
    std::lock_guard lock(gPresenterMutex);
    // Null means either that nothing was installed yet or that null was installed; both end here,
    // which is why callers never receive null.
    if (!gPresenter) gPresenter = std::make_shared<LoggingAlertPresenter>();
    return gPresenter;
}

}  // namespace

std::shared_ptr<AlertPresenter> alertPresenter() { return currentPresenter(); }

// The result is null when nothing was installed and no alert has needed the default yet. Passing
// that null back in later restores the logging default, so a test can save and restore without a
// special case.
std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    std::lock_guard lock(gPresenterMutex);
    std::shared_ptr<AlertPresenter> previous = std::move(gPresenter);
    gPresenter = std::move(presenter);
    return previous;
}

void presentAlert(AlertRequest request, AlertCompletion completion) {
    // Holds the presenter for the duration of the call even if it is replaced meanwhile.
    currentPresenter()->present(std::move(request), std::move(completion));
}

void RecordingAlertPresenter::present(AlertRequest request, AlertCompletion completion) {
    // The answer is copied out under the lock, so a later setResponse does not change the answer
    // of a request already recorded.
    AlertResponse response;
    {
        std::lock_guard lock(mutex_);
        requests_.append(request);
        response = response_;
    }
    if (completion) {
        dispatch::mainQueue().async([completion, response] { completion(response); });
    }
}

void RecordingAlertPresenter::setResponse(const AlertResponse& response) {
    std::lock_guard lock(mutex_);
    response_ = response;
}

// Returns a copy, which the caller can walk without the lock while further alerts are recorded.
QList<AlertRequest> RecordingAlertPresenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int RecordingAlertPresenter::count() const {
    std::lock_guard lock(mutex_);
    return int(requests_.size());
}

// Forgets the requests but keeps the scripted response.
void RecordingAlertPresenter::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace zt
