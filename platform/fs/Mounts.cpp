#include "platform/fs/Mounts.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::fs {

// /proc/mounts escapes space, tab, newline and backslash as \ooo.
QString unescapeMountField(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int v = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

namespace {

const QString kFusermount = QStringLiteral("/usr/bin/fusermount3");

bool lazyDetach(const QString& path, Error* error) {
    const QByteArray p = path.toUtf8();
    if (umount2(p.constData(), MNT_DETACH) == 0) return true;
    const int err = errno;
    if (err == EINVAL && !isMounted(path)) return true;  // went away meanwhile
    if (err == EPERM && QFileInfo::exists(kFusermount)) {
        QProcess proc;
        proc.start(kFusermount, {QStringLiteral("-u"), QStringLiteral("-z"), path});
        if (proc.waitForFinished(10000) && proc.exitStatus() == QProcess::NormalExit &&
            proc.exitCode() == 0)
            return true;
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
        setError(error, Error::posix(EPERM));
        return false;
    }
    setError(error, Error::posix(err));
    return false;
}

// The connection's number in the fuse control file system: the kernel's
// device number of the mount (major << 20 | minor), from /proc/self/mountinfo
// (reading it asks nothing of the file system); 0 when path is no mount.
quint64 connectionNumber(const QString& target) {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    quint64 found = 0;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // id parent major:minor root mount-point ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || unescapeMountField(fields[4]) != target) continue;
        const QList<QByteArray> device = fields[2].split(':');
        if (device.size() != 2) continue;
        bool okMajor = false, okMinor = false;
        const quint64 major = device[0].toULongLong(&okMajor), minor = device[1].toULongLong(&okMinor);
        if (okMajor && okMinor) found = (major << 20) | minor;  // the last one stacked there is visible
    }
    return found;
}

// Aborts a connection through the fuse control file system: its requests
// fail with ENOTCONN and the daemon's loop ends. The abort file belongs to
// the mounting user, so this works without root; false when the control
// file system is not mounted.
bool abortConnection(quint64 number) {
    if (!number) return false;
    const QByteArray file = QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(number).toUtf8();
    const int fd = ::open(file.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

}  // namespace

QString mountTablePath(const QString& path) {
    const QString abs = QDir::cleanPath(QDir(path).absolutePath());
    if (abs == QLatin1String("/")) return abs;
    const QFileInfo fi(abs);
    char resolved[PATH_MAX];
    const QByteArray parent = fi.path().toUtf8();
    if (!realpath(parent.constData(), resolved)) return abs;
    QString base = QString::fromUtf8(resolved);
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return base + fi.fileName();
}

bool isMounted(const QString& path) {
    QFile f(QStringLiteral("/proc/mounts"));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QString target = mountTablePath(path);
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 2 && unescapeMountField(fields[1]) == target) return true;
    }
    return false;
}

bool isDeadMount(const QString& path) {
    struct stat st {};
    if (stat(path.toUtf8().constData(), &st) == 0) return false;
    return errno == ENOTCONN && isMounted(path);
}

bool forceDetach(const QString& path, Error* error) {
    const QString target = mountTablePath(path);
    if (!isMounted(target)) return true;
    const quint64 connection = connectionNumber(target);  // gone from the table after the detach
    // Root: aborts the connection; EBUSY with files open, the entry stays.
    // Anyone else: EPERM.
    if (umount2(target.toUtf8().constData(), MNT_FORCE) == 0 && !isMounted(target)) return true;
    Error detachError;
    const bool detached = lazyDetach(target, &detachError);
    if (!detached) {
        log::line(QStringLiteral("force detach of %1 failed: %2").arg(target, detachError.toString()));
        setError(error, detachError);
    }
    // A lazy detach leaves the connection serving files still open; end it.
    abortConnection(connection);
    return !isMounted(target);
}

bool clearDeadMount(const QString& path, Error* error) {
    const QString target = mountTablePath(path);
    if (!isDeadMount(target)) return true;
    log::line(QStringLiteral("clearing dead mount at %1").arg(target));
    return lazyDetach(target, error) && !isDeadMount(target);
}

}  // namespace zt::fs
