#pragma once
// The document server's object-storage upload protocol for one upload
// record. Each step is one blocking request on the calling thread:
//
//   "predupload" -> "dupload"                      instant upload by digest
//   "osoption" -> "osinitmultiupload"              part size, open an upload
//   per part: "osuploadpart" -> storage PUT        the part goes to storage
//   "oscompleteupload" -> storage POST -> "osendupload"
//
// A step succeeds when the HTTP status is 200 or 201, no transport error
// came and the answer is no failure object (one with "errcode"; "osoption"'s
// 501002 is read by the driver). A failed step is logged (step tag, method,
// status, error code: never a URL, a header value or a body) and handed to
// the failure handling (checkDataException); it answers null. A successful
// answer that is empty or no JSON object answers null too, without failure
// handling. The five "os" steps send nothing when the session has no server,
// user or token.
//
// Storage requests are built from the server's auth requests: method, URL,
// then header lines "name: value" (split at the first ": "); the body length
// goes out as Content-Length, nothing else is added. A stored part's ETag
// (the first header named "etag" in any case, kept as sent; "" when absent)
// continues the driver on the continuation queue, exactly once per part.
//
// cancel() (the transfer window's pause) ends the step in flight, and every
// later one, as a transport error with no response and no answer bytes.

#include "drive/store/ZTFileUpload.h"
#include "drive/transfer/ZTFileObjectUploaderDelegate.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Http.h"

#include <QByteArray>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zt {

class ZTUploadRequest : public std::enable_shared_from_this<ZTUploadRequest> {
public:
    // What a failed step leaves behind.
    struct Failure {
        std::optional<QByteArray> data;  // answer bytes; none when none arrived
        int status = 0;                  // HTTP status; 0 without a response
        Error error;                     // transport error; null when the server answered
        QString method;                  // the step
    };
    using FailureHandler = std::function<void(const Failure&)>;

    // Bytes of the slice that "predupload" digests.
    static constexpr qint64 kSliceBytes = 204800;

    // body: the "osinitmultiupload" body, or none. uploadFile: the drive
    // record the failure handling updates (null for direct uploads, which
    // install their own handler).
    ZTUploadRequest(std::optional<QByteArray> body, std::shared_ptr<ZTFileUpload> uploadFile);
    ZTUploadRequest(const ZTUploadRequest&) = delete;
    ZTUploadRequest& operator=(const ZTUploadRequest&) = delete;

    std::weak_ptr<ZTFileObjectUploaderDelegate> uploadDelegate;
    const std::shared_ptr<ZTFileUpload>& uploadFile() const { return uploadFile_; }
    // Where sendEtagAndSendNextPart runs; null = "uploading.queue".
    void setContinuationQueue(dispatch::Queue* queue) { continuationQueue_ = queue; }
    // Replaces the drive failure handling (direct uploads).
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

    // ---- the steps
    std::optional<QVariantMap> requestPreduploadFileWithLength(quint64 length, const QString& sliceMd5);
    std::optional<QVariantMap> requestDuploadWithBodyData(const QByteArray& body);
    std::optional<QVariantMap> sendPartminsizeRequest();
    std::optional<QVariantMap> sendInitmultiuploadRequest();
    std::optional<QVariantMap> sendUploadpartRequest(const QVariantMap& body);
    // The storage part request; true when the part was stored (the driver
    // then continues through sendEtagAndSendNextPart).
    bool sendAuthRequest(const QVariantMap& uploadPartAnswer, const QByteArray& partBytes);
    std::optional<QByteArray> sendPartCompleteRequest(const QVariantMap& body);
    // The storage completion; *stored tells whether the storage accepted it.
    std::optional<QVariantMap> sendPartsFinishRequest(const QVariantMap& header, const QByteArray& body,
                                                      bool* stored = nullptr);
    std::optional<QVariantMap> sendFinishedRequest(const QVariantMap& body);

    // The pause: ends the step in flight and refuses the ones after it.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    QVariantMap etagDic() const;

    // ---- failure handling (ZTUploadRequest+Failure.cpp)
    void checkDataException(const Failure& failure);
    void dealUploadFileWithError(const Error& error);

    // ---- pieces of the protocol
    // Upper-case hex MD5 of the whole file when it has at most kSliceBytes,
    // else of its first kSliceBytes; none when the file cannot be read.
    static std::optional<QString> sliceMd5OfFile(const QString& path);
    // The storage request of an auth request (method, URL, header lines) with
    // body; none when it has fewer than two elements or no usable URL.
    static std::optional<net::Request> storageRequest(const QVariantList& authRequest, const QByteArray& body);
    // The auth request of an "osuploadpart" answer: the first value of
    // "authrequests", else "authrequest"; empty when neither is a list.
    static QVariantList partAuthRequest(const QVariantMap& answer);
    // The "oscompleteupload" answer split into the storage completion body and
    // the header (holding "authrequest"); none when it lacks that shape.
    static std::optional<std::pair<QByteArray, QVariantMap>> getHeaderAndBodyData(const QByteArray& answer);
    // The part list as stored and sent: JSON, keys sorted, pretty-printed.
    static QString partsMessageText(const QVariantMap& parts);

private:
    enum class Shape { Json, Raw };
    struct Outcome {
        bool ok = false;
        std::optional<QByteArray> body;
    };
    std::optional<QVariantMap> documentStep(const QString& method, const std::optional<QByteArray>& body,
                                            bool needsSession, const char* logLine, const char* failureTag);
    Outcome documentStepRaw(const QString& method, const std::optional<QByteArray>& body, bool needsSession,
                            const char* logLine, const char* failureTag);
    // Sends, judges and on failure logs and runs the failure handling.
    Outcome perform(const net::Request& request, const QString& method, const char* failureTag,
                    const net::ProgressHandler& progress, net::Result* raw = nullptr);
    void fail(const Failure& failure);

    std::optional<QByteArray> dataBody_;
    std::shared_ptr<ZTFileUpload> uploadFile_;
    dispatch::Queue* continuationQueue_ = nullptr;
    FailureHandler failureHandler_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;  // leaf: guards canceller_ and etagDic_
    net::Canceller* canceller_ = nullptr;
    QVariantMap etagDic_;
};

}  // namespace zt
