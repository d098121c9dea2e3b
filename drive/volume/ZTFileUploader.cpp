/*
 * Prepares the stored upload record of an item and triggers the installed scheduler run.
 * getNewZTFileUploadWithZTItem() re-arms or creates the record in the item's own context; it does
 * not start the scheduler, so a caller that wants the upload to begin calls
 * getIsUploadingAndStartUpload() afterwards. The run is one process-wide function, replaced and
 * copied under a mutex.
 */
#include "drive/volume/ZTFileUploader.h"

#include "drive/store/ZTItemManager.h"
#include "platform/log/Log.h"

#include <mutex>

using namespace zt;

namespace {

std::mutex& runMutex() {
    static std::mutex m;  // leaf: guards schedulerRun()
    return m;
}

// Being a local static, the slot is built on first use, so a run can be installed even while other
// files' globals are being initialised.
ZTFileUploader::SchedulerRun& schedulerRun() {
    static ZTFileUploader::SchedulerRun run;
    return run;
}

}  // namespace

std::shared_ptr<ZTFileUpload> ZTFileUploader::getNewZTFileUploadWithZTItem(const ZTItemPtr& item,
                                                                           ZTItemManager* items) {
    if (!item) return nullptr;
    // An item outside any context is turned away before anything has been changed.
    objectstore::Context* context = item->managedObjectContext();
    if (!context) return nullptr;
    std::shared_ptr<ZTFileUpload> record = item->ztFileUpload();
    if (record) {
        // Re-arming renews just these four fields; name, size, parent and attributes of the record
        // are left as they are.
        record->setStatus(TransferStatusActive);
        record->setBackupPath(item->backupPath());
        record->setNeedUpload(true);
        record->setRev(item->rev());
    } else {
        // The cast gives null both when nothing was inserted and when the object is of another
        // class, so one check covers both.
        record = std::dynamic_pointer_cast<ZTFileUpload>(context->insertObject(QStringLiteral("ZTFileUpload")));
        if (!record) {
            log::line(QStringLiteral("upload: no upload record for %1").arg(item->displayPath()));
            return nullptr;
        }
        record->setIdentifier(item->identifier());
        if (const ZTItemPtr parent = item->parent()) record->setParentDocID(parent->identifier());
        record->setSize(item->size());
        record->setDocName(item->name());
        record->setBackupPath(item->backupPath());
        record->setAttrbute(item->attrbute());
        record->setRev(item->rev());
        record->setStatus(TransferStatusActive);
        record->setNeedUpload(true);
        record->setZtItem(item);
    }
    Error e;
    if (context->hasChanges() && !context->save(&e))
        log::line(QStringLiteral("upload: saving the record of %1: %2").arg(item->displayPath(), e.toString()));
    if (items) items->saveChanges();
    context->refresh(record, true);
    return record;
}

void ZTFileUploader::setSchedulerRun(SchedulerRun run) {
    std::lock_guard l(runMutex());
    schedulerRun() = std::move(run);
}

void ZTFileUploader::getIsUploadingAndStartUpload() {
    SchedulerRun run;
    {
        std::lock_guard l(runMutex());
        // The function is copied so that it runs without the lock: it may call setSchedulerRun()
        // itself without deadlock, and a long run does not block others. A run replaced in the
        // meantime can therefore still be executing after setSchedulerRun() has returned.
        run = schedulerRun();
    }
    if (run) {
        run();
        return;
    }
    log::line(QStringLiteral("upload: no transfer engine; waiting upload records stay in the store"));
}
