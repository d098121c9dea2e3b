/*
 * Keeps the one process-wide windows object and supplies a default that only writes log lines.
 * Callers get a shared pointer, so the object they hold outlives a swap by setCurrent().
 */
#include "drive/volume/ZTServiceWindows.h"

#include "platform/log/Log.h"

#include <mutex>

namespace {

class LoggingWindows : public ZTServiceWindows {
public:
    void showDirctUploadPanel(const QStringList& paths) override {
        zt::log::line(QStringLiteral("windows: no direct-upload window in this build; %1 paths not shown")
                          .arg(paths.size()));
    }
    void showFileDetailsPanel(const QString& namePath) override {
        zt::log::line(QStringLiteral("windows: no file-details window in this build; %1 not shown").arg(namePath));
    }
};

std::mutex gMutex;  // guards gWindows
std::shared_ptr<ZTServiceWindows> gWindows;

}  // namespace

std::shared_ptr<ZTServiceWindows> ZTServiceWindows::current() {
    std::lock_guard l(gMutex);
    // The default is made on demand, which also covers the time after setCurrent(nullptr).
    if (!gWindows) gWindows = std::make_shared<LoggingWindows>();
    return gWindows;
}

std::shared_ptr<ZTServiceWindows> ZTServiceWindows::setCurrent(std::shared_ptr<ZTServiceWindows> windows) {
    std::lock_guard l(gMutex);
    // This is null when nothing was installed and current() has not yet made a default; handing
    // that null back later simply restores the default.
    std::shared_ptr<ZTServiceWindows> previous = std::move(gWindows);
    gWindows = std::move(windows);
    return previous;
}
