#pragma once
// The server part of the session record: address, REST port and scheme.
// A value type; ZTGlobeInformation hands out copies under its lock.

#include <QString>
#include <QVariantMap>
#include <optional>

class ZTGlobeServer {
public:
    ZTGlobeServer() = default;
    // Each field from its key ("server", "authPort", "useHttps"); absent when
    // the key is absent.
    explicit ZTGlobeServer(const QVariantMap& dic);
    static ZTGlobeServer globeServerWithDic(const QVariantMap& dic) { return ZTGlobeServer(dic); }

    // Empty text when absent.
    QString address() const { return address_.value_or(QString()); }
    QString authPort() const { return authPort_.value_or(QString()); }
    // NO when absent: the REST client then speaks HTTP.
    bool useHttps() const { return useHttps_.value_or(false); }

    bool hasAddress() const { return address_.has_value(); }
    bool hasAuthPort() const { return authPort_.has_value(); }
    bool hasUseHttps() const { return useHttps_.has_value(); }

    void setAddress(const QString& address) { address_ = address; }
    void setAuthPort(const QString& port) { authPort_ = port; }
    void setUseHttps(bool useHttps) { useHttps_ = useHttps; }

    // The dictionary of the present fields.
    QVariantMap descriptor() const;

    bool operator==(const ZTGlobeServer&) const = default;

private:
    std::optional<QString> address_;
    std::optional<QString> authPort_;
    std::optional<bool> useHttps_;
};
