#pragma once
// The document server's REST client, one shared instance per process.
//
// URLs: "<http|https>://<server>:<authPort>/api/v1/<service>?method=<m>&tokenid=<t>",
// filled from the session record at the moment of use; nothing is escaped.
// Transports: synchronous POSTs on the calling thread (platform/net). A
// failure answer is a JSON object with "errcode", whatever the HTTP status;
// it becomes a ServerErrorDomain error (see errorForFailureAnswer). Calls
// whose session may have ended report through presentSessionError().
//
// Threading: calls run on whatever thread makes them and block it. The
// remembered values are guarded by one mutex and handed out as copies.

#include "foundation/ZTGlobeInformation.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// User-info keys of errors made from failure answers.
inline const QString kNeedModifyPasswordKey = QStringLiteral("NSErrorNeedModifyPassword");
inline const QString kLockTimeKey = QStringLiteral("lockTime");
inline const QString kLockUserKey = QStringLiteral("lockUser");

// The "NSErrorNeedModifyPassword" entry as a flag (false when absent).
bool needModifyPassword(const zt::Error& error);
// The "lockTime" entry as decimal text, none when absent.
std::optional<QString> lockTime(const zt::Error& error);

// Which call met a session-ending error; each adds its own codes to the
// four that always end the session.
enum class SessionCall {
    UserInfo,       // requestUserInfo, strAccountName: alert every time
    Entries,        // the entry listing: adds 401004 and 401051, alert once
    DirectoryList,  // the folder listing: adds 401051, alert once
};

// FatalSessionErrcodes: 401001, 401033, 401036, 404027, plus the call's own.
bool isFatalSessionErrcode(qint64 code, SessionCall call);

// What the REST client asks of the drive service: is it running (in the drive
// service: always, it is this process), and end it in order. The drive
// service and the client app install their own; until then none runs.
class ZTDriveServiceControl {
public:
    virtual ~ZTDriveServiceControl() = default;
    virtual bool isDriveServiceRunning() = 0;
    // Orderly quit of the drive service; called on the main thread.
    virtual void terminateDriveService() = 0;
};
std::shared_ptr<ZTDriveServiceControl> driveServiceControl();
// Returns the previous one; null = none runs.
std::shared_ptr<ZTDriveServiceControl> setDriveServiceControl(std::shared_ptr<ZTDriveServiceControl> control);

// ServerCheckCode: what the server check hands to its handle.
enum ServerCheckCode : int {
    kServerCheckAnswered = 1,  // over HTTPS or plain HTTP
    kServerCheckNoAnswer = 2,  // neither, or HTTPS with a certificate that did not verify
};

class ZTNetworking {
public:
    // The process-wide instance on ZTGlobeInformation::defaultGlobeInformation().
    static ZTNetworking& sharedNetworking();
    // An instance on another session record (tests).
    explicit ZTNetworking(ZTGlobeInformation& globeInfo);
    ZTNetworking(const ZTNetworking&) = delete;
    ZTNetworking& operator=(const ZTNetworking&) = delete;

    bool validateInstance() const { return this == &sharedNetworking(); }
    ZTGlobeInformation& globeInfo() const { return globeInfo_; }

    // Session values, read from the record on each call.
    QString serverAddress() const;
    QString serverAuthPort() const;
    QString authPort() const { return serverAuthPort(); }
    QString userID() const;
    QString tokenID() const;
    bool isHttpsServer() const;

    // URL builders; nothing is escaped.
    QString spliceURLWithServer(const QString& server, const QString& port, const QString& service) const;
    QString spliceURLWithPort(const QString& port, const QString& service) const;
    QString spliceURLWithoutMethod(const QString& service) const;
    QString spliceURLWithoutToken(const QString& service, const QString& method) const;
    QString spliceURL(const QString& service, const QString& method) const;

    // POST with "Content-Type: application/x-www-form-urlencoded charset=utf-8",
    // for answers that are a JSON object. Returns the answer's bytes (also of a
    // failure answer) or none when no answer arrived. *error gets the
    // transport's error, the failure answer's error, or a null error; status,
    // when given, the HTTP status (0 without an answer).
    std::optional<QByteArray> postWithURL(const QString& url, const std::optional<QByteArray>& body,
                                          zt::Error* error, int* status = nullptr);
    // The same without a Content-Type, for answers that are a JSON array: the
    // failure answer is element 0 (or the answer itself when it is an object).
    std::optional<QByteArray> postWithURL1(const QString& url, const std::optional<QByteArray>& body,
                                           zt::Error* error, int* status = nullptr);
    // The yes/no calls: true when an answer arrived without error. An answer
    // with a non-2xx status that is no failure answer (a proxy's error page,
    // say) is false too, with a kErrorBadServerResponse transport error, so
    // that no caller takes an unperformed change for done.
    bool postForYesNo(const QString& url, const std::optional<QByteArray>& body, zt::Error* error);

    // Request bodies: compact, or indented (Qt writes keys sorted in both).
    enum class BodyForm { Compact, Indented, IndentedSorted };
    static QByteArray bodyData(const QVariantMap& body, BodyForm form);

    // The error of a failure answer. The lock user of 403031/403175/403176 is
    // taken from "causemsg" by the object answers' two expressions, or by the
    // array answers' single one when arrayAnswer is set.
    static zt::Error errorForFailureAnswer(const QJsonObject& answer, bool arrayAnswer = false);

    // The session-ending handling of a failed call. When the drive service
    // runs (and, for the listings, no listing error has been shown yet), the
    // catalogue form of error is shown in the styled alert; when its code is
    // session-ending for that call, the listings stop alerting from then on
    // and the drive service is asked to terminate once the alert is closed.
    // Returns at once; the alert and the termination run on the main thread.
    void presentSessionError(const zt::Error& error, SessionCall call);
    bool bRequestEntryError() const { return entryErrorShown_->load(); }

    // Ping: true when the session's server answered a POST to "/api/v1/ping"
    // (5 s timeout, any status) without redirection, and then answered a
    // second one.
    bool reachability() const;

    // Server check: tries "https://<server>:<authPort>/api/v1/ping", then plain
    // HTTP, on a thread of its own, writes the server into the session record
    // (token cleared) and calls handle there, exactly once. A certificate
    // that does not verify is no reason to fall back to plain HTTP: the check
    // then answers kServerCheckNoAnswer and writes nothing. filePort is unused.
    void serverConfigWithServer(const QString& server, const QString& authPort, const QString& filePort,
                                std::function<void(int)> handle);

    // Remembered values.
    bool autoCasRedirect() const;
    void setAutoCasRedirect(bool value);
    QVariantMap dicUpdateVersion() const;
    void setDicUpdateVersion(const QVariantMap& value);
    QString notLoginAccountName() const;
    void setNotLoginAccountName(const QString& value);
    QString internalLinkPrefix() const;
    void setInternalLinkPrefix(const QString& value);
    QString allowperm() const;
    void setAllowperm(const QString& value);
    // Written by the server check: true when the server answered only over HTTP.
    bool isHttpServer() const;

    // The URL as it may be logged: the token's value left out.
    static QString loggableURL(const QString& url);

private:
    std::optional<QByteArray> post(const QString& url, const std::optional<QByteArray>& body, bool arrayAnswer,
                                   zt::Error* error, int* status);
    bool pingOnce(const QString& url, bool* redirected) const;

    ZTGlobeInformation& globeInfo_;
    // Shared with alert completions that may outlive a test instance.
    std::shared_ptr<std::atomic<bool>> entryErrorShown_;

    mutable std::mutex mutex_;  // guards the remembered values below
    bool autoCasRedirect_ = false;
    QVariantMap dicUpdateVersion_;
    QString notLoginAccountName_;
    QString internalLinkPrefix_;
    QString allowperm_;
    bool isHttpServer_ = false;
};
