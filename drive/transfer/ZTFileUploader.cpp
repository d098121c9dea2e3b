/*
 * Sends the backing file of one upload record to the cloud and writes the outcome to the record
 * and its item. After the start checks, a file outside the archive prefix is first offered by
 * digest; if that does not match, or for archive paths, it goes up in parts. Parts are chained by
 * callback: circleUploadRequest sends one, sendEtagAndSendNextPart stores its ETag and starts the
 * next, and partsUploadComplete closes the upload once no part is missing. Size, mtime and part
 * size are kept beside the ETags, so a later start can resume, while a file that changes during
 * the upload makes it start over. Once ended_ is set, late continuations do nothing.
 */
#include "drive/transfer/ZTFileUploader.h"

#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/FileHash.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {
namespace {

// Cannot collide with a part, as part keys are decimal numbers; partList takes it out before the
// list goes to the server.
const QString kFileMember = QStringLiteral("file");  // our fingerprint in the stored part list
const QString kArchivePrefix = QStringLiteral("/ArchiveLibraries.localized");

// Empty or broken text gives an empty map. Its part size then reads as 0, which never equals the
// real one, so normalUpload opens a new upload instead of resuming.
QVariantMap parseParts(const QString& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
}

QString partKey(quint64 i) { return QString::number(i); }

// Leaves the key out altogether instead of sending an empty value.
void putIfPresent(QVariantMap& body, const QString& key, const QString& value) {
    if (!value.isEmpty()) body.insert(key, value);
}

}  // namespace

std::shared_ptr<ZTFileUploader> ZTFileUploader::initWithUploadFile(std::shared_ptr<ZTFileUpload> record) {
    return std::shared_ptr<ZTFileUploader>(new ZTFileUploader(std::move(record)));
}

ZTFileUploader::ZTFileUploader(std::shared_ptr<ZTFileUpload> record) : uploadFile_(std::move(record)) {}

ZTFileUploader::~ZTFileUploader() {
    // The descriptor stays open across all part continuations, so it is closed only when the
    // uploader goes away.
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ZTUploadRequest> ZTFileUploader::uploadRequest() const {
    std::lock_guard l(requestMutex_);
    return uploadRequest_;
}

// Replaces the current request. The uploader must already be owned by a shared_ptr, because the
// request gets its delegate through weak_from_this; the weak link also avoids an ownership cycle
// with uploadRequest_.
std::shared_ptr<ZTUploadRequest> ZTFileUploader::newRequest(std::optional<QByteArray> body) {
    auto r = std::make_shared<ZTUploadRequest>(std::move(body), uploadFile_);
    r->uploadDelegate = weak_from_this();
    std::weak_ptr<ZTUploadRequest> weak = r;
    // The handler is stored inside the request, so it holds that request weakly; a strong pointer
    // would keep the request alive for ever.
    r->setFailureHandler([this, weak](const ZTUploadRequest::Failure& f) {
        // Set before the failure is handled, so that a following end(End::Retry) does not also
        // defer the record.
        failed_ = true;
        ended_ = true;
        if (auto self = weak.lock()) self->checkDataException(f);
    });
    bool cancelled = false;
    {
        std::lock_guard l(requestMutex_);
        // A pause may have hit the previous request between two steps. Its cancelled state is read
        // under the lock that swaps the requests and passed on to the new one, so the pause is not
        // lost.
        cancelled = uploadRequest_ && uploadRequest_->isCancelled();
        uploadRequest_ = r;
    }
    if (cancelled) r->cancel();
    return r;
}

void ZTFileUploader::pause() {
    // The pointer is copied under the lock and cancelled outside it. Before the first request
    // exists, this does nothing.
    if (std::shared_ptr<ZTUploadRequest> r = uploadRequest()) r->cancel();
}

// Returns a part size that keeps the part count within m, as a multiple of p. For s = 100, p = 4
// and m = 10 the test sees 26 parts, so the result is 4 * (100 / 40 + 1) = 12, which makes 9
// parts. The test counts one part too many for exact multiples: s = 40 already moves to 8.
quint64 ZTFileUploader::ifPartNumberLargerThanMaxNum(quint64 s, quint64 p, qint64 m) {
    if (p == 0) p = kMinPartSize;
    if (m <= 0) return p;  // no limit
    const quint64 max = quint64(m);
    if (s / p + 1 <= max) return p;
    return p * (s / (max * p) + 1);
}

// The server's minimum counts only when it exceeds kMinPartSize, and a missing member reads as 0,
// meaning the default size and no limit on the count. An answer with errcode 501002 keeps the
// default as well.
quint64 ZTFileUploader::partSizeFor(const QVariantMap& option, quint64 size) {
    quint64 p = kMinPartSize;
    if (option.value(QStringLiteral("errcode")).toLongLong() == 501002) return p;
    const qint64 min = option.value(QStringLiteral("partminsize")).toLongLong();
    if (min > qint64(kMinPartSize)) p = quint64(min);
    return ifPartNumberLargerThanMaxNum(size, p, option.value(QStringLiteral("partmaxnum")).toLongLong());
}

// True when no sibling of the item, nor the item itself, is still uploading or pending, so the
// parent can be marked finished. Children flagged "File" do not count. A parent with fewer than
// two path components gives false, which ends the climb in fileHasUploaded.
bool ZTFileUploader::ifLastFileEndUpload(const ZTItemPtr& item) {
    const ZTItemPtr parent = item ? item->parent() : nullptr;
    if (!parent) return false;
    if (parent->displayPath().split(QLatin1Char('/'), Qt::SkipEmptyParts).size() < 2) return false;
    objectstore::Context* ctx = parent->managedObjectContext();
    for (const ZTItemPtr& c : parent->child()) {
        // Siblings may be updated through other contexts, so each state is re-read before it is
        // judged.
        if (ctx) ctx->refresh(c, true);
        const qint64 st = c->syncState();
        if ((st == SyncStateUploading || st == SyncStatePendingUpload) && c->flag() != QLatin1String("File")) return false;
    }
    return true;
}

// Saves in two steps, first the record's context, then the item manager's changes. A failed first
// save is logged only and does not stop the upload.
void ZTFileUploader::save() {
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    if (!ctx) return;
    Error e;
    if (ctx->hasChanges() && !ctx->save(&e)) log::line(QStringLiteral("上传完成，保存出错：%1").arg(e.toString()));
    if (ZTItemManager* items = ZTTransferEngine::itemManager()) items->saveChanges();
}

// The false result lets callers write return end(...). Upload id and stored parts stay untouched,
// so a record ended with Retry can resume on its next start.
bool ZTFileUploader::end(End how) {
    ended_ = true;
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    m->removeFromUploadArray(uploadFile_);
    // An attempt that changed nothing must not keep the others waiting.
    if (how == End::Retry && !failed_) m->deferRecord(uploadFile_);
    return false;
}

// Looks at the open descriptor, not the path, and compares with the values taken at the start.
// Times are cut to microseconds: 12 s and 345678 ns become 12000345.
bool ZTFileUploader::fileUnchanged() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    const qint64 mtime = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return quint64(st.st_size) == size_ && mtime == mtimeMicros_;
}

// Parts already sent belong to the old content, so the upload id and the part list are dropped and
// saved first. The record leaves the upload array before the queue is asked to start the next
// upload.
bool ZTFileUploader::restartAfterChange() {
    log::line(QStringLiteral("upload: %1 changed during its upload; it starts again").arg(uploadFile_->docName()));
    uploadFile_->setUploadid({});
    uploadFile_->setUploadPartIndex(0);
    uploadFile_->setTotalPartIndex(0);
    uploadFile_->setPartsMessageDic({});
    save();
    ended_ = true;
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    m->removeFromUploadArray(uploadFile_);
    m->uploadQueue().async([m] { m->getIsUploadingAndStartUpload(); });
    return false;
}

// Part numbers start at 1 and the last part takes the remainder. With size 10 and part size 4,
// part 3 has offset 8 and length 2.
std::optional<QByteArray> ZTFileUploader::readPart(quint64 i) {
    const quint64 offset = partSize_ * (i - 1);
    const quint64 length = i < totalUploadTimes_ ? partSize_ : size_ - offset;
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    quint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes before the expected length means the file got shorter. The caller treats this
        // like any other change and restarts.
        if (n <= 0) return std::nullopt;
        done += quint64(n);
    }
    return bytes;
}

// Returns true for a record that is already done, without sending anything; otherwise the result
// is that of the checked start.
bool ZTFileUploader::startUploadWithZTFileUpload(const std::shared_ptr<ZTFileUpload>& record) {
    if (record != uploadFile_ && record) uploadFile_ = record;
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    // 1.
    if (uploadFile_->status() == TransferStatusDone) {
        ended_ = true;
        m->removeFromUploadArray(uploadFile_);
        return true;
    }
    return startChecked();
}

// Every later step relies on the descriptor, size and times set here, so no upload request may be
// built before these checks have passed.
bool ZTFileUploader::startChecked() {
    const ZTItemPtr item = uploadFile_->ztItem();
    if (!item) return end(End::Retry);
    // A server document edited before all its blocks were fetched (a restart
    // takes up its record without the close's fetch): the unfetched blocks
    // would go to the server as zeros.
    if (item->ztFileCache()) {
        Error e;
        if (!ZTFileCacheManager::sharedInstance()->downloadMissingBlocksWithItem(item, &e)) {
            log::line(QStringLiteral("upload: %1 not sent, its content is incomplete: %2")
                          .arg(item->displayPath(), e ? e.toString() : QStringLiteral("blocks missing")));
            return end(End::Retry);
        }
    }
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    // 2. the backing file: a missing or unreadable one is never sent as empty
    fd_ = ::open(uploadFile_->backupPath().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // A FIFO or a folder can be opened read-only without an error, so the type is tested on the
    // descriptor; O_NONBLOCK keeps the open from waiting for a writer.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        log::line(QStringLiteral("upload: the backing file of %1 cannot be read; not sent").arg(item->displayPath()));
        return end(End::Retry);
    }
    size_ = quint64(st.st_size);
    mtimeMicros_ = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    clientMtime_ = double(st.st_mtim.tv_sec) * 1e6 + double(st.st_mtim.tv_nsec) / 1e3;
    // 3. the gate
    const ZTItemPtr parent = item->parent();
    const qint64 attr = uploadFile_->attrbute();
    // An attribute of 0 passes, and any other value passes only with the archive bit. An item
    // without an identifier directly below a "syncEntryVirtual" parent is refused as well.
    const bool refused = !(attr == 0 || (attr & kArchiveAttribute)) ||
                         (parent && parent->flag() == QLatin1String("syncEntryVirtual") && item->identifier().isEmpty());
    if (refused) {
        presentAlert(AlertRequest::errorAlert(ErrorMessage::errorForBadPermissionsName(parent ? parent->name() : QString())));
        item->setSyncState(SyncStateUnsynchronized);
        ZTBadgePusher::tellFinderSyncTheFileBadge(item->displayPath(), QStringLiteral("failed"));
        // The record is deleted rather than ended with Retry, so a refused upload is not taken up
        // again.
        if (ctx) ctx->deleteObject(uploadFile_);
        save();
        ended_ = true;
        ZTFileCacheManager::sharedInstance()->removeFromUploadArray(uploadFile_);
        return false;
    }
    const QString flag = item->flag();
    if (flag != QLatin1String("syncFile") && flag != QLatin1String("syncEntry")) {
        // Never uploadable: failed rather than retaken for ever.
        item->setSyncState(SyncStateUnsynchronized);
        uploadFile_->setStatus(TransferStatusFailed);
        save();
        return end(End::Quiet);
    }
    // A server document held in part (its blocks fetched as read) is completed
    // first: the bytes never fetched must not go up as zeros.
    if (item->ztFileCache()) {
        Error e;
        if (!ZTFileCacheManager::sharedInstance()->downloadMissingBlocksWithItem(item, &e)) {
            log::line(QStringLiteral("upload: %1 is not complete locally and its blocks could not be fetched: %2")
                          .arg(item->displayPath(), e.toString()));
            return end(End::Retry);
        }
        // Fetching blocks can change the file, so size and times are taken anew; with the old
        // values fileUnchanged would report a change at once.
        if (::fstat(fd_, &st) != 0) return end(End::Retry);
        size_ = quint64(st.st_size);
        mtimeMicros_ = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
        clientMtime_ = double(st.st_mtim.tv_sec) * 1e6 + double(st.st_mtim.tv_nsec) / 1e3;
    }
    // 4.
    item->setTimeStamp(true);
    item->setSyncState(SyncStateUploading);
    oldTime_.start();
    oldProgress_ = 0;
    // Cleared before any content is read. If it is set again during the upload, finish sees that
    // and does not mark the record done.
    uploadFile_->setNeedUpload(false);
    uploadFile_->setSize(qint64(size_));
    if (uploadFile_->parentDocID().isEmpty()) uploadFile_->setParentDocID(parent ? parent->identifier() : QString(""));
    if (uploadFile_->docName().isEmpty()) uploadFile_->setDocName(item->name().isNull() ? QString("") : item->name());
    save();
    // 5.-6.
    newRequest(std::nullopt);
    // Archive paths skip the digest offer and go straight to the multipart upload.
    if (item->displayPath().startsWith(kArchivePrefix)) return normalUpload();
    return instantUpload();
}

// Asks with the length and a slice digest first and hashes the whole file only if the server
// reports a possible match. No match or an unsuccessful digest upload falls back to normalUpload,
// while a missing answer ends with Retry.
bool ZTFileUploader::instantUpload() {
    const std::optional<QString> slice = ZTUploadRequest::sliceMd5OfFile(uploadFile_->backupPath());
    if (!slice) return end(End::Retry);
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    const std::optional<QVariantMap> pre = request->requestPreduploadFileWithLength(size_, *slice);
    if (!pre || pre->isEmpty()) return end(End::Retry);
    if (!pre->value(QStringLiteral("match")).toBool()) return normalUpload();
    const std::optional<QString> md5 = FileHash::md5HashOfFileAtPath(uploadFile_->backupPath());
    const std::optional<QString> crc = FileHash::crc32HashOfFileAtPath(uploadFile_->backupPath());
    // Hashing a large file takes time, so its size and mtime are checked once more before the
    // digests are sent together with size_.
    if (!md5 || !crc || !fileUnchanged()) return end(End::Retry);
    QVariantMap body{{QStringLiteral("length"), QVariant::fromValue<qulonglong>(size_)},
                     {QStringLiteral("ondup"), 3},
                     {QStringLiteral("client_mtime"), clientMtime_},
                     {QStringLiteral("md5"), *md5},
                     {QStringLiteral("crc32"), *crc}};
    // A known file is addressed by its own docid together with its revision. A new one is
    // addressed by the parent folder's docid plus a name, put into composed Unicode form so that
    // an accented letter has one spelling.
    if (!uploadFile_->identifier().isEmpty()) {
        body.insert(QStringLiteral("docid"), uploadFile_->identifier());
        putIfPresent(body, QStringLiteral("editedrev"), uploadFile_->rev());
    } else {
        body.insert(QStringLiteral("docid"), uploadFile_->parentDocID());
        body.insert(QStringLiteral("name"), uploadFile_->docName().normalized(QString::NormalizationForm_C));
    }
    if (const ZTItemPtr item = uploadFile_->ztItem()) item->setClientTime(qint64(clientMtime_));
    log::line(QStringLiteral("进行秒传"));
    const std::optional<QVariantMap> answer =
        request->requestDuploadWithBodyData(ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented));
    if (!answer || answer->isEmpty()) return end(End::Retry);
    if (!answer->value(QStringLiteral("success")).toBool()) return normalUpload();
    log::line(QStringLiteral("秒传文件成功!"));
    finish(true, *answer);
    return true;
}

bool ZTFileUploader::normalUpload() {
    const std::optional<QVariantMap> option = uploadRequest()->sendPartminsizeRequest();
    if (!option || option->isEmpty()) return end(End::Retry);
    partSize_ = partSizeFor(*option, size_);
    // Rounds up: size 10 with part size 4 gives 13 / 4 = 3 parts. An empty file gives 0 parts and
    // goes straight to completion.
    totalUploadTimes_ = (size_ + partSize_ - 1) / partSize_;
    if (!uploadFile_->uploadid().isEmpty()) {
        const QVariantMap stored = parseParts(uploadFile_->partsMessageDic());
        const QVariantMap file = stored.value(kFileMember).toMap();
        // All three values must agree. A different part size would move the offsets, so the stored
        // part numbers would stand for other bytes.
        const bool same = file.value(QStringLiteral("size")).toULongLong() == size_ &&
                          file.value(QStringLiteral("mtime")).toLongLong() == mtimeMicros_ &&
                          file.value(QStringLiteral("partsize")).toULongLong() == partSize_;
        if (same) {
            newRequest(std::nullopt);
            partsMessageDic_ = stored;
            // Finds the first gap. With parts 1, 2 and 4 stored it resumes at 3, and part 4 is
            // then sent again because sending goes on number by number.
            quint64 i = 1;
            while (i <= totalUploadTimes_ && partsMessageDic_.contains(partKey(i))) ++i;
            indexUploadTimes_ = i;
            log::line(QStringLiteral("upload: %1 resumes at part %2 of %3")
                          .arg(uploadFile_->docName())
                          .arg(i)
                          .arg(totalUploadTimes_));
            if (i <= totalUploadTimes_) return circleUploadRequest(i);
            return partsUploadComplete();
        }
        log::line(QStringLiteral("upload: %1 changed since its parts were sent; a new upload opens")
                      .arg(uploadFile_->docName()));
    }
    return startNewUpload();
}

bool ZTFileUploader::startNewUpload() {
    const ZTItemPtr item = uploadFile_->ztItem();
    partsMessageDic_.clear();
    // The fingerprint that normalUpload compares before it resumes; without it the stored parts
    // would be discarded.
    partsMessageDic_.insert(kFileMember, QVariantMap{{QStringLiteral("size"), QVariant::fromValue<qulonglong>(size_)},
                                                     {QStringLiteral("mtime"), mtimeMicros_},
                                                     {QStringLiteral("partsize"), QVariant::fromValue<qulonglong>(partSize_)}});
    uploadFile_->setTotalPartIndex(qint64(totalUploadTimes_));
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    // The item is re-read so that the revision sent as editedrev is the current one.
    if (item && ctx) ctx->refresh(item, true);
    editedRev_ = item ? item->rev() : QString();
    QVariantMap body{{QStringLiteral("length"), QVariant::fromValue<qulonglong>(size_)},
                     {QStringLiteral("ondup"), 3},
                     {QStringLiteral("client_mtime"), clientMtime_}};
    if (!uploadFile_->identifier().isEmpty()) {
        body.insert(QStringLiteral("docid"), uploadFile_->identifier());
        putIfPresent(body, QStringLiteral("editedrev"), editedRev_);
    } else {
        body.insert(QStringLiteral("docid"), uploadFile_->parentDocID());
        body.insert(QStringLiteral("name"), uploadFile_->docName().normalized(QString::NormalizationForm_C));
    }
    if (item) item->setClientTime(qint64(clientMtime_));
    const std::shared_ptr<ZTUploadRequest> request =
        newRequest(ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented));
    const std::optional<QVariantMap> answer = request->sendInitmultiuploadRequest();
    if (!answer) return end(End::Retry);
    const QString docid = answer->value(QStringLiteral("docid")).toString();
    const QString uploadid = answer->value(QStringLiteral("uploadid")).toString();
    if (docid.isEmpty() || uploadid.isEmpty()) return end(End::Retry);  // an answer we cannot continue from
    // The server's docid is taken over right away. If this upload is given up later, the next
    // attempt addresses the existing document instead of creating a new one by name.
    uploadFile_->setIdentifier(docid);
    if (item) item->setIdentifier(docid);
    if (const QString n = answer->value(QStringLiteral("name")).toString(); !n.isEmpty()) uploadFile_->setDocName(n);
    if (const QString r = answer->value(QStringLiteral("rev")).toString(); !r.isEmpty()) uploadFile_->setRev(r);
    uploadFile_->setUploadid(uploadid);
    uploadFile_->setUploadPartIndex(0);
    // Upload id and fingerprint must reach the store in the same save; an id beside an older part
    // list would not be resumed.
    storeParts();
    if (item) item->setSize(qint64(size_));
    save();
    indexUploadTimes_ = 1;
    if (totalUploadTimes_ >= 1) return circleUploadRequest(1);
    return partsUploadComplete();
}

// Sends a single part. True means only that the part went out: the next one is started from
// sendEtagAndSendNextPart when the ETag arrives.
bool ZTFileUploader::circleUploadRequest(quint64 i) {
    if (ended_) return false;
    if (!fileUnchanged()) return restartAfterChange();
    // Set before sending, because the progress and ETag callbacks carry no part number and take it
    // from here.
    indexUploadTimes_ = i;
    log::line(QStringLiteral("进入循环上传"));
    const QVariantMap body{{QStringLiteral("docid"), uploadFile_->identifier()},
                           {QStringLiteral("rev"), uploadFile_->rev()},
                           {QStringLiteral("uploadid"), uploadFile_->uploadid()},
                           {QStringLiteral("parts"), partKey(i)},
                           {QStringLiteral("reqhost"), ZTNetworking::sharedNetworking().serverAddress()}};
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    const std::optional<QVariantMap> answer = request->sendUploadpartRequest(body);
    if (!answer) return end(End::Retry);
    const std::optional<QByteArray> bytes = readPart(i);
    // Checked again after the read, since the bytes may come from a file that changed while it was
    // being read.
    if (!bytes || !fileUnchanged()) return restartAfterChange();
    if (!request->sendAuthRequest(*answer, *bytes)) return end(End::Retry);
    return true;
}

// Changes the record's text only; the caller has to save it.
void ZTFileUploader::storeParts() {
    uploadFile_->setPartsMessageDic(ZTUploadRequest::partsMessageText(partsMessageDic_));
}

QVariantMap ZTFileUploader::partList() const {
    QVariantMap parts = partsMessageDic_;
    parts.remove(kFileMember);
    return parts;
}

void ZTFileUploader::sendEtagAndSendNextPart(const QVariantMap& etagDic) {
    if (ended_) return;  // paused or failed meanwhile
    // Relies on one part being in flight at a time, so the ETag that arrives belongs to this
    // index.
    const quint64 i = indexUploadTimes_;
    const quint64 n = totalUploadTimes_;
    const quint64 length = i < n ? partSize_ : size_ - partSize_ * (i - 1);
    // Each entry is a pair of ETag and length. The length follows the same rule as readPart, so
    // the last part is listed with its remainder.
    partsMessageDic_.insert(partKey(i), QVariantList{etagDic.value(QStringLiteral("Etag")).toString(),
                                                     QVariant::fromValue<qulonglong>(length)});
    uploadFile_->setUploadPartIndex(qint64(i));
    storeParts();
    // A restart resumes after the last part committed: at most kCommitInterval
    // of parts is sent again, and the store is not written once per part.
    if (!lastCommit_.isValid() || lastCommit_.elapsed() >= kCommitIntervalMs || i == n) {
        save();
        lastCommit_.start();
    } else if (objectstore::Context* ctx = uploadFile_->managedObjectContext(); ctx && ctx->hasChanges()) {
        // Between full commits only the record's own context is saved; the item manager's changes
        // wait for the next save().
        ctx->save();
    }
    if (i + 1 <= n) circleUploadRequest(i + 1);
    else partsUploadComplete();
}

bool ZTFileUploader::partsUploadComplete() {
    if (ended_) return false;
    if (!fileUnchanged()) return restartAfterChange();
    const QVariantMap parts = partList();
    // A gap in the list sends that part instead of completing; its callback leads back here once
    // the following parts are done.
    for (quint64 i = 1; i <= totalUploadTimes_; ++i)
        if (!parts.contains(partKey(i))) return circleUploadRequest(i);
    const QString reqhost = ZTNetworking::sharedNetworking().serverAddress();
    const QVariantMap body{{QStringLiteral("docid"), uploadFile_->identifier()},
                           {QStringLiteral("rev"), uploadFile_->rev()},
                           {QStringLiteral("uploadid"), uploadFile_->uploadid()},
                           {QStringLiteral("partinfo"), parts},
                           {QStringLiteral("reqhost"), reqhost}};
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    // Completion takes three calls: this one fetches a header and body, sendPartsFinishRequest
    // passes them on to have the object assembled, and sendFinishedRequest then reports the end of
    // the upload.
    const std::optional<QByteArray> raw = request->sendPartCompleteRequest(body);
    if (!raw) return end(End::Retry);
    const auto split = ZTUploadRequest::getHeaderAndBodyData(*raw);
    if (!split) {
        log::line(QStringLiteral("upload: the completion answer has no usable shape; nothing sent"));
        return end(End::Retry);
    }
    bool stored = false;
    request->sendPartsFinishRequest(split->second, split->first, &stored);
    // The storage did not assemble the object: the upload is not finished.
    if (!stored) return end(End::Retry);
    const ZTItemPtr item = uploadFile_->ztItem();
    // The item's revision may have moved while the parts were sent, so it is read again for the
    // closing request.
    if (objectstore::Context* ctx = uploadFile_->managedObjectContext(); ctx && item) ctx->refresh(item, true);
    editedRev_ = item ? item->rev() : QString();
    QVariantMap endBody{{QStringLiteral("docid"), uploadFile_->identifier()}, {QStringLiteral("rev"), uploadFile_->rev()}};
    putIfPresent(endBody, QStringLiteral("editedrev"), editedRev_);
    const std::optional<QVariantMap> answer = request->sendFinishedRequest(endBody);
    if (!answer) return end(End::Retry);
    finish(false, *answer);
    return true;
}

// Records a successful upload. It also works without an item: the record is still closed, and only
// the item's state, log row and badges are left out.
void ZTFileUploader::finish(bool instant, const QVariantMap& answer) {
    const ZTItemPtr item = uploadFile_->ztItem();
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    ZTFileCacheManager* m = ZTFileCacheManager::sharedInstance();
    if (item) {
        item->setSyncState(SyncStateLocal);
        item->setPath({});
        item->setSelected(true);
        // An instant upload learns docid and revision only from this answer; a multipart upload
        // got them when it was opened and has them in the record.
        if (instant) {
            const QString docid = answer.value(QStringLiteral("docid")).toString();
            const QString rev = answer.value(QStringLiteral("rev")).toString();
            if (!docid.isEmpty()) {
                uploadFile_->setIdentifier(docid);
                item->setIdentifier(docid);
            }
            if (!rev.isEmpty()) {
                uploadFile_->setRev(rev);
                item->setRev(rev);
            }
            item->setSize(uploadFile_->size());
        } else {
            item->setRev(uploadFile_->rev());
        }
        m->makeFileCacheInitValue(QStringLiteral("1"), item, ctx);
    }
    // Cleared so that a later change of the file opens a new upload rather than resuming a
    // finished one.
    uploadFile_->setUploadid({});
    uploadFile_->setUploadPartIndex(0);
    uploadFile_->setTotalPartIndex(0);
    uploadFile_->setPartsMessageDic({});
    // Re-reading brings in a needUpload set elsewhere during the upload. In that case the status
    // is not set to done, so the newer content is not taken as sent.
    if (ctx) ctx->refresh(uploadFile_, true);
    if (!uploadFile_->needUpload()) uploadFile_->setStatus(TransferStatusDone);
    save();
    if (ZTItemManager* items = ZTTransferEngine::itemManager(); items && item)
        items->createZTLogBy(item, instant ? LogOpTypeInstantUpload : LogOpTypeUpload, {}, false);
    if (item) fileHasUploaded(item);
    save();
    ended_ = true;
    dispatch::mainQueue().async([] {
        if (const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current()) w->dealWithFileEndUpload();
    });
    // The slot is released before the queue looks for the next upload.
    m->removeFromUploadArray(uploadFile_);
    m->uploadQueue().async([m] { m->getIsUploadingAndStartUpload(); });
}

// Marks the file as local and climbs while each parent has no unfinished child. For the last file
// in /A/B, folder /A/B is marked, and the climb ends because /A has only one path component.
void ZTFileUploader::fileHasUploaded(const ZTItemPtr& item) {
    ZTBadgePusher::tellFinderSyncTheFileBadge(item->displayPath(), QStringLiteral("local"));
    ZTItemPtr current = item;
    while (ifLastFileEndUpload(current)) {
        const ZTItemPtr parent = current->parent();
        parent->setSyncState(SyncStateLocal);
        ZTBadgePusher::tellFinderSyncTheFileBadge(parent->displayPath(), QStringLiteral("local"));
        current = parent;
    }
}

void ZTFileUploader::refreshParentDirctory(const ZTItemPtr& item) {
    if (item) fileHasUploaded(item);
}

void ZTFileUploader::caculateTheProgress(qint64 b) {
    // An empty file has no parts and would divide by zero below.
    if (size_ == 0) return;
    const quint64 i = indexUploadTimes_;
    // Bytes of the finished parts plus those of the current one: with part size 4, part 3 and 1
    // byte sent this gives 9, or 0.9 of a file of size 10.
    const quint64 d = partSize_ * (i ? i - 1 : 0) + quint64(b);
    const std::shared_ptr<ZTTaskManagerWC> window = ZTTaskManagerWC::current();
    if (oldTime_.isValid() && oldTime_.elapsed() >= 500) {
        const double t = double(oldTime_.elapsed()) / 1000.0;
        // The first measurement uses only the current part's bytes. On a resumed upload the parts
        // sent in an earlier run would otherwise appear as a burst of speed.
        speed_ = float(oldProgress_ == 0 ? double(b) / t : double(d - oldProgress_) / t);
        oldTime_.restart();
        oldProgress_ = d;
        if (window) window->refreshTheSpeed(qint64(speed_.load()));
    }
    const float f = float(double(d) / double(size_));
    // Takes over only a rise of at least 0.01, so the progress does not run backwards and the
    // window is not refreshed on every callback.
    if (f - 0.01f >= currentProgress_.load()) {
        currentProgress_ = f;
        if (window) window->refreshTheProgress(f);
    }
}

}  // namespace zt
