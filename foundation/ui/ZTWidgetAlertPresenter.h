#pragma once
// The alert presenter of the apps: each request is queued on the main queue,
// where the styled alert is built and run modally; the caller never waits.
// The completion then runs on the main thread with the button and the state
// of the alert's check box.

#include "foundation/ZTAlertPresenter.h"
#include "foundation/ui/ZTAlert.h"

#include <memory>

class ZTWidgetAlertPresenter : public zt::AlertPresenter {
public:
    void present(zt::AlertRequest request, zt::AlertCompletion completion = {}) override;

    // The alert a request describes. Main thread only.
    static std::unique_ptr<ZTAlert> makeAlert(const zt::AlertRequest& request);
    // Builds and runs the alert of request modally on the main thread and
    // returns how it was closed.
    static zt::AlertResponse run(const zt::AlertRequest& request);
};
