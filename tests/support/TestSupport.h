#pragma once
// Shared fixtures for the tests.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <functional>

namespace zt::test {

// Pumps the main thread's event loop until pred holds or timeout passes.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Path of a resource in the source tree's resources/ folder.
inline QString resourcePath(const QString& relative) {
    return QString::fromLocal8Bit(qgetenv("ZT_RESOURCES_DIR")) + QLatin1Char('/') + relative;
}

}  // namespace zt::test
