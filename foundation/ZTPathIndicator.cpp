/*
 * Builds every location from two roots, without touching the disk. The data folder hangs off the
 * XDG data home, and the session record, cache flags, item stores, backups and download
 * information are each one name below it, so a change in applicationSupportDirectoryFixed() moves
 * them all together. The mount point comes straight from the home folder and ignores
 * XDG_DATA_HOME, while the Core Data model is looked up in the bundle.
 */
#include "foundation/ZTPathIndicator.h"

#include "platform/bundle/Bundle.h"

#include <QDir>

namespace {

// Name of the data folder below the XDG data home, the same in every program.
const QString kDataFolderName = QStringLiteral("Zentrove");

// Adds the slash without cleaning the result, so base should come without a trailing one.
QString joined(const QString& base, const QString& name) {
    return base + QLatin1Char('/') + name;
}

}  // namespace

QString ZTPathIndicator::applicationSupportDirectory() {
    return applicationSupportDirectoryFixed();
}

QString ZTPathIndicator::applicationSupportDirectoryFixed() {
    // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    // An unset variable reads as empty and falls through to the home folder. Cleaning turns
    // "/data/" into "/data", so the backup folder becomes "/data/Zentrove/BACKUP" without a
    // doubled slash.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return QDir::cleanPath(xdg);
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.local/share"));
}

QString ZTPathIndicator::pathForApplicationSupport() {
    return joined(applicationSupportDirectory(), kDataFolderName);
}

QString ZTPathIndicator::pathForGlobeInformation() {
    return joined(pathForApplicationSupport(), QStringLiteral("zentrove.globe"));
}

QString ZTPathIndicator::pathForclearCachePlist() {
    return joined(pathForApplicationSupport(), QStringLiteral("clearCache.plist"));
}

QString ZTPathIndicator::pathForCoreDataStorage() {
    return joined(pathForApplicationSupport(), QStringLiteral("COREDATA"));
}

QString ZTPathIndicator::pathForBackup() {
    return joined(pathForApplicationSupport(), QStringLiteral("BACKUP"));
}

QString ZTPathIndicator::pathForDownloadFileInformation() {
    return joined(pathForApplicationSupport(), QStringLiteral("download.info"));
}

QString ZTPathIndicator::pathForCoreDataModel(const QString& name) {
    return zt::bundle::pathForResource(name, QStringLiteral("momd"));
}

QString ZTPathIndicator::pathForZentroveVolume() {
    // A normal user cannot create /Volumes; the home folder is theirs.
    return QDir::homePath() + QStringLiteral("/Zentrove");
}

// A negative number converted to unsigned becomes a huge value and ends in the default case, an
// empty name.
QString ZTPathIndicator::categoryNameWithType(unsigned type) {
    switch (type) {
    case 1: return QStringLiteral("MyDocuments.localized");
    case 2: return QStringLiteral("GroupDocuments.localized");
    case 3: return QStringLiteral("Libraries.localized");
    case 4: return QStringLiteral("SharedDocuments.localized");
    case 5: return QStringLiteral("ArchiveLibraries.localized");
    case 6: return QStringLiteral("ShareGroupDocuments.localized");
    case 7: return QStringLiteral("UnSyncCatalogs.localized");
    default: return {};
    }
}
