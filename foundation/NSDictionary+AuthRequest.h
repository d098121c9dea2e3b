#pragma once
// The auth request of the storage authorizations: a JSON array of the HTTP
// method, the URL and header lines "name: value", as a dictionary with
// "Method", "URL" and one entry per header (a later line of the same name
// replaces an earlier one; a line without ": " is skipped).

#include <QJsonArray>
#include <optional>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

inline const QString kAuthRequestMethodKey = QStringLiteral("Method");
inline const QString kAuthRequestURLKey = QStringLiteral("URL");

class AuthRequest {
public:
    // Elements that are not texts are skipped; a missing method or URL
    // leaves its entry out.
    static QVariantMap dictionaryWithAuthRequestArray(const QVariantList& array);
    static QVariantMap dictionaryWithAuthRequestArray(const QJsonArray& array);

    static QString method(const QVariantMap& dictionary);
    static QString url(const QVariantMap& dictionary);
};
