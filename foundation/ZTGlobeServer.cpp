/*
 * Converts the server record between its dictionary form and optional fields, so an absent key
 * stays absent through a read and a write. A key present with false or empty text is kept and
 * written back as such.
 */
#include "foundation/ZTGlobeServer.h"

namespace {
const QString kServerKey = QStringLiteral("server");
const QString kAuthPortKey = QStringLiteral("authPort");
const QString kUseHttpsKey = QStringLiteral("useHttps");
}  // namespace

ZTGlobeServer::ZTGlobeServer(const QVariantMap& dic) {
    if (dic.contains(kServerKey)) address_ = dic.value(kServerKey).toString();
    if (dic.contains(kAuthPortKey)) authPort_ = dic.value(kAuthPortKey).toString();
    if (dic.contains(kUseHttpsKey)) useHttps_ = dic.value(kUseHttpsKey).toBool();
}

QVariantMap ZTGlobeServer::descriptor() const {
    QVariantMap dic;
    if (address_) dic.insert(kServerKey, *address_);
    if (authPort_) dic.insert(kAuthPortKey, *authPort_);
    if (useHttps_) dic.insert(kUseHttpsKey, *useHttps_);
    return dic;
}
