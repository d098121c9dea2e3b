#pragma once
// The root of one account's item tree; its name and display path are "/".

#include "drive/store/ZTItem.h"

namespace zt {

class ZTRoot : public ZTItem {
public:
    QString accountID() const { return textOrNull(QStringLiteral("accountID")); }
    void setAccountID(const QString& v) { setValue(QStringLiteral("accountID"), nilIfNull(v)); }
    QString name() const override { return QStringLiteral("/"); }
    QString displayPath() const override { return QStringLiteral("/"); }
};

}  // namespace zt
