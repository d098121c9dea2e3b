/*
 * Hands URLs, files and folders to the desktop. openURL() and openPath() check and normalize their
 * argument, then openArgument() starts the program named by openerProgram() with it.
 * revealInFileManager() first asks the file manager over D-Bus and falls back to openPath() on the
 * parent folder. An override set with setOpenerProgram() is shared by the whole process and
 * guarded by a mutex.
 */
#include "platform/workspace/DesktopOpen.h"

#include "platform/log/Log.h"
#include "platform/workspace/Process.h"

#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <mutex>

namespace zt::workspace {

namespace {

constexpr int kShowItemsTimeoutMs = 5000;  // then the folder is opened instead

std::mutex openerMutex;
QString openerOverride;  // guarded by openerMutex

bool openArgument(const QString& argument, Error* error) {
    const QString opener = openerProgram();
    if (opener.isEmpty()) {
        log::line(QStringLiteral("workspace: no xdg-open to open %1").arg(log::redactSecrets(argument)));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOENT, QStringLiteral("xdg-open is not installed")));
        return false;
    }
    Error startError;
    if (!startDetached(opener, {argument}, nullptr, &startError)) {
        log::line(QStringLiteral("workspace: opening %1 failed: %2")
                      .arg(log::redactSecrets(argument), startError.toString()));
        setError(error, startError);
        return false;
    }
    return true;
}

}  // namespace

// The lock covers the override only, not the search for the program. That search runs on each call
// without an override, so an opener installed later is found; the result is empty when there is
// none.
QString openerProgram() {
    {
        std::lock_guard lock(openerMutex);
        if (!openerOverride.isEmpty()) return openerOverride;
    }
    return QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
}

// An empty path brings the search for xdg-open back.
void setOpenerProgram(const QString& absolutePath) {
    std::lock_guard lock(openerMutex);
    openerOverride = absolutePath;
}

bool openURL(const QUrl& url, Error* error) {
    // A valid absolute URL prints as "scheme:…", so it can never be taken
    // for an option of the opener.
    if (!url.isValid() || url.isRelative() || url.scheme().isEmpty()) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("not an absolute URL")));
        return false;
    }
    return openArgument(url.toString(QUrl::FullyEncoded), error);
}

bool openPath(const QString& absolutePath, Error* error) {
    // A zero character would end the path early where it becomes a C string, and another file
    // would be opened.
    if (!QDir::isAbsolutePath(absolutePath) || absolutePath.contains(QChar(0))) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("not an absolute path")));
        return false;
    }
    return openArgument(QDir::cleanPath(absolutePath), error);
}

bool revealInFileManager(const QStringList& absolutePaths, Error* error) {
    return revealInFileManager(absolutePaths, QDBusConnection::sessionBus(), error);
}

bool revealInFileManager(const QStringList& absolutePaths, QDBusConnection connection, Error* error) {
    QStringList uris;
    for (const QString& path : absolutePaths) {
        // One bad path refuses the whole list before anything is sent to the file manager.
        if (!QDir::isAbsolutePath(path) || path.contains(QChar(0))) {
            setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("not an absolute path")));
            return false;
        }
        uris.append(QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded));
    }
    if (uris.isEmpty()) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("nothing to reveal")));
        return false;
    }

    if (connection.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // ShowItems takes the URIs and a startup ID, so the second argument must be there to match
        // its signature.
        call << uris << QString();
        // Blocks the calling thread until the reply or the timeout; an error reply and a timeout
        // both lead to the fallback.
        const QDBusMessage reply = connection.call(call, QDBus::Block, kShowItemsTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) return true;
        log::line(QStringLiteral("workspace: file manager did not show items (%1); opening the folder")
                      .arg(reply.errorName()));
    }
    // Only the first path counts here. cleanPath() drops a trailing slash, so "/data/in/" opens
    // "/data"; without it absolutePath() would give "/data/in".
    return openPath(QFileInfo(QDir::cleanPath(absolutePaths.front())).absolutePath(), error);
}

}  // namespace zt::workspace
