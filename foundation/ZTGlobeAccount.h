#pragma once
// The account part of the session record: name, user id and session token.
// The token never goes into the record's file; ZTGlobeInformation keeps it in
// the keychain. A value type; ZTGlobeInformation hands out copies.

#include <QString>
#include <QVariantMap>
#include <optional>

class ZTGlobeAccount {
public:
    ZTGlobeAccount() = default;
    // "name" and "userId" from the dictionary; absent when the key is absent.
    // The token is not read from a dictionary.
    explicit ZTGlobeAccount(const QVariantMap& dic);
    static ZTGlobeAccount globeAccountWithDic(const QVariantMap& dic) { return ZTGlobeAccount(dic); }

    // Empty text when absent.
    QString name() const { return name_.value_or(QString()); }
    QString userID() const { return userID_.value_or(QString()); }
    QString tokenID() const { return tokenID_.value_or(QString()); }

    bool hasName() const { return name_.has_value(); }
    bool hasUserID() const { return userID_.has_value(); }
    bool hasTokenID() const { return tokenID_.has_value(); }

    void setName(const QString& name) { name_ = name; }
    void setUserID(const QString& userID) { userID_ = userID; }
    void setTokenID(const QString& tokenID) { tokenID_ = tokenID; }

    // "name" and "userId" of the present fields; never the token.
    QVariantMap descriptor() const;

    bool operator==(const ZTGlobeAccount&) const = default;

private:
    std::optional<QString> name_;
    std::optional<QString> userID_;
    std::optional<QString> tokenID_;
};
