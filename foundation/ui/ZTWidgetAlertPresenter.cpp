/*
 * Turns alert requests into ZTAlert dialogs and reports their outcome. present() queues the work
 * on the main queue, run() builds the alert with makeAlert() and blocks there until it is closed,
 * and the completion then receives the response.
 */
#include "foundation/ui/ZTWidgetAlertPresenter.h"

#include "platform/dispatch/Dispatch.h"

std::unique_ptr<ZTAlert> ZTWidgetAlertPresenter::makeAlert(const zt::AlertRequest& r) {
    using Kind = zt::AlertRequest::Kind;
    switch (r.kind) {
    case Kind::Error:
        return ZTAlert::defaultZTAlertWithError(r.showsSuppressionButton, r.error);
    case Kind::ErrorWithCode:
        return ZTAlert::defaultZTAlertWithErrorCode(r.showsSuppressionButton, r.error, r.codeError);
    case Kind::Plain:
        return ZTAlert::defaultZTAlert(r.messageKey, r.informativeKey);
    case Kind::Authenticate:
        return ZTAlert::authenticateAlertWithURL(r.url, r.showsSuppressionButton, r.error);
    // For this kind r.url carries the path of the conflict copy, not a web address.
    case Kind::Conflict:
        return ZTAlert::conflictAlertWithURL(r.url, r.showsSuppressionButton);
    case Kind::System:
        return ZTAlert::alertWithError(r.error);
    case Kind::Question: {
        auto alert = std::make_unique<ZTAlert>();
        alert->setMessageText(r.message);
        alert->setInformativeText(r.informative);
        // The list order sets the response codes, first to last. With several buttons Escape does
        // nothing, as none is named here; with an empty list runModal() adds the confirming one.
        for (const QString& b : r.buttons) alert->addButtonWithTitle(b);
        return alert;
    }
    }
    return ZTAlert::alertWithError(r.error);
}

zt::AlertResponse ZTWidgetAlertPresenter::run(const zt::AlertRequest& request) {
    std::unique_ptr<ZTAlert> alert = makeAlert(request);
    zt::AlertResponse response;
    // runModal() raises and activates the alert, which brings the app to the front.
    response.response = alert->runModal();
    // Must be read before the alert is destroyed at the end of this function.
    response.suppressionChecked = alert->isSuppressionChecked();
    return response;
}

void ZTWidgetAlertPresenter::present(zt::AlertRequest request, zt::AlertCompletion completion) {
    zt::dispatch::mainQueue().async([request = std::move(request), completion = std::move(completion)] {
        const zt::AlertResponse response = run(request);
        if (completion) completion(response);
    });
}
