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
#include <QStringList>
#include <QVariantList>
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

// Errors of answers that are not JSON (or not of the expected kind).
inline const QString kJSONErrorDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr qint64 kJSONErrorCode = 3840;

// Completion of the password sign-in: the error (null on success) and, when
// an answer arrived with the error, that answer parsed (the failure answer).
using ZTLoginHandle = std::function<void(const zt::Error& error, const std::optional<QVariantMap>& answer)>;
// Completion of the ticket sign-ins: the error, null on success.
using ZTTicketLoginHandle = std::function<void(const zt::Error& error)>;

// ServerCheckCode: what the server check hands to its handle.
enum ServerCheckCode : int {
    kServerCheckAnswered = 1,  // over HTTPS or plain HTTP
    // Neither; or HTTPS with a certificate that did not verify; or a server
    // the record holds as HTTPS that did not answer over HTTPS.
    kServerCheckNoAnswer = 2,
    kServerCheckNotStored = 3,  // the server answered, but the session record could not be written
};

class ZTNetworking {
public:
    // The process-wide instance on ZTGlobeInformation::defaultGlobeInformation().
    static ZTNetworking& sharedNetworking();
    // An instance on another session record (tests).
    explicit ZTNetworking(ZTGlobeInformation& globeInfo);
    // A server check still running afterwards writes nothing and answers
    // kServerCheckNotStored.
    ~ZTNetworking();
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
    // (token cleared) and calls handle there, exactly once. The plain attempt
    // is made only for a server the record does not hold as HTTPS (same
    // address, any port): a peer that answers a TLS hello in clear text looks
    // just like a plain-HTTP server, so a stored HTTPS server that fails over
    // HTTPS (also with status 400) answers kServerCheckNoAnswer and nothing is
    // written. A certificate that does not verify is no reason to fall back
    // either. A record that cannot be written answers kServerCheckNotStored.
    // The thread holds its arguments by value and the record through shared
    // state that the destructor detaches. filePort is unused.
    void serverConfigWithServer(const QString& server, const QString& authPort, const QString& filePort,
                                std::function<void(int)> handle);

    // ---- Document calls (ZTNetworking+Documents.cpp) ----
    // Answer shapes: "parsed" = the answer read as JSON (also a failure
    // answer, which holds "errcode"), none without an answer or when it is no
    // JSON object; "raw" = the answer's bytes; yes/no = postForYesNo. Names
    // marked NFC are sent precomposed. Every call blocks for its request.

    // "entrydoc2"/"get" {"doctype": 0}: raw, none on any error; *error gets
    // the catalogue form (ErrorMessage::errorForErrorList). Session-ending
    // codes (401004 and 401051 added) are handled (presentSessionError).
    std::optional<QByteArray> requestEntries(zt::Error* error);
    // "entrydoc2"/"get" {"doctype": docType as given}: parsed.
    std::optional<QVariantMap> getInfoByDocType(const QVariant& docType);
    // "entrydoc2"/"getdocinfo" {"docid": its first 38 characters}: parsed.
    std::optional<QVariantMap> getDocType(const QString& docid);
    // "entrydoc2"/"getuserquota": parsed; none and no request unless signed in.
    std::optional<QVariantMap> requestQuota();

    // "file"/"convertpath", "attribute", "metadata" {"docid"}: parsed.
    std::optional<QVariantMap> getPathByDocID(const QString& docid);
    std::optional<QVariantMap> getFileAttribute(const QString& docid);
    std::optional<QVariantMap> getFileMetadata(const QString& docid);
    // "file"/"revisions" {"docid"} over the array transport: the answer read
    // as JSON, a QVariantList for the list or a QVariantMap for a failure
    // answer object; none without an answer or when it is not JSON.
    std::optional<QVariant> getFileVersion(const QString& docid);
    // "file"/"restorerevision" {"docid", "rev"}: parsed; *error is written
    // only when there is an error (transport, failure answer, not JSON).
    std::optional<QVariantMap> restorFileVersion(const QString& docid, const QString& rev, zt::Error* error);
    // "file"/"getsuggestname" {"docid": parent, "name" NFC}: parsed.
    std::optional<QVariantMap> getFileSuggestName(const QString& parentDocid, const QString& name);
    // "file"/"getinfobypath" {"namepath" unchanged}: parsed; *error is
    // written only when an answer arrived. Without a network connection
    // (-1009) the platform's alert of the error is queued on the main queue.
    std::optional<QVariantMap> getInfoByPath(const QString& namePath, zt::Error* error);
    // The same with the name path in NFC and no error out.
    std::optional<QVariantMap> getInfoByPath1(const QString& namePath);
    // "file"/"delete" {"docid"}; "file"/"rename" {"docid", "name" NFC, "ondup": 2}.
    bool requestRemoveFileWithDocID(const QString& docid, zt::Error* error);
    bool requestRenameFileWithDocID(const QString& docid, const QString& newName, zt::Error* error);
    // "file"/"move" {"docid", "destparent"}: the answer only when it arrived
    // without error; *error as for raw.
    std::optional<QVariantMap> moveFileWithDocID(const QString& docid, const QString& destParentDocid,
                                                 zt::Error* error);
    // "file"/"read" {"docid", "offset", "length"}: raw, no error out.
    std::optional<QByteArray> requestFileDataWithDocID(const QString& docid, qint64 size, qint64 offset);
    // The whole content through "file"/"download" {"docid", "sn"} for sn =
    // 0, 1, ...: each answer is multipart (boundary from its Content-Type);
    // its part (Common::getDataWithBoundary) less two leading bytes is
    // appended until totalSize bytes are there. None for size 0, without an
    // answer, for an answer without "boundary=", for a part that adds nothing
    // (so the loop ends) and when more than totalSize bytes arrive.
    std::optional<QByteArray> requestFileDataWithDocID(const QString& docid, qint64 totalSize);
    // "file"/"upload" as multipart/form-data (random 16-character boundary):
    // "--B\r\n\r\n", the content, "\r\n--B\r\n\r\n", the JSON, "\r\n--B--".
    // Creating: no content, {"docid": parent, "name" as given, "ondup": 3,
    // "length": 0} (S); raw; *error gets the transport's error, or for an
    // answer with "errcode" a ServerErrorDomain error with only the "errmsg"
    // description, else none.
    std::optional<QByteArray> requestCreateFileWithParentDocID(const QString& parentDocid, const QString& name,
                                                               zt::Error* error);
    // Uploading: the content, {"docid", "ondup": 3, "length": its byte count} (C); raw, no error out.
    std::optional<QByteArray> requestUploadFileWithDocID(const QString& docid, const QByteArray& contents);

    // "dir"/"list" {"docid", "attr"}: raw, none on any error; *error gets the
    // transport's error unchanged. Session-ending codes (401051 added) are handled.
    std::optional<QByteArray> requestDirectoryListWithDocID(const QString& docid, bool needAttr, zt::Error* error);
    // "dir"/"attribute" {"docid"}, "dir"/"size" {"docid", "onlyrecycle": 0}: parsed.
    std::optional<QVariantMap> getDirAttribute(const QString& docid);
    std::optional<QVariantMap> getDirSize(const QString& docid);
    // "dir"/"getsuggestname" {"docid": parent, "name" NFC}: parsed.
    std::optional<QVariantMap> getDirSuggestName(const QString& parentDocid, const QString& name);
    // "dir"/"create" {"docid": parent, "name" NFC, "ondup": 1 or the given}: raw.
    std::optional<QByteArray> requestCreateDirWithParentDocID(const QString& parentDocid, const QString& name,
                                                              zt::Error* error);
    std::optional<QByteArray> requestCreateDirWithParentDocID(const QString& parentDocid, const QString& name,
                                                              int ondup, zt::Error* error);
    // "dir"/"delete" {"docid"}; "dir"/"rename" {"docid", "name" NFC, "ondup": 2}.
    bool requestRemoveDirWithDocID(const QString& docid, zt::Error* error);
    bool requestRenameDirWithDocID(const QString& docid, const QString& newName, zt::Error* error);
    // "dir"/"move" {"docid", "destparent"}: parsed whenever an answer arrived,
    // a failure answer too; *error as for raw.
    std::optional<QVariantMap> moveDirWithDocID(const QString& docid, const QString& destParentDocid,
                                                zt::Error* error);

    // "autolock"/"getlockinfo" {"docid"}: parsed.
    std::optional<QVariantMap> getFileLockInfo(const QString& docid);
    // "autolock"/"trylock" {"docid", "expiretime": -1, "force"}: parsed; *error
    // gets the transport's error, or the JSON error when the answer is no JSON.
    std::optional<QVariantMap> requestLockFileWithDocID(const QString& docid, bool force, zt::Error* error);
    // "autolock"/"unlock" {"docid"}: yes/no.
    bool requestUnLockFileWithDocID(const QString& docid, zt::Error* error);
    // "autolock"/"getdirlockinfo" {"docid"}: as requestLockFileWithDocID.
    std::optional<QVariantMap> requestGetDirLockInfoWithDocID(const QString& docid, zt::Error* error);
    // "autolock"/"refresh" {"lockinfos"}: as requestLockFileWithDocID.
    std::optional<QVariantMap> requestRefreshLockFile(const QVariantList& lockInfos, zt::Error* error);

    // Top-level folder of a document space: 1 "MyDocuments.localized", 2 and 6
    // "GroupDocuments.localized", 3 "Libraries.localized", 4
    // "SharedDocuments.localized", 5 "ArchiveLibraries.localized"; else none.
    static std::optional<QString> getDocTypePath(qint64 docType);
    // "/" + the space's folder + the server's "namepath" (two requests);
    // none when either request fails or the doc type has no folder.
    std::optional<QString> convertDisplayPathByDocID(const QString& docid);

    // ---- Sign-in, account, configuration and update calls (ZTNetworking+Account.cpp) ----
    // "parsed, error on failure": parsed; *error gets the transport's or the
    // failure answer's error, or the JSON error for an answer that is no JSON
    // object; untouched otherwise.

    // "auth1"/"getnew" without token; the password goes RSA-encrypted (Base64).
    // Sets notLoginAccountName. On success the session record gets name,
    // user id and token and is written, handle runs with no error, then the
    // token is refreshed. An error (or an answer without "expires", reported
    // as a catalogue error) goes to handle with the parsed answer; a record
    // that cannot be written, its error and no refresh. handle runs on the
    // calling thread before the call returns.
    void loginWithAccountName(const QString& account, const QString& password, const QVariantMap& vcodeInfo,
                              const QVariantMap& dualfactorauthinfo, const ZTLoginHandle& handle);
    // "auth1"/"getbythirdparty" with the session's current token.
    void loginWithTicket(const QString& ticket, const QString& userName, const QString& authID,
                         const ZTTicketLoginHandle& handle);
    // The same with the ticket parameters as given; notLoginAccountName stays.
    void loginWithTicketDic(const std::optional<QVariantMap>& params, const QString& userName, const QString& authID,
                            const ZTTicketLoginHandle& handle);
    // "auth1"/"logout" when signed in (the answer is ignored), then the
    // account record is cleared and written and handle runs with the error of
    // that write (the keychain item not deleted, the file not written), null
    // on success. Nothing at all when not signed in.
    void logoutCurrentAccountWithHandle(const std::function<void(const zt::Error&)>& handle);
    // "auth1"/"refreshtoken" {"tokenid", "expirestype": 2, "userid"}: the
    // answer's "expires", none on any error.
    std::optional<QVariant> refreshToken();
    // "auth1"/"sendauthvcode" {"account", "password" encrypted, "oldtelnum",
    // "deviceinfo"}; the two flags are not sent. Parsed; *error as for
    // restorFileVersion.
    std::optional<QVariantMap> sendAuthVCode(const QString& account, const QString& password, const QString& oldtelnum,
                                             bool authbysms, bool authbyemail, zt::Error* error);
    // "auth1"/"getvcode" {"uuid": uuid or ""}: parsed; *error is never written.
    std::optional<QVariantMap> getVcode(const std::optional<QString>& uuid, zt::Error* error);
    // "auth1"/"modifypassword" for notLoginAccountName, both passwords
    // encrypted, body indented with sorted keys, URL + "&sign=" + upper-case
    // MD5 of the body bytes followed by the signing suffix (setting
    // kPasswordSignSuffixKey). *error as "parsed, error on failure".
    void changeThePassword(const QString& oldPassword, const QString& newPassword, zt::Error* error);
    // Standard-defaults key of the password change's 9-character signing suffix.
    static inline const QString kPasswordSignSuffixKey = QStringLiteral("ZTPasswordSignSuffix");
    // "auth1"/"getnew" with the token and bodyLoginWebWithAccount for the
    // remembered account (standard defaults kAccountNameKey) and password
    // (keychain kRememberedPasswordService, account attribute = the account
    // name), the password encrypted; no header, no error mapping. The
    // answer's "tokenid" when it holds "expires", none otherwise.
    std::optional<QString> getWebTokenid();
    static inline const QString kAccountNameKey = QStringLiteral("AccountName");
    static inline const QString kRememberedPasswordService = QStringLiteral("com.zentrove.client.password");
    // POSTs body to url with the Content-Type of postWithURL as a download
    // task, then logs the downloaded answer as UTF-8 text (secrets redacted),
    // read on the main queue while the caller waits. *error is never written.
    void testURLSessionURL(const QString& url, const std::optional<QByteArray>& body, zt::Error* error);

    // "auth1"/"getconfig" without token: parsed; remembers
    // "internal_link_prefix" (absent = empty) and, when present,
    // "thirdauth"/"config"/"autoCasRedirect".
    std::optional<QVariantMap> getServerConfig();

    // "user"/"get": parsed; none on any error, which goes to presentSessionError.
    std::optional<QVariantMap> requestUserInfo();
    // Its "account" entry, under the same rules.
    std::optional<QString> strAccountName();
    // "user"/"agreedtotermsofuse" and "user"/"get": parsed, error on failure.
    std::optional<QVariantMap> agreedToTermsOfUse(zt::Error* error);
    std::optional<QVariantMap> getAgreedToTermsOfUseState(zt::Error* error);
    // "config"/"getoemconfigbysection" {"section": "zentrove"}: parsed, error on failure.
    std::optional<QVariantMap> getOEMConfigBySection(zt::Error* error);
    // "config"/"get" {"ostype": "5"}: parsed, *error whenever given.
    std::optional<QVariantMap> getConfig(zt::Error* error);
    // "config"/"setquickstartstatus" {"ostype": "5"}: *error as "parsed, error on failure".
    void setquickstartstatus(zt::Error* error);
    // "update"/"check" {"platform": "mac", "version"} and "update"/"download"
    // {"osType": 3, "reqhost", "usehttps"}, without token, indented: parsed,
    // *error whenever given.
    std::optional<QVariantMap> requestCheckClientVersion(zt::Error* error);
    std::optional<QVariantMap> requestDownloadUrl(zt::Error* error);
    // The client's short version text sent by the update check: the
    // application's version when it set one, else the build's.
    static QString clientShortVersion();
    // "redirect"/"gethostinfo", then getServerConfig: {"https": 1, "port":
    // "https_port"} when the configuration's "https" is true, else {"https":
    // 0, "port": "port"}; none when the first request got no answer.
    std::optional<QVariantMap> getHostInfo();

    // ---- Permission, sharing and favourites calls (ZTNetworking+Sharing.cpp) ----
    // "perm1"/"check" {"docid", "perm": 2}: parsed.
    std::optional<QVariantMap> getFileCheck(const QString& docid);
    // "perm1"/"checkall" {"docid", "userid": the session's user id now}: parsed.
    std::optional<QVariantMap> getCurrentUserPermission(const QString& docid);
    // "perm1"/"getinternallinktemplate": parsed; remembers "allowperm" when present.
    std::optional<QVariantMap> getMAXAllowPerm();
    // "perm1"/"getsharedocconfig": parsed when an answer arrived without
    // error; *error gets the error of an answer; untouched without answer.
    std::optional<QVariantMap> getDocShareConfig(zt::Error* error);
    // "perm1"/"list", "perm2"/"get", "owner"/"get", "owner"/"check" {"docid"}: parsed.
    std::optional<QVariantMap> getFilePermission(const QString& docid);
    std::optional<QVariantMap> getFilePermission2(const QString& docid);
    std::optional<QVariantMap> getFileOwnerInfo(const QString& docid);
    std::optional<QVariantMap> getIsFileOwner(const QString& docid);
    // "favorites"/"add" and "delete" {"docid"}: *error gets an error only when
    // there is one; a non-2xx answer that is no failure answer is one.
    void addFavoriteFile(const QString& docid, zt::Error* error);
    void deleteFavoriteFile(const QString& docid, zt::Error* error);
    // "favorites"/"check" {"docids"} over the array transport: element 0 of
    // the answer when it is an object; none for an empty array, an error
    // (then in *error) or no answer (*error untouched).
    std::optional<QVariantMap> checkFileFavorite(const QStringList& docids, zt::Error* error);

    // The answer's bytes read as a JSON object, none when they are not one
    // (*jsonError, when given, then gets a kJSONErrorDomain error).
    static std::optional<QVariantMap> jsonObjectOf(const QByteArray& bytes, zt::Error* jsonError = nullptr);

    // Remembered values.
    bool autoCasRedirect() const;
    void setAutoCasRedirect(bool value);
    QVariantMap dicUpdateVersion() const;
    void setDicUpdateVersion(const QVariantMap& value);
    QString notLoginAccountName() const;
    void setNotLoginAccountName(const QString& value);
    QString internalLinkPrefix() const;
    void setInternalLinkPrefix(const QString& value);
    // The link template's "allowperm" in its text form ("127"); compare it
    // through allowpermValue(), its numeric value (0 when none or not a number).
    QString allowperm() const;
    void setAllowperm(const QString& value);
    qint64 allowpermValue() const;
    // Written by the server check: true when the server answered only over HTTP.
    bool isHttpServer() const;

    // The URL as it may be logged: the token's value left out.
    static QString loggableURL(const QString& url);

private:
    std::optional<QByteArray> post(const QString& url, const std::optional<QByteArray>& body, bool arrayAnswer,
                                   zt::Error* error, int* status);
    bool pingOnce(const QString& url, bool* redirected) const;
    // The shapes of the calls (ZTNetworking+Documents.cpp).
    std::optional<QVariantMap> parsedCall(const QString& service, const QString& method, const QVariantMap& body,
                                          BodyForm form, bool hasBody = true);
    std::optional<QVariantMap> parsedErrorCall(const QString& url, const std::optional<QByteArray>& body,
                                               zt::Error* error, bool onlyOnFailure);
    // "file"/"upload" with these two parts: the answer's bytes, *error the transport's.
    std::optional<QByteArray> uploadCall(const QByteArray& contents, const QByteArray& json, zt::Error* error);
    // The three sign-ins after the request (ZTNetworking+Account.cpp).
    void finishLogin(const QString& url, const std::optional<QByteArray>& body, const QString& accountName,
                     const std::function<void(const zt::Error&, const std::optional<QVariantMap>&)>& handle);
    // Serialises the sign-ins and the sign-out: each reads and rewrites the account record.
    std::mutex sessionMutex_;

    ZTGlobeInformation& globeInfo_;
    // Shared with alert completions that may outlive a test instance.
    std::shared_ptr<std::atomic<bool>> entryErrorShown_;

    mutable std::mutex mutex_;  // guards the remembered values below
    bool autoCasRedirect_ = false;
    QVariantMap dicUpdateVersion_;
    QString notLoginAccountName_;
    QString internalLinkPrefix_;
    QString allowperm_;
    // What a running server check writes into: the record while this object
    // lives, then nothing.
    struct CheckTarget {
        std::mutex mutex;
        ZTGlobeInformation* globeInfo = nullptr;  // guarded by mutex
        std::atomic<bool> isHttpServer{false};
    };
    const std::shared_ptr<CheckTarget> checkTarget_;
};
