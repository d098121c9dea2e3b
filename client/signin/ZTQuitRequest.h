#pragma once
// The client's single quit path as the sign-in windows reach it: every
// "terminate the app" of a window calls request(). The shell installs its
// own handler; without one the application quits.

#include <functional>

class ZTQuitRequest {
public:
    static void request();
    // Returns the previous handler; empty = QCoreApplication::quit.
    static std::function<void()> setHandler(std::function<void()> handler);
    // Times request() was called (tests).
    static int count();
};
