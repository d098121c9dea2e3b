/*
 * Turns the local files and folders a user picked into upload records and starts the stored
 * records one at a time. A file becomes a record at once; a folder is first created on the server,
 * and its entries are then walked in a global-queue task with the new folder's docid as their
 * parent. When a folder's entries are done, and on a repeating timer, a check on the background
 * queue claims the first startable record by setting uploadtask_ and hands it to an uploader.
 * While uploadtask_ is set, further checks return at once, so the slot has to be emptied through
 * setUploadtask before the next record can start.
 */
#include "drive/transfer/ZTDirectUploaderManager.h"

#include "drive/store/ZTDirectUpload.h"
#include "drive/store/ZTFileCacheManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/transfer/ZTDirectUploader.h"
#include "drive/transfer/ZTTransferEngine.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTTaskManagerWC.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <set>
#include <sys/stat.h>

namespace zt {

// Folders entered by one walk (device, inode), so a link back up ends it.
struct ZTDirectUploaderManager::Walk {
    // Subfolders of one walk are handled in separate global-queue tasks that share this object,
    // hence the lock.
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> visited;
    // True on the first visit only. The device belongs to the key because inode numbers are unique
    // only within one file system. With a link /a/b pointing to /a, stat of /a/b yields the pair
    // of /a, so the insert fails and the walk stops there.
    bool enter(dev_t dev, ino_t ino) {
        std::lock_guard l(mutex);
        return visited.insert({dev, ino}).second;
    }
};

namespace {

// The first create request goes out with kOndupRefuse, so that a clash comes back as kNameClash;
// the other two values are sent only after the user chose them.
constexpr int kOndupRefuse = 1, kOndupRename = 2, kOndupMerge = 3;
constexpr qint64 kNameClash = 403039;

// Missing bytes, broken JSON and JSON that is not an object all give nullopt, so callers need one
// test only.
std::optional<QVariantMap> objectOf(const std::optional<QByteArray>& bytes) {
    if (!bytes) return std::nullopt;
    const QJsonDocument d = QJsonDocument::fromJson(*bytes);
    return d.isObject() ? std::optional<QVariantMap>(d.object().toVariantMap()) : std::nullopt;
}

// Runs the alert on the main queue and waits for the answer (not on the main thread).
AlertResponse askUser(const AlertRequest& request) {
    // Waiting here on the main thread would block the very thread that has to show the alert. The
    // third button is returned instead, which the name-clash dialog treats as cancel.
    if (dispatch::isMainThread()) {
        log::line(QStringLiteral("direct upload: a choice asked on the main thread is not waited for"));
        return AlertResponse{kAlertThirdButtonReturn, false};
    }
    // Shared with the callback, so both objects live as long as either side still needs them.
    auto answer = std::make_shared<AlertResponse>();
    auto done = std::make_shared<dispatch::Semaphore>(0);
    presentAlert(request, [answer, done](const AlertResponse& r) {
        *answer = r;
        // Signalled after the answer is written, so the waiting thread reads a complete value.
        done->signal();
    });
    done->wait();
    return *answer;
}

}  // namespace

ZTDirectUploaderManager* ZTDirectUploaderManager::sharedInstance() {
    // Never deleted, which keeps the raw this captured by the timer and the queued tasks valid.
    static ZTDirectUploaderManager* instance = new ZTDirectUploaderManager;
    return instance;
}

std::shared_ptr<ZTDirectUpload> ZTDirectUploaderManager::uploadtask() const {
    std::lock_guard l(mutex_);
    return uploadtask_;
}

void ZTDirectUploaderManager::setUploadtask(std::shared_ptr<ZTDirectUpload> record) {
    std::lock_guard l(mutex_);
    uploadtask_ = std::move(record);
}

std::shared_ptr<ZTDirectUploader> ZTDirectUploaderManager::currentUploader() const {
    std::lock_guard l(mutex_);
    return currentUploader_;
}

void ZTDirectUploaderManager::setCurrentUploader(std::shared_ptr<ZTDirectUploader> uploader) {
    std::lock_guard l(mutex_);
    currentUploader_ = std::move(uploader);
}

// The key must be the text form of the record's object id, since checkOnBackgroundQueue compares
// it with exactly that.
void ZTDirectUploaderManager::setAwaitingChoice(const QString& recordKey, bool awaiting) {
    std::lock_guard l(mutex_);
    if (awaiting) awaitingChoice_.insert(recordKey);
    else awaitingChoice_.remove(recordKey);
}

void ZTDirectUploaderManager::failedRow(const QString& path, qint64 opType, bool isDir, const Error& error) {
    if (ZTItemManager* items = ZTTransferEngine::itemManager())
        items->createFailedZTLog(path, LogOpType(opType), {}, isDir, error);
}

QString ZTDirectUploaderManager::getMyDocumentsDocID() {
    const std::optional<QVariantMap> answer = ZTNetworking::sharedNetworking().getInfoByDocType(1);
    if (!answer) return {};
    const QVariantList infos = answer->value(QStringLiteral("docinfos")).toList();
    return infos.isEmpty() ? QString() : infos.first().toMap().value(QStringLiteral("docid")).toString();
}

void ZTDirectUploaderManager::processDircetUploadWithPath(const QString& path, const QString& parentID) {
    processPath(path, parentID, std::make_shared<Walk>(), true);
}

// The flag chosen is true only for the path the user picked. Below it, an entry that is neither
// file nor folder is just logged, while a picked one also gets a failed row and an alert.
void ZTDirectUploaderManager::processPath(const QString& path, const QString& parentIDIn,
                                          const std::shared_ptr<Walk>& walk, bool chosen) {
    struct stat st {};
    // stat follows links, so a link to a file is queued like the file, and a dangling link ends
    // here as an invalid path.
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) {
        const Error error = ErrorMessage::errorForUploadInvalidPathName(path);
        failedRow(path, LogOpTypeUpload, false, error);
        presentAlert(AlertRequest::errorAlert(error, true));
        return;
    }
    const QString parentID = parentIDIn.isEmpty() ? getMyDocumentsDocID() : parentIDIn;
    if (S_ISREG(st.st_mode)) {
        ZTItemManager* items = ZTTransferEngine::itemManager();
        if (!items) return;
        const std::shared_ptr<ZTDirectUpload> record = items->createZTDirectUpload(path, parentID);
        const std::shared_ptr<ZTTaskManagerWC> window = ZTTaskManagerWC::current();
        if (record && window && window->uploadingViewVisible()) {
            // Only the object id crosses to the main queue; the record itself belongs to this
            // thread's context and is looked up again in the main one.
            const objectstore::ObjectId id = record->objectID();
            dispatch::mainQueue().async([items, id] {
                const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current();
                if (objectstore::Context* main = items->submanagedObjectContext(); w && main)
                    if (const objectstore::ObjectPtr mine = main->object(id)) w->addTheUploadingCell1(mine);
            });
        }
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        log::line(QStringLiteral("direct upload: %1 is no regular file or folder; skipped").arg(path));
        if (chosen) {
            const Error error = ErrorMessage::errorForUploadInvalidPathName(path);
            failedRow(path, LogOpTypeUpload, false, error);
            presentAlert(AlertRequest::errorAlert(error, true));
        }
        return;
    }
    // Entered before the server request, so a second way into the same folder creates nothing
    // there. Files are not tracked: one reached by two links is queued twice.
    if (!walk->enter(st.st_dev, st.st_ino)) {
        log::line(QStringLiteral("direct upload: %1 leads back into a folder already walked; skipped").arg(path));
        return;
    }
    // A folder: made on the server first.
    const QString name = QFileInfo(path).fileName();
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    Error error;
    std::optional<QVariantMap> answer = objectOf(net.requestCreateDirWithParentDocID(parentID, name, kOndupRefuse, &error));
    if (!error.isNull() && error.code() == kNameClash) {
        answer = dealWithTheErrorNameClashes(parentID, name);
        // No answer means the user cancelled, the suggested name was unusable or the second
        // request gave no object. The folder is then logged with the original clash error and its
        // contents are not walked.
        if (!answer) {
            failedRow(path, LogOpTypeUpload, true, ErrorMessage::errorForErrorList(error));
            return;
        }
        // The clash error is still set at this point. It is replaced by the second answer's own
        // error, or cleared, as it would otherwise fail the test below even after a successful
        // rename or merge.
        error = answer->contains(QStringLiteral("errcode"))
                    ? ZTNetworking::errorForFailureAnswer(QJsonObject::fromVariantMap(*answer))
                    : Error();
    }
    const QString docid = answer ? answer->value(QStringLiteral("docid")).toString() : QString();
    // Without a docid the entries would have no parent, so the walk ends here; an answer that
    // lacks one without reporting an error is shown as a network failure.
    if (!error.isNull() || docid.isEmpty()) {
        const Error shown = ErrorMessage::errorForErrorList(error.isNull() ? ErrorMessage::errorForNetDown() : error);
        presentAlert(AlertRequest::errorAlert(shown, true));
        failedRow(path, LogOpTypeUpload, true, shown);
        return;
    }
    if (ZTItemManager* items = ZTTransferEngine::itemManager()) {
        items->createZTDirectDirectory(path, parentID);
        if (const std::optional<QString> shown = net.convertDisplayPathByDocID(docid)) items->createSuccessZTLog(*shown);
    }
    QDir dir(path);
    if (!dir.exists()) return;
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Each folder gets its own task, so deep trees do not deepen the stack. The docid is the one
    // the server returned, which also holds after a rename or merge.
    dispatch::globalQueue().async([this, path, entries, docid, walk] {
        for (const QString& entry : entries) {
            if (entry.contains(QLatin1String(".DS"))) continue;
            processPath(path + QLatin1Char('/') + entry, docid, walk, false);
        }
        // Starts the freshly queued files without waiting for the next tick.
        checkDirectUploadTask();
    });
}

std::optional<QVariantMap> ZTDirectUploaderManager::dealWithTheErrorNameClashes(const QString& parentID,
                                                                                const QString& name) {
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    const std::optional<QVariantMap> suggestion = net.getDirSuggestName(parentID, name);
    const QString suggested = suggestion ? suggestion->value(QStringLiteral("name")).toString() : QString();
    const QString informative =
        bundle::format(bundle::localizedString(QStringLiteral("选择重命名，当前文件夹自动重命名为%@")), {suggested});
    const AlertResponse r = askUser(AlertRequest::questionAlert(
        bundle::localizedString(QStringLiteral("目标位置已存在同名文档")), informative,
        {bundle::localizedString(QStringLiteral("重命名")), bundle::localizedString(QStringLiteral("合并上传")),
         bundle::localizedString(QStringLiteral("取消上传"))}));
    Error e;
    if (r.response == kAlertFirstButtonReturn) {
        // The limit counts UTF-8 bytes, not characters: 85 characters of three bytes make 255 and
        // pass, 86 make 258 and are refused.
        if (suggested.isEmpty() || suggested.toUtf8().size() > ZTDirectUploader::kMaxNameBytes) {
            failedRow(suggested, LogOpTypeRename, true, ErrorMessage::errorForFileNameTooLong());
            if (ZTFileSystemCoordinator* c = ZTTransferEngine::coordinator())
                c->showZTAlertWithShowsSuppressionButton(true, QStringLiteral("ZTRename"),
                                                         ErrorMessage::errorForFileNameTooLong(),
                                                         ErrorMessage::errorForFileNameTooLongAlert());
            else presentAlert(AlertRequest::errorAlert(ErrorMessage::errorForFileNameTooLongAlert(), true));
            return std::nullopt;
        }
        // The local error e is not handed back; the caller learns of a refusal only through the
        // errcode member of the answer.
        return objectOf(net.requestCreateDirWithParentDocID(parentID, suggested, kOndupRename, &e));
    }
    if (r.response == kAlertSecondButtonReturn)
        return objectOf(net.requestCreateDirWithParentDocID(parentID, name, kOndupMerge, &e));
    return std::nullopt;
}

void ZTDirectUploaderManager::startTimerDirectUploadFile() {
    dispatch::mainQueue().async([this] {
        // A single-shot QTimer needs the event loop of the thread that creates it, hence the hop
        // to the main queue.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstTick), [this] { loopCheckFile(); });
    });
}

void ZTDirectUploaderManager::loopCheckFile() {
    std::lock_guard l(mutex_);
    // A second call keeps the running timer. Its first delay is zero, so checks come at about 5,
    // 65 and 125 seconds after start-up.
    if (timer_) return;
    timer_ = std::make_unique<dispatch::Timer>(dispatch::globalQueue(), dispatch::Duration(0),
                                               std::chrono::duration_cast<dispatch::Duration>(kTick),
                                               [this] { resfreshUploadFile(); });
}

void ZTDirectUploaderManager::resfreshUploadFile() {
    ZTFileCacheManager::sharedInstance()->backgroundQueue().async([this] { checkOnBackgroundQueue(); });
}

void ZTDirectUploaderManager::checkDirectUploadTask() {
    // The claim and the start run on the one queue of direct uploads, so the
    // record and its continuations share that thread's store context.
    resfreshUploadFile();
}

void ZTDirectUploaderManager::checkOnBackgroundQueue() {
    if (uploadtask()) return;
    ZTItemManager* items = ZTTransferEngine::itemManager();
    objectstore::Context* ctx = items ? items->submanagedObjectContext() : nullptr;
    if (!ctx) return;
    objectstore::FetchRequest request(QStringLiteral("ZTDirectUpload"),
                                      objectstore::Predicate::equal(QStringLiteral("status"), qint64(TransferStatusActive)));
    QSet<QString> awaiting;
    {
        std::lock_guard l(mutex_);
        awaiting = awaitingChoice_;
    }
    // Records waiting for an answer still count as active and could fill the whole result. With
    // two of them 7 records are fetched, which leaves room for 5 others.
    request.fetchLimit = kFetchLimit + int(awaiting.size());
    std::shared_ptr<ZTDirectUpload> candidate;
    for (const objectstore::ObjectPtr& o : ctx->fetch(request)) {
        auto record = std::dynamic_pointer_cast<ZTDirectUpload>(o);
        if (!record) continue;
        // Another context may have changed the status since, so the record is re-read before it is
        // tested.
        ctx->refresh(record, true);
        if (record->status() != TransferStatusActive || awaiting.contains(record->objectID().toString())) continue;
        candidate = record;
        break;
    }
    if (!candidate) return;
    const std::shared_ptr<ZTDirectUploader> uploader = ZTDirectUploader::initWitDirecthUploadFile(candidate);
    {
        std::lock_guard l(mutex_);
        // The slot may have been filled since the test at the top. Testing and setting under one
        // lock lets only one claim win; the uploader just built is then dropped.
        if (uploadtask_) return;
        uploadtask_ = candidate;
        currentUploader_ = uploader;
    }
    dispatch::mainQueue().async([] {
        if (const std::shared_ptr<ZTTaskManagerWC> w = ZTTaskManagerWC::current()) w->refreshUploadingCell1();
    });
    // Called without the lock, because mutex_ is not recursive and a call from the start back into
    // the setters would deadlock.
    uploader->startUploadWithZTDirectUpload(candidate);
}

}  // namespace zt
