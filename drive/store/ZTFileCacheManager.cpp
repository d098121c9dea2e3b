/*
 * Fetches the missing blocks of a server document when they are read, and keeps the backing file,
 * bitmap, cache record and sync state in step. A record made by makeFileCacheInitValue must exist
 * first. A read asks checkStatusAndGetSize what is missing, then downloadBlockWithItem checks the
 * right and lets downloadFile authorize, fetch and mark whole blocks. A local write calls
 * prepareWriteWithItem before and markWrittenWithItem after it. The hooks are shared state under
 * hooksMutex_; they are copied out and called without the lock.
 */
#include "drive/store/ZTFileCacheManager.h"

#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTBlockCacheItem.h"
#include "drive/store/ZTBlockDownloader.h"
#include "drive/store/ZTFileCache.h"
#include "foundation/NSDictionary+AuthRequest.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"
#include "platform/net/NetError.h"
#include "platform/security/Digest.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>
#include <optional>

namespace zt {

namespace {

// A document in this state, or in state 0, still waits for content; finishIfComplete moves it to
// kSyncStateLocal once no block is missing.
constexpr qint64 kSyncStateRemote = 1;
constexpr qint64 kSyncStateLocal = 3;
constexpr qint64 kLockBit = 0x2;
// Gets an alert of its own that names the document, and never ends the service.
constexpr qint64 kNoDownloadRightCode = 403002;
// Server codes after which the drive service ends once the alert was seen.
constexpr qint64 kFatalSessionErrcodes[] = {401001, 401033, 401036, 404027};

// The code is an errno value such as EIO, EACCES or ESTALE, matching the POSIX domain.
Error cacheError(int code, const QString& why) {
    return Error::withTexts(kPOSIXErrorDomain, code, QStringLiteral("block cache: ") + why);
}

// An item without a context is left as it is.
void refreshed(const ZTItemPtr& item) {
    if (objectstore::Context* c = item->managedObjectContext()) c->refresh(item, true);
}

// The cached document of a server item; none without a cache record.
std::optional<ZTBlockCacheItem> cacheItemOf(const ZTItemPtr& item) {
    const std::shared_ptr<ZTFileCache> cache = item->ztFileCache();
    // An empty bitmap path counts as no record, since held blocks could not be told from missing
    // ones.
    if (!cache || cache->bitmap().isEmpty()) return std::nullopt;
    // The block count comes from the cache record but the size from the item, so both must
    // describe the same content.
    return ZTBlockCacheItem(item->backupPath(), cache->bitmap(), cache->blockNumber(), item->size());
}

// Storage turned the request's signature down (expired or revoked).
bool authorizationRefused(const Error& e) {
    // An error without a status, such as a transport failure, reads as 0 and is not taken for a
    // refusal. ServerErrorDomain marks a storage answer that carried its own error code.
    const int status = e.userInfo().value(ZTBlockDownloader::kHTTPStatusKey).toInt();
    return status == 401 || status == 403 || e.domain() == ServerErrorDomain;
}

QString nameOf(const ZTItemPtr& item) {
    const QString path = item->displayPath();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

// The language makes the first call create the object exactly once, even with several threads. It
// is never deleted, so queued work may still use it while the process exits.
ZTFileCacheManager* ZTFileCacheManager::sharedInstance() {
    static ZTFileCacheManager* instance = new ZTFileCacheManager();  // lives until exit
    return instance;
}

// Sets defaults that work without any hook: the built-in authorization, and a terminator that asks
// the registered service control or, if there is none, quits the application. The listed programs
// read files on their own, for listings, thumbnails or indexing; their failed reads are logged but
// raise no alert.
ZTFileCacheManager::ZTFileCacheManager()
    : uploadQueue_(&dispatch::serialQueue(QStringLiteral("uploading.queue"))),
      backgroundQueue_(&dispatch::serialQueue(QStringLiteral("background.queue"))),
      queryQueue_(&dispatch::serialQueue(QStringLiteral("query.queue"))),
      authorizer_(&ZTFileCacheManager::defaultAuthorization),
      terminator_([] {
          if (std::shared_ptr<ZTDriveServiceControl> control = driveServiceControl())
              control->terminateDriveService();
          else
              QCoreApplication::quit();
      }),
      exemptRequesters_({QStringLiteral("nautilus"), QStringLiteral("nemo"), QStringLiteral("caja"),
                         QStringLiteral("thunar"), QStringLiteral("dolphin"), QStringLiteral("pcmanfm"),
                         QStringLiteral("pcmanfm-qt"), QStringLiteral("gnome-desktop-thumbnailer"),
                         QStringLiteral("ffmpegthumbnailer"), QStringLiteral("totem-video-thumbnailer"),
                         QStringLiteral("tracker-miner-fs-3"), QStringLiteral("tracker-extract-3"),
                         QStringLiteral("baloo_file"), QStringLiteral("baloo_file_extractor")}) {}

// ---- hooks

void ZTFileCacheManager::setDownloadAuthorizer(Authorizer authorizer) {
    std::lock_guard lock(hooksMutex_);
    // An empty authorizer restores the default, so authorizer_ is never empty and authorize() can
    // call it without a test.
    authorizer_ = authorizer ? std::move(authorizer) : Authorizer(&ZTFileCacheManager::defaultAuthorization);
}

// Without a maker, makeFileCacheInitValue stores an empty bitmap path and the item then counts as
// having no cache record.
void ZTFileCacheManager::setBitmapFileMaker(BitmapFileMaker maker) {
    std::lock_guard lock(hooksMutex_);
    bitmapFileMaker_ = std::move(maker);
}

// Called after a context save, when a cache record is set up and when a document becomes complete.
void ZTFileCacheManager::setCommitter(Committer committer) {
    std::lock_guard lock(hooksMutex_);
    committer_ = std::move(committer);
}

// Names the program behind the current read. Without a probe, or with an empty name, a failed
// download is logged but not shown.
void ZTFileCacheManager::setRequesterProbe(RequesterProbe probe) {
    std::lock_guard lock(hooksMutex_);
    requesterProbe_ = std::move(probe);
}

// The alert receives a callback that it must call when it is done; after a fatal session error the
// service ends only through that callback.
void ZTFileCacheManager::setDownloadAlert(DownloadAlert alert) {
    std::lock_guard lock(hooksMutex_);
    downloadAlert_ = std::move(alert);
}

// Runs on the main queue. An empty function leaves the service running even after a fatal error.
void ZTFileCacheManager::setTerminator(std::function<void()> terminator) {
    std::lock_guard lock(hooksMutex_);
    terminator_ = std::move(terminator);
}

// Replaces the whole list, built-in names included. Names are compared exactly, with case.
void ZTFileCacheManager::setAlertExemptRequesters(const QStringList& names) {
    std::lock_guard lock(hooksMutex_);
    exemptRequesters_ = names;
}

QStringList ZTFileCacheManager::alertExemptRequesters() const {
    std::lock_guard lock(hooksMutex_);
    return exemptRequesters_;
}

// ---- bitmaps

void ZTFileCacheManager::writeInitBitMap(const QString& bitmapPath, qint64 blockNumber, const QString& value) {
    // "0" starts every block as missing and "1" as held; any other text is refused before the file
    // is touched.
    if (value != QLatin1String("0") && value != QLatin1String("1")) {
        log::line(QStringLiteral("block cache: bitmap value %1 refused").arg(value));
        return;
    }
    if (bitmapPath.isEmpty()) return;
    if (Error e = ZTBlockBitmap(bitmapPath, blockNumber).writeInitial(value.at(0).toLatin1()))
        log::line(e.localizedDescription());
}

// Starts the item's block record over, with all blocks set to value and with the item's current
// size and revision. The item is looked up again by its ID in the context, so the changes land on
// that context's own object. A null context means the item's own.
void ZTFileCacheManager::makeFileCacheInitValue(const QString& value, const ZTItemPtr& item,
                                                objectstore::Context* context) {
    if (!item) return;
    if (!context) context = item->managedObjectContext();
    const ZTItemPtr obj = std::dynamic_pointer_cast<ZTItem>(context->object(item->objectID()));
    if (!obj) return;
    std::shared_ptr<ZTFileCache> cache = obj->ztFileCache();
    if (cache) {
        // The record is about to point to the path the maker gives, so the old file would
        // otherwise be left behind.
        if (!cache->bitmap().isEmpty()) QFile::remove(cache->bitmap());
    } else {
        cache = std::dynamic_pointer_cast<ZTFileCache>(context->insertObject(QStringLiteral("ZTFileCache")));
        if (!cache) {
            ZT_LOG_HERE(QStringLiteral("block cache: no cache record for %1").arg(obj->displayPath()));
            return;
        }
        obj->setZtFileCache(cache);
    }
    BitmapFileMaker maker;
    {
        std::lock_guard lock(hooksMutex_);
        maker = bitmapFileMaker_;
    }
    const QString path = maker ? maker(obj->displayPath()) : QString();
    if (path.isEmpty()) ZT_LOG_HERE(QStringLiteral("block cache: no bitmap file for %1").arg(obj->displayPath()));
    cache->setBitmap(path);
    // Must be set before the bitmap is written, as the file's length is taken from it; a
    // 200,000-byte document gets 4 blocks.
    cache->setBlockNumber(ZTBlockGeometry::blockCount(obj->size()));
    // Ties the blocks to this revision; downloadFile refuses to add blocks once the server's
    // revision differs.
    cache->setCRev(obj->rev());
    // The file is written before the save, so a stored record does not point to a bitmap that has
    // yet to be made.
    writeInitBitMap(path, cache->blockNumber(), value);
    if (context->hasChanges()) {
        Error e;
        if (!context->save(&e)) ZT_LOG_HERE(QStringLiteral("block cache: saving: ") + e.toString());
        Committer commit;
        {
            std::lock_guard lock(hooksMutex_);
            commit = committer_;
        }
        if (commit) commit();
    }
}

// Resets only the bits: an existing record keeps its bitmap path, block count and revision. Use
// makeFileCacheInitValue when size or revision changed. An item without a record gets a full one.
void ZTFileCacheManager::makeFileCacheInitValue1(const QString& value, const ZTItemPtr& item,
                                                 objectstore::Context* context) {
    if (!item) return;
    if (!context) context = item->managedObjectContext();
    const ZTItemPtr obj = std::dynamic_pointer_cast<ZTItem>(context->object(item->objectID()));
    if (!obj) return;
    const std::shared_ptr<ZTFileCache> cache = obj->ztFileCache();
    if (!cache) {
        makeFileCacheInitValue(value, obj, context);
        return;
    }
    writeInitBitMap(cache->bitmap(), cache->blockNumber(), value);
}

// ---- reads

ZTByteSpan ZTFileCacheManager::checkStatusAndGetSize(quint64 size, qint64 offset, const ZTItemPtr& item) {
    // An empty span tells the caller that nothing has to be fetched.
    if (!item || size == 0) return {};
    refreshed(item);
    // A size above the largest qint64 would turn negative in the cast and make the read look
    // empty, so it is capped first.
    const qint64 length = qint64(std::min<quint64>(size, quint64(std::numeric_limits<qint64>::max())));
    const std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) {
        // No record: nothing is known to be held, so the read must fetch (and
        // fail there) rather than serve the backing file's zeros.
        return ZTBlockGeometry::bytesOfBlocks(
            ZTBlockGeometry::blocksTouched(offset, length, ZTBlockGeometry::blockCount(item->size())), item->size());
    }
    ZTBlockBitmap::Status status = ZTBlockBitmap::Status::Ok;
    QString detail;
    // The status serves only the log line; the span is returned whatever it says.
    const ZTByteSpan span = cached->findMissing(offset, length, &status, &detail);
    if (status != ZTBlockBitmap::Status::Ok)
        log::line(QStringLiteral("block cache: bitmap of %1 %2 (%3); its blocks count as missing")
                      .arg(item->displayPath(), QString::fromLatin1(ZTBlockBitmap::statusName(status)), detail));
    return span;
}

// An attribute of 0 passes, leaving the decision to the server; with any other value the right's
// bit must be set.
bool ZTFileCacheManager::hasDownloadRight(const ZTItemPtr& item) const {
    const qint64 attr = item->attrbute();
    return attr == 0 || (attr & kDownloadRightBit) != 0;
}

void ZTFileCacheManager::downloadBlockWithItem(const ZTItemPtr& item, quint64 size, qint64 offset, Error* error) {
    setError(error, Error());
    if (!item || size == 0) return;
    if (!hasDownloadRight(item)) {
        // Serving the unfetched bytes would hand zeros out as the document.
        setError(error, cacheError(EACCES, QStringLiteral("no download right for ") + nameOf(item)));
        return;
    }
    // Taken before the download, so that a failure can put the same state back.
    const qint64 stateBefore = item->syncState();
    Error failure;
    // downloadFile calls the completion before it returns, and only on failure. That is why a
    // local variable can be captured by reference and a null error afterwards means success.
    downloadFile(item, size, offset, [&failure](const Error& e) { failure = e; });
    if (failure.isNull()) return;
    setError(error, failure);
    reportDownloadError(item, stateBefore, failure);
}

// Asks the server for the storage request of one document. Address, user and token are all needed,
// so a missing one fails before anything is sent. On failure the map is empty and error is set.
QVariantMap ZTFileCacheManager::defaultAuthorization(const ZTItemPtr& item, Error* error) {
    ZTNetworking& networking = ZTNetworking::sharedNetworking();
    const QString server = networking.serverAddress();
    if (server.isEmpty() || networking.userID().isEmpty() || networking.tokenID().isEmpty()) {
        setError(error, Error::withTexts(net::kNetErrorDomain, net::kErrorBadURL,
                                         QStringLiteral("block cache: no session for a download authorization")));
        return {};
    }
    const QByteArray body = ZTNetworking::bodyData(
        {{QStringLiteral("docid"), item->identifier()}, {QStringLiteral("reqhost"), server}},
        ZTNetworking::BodyForm::Compact);
    Error e;
    const std::optional<QByteArray> answer =
        networking.postWithURL(networking.spliceURL(QStringLiteral("file"), QStringLiteral("osdownload")), body, &e);
    if (e) {
        if (e.domain() == ServerErrorDomain && answer)
            log::line(log::redactSecrets(QStringLiteral("ERROR: Send request by error:%1").arg(QString::fromUtf8(*answer))));
        setError(error, e);
        return {};
    }
    const QJsonDocument doc = QJsonDocument::fromJson(answer.value_or(QByteArray()));
    // An answer that is not a JSON object gives a null value here, so malformed JSON and a missing
    // entry both end in the EIO below.
    const QJsonValue authrequest = doc.isObject() ? doc.object().value(QLatin1String("authrequest")) : QJsonValue();
    if (!authrequest.isArray()) {
        setError(error, cacheError(EIO, QStringLiteral("download authorization without \"authrequest\"")));
        return {};
    }
    return AuthRequest::dictionaryWithAuthRequestArray(authrequest.toArray());
}

// On true, the authorization is ready in the item's downloadDic. On false, it has been cleared and
// the completion has received the error, so the caller only has to return.
bool ZTFileCacheManager::authorize(const ZTItemPtr& item, const std::function<void(const Error&)>& completion) {
    // Reused for later blocks as long as both the flag and the dictionary are set; clearing either
    // one forces a new request.
    if (item->ifDownload() && !item->downloadDic().isEmpty()) return true;
    Authorizer authorize;
    {
        std::lock_guard lock(hooksMutex_);
        authorize = authorizer_;
    }
    item->setIfDownload(true);
    // Once per authorization, not per block.
    if (item->attrbute() == 0) log::line(QStringLiteral("downloadFile attribute is 0: %1").arg(item->displayPath()));
    Error e;
    const QVariantMap auth = authorize(item, &e);
    if (e || auth.isEmpty()) {
        // An answer without a storage request is an error too: the read
        // would otherwise serve the backing file's zeros.
        item->setIfDownload(false);
        item->setDownloadDic({});
        if (completion) completion(e ? e : cacheError(EIO, QStringLiteral("empty download authorization")));
        return false;
    }
    item->setDownloadDic(auth);
    return true;
}

// Failure is known by the completion, not by the return value: a failed storage download calls it
// and still returns true. The completion stays silent on success.
bool ZTFileCacheManager::downloadFile(const ZTItemPtr& item, quint64 size, qint64 offset,
                                      const std::function<void(const Error&)>& completion) {
    refreshed(item);
    std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) {
        if (completion) completion(cacheError(EIO, QStringLiteral("no cache record for ") + item->displayPath()));
        return false;
    }
    // Whole blocks only: a partly fetched block could not be marked.
    const qint64 length = qint64(std::min<quint64>(size, quint64(std::numeric_limits<qint64>::max())));
    // A read of 10 bytes at offset 70,000 of a 200,000-byte document widens to block 1, which is
    // 65,536 bytes from offset 65,536.
    const ZTByteSpan span = ZTBlockGeometry::bytesOfBlocks(
        ZTBlockGeometry::blocksTouched(offset, length, cached->blockCount()), cached->documentSize());
    // A read wholly past the document's end needs nothing and counts as success.
    if (span.isEmpty()) return true;
    // Blocks of a newer revision never join the blocks held: storage serves
    // only the current revision, and the document was opened at the one of
    // its record. The next open starts the document over.
    const qint64 state = item->syncState();
    // In other states, such as a pending upload, the revisions are not compared.
    if (state == kSyncStateRemote || state == 0) {
        const QString held = item->ztFileCache()->cRev(), current = item->rev();
        if (held != current) {
            if (completion)
                completion(cacheError(ESTALE, QStringLiteral("%1 holds revision %2, the server has %3; open it again")
                                                  .arg(item->displayPath(), held, current)));
            return false;
        }
    }
    // Noted before authorize() fills in the same fields. Only an authorization kept from an
    // earlier call earns a second try; a fresh one that is refused fails at once, so the retry
    // cannot repeat.
    const bool held = item->ifDownload() && !item->downloadDic().isEmpty();
    if (!authorize(item, completion)) return false;

    bool complete = false;
    Error e = ZTBlockDownloader::download(item->downloadDic(), span, *cached, &complete);
    if (e && held && authorizationRefused(e)) {
        // The authorization held from an earlier read has expired: one new one.
        log::line(QStringLiteral("block cache: download authorization of %1 refused, asking anew").arg(item->displayPath()));
        // With these cleared, authorize() asks the server again instead of returning the refused
        // authorization.
        item->setIfDownload(false);
        item->setDownloadDic({});
        if (!authorize(item, completion)) return false;
        e = ZTBlockDownloader::download(item->downloadDic(), span, *cached, &complete);
    }
    if (e) {
        // Makes the next read ask for a new authorization; the dictionary is not used while the
        // flag is off.
        item->setIfDownload(false);
        if (completion) completion(e);
        return true;
    }
    finishIfComplete(item, complete);
    return true;
}

// Marks bytes as held and, unlike markWrittenWithItem, lets the document become synchronized when
// this completes it. Without a cache record nothing happens.
void ZTFileCacheManager::writeBitMapOfSize(quint64 size, qint64 offset, const ZTItemPtr& item) {
    if (!item || size == 0) return;
    refreshed(item);
    std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) return;
    bool complete = false;
    const qint64 length = qint64(std::min<quint64>(size, quint64(std::numeric_limits<qint64>::max())));
    if (Error e = cached->markWritten(offset, length, &complete)) {
        log::line(e.localizedDescription());
        return;
    }
    finishIfComplete(item, complete);
}

void ZTFileCacheManager::finishIfComplete(const ZTItemPtr& item, bool complete) {
    // Only a document that was waiting for its content becomes synchronized;
    // one with a pending or failed upload keeps that state.
    const qint64 state = item->syncState();
    if (!complete || (state != kSyncStateRemote && state != 0)) return;
    item->setSyncState(kSyncStateLocal);
    if (objectstore::Context* context = item->managedObjectContext(); context && context->hasChanges()) {
        Error e;
        if (!context->save(&e)) ZT_LOG_HERE(QStringLiteral("block cache: saving: ") + e.toString());
    }
    // Copied under the lock but called without it, so the committer may use the hook setters
    // itself.
    Committer commit;
    {
        std::lock_guard lock(hooksMutex_);
        commit = committer_;
    }
    if (commit) commit();
    // Told last, after the new state was saved. The lock bit picks the badge: attribute 3 has bit
    // 0x2 and shows "locked", attribute 1 shows "local".
    ZTBadgePusher::tellFinderSyncTheFileBadge(item->displayPath(), (item->attrbute() & kLockBit)
                                                                       ? QStringLiteral("locked")
                                                                       : QStringLiteral("local"));
}

// Puts the earlier sync state back, logs the failure and shows at most one alert while the item's
// bDownloadError flag is set.
void ZTFileCacheManager::reportDownloadError(const ZTItemPtr& item, qint64 syncStateBefore, const Error& error) {
    item->setSyncState(syncStateBefore);
    log::line(QStringLiteral("error download file:%1 (%2)").arg(item->displayPath(), error.toString()));
    RequesterProbe probe;
    DownloadAlert alert;
    std::function<void()> terminator;
    QStringList exempt;
    {
        std::lock_guard lock(hooksMutex_);
        probe = requesterProbe_;
        alert = downloadAlert_;
        terminator = terminator_;
        exempt = exemptRequesters_;
    }
    const QString requester = probe ? probe() : QString();
    // Returns before the flag is set, so a failed read by an indexer does not use up the alert for
    // a program the user works with.
    if (requester.isEmpty() || exempt.contains(requester)) return;
    if (!item->bDownloadError()) {
        const bool noRight = error.code() == kNoDownloadRightCode;
        const Error shown = noRight ? ErrorMessage::errorForDownloadBadPermissionsName(nameOf(item))
                                    : ErrorMessage::errorForErrorList(error);
        const bool fatal = !noRight && std::find(std::begin(kFatalSessionErrcodes), std::end(kFatalSessionErrcodes),
                                                 error.code()) != std::end(kFatalSessionErrcodes);
        // Runs after this call has returned, so everything it needs is captured by value.
        dispatch::mainQueue().async([alert, shown, fatal, terminator] {
            auto done = [fatal, terminator] {
                // Posted instead of called, so the alert's own code can return before the service
                // ends.
                if (fatal && terminator) dispatch::mainQueue().async(terminator);
            };
            if (alert)
                alert(shown, done);
            else
                done();
        });
    }
    item->setBDownloadError(true);
}

// ---- local writes and whole documents

bool ZTFileCacheManager::prepareWriteWithItem(const ZTItemPtr& item, quint64 size, qint64 offset, Error* error) {
    setError(error, Error());
    if (!item || size == 0) return true;
    // The refresh comes first, because the cache record is read through the item.
    refreshed(item);
    const std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) return true;  // not a cached server document: nothing to keep
    const qint64 length = qint64(std::min<quint64>(size, quint64(std::numeric_limits<qint64>::max())));
    // The rest of these blocks must be in the backing file before the write, since the write is
    // marked as held afterwards. If one fetch fails the caller must not write; spans fetched
    // before it stay marked.
    for (const ZTByteSpan& span : cached->missingBeforeWrite(offset, length)) {
        Error e;
        downloadBlockWithItem(item, quint64(span.length), span.offset, &e);
        if (e) {
            setError(error, e);
            return false;
        }
    }
    return true;
}

// To be called once the bytes are in the backing file; marking them earlier would let a reader
// take old bytes for content.
void ZTFileCacheManager::markWrittenWithItem(const ZTItemPtr& item, quint64 size, qint64 offset) {
    if (!item || size == 0) return;
    refreshed(item);
    std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) return;
    // The state is left alone: written content is not synchronized content.
    const qint64 length = qint64(std::min<quint64>(size, quint64(std::numeric_limits<qint64>::max())));
    if (Error e = cached->markWritten(offset, length)) log::line(e.localizedDescription());
}

// True only when every block is held at the end. A null item or one without a cache record gives
// false with no error set, so false alone does not prove a failed download.
bool ZTFileCacheManager::downloadMissingBlocksWithItem(const ZTItemPtr& item, Error* error) {
    setError(error, Error());
    if (!item) return false;
    refreshed(item);
    std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) return false;
    return downloadMissingBlocksBelowWithItem(item, cached->documentSize(), error) && cached->isComplete();
}

// Fetches whatever is missing below length, piece by piece. True means that nothing is missing
// there any more, also when there was nothing to fetch; blocks beyond length are not looked at.
bool ZTFileCacheManager::downloadMissingBlocksBelowWithItem(const ZTItemPtr& item, qint64 length, Error* error) {
    setError(error, Error());
    if (!item) return false;
    refreshed(item);
    std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    if (!cached) return false;
    const qint64 end = std::min(length, cached->documentSize());
    qint64 from = 0;
    while (from < end) {
        const ZTByteSpan missing = cached->findMissing(from, end - from);
        if (missing.isEmpty()) break;
        // One gap may need several requests: with a limit of 4 MiB, a gap of 10 MiB would take
        // pieces of 4, 4 and 2 MiB.
        const ZTByteSpan chunk{missing.offset, std::min(missing.length, kMaxRequestBytes)};
        Error e;
        downloadBlockWithItem(item, quint64(chunk.length), chunk.offset, &e);
        if (e) {
            setError(error, e);
            return false;
        }
        // The absence of an error is not enough; the bitmap must show the piece as held before the
        // loop goes on.
        if (!cached->hasRange(chunk.offset, chunk.length)) {
            setError(error, cacheError(EIO, QStringLiteral("fetched blocks of %1 not marked").arg(item->displayPath())));
            return false;
        }
        // The next search starts behind this piece, so each round moves forward and the loop ends.
        from = chunk.end();
    }
    return true;
}

// An item without a cache record counts as complete, so the upload scheduler does not hold it
// back. A read judges the same case the other way and treats all its blocks as missing.
bool ZTFileCacheManager::contentComplete(const ZTItemPtr& item) {
    if (!item) return false;
    const std::optional<ZTBlockCacheItem> cached = cacheItemOf(item);
    return !cached || cached->isComplete();
}

// A missing file and an empty one both give 0.
quint64 ZTFileCacheManager::getFileSizeFromPath(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? quint64(info.size()) : 0;
}

// Hashes the UTF-8 bytes of the text itself; a path passed here is not opened.
QString ZTFileCacheManager::md5(const QString& key) {
    return security::md5Hex(key.toUtf8());
}

}  // namespace zt
