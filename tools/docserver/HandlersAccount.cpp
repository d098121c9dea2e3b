// The sign-in, account, configuration and update calls of the fake document
// server ("auth1", "user", "config", "update", "redirect").
#include "tools/docserver/HandlerSupport.h"

#include <QCryptographicHash>
#include <QUrlQuery>
#include <QVersionNumber>

namespace zt::docserver {
namespace {

// Answers the sign-in, account, configuration and update calls by reading fields of the JSON body,
// checking them against the shared DocState and returning a Reply. Both ways of signing in end in
// signedIn, which issues the token that later calls present. A second factor takes two calls:
// "sendauthvcode" stores a code for the user, and the following "getnew" compares against it. The
// captcha works likewise through "getvcode". Handlers that read c.user depend on being registered
// with the token check on, while the others identify the user from the body or need none.
constexpr qint64 kTokenLifetime = 3600;       // seconds, "expirestype" 1
constexpr qint64 kLongTokenLifetime = 604800;  // seconds, "expirestype" 2
constexpr qint64 kNoSuchSection = 404031;

// A missing key, a value of another JSON type and an empty text all come back as an empty string,
// so callers need just one test. The number 5, for instance, reads as empty here, not as "5".
QString text(const CallContext& c, const char* key) { return c.body.value(QLatin1String(key)).toString(); }

// Changes state, since a token is issued on each call, so callers must finish all their checks
// first.
QJsonObject signedIn(DocState& state, const User& user) {
    return {{QStringLiteral("userid"), user.id},
            {QStringLiteral("tokenid"), state.issueToken(user.id)},
            {QStringLiteral("expires"), kTokenLifetime}};
}

// The user whose account and encrypted password the body holds, or null.
const User* passwordUser(const CallContext& c, const QString& accountKey, const QString& passwordKey) {
    // The account and password keys are parameters because "modifypassword" sends the password as
    // "oldpwd".
    const User* user = c.state.userByAccount(c.body.value(accountKey).toString());
    const std::optional<QString> password = c.state.decryptPassword(c.body.value(passwordKey).toString());
    // An unknown account, an undecryptable password and a wrong one give the same null, so callers
    // cannot tell the client which it was. The order matters: the optional and the pointer are
    // tested before they are dereferenced.
    if (!user || !password || *password != user->password) return nullptr;
    return user;
}

// "auth1" / "getnew": password sign-in, with the captcha and the second
// factor when the model asks for them.
Reply authGetNew(CallContext& c) {
    // The captcha is settled before the account is looked at, so a wrong one hides whether the
    // password was right.
    if (c.state.captchaRequired) {
        const QJsonObject vcode = c.body.value(QStringLiteral("vcodeinfo")).toObject();
        if (!c.state.takeCaptcha(vcode.value(QStringLiteral("uuid")).toString(),
                                 vcode.value(QStringLiteral("vcode")).toString()))
            return Reply::error(kErrCaptcha, QStringLiteral("wrong captcha"));
    }
    const User* user = passwordUser(c, QStringLiteral("account"), QStringLiteral("password"));
    if (!user) return Reply::error(kErrWrongPassword, QStringLiteral("wrong account or password"));
    // Reported only once the password has proved correct. "modifypassword" clears the flag, after
    // which the same sign-in can go on.
    if (user->mustChangePassword) return Reply::error(kErrMustChangePassword, QStringLiteral("change the password"));
    // An empty oneTimePassword means the user has none, and the step is skipped. Otherwise the
    // value is read from two nested objects both keyed "OTP"; a missing level yields an empty
    // text, which cannot equal the non-empty one stored.
    if (!user->oneTimePassword.isEmpty()) {
        const QString otp = c.body.value(QStringLiteral("dualfactorauthinfo")).toObject()
                                .value(QStringLiteral("OTP")).toObject().value(QStringLiteral("OTP")).toString();
        if (otp != user->oneTimePassword) return Reply::error(kErrOneTimePassword, QStringLiteral("wrong one-time password"));
    }
    if (user->secondFactor) {
        // The code as {"validcode": {"vcode": code}}, or as the bare text.
        const QJsonValue valid = c.body.value(QStringLiteral("dualfactorauthinfo")).toObject().value(QStringLiteral("validcode"));
        const QString code = valid.isObject() ? valid.toObject().value(QStringLiteral("vcode")).toString() : valid.toString();
        // The empty test comes first so that a request without a code is refused whatever authCode
        // returns. The client is then expected to call "sendauthvcode" and sign in again with the
        // code.
        if (code.isEmpty() || code != c.state.authCode(user->id))
            return Reply::error(kErrSecondFactor, QStringLiteral("second factor required"));
    }
    return Reply::json(signedIn(c.state, *user));
}

// "auth1" / "getbythirdparty": a ticket of a known third party.
Reply authThirdParty(CallContext& c) {
    // Missing levels turn into empty objects, so a body without "params" simply leads to a lookup
    // with an empty ticket.
    const QString ticket = c.body.value(QStringLiteral("params")).toObject().value(QStringLiteral("ticket")).toString();
    const User* user = c.state.userForTicket(text(c, "thirdpartyid"), ticket);
    if (!user) return Reply::error(kErrBadTicket, QStringLiteral("bad ticket"));
    return Reply::json(signedIn(c.state, *user));
}

// "auth1" / "logout": the token ends.
Reply authLogout(CallContext& c) {
    // The token is taken from the request itself, not from the body, so a client can end only the
    // session it is calling with.
    c.state.revokeToken(c.request.token);
    return Reply::empty();
}

// "auth1" / "refreshtoken": the body must name the URL's token and its user.
Reply authRefresh(CallContext& c) {
    if (text(c, "tokenid") != c.request.token || text(c, "userid") != c.user->id)
        return Reply::error(kBadArgument, QStringLiteral("token and user do not match"));
    // A missing or non-numeric type counts as 1 and gives 3600. Type 2 gives 604800, and any other
    // number falls back to 3600.
    const int type = c.body.value(QStringLiteral("expirestype")).toInt(1);
    return Reply::json({{QStringLiteral("expires"), type == 2 ? kLongTokenLifetime : kTokenLifetime}});
}

// "auth1" / "sendauthvcode": a second-factor code for a correct password.
Reply authSendCode(CallContext& c) {
    // Uses the same password check as "getnew", so a code is not issued for a wrong password.
    const User* user = passwordUser(c, QStringLiteral("account"), QStringLiteral("password"));
    if (!user) return Reply::error(kErrWrongPassword, QStringLiteral("wrong account or password"));
    // The code stays in the state under the user's id, where authGetNew looks it up; the reply
    // tells just where it was sent.
    c.state.issueAuthCode(user->id);
    // The phone number wins when both are set, and the mail address is the fallback.
    const QString way = user->telnumber.isEmpty() ? user->email : user->telnumber;
    return Reply::json({{QStringLiteral("authway"), way},
                        {QStringLiteral("sendinterval"), 60},
                        {QStringLiteral("isduplicatesended"), false}});
}

// "auth1" / "getvcode": a new captcha, replacing the one named by "uuid".
Reply authGetVcode(CallContext& c) {
    // The returned uuid is the key for everything after: the answer is fetched by it here, and
    // "getnew" must send it back inside "vcodeinfo". The answer travels as Base64 of its UTF-8
    // text, so "ab12" becomes "YWIxMg==".
    const QString uuid = c.state.issueCaptcha(text(c, "uuid"));
    return Reply::json({{QStringLiteral("uuid"), uuid},
                        {QStringLiteral("vcode"), QString::fromLatin1(c.state.captchaAnswer(uuid).toUtf8().toBase64())}});
}

// "auth1" / "modifypassword": signed with "&sign=" = MD5(body + suffix).
Reply authModifyPassword(CallContext& c) {
    // Without a '?' indexOf gives -1, the offset becomes 0 and the whole target is parsed as a
    // query. A missing "sign" yields an empty text, which fails the comparison below.
    const QString sign = QUrlQuery(QString::fromUtf8(c.request.target.mid(c.request.target.indexOf('?') + 1)))
                             .queryItemValue(QStringLiteral("sign"));
    // The hash covers the raw bytes as received, because serialising the parsed JSON again could
    // change spacing or key order. The result is 32 upper-case hex digits and is compared exactly,
    // so a lower-case sign is refused.
    const QByteArray expected =
        QCryptographicHash::hash(c.request.rawBody + c.state.signSuffix.toUtf8(), QCryptographicHash::Md5).toHex().toUpper();
    if (sign.toLatin1() != expected) return Reply::error(kErrBadSign, QStringLiteral("bad sign"));
    const User* user = passwordUser(c, QStringLiteral("account"), QStringLiteral("oldpwd"));
    const std::optional<QString> newPassword = c.state.decryptPassword(text(c, "newpwd"));
    if (!user) return Reply::error(kErrWrongPassword, QStringLiteral("wrong account or password"));
    // Every refusal comes before the first write, so a rejected request leaves the old password
    // and the flag as they were.
    if (!newPassword || newPassword->isEmpty()) return Reply::error(kBadArgument, QStringLiteral("bad new password"));
    // passwordUser returns a const pointer, so the write needs a second lookup by id. It is
    // dereferenced untested because the user was found just above.
    User* u = c.state.mutableUser(user->id);
    u->password = *newPassword;
    u->mustChangePassword = false;
    return Reply::empty();
}

Reply authGetConfig(CallContext& c) { return Reply::json(c.state.serverConfig); }

// "user" / "get": the signed-in user's record.
Reply userGet(CallContext& c) {
    const User& u = *c.user;
    return Reply::json({{QStringLiteral("userid"), u.id},
                        {QStringLiteral("account"), u.account},
                        {QStringLiteral("name"), u.name},
                        {QStringLiteral("usertype"), u.userType},
                        {QStringLiteral("pwdcontrol"), u.pwdControl},
                        {QStringLiteral("mail"), u.email},
                        {QStringLiteral("telnumber"), u.telnumber},
                        {QStringLiteral("agreedtotermsofuse"), u.agreedToTerms}});
}

Reply userAgreeTerms(CallContext& c) {
    // Shows up in the next "user" / "get" as "agreedtotermsofuse".
    c.state.mutableUser(c.user->id)->agreedToTerms = true;
    return Reply::empty();
}

Reply configOem(CallContext& c) {
    // constFind adds nothing for an unknown section, so asking never changes the configuration.
    auto it = c.state.oemConfig.constFind(text(c, "section"));
    if (it == c.state.oemConfig.constEnd()) return Reply::error(kNoSuchSection, QStringLiteral("no such section"));
    return Reply::json(*it);
}

// "config" / "get" and "setquickstartstatus": "ostype" is the text "5".
Reply configGet(CallContext& c) {
    // Comparing JSON values compares their types too: the number 5 and a missing key are both
    // refused.
    if (c.body.value(QStringLiteral("ostype")) != QJsonValue(QStringLiteral("5")))
        return Reply::error(kBadArgument, QStringLiteral("bad ostype"));
    return Reply::json({{QStringLiteral("needquickstart"), c.user->needQuickStart}});
}

Reply configQuickStart(CallContext& c) {
    if (c.body.value(QStringLiteral("ostype")) != QJsonValue(QStringLiteral("5")))
        return Reply::error(kBadArgument, QStringLiteral("bad ostype"));
    // From here on "config" / "get" answers false for this user.
    c.state.mutableUser(c.user->id)->needQuickStart = false;
    return Reply::empty();
}

// "update" / "check": "ok" when the version is the latest, else "forced" or "optional".
Reply updateCheck(CallContext& c) {
    const QVersionNumber asked = QVersionNumber::fromString(text(c, "version"));
    const QVersionNumber latest = QVersionNumber::fromString(c.state.latestVersion);
    // A version that does not begin with a number parses to null and is refused, instead of being
    // ranked below every release.
    if (text(c, "platform").isEmpty() || asked.isNull()) return Reply::error(kBadArgument, QStringLiteral("bad version"));
    // Segments are compared as numbers: 7.0.9 is older than 7.0.10, although a text comparison
    // would say otherwise. forcedUpdate matters just for an older client, so a current or newer
    // one gets "ok" even when it is set.
    const QString result = asked >= latest ? QStringLiteral("ok")
                           : c.state.forcedUpdate ? QStringLiteral("forced") : QStringLiteral("optional");
    return Reply::json({{QStringLiteral("result"), result},
                        {QStringLiteral("latest"), c.state.latestVersion},
                        {QStringLiteral("downloadurl"), c.baseUrl + QStringLiteral("/oss/") + c.state.updateImageName}});
}

// "update" / "download": where the image lies, for the host asked about.
Reply updateDownload(CallContext& c) {
    const QString host = text(c, "reqhost");
    if (host.isEmpty()) return Reply::error(kBadArgument, QStringLiteral("bad reqhost"));
    const bool https = c.body.value(QStringLiteral("usehttps")).toBool(false);
    // The scheme picks which port of hostInfo is used. Both must be stored as JSON numbers, since
    // toInt turns anything else into 0.
    const int port = c.state.hostInfo.value(https ? QStringLiteral("https_port") : QStringLiteral("port")).toInt();
    // Built on the host the client named, unlike "check", which builds its link on baseUrl.
    return Reply::json({{QStringLiteral("URL"), QStringLiteral("%1://%2:%3/oss/%4")
                                                    .arg(https ? QStringLiteral("https") : QStringLiteral("http"), host)
                                                    .arg(port)
                                                    .arg(c.state.updateImageName)}});
}

Reply redirectHostInfo(CallContext& c) { return Reply::json(c.state.hostInfo); }

}  // namespace

void registerAccountHandlers(DocServer& s) {
    const QString auth = QStringLiteral("auth1");
    // These run before a sign-in, so a missing or stale token is fine.
    s.setHandler(auth, QStringLiteral("getnew"), authGetNew, false);
    // The final false lifts the token requirement, so a handler registered this way must not count
    // on c.user.
    s.setHandler(auth, QStringLiteral("getbythirdparty"), authThirdParty, false);
    s.setHandler(auth, QStringLiteral("sendauthvcode"), authSendCode, false);
    s.setHandler(auth, QStringLiteral("getvcode"), authGetVcode, false);
    s.setHandler(auth, QStringLiteral("modifypassword"), authModifyPassword, false);
    s.setHandler(auth, QStringLiteral("getconfig"), authGetConfig, false);
    s.setHandler(auth, QStringLiteral("logout"), authLogout);
    // Registered without the false: authRefresh, like the user and config handlers that read
    // c.user, dereferences it without a null test and relies on the token check having run.
    s.setHandler(auth, QStringLiteral("refreshtoken"), authRefresh);
    s.setHandler(QStringLiteral("user"), QStringLiteral("get"), userGet);
    s.setHandler(QStringLiteral("user"), QStringLiteral("agreedtotermsofuse"), userAgreeTerms);
    s.setHandler(QStringLiteral("config"), QStringLiteral("getoemconfigbysection"), configOem);
    s.setHandler(QStringLiteral("config"), QStringLiteral("get"), configGet);
    s.setHandler(QStringLiteral("config"), QStringLiteral("setquickstartstatus"), configQuickStart);
    s.setHandler(QStringLiteral("update"), QStringLiteral("check"), updateCheck, false);
    s.setHandler(QStringLiteral("update"), QStringLiteral("download"), updateDownload, false);
    s.setHandler(QStringLiteral("redirect"), QStringLiteral("gethostinfo"), redirectHostInfo);
}

}  // namespace zt::docserver
