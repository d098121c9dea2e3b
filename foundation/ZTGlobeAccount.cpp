/*
 * Converts name and user id from and to a dictionary, keeping "absent" apart from "empty": an
 * empty "name" entry is written back, a missing one stays missing.
 */
#include "foundation/ZTGlobeAccount.h"

namespace {
const QString kNameKey = QStringLiteral("name");
const QString kUserIdKey = QStringLiteral("userId");
}  // namespace

ZTGlobeAccount::ZTGlobeAccount(const QVariantMap& dic) {
    if (dic.contains(kNameKey)) name_ = dic.value(kNameKey).toString();
    if (dic.contains(kUserIdKey)) userID_ = dic.value(kUserIdKey).toString();
}

QVariantMap ZTGlobeAccount::descriptor() const {
    QVariantMap dic;
    if (name_) dic.insert(kNameKey, *name_);
    if (userID_) dic.insert(kUserIdKey, *userID_);
    return dic;
}
