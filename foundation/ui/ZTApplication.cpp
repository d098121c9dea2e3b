#include "foundation/ui/ZTApplication.h"

#include "foundation/ZTCrashReporter.h"
#include "foundation/ui/Theme.h"
#include "foundation/ui/ZTWidgetAlertPresenter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

ZTApplication::ZTApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Quitting is decided by the apps (menu-bar app, background service), not
    // by the last window closing.
    setQuitOnLastWindowClosed(false);
    previousPresenter_ = setUpProcess(&fontFamilies_);
}

ZTApplication::~ZTApplication() { zt::setAlertPresenter(std::move(previousPresenter_)); }

std::shared_ptr<zt::AlertPresenter> ZTApplication::setUpProcess(QStringList* fontFamilies) {
    if (!zt::dispatch::isMainThread()) {
        zt::log::line(QStringLiteral("application: set up off the main thread"));
    }
    // Crash reports for uncaught exceptions and fatal signals; installing
    // again (an app that did so before constructing this) changes nothing.
    InstallUncaughtExceptionHandler();
    InstallSignalHandler();
    const QStringList families = Theme::registerFonts();
    if (!Theme::isFontInstalled()) {
        zt::log::line(QStringLiteral("application: font family %1 not available; using the system font")
                          .arg(Theme::kFontFamily));
    }
    if (fontFamilies) *fontFamilies = families;
    return zt::setAlertPresenter(std::make_shared<ZTWidgetAlertPresenter>());
}
