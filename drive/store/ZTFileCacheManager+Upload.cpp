// The drive-upload scheduler of the content-cache hub, and the conflict copies.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zt {
namespace {

// Used for both the insert and the scheduler's fetch; the two must agree, or new records would
// never be found.
const QString kFileUpload = QStringLiteral("ZTFileUpload");

// Keys the deferral table by object ID instead of by pointer, so another instance of the same
// record finds the same entry.
QString recordKey(const std::shared_ptr<ZTFileUpload>& r) { return r->objectID().toString(); }

}  // namespace

// Reuses the item's record or inserts one, and leaves either Active with needUpload set, which
// makes it a candidate for the scheduler. Gives null without an item, without a context or when
// the insert fails. A failed save is only logged and the record is still returned.
std::shared_ptr<ZTFileUpload> ZTFileCacheManager::getNewZTFileUploadWithZTItem(const ZTItemPtr& item,
                                                                               ZTItemManager* items) {
    if (!item) return nullptr;
    objectstore::Context* context = item->managedObjectContext();
    if (!context) return nullptr;
    std::shared_ptr<ZTFileUpload> record = item->ztFileUpload();
    if (record) {
        record->setStatus(TransferStatusActive);
        record->setBackupPath(item->backupPath());
        record->setNeedUpload(true);
        record->setRev(item->rev());
        // The content changed: parts sent of the earlier content must not be
        // completed with parts of this one. The upload in flight keeps them
        // and sends the file again when it ends (needUpload).
        bool inFlight = false;
        {
            // Matched by object ID, since the array may hold another instance of this record. The
            // lock covers the scan only, not the changes that follow.
            ZTFileCacheManager* m = sharedInstance();
            std::lock_guard l(m->uploadMutex_);
            for (const auto& r : m->uploadArray_) inFlight = inFlight || r->objectID() == record->objectID();
        }
        // These four fields describe one upload in parts, so they are cleared together.
        if (!inFlight) {
            record->setUploadid({});
            record->setUploadPartIndex(0);
            record->setTotalPartIndex(0);
            record->setPartsMessageDic({});
        }
    } else {
        record = std::dynamic_pointer_cast<ZTFileUpload>(context->insertObject(kFileUpload));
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
        // The scheduler fetches only records whose ztItem is set; without this link the record
        // would wait forever.
        record->setZtItem(item);
    }
    Error e;
    if (context->hasChanges() && !context->save(&e))
        log::line(QStringLiteral("upload: saving the record of %1: %2").arg(item->displayPath(), e.toString()));
    if (items) items->saveChanges();
    context->refresh(record, true);
    return record;
}

// uploadMutex_ guards the hooks and the upload array alike. The scheduler copies the hooks under
// the lock and calls them after releasing it, so a hook may use these methods without a deadlock,
// and a pass already running keeps the hook it copied.
void ZTFileCacheManager::setUploaderMaker(UploaderMaker maker) {
    std::lock_guard l(uploadMutex_);
    uploaderMaker_ = std::move(maker);
}

// An empty function makes the scheduler ask ZTNetworking instead.
void ZTFileCacheManager::setReachability(std::function<bool()> reachability) {
    std::lock_guard l(uploadMutex_);
    reachability_ = std::move(reachability);
}

// When set, it stands in for the whole scheduler pass: it runs before any check for a maker, a
// network or a running upload.
void ZTFileCacheManager::setSchedulerRun(std::function<void()> run) {
    std::lock_guard l(uploadMutex_);
    schedulerRun_ = std::move(run);
}

// The hook is posted to the main queue just before the transfer is started, so it may run before
// or after the transfer's first steps.
void ZTFileCacheManager::setUploadStartedHook(std::function<void()> hook) {
    std::lock_guard l(uploadMutex_);
    uploadStartedHook_ = std::move(hook);
}

// Kept as a raw pointer and used after the lock is released, so the item manager must outlive the
// passes that use it. With null, neither the scheduler nor findOpenFile does any work.
void ZTFileCacheManager::setItemManager(ZTItemManager* items) {
    std::lock_guard l(uploadMutex_);
    items_ = items;
}

ZTItemManager* ZTFileCacheManager::itemManager() const {
    std::lock_guard l(uploadMutex_);
    return items_;
}

// While this is empty, findOpenFile does not refresh the list of open files.
void ZTFileCacheManager::setMountPoint(const QString& mountPoint) {
    std::lock_guard l(uploadMutex_);
    mountPoint_ = mountPoint;
}

// Called once for each conflict copy, after the copy has been linked to its folder; when empty,
// the copy is still made.
void ZTFileCacheManager::setConflictCopyUploader(std::function<void(const ZTItemPtr&)> upload) {
    std::lock_guard l(uploadMutex_);
    conflictCopyUploader_ = std::move(upload);
}

// An entry occupies the single upload slot: the scheduler starts nothing until the array is empty
// again.
void ZTFileCacheManager::addToUploadArray(const std::shared_ptr<ZTFileUpload>& record) {
    std::lock_guard l(uploadMutex_);
    uploadArray_.push_back(record);
}

// Removes all entries with the record's object ID. It frees the slot but does not start the next
// upload; that takes another scheduler pass.
void ZTFileCacheManager::removeFromUploadArray(const std::shared_ptr<ZTFileUpload>& record) {
    if (!record) return;
    std::lock_guard l(uploadMutex_);
    std::erase_if(uploadArray_, [&](const auto& r) { return r->objectID() == record->objectID(); });
}

bool ZTFileCacheManager::uploadArrayIsEmpty() const {
    std::lock_guard l(uploadMutex_);
    return uploadArray_.empty();
}

// The caller shares ownership, so the task stays alive even if another one replaces it meanwhile.
std::shared_ptr<ZTUploadTask> ZTFileCacheManager::currentUploader() const {
    std::lock_guard l(uploadMutex_);
    return currentUploader_;
}

void ZTFileCacheManager::setCurrentUploader(std::shared_ptr<ZTUploadTask> uploader) {
    std::lock_guard l(uploadMutex_);
    currentUploader_ = std::move(uploader);
}

objectstore::Context* ZTFileCacheManager::uploadcontext() const {
    std::lock_guard l(uploadMutex_);
    return uploadcontext_;
}

// Keeps the scheduler from picking the record until kRetryDelay has passed. The deadline is in
// milliseconds, so a delay of 30 seconds is stored as now + 30,000. Deferring the same record
// again replaces its deadline.
void ZTFileCacheManager::deferRecord(const std::shared_ptr<ZTFileUpload>& record) {
    if (!record) return;
    std::lock_guard l(uploadMutex_);
    deferredUntil_.insert(recordKey(record),
                          QDateTime::currentMSecsSinceEpoch() + qint64(kRetryDelay.count()) * 1000);
}

// One scheduler pass, which starts at most one upload. It takes the first waiting record that is
// still active, has its whole content and is not deferred, claims the slot for it and hands it to
// a new uploader.
void ZTFileCacheManager::getIsUploadingAndStartUpload() {
    std::function<void()> run;
    std::function<bool()> reachability;
    UploaderMaker maker;
    ZTItemManager* items = nullptr;
    {
        std::lock_guard l(uploadMutex_);
        run = schedulerRun_;
        reachability = reachability_;
        maker = uploaderMaker_;
        items = items_;
    }
    if (run) {
        run();
        return;
    }
    if (!maker || !items) {
        log::line(QStringLiteral("upload: no transfer engine; waiting upload records stay in the store"));
        return;
    }
    const bool reachable = reachability ? reachability() : ZTNetworking::sharedNetworking().reachability();
    // A running upload and a missing network both end the pass here; the records stay in the store
    // for a later pass.
    if (!uploadArrayIsEmpty() || !reachable) {
        log::line(QStringLiteral("查询到正在上传"));
        return;
    }
    objectstore::Context* ctx = items->submanagedObjectContext();
    if (!ctx) return;
    objectstore::FetchRequest request(kFileUpload, objectstore::Predicate::equal(QStringLiteral("status"),
                                                                                 qint64(TransferStatusActive)) &&
                                                       objectstore::Predicate::notNil(QStringLiteral("ztItem")));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard l(uploadMutex_);
        uploadcontext_ = ctx;
        // Deadlines that have passed are dropped first, so what remains in the table is exactly
        // what is still deferred. erase() returns the next entry, which keeps the iteration valid.
        for (auto it = deferredUntil_.begin(); it != deferredUntil_.end();)
            it = it.value() <= now ? deferredUntil_.erase(it) : std::next(it);
        // Deferred records do not count against the limit.
        request.fetchLimit = kWaitingFetchLimit + int(deferredUntil_.size());
    }
    Error e;
    std::shared_ptr<ZTFileUpload> candidate;
    for (const objectstore::ObjectPtr& o : ctx->fetch(request, &e)) {
        auto record = std::dynamic_pointer_cast<ZTFileUpload>(o);
        if (!record) continue;
        ctx->refresh(record, true);
        // Tested again after the refresh, because the status may have changed since the fetch
        // matched it.
        const qint64 status = record->status();
        if (status == TransferStatusPaused || status == TransferStatusDone || status == TransferStatusFailed) continue;
        // A document changed before all its blocks were fetched waits for
        // them: the close or the next open fetches them on the volume's thread.
        if (!contentComplete(record->ztItem())) continue;
        {
            // The lock is taken for this lookup alone; contentComplete() has already run without
            // it.
            std::lock_guard l(uploadMutex_);
            if (deferredUntil_.contains(recordKey(record))) continue;
        }
        candidate = record;
        break;
    }
    // Logged after the loop, so records that were fetched are still considered.
    if (!e.isNull()) log::line(QStringLiteral("upload: fetching waiting records: %1").arg(e.toString()));
    if (!candidate) return;
    std::shared_ptr<ZTUploadTask> uploader;
    std::function<void()> started;
    {
        std::lock_guard l(uploadMutex_);
        // The earlier check gave up the lock, so another caller may have taken the slot since.
        // Testing and claiming under one lock lets only one of them go on.
        if (!uploadArray_.empty()) return;
        uploadArray_.push_back(candidate);
        ++uploadIndex;
        started = uploadStartedHook_;
    }
    // The maker runs without the lock. Its task is published before it starts, so code reached
    // from the transfer already finds it through currentUploader().
    uploader = maker(candidate);
    setCurrentUploader(uploader);
    if (started) dispatch::mainQueue().async(started);
    // The record stays in the array while the transfer runs and must be taken out when it ends.
    // Without an uploader the slot is given back at once, or no later pass could start anything.
    if (uploader) uploader->startUploadWithZTFileUpload(candidate);
    else removeFromUploadArray(candidate);
}

// Returns at once; passes posted here run one after another on the serial upload queue.
void ZTFileCacheManager::resfreshUploadFile() {
    uploadQueue().async([this] { getIsUploadingAndStartUpload(); });
}

// Calling this again is harmless, since an existing timer is kept. The upload tick only posts a
// pass to the upload queue, whereas findOpenFile runs right on the timer's queue.
void ZTFileCacheManager::startTimerUploadFile() {
    std::lock_guard l(uploadMutex_);
    if (!uploadTimer_)
        uploadTimer_ = std::make_unique<dispatch::Timer>(dispatch::globalQueue(), dispatch::Duration(0),
                                                         std::chrono::duration_cast<dispatch::Duration>(kUploadTick),
                                                         [this] { resfreshUploadFile(); });
    if (!conflictTimer_)
        conflictTimer_ = std::make_unique<dispatch::Timer>(dispatch::globalQueue(), dispatch::Duration(0),
                                                           std::chrono::duration_cast<dispatch::Duration>(kConflictTick),
                                                           [this] { findOpenFile(); });
}

// Puts user and date between base name and extension: "/Docs/plan.txt" with user "a/b" on 5 March
// 2024 becomes "/Docs/plan_a_b_2024_03_05.txt".
QString ZTFileCacheManager::conflictDisplayPath(const QString& displayPath, const QString& userName, const QDate& date) {
    QString user = userName;
    // A slash in the user name would otherwise add a folder level to the path, and a null
    // character cannot be part of a file name.
    user.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QChar(0), QLatin1Char('_'));
    // Without a slash lastIndexOf gives -1, so the name is the whole path and the folder part is
    // empty.
    const qsizetype slash = displayPath.lastIndexOf(QLatin1Char('/'));
    const QString name = displayPath.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot, as in ".profile", or a trailing one does not begin an extension. Only the
    // last dot counts: "a.tar.gz" splits into "a.tar" and ".gz".
    const bool hasExtension = dot > 0 && dot < name.size() - 1;
    const QString base = displayPath.left(slash + 1) + (hasExtension ? name.left(dot) : name);
    // This form of arg() fills all three places in one pass, so a "%1" inside a file name stays
    // plain text.
    QString out = QStringLiteral("%1_%2_%3").arg(base, user, date.toString(QStringLiteral("yyyy_MM_dd")));
    if (hasExtension) out += name.mid(dot);
    return out;
}

// Prefers the name the server reports; when the request fails or the name is empty, the local
// account's name is used.
QString ZTFileCacheManager::conflictUserName() {
    if (const std::optional<QVariantMap> user = ZTNetworking::sharedNetworking().requestUserInfo()) {
        const QString name = user->value(QStringLiteral("name")).toString();
        if (!name.isEmpty()) return name;
    }
    // The fetch has alerted already; the copy is made once, with the account name.
    return ZTNetworking::sharedNetworking().globeInfo().account().name();
}

// A second conflict on the same day gives the same path; the item manager then derives a free
// name. Without an item manager the path is returned unchecked.
QString ZTFileCacheManager::conflictCopyDisplayPath(const QString& displayPath, const QDate& date) {
    const QString path = conflictDisplayPath(displayPath, conflictUserName(), date);
    ZTItemManager* items = itemManager();
    if (items && items->itemWithDisplayPath(path)) return items->convertToNewFilename(path);
    return path;
}

// Makes a local copy beside each item flagged hasConflict, once the item is no longer open, and
// passes it on for upload. Items that are still open or have no parent keep their flag and are
// tried again on the next tick.
void ZTFileCacheManager::findOpenFile() {
    ZTItemManager* items = itemManager();
    QString mountPoint;
    std::function<void(const ZTItemPtr&)> upload;
    {
        std::lock_guard l(uploadMutex_);
        mountPoint = mountPoint_;
        upload = conflictCopyUploader_;
    }
    if (!items) return;
    // Refreshed once before the loop, so all items are judged by the same list of open files.
    if (!mountPoint.isEmpty()) ZTOpenFileProbe::shared().refresh(mountPoint);
    objectstore::Context* ctx = items->submanagedObjectContext();
    if (!ctx) return;
    Error e;
    const QList<objectstore::ObjectPtr> conflicted = ctx->fetch(
        objectstore::FetchRequest(QStringLiteral("ZTItem"), objectstore::Predicate::equal(QStringLiteral("hasConflict"), true)),
        &e);
    const std::shared_ptr<ZTBackupManager> backups = ZTBackupManager::sharedManager();
    for (const objectstore::ObjectPtr& o : conflicted) {
        const ZTItemPtr item = std::dynamic_pointer_cast<ZTItem>(o);
        if (!item) continue;
        const QString displayPath = item->displayPath();
        if (ZTOpenFileProbe::shared().containsDisplayPath(displayPath)) continue;
        const ZTItemPtr parent = item->parent();
        if (!parent) continue;
        const QString copyPath = conflictCopyDisplayPath(displayPath, QDate::currentDate());
        const QString name = copyPath.mid(copyPath.lastIndexOf(QLatin1Char('/')) + 1);
        const ZTItemPtr copy = std::dynamic_pointer_cast<ZTItem>(
            items->insertNewItemWithDisplayName1(name, QStringLiteral("ZTItem"), QStringLiteral("syncFile"), ctx));
        if (!copy) continue;
        copy->setIsDir(false);
        copy->setTemp(false);
        copy->setPath(QStringLiteral("local"));
        copy->setSyncState(SyncStatePendingUpload);
        copy->setAttrbute(1024);
        const QString backing =
            backups ? ZTBackupManager::renderFileWithKey(copyPath, backups->persistentFolder()) : QString();
        copy->setBackupPath(backing);
        if (!backing.isEmpty() && QFileInfo::exists(item->backupPath())) {
            QFile source(item->backupPath());
            QSaveFile target(backing);
            if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly)) {
                target.write(source.readAll());
                target.commit();
            }
        }
        copy->setSize(QFileInfo(backing).size());
        // The relation is set from both ends, on the folder and on the copy.
        parent->addChildObject(copy);
        copy->setParent(parent);
        // Cleared before the save, so the copy and the cleared flag are stored together; a flag
        // left set would produce another copy on the next tick.
        item->setHasConflict(false);
        if (ctx->hasChanges() && !ctx->save(&e)) log::line(QStringLiteral("conflict copy: save: %1").arg(e.toString()));
        items->saveChanges();
        log::line(QStringLiteral("conflict copy %1 of %2").arg(copyPath, displayPath));
        if (upload) upload(copy);
        // Stores whatever the upload hook changed in this context after the first save.
        if (ctx->hasChanges()) ctx->save(&e);
        items->saveChanges();
    }
}

}  // namespace zt
