/*
 * Lays out one user's cache root on disk and hands out the folder objects that work in it. The
 * constructor builds the tree, managerWithPath publishes the result in a process-wide pointer, and
 * sharedManager gives out copies of that pointer. The render functions forward to whichever folder
 * they are given.
 */
#include "drive/store/ZTBackupManager.h"

#include "foundation/NSFileManager+Create.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <mutex>
#include <sys/stat.h>

namespace zt {

namespace {
std::mutex g_sharedMutex;  // leaf: guards g_shared
std::shared_ptr<ZTBackupManager> g_shared;
}  // namespace

std::shared_ptr<ZTBackupManager> ZTBackupManager::managerWithPath(const QString& rootPath) {
    // Built before the lock is taken, so the file system work of the constructor does not hold up
    // sharedManager. Code still holding the previous manager keeps it alive through its own
    // pointer.
    auto manager = std::make_shared<ZTBackupManager>(rootPath);
    std::lock_guard l(g_sharedMutex);
    g_shared = manager;
    return manager;
}

std::shared_ptr<ZTBackupManager> ZTBackupManager::sharedManager() {
    std::lock_guard l(g_sharedMutex);
    return g_shared;
}

QString ZTBackupManager::cacheRootForIdentifier(const QString& identifier) {
    // The identifier becomes a single path component: ".." would climb out of the backup folder
    // and "a/b" would nest inside it.
    if (identifier.isEmpty() || identifier == QLatin1String(".") || identifier == QLatin1String("..") ||
        identifier.contains(QLatin1Char('/')) || identifier.contains(QChar(0)))
        return {};
    // The backup folder of the data folder, not the XDG cache: it holds unsent
    // edits, which cache cleaners must not throw away.
    return QDir::cleanPath(ZTPathIndicator::pathForBackup()) + QLatin1Char('/') + identifier;
}

ZTBackupManager::ZTBackupManager(const QString& rootPath) : path_(QDir::cleanPath(rootPath)) {
    // Restricted before the subfolders are made, so they appear inside an already private root. A
    // failed chmod is logged and construction goes on.
    if (FileManagerCreate::createDirectoryIfNotExist(path_) &&
        ::chmod(QFile::encodeName(path_).constData(), 0700) != 0)
        log::line(QStringLiteral("cache folders: could not make %1 private").arg(path_));
    persistent_ = ZTBackupFolder::folderWithPath(path_ + QStringLiteral("/persistent/cacheFile"));
    temporary_ = ZTBackupFolder::folderWithPath(path_ + QStringLiteral("/temporary"));
    bitMap_ = ZTBackupFolder::folderWithPath(path_ + QStringLiteral("/persistent/bitMapFolder"));
    persistent_->setRecoveredFolder(recoveredPath());
    temporary_->setRecoveredFolder(recoveredPath());
}

QString ZTBackupManager::renderFileWithKey(const QString& key, const ZTBackupFolderPtr& folder) {
    return folder ? folder->createFileWithKey(key) : QString();
}

QString ZTBackupManager::renderDirectoryWithKey(const QString& key, const ZTBackupFolderPtr& folder) {
    return folder ? folder->createDirectoryWithKey(key) : QString();
}

}  // namespace zt
