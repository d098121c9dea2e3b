/*
 * Reads the kernel's mount table for the calling process and detaches volumes picked by exact path
 * or by a piece of their path. The table is read afresh on each query and nothing is cached, so a
 * check made after a detach sees its effect.
 */
#include "client/shell/ZTVolumeOperations.h"

#include "platform/fs/Mounts.h"
#include "platform/log/Log.h"
#include "platform/workspace/Process.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString kFusermount = QStringLiteral("/usr/bin/fusermount3");

}  // namespace

QStringList ZTVolumeOperations::mountPointsOf(const QByteArray& mountinfo) {
    QStringList points;
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The mount point is the fifth space-separated field of a mountinfo line. The empty piece
        // after the last newline has one field and is dropped here.
        if (fields.size() < 5) continue;
        points.push_back(zt::fs::unescapeMountField(fields[4]));
    }
    return points;
}

QStringList ZTVolumeOperations::mountedVolumes() {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return mountPointsOf(f.readAll());
}

void ZTVolumeOperations::unmountVolume(const QString& path, bool force) {
    if (force) {
        zt::Error e;
        if (!zt::fs::forceDetach(path, &e)) zt::log::line(QStringLiteral("detach of %1 failed: %2").arg(path, e.toString()));
        return;
    }
    // Root can call umount2 directly; other users need the fusermount3 helper, which detaches FUSE
    // mounts on their behalf.
    if (::geteuid() == 0) {
        if (::umount2(QFile::encodeName(path).constData(), 0) != 0)
            zt::log::line(QStringLiteral("unmount of %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    zt::workspace::runProgram(kFusermount, {QStringLiteral("-u"), path}, std::chrono::seconds(30));
}

bool ZTVolumeOperations::checkIfVolumeMounted(const QString& path) { return mountedVolumes().contains(path); }

bool ZTVolumeOperations::checkIfVolumeMountedAndUnmount(const QString& text, bool force) {
    bool any = false;
    for (const QString& point : mountedVolumes()) {
        if (!point.contains(text)) continue;
        unmountVolume(point, force);
        // unmountVolume returns no result, so the table is read again. A point that is still
        // listed, for instance because it was busy, does not count as detached.
        any = any || !checkIfVolumeMounted(point);
    }
    return any;
}

QString ZTVolumeOperations::missingFuseParts() {
    QStringList missing;
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) missing << QStringLiteral("/dev/fuse");
    if (!QFileInfo(kFusermount).isExecutable()) missing << kFusermount;
    return missing.join(QStringLiteral(", "));
}
