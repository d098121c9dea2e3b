#pragma once
// Shared fixtures for the tests.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zt::test {

// Pumps the main thread's event loop until pred holds or timeout passes.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Pumps the main loop until pred holds, waking on the mount table's change
// events (POLLPRI on /proc/self/mounts) rather than polling with sleeps.
inline bool waitForMountTable(const std::function<bool()>& pred, int timeoutMs) {
    const int fd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    QDeadlineTimer deadline(timeoutMs);
    bool ok = pred();
    while (!ok && !deadline.hasExpired()) {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::lseek(fd, 0, SEEK_SET);
        struct pollfd p = {fd, POLLPRI, 0};
        ::poll(&p, 1, int(qMin<qint64>(deadline.remainingTime(), 1000)));
        QCoreApplication::processEvents();
        ok = pred();
    }
    ::close(fd);
    return ok;
}

// Path of a resource in the source tree's resources/ folder.
inline QString resourcePath(const QString& relative) {
    return QString::fromLocal8Bit(qgetenv("ZT_RESOURCES_DIR")) + QLatin1Char('/') + relative;
}

}  // namespace zt::test
