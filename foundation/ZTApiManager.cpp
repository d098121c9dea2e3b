/*
 * Builds the JSON bodies and the URLs for sign-in and the older API; it sends nothing itself. The
 * body builders check their required arguments and pass a map to jsonBody, and those that describe
 * the desktop client share deviceDescription. The URL builders differ in the method path they hand
 * to oldApiURL, which does the checking and encoding for them. Failure is reported as an empty
 * optional, so callers must test the result before use. The class holds no state, and its
 * functions are static.
 */
#include "foundation/ZTApiManager.h"

#include "foundation/ZTDeviceInfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <random>

namespace {

constexpr int kOSTypeMac = 5;  // "ostype" of the desktop client
constexpr int kOSTypeWeb = 6;  // "ostype" of the web-token sign-in

// Nested maps become nested objects, an empty map becomes {}, and integers stay JSON numbers, so
// "ostype" is sent as 5 and not as "5".
QByteArray jsonBody(const QVariantMap& map) {
    // QJsonObject keeps its keys sorted.
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented);
}

// "http%@://%@:%@<path>" with the query values percent-encoded.
std::optional<QString> oldApiURL(const QString& server, const QString& port, bool useHttps, const QString& path,
                                 const QStringList& values = {}) {
    // The port is text and is checked only for being empty, not for being a number.
    if (server.isEmpty() || port.isEmpty()) return std::nullopt;
    // The four-argument arg() replaces the markers in one pass, so a "%2" inside the server text
    // is not expanded. With https, server "host" and port "99" the result starts with "https",
    // then "host:99", then the path.
    QString url = QStringLiteral("http%1://%2:%3%4").arg(useHttps ? QStringLiteral("s") : QString(), server, port, path);
    // One empty value rejects the whole URL, so a request never goes out with a blank user id or
    // token.
    for (const QString& v : values) {
        if (v.isEmpty()) return std::nullopt;
    }
    // The order is fixed: values[0] is the user id, values[1] the token. With the default empty
    // list the URL ends after the path. The leading "&" relies on the path already holding a
    // "?method=..." query.
    if (values.size() == 2) {
        // Encoding keeps characters such as "+", "&" and "=" from being read as query syntax: a
        // token "a+b=" is sent as "a%2Bb%3D".
        url += QStringLiteral("&userid=") + QString::fromLatin1(QUrl::toPercentEncoding(values[0])) +
               QStringLiteral("&tokenid=") + QString::fromLatin1(QUrl::toPercentEncoding(values[1]));
    }
    return url;
}

}  // namespace

// Shared by the account and ticket sign-in bodies, so a change here alters all of them.
QVariantMap ZTApiManager::deviceDescription() {
    return {{QStringLiteral("ostype"), kOSTypeMac},
            {QStringLiteral("devicetype"), QStringLiteral("Mac")},
            {QStringLiteral("name"), QStringLiteral("Macintosh")},
            {QStringLiteral("udid"), macAddress()}};
}

std::optional<QByteArray> ZTApiManager::bodyLoginWithAccount(const QString& account, const QString& password,
                                                             const QVariantMap& vcodeInfo,
                                                             const QVariantMap& dualfactorauthinfo) {
    // Only the account and password are required; the two extra dictionaries may be empty and
    // their keys are still sent.
    if (account.isEmpty() || password.isEmpty()) return std::nullopt;
    return jsonBody({{QStringLiteral("account"), account},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("deviceinfo"), deviceDescription()},
                     {QStringLiteral("vcodeinfo"), vcodeInfo},
                     {QStringLiteral("dualfactorauthinfo"), dualfactorauthinfo}});
}

// Wraps the ticket in a "params" object of its own; bodyLoginWithTicket1 takes a ready-made one
// instead.
std::optional<QByteArray> ZTApiManager::bodyLoginWithTicket(const QString& ticket, const QString& authID) {
    if (ticket.isEmpty() || authID.isEmpty()) return std::nullopt;
    return jsonBody({{QStringLiteral("thirdpartyid"), authID},
                     {QStringLiteral("params"), QVariantMap{{QStringLiteral("ticket"), ticket}}},
                     {QStringLiteral("deviceinfo"), deviceDescription()}});
}

std::optional<QByteArray> ZTApiManager::bodyLoginWithTicket1(const std::optional<QVariantMap>& params,
                                                             const QString& authID) {
    // A missing optional is refused, but a present, empty map is accepted and sent as {}.
    if (!params || authID.isEmpty()) return std::nullopt;
    return jsonBody({{QStringLiteral("thirdpartyid"), authID},
                     {QStringLiteral("params"), *params},
                     {QStringLiteral("deviceinfo"), deviceDescription()}});
}

// The device object carries only the web "ostype", without the name and hardware address that
// deviceDescription adds.
std::optional<QByteArray> ZTApiManager::bodyLoginWebWithAccount(const QString& account, const QString& password) {
    if (account.isEmpty() || password.isEmpty()) return std::nullopt;
    return jsonBody({{QStringLiteral("account"), account},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("deviceinfo"), QVariantMap{{QStringLiteral("ostype"), kOSTypeWeb}}}});
}

// Has no arguments that could be missing, so unlike the other body builders it returns a plain
// QByteArray.
QByteArray ZTApiManager::bodyLogout() { return jsonBody({{QStringLiteral("ostype"), kOSTypeMac}}); }

std::optional<QByteArray> ZTApiManager::bodyRefreshTokenWithID(const QString& tokenID, int expiresType,
                                                               const QString& userID) {
    // Any expiresType other than 1 or 2 gives no body, for example 0 or 3.
    if (tokenID.isEmpty() || userID.isEmpty() || (expiresType != 1 && expiresType != 2)) return std::nullopt;
    return jsonBody({{QStringLiteral("tokenid"), tokenID},
                     {QStringLiteral("expirestype"), expiresType},
                     {QStringLiteral("userid"), userID}});
}

QString ZTApiManager::macAddress() { return ZTDeviceInfo::macAddress(); }

QString ZTApiManager::randomBoundaryWithLength(int length) {
    static const QString kAlphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    if (length <= 0) return {};
    // One engine per thread, seeded on that thread's first call, so concurrent calls share no
    // generator state and need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    // Both bounds are inclusive. The alphabet has 62 characters, so the range is 0 to 61; without
    // the -1 an index could run past the end.
    std::uniform_int_distribution<int> pick(0, int(kAlphabet.size()) - 1);
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i) out += kAlphabet.at(pick(engine));
    return out;
}

// Does no name lookup: a host name passed in comes back as a host name.
QString ZTApiManager::ipAddressFromDomain(const QString& domain) { return domain; }

std::optional<QString> ZTApiManager::systemUUID() { return ZTDeviceInfo::systemUUID(); }

// Adds no separators, checks or encoding, so api must bring its leading "/" and query its "?". For
// example "/dir" and "?x=1" append "/api/v1/dir?x=1" to base.
QString ZTApiManager::constructURL(const QString& base, const QString& api, const QString& query) {
    return base + QStringLiteral("/api/v1") + api + query;
}

std::optional<QString> ZTApiManager::urlLoginWithServerID(const QString& server, const QString& authPort,
                                                          bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/auth1?method=getnew"));
}

std::optional<QString> ZTApiManager::urlThirdLoginWithServerID(const QString& server, const QString& authPort,
                                                               bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/auth1?method=getbythirdparty"));
}

// The list must stay in the order user id, then token, since oldApiURL names the values by
// position.
std::optional<QString> ZTApiManager::urlGetUserInfo(const QString& server, const QString& authPort,
                                                    const QString& userID, const QString& tokenID, bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/user?method=get"), {userID, tokenID});
}

// The query carries no user or token; bodyRefreshTokenWithID puts both into a body.
std::optional<QString> ZTApiManager::urlRefreshTokenWithServerID(const QString& server, const QString& authPort,
                                                                 bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/auth1?method=refreshtoken"));
}

std::optional<QString> ZTApiManager::urlQuotaWithServerID(const QString& server, const QString& authPort,
                                                          const QString& userID, const QString& tokenID,
                                                          bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/entrydoc2?method=getuserquota"),
                     {userID, tokenID});
}

// User and token go into the query here, while bodyLogout holds just the "ostype".
std::optional<QString> ZTApiManager::urlLogoutWithServerID(const QString& server, const QString& authPort,
                                                           const QString& userID, const QString& tokenID,
                                                           bool useHttps) {
    return oldApiURL(server, authPort, useHttps, QStringLiteral("/v1/auth1?method=logout"), {userID, tokenID});
}

// Takes the file port, where the other URL builders take the authentication port.
std::optional<QString> ZTApiManager::urlDirectoryListWithServerID(const QString& server, const QString& filePort,
                                                                  const QString& userID, const QString& tokenID,
                                                                  bool useHttps) {
    return oldApiURL(server, filePort, useHttps, QStringLiteral("/v1/dir?method=list"), {userID, tokenID});
}
