#pragma once
// The application object of both apps: a QApplication on the process's main
// thread, which is the thread of the dispatch layer's main queue. At
// construction it installs the crash reporter (foundation/ZTCrashReporter.h),
// registers the theme fonts and installs the widget alert presenter; the
// previous presenter is put back when it is destroyed.

#include "foundation/ZTAlertPresenter.h"

#include <QApplication>
#include <QStringList>
#include <memory>

class ZTApplication : public QApplication {
    Q_OBJECT
public:
    // Must be called on the main thread, before any main-queue task is queued.
    ZTApplication(int& argc, char** argv);
    ~ZTApplication() override;

    // The theme fonts registered at start (empty when the font file is missing).
    QStringList registeredFontFamilies() const { return fontFamilies_; }

    // What the constructor sets up beyond the QApplication itself; callable
    // on its own where the application object exists already (tests). Returns
    // the presenter that was installed before.
    static std::shared_ptr<zt::AlertPresenter> setUpProcess(QStringList* fontFamilies = nullptr);

private:
    QStringList fontFamilies_;
    std::shared_ptr<zt::AlertPresenter> previousPresenter_;
};
