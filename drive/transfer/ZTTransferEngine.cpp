/*
 * Holds one process-wide coordinator pointer and sends the uploads' requests for an item store,
 * alerts and the conflict switch through it. install() also hands the cache manager the factory
 * that turns a record into a running uploader, so it has to come before uploads that rely on that
 * factory. Without a coordinator, calls fall back to the cache manager's store, direct alerts and
 * a local flag.
 */
#include "drive/transfer/ZTTransferEngine.h"

#include "drive/store/ZTFileCacheManager.h"
#include "drive/transfer/ZTFileUploader.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"

#include <atomic>

namespace zt {
namespace {

const QString kUploadAction = QStringLiteral("ZTUpload");
std::atomic<ZTFileSystemCoordinator*> g_coordinator{nullptr};
std::atomic<bool> g_hideConflict{false};  // used without a coordinator

}  // namespace

void ZTTransferEngine::install(ZTFileSystemCoordinator* coordinator) {
    g_coordinator = coordinator;
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    if (!coordinator) {
        // Clears the factory only; the cache manager keeps its item manager, which itemManager()
        // then returns.
        m->setUploaderMaker({});
        return;
    }
    m->setItemManager(coordinator->itemManager());
    m->setUploaderMaker([](const std::shared_ptr<ZTFileUpload>& record) -> std::shared_ptr<ZTUploadTask> {
        return ZTFileUploader::initWithUploadFile(record);
    });
}

ZTFileSystemCoordinator* ZTTransferEngine::coordinator() { return g_coordinator.load(); }

ZTItemManager* ZTTransferEngine::itemManager() {
    // Loaded once into a local, so the test and the call use the same pointer even if install()
    // swaps it in between.
    ZTFileSystemCoordinator* c = coordinator();
    return c ? c->itemManager() : ZTFileCacheManager::sharedInstance()->itemManager();
}

void ZTTransferEngine::showUploadAlert(const Error& error) {
    if (ZTFileSystemCoordinator* c = coordinator()) c->showZTAlertWithShowsSuppressionButton(true, kUploadAction, error);
    else presentAlert(AlertRequest::errorAlert(error, true));
}

void ZTTransferEngine::showAuthenticateAlert(const QString& url, const Error& error) {
    if (ZTFileSystemCoordinator* c = coordinator())
        c->showAuthenticateAlertWithShowsSuppressionButton(true, kUploadAction, url, error);
    else presentAlert(AlertRequest::authenticateAlert(url, error, true));
}

bool ZTTransferEngine::hideConflictError() {
    ZTFileSystemCoordinator* c = coordinator();
    return c ? c->hideConflictError() : g_hideConflict.load();
}

void ZTTransferEngine::setHideConflictError(bool hide) {
    if (ZTFileSystemCoordinator* c = coordinator()) c->setHideConflictError(hide);
    else g_hideConflict = hide;
}

QString ZTTransferEngine::authenticationLanguage(const QStringList& uiLanguages) {
    // value(0) gives a null string for an empty list, which matches no prefix and ends as "en-us".
    const QString first = uiLanguages.value(0);
    if (first.startsWith(QLatin1String("zh-Hans")) || first.startsWith(QLatin1String("zh_CN")) ||
        first == QLatin1String("zh-CN"))
        return QStringLiteral("zh-cn");
    if (first.startsWith(QLatin1String("zh-Hant")) || first.startsWith(QLatin1String("zh_TW")) ||
        first.startsWith(QLatin1String("zh_HK")) || first == QLatin1String("zh-TW") || first == QLatin1String("zh-HK"))
        return QStringLiteral("zh-tw");
    return QStringLiteral("en-us");
}

QString ZTTransferEngine::byteCountText(qint64 bytes) {
    if (bytes <= 0) return QStringLiteral("Zero KB");
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    int unit = 0;
    // Stopping at index 5 keeps the index inside the table, so larger values stay in PB.
    // 1610612736 is divided three times and gives "1.5 GB".
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return QStringLiteral("%1 bytes").arg(bytes);
    // Whole numbers without decimals, else one decimal ("1.5 GB").
    const QString number = value == qint64(value) ? QString::number(qint64(value)) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

}  // namespace zt
