/*
 * Holds the current transfer window behind a mutex. current() returns a shared copy, so a caller's
 * window stays alive if setCurrent() replaces it meanwhile; callers must check for null.
 */
#include "drive/volume/ZTTaskManagerWC.h"

#include <mutex>

namespace {

std::mutex& windowMutex() {
    static std::mutex m;  // leaf: guards currentWindow()
    return m;
}

std::shared_ptr<ZTTaskManagerWC>& currentWindow() {
    static std::shared_ptr<ZTTaskManagerWC> window;
    return window;
}

}  // namespace

std::shared_ptr<ZTTaskManagerWC> ZTTaskManagerWC::current() {
    std::lock_guard l(windowMutex());
    return currentWindow();
}

void ZTTaskManagerWC::setCurrent(std::shared_ptr<ZTTaskManagerWC> window) {
    std::lock_guard l(windowMutex());
    currentWindow() = std::move(window);
}
