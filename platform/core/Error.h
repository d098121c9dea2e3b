#pragma once
// The error value every layer reports failures with: a domain, a signed code
// and a user-info map holding the localized texts and any extra keys.

#include <QString>
#include <QVariantMap>
#include <cerrno>

namespace zt {

// Domain of errors whose code is a POSIX errno value (Linux numbers) or one of
// the client-side catalogue codes.
inline const QString kPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// User-info keys.
inline const QString kLocalizedDescriptionKey = QStringLiteral("description");
inline const QString kLocalizedRecoverySuggestionKey = QStringLiteral("recoverySuggestion");
inline const QString kUnderlyingErrorKey = QStringLiteral("underlyingError");

class Error {
public:
    Error() = default;
    Error(QString domain, qint64 code, QVariantMap userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    // A POSIX-domain error with no user info.
    static Error posix(int errnoValue) { return Error(kPOSIXErrorDomain, errnoValue); }
    // An error with a description and an optional recovery suggestion.
    static Error withTexts(const QString& domain, qint64 code, const QString& description,
                           const QString& suggestion = {});

    // A default-constructed error is "no error".
    bool isNull() const { return domain_.isEmpty() && code_ == 0; }
    explicit operator bool() const { return !isNull(); }

    const QString& domain() const { return domain_; }
    qint64 code() const { return code_; }
    const QVariantMap& userInfo() const { return userInfo_; }
    QVariantMap& userInfo() { return userInfo_; }

    QString localizedDescription() const;
    QString localizedRecoverySuggestion() const;

    // "domain code: description", for log lines.
    QString toString() const;

    bool operator==(const Error& o) const {
        return domain_ == o.domain_ && code_ == o.code_ && userInfo_ == o.userInfo_;
    }

private:
    QString domain_;
    qint64 code_ = 0;
    QVariantMap userInfo_;
};

// Sets *out when out is not null; the out-parameter idiom of the callers.
inline void setError(Error* out, const Error& e) {
    if (out) *out = e;
}

}  // namespace zt

Q_DECLARE_METATYPE(zt::Error)
