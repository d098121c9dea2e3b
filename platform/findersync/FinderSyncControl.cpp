/*
 * Keeps the enabled state purely as the presence of a regular file at flagPath_, with nothing
 * cached, so each isEnabled() call reads the disk. enable() creates that file, while disable()
 * unlinks it and then signals the running instances through terminateRunning().
 */
#include "platform/findersync/FinderSyncControl.h"

#include "platform/log/Log.h"
#include "platform/workspace/ProgramIdentity.h"
#include "platform/workspace/RunningPrograms.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zt::findersync {

QString FinderSyncControl::defaultFlagPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Zentrove/ZTFinderSync.enabled");
}

FinderSyncControl::FinderSyncControl(QString flagPath) : flagPath_(std::move(flagPath)) {}

bool FinderSyncControl::isEnabled() const { return QFileInfo(flagPath_).isFile(); }

bool FinderSyncControl::enable(Error* error) {
    const QString folder = QFileInfo(flagPath_).absolutePath();
    if (!QDir().mkpath(folder)) {
        log::line(QStringLiteral("findersync: cannot create %1").arg(folder));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO, QStringLiteral("cannot create the data folder")));
        return false;
    }
    // Without O_EXCL or O_TRUNC an existing flag is simply opened, so enabling twice succeeds.
    // Nothing is written, as only the file's presence counts.
    const int fd = ::open(QFile::encodeName(flagPath_).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved first, because the log call below may overwrite errno.
        const int err = errno;
        log::line(QStringLiteral("findersync: cannot enable the extension: %1").arg(QString::fromLocal8Bit(strerror(err))));
        setError(error, Error::posix(err));
        return false;
    }
    ::close(fd);
    return true;
}

bool FinderSyncControl::disable(Error* error) {
    bool ok = true;
    // ENOENT counts as success: the flag is already gone, so disabling twice is no error.
    if (::unlink(QFile::encodeName(flagPath_).constData()) != 0 && errno != ENOENT) {
        const int err = errno;
        log::line(QStringLiteral("findersync: cannot disable the extension: %1").arg(QString::fromLocal8Bit(strerror(err))));
        setError(error, Error::posix(err));
        ok = false;
    }
    // Comes after the unlink, so an instance starting from now on already finds the flag cleared.
    terminateRunning();
    return ok;
}

int FinderSyncControl::terminateRunning() {
    int count = 0;
    for (const workspace::RunningProgram& p : workspace::findRunningPrograms(workspace::kFinderSyncExecutable)) {
        // The caller may itself be an instance of that program and must not signal itself.
        if (p.pid == ::getpid()) continue;
        if (workspace::terminate(p)) ++count;
    }
    return count;
}

}  // namespace zt::findersync
