/*
 * Installing fills process-wide slots of the block cache with lambdas that hold plain pointers to
 * the coordinator or its item store, and records that coordinator in an atomic. Removal empties
 * the slots only when the recorded coordinator is the one passed in. The lambdas keep neither
 * object alive, so removal has to come before the coordinator goes.
 */
#include "drive/volume/ZTBlockCacheHooks.h"

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "drive/volume/ZTFileSystemCoordinator.h"

#include <atomic>

using namespace zt;

namespace {

// Identity the coordinator gives every file manager; its reads never alert.
const QString kFileManagerIdentity = QStringLiteral("com.apple.finder");
const QString kDownloadAction = QStringLiteral("ZTDownload");

std::atomic<ZTFileSystemCoordinator*> installed{nullptr};

}  // namespace

void installBlockCacheHooks(ZTFileSystemCoordinator& coordinator) {
    installed = &coordinator;
    ZTFileCacheManager& cache = *ZTFileCacheManager::sharedInstance();
    cache.setBitmapFileMaker([](const QString& displayPath) {
        const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager();
        return folders ? ZTBackupManager::renderFileWithKey(displayPath, folders->bitMapFolder()) : QString();
    });
    // Read once at install time; with a null item store a commit does nothing.
    ZTItemManager* items = coordinator.itemManager();
    cache.setCommitter([items] {
        if (items) items->saveChanges();
    });
    ZTFileSystemCoordinator* c = &coordinator;
    cache.setRequesterProbe([c] { return c->currentPidBundleIdentifier().value_or(QString()); });
    cache.setDownloadAlert([c](const Error& error, std::function<void()> done) {
        // Shown only while c is still the recorded coordinator; done runs either way, so the cache
        // gets its continuation even when the alert is skipped.
        if (installed.load() == c) c->showZTAlertWithShowsSuppressionButton(false, kDownloadAction, error);
        if (done) done();
    });
    // The cache sweeps keep the backing files of documents open on the volume.
    ZTBackupFolder::setInUseCheck([](const QString& backupPath) { return ZTOpenFileProbe::isOpenHere(backupPath); });
    QStringList exempt = cache.alertExemptRequesters();
    // The cache keeps this list across removals, so the test stops a second install from adding a
    // duplicate.
    if (!exempt.contains(kFileManagerIdentity)) {
        exempt << kFileManagerIdentity;
        cache.setAlertExemptRequesters(exempt);
    }
}

void removeBlockCacheHooks(ZTFileSystemCoordinator& coordinator) {
    ZTFileSystemCoordinator* expected = &coordinator;
    // If A and then B were installed, removing A fails the exchange and leaves B's hooks in place.
    if (!installed.compare_exchange_strong(expected, nullptr)) return;
    ZTFileCacheManager& cache = *ZTFileCacheManager::sharedInstance();
    cache.setBitmapFileMaker({});
    cache.setCommitter({});
    cache.setRequesterProbe({});
    cache.setDownloadAlert({});
    ZTBackupFolder::setInUseCheck({});
}
