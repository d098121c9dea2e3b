#pragma once
// Shared locations of both apps and the names of the drive's category folders.
// Computing a path creates nothing; folders appear when something below them
// is created together with its parents.

#include <QString>

class ZTPathIndicator {
public:
    // $XDG_DATA_HOME, else ~/.local/share. Both apps resolve the same folder;
    // there is no sandbox container on Linux, so the fixed form is the same.
    static QString applicationSupportDirectory();
    static QString applicationSupportDirectoryFixed();

    // The data folder: applicationSupportDirectory() + "/Zentrove".
    static QString pathForApplicationSupport();
    // The session record "zentrove.globe".
    static QString pathForGlobeInformation();
    // The per-user clear-cache flags "clearCache.plist".
    static QString pathForclearCachePlist();
    // Folder of the item stores ("COREDATA"), one "<identifier>.sqlite" each.
    static QString pathForCoreDataStorage();
    // Root of the per-user cache folders ("BACKUP"), one per identifier.
    static QString pathForBackup();
    // File of the download-information store ("download.info").
    static QString pathForDownloadFileInformation();
    // The bundle resource "<name>.momd"; empty when missing.
    static QString pathForCoreDataModel(const QString& name);
    // The default mount point, ~/Zentrove ($HOME/Zentrove).
    static QString pathForZentroveVolume();

    // Top-level folder name of a document-space type 1..7; empty for any other.
    static QString categoryNameWithType(unsigned type);
};
