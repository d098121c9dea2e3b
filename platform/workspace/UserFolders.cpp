/*
 * Asks the xdg-user-dir helper for the folder and accepts just an absolute answer other than the
 * home folder, falling back to a fixed path under home otherwise.
 */
#include "platform/workspace/UserFolders.h"

#include "platform/workspace/Process.h"

#include <QDir>
#include <QStandardPaths>

namespace zt::workspace {

namespace {
constexpr std::chrono::milliseconds kUserDirTimeout{3000};  // a stuck helper gives the default
}

QString downloadsFolder() {
    // Cleaned like the answer below, so "/home/a/" and "/home/a" compare equal.
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString fallback = home + QStringLiteral("/Downloads");
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-user-dir"));
    if (tool.isEmpty()) return fallback;

    const ProcessResult run = runProgram(tool, {QStringLiteral("DOWNLOAD")}, kUserDirTimeout);
    if (!run.succeeded()) return fallback;
    const QString answer = QString::fromUtf8(run.standardOutput).trimmed();
    if (answer.isEmpty() || !QDir::isAbsolutePath(answer)) return fallback;
    const QString folder = QDir::cleanPath(answer);
    return folder == home ? fallback : folder;
}

}  // namespace zt::workspace
