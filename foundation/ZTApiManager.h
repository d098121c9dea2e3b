#pragma once
// Builders of the sign-in request bodies and a few request helpers. Every body
// is a JSON object as pretty-printed UTF-8 with sorted keys; a builder gives
// none when a required argument is missing or empty.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

class ZTApiManager {
public:
    // {"account", "password", "deviceinfo", "vcodeinfo", "dualfactorauthinfo"};
    // the password is already encrypted and Base64-encoded by the caller; an
    // absent dictionary is sent as {}.
    static std::optional<QByteArray> bodyLoginWithAccount(const QString& account, const QString& password,
                                                          const QVariantMap& vcodeInfo = {},
                                                          const QVariantMap& dualfactorauthinfo = {});
    // {"thirdpartyid": authID, "params": {"ticket": ticket}, "deviceinfo"}.
    static std::optional<QByteArray> bodyLoginWithTicket(const QString& ticket, const QString& authID);
    // {"thirdpartyid": authID, "params": params unchanged, "deviceinfo"}.
    static std::optional<QByteArray> bodyLoginWithTicket1(const std::optional<QVariantMap>& params,
                                                          const QString& authID);
    // {"account", "password", "deviceinfo": {"ostype": 6}}.
    static std::optional<QByteArray> bodyLoginWebWithAccount(const QString& account, const QString& password);
    // {"ostype": 5}.
    static QByteArray bodyLogout();
    // {"tokenid", "expirestype", "userid"}; expiresType must be 1 or 2.
    static std::optional<QByteArray> bodyRefreshTokenWithID(const QString& tokenID, int expiresType,
                                                            const QString& userID);

    // The "deviceinfo" object: ostype 5, devicetype "Mac", name "Macintosh",
    // udid = macAddress().
    static QVariantMap deviceDescription();
    // The machine's stable hardware address (ZTDeviceInfo::macAddress).
    static QString macAddress();
    // length characters drawn uniformly from [a-zA-Z0-9]; "" for length <= 0.
    static QString randomBoundaryWithLength(int length);
    // The address unchanged.
    static QString ipAddressFromDomain(const QString& domain);
    // The machine id; none when unavailable.
    static std::optional<QString> systemUUID();

    // base + "/api/v1" + api + query.
    static QString constructURL(const QString& base, const QString& api, const QString& query);
    // The URLs of the older API, "http" or "https" by useHttps; none when any
    // argument is empty. User id and token are percent-encoded.
    static std::optional<QString> urlLoginWithServerID(const QString& server, const QString& authPort, bool useHttps);
    static std::optional<QString> urlThirdLoginWithServerID(const QString& server, const QString& authPort,
                                                            bool useHttps);
    static std::optional<QString> urlGetUserInfo(const QString& server, const QString& authPort, const QString& userID,
                                                 const QString& tokenID, bool useHttps);
    static std::optional<QString> urlRefreshTokenWithServerID(const QString& server, const QString& authPort,
                                                              bool useHttps);
    static std::optional<QString> urlQuotaWithServerID(const QString& server, const QString& authPort,
                                                       const QString& userID, const QString& tokenID, bool useHttps);
    static std::optional<QString> urlLogoutWithServerID(const QString& server, const QString& authPort,
                                                        const QString& userID, const QString& tokenID, bool useHttps);
    static std::optional<QString> urlDirectoryListWithServerID(const QString& server, const QString& filePort,
                                                               const QString& userID, const QString& tokenID,
                                                               bool useHttps);
};
