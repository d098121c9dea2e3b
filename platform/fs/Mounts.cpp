#include "platform/fs/Mounts.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>

namespace zt::fs {

namespace {

const QString kFusermount = QStringLiteral("/usr/bin/fusermount3");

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
    if (umount2(target.toUtf8().constData(), MNT_FORCE) == 0 && !isMounted(target)) return true;
    // EBUSY with files open: the connection is aborted, the entry stays.
    if (!lazyDetach(target, error)) {
        log::line(QStringLiteral("force detach of %1 failed: %2")
                      .arg(target, error ? error->toString() : QString()));
        return !isMounted(target);
    }
    return !isMounted(target);
}

bool clearDeadMount(const QString& path, Error* error) {
    const QString target = mountTablePath(path);
    if (!isDeadMount(target)) return true;
    log::line(QStringLiteral("clearing dead mount at %1").arg(target));
    return lazyDetach(target, error) && !isDeadMount(target);
}

}  // namespace zt::fs
