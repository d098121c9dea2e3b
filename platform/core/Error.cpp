/*
 * Builds errors with texts and reads them back from the user-info map, with a generic sentence
 * when no description was stored.
 */
#include "platform/core/Error.h"

namespace zt {

Error Error::withTexts(const QString& domain, qint64 code, const QString& description,
                       const QString& suggestion) {
    QVariantMap info;
    info.insert(kLocalizedDescriptionKey, description);
    // Tests for null, not empty: the default argument stores nothing, while an explicit "" is
    // stored.
    if (!suggestion.isNull()) info.insert(kLocalizedRecoverySuggestionKey, suggestion);
    return Error(domain, code, info);
}

QString Error::localizedDescription() const {
    auto it = userInfo_.constFind(kLocalizedDescriptionKey);
    if (it != userInfo_.constEnd()) return it->toString();
    // Error::posix(2), for example, reads "... (NSPOSIXErrorDomain error 2.)".
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(domain_).arg(code_);
}

QString Error::localizedRecoverySuggestion() const {
    return userInfo_.value(kLocalizedRecoverySuggestionKey).toString();
}

QString Error::toString() const {
    return QStringLiteral("%1 %2: %3").arg(domain_).arg(code_).arg(localizedDescription());
}

}  // namespace zt
