/*
 * Sends one local file to the document server, first offering its hashes for an instant match and
 * otherwise sending it in numbered parts. circleUploadRequest sends a part and
 * sendEtagAndSendNextPart records it and starts the next, until partsUploadComplete has the parts
 * joined. The size and mtime taken at the start are the reference for later checks that the file
 * has not changed. The record keeps the upload id and the finished parts, so a later run can
 * resume. An ending attempt sets ended_ and frees the queue's task slot before the queue is asked
 * for more work.
 */
#include "drive/transfer/ZTDirectUploader.h"

#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTLog.h"
#include "drive/transfer/ZTDirectUploaderManager.h"
#include "drive/transfer/ZTFileUploader.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/FileHash.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {
namespace {

// Key of the file's fingerprint in the parts map. It cannot clash with the part keys, which are
// plain decimal numbers.
const QString kFileMember = QStringLiteral("file");
constexpr qint64 kArchiveDocType = 5;

QString partKey(quint64 i) { return QString::number(i); }

// Without a "/" lastIndexOf gives -1, so mid(0) returns the whole text; "/a/b.txt" gives "b.txt"
// and a trailing "/" gives an empty name.
QString lastComponent(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

void onMain(void (ZTTaskManagerWC::*push)()) {
    // The window is looked up when the block runs, not when it is queued, so one that has gone by
    // then is simply skipped.
    dispatch::mainQueue().async([push] {
        if (const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current()) (w.get()->*push)();
    });
}

ZTDirectUploaderManager* queue() { return ZTDirectUploaderManager::sharedInstance(); }

}  // namespace

// Creation goes through a shared_ptr because newRequest relies on weak_from_this, which yields an
// empty pointer for an object no shared_ptr holds.
std::shared_ptr<ZTDirectUploader> ZTDirectUploader::initWitDirecthUploadFile(std::shared_ptr<ZTDirectUpload> record) {
    return std::shared_ptr<ZTDirectUploader>(new ZTDirectUploader(std::move(record)));
}

ZTDirectUploader::ZTDirectUploader(std::shared_ptr<ZTDirectUpload> record) : uploadFile_(std::move(record)) {}

ZTDirectUploader::~ZTDirectUploader() {
    // The descriptor stays open for the uploader's whole life, since later parts and the change
    // checks still use it.
    if (fd_ >= 0) ::close(fd_);
}

// The prefixes end in "/", so "/mnt/disk/a" matches but "/mnt2/a" does not. missingSource uses
// this to tell a volume that may come back from a file that is gone.
bool ZTDirectUploader::isOnOtherVolume(const QString& path) {
    for (const char* prefix : {"/media/", "/run/media/", "/mnt/"})
        if (path.startsWith(QLatin1String(prefix))) return true;
    return false;
}

QString ZTDirectUploader::uploadName(const std::shared_ptr<ZTDirectUpload>& record) {
    // A suggested name is set when the user picks renaming in nameClash, and from then on it
    // replaces the local file name on the server and in the log row.
    return record->suggestName().isEmpty() ? lastComponent(record->backupPath()) : record->suggestName();
}

std::shared_ptr<ZTUploadRequest> ZTDirectUploader::uploadRequest() const {
    // Returns a copy of the pointer taken under the lock, so pause() can cancel from another
    // thread while newRequest swaps the member, and the lock is not held during cancel().
    std::lock_guard l(requestMutex_);
    return uploadRequest_;
}

void ZTDirectUploader::pause() {
    if (std::shared_ptr<ZTUploadRequest> r = uploadRequest()) r->cancel();
}

// Makes a request, wires it to this uploader and makes it the current one, the one pause() will
// cancel. The body is given only when a new multipart upload is opened.
std::shared_ptr<ZTUploadRequest> ZTDirectUploader::newRequest(std::optional<QByteArray> body) {
    auto r = std::make_shared<ZTUploadRequest>(std::move(body), nullptr);
    r->uploadDelegate = weak_from_this();
    r->setContinuationQueue(&ZTFileCacheManager::sharedInstance()->backgroundQueue());
    // The uploader owns the request and the request owns this handler, so a strong pointer here
    // would form a cycle and neither would be freed.
    std::weak_ptr<ZTDirectUploader> weak = weak_from_this();
    r->setFailureHandler([weak](const ZTUploadRequest::Failure& f) {
        if (auto self = weak.lock()) self->checkDataException(f);
    });
    std::lock_guard l(requestMutex_);
    uploadRequest_ = r;
    return r;
}

// Saves the record's own context first and then the item manager's. A failed save is logged and
// the upload goes on; a record without a context is not saved at all.
void ZTDirectUploader::save() {
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    if (!ctx) return;
    Error e;
    if (ctx->hasChanges() && !ctx->save(&e)) log::line(QStringLiteral("上传完成，保存出错：%1").arg(e.toString()));
    if (ZTItemManager* items = ZTTransferEngine::itemManager()) items->saveChanges();
}

// Ends the attempt without touching the record's status and without alert or log row. When a
// request failed, checkDataException is the place that decides the status. The false result lets
// callers return it directly.
bool ZTDirectUploader::endQuietly() {
    ended_ = true;
    queue()->setUploadtask(nullptr);
    return false;
}

// A file missing from a removable or mounted volume only pauses its record, with no alert, because
// the volume may be mounted again. Anywhere else the record fails, with a log row and an alert,
// and the queue moves on.
bool ZTDirectUploader::missingSource() {
    const QString path = uploadFile_->backupPath();
    ended_ = true;
    queue()->setUploadtask(nullptr);
    if (isOnOtherVolume(path)) {
        uploadFile_->setStatus(TransferStatusPaused);
        save();
        onMain(&ZTTaskManagerWC::refreshTheUploadedView);
        return false;
    }
    const Error error = ErrorMessage::errorForUploadInvalidPathName(path);
    if (ZTItemManager* items = ZTTransferEngine::itemManager())
        items->createFailedZTLog(path, LogOpTypeUpload, {}, false, error);
    onMain(&ZTTaskManagerWC::dealWithFileEndDirectUpload);
    presentAlert(AlertRequest::errorAlert(error, true));
    // The status is saved before the queue is asked for its next task, so that the queue does not
    // see this record as still waiting.
    uploadFile_->setStatus(TransferStatusFailed);
    save();
    queue()->checkDirectUploadTask();
    return false;
}

bool ZTDirectUploader::failSource() {
    // There, but no readable regular file: never sent as an empty document.
    log::line(QStringLiteral("direct upload: %1 is no readable regular file").arg(uploadFile_->backupPath()));
    ended_ = true;
    queue()->setUploadtask(nullptr);
    const Error error = ErrorMessage::errorForUploadInvalidPathName(uploadFile_->backupPath());
    if (ZTItemManager* items = ZTTransferEngine::itemManager())
        items->createFailedZTLog(uploadFile_->backupPath(), LogOpTypeUpload, {}, false, error);
    presentAlert(AlertRequest::errorAlert(error, true));
    uploadFile_->setStatus(TransferStatusFailed);
    save();
    onMain(&ZTTaskManagerWC::dealWithFileEndDirectUpload);
    queue()->checkDirectUploadTask();
    return false;
}

// Asks the open descriptor, not the path, so the answer is about the same inode that readPart
// reads. The mtime is compared in whole microseconds, worked out exactly as at the start; a
// failing fstat counts as changed.
bool ZTDirectUploader::fileUnchanged() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    return quint64(st.st_size) == size_ && qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000 == mtimeMicros_;
}

std::optional<QByteArray> ZTDirectUploader::readPart(quint64 i) {
    // Parts are numbered from 1 and the last one takes what is left: with 10 bytes in parts of 4,
    // part 3 starts at 8 and holds 2 bytes. Calling this with 0 would wrap the unsigned offset.
    const quint64 offset = partSize_ * (i - 1);
    const quint64 length = i < totalUploadTimes_ ? partSize_ : size_ - offset;
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    quint64 done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked, hence the loop. A result of 0 before the part
        // is full means the file has become shorter, and it is reported like a read error.
        const ssize_t n = ::pread(fd_, bytes.data() + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += quint64(n);
    }
    return bytes;
}

bool ZTDirectUploader::startUploadWithZTDirectUpload(const std::shared_ptr<ZTDirectUpload>& record) {
    if (record) uploadFile_ = record;
    const QByteArray path = uploadFile_->backupPath().toLocal8Bit();
    struct stat st {};
    // This first stat only separates a path that cannot be reached from one that is there but
    // unusable, because the two end differently: missingSource may pause, failSource always fails.
    if (::stat(path.constData(), &st) != 0) return missingSource();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test on the
    // opened descriptor then rejects it.
    fd_ = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return failSource();
    size_ = quint64(st.st_size);
    // Whole microseconds: 10 s and 250000999 ns give 10250000. The integer form can be compared
    // exactly with the value stored for resuming.
    mtimeMicros_ = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    clientMtime_ = double(st.st_mtim.tv_sec) * 1e6 + double(st.st_mtim.tv_nsec) / 1e3;
    oldTime_.start();
    uploadFile_->setSize(qint64(size_));
    save();
    // A request must exist before either upload path starts, since both begin by fetching the
    // current one.
    newRequest(std::nullopt);
    const std::optional<QVariantMap> type = ZTNetworking::sharedNetworking().getDocType(uploadFile_->parentIdentifier());
    // Parents of this doctype skip the hash offer and go straight to parts. If the type cannot be
    // fetched, the instant way is tried.
    if (type && type->value(QStringLiteral("doctype")).toLongLong() == kArchiveDocType) return normalUpload();
    return instantUpload();
}

QVariantMap ZTDirectUploader::bodyBase() const {
    const int ondup = uploadFile_->cover() ? 3 : 1;
    QVariantMap body{{QStringLiteral("length"), QVariant::fromValue<qulonglong>(size_)},
                     {QStringLiteral("ondup"), ondup},
                     {QStringLiteral("client_mtime"), clientMtime_}};
    // A record that already has an identifier addresses that document directly and sends no name;
    // otherwise the parent is addressed and the name says what to create in it.
    if (!uploadFile_->identifier().isEmpty()) {
        body.insert(QStringLiteral("docid"), uploadFile_->identifier());
    } else {
        body.insert(QStringLiteral("docid"), uploadFile_->parentIdentifier());
        body.insert(QStringLiteral("name"), uploadName(uploadFile_));
    }
    return body;
}

// Offers a hash of a slice first and reads the whole file for md5 and crc32 only when the server
// reports a possible match. A refusal at either stage falls back to normalUpload, while a request
// without an answer ends the attempt.
bool ZTDirectUploader::instantUpload() {
    const std::optional<QString> slice = ZTUploadRequest::sliceMd5OfFile(uploadFile_->backupPath());
    if (!slice) return endQuietly();
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    const std::optional<QVariantMap> pre = request->requestPreduploadFileWithLength(size_, *slice);
    if (!pre || pre->isEmpty()) return endQuietly();
    if (!pre->value(QStringLiteral("match")).toBool()) return normalUpload();
    const std::optional<QString> md5 = FileHash::md5HashOfFileAtPath(uploadFile_->backupPath());
    const std::optional<QString> crc = FileHash::crc32HashOfFileAtPath(uploadFile_->backupPath());
    // Hashing a large file takes time, so the file is checked again afterwards; hashes of changed
    // content must not be sent with the old size.
    if (!md5 || !crc || !fileUnchanged()) return endQuietly();
    QVariantMap body = bodyBase();
    body.insert(QStringLiteral("md5"), *md5);
    body.insert(QStringLiteral("crc32"), *crc);
    const std::optional<QVariantMap> answer =
        request->requestDuploadWithBodyData(ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented));
    if (!answer || answer->isEmpty()) return endQuietly();
    if (!answer->value(QStringLiteral("success")).toBool()) return normalUpload();
    // Empty values are ignored, so an answer that omits them does not wipe what the record already
    // holds.
    if (const QString d = answer->value(QStringLiteral("docid")).toString(); !d.isEmpty()) uploadFile_->setIdentifier(d);
    if (const QString r = answer->value(QStringLiteral("rev")).toString(); !r.isEmpty()) uploadFile_->setRev(r);
    finish(true);
    return true;
}

bool ZTDirectUploader::normalUpload() {
    const std::optional<QVariantMap> option = uploadRequest()->sendPartminsizeRequest();
    if (!option || option->isEmpty()) return endQuietly();
    partSize_ = ZTFileUploader::partSizeFor(*option, size_);
    // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3, and an empty file gives 0 parts.
    // The part size must not be 0.
    totalUploadTimes_ = (size_ + partSize_ - 1) / partSize_;
    if (!uploadFile_->uploadid().isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(uploadFile_->partMessageDic().toUtf8());
        const QVariantMap stored = doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
        const QVariantMap file = stored.value(kFileMember).toMap();
        // Stored parts are reused only if size, mtime and part size all match, because a part
        // number stands for the same bytes only then. Unreadable stored text becomes an empty map,
        // whose part size of 0 cannot match.
        if (file.value(QStringLiteral("size")).toULongLong() == size_ &&
            file.value(QStringLiteral("mtime")).toLongLong() == mtimeMicros_ &&
            file.value(QStringLiteral("partsize")).toULongLong() == partSize_) {
            newRequest(std::nullopt);
            partsMessageDic_ = stored;
            // Finds the first part without a record: with 1 and 2 stored out of 3, sending resumes
            // at 3. If none is missing, only the joining remains.
            quint64 i = 1;
            while (i <= totalUploadTimes_ && partsMessageDic_.contains(partKey(i))) ++i;
            if (i <= totalUploadTimes_) return circleUploadRequest(i);
            return partsUploadComplete();
        }
        log::line(QStringLiteral("direct upload: %1 changed since its parts were sent; a new upload opens")
                      .arg(uploadFile_->backupPath()));
    }
    return startNewUpload();
}

bool ZTDirectUploader::startNewUpload() {
    if (objectstore::Context* ctx = uploadFile_->managedObjectContext()) ctx->refresh(uploadFile_, true);
    partsMessageDic_.clear();
    // The fingerprint is stored beside the parts so that a later normalUpload can tell whether
    // they still belong to this file.
    partsMessageDic_.insert(kFileMember, QVariantMap{{QStringLiteral("size"), QVariant::fromValue<qulonglong>(size_)},
                                                     {QStringLiteral("mtime"), mtimeMicros_},
                                                     {QStringLiteral("partsize"), QVariant::fromValue<qulonglong>(partSize_)}});
    const std::shared_ptr<ZTUploadRequest> request =
        newRequest(ZTNetworking::bodyData(bodyBase(), ZTNetworking::BodyForm::Indented));
    const std::optional<QVariantMap> answer = request->sendInitmultiuploadRequest();
    if (!answer) return endQuietly();
    const QString docid = answer->value(QStringLiteral("docid")).toString();
    const QString uploadid = answer->value(QStringLiteral("uploadid")).toString();
    // Each part request and the final joining name both ids, so nothing can be sent without them.
    if (docid.isEmpty() || uploadid.isEmpty()) return endQuietly();
    uploadFile_->setIdentifier(docid);
    if (const QString r = answer->value(QStringLiteral("rev")).toString(); !r.isEmpty()) uploadFile_->setRev(r);
    uploadFile_->setUploadid(uploadid);
    uploadFile_->setUploadPartIndex(0);
    uploadFile_->setTotalPartIndex(qint64(totalUploadTimes_));
    storeParts();
    // Saved before the first part goes out, so an interrupted run finds the upload id and can
    // continue this upload instead of opening another.
    save();
    // An empty file has no parts and goes straight to the joining step.
    if (totalUploadTimes_ >= 1) return circleUploadRequest(1);
    return partsUploadComplete();
}

// Only updates the record's text; the caller has to save.
void ZTDirectUploader::storeParts() {
    uploadFile_->setPartMessageDic(ZTUploadRequest::partsMessageText(partsMessageDic_));
}

// Sends part i: asks the document server how to upload it, then passes that answer and the bytes
// to sendAuthRequest. A true result covers this part alone; the upload goes on in
// sendEtagAndSendNextPart.
bool ZTDirectUploader::circleUploadRequest(quint64 i) {
    if (ended_) return false;
    if (!fileUnchanged()) return failSource();
    // Set before sending, because the progress and Etag handlers read it to know which part their
    // news is about.
    indexUploadTimes_ = i;
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    const std::optional<QVariantMap> answer =
        request->sendUploadpartRequest({{QStringLiteral("docid"), uploadFile_->identifier()},
                                        {QStringLiteral("rev"), uploadFile_->rev()},
                                        {QStringLiteral("uploadid"), uploadFile_->uploadid()},
                                        {QStringLiteral("parts"), partKey(i)},
                                        {QStringLiteral("reqhost"), ZTNetworking::sharedNetworking().serverAddress()}});
    if (!answer) return endQuietly();
    const std::optional<QByteArray> bytes = readPart(i);
    // The second check, after the read, catches a write made while the part was being read, so
    // parts of two versions are not mixed.
    if (!bytes || !fileUnchanged()) return failSource();
    if (!request->sendAuthRequest(*answer, *bytes)) return endQuietly();
    return true;
}

// Records the part in flight and moves on. The record is saved before the next part starts, so an
// interruption loses at most the part then being sent.
void ZTDirectUploader::sendEtagAndSendNextPart(const QVariantMap& etagDic) {
    if (ended_) return;
    const quint64 i = indexUploadTimes_;
    const quint64 length = i < totalUploadTimes_ ? partSize_ : size_ - partSize_ * (i - 1);
    // Each entry is a pair of Etag and byte length, the form partsUploadComplete passes on as
    // "partinfo".
    partsMessageDic_.insert(partKey(i), QVariantList{etagDic.value(QStringLiteral("Etag")).toString(),
                                                     QVariant::fromValue<qulonglong>(length)});
    uploadFile_->setUploadPartIndex(qint64(i));
    storeParts();
    save();
    if (i + 1 <= totalUploadTimes_) circleUploadRequest(i + 1);
    else partsUploadComplete();
}

// Joins the parts in three steps: the document server supplies the joining request, the storage
// carries it out, and the document server is told that the upload is finished. The record becomes
// done only after all three.
bool ZTDirectUploader::partsUploadComplete() {
    if (ended_) return false;
    if (!fileUnchanged()) return failSource();
    QVariantMap parts = partsMessageDic_;
    // The fingerprint is local bookkeeping and no part, so it must not reach the server.
    parts.remove(kFileMember);
    // A gap sends the flow back to the missing part instead of asking for an incomplete join.
    for (quint64 i = 1; i <= totalUploadTimes_; ++i)
        if (!parts.contains(partKey(i))) return circleUploadRequest(i);
    const std::shared_ptr<ZTUploadRequest> request = uploadRequest();
    const std::optional<QByteArray> raw =
        request->sendPartCompleteRequest({{QStringLiteral("docid"), uploadFile_->identifier()},
                                          {QStringLiteral("rev"), uploadFile_->rev()},
                                          {QStringLiteral("uploadid"), uploadFile_->uploadid()},
                                          {QStringLiteral("partinfo"), parts},
                                          {QStringLiteral("reqhost"), ZTNetworking::sharedNetworking().serverAddress()}});
    if (!raw) return endQuietly();
    const auto split = ZTUploadRequest::getHeaderAndBodyData(*raw);
    if (!split) return endQuietly();
    bool stored = false;
    request->sendPartsFinishRequest(split->second, split->first, &stored);
    if (!stored) return endQuietly();  // the storage did not assemble it: not finished
    const std::optional<QVariantMap> answer = request->sendFinishedRequest(
        {{QStringLiteral("docid"), uploadFile_->identifier()}, {QStringLiteral("rev"), uploadFile_->rev()}});
    if (!answer) return endQuietly();
    finish(false);
    return true;
}

void ZTDirectUploader::finish(bool instant) {
    ended_ = true;
    queue()->setUploadtask(nullptr);
    uploadFile_->setStatus(TransferStatusDone);
    // Clearing the upload id keeps a later run of this record from resuming an upload that is
    // already complete.
    uploadFile_->setUploadid({});
    uploadFile_->setUploadPartIndex(0);
    save();
    ZTItemManager* items = ZTTransferEngine::itemManager();
    objectstore::Context* ctx = uploadFile_->managedObjectContext();
    if (items && ctx) {
        // If the folder's path cannot be resolved it is left empty, and the row then shows "/" and
        // the name.
        const QString folder = ZTNetworking::sharedNetworking().convertDisplayPathByDocID(uploadFile_->parentIdentifier()).value_or(QString());
        if (auto row = std::dynamic_pointer_cast<ZTLog>(ctx->insertObject(QStringLiteral("ZTLog")))) {
            const QString name = uploadName(uploadFile_);
            row->setPath(folder + QLatin1Char('/') + name);
            row->setFileName(name);
            row->setSize(uploadFile_->size());
            row->setIsDir(false);
            // Taken from the local path, not the suggested name, and only the last suffix counts:
            // "a.tar.GZ" gives "gz".
            const QString suffix = QFileInfo(uploadFile_->backupPath()).suffix().toLower();
            if (!suffix.isEmpty()) row->setFileExtension(suffix);
            row->setOpType(instant ? LogOpTypeInstantUpload : LogOpTypeUpload);
            row->setTimeSamp(QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")));
        }
        save();
    }
    onMain(&ZTTaskManagerWC::dealWithFileEndDirectUpload);
    queue()->checkDirectUploadTask();
}

// Failure handler of the requests made by newRequest. It ends the attempt first, which stops the
// part chain through ended_, and then decides between queueing again, failing the record and
// asking the user.
void ZTDirectUploader::checkDataException(const ZTUploadRequest::Failure& failure) {
    ended_ = true;
    queue()->setUploadtask(nullptr);
    const auto queueAgain = [this] {
        // A paused record stays paused, so a pause is not undone by the failure that its own
        // cancel() may bring about.
        if (uploadFile_->status() != TransferStatusPaused) uploadFile_->setStatus(TransferStatusActive);
        save();
    };
    // Without a network or with a server-side error the file is not to blame, so the record
    // becomes active again with no alert or log row.
    if (!net::isNetworkAvailable() || failure.status >= 500) return queueAgain();
    if (!failure.data || failure.data->isEmpty()) return save();
    const QJsonDocument doc = QJsonDocument::fromJson(*failure.data);
    // Without an errcode there is nothing to classify, so the status stays as it was.
    if (!doc.isObject() || !doc.object().contains(QStringLiteral("errcode"))) return save();
    const QJsonObject answer = doc.object();
    const Error error = ZTNetworking::errorForFailureAnswer(answer);
    const qint64 code = error.code();
    const QString fileName = lastComponent(uploadFile_->backupPath());
    // Here the session is refused, not this file, so the record goes back to the queue and the
    // error is shown as a session error.
    if (isFatalSessionErrcode(code, SessionCall::UserInfo)) {
        queueAgain();
        ZTNetworking::sharedNetworking().presentSessionError(error, SessionCall::UserInfo);
        return;
    }
    switch (code) {
    case 403014:
        // Counts as done, but without the log row that finish() writes.
        uploadFile_->setStatus(TransferStatusDone);
        save();
        queue()->checkDirectUploadTask();
        return;
    case 403039:
        nameClash();
        return;
    case 403179: {
        const ZTNetworking& net = ZTNetworking::sharedNetworking();
        const QString url = QStringLiteral("http%1://%2/#/auth?userid=%3&tokenid=%4&lang=%5")
                                .arg(net.isHttpsServer() ? QStringLiteral("s") : QString(), net.serverAddress(),
                                     net.userID(), net.tokenID(),
                                     ZTTransferEngine::authenticationLanguage(QLocale().uiLanguages()));
        const Error authError = ErrorMessage::errorForUserNotAuthenticateUpload();
        if (ZTItemManager* items = ZTTransferEngine::itemManager())
            items->createFailedZTLog(uploadFile_->backupPath(), LogOpTypeUpload, {}, false, authError);
        ZTTransferEngine::showAuthenticateAlert(url, authError);
        uploadFile_->setStatus(TransferStatusFailed);
        save();
        return;
    }
    case 403002: {
        const QString folder =
            ZTNetworking::sharedNetworking().convertDisplayPathByDocID(uploadFile_->parentIdentifier()).value_or(QString());
        // The message names just the folder's last component: "Docs/Reports" gives "Reports".
        return dealUploadFileWithError(ErrorMessage::errorForBadPermissionsName(lastComponent(folder)));
    }
    case 403171: return dealUploadFileWithError(ErrorMessage::errorForUploadUserFrozen());
    case 403172: return dealUploadFileWithError(ErrorMessage::errorForUploadDocFrozen());
    case 403181: return dealUploadFileWithError(ErrorMessage::errForUploadDocTypeBanned(fileName));
    case 403180: return dealUploadFileWithError(ErrorMessage::errForCreateDocNotAuthenticateUpload());
    case 403070:
        // The size message needs the limit from "detail"; without that member the general message
        // of the default case is used.
        if (answer.contains(QStringLiteral("detail"))) {
            const qint64 limit =
                answer.value(QStringLiteral("detail")).toObject().value(QStringLiteral("file_limit_size")).toInteger(0);
            return dealUploadFileWithError(
                ErrorMessage::errorForUploadDocSizeLimit(fileName, ZTTransferEngine::byteCountText(limit)));
        }
        [[fallthrough]];
    default: return dealUploadFileWithError(ErrorMessage::errorForErrorList(error));
    }
}

// Common end for errors that concern this file: log row, failed status, alert, then the next task.
// The status is saved before the queue is asked to go on.
void ZTDirectUploader::dealUploadFileWithError(const Error& error) {
    if (ZTItemManager* items = ZTTransferEngine::itemManager())
        items->createFailedZTLog(uploadFile_->backupPath(), LogOpTypeUpload, {}, false, error);
    uploadFile_->setStatus(TransferStatusFailed);
    save();
    ZTTransferEngine::showUploadAlert(error);
    queue()->setUploadtask(nullptr);
    onMain(&ZTTaskManagerWC::dealWithFileEndDirectUpload);
    queue()->checkDirectUploadTask();
}

// Asks the user to rename, overwrite or cancel when the name is taken. This attempt is already
// over by then; the answer only prepares the record for a new one.
void ZTDirectUploader::nameClash() {
    const std::optional<QVariantMap> suggestion = ZTNetworking::sharedNetworking().getFileSuggestName(
        uploadFile_->parentIdentifier(), lastComponent(uploadFile_->backupPath()));
    const QString suggested = suggestion ? suggestion->value(QStringLiteral("name")).toString() : QString();
    const QString key = uploadFile_->objectID().toString();
    const objectstore::ObjectId id = uploadFile_->objectID();
    // Marks the record as waiting for the user until the callback clears the mark and has the
    // queue check its tasks.
    queue()->setAwaitingChoice(key, true);
    const QString informative =
        bundle::format(bundle::localizedString(QStringLiteral("选择重命名，当前文件夹将重命名为%@")), {suggested});
    presentAlert(
        AlertRequest::questionAlert(bundle::localizedString(QStringLiteral("目标位置已存在同名文档")), informative,
                                    {bundle::localizedString(QStringLiteral("重命名")),
                                     bundle::localizedString(QStringLiteral("覆盖")),
                                     bundle::localizedString(QStringLiteral("取消上传"))}),
        [id, key, suggested](const AlertResponse& r) {
            ZTItemManager* items = ZTTransferEngine::itemManager();
            objectstore::Context* main = items ? items->submanagedObjectContext() : nullptr;
            auto record = main ? std::dynamic_pointer_cast<ZTDirectUpload>(main->object(id)) : nullptr;
            if (record) {
                main->refresh(record, true);
                if (r.response == kAlertFirstButtonReturn) {
                    // The limit is in UTF-8 bytes, not characters: 100 Chinese characters of 3
                    // bytes each count as 300. A missing suggestion takes the same path and fails
                    // the record.
                    if (suggested.isEmpty() || suggested.toUtf8().size() > kMaxNameBytes) {
                        items->createFailedZTLog(suggested, LogOpTypeRename, {}, false,
                                                 ErrorMessage::errorForFileNameTooLong());
                        if (ZTFileSystemCoordinator* c = ZTTransferEngine::coordinator())
                            c->showZTAlertWithShowsSuppressionButton(true, QStringLiteral("ZTRename"),
                                                                     ErrorMessage::errorForFileNameTooLong(),
                                                                     ErrorMessage::errorForFileNameTooLongAlert());
                        else presentAlert(AlertRequest::errorAlert(ErrorMessage::errorForFileNameTooLongAlert(), true));
                        record->setStatus(TransferStatusFailed);
                    } else {
                        record->setSuggestName(suggested);
                        record->setStatus(TransferStatusActive);
                    }
                } else if (r.response == kAlertSecondButtonReturn) {
                    record->setStatus(TransferStatusActive);
                    // On the next attempt bodyBase turns this flag into the other "ondup" value.
                    record->setCover(true);
                } else {
                    // Cancelling, like any answer other than the first two buttons, fails the
                    // record.
                    record->setStatus(TransferStatusFailed);
                }
                Error e;
                if (main->hasChanges()) main->save(&e);
                items->saveChanges();
                if (record->status() == TransferStatusFailed)
                    if (const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current()) w->dealWithFileEndDirectUpload();
            }
            // Runs whether or not the record was found, and before the queue check, so the record
            // is no longer held back when the queue looks.
            queue()->setAwaitingChoice(key, false);
            queue()->checkDirectUploadTask();
        });
}

void ZTDirectUploader::caculateTheProgress(qint64 b) {
    // An empty file has no progress to show, and the division by the size below needs a value
    // above 0.
    if (size_ == 0) return;
    const quint64 i = indexUploadTimes_;
    // Bytes of the earlier parts plus b from the current one: with parts of 4, b = 1 in part 3
    // gives 4 * 2 + 1 = 9, or 0.9 of a 10-byte file.
    const quint64 d = partSize_ * (i ? i - 1 : 0) + quint64(b);
    const std::shared_ptr<ZTTaskManagerWC> window = ZTTaskManagerWC::current();
    if (oldTime_.isValid() && oldTime_.elapsed() >= 500) {
        const double t = double(oldTime_.elapsed()) / 1000.0;
        // The first measurement uses b alone, so parts sent by an earlier run do not inflate the
        // speed: resumed at part 3 in the example above, it counts 1 byte, not 9. Later ones use
        // the growth since the last measurement.
        speed_ = float(oldProgress_ == 0 ? double(b) / t : double(d - oldProgress_) / t);
        oldTime_.restart();
        oldProgress_ = d;
        if (window) window->refreshAnotherSpeed(qint64(speed_.load()));
    }
    const float f = float(double(d) / double(size_));
    // Pushes only steps of about one percent or more, which spares the window a refresh per
    // network write and keeps the shown value from going back.
    if (f - 0.01f >= currentProgress_.load()) {
        currentProgress_ = f;
        if (window) window->refreshAnotherProgress(f);
    }
}

}  // namespace zt
