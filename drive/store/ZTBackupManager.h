#pragma once
// The cache folders of the signed-in user below one root:
//   <root>/persistent/cacheFile     backing files and folders of server items
//                                   and conflict copies
//   <root>/temporary                backing files and folders of local-only items
//   <root>/persistent/bitMapFolder  block bitmaps
//   <root>/recovered                entries kept aside after the item store
//                                   was replaced (made when first needed)
// The root is private to the user (mode 0700). The manager made last is the
// shared one; managers for the same root address the same folders.

#include "drive/store/ZTBackupFolder.h"

#include <QString>
#include <memory>

namespace zt {

class ZTBackupManager {
public:
    // Makes the manager of a root and makes it the shared one.
    static std::shared_ptr<ZTBackupManager> managerWithPath(const QString& rootPath);
    // The shared manager; nullptr before the first managerWithPath.
    static std::shared_ptr<ZTBackupManager> sharedManager();

    // The cache root of a session identifier: "$XDG_CACHE_HOME/Zentrove/<id>"
    // (~/.cache when unset). Empty for an identifier that is not one plain
    // name (empty, ".", "..", or holding "/" or NUL).
    static QString cacheRootForIdentifier(const QString& identifier);

    // Creates the root with its parents, then the three folders.
    explicit ZTBackupManager(const QString& rootPath);
    ZTBackupManager(const ZTBackupManager&) = delete;
    ZTBackupManager& operator=(const ZTBackupManager&) = delete;

    QString path() const { return path_; }
    ZTBackupFolderPtr persistentFolder() const { return persistent_; }
    ZTBackupFolderPtr temporaryFolder() const { return temporary_; }
    ZTBackupFolderPtr bitMapFolder() const { return bitMap_; }
    QString recoveredPath() const { return path_ + QStringLiteral("/recovered"); }

    // A new empty file for the key in the folder; empty when it could not be made.
    static QString renderFileWithKey(const QString& key, const ZTBackupFolderPtr& folder);
    // A new empty folder for the key in the folder; its path.
    static QString renderDirectoryWithKey(const QString& key, const ZTBackupFolderPtr& folder);

private:
    QString path_;
    ZTBackupFolderPtr persistent_;
    ZTBackupFolderPtr temporary_;
    ZTBackupFolderPtr bitMap_;
};

}  // namespace zt
