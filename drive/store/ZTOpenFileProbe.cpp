/*
 * Finds open files by reading the descriptor links under /proc. refresh() scans the numbered
 * processes and stores the paths as one text, which containsDisplayPath() searches later;
 * isOpenHere() bypasses that text and reads this process's own links. The scan finishes before the
 * mutex is taken, so readers wait only for the swap of the text.
 */
#include "drive/store/ZTOpenFileProbe.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <limits.h>
#include <unistd.h>

namespace zt {

ZTOpenFileProbe& ZTOpenFileProbe::shared() {
    static ZTOpenFileProbe probe;
    return probe;
}

QString ZTOpenFileProbe::openFilesBelow(const QString& mountPoint) {
    QString base = QDir::cleanPath(mountPoint);
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) return {};
    // The closing slash keeps neighbours out: with "/mnt/a" as mount point, "/mnt/a/x" matches and
    // "/mnt/ab/x" does not.
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    static const QString kDeleted = QStringLiteral(" (deleted)");
    // A set, because several descriptors or processes may hold the same file.
    QSet<QString> found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric) continue;
        const QString fdDir = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        // Processes of other users answer no entries.
        const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            char target[PATH_MAX];
            const QByteArray link = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
            const ssize_t n = ::readlink(link.constData(), target, sizeof target);
            // A process or descriptor that vanished during the scan gives -1. A result that fills
            // the buffer may be cut short, so it is dropped too.
            if (n <= 0 || size_t(n) >= sizeof target) continue;
            QString path = QFile::decodeName(QByteArray(target, int(n)));
            if (path.endsWith(kDeleted)) continue;  // unlinked: no document any more
            if (path.startsWith(base) && path.size() > base.size()) found.insert(path);
        }
    }
    QStringList lines(found.begin(), found.end());
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

bool ZTOpenFileProbe::isOpenHere(const QString& path) {
    if (path.isEmpty()) return false;
    // Compared byte for byte with the link's target. cleanPath() does not resolve symbolic links,
    // so a path that runs through one does not match.
    const QByteArray wanted = QFile::encodeName(QDir::cleanPath(path));
    const QString fdDir = QStringLiteral("/proc/self/fd");
    for (const QString& fd : QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char target[PATH_MAX];
        const QByteArray link = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (n > 0 && size_t(n) < sizeof target && QByteArray(target, int(n)) == wanted) return true;
    }
    return false;
}

void ZTOpenFileProbe::refresh(const QString& mountPoint) { setOpenFiles(openFilesBelow(mountPoint)); }

void ZTOpenFileProbe::setOpenFiles(const QString& text) {
    // Composed once here, outside the lock, so a lookup has to normalize only its own argument.
    const QString composed = text.normalized(QString::NormalizationForm_C);
    std::lock_guard l(mutex_);
    openFiles_ = composed;
}

QString ZTOpenFileProbe::openFiles() const {
    std::lock_guard l(mutex_);
    return openFiles_;
}

bool ZTOpenFileProbe::containsDisplayPath(const QString& displayPath) const {
    if (displayPath.isEmpty()) return false;
    const QString wanted = displayPath.normalized(QString::NormalizationForm_C);
    std::lock_guard l(mutex_);
    return !openFiles_.isEmpty() && openFiles_.contains(wanted);
}

}  // namespace zt
