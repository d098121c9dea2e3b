// The sign-in, account, configuration and update calls of the REST client.
// Passwords leave this file only RSA-encrypted; neither they, the token nor
// the signing suffix is ever logged.
#include "foundation/MOXRSA.h"
#include "foundation/NSError+Message.h"
#include "foundation/NSData+DataValidation.h"
#include "foundation/ZTApiManager.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"
#include "platform/security/Keychain.h"

#include <QCoreApplication>

using zt::Error;

namespace {

const QString kAuth = QStringLiteral("auth1");
// Its presence is the test for a session in the answers of the sign-in, refresh and web token
// calls.
const QString kExpires = QStringLiteral("expires");
constexpr int kRefreshExpiresType = 2;  // the long-lived token
// The version sent by the update check when the application set none.
const QString kBuildShortVersion = QStringLiteral("1.0.0");
// The signing suffix when the setting is absent; the server holds the same.
const QString kDefaultPasswordSignSuffix = QStringLiteral("zt-sign-9");

QByteArray compact(const QVariantMap& body) { return ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Compact); }

// The password as sent: the Base64 text of its encryption; "" for "" (the
// body builders then send nothing). None, with *error, when it cannot be
// encrypted: the password is never sent in clear instead.
std::optional<QString> encryptedPassword(const QString& password, Error* error) {
    if (password.isEmpty()) return QString();
    const std::optional<MOXRSA> rsa = MOXRSA::init(error);
    if (!rsa) return std::nullopt;
    const std::optional<QByteArray> cipher = rsa->encryptWithString(password, error);
    if (!cipher) return std::nullopt;
    // Base64 text is plain ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(cipher->toBase64());
}

// A success answer the sign-in cannot use (not JSON, no "expires").
Error unusableSignInAnswer() {
    // Built on the client, so that the handler gets a text to show although the call itself
    // reported no error.
    return Error::withTexts(zt::kPOSIXErrorDomain, kErrorCodeClient,
                            zt::bundle::localizedString(QStringLiteral("登录失败，服务器的应答无法识别。")));
}

// Turns an id into text whether the answer holds it as text or as a number. A double goes through
// an integer first, so 1001.0 gives "1001" and a large id gets no exponent. An absent value gives
// empty text.
QString text(const QVariant& v) { return v.typeId() == QMetaType::Double ? QString::number(v.toLongLong()) : v.toString(); }

}  // namespace

// ---- sign-in and sign-out ----

void ZTNetworking::finishLogin(const QString& url, const std::optional<QByteArray>& body, const QString& accountName,
                               const std::function<void(const Error&, const std::optional<QVariantMap>&)>& handle) {
    // The common end of the three sign-in calls: post, parse, store the session, tell the handler,
    // refresh the token. The handler runs exactly once on each path, before this method returns,
    // which is why the callers' lambdas may capture their arguments by reference.
    Error e;
    const std::optional<QByteArray> answer = postWithURL(url, body, &e);
    std::optional<QVariantMap> parsed;
    Error jsonError;
    if (answer) parsed = jsonObjectOf(*answer, &jsonError);
    // A failed call can still bring a body. It is parsed and handed on with the error, so that the
    // caller can read the server's details. A body that is no JSON object puts the JSON error in
    // place of the call's.
    if (!e.isNull()) {
        if (answer && !parsed) e = jsonError;
        handle(e, parsed);
        return;
    }
    // The call went through, but without "expires" there is no session to store. The record is
    // left as it was, and the handler still gets whatever was parsed.
    if (!parsed || !parsed->contains(kExpires)) {
        zt::log::line(QStringLiteral("sign-in: the answer holds no session"));
        handle(unusableSignInAnswer(), parsed);
        return;
    }
    Error writeError;
    bool written = false;
    {
        // account() returns a copy and setAccount() replaces the whole record, so reading,
        // changing and writing must be one step. Without the lock a sign-out in between would be
        // overwritten by the older copy. The block ends before the handler is called, so a handler
        // that signs out does not meet a held lock.
        std::lock_guard lock(sessionMutex_);
        ZTGlobeAccount account = globeInfo_.account();
        account.setName(accountName);
        account.setUserID(text(parsed->value(QStringLiteral("userid"))));
        account.setTokenID(parsed->value(QStringLiteral("tokenid")).toString());
        globeInfo_.setAccount(account);
        written = globeInfo_.update(&writeError);
    }
    // A session the record does not hold is lost with this process (and the
    // drive service never sees it): no success.
    if (!written) {
        handle(writeError, std::nullopt);
        return;
    }
    // Success is reported as soon as the record is written. The refresh that follows cannot take
    // it back: its failure is only logged and the stored session stays. It has to come after the
    // write, since its body is built from tokenID() and userID().
    handle(Error(), std::nullopt);
    if (!refreshToken()) zt::log::line(QStringLiteral("WORRING: refreshToken failed!"));
}

void ZTNetworking::loginWithAccountName(const QString& account, const QString& password, const QVariantMap& vcodeInfo,
                                        const QVariantMap& dualfactorauthinfo, const ZTLoginHandle& handle) {
    // Kept before the request goes out, so the name is there even when the sign-in fails:
    // changeThePassword() sends it as the account and needs no session.
    setNotLoginAccountName(account);
    Error encryptError;
    const std::optional<QString> encrypted = encryptedPassword(password, &encryptError);
    // Nothing has been sent at this point. The handler gets the encryption error and no answer.
    if (!encrypted) {
        if (handle) handle(encryptError, std::nullopt);
        return;
    }
    const auto body = ZTApiManager::bodyLoginWithAccount(account, *encrypted, vcodeInfo, dualfactorauthinfo);
    finishLogin(spliceURLWithoutToken(kAuth, QStringLiteral("getnew")), body, account,
                [&](const Error& e, const std::optional<QVariantMap>& answer) {
                    if (handle) handle(e, answer);
                });
}

void ZTNetworking::loginWithTicket(const QString& ticket, const QString& userName, const QString& authID,
                                   const ZTTicketLoginHandle& handle) {
    setNotLoginAccountName(userName);
    // Both ticket calls drop the parsed answer, because their handler takes an error only. The
    // name given here becomes the account name of the record; the user id comes from the answer.
    finishLogin(spliceURL(kAuth, QStringLiteral("getbythirdparty")), ZTApiManager::bodyLoginWithTicket(ticket, authID),
                userName, [&](const Error& e, const std::optional<QVariantMap>&) {
                    if (handle) handle(e);
                });
}

void ZTNetworking::loginWithTicketDic(const std::optional<QVariantMap>& params, const QString& userName,
                                      const QString& authID, const ZTTicketLoginHandle& handle) {
    // Differs from loginWithTicket() in the body, built from a dictionary, and in leaving the
    // not-login account name untouched.
    finishLogin(spliceURL(kAuth, QStringLiteral("getbythirdparty")), ZTApiManager::bodyLoginWithTicket1(params, authID),
                userName, [&](const Error& e, const std::optional<QVariantMap>&) {
                    if (handle) handle(e);
                });
}

void ZTNetworking::logoutCurrentAccountWithHandle(const std::function<void(const Error&)>& handle) {
    // Without a session nothing happens and handle is not called, so a caller must not wait for
    // it.
    if (!globeInfo_.isLogin()) return;
    Error ignored;
    // Sent while the record still holds the session, which is cleared below. The result is ignored
    // so that a server out of reach cannot keep the user signed in on this machine.
    postWithURL(spliceURL(kAuth, QStringLiteral("logout")), ZTApiManager::bodyLogout(), &ignored);
    Error writeError;
    {
        std::lock_guard lock(sessionMutex_);
        // Only the three account values are emptied; the server part stays for the next sign-in.
        // With the user id gone, update() also deletes the keychain item of the user written
        // before.
        ZTGlobeAccount account = globeInfo_.account();
        account.setName(QString());
        account.setUserID(QString());
        account.setTokenID(QString());
        globeInfo_.setAccount(account);
        // A token left in the keychain, or a file that still names the
        // user, is no clean sign-out: the caller is told.
        globeInfo_.update(&writeError);
    }
    // Called after the lock is released. The error is null when the record was written, whatever
    // the logout request gave.
    if (handle) handle(writeError);
}

// Returns the "expires" value of the answer, or none for any failure, with no cause given. The
// record is not changed: the token sent here stays the stored one.
std::optional<QVariant> ZTNetworking::refreshToken() {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(kAuth, QStringLiteral("refreshtoken")),
                    ZTApiManager::bodyRefreshTokenWithID(tokenID(), kRefreshExpiresType, userID()), &e);
    if (!answer || !e.isNull()) return std::nullopt;
    const std::optional<QVariantMap> parsed = jsonObjectOf(*answer);
    if (!parsed || !parsed->contains(kExpires)) return std::nullopt;
    return parsed->value(kExpires);
}

// Gets a separate token by signing in again with the remembered account and password. The token
// goes to the caller only; the session record is neither read for the credentials nor written.
std::optional<QString> ZTNetworking::getWebTokenid() {
    const QString account = zt::Defaults::standard().string(kAccountNameKey);
    if (account.isEmpty()) return std::nullopt;
    Error e;
    const std::optional<QByteArray> secret = zt::defaultSecretStore().lookup(kRememberedPasswordService, account, &e);
    // A failed lookup, a missing item and an empty password end alike. The empty one has to stop
    // here, because encryptedPassword() would pass it on as empty text instead of failing.
    if (!secret || secret->isEmpty()) return std::nullopt;
    const std::optional<QString> encrypted = encryptedPassword(QString::fromUtf8(*secret), &e);
    if (!encrypted) return std::nullopt;
    const std::optional<QByteArray> body = ZTApiManager::bodyLoginWebWithAccount(account, *encrypted);
    if (!body) return std::nullopt;
    zt::net::Request request;
    request.method = "POST";
    request.url = spliceURL(kAuth, QStringLiteral("getnew"));
    request.body = body;
    const zt::net::Result result = zt::net::send(request);
    if (!result.ok()) return std::nullopt;
    const std::optional<QVariantMap> parsed = jsonObjectOf(result.response.body);
    // Catches an answer that arrived well but carries no session, such as a JSON error.
    if (!parsed || !parsed->contains(kExpires)) return std::nullopt;
    return parsed->value(QStringLiteral("tokenid")).toString();
}

// ---- verification codes and the password ----

std::optional<QVariantMap> ZTNetworking::sendAuthVCode(const QString& account, const QString& password,
                                                       const QString& oldtelnum, bool authbysms, bool authbyemail,
                                                       Error* error) {
    Q_UNUSED(authbysms);
    Q_UNUSED(authbyemail);
    // A failed encryption is written straight to the caller's error, and no request is made.
    const std::optional<QString> encrypted = encryptedPassword(password, error);
    if (!encrypted) return std::nullopt;
    const QVariantMap deviceInfo{{QStringLiteral("ostype"), 5},
                                 {QStringLiteral("devicetype"), QStringLiteral("Mac")},
                                 {QStringLiteral("udid"), ZTApiManager::macAddress()},
                                 {QStringLiteral("name"), QStringLiteral("mac")}};
    // With the last argument false, *error is written after each call, so a success resets an
    // error left from before.
    return parsedErrorCall(spliceURL(kAuth, QStringLiteral("sendauthvcode")),
                           compact({{QStringLiteral("account"), account},
                                    {QStringLiteral("password"), *encrypted},
                                    {QStringLiteral("oldtelnum"), oldtelnum},
                                    {QStringLiteral("deviceinfo"), deviceInfo}}),
                           error, false);
}

std::optional<QVariantMap> ZTNetworking::getVcode(const std::optional<QString>& uuid, Error* error) {
    Q_UNUSED(error);
    Error ignored;
    // A missing uuid is sent as empty text, so the key is in the body either way.
    const std::optional<QByteArray> answer = postWithURL(
        spliceURL(kAuth, QStringLiteral("getvcode")), compact({{QStringLiteral("uuid"), uuid.value_or(QString())}}),
        &ignored);
    if (!answer) return std::nullopt;
    return jsonObjectOf(*answer);
}

void ZTNetworking::changeThePassword(const QString& oldPassword, const QString& newPassword, Error* error) {
    Error encryptError;
    const std::optional<QString> oldEncrypted = encryptedPassword(oldPassword, &encryptError);
    // The new password is encrypted only after the old one succeeded, so encryptError holds the
    // cause of the first failure and no later call can overwrite it.
    const std::optional<QString> newEncrypted =
        oldEncrypted ? encryptedPassword(newPassword, &encryptError) : std::nullopt;
    if (!oldEncrypted || !newEncrypted) {
        zt::setError(error, encryptError);
        return;
    }
    // Built once and kept, because the signature and the request must use the same bytes. Calling
    // bodyData() again with another form would change the whitespace or the key order, and the
    // signature would no longer match.
    const QByteArray body = bodyData({{QStringLiteral("account"), notLoginAccountName()},
                                      {QStringLiteral("oldpwd"), *oldEncrypted},
                                      {QStringLiteral("newpwd"), *newEncrypted}},
                                     BodyForm::IndentedSorted);
    // An empty setting counts as absent, so the suffix is never empty.
    QString suffix = zt::Defaults::standard().string(kPasswordSignSuffixKey);
    if (suffix.isEmpty()) suffix = kDefaultPasswordSignSuffix;
    // Signed over exactly the bytes that go out as the body.
    const QString sign = zt::DataValidation::md5(body + suffix.toUtf8());
    // Appending with "&" relies on the spliced URL already having a query part.
    const QString url = spliceURLWithoutToken(kAuth, QStringLiteral("modifypassword")) + QStringLiteral("&sign=") + sign;
    // The parsed answer is dropped. On success *error is not touched, so the caller has to pass in
    // a null Error to tell success from failure.
    parsedErrorCall(url, body, error, true);
}

// ---- configuration ----

std::optional<QVariantMap> ZTNetworking::getServerConfig() {
    Error ignored;
    // Uses the URL without a token, so it can be asked before sign-in. A failed or unreadable
    // answer leaves the stored settings as they are.
    const std::optional<QByteArray> answer =
        postWithURL(spliceURLWithoutToken(kAuth, QStringLiteral("getconfig")), std::nullopt, &ignored);
    if (!answer) return std::nullopt;
    const std::optional<QVariantMap> parsed = jsonObjectOf(*answer);
    if (!parsed) return std::nullopt;
    // An answer without this key sets an empty prefix, whereas the redirect setting below keeps
    // its value when its key is absent.
    setInternalLinkPrefix(parsed->value(QStringLiteral("internal_link_prefix")).toString());
    // A missing key or a value of another type becomes an empty map at each step, so the chain
    // needs no checks between.
    const QVariantMap config =
        parsed->value(QStringLiteral("thirdauth")).toMap().value(QStringLiteral("config")).toMap();
    if (config.contains(QStringLiteral("autoCasRedirect")))
        setAutoCasRedirect(config.value(QStringLiteral("autoCasRedirect")).toBool());
    return parsed;
}

std::optional<QVariantMap> ZTNetworking::getHostInfo() {
    Error ignored;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(QStringLiteral("redirect"), QStringLiteral("gethostinfo")), std::nullopt, &ignored);
    if (!answer) return std::nullopt;
    // An answer that is not a JSON object counts as an empty one. The result then still has
    // "https" but no "port".
    const QVariantMap host = jsonObjectOf(*answer).value_or(QVariantMap());
    // Has a side effect: it also updates the link prefix and the redirect setting. When it fails,
    // the host is taken as HTTP.
    const std::optional<QVariantMap> config = getServerConfig();
    const bool https = config && config->value(QStringLiteral("https")).toBool();
    QVariantMap result{{QStringLiteral("https"), https ? 1 : 0}};
    // The scheme picks the port, which is returned under one name. With "https" true and a host
    // answer of port 80 and https_port 443, the result is https 1 and port 443.
    const QString portKey = https ? QStringLiteral("https_port") : QStringLiteral("port");
    if (host.contains(portKey)) result.insert(QStringLiteral("port"), host.value(portKey));
    return result;
}

std::optional<QVariantMap> ZTNetworking::getOEMConfigBySection(Error* error) {
    // Writes *error on failure only, unlike getConfig() below, which writes it after success too.
    return parsedErrorCall(spliceURL(QStringLiteral("config"), QStringLiteral("getoemconfigbysection")),
                           compact({{QStringLiteral("section"), QStringLiteral("zentrove")}}), error, true);
}

std::optional<QVariantMap> ZTNetworking::getConfig(Error* error) {
    return parsedErrorCall(spliceURL(QStringLiteral("config"), QStringLiteral("get")),
                           compact({{QStringLiteral("ostype"), QStringLiteral("5")}}), error, false);
}

void ZTNetworking::setquickstartstatus(Error* error) {
    // The answer is dropped, so a failure shows only through *error.
    parsedErrorCall(spliceURL(QStringLiteral("config"), QStringLiteral("setquickstartstatus")),
                    compact({{QStringLiteral("ostype"), QStringLiteral("5")}}), error, true);
}

// ---- the user's record ----

std::optional<QVariantMap> ZTNetworking::requestUserInfo() {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(QStringLiteral("user"), QStringLiteral("get")), std::nullopt, &e);
    std::optional<QVariantMap> parsed;
    // The parse reports into the same error as the call, so a transport failure and an unreadable
    // answer both reach presentSessionError() below.
    if (answer && e.isNull()) parsed = jsonObjectOf(*answer, &e);
    if (!e.isNull()) {
        presentSessionError(e, SessionCall::UserInfo);
        return std::nullopt;
    }
    return parsed;
}

std::optional<QString> ZTNetworking::strAccountName() {
    // Asks the server at each call and does not look at the stored record. A failure has already
    // been handed to presentSessionError() when none is returned.
    const std::optional<QVariantMap> record = requestUserInfo();
    if (!record || !record->contains(QStringLiteral("account"))) return std::nullopt;
    return record->value(QStringLiteral("account")).toString();
}

std::optional<QVariantMap> ZTNetworking::agreedToTermsOfUse(Error* error) {
    return parsedErrorCall(spliceURL(QStringLiteral("user"), QStringLiteral("agreedtotermsofuse")), std::nullopt, error,
                           true);
}

std::optional<QVariantMap> ZTNetworking::getAgreedToTermsOfUseState(Error* error) {
    // The same request as requestUserInfo(), but the failure goes to the caller and not to
    // presentSessionError(). The answer may come back together with an error.
    return parsedErrorCall(spliceURL(QStringLiteral("user"), QStringLiteral("get")), std::nullopt, error, true);
}

// ---- updates ----

QString ZTNetworking::clientShortVersion() {
    const QString app = QCoreApplication::applicationVersion();
    return app.isEmpty() ? kBuildShortVersion : app;
}

std::optional<QVariantMap> ZTNetworking::requestCheckClientVersion(Error* error) {
    return parsedErrorCall(spliceURLWithoutToken(QStringLiteral("update"), QStringLiteral("check")),
                           bodyData({{QStringLiteral("platform"), QStringLiteral("mac")},
                                     {QStringLiteral("version"), clientShortVersion()}},
                                    BodyForm::Indented),
                           error, false);
}

std::optional<QVariantMap> ZTNetworking::requestDownloadUrl(Error* error) {
    // The address and the scheme are those this client uses itself. No token is sent, as with the
    // version check.
    return parsedErrorCall(spliceURLWithoutToken(QStringLiteral("update"), QStringLiteral("download")),
                           bodyData({{QStringLiteral("osType"), 3},
                                     {QStringLiteral("reqhost"), serverAddress()},
                                     {QStringLiteral("usehttps"), isHttpsServer()}},
                                    BodyForm::Indented),
                           error, false);
}
