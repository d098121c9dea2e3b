/*
 * Keeps sign-in passwords in the secret store, per account and under two separate services,
 * remembered and pending. Everything goes through lookup and store, which log failures by code and
 * do not report them to the caller. An older defaults entry is moved over when the remembered
 * password is first read.
 */
#include "client/signin/ZTLoginSettings.h"

#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/security/Keychain.h"

#include <QByteArray>

namespace {

QString lookup(const QString& service, const QString& account) {
    // An empty account has no entry: reads give an empty string and writes do nothing.
    if (account.isEmpty()) return {};
    zt::Error e;
    const std::optional<QByteArray> secret = zt::defaultSecretStore().lookup(service, account, &e);
    if (!e.isNull()) zt::log::line(QStringLiteral("sign-in: keychain not readable (%1)").arg(e.code()));
    return secret ? QString::fromUtf8(*secret) : QString();
}

void store(const QString& service, const QString& account, const QString& password) {
    if (account.isEmpty()) return;
    zt::Error e;
    // An empty password means delete, so callers clear an entry by storing an empty text.
    const bool ok = password.isEmpty() ? zt::defaultSecretStore().remove(service, account, &e)
                                       : zt::defaultSecretStore().store(service, account, password.toUtf8(), &e);
    if (!ok) zt::log::line(QStringLiteral("sign-in: keychain not written (%1)").arg(e.code()));
}

}  // namespace

void ZTLoginSettings::migrateLegacyPassword(const QString& account) {
    zt::Defaults& defaults = zt::Defaults::standard();
    const QVariant legacy = defaults.value(kLegacyPassword);
    if (!legacy.isValid()) return;
    // Removed whatever happens next: it is the password in clear, to all intents.
    defaults.remove(kLegacyPassword);
    // An entry already in the store wins over the old value. A failed lookup also reads as empty,
    // so the old value is then still offered to store.
    if (account.isEmpty() || !lookup(kRememberedService, account).isEmpty()) return;
    const QString decoded = QString::fromUtf8(QByteArray::fromBase64(legacy.toString().toLatin1()));
    if (!decoded.isEmpty()) store(kRememberedService, account, decoded);
}

QString ZTLoginSettings::rememberedPassword(const QString& account) {
    // Runs before the lookup, so the first read already returns a migrated password.
    migrateLegacyPassword(account);
    return lookup(kRememberedService, account);
}

void ZTLoginSettings::setRememberedPassword(const QString& account, const QString& password) {
    store(kRememberedService, account, password);
}

QString ZTLoginSettings::pendingPassword(const QString& account) { return lookup(kPendingService, account); }

void ZTLoginSettings::setPendingPassword(const QString& account, const QString& password) {
    store(kPendingService, account, password);
}
