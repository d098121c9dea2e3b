/*
 * Works out the mount point afresh at each call and looks it up in the mount table, so a changed
 * setting takes effect without a restart.
 */
#include "client/signin/ZTClientVolume.h"

#include "foundation/ZTPathIndicator.h"
#include "platform/defaults/Defaults.h"
#include "platform/fs/Mounts.h"

QString ZTClientVolume::mountPath() {
    zt::Defaults::shared().synchronize();
    const QString stored = zt::Defaults::shared().string(QStringLiteral("ZTMountPath"));
    return stored.isEmpty() ? ZTPathIndicator::pathForZentroveVolume() : stored;
}

bool ZTClientVolume::isMounted() { return zt::fs::isMounted(mountPath()); }
