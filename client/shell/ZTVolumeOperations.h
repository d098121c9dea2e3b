#pragma once
// The small volume operations of the client: the mounted volumes of the
// mount table (/proc/self/mountinfo, "\040" and friends unescaped), exact and
// substring matches, and a plain or forced detach.

#include <QString>
#include <QStringList>

class ZTVolumeOperations {
public:
    // Mount points of the table text (the mountinfo format), unescaped.
    static QStringList mountPointsOf(const QByteArray& mountinfo);
    static QStringList mountedVolumes();

    // A plain detach fails while files are open (EBUSY); a forced one does not.
    static void unmountVolume(const QString& path, bool force);
    // True when a mounted volume's path equals path exactly.
    static bool checkIfVolumeMounted(const QString& path);
    // Detaches every mounted volume whose path contains text; true when one went.
    static bool checkIfVolumeMountedAndUnmount(const QString& text, bool force);

    // What the drive needs of the system: /dev/fuse and fusermount3. Empty
    // when both are there, else what is missing.
    static QString missingFuseParts();
};
