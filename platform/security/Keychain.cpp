// libsecret must come before the Qt headers: GLib uses "signals" as a name.
#include <libsecret/secret.h>

#include "platform/security/Keychain.h"

#include "platform/log/Log.h"

#include <atomic>

namespace zt {

namespace {

// The schema that store(), lookup() and remove() share. With SECRET_SCHEMA_NONE the schema name
// takes part in matching, so changing it or the attribute names cuts off the items already stored.
// The null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "com.zentrove.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

// Owns a GError and turns it into our error value. GLib error texts name the
// bus or the service, never the secret.
struct GErrorHolder {
    // Filled through &error by a libsecret call, which needs it null beforehand; the destructor
    // frees it on each return path.
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    Error toError(const char* action) const {
        const QString message = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown failure");
        // No bus, no Secret Service on it, or the bus call itself failed.
        const bool unavailable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
        // Lets callers tell a missing service from one that refused: D-Bus and I/O errors become
        // kKeychainErrorUnavailable, the rest kKeychainErrorFailed.
        if (unavailable) {
            return Error::withTexts(kKeychainErrorDomain, kKeychainErrorUnavailable,
                                    QStringLiteral("keychain: %1: no Secret Service answered on the session bus: %2")
                                        .arg(QLatin1String(action), message));
        }
        return Error::withTexts(kKeychainErrorDomain, kKeychainErrorFailed,
                                QStringLiteral("keychain: %1: %2").arg(QLatin1String(action), message));
    }
};

Error badInput(const char* action) {
    return Error::withTexts(kKeychainErrorDomain, kKeychainErrorBadInput,
                            QStringLiteral("keychain: %1: empty service or account").arg(QLatin1String(action)));
}

Error unavailableDouble() {
    return Error::withTexts(kKeychainErrorDomain, kKeychainErrorUnavailable,
                            QStringLiteral("keychain: no Secret Service answered on the session bus"));
}

}  // namespace

bool Keychain::store(const QString& service, const QString& account, const QByteArray& secret, Error* error) {
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("store"));
        return false;
    }
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    // The two-argument arg() replaces both places in one pass, so a service name that contains
    // "%2" stays as it is.
    const QByteArray label = QStringLiteral("Zentrove: %1 (%2)").arg(service, account).toUtf8();
    // The length is passed explicitly, so a secret may hold zero bytes; secret_value_new() makes
    // its own copy.
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
    GErrorHolder ge;
    // Libsecret replaces an item whose attributes match, so a second store for the same service
    // and account updates the first. The attribute list is variadic: names must match schema() and
    // the closing nullptr is required.
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                          value, nullptr, &ge.error, "service", s.constData(),
                                                          "account", a.constData(), nullptr);
    // Libsecret doesn't take over our reference, so it is dropped here, before the result is
    // checked, for success and failure alike.
    secret_value_unref(value);
    if (!ok) {
        const Error e = ge.toError("store");
        log::line(e.toString());
        setError(error, e);
        return false;
    }
    return true;
}

std::optional<QByteArray> Keychain::lookup(const QString& service, const QString& account, Error* error) {
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("lookup"));
        return std::nullopt;
    }
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GErrorHolder ge;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &ge.error, "service", s.constData(),
                                                            "account", a.constData(), nullptr);
    // A null value alone can't tell a missing item from a failure, so the GError decides.
    if (ge.error) {
        if (value) secret_value_unref(value);
        const Error e = ge.toError("lookup");
        log::line(e.toString());
        setError(error, e);
        return std::nullopt;
    }
    // Clears an error left in *error by an earlier call; when none is returned below, that is how
    // the caller knows the item is simply absent.
    setError(error, Error());
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies the bytes, since the pointer belongs to value and must not be used after the unref.
    // An empty secret gives an empty array, not none.
    QByteArray result(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return result;
}

bool Keychain::remove(const QString& service, const QString& account, Error* error) {
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("remove"));
        return false;
    }
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GErrorHolder ge;
    // False without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &ge.error, "service", s.constData(), "account", a.constData(),
                               nullptr);
    if (ge.error) {
        const Error e = ge.toError("remove");
        log::line(e.toString());
        setError(error, e);
        return false;
    }
    return true;
}

// Checks the unavailable switch before the input, so an empty account gives
// kKeychainErrorUnavailable while it is on; Keychain checks the input first.
bool MemorySecretStore::store(const QString& service, const QString& account, const QByteArray& secret,
                              Error* error) {
    std::lock_guard lock(mutex_);
    if (unavailable_) {
        setError(error, unavailableDouble());
        return false;
    }
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("store"));
        return false;
    }
    items_.insert({service, account}, secret);
    return true;
}

std::optional<QByteArray> MemorySecretStore::lookup(const QString& service, const QString& account, Error* error) {
    std::lock_guard lock(mutex_);
    if (unavailable_) {
        setError(error, unavailableDouble());
        return std::nullopt;
    }
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("lookup"));
        return std::nullopt;
    }
    setError(error, Error());
    const auto it = items_.constFind({service, account});
    if (it == items_.constEnd()) return std::nullopt;
    return *it;
}

bool MemorySecretStore::remove(const QString& service, const QString& account, Error* error) {
    std::lock_guard lock(mutex_);
    if (unavailable_) {
        setError(error, unavailableDouble());
        return false;
    }
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, badInput("remove"));
        return false;
    }
    // The hash ignores a key it doesn't hold, so deleting an absent item succeeds, as in Keychain.
    items_.remove({service, account});
    return true;
}

void MemorySecretStore::setUnavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

int MemorySecretStore::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
}

namespace {
std::atomic<SecretStore*> gOverride{nullptr};
}

// Looks at the override on each call, so a replacement shows at the next call, while references
// taken earlier still point to the old store. The Keychain is built on first need and shared from
// then on.
SecretStore& defaultSecretStore() {
    if (SecretStore* s = gOverride.load()) return *s;
    static Keychain keychain;
    return keychain;
}

// The caller must keep the store alive until it is replaced and no reference from
// defaultSecretStore() is in use.
void setDefaultSecretStore(SecretStore* store) { gOverride.store(store); }

}  // namespace zt
