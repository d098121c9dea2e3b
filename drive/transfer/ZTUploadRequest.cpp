/*
 * Sends the requests of a multi-part upload and judges their answers. Document steps build a POST
 * through documentStepRaw(), storage steps turn a server-supplied list into a request through
 * storageRequest(), and both kinds meet in perform(), which publishes a canceller, sends, and
 * passes a failure to one handler. The answers chain the steps: an "osuploadpart" answer feeds
 * sendAuthRequest(), and the raw "oscompleteupload" answer is cut by getHeaderAndBodyData() into
 * the two arguments of sendPartsFinishRequest(). The canceller pointer and the last ETag are
 * shared between threads under mutex_. Steps of one object must not overlap, since there is one
 * canceller slot.
 */
#include "drive/transfer/ZTUploadRequest.h"

#include "drive/store/ZTFileCacheManager.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCryptographicHash>

namespace zt {
namespace {

const QString kService = QStringLiteral("file");
constexpr qint64 kPartSizeErrcode = 501002;  // "osoption": no part size rule; the driver reads it

// Arrays, bare values and broken JSON give nullopt, while "{}" gives an empty map, so an empty
// object still counts as an answer.
std::optional<QVariantMap> jsonObject(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QJsonParseError e;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &e);
    if (e.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object().toVariantMap();
}

bool sessionComplete() {
    const ZTNetworking& n = ZTNetworking::sharedNetworking();
    return !n.serverAddress().isEmpty() && !n.userID().isEmpty() && !n.tokenID().isEmpty();
}

}  // namespace

ZTUploadRequest::ZTUploadRequest(std::optional<QByteArray> body, std::shared_ptr<ZTFileUpload> uploadFile)
    : dataBody_(std::move(body)), uploadFile_(std::move(uploadFile)) {}

void ZTUploadRequest::cancel() {
    // The flag is set before the lock is taken. If perform() has not published its canceller yet,
    // it finds the flag afterwards; if it has, the pointer is there to cancel. In the other order
    // a pause between the two could be lost.
    cancelled_.store(true);
    std::lock_guard l(mutex_);
    if (canceller_) canceller_->cancel();
}

QVariantMap ZTUploadRequest::etagDic() const {
    std::lock_guard l(mutex_);
    return etagDic_;
}

ZTUploadRequest::Outcome ZTUploadRequest::perform(const net::Request& request, const QString& method,
                                                  const char* failureTag, const net::ProgressHandler& progress,
                                                  net::Result* raw) {
    // Lives on this stack frame. cancel() reaches it only through canceller_, which is cleared
    // under the mutex before this function returns, so no other thread keeps a dangling pointer.
    net::Canceller canceller;
    {
        std::lock_guard l(mutex_);
        canceller_ = &canceller;
    }
    // Catches a cancel() that ran before the canceller was published, including one from before
    // this step began.
    if (cancelled_.load()) canceller.cancel();
    net::Result result = net::send(request, progress, &canceller);
    {
        std::lock_guard l(mutex_);
        canceller_ = nullptr;
    }
    Failure failure;
    failure.method = method;
    // Tested before the result, so a 200 that arrived just as the pause came in is still reported
    // as cancelled.
    if (canceller.isCancelled()) {
        // A pause: no response and no bytes, even when headers had arrived.
        failure.error = Error(net::kNetErrorDomain, net::kErrorCancelled);
    } else if (!result.ok()) {
        failure.error = result.error;
    } else {
        failure.status = result.response.status;
        failure.data = result.response.body;
        if (failure.status == 200 || failure.status == 201) {
            // An error object under a success status is a failure too.
            const std::optional<QVariantMap> answer = jsonObject(result.response.body);
            // With status 200, {"errcode": 501002} passes for "osoption" but is a failure for
            // "dupload". An answer that is no JSON object leaves this false and passes, which the
            // raw completion text depends on.
            const bool errorAnswer =
                answer && answer->contains(QStringLiteral("errcode")) &&
                !(method == QLatin1String("osoption") &&
                  answer->value(QStringLiteral("errcode")).toLongLong() == kPartSizeErrcode);
            if (!errorAnswer) {
                // failure.data already holds its own copy of the body, so moving the result out
                // leaves the returned bytes intact. raw is written only on success.
                if (raw) *raw = std::move(result);
                return Outcome{true, failure.data};
            }
        }
    }
    // A null tag silences only this log line; the failure handling below runs either way.
    if (failureTag)
        log::line(QStringLiteral("%1:method %2, status %3, error %4")
                      .arg(QString::fromUtf8(failureTag), method)
                      .arg(failure.status)
                      .arg(failure.error.isNull() ? QStringLiteral("none") : QString::number(failure.error.code())));
    // Runs on the calling thread with mutex_ released, so a handler may call cancel() or etagDic()
    // without deadlock.
    fail(failure);
    return Outcome{false, std::nullopt};
}

void ZTUploadRequest::fail(const Failure& failure) {
    if (failureHandler_) failureHandler_(failure);
    else checkDataException(failure);
}

ZTUploadRequest::Outcome ZTUploadRequest::documentStepRaw(const QString& method, const std::optional<QByteArray>& body,
                                                          bool needsSession, const char* logLine,
                                                          const char* failureTag) {
    if (logLine) log::line(QString::fromUtf8(logLine));
    // This exit skips perform(), so the failure handler does not hear of a missing session; the
    // caller just gets an outcome that is not ok.
    if (needsSession && !sessionComplete()) {
        log::line(QStringLiteral("upload: %1 not sent, no signed-in session").arg(method));
        return {};
    }
    net::Request r;
    r.method = "POST";
    r.url = ZTNetworking::sharedNetworking().spliceURL(kService, method);
    r.body = body;
    return perform(r, method, failureTag, {});
}

std::optional<QVariantMap> ZTUploadRequest::documentStep(const QString& method, const std::optional<QByteArray>& body,
                                                         bool needsSession, const char* logLine,
                                                         const char* failureTag) {
    const Outcome o = documentStepRaw(method, body, needsSession, logLine, failureTag);
    // A failed step and a good answer that is no JSON object both end as nullopt here; callers
    // cannot tell them apart by the return value.
    if (!o.ok || !o.body) return std::nullopt;
    return jsonObject(*o.body);
}

std::optional<QVariantMap> ZTUploadRequest::requestPreduploadFileWithLength(quint64 length, const QString& sliceMd5) {
    const QVariantMap body{{QStringLiteral("length"), QVariant::fromValue<qulonglong>(length)},
                           {QStringLiteral("slice_md5"), sliceMd5}};
    return documentStep(QStringLiteral("predupload"),
                        ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Compact), false, nullptr,
                        "预秒传失败信息");
}

std::optional<QVariantMap> ZTUploadRequest::requestDuploadWithBodyData(const QByteArray& body) {
    return documentStep(QStringLiteral("dupload"), body, false, nullptr, "秒传失败信息");
}

std::optional<QVariantMap> ZTUploadRequest::sendPartminsizeRequest() {
    return documentStep(QStringLiteral("osoption"), std::nullopt, true, "请求0", nullptr);
}

std::optional<QVariantMap> ZTUploadRequest::sendInitmultiuploadRequest() {
    return documentStep(QStringLiteral("osinitmultiupload"), dataBody_, true, "请求1", "校验失败信息1");
}

std::optional<QVariantMap> ZTUploadRequest::sendUploadpartRequest(const QVariantMap& body) {
    return documentStep(QStringLiteral("osuploadpart"), ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented),
                        true, "请求2", "校验失败信息2");
}

std::optional<QByteArray> ZTUploadRequest::sendPartCompleteRequest(const QVariantMap& body) {
    // Uses the raw variant because this answer is boundary-separated text; documentStep() would
    // parse it as one JSON object and return nullopt.
    const Outcome o = documentStepRaw(QStringLiteral("oscompleteupload"),
                                      ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented), true, "请求4",
                                      "校验失败信息4");
    if (!o.ok || !o.body || o.body->isEmpty()) return std::nullopt;
    return o.body;
}

std::optional<QVariantMap> ZTUploadRequest::sendFinishedRequest(const QVariantMap& body) {
    const std::optional<QVariantMap> answer =
        documentStep(QStringLiteral("osendupload"), ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Indented),
                     true, "请求6", "校验失败信息6");
    if (answer) log::line(QStringLiteral("分片上传完成"));
    return answer;
}

QVariantList ZTUploadRequest::partAuthRequest(const QVariantMap& answer) {
    const QVariant many = answer.value(QStringLiteral("authrequests"));
    if (many.typeId() == QMetaType::QVariantMap) {
        // QVariantMap is ordered by key, so the first value belongs to the smallest key as a
        // string: of "10" and "2" it is "10". If that value is no list, the single "authrequest"
        // is tried instead.
        const QVariantMap m = many.toMap();
        if (!m.isEmpty() && m.first().typeId() == QMetaType::QVariantList) return m.first().toList();
    }
    const QVariant one = answer.value(QStringLiteral("authrequest"));
    return one.typeId() == QMetaType::QVariantList ? one.toList() : QVariantList();
}

std::optional<net::Request> ZTUploadRequest::storageRequest(const QVariantList& authRequest, const QByteArray& body) {
    if (authRequest.size() < 2) return std::nullopt;
    net::Request r;
    r.method = authRequest.at(0).toString().toUtf8();
    r.url = authRequest.at(1).toString();
    if (r.method.isEmpty() || r.url.isEmpty()) return std::nullopt;
    for (qsizetype i = 2; i < authRequest.size(); ++i) {
        const QString line = authRequest.at(i).toString();
        // Only the first ": " splits, so "x-key: a: b" gives the name "x-key" and the value "a:
        // b". A line without the separator, or with nothing before it, is dropped.
        const qsizetype at = line.indexOf(QStringLiteral(": "));
        if (at <= 0) continue;
        const QByteArray name = line.left(at).toUtf8();
        // The length goes out once, from the body.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) continue;
        r.headers.append({name, line.mid(at + 2).toUtf8()});
    }
    r.body = body;
    // A redirect answer then comes back as it is, and perform() counts it as a failure because it
    // accepts only 200 and 201.
    r.followRedirects = false;
    return r;
}

bool ZTUploadRequest::sendAuthRequest(const QVariantMap& uploadPartAnswer, const QByteArray& partBytes) {
    const std::optional<net::Request> request = storageRequest(partAuthRequest(uploadPartAnswer), partBytes);
    if (!request) {
        log::line(QStringLiteral("upload: the part's auth request is unusable; nothing sent"));
        return false;
    }
    log::line(QStringLiteral("请求3"));
    // Locked once, and the strong pointer is copied into both closures below, so the delegate
    // lives until the progress reports and the queued continuation are done.
    std::shared_ptr<ZTFileObjectUploaderDelegate> delegate = uploadDelegate.lock();
    net::ProgressHandler progress;
    if (delegate)
        progress = [delegate](const net::Progress& p) {
            if (p.sent > 0) delegate->caculateTheProgress(p.sent);
        };
    // The outcome carries only the body, so the full result is requested here for its headers.
    net::Result raw;
    const Outcome o = perform(*request, QStringLiteral("storage part"), "校验失败信息3", progress, &raw);
    if (!o.ok) return false;
    QString etag;
    for (const auto& h : raw.response.headers)
        if (h.first.compare("etag", Qt::CaseInsensitive) == 0) {
            etag = QString::fromUtf8(h.second);
            break;
        }
    const QVariantMap dic{{QStringLiteral("Etag"), etag}};
    {
        // Stored before the continuation is queued, so etagDic() already returns this part's value
        // when the delegate runs. The lock ends first, so queueing happens without it.
        std::lock_guard l(mutex_);
        etagDic_ = dic;
    }
    if (delegate) {
        // The delegate drives the next part from this queue instead of from inside this call, so
        // consecutive parts do not nest on the stack. If the delegate is gone nothing is queued,
        // yet the part still counts as stored.
        dispatch::Queue& q = continuationQueue_ ? *continuationQueue_ : ZTFileCacheManager::sharedInstance()->uploadQueue();
        q.async([delegate, dic] { delegate->sendEtagAndSendNextPart(dic); });
    }
    return true;
}

// For "B\nDATA\nB\n{...}\n" the boundary is "B", splitting at "B\n" gives "", "DATA\n" and
// "{...}\n", and the body becomes "DATA". The header is the last line but one, so something, even
// an empty string, must follow its newline. With CRLF the boundary keeps its "\r" and still
// matches.
std::optional<std::pair<QByteArray, QVariantMap>> ZTUploadRequest::getHeaderAndBodyData(const QByteArray& answer) {
    const QString text = QString::fromUtf8(answer);
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() < 4 || lines.first().trimmed().isEmpty()) return std::nullopt;
    const QString boundary = lines.first();
    const QStringList pieces = text.split(boundary + QLatin1Char('\n'));
    if (pieces.size() < 2) return std::nullopt;
    // Line breaks at both ends belong to the framing and are stripped; those inside the body stay,
    // as it is sent on to the storage.
    QString body = pieces.at(1);
    while (!body.isEmpty() && (body.front() == QLatin1Char('\n') || body.front() == QLatin1Char('\r'))) body.remove(0, 1);
    while (!body.isEmpty() && (body.back() == QLatin1Char('\n') || body.back() == QLatin1Char('\r'))) body.chop(1);
    const std::optional<QVariantMap> header = jsonObject(lines.at(lines.size() - 2).toUtf8());
    if (!header || header->value(QStringLiteral("authrequest")).typeId() != QMetaType::QVariantList) return std::nullopt;
    return std::make_pair(body.toUtf8(), *header);
}

std::optional<QVariantMap> ZTUploadRequest::sendPartsFinishRequest(const QVariantMap& header, const QByteArray& body,
                                                                   bool* stored) {
    // Cleared first so that each early return reports "not stored".
    if (stored) *stored = false;
    const std::optional<net::Request> request =
        storageRequest(header.value(QStringLiteral("authrequest")).toList(), body);
    if (!request) {
        log::line(QStringLiteral("upload: the completion's auth request is unusable; nothing sent"));
        return std::nullopt;
    }
    log::line(QStringLiteral("请求5"));
    const Outcome o = perform(*request, QStringLiteral("storage completion"), "校验失败信息5", {});
    if (!o.ok) return std::nullopt;
    // Separate from the return value: a storage answer that is no JSON object returns nullopt
    // although the completion was accepted.
    if (stored) *stored = true;
    return o.body ? jsonObject(*o.body) : std::nullopt;
}

std::optional<QString> ZTUploadRequest::sliceMd5OfFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray slice(int(kSliceBytes), Qt::Uninitialized);
    qint64 got = 0;
    // One read may deliver less than asked, so reading goes on until the slice is full or the file
    // ends. A 300000-byte file stops at 204800; a 1000-byte file stops when a read returns 0.
    while (got < kSliceBytes) {
        const qint64 n = f.read(slice.data() + got, kSliceBytes - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += n;
    }
    // The buffer was not initialized, so its unread tail must be cut off or the digest of a short
    // file would vary.
    slice.truncate(int(got));
    return QString::fromLatin1(QCryptographicHash::hash(slice, QCryptographicHash::Md5).toHex().toUpper());
}

QString ZTUploadRequest::partsMessageText(const QVariantMap& parts) {
    return QString::fromUtf8(ZTNetworking::bodyData(parts, ZTNetworking::BodyForm::IndentedSorted));
}

}  // namespace zt
