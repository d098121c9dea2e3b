#pragma once
// The drive's volume as the client sees it: the mount point (the shared
// setting "ZTMountPath", as the drive service reads it) and whether it is
// mounted now (the mount table; the folder stays when unmounted). The
// default is the drive service's, ZTPathIndicator::pathForZentroveVolume().

#include <QString>

class ZTClientVolume {
public:
    static QString mountPath();
    static bool isMounted();
};
