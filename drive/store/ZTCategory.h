#pragma once
// A top-level folder of one kind of document space.

#include "drive/store/ZTItem.h"

namespace zt {

class ZTCategory : public ZTItem {
public:
    qint64 docType() const { return integerOrZero(QStringLiteral("docType")); }
    void setDocType(qint64 v) { setValue(QStringLiteral("docType"), v); }
    QString typeName() const { return textOrNull(QStringLiteral("typename")); }
    void setTypeName(const QString& v) { setValue(QStringLiteral("typename"), nilIfNull(v)); }
};

}  // namespace zt
