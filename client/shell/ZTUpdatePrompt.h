#pragma once
// Where the update prompt plugs in. The routing calls
// showUpdateZTVersionWindow() when the server offers an update (at start-up
// with fromServerSetting false, from the server-settings window with true).
// Until an update prompt is installed the offer is logged and the route goes
// on as if there were none: sign-in, or leaving the server settings.

#include <functional>
#include <memory>

class ServerSettingWindowController;

class ZTUpdatePrompt {
public:
    virtual ~ZTUpdatePrompt() = default;
    // serverSetting: the window that asked (null at start-up); the prompt
    // calls its performDisappear() when the user declines, or
    // DisplayServerSettingWindow() when a download fails.
    virtual void showUpdateZTVersionWindow(bool fromServerSetting, ServerSettingWindowController* serverSetting,
                                           std::function<void()> continueWithoutUpdate) = 0;
};
