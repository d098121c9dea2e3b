// Failure handling of a drive upload step: what a failed step means for the
// record, the item, the log, the badge, the user and the queue.
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/transfer/ZTUploadRequest.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace zt {
namespace {

// Saves the record's context first, then the item store, even when the record had no changes. A
// failed save is only logged, so callers carry on. Without a record or context neither store is
// saved.
void saveRecord(const std::shared_ptr<ZTFileUpload>& record) {
    objectstore::Context* ctx = record ? record->managedObjectContext() : nullptr;
    if (!ctx) return;
    Error e;
    if (ctx->hasChanges() && !ctx->save(&e)) log::line(QStringLiteral("上传完成，保存出错：%1").arg(e.toString()));
    if (ZTItemManager* items = ZTTransferEngine::itemManager()) items->saveChanges();
}

// Callers may be on an upload queue, so the window is looked up and touched on the main queue; if
// none is open by then, nothing happens.
void refreshUnsynchronizedCell() {
    dispatch::mainQueue().async([] {
        if (const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current()) w->refreshUnsynchronizedCell();
    });
}

bool isSessionEnding(qint64 code) { return isFatalSessionErrcode(code, SessionCall::UserInfo); }

}  // namespace

// Sorts a failed step by the first test that matches: no network, status 500 or above, no body, no
// readable errcode, then the errcode itself. The early exits save the record and return without an
// alert, a failure log entry or a change to the item; only an errcode answer reaches the branches
// below.
void ZTUploadRequest::checkDataException(const Failure& failure) {
    const std::shared_ptr<ZTFileUpload>& record = uploadFile_;
    ZTFileCacheManager* manager = ZTFileCacheManager::sharedInstance();
    // 1. the attempt is over, whatever follows
    if (record) manager->removeFromUploadArray(record);
    if (!record) return;
    // A paused record keeps its pause in the cases that only queue again.
    const auto queueAgain = [&record] {
        if (record->status() != TransferStatusPaused) record->setStatus(TransferStatusActive);
    };
    // 2. offline
    if (!net::isNetworkAvailable()) {
        queueAgain();
        saveRecord(record);
        log::line(QStringLiteral("网络连接失败"));
        return;
    }
    // 3. server errors
    if (failure.status >= 500) {
        // Tested before the body is read, so a 503 that carries an errcode is still just queued
        // again.
        queueAgain();
        saveRecord(record);
        log::line(QStringLiteral("服务器错误"));
        return;
    }
    // 4.-5. nothing to read: a pause, a refused storage request
    if (!failure.data || failure.data->isEmpty()) {
        // The status is left as it stands, so a record already paused stays paused.
        saveRecord(record);
        return;
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(*failure.data, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().contains(QStringLiteral("errcode"))) {
        // A body that is not a JSON object with an errcode, such as an XML error from storage,
        // counts as no answer.
        saveRecord(record);
        return;
    }
    // 6. a failure answer
    const QJsonObject answer = doc.object();
    const Error error = ZTNetworking::errorForFailureAnswer(answer);
    const qint64 code = error.code();
    const ZTItemPtr item = record->ztItem();
    if (item) {
        // Provisional: each branch below except the session one sets the item's state again.
        item->setSyncState(!item->path().isNull() ? SyncStatePendingUpload : SyncStateLocal);
        // Queued again: the item must keep its unsent edits out of the
        // cleanup at quit, so it stays waiting for upload.
        if (isSessionEnding(code)) item->setSyncState(!item->path().isNull() ? SyncStatePendingUpload : SyncStateUploading);
    }
    // Falls back to the name stored in the record, so the alerts can still name the document when
    // its item is gone.
    const QString name = item ? item->name() : record->docName();

    if (isSessionEnding(code)) {
        // The session is at fault, not the document, so the record waits in the queue and gets
        // neither a failure log entry nor a failed badge.
        record->setStatus(TransferStatusActive);
        saveRecord(record);
        ZTNetworking::sharedNetworking().presentSessionError(error, SessionCall::UserInfo);
    } else if (code == 403014) {
        if (item) {
            // Closes the record as done without telling the user: the item loses its path, takes
            // the record's rev and remains as a local item.
            item->setPath({});
            item->setRev(record->rev());
            item->setSyncState(SyncStateLocal);
            manager->makeFileCacheInitValue(QStringLiteral("1"), item, item->managedObjectContext());
        }
        // The part index and upload id are cleared together, so the closed record keeps no
        // position in the old multipart upload.
        record->setUploadPartIndex(0);
        record->setUploadid({});
        record->setStatus(TransferStatusDone);
        saveRecord(record);
        // The only branch that asks for the next upload itself, and it does so on the upload
        // queue, not on the calling thread.
        manager->uploadQueue().async([manager] { manager->getIsUploadingAndStartUpload(); });
    } else if (code == 403179) {
        const ZTNetworking& net = ZTNetworking::sharedNetworking();
        // The multi-argument arg() fills all five places in one pass, so a percent sign inside an
        // id or token is not taken for another placeholder.
        const QString url = QStringLiteral("http%1://%2/#/auth?userid=%3&tokenid=%4&lang=%5")
                                .arg(net.isHttpsServer() ? QStringLiteral("s") : QString(), net.serverAddress(),
                                     net.userID(), net.tokenID(),
                                     ZTTransferEngine::authenticationLanguage(QLocale().uiLanguages()));
        // One error serves both the log and the alert, replacing the text of the server's answer.
        const Error authError = ErrorMessage::errorForUserNotAuthenticateUpload();
        if (ZTItemManager* items = ZTTransferEngine::itemManager(); items && item)
            items->createFailedZTLog(item->displayPath(), LogOpTypeUpload, {}, false, authError);
        ZTTransferEngine::showAuthenticateAlert(url, authError);
        if (item) {
            item->setSyncState(SyncStateUnsynchronized);
            ZTBadgePusher::tellFinderSyncTheFileBadge(item->displayPath(), QStringLiteral("failed"));
        }
        record->setStatus(TransferStatusFailed);
        saveRecord(record);
    } else if (code == 403203) {
        // Logs the server's own error before the item's path is cleared below.
        if (ZTItemManager* items = ZTTransferEngine::itemManager(); items && item)
            items->createFailedZTLog(item->displayPath(), LogOpTypeUpload, {}, false,
                                     ErrorMessage::errorForErrorList(error));
        QString conflictPath;
        if (item) {
            item->setHasConflict(true);
            item->setSyncState(SyncStateLocal);
            item->setPath({});
            // Used only for the alert text; it stays empty without an item, and then no alert is
            // shown.
            conflictPath = manager->conflictCopyDisplayPath(item->displayPath(), QDate::currentDate());
        }
        record->setUploadPartIndex(0);
        record->setUploadid({});
        record->setStatus(TransferStatusDone);
        // The delegate is held weakly and may be gone by now; the lock keeps it alive for the
        // call. It runs after the item's new state is set, so the delegate sees the item as Local.
        if (const std::shared_ptr<ZTFileObjectUploaderDelegate> d = uploadDelegate.lock(); d && item)
            d->refreshParentDirctory(item);
        saveRecord(record);
        if (!conflictPath.isEmpty() && !ZTTransferEngine::hideConflictError())
            presentAlert(AlertRequest::conflictAlert(conflictPath, true), [](const AlertResponse& r) {
                // Ticking the box hides later conflict alerts; leaving it clear changes nothing.
                // The coordinator is looked up when the user answers, not when the alert opens.
                if (r.suppressionChecked) ZTTransferEngine::setHideConflictError(true);
            });
    } else {
        Error shown;
        switch (code) {
        case 403002: {
            // The message names the parent folder, not the document; without a parent the name is
            // empty.
            const ZTItemPtr parent = item ? item->parent() : nullptr;
            shown = ErrorMessage::errorForBadPermissionsName(parent ? parent->name() : QString());
            break;
        }
        case 403171: shown = ErrorMessage::errorForUploadUserFrozen(); break;
        case 403172: shown = ErrorMessage::errorForUploadDocFrozen(); break;
        case 403181: shown = ErrorMessage::errForUploadDocTypeBanned(name); break;
        case 403180: shown = ErrorMessage::errForCreateDocNotAuthenticateUpload(); break;
        case 403070:
            // The size text needs "detail": a file_limit_size of 5368709120 is shown as "5 GB".
            // Without "detail" the case falls through to the general message.
            if (answer.contains(QStringLiteral("detail"))) {
                const qint64 limit = answer.value(QStringLiteral("detail"))
                                         .toObject()
                                         .value(QStringLiteral("file_limit_size"))
                                         .toInteger(0);
                shown = ErrorMessage::errorForUploadDocSizeLimit(name, ZTTransferEngine::byteCountText(limit));
                break;
            }
            [[fallthrough]];
        default: shown = ErrorMessage::errorForErrorList(error); break;
        }
        // All codes in this group differ only in their message and share one ending.
        dealUploadFileWithError(shown);
    }
    // 7.
    refreshUnsynchronizedCell();
}

// Marks the item and record as failed, then tells the user. Without a record only the alert is
// shown; without an item the log entry and badge are skipped.
void ZTUploadRequest::dealUploadFileWithError(const Error& error) {
    const std::shared_ptr<ZTFileUpload>& record = uploadFile_;
    const ZTItemPtr item = record ? record->ztItem() : nullptr;
    if (item) {
        if (ZTItemManager* items = ZTTransferEngine::itemManager())
            items->createFailedZTLog(item->displayPath(), LogOpTypeUpload, {}, false, error);
        ZTBadgePusher::tellFinderSyncTheFileBadge(item->displayPath(), QStringLiteral("failed"));
        // Has to precede saveRecord(), which also saves the item store.
        item->setSyncState(SyncStateUnsynchronized);
    }
    if (record) {
        record->setStatus(TransferStatusFailed);
        saveRecord(record);
    }
    // Comes last, so the failed state has already been handed to the stores when the alert
    // appears.
    ZTTransferEngine::showUploadAlert(error);
}

}  // namespace zt
