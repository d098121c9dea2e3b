/*
 * Carries the client's REST calls: URLs are put together in steps from the session record, sent as
 * POST requests, and the answers searched for an "errcode" that becomes an Error. The yes/no calls
 * also check the HTTP status. Session errors go to an alert whose closing can terminate the drive
 * service. The server check runs on a detached thread and reaches the session record through a
 * shared, mutex-guarded CheckTarget that the destructor clears, so the thread may outlive the
 * client. Remembered values such as the allowperm text have a separate mutex.
 */
#include "foundation/ZTNetworking.h"

#include "foundation/Common.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"

#include "platform/dispatch/Dispatch.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <thread>

using zt::Error;
namespace net = zt::net;
using namespace std::chrono_literals;

namespace {

const QByteArray kFormContentType = "application/x-www-form-urlencoded charset=utf-8";
constexpr auto kRequestTimeout = 60s;   // the platform's default, as an idle timeout
constexpr auto kPingTimeout = 5s;       // each of the two pings
constexpr auto kServerCheckTimeout = 8s;  // each of the two scheme attempts

std::mutex g_controlMutex;
std::shared_ptr<ZTDriveServiceControl> g_control;  // guarded by g_controlMutex

// The platform's integer reading of a JSON value: a number, or the leading
// digits of a text; anything else is 0.
qint64 integerValue(const QJsonValue& v) {
    // toInteger() yields 0 for a number with a fraction, so 2.5 reads as 0, not 2.
    if (v.isDouble()) return v.toInteger();
    if (v.isBool()) return v.toBool() ? 1 : 0;
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        qsizetype end = 0;
        if (end < s.size() && (s[end] == QLatin1Char('-') || s[end] == QLatin1Char('+'))) ++end;
        while (end < s.size() && s[end].isDigit()) ++end;
        // "-12ab" is cut to "-12" and gives -12. With no digits, or more than a qint64 can hold,
        // toLongLong() fails and gives 0.
        return s.left(end).toLongLong();
    }
    return 0;
}

QString textValue(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    // 17 significant digits are enough to read the same double back: 5 stays "5", while 0.1
    // becomes "0.10000000000000001".
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    if (v.isBool()) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return {};
}

// The failure answer in a body: the object itself, or element 0 of an array
// when arrays are expected.
std::optional<QJsonObject> failureAnswerIn(const QByteArray& body, bool arrayAnswer) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    // An empty body or an HTML page is not JSON and so counts as no failure answer. Callers that
    // need a firm yes must look at the HTTP status too, as postForYesNo() does.
    if (err.error != QJsonParseError::NoError) return std::nullopt;
    QJsonObject candidate;
    if (doc.isObject()) {
        candidate = doc.object();
    } else if (arrayAnswer && doc.isArray() && !doc.array().isEmpty() && doc.array().first().isObject()) {
        candidate = doc.array().first().toObject();
    } else {
        return std::nullopt;
    }
    // The presence of the key marks a failure, whatever its value; an "errcode" of 0 counts as
    // well.
    if (!candidate.contains(QStringLiteral("errcode"))) return std::nullopt;
    return candidate;
}

}  // namespace

bool needModifyPassword(const Error& error) { return error.userInfo().value(kNeedModifyPasswordKey).toBool(); }

std::optional<QString> lockTime(const Error& error) {
    const QVariant v = error.userInfo().value(kLockTimeKey);
    if (!v.isValid() || v.isNull()) return std::nullopt;
    if (v.typeId() == QMetaType::Double) return QString::number(v.toDouble(), 'g', 17);
    return v.toString();
}

// The first four codes are fatal whichever call met them. 401004 is fatal for Entries alone, and
// 401051 for Entries and DirectoryList, so a UserInfo call that gets either of these is not ended
// by it.
bool isFatalSessionErrcode(qint64 code, SessionCall call) {
    switch (code) {
    case 401001:
    case 401033:
    case 401036:
    case 404027: return true;
    case 401004: return call == SessionCall::Entries;
    case 401051: return call == SessionCall::Entries || call == SessionCall::DirectoryList;
    default: return false;
    }
}

// Hands out a shared reference, so the control stays alive for the caller even if another thread
// replaces it straight afterwards.
std::shared_ptr<ZTDriveServiceControl> driveServiceControl() {
    std::lock_guard lock(g_controlMutex);
    return g_control;
}

// Returns the former control by swapping it out. If that was the last reference, its destructor
// runs with the caller, after the lock is released, and may itself call driveServiceControl()
// without a deadlock.
std::shared_ptr<ZTDriveServiceControl> setDriveServiceControl(std::shared_ptr<ZTDriveServiceControl> control) {
    std::lock_guard lock(g_controlMutex);
    std::swap(g_control, control);
    return control;
}

ZTNetworking& ZTNetworking::sharedNetworking() {
    static ZTNetworking instance(ZTGlobeInformation::defaultGlobeInformation());
    return instance;
}

ZTNetworking::ZTNetworking(ZTGlobeInformation& globeInfo)
    : globeInfo_(globeInfo),
      entryErrorShown_(std::make_shared<std::atomic<bool>>(false)),
      checkTarget_(std::make_shared<CheckTarget>()) {
    // The server check's thread holds its own reference to this block and never to the client, so
    // it can find out through the pointer whether the client still exists.
    checkTarget_->globeInfo = &globeInfo_;
}

ZTNetworking::~ZTNetworking() {
    // Waits for a check that is writing the record right now.
    std::lock_guard lock(checkTarget_->mutex);
    // A check that finishes later sees the null pointer, leaves the record alone and reports
    // kServerCheckNotStored.
    checkTarget_->globeInfo = nullptr;
}

QString ZTNetworking::serverAddress() const { return globeInfo_.server().address(); }
QString ZTNetworking::serverAuthPort() const { return globeInfo_.server().authPort(); }
QString ZTNetworking::userID() const { return globeInfo_.account().userID(); }
QString ZTNetworking::tokenID() const { return globeInfo_.account().tokenID(); }
bool ZTNetworking::isHttpsServer() const { return globeInfo_.server().useHttps(); }

QString ZTNetworking::spliceURLWithServer(const QString& server, const QString& port, const QString& service) const {
    // The four values go in through one arg() call, so a "%" sequence inside the server or service
    // text is not taken for a placeholder.
    return QStringLiteral("http%1://%2:%3/api/v1/%4")
        .arg(isHttpsServer() ? QStringLiteral("s") : QString(), server, port, service);
}

QString ZTNetworking::spliceURLWithPort(const QString& port, const QString& service) const {
    return spliceURLWithServer(serverAddress(), port, service);
}

QString ZTNetworking::spliceURLWithoutMethod(const QString& service) const {
    return spliceURLWithPort(serverAuthPort(), service);
}

QString ZTNetworking::spliceURLWithoutToken(const QString& service, const QString& method) const {
    return spliceURLWithoutMethod(service) + QStringLiteral("?method=") + method;
}

// The token is read from the record at each call and becomes part of the URL. Log such a URL only
// through loggableURL().
QString ZTNetworking::spliceURL(const QString& service, const QString& method) const {
    return spliceURLWithoutToken(service, method) + QStringLiteral("&tokenid=") + tokenID();
}

QString ZTNetworking::loggableURL(const QString& url) { return zt::log::redactSecrets(url); }

QByteArray ZTNetworking::bodyData(const QVariantMap& body, BodyForm form) {
    // QVariantMap and QJsonObject both keep their keys in order, so the sorted form needs no
    // sorting step here.
    const QJsonDocument doc(QJsonObject::fromVariantMap(body));
    return doc.toJson(form == BodyForm::Compact ? QJsonDocument::Compact : QJsonDocument::Indented);
}

Error ZTNetworking::errorForFailureAnswer(const QJsonObject& answer, bool arrayAnswer) {
    const qint64 code = integerValue(answer.value(QStringLiteral("errcode")));
    QVariantMap info;
    const QJsonValue errmsg = answer.value(QStringLiteral("errmsg"));
    if (!errmsg.isUndefined() && !errmsg.isNull()) info.insert(zt::kLocalizedDescriptionKey, textValue(errmsg));
    // The flag is stored for each failure, true for these three codes and false otherwise;
    // needModifyPassword() reads it back.
    const bool modify = code == 401012 || code == 401013 || code == 401017;
    info.insert(kNeedModifyPasswordKey, modify);

    const QJsonValue detail = answer.value(QStringLiteral("detail"));
    // The remaining lock time is taken for 401020 alone. If "detail" is no object or lacks the
    // value, the key is left out and lockTime() returns nullopt.
    if (code == 401020 && detail.isObject()) {
        const QJsonValue remain = detail.toObject().value(QStringLiteral("remainlockTime"));
        if (!remain.isUndefined() && !remain.isNull()) info.insert(kLockTimeKey, remain.toVariant());
    }
    const QJsonValue cause = answer.value(QStringLiteral("causemsg"));
    // The user's name is cut out of the message text. For array answers the lazy group stops at
    // the first full-width bracket. Otherwise the greedy group runs to the last ASCII bracket, so
    // "locked by a(b)(c)" captures "a(b)"; the full-width bracket is tried only when that finds
    // nothing.
    if ((code == 403031 || code == 403175 || code == 403176) && cause.isString()) {
        const QString text = cause.toString();
        std::optional<QString> user;
        if (arrayAnswer) {
            user = zt::Common::catchValue(text, QStringLiteral("locked by\\s*(.*?)\\s*\uFF08"));
        } else {
            user = zt::Common::catchValue(text, QStringLiteral("locked by\\s*(.*)\\("));
            if (!user) user = zt::Common::catchValue(text, QStringLiteral("locked by\\s*(.*)\uFF08"));
        }
        if (user) info.insert(kLockUserKey, *user);
    }
    return Error(ServerErrorDomain, code, info);
}

// Has three outcomes: nullopt with an error when no answer came, a body with an error when it
// holds a failure answer, and a body with a null error otherwise. The HTTP status never makes an
// error here; it is only passed out, as 0 when there was no answer.
std::optional<QByteArray> ZTNetworking::post(const QString& url, const std::optional<QByteArray>& body,
                                             bool arrayAnswer, Error* error, int* status) {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    if (!arrayAnswer) request.headers.append({"Content-Type", kFormContentType});
    request.connectTimeout = kRequestTimeout;
    request.idleTimeout = kRequestTimeout;
    const net::Result result = net::send(request);
    if (status) *status = result.ok() ? result.response.status : 0;
    if (!result.ok()) {
        zt::setError(error, result.error);
        return std::nullopt;
    }
    Error answerError;
    if (std::optional<QJsonObject> failure = failureAnswerIn(result.response.body, arrayAnswer)) {
        answerError = errorForFailureAnswer(*failure, arrayAnswer);
        zt::log::line(QStringLiteral("error:%1-->url:%2").arg(answerError.toString(), loggableURL(url)));
    }
    // Written on success too, since the null Error is how the caller learns that the body holds no
    // failure answer.
    zt::setError(error, answerError);
    return result.response.body;
}

std::optional<QByteArray> ZTNetworking::postWithURL(const QString& url, const std::optional<QByteArray>& body,
                                                    Error* error, int* status) {
    return post(url, body, false, error, status);
}

std::optional<QByteArray> ZTNetworking::postWithURL1(const QString& url, const std::optional<QByteArray>& body,
                                                     Error* error, int* status) {
    return post(url, body, true, error, status);
}

bool ZTNetworking::postForYesNo(const QString& url, const std::optional<QByteArray>& body, Error* error) {
    Error e;
    int status = 0;
    const std::optional<QByteArray> answer = postWithURL(url, body, &e, &status);
    // Catches answers such as a 500 page in HTML, which post() returns with a null error. A
    // failure answer keeps its own code, because e is already set then. 204 passes, 302 does not.
    if (answer && e.isNull() && (status < 200 || status > 299)) {
        e = Error::withTexts(net::kNetErrorDomain, net::kErrorBadServerResponse,
                             QStringLiteral("The server answered with HTTP status %1.").arg(status));
    }
    zt::setError(error, e);
    return answer.has_value() && e.isNull();
}

void ZTNetworking::testURLSessionURL(const QString& url, const std::optional<QByteArray>& body, Error* error) {
    Q_UNUSED(error);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        zt::log::line(QStringLiteral("test request: no temporary folder"));
        return;
    }
    const QString path = dir.filePath(QStringLiteral("answer"));
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.headers.append({"Content-Type", kFormContentType});
    request.connectTimeout = kRequestTimeout;
    request.idleTimeout = kRequestTimeout;
    const std::shared_ptr<net::Task> task = net::startDownloadTask(request, path);
    // Blocks the calling thread until the download ends; the outcome goes to the log.
    task->wait();
    if (!task->result().ok()) {
        zt::log::line(QStringLiteral("test request failed: ") + task->result().error.toString());
        return;
    }
    // This has to be a synchronous call: the block holds path by reference, and dir deletes its
    // folder with the answer when the function returns.
    zt::dispatch::mainQueue().sync([&path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return;
        zt::log::line(zt::log::redactSecrets(QString::fromUtf8(file.readAll())));
    });
}

void ZTNetworking::presentSessionError(const Error& error, SessionCall call) {
    const std::shared_ptr<ZTDriveServiceControl> control = driveServiceControl();
    if (!control || !control->isDriveServiceRunning()) return;
    // A UserInfo error neither reads nor sets entryErrorShown_, so it is shown even after a fatal
    // listing error. For listings, the first fatal error sets the flag and goes on, and later ones
    // are dropped, fatal or not. A listing error that is not fatal leaves the flag alone.
    const bool listing = call != SessionCall::UserInfo;
    const bool fatal = isFatalSessionErrcode(error.code(), call);
    if (listing) {
        // Taken when the alert is queued, not when it closes: listings failing
        // meanwhile must not queue a second alert and a second termination.
        if (fatal ? entryErrorShown_->exchange(true) : entryErrorShown_->load()) return;
    }
    const Error shown = ErrorMessage::errorForErrorList(error);
    // The block holds its own reference to the control, which keeps it alive until the alert is
    // answered. Termination waits for that answer.
    zt::presentAlert(zt::AlertRequest::errorAlert(shown, false), [control, fatal](const zt::AlertResponse&) {
        if (fatal) control->terminateDriveService();
    });
}

bool ZTNetworking::pingOnce(const QString& url, bool* redirected) const {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.connectTimeout = kPingTimeout;
    request.totalTimeout = kPingTimeout;
    const net::Result result = net::send(request);
    // A redirect is noticed by comparing the final URL with the requested one as text.
    if (redirected) *redirected = result.ok() && result.response.url != url;
    // Any HTTP status counts as an answer, so a 404 or 500 also means that the server was reached.
    return result.ok();
}

// Needs two answered pings in a row, the first without a redirect. A failed or redirected first
// ping ends the test at once; otherwise it can block for up to about 10 seconds, 5 for each ping.
bool ZTNetworking::reachability() const {
    const QString url = spliceURLWithoutMethod(QStringLiteral("ping"));
    bool redirected = false;
    if (!pingOnce(url, &redirected) || redirected) return false;
    return pingOnce(url, nullptr);
}

void ZTNetworking::serverConfigWithServer(const QString& server, const QString& authPort, const QString& filePort,
                                          std::function<void(int)> handle) {
    Q_UNUSED(filePort);
    if (!handle) return;
    ZTGlobeAccount account = globeInfo_.account();
    // The token is dropped before the check starts and stays dropped whatever the outcome, so URLs
    // from spliceURL() carry an empty one until a new token is recorded. A call without a handle
    // returns before this and changes nothing.
    account.setTokenID(QString());
    globeInfo_.setAccount(account);
    // Read before the thread starts, because store() may overwrite the record. The host is
    // compared without regard to case and the port not at all, so a known HTTPS host on another
    // port is still held to HTTPS.
    const ZTGlobeServer stored = globeInfo_.server();
    // Known to speak TLS: no answer in clear text may take its place.
    const bool storedHttps =
        stored.useHttps() && stored.address().compare(server, Qt::CaseInsensitive) == 0;

    // What the thread needs is captured by value, and this is left out, because the client may be
    // gone before the check ends. The handle runs on this thread, not the caller's, after up to
    // about 16 seconds if both attempts time out.
    std::thread([target = checkTarget_, server, authPort, storedHttps, handle = std::move(handle)] {
        auto attempt = [&](const QString& scheme) {
            net::Request request;
            request.method = "POST";
            request.url = QStringLiteral("%1://%2:%3/api/v1/ping").arg(scheme, server, authPort);
            request.connectTimeout = kServerCheckTimeout;
            request.totalTimeout = kServerCheckTimeout;
            return net::send(request);
        };
        // The handle's code once the server answered: the record must be on
        // disk for the answer to count.
        auto store = [&](bool https) {
            // Held until the record is written, so the destructor cannot finish in between. It is
            // released before the handle runs, which may therefore use the client's server check
            // again.
            std::lock_guard lock(target->mutex);
            if (!target->globeInfo) return kServerCheckNotStored;
            ZTGlobeInformation& globeInfo = *target->globeInfo;
            ZTGlobeServer record = globeInfo.server();
            record.setAddress(server);
            record.setAuthPort(authPort);
            record.setUseHttps(https);
            globeInfo.setServer(record);
            target->isHttpServer = !https;
            Error e;
            if (!globeInfo.update(&e)) {
                zt::log::line(QStringLiteral("server check: the session record was not written: ") + e.toString());
                return kServerCheckNotStored;
            }
            return kServerCheckAnswered;
        };

        const net::Result secure = attempt(QStringLiteral("https"));
        // Any status except 400 settles on HTTPS, even 404 or 500. A 400 is treated like no answer
        // and goes on to the tests below, so plain HTTP is tried only if the server is not
        // recorded as HTTPS.
        if (secure.ok() && secure.response.status != 400) {
            handle(store(true));
            return;
        }
        // A TLS server whose certificate fails is not to be talked to in
        // clear text instead: that would hand every later token to whoever
        // sits on the path.
        if (net::isCertificateError(secure.error)) {
            zt::log::line(QStringLiteral("server check: the server's certificate was not accepted"));
            handle(kServerCheckNoAnswer);
            return;
        }
        if (storedHttps) {
            zt::log::line(QStringLiteral("server check: the server did not answer over HTTPS; not trying plain HTTP "
                                         "for a server recorded as HTTPS"));
            handle(kServerCheckNoAnswer);
            return;
        }
        const net::Result plain = attempt(QStringLiteral("http"));
        // Here any status will do, 400 included, and the record is then stored with HTTPS off.
        if (plain.ok()) {
            handle(store(false));
            return;
        }
        handle(kServerCheckNoAnswer);
    }).detach();
}

bool ZTNetworking::autoCasRedirect() const {
    std::lock_guard lock(mutex_);
    return autoCasRedirect_;
}

void ZTNetworking::setAutoCasRedirect(bool value) {
    std::lock_guard lock(mutex_);
    autoCasRedirect_ = value;
}

// The map is copied under the lock, so the caller can go through it while another thread sets a
// new one.
QVariantMap ZTNetworking::dicUpdateVersion() const {
    std::lock_guard lock(mutex_);
    return dicUpdateVersion_;
}

void ZTNetworking::setDicUpdateVersion(const QVariantMap& value) {
    std::lock_guard lock(mutex_);
    dicUpdateVersion_ = value;
}

QString ZTNetworking::notLoginAccountName() const {
    std::lock_guard lock(mutex_);
    return notLoginAccountName_;
}

void ZTNetworking::setNotLoginAccountName(const QString& value) {
    std::lock_guard lock(mutex_);
    notLoginAccountName_ = value;
}

QString ZTNetworking::internalLinkPrefix() const {
    std::lock_guard lock(mutex_);
    return internalLinkPrefix_;
}

void ZTNetworking::setInternalLinkPrefix(const QString& value) {
    std::lock_guard lock(mutex_);
    internalLinkPrefix_ = value;
}

QString ZTNetworking::allowperm() const {
    std::lock_guard lock(mutex_);
    return allowperm_;
}

// Getter and setter lock separately: reading the text, changing it and storing it back is not one
// atomic step.
void ZTNetworking::setAllowperm(const QString& value) {
    std::lock_guard lock(mutex_);
    allowperm_ = value;
}

// Tells what the last check stored, while isHttpsServer() reads the session record itself. The
// flag is atomic because the check's thread writes it and this read takes no lock.
bool ZTNetworking::isHttpServer() const { return checkTarget_->isHttpServer.load(); }
