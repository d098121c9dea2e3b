#pragma once
// Generic passwords by (service, account), kept in the Secret Service through
// libsecret. A secret never goes to a file, a log line or an error text.
//
// Callers take the process-wide store from defaultSecretStore(); unit tests
// install a MemorySecretStore with setDefaultSecretStore().

#include "platform/core/Error.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <mutex>
#include <optional>
#include <utility>

namespace zt {

// Domain of keychain failures (no Secret Service, locked collection, ...).
inline const QString kKeychainErrorDomain = QStringLiteral("ZTKeychainErrorDomain");

// Keychain error codes.
enum KeychainErrorCode : qint64 {
    kKeychainErrorUnavailable = 1,  // no Secret Service answered on the session bus
    kKeychainErrorFailed = 2,       // the service answered with a failure
    kKeychainErrorBadInput = 3,     // empty service or account
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Stores (or replaces) the secret of (service, account). False with *error
    // set when it could not be stored.
    virtual bool store(const QString& service, const QString& account, const QByteArray& secret,
                       Error* error = nullptr) = 0;

    // The secret of (service, account). std::nullopt with a null *error when
    // there is no such item, with *error set when the store could not be asked.
    virtual std::optional<QByteArray> lookup(const QString& service, const QString& account,
                                             Error* error = nullptr) = 0;

    // Deletes the item; true when it is gone afterwards (also when it never
    // existed), false with *error set when the store could not be asked.
    virtual bool remove(const QString& service, const QString& account,
                        Error* error = nullptr) = 0;
};

// The Secret Service implementation: a schema of our own
// ("com.zentrove.GenericPassword") with the attributes "service" and "account",
// items in the default collection. Calls are synchronous; safe from any thread.
class Keychain final : public SecretStore {
public:
    bool store(const QString& service, const QString& account, const QByteArray& secret,
               Error* error = nullptr) override;
    std::optional<QByteArray> lookup(const QString& service, const QString& account,
                                     Error* error = nullptr) override;
    bool remove(const QString& service, const QString& account, Error* error = nullptr) override;
};

// In-memory double for unit tests. Can be told to fail like an absent service.
class MemorySecretStore final : public SecretStore {
public:
    bool store(const QString& service, const QString& account, const QByteArray& secret,
               Error* error = nullptr) override;
    std::optional<QByteArray> lookup(const QString& service, const QString& account,
                                     Error* error = nullptr) override;
    bool remove(const QString& service, const QString& account, Error* error = nullptr) override;

    // While set, every call fails with kKeychainErrorUnavailable.
    void setUnavailable(bool unavailable);
    int count() const;

private:
    mutable std::mutex mutex_;
    QHash<std::pair<QString, QString>, QByteArray> items_;
    bool unavailable_ = false;
};

// The process-wide store: the Secret Service unless a test replaced it.
SecretStore& defaultSecretStore();
// Replaces the process-wide store (not owned; nullptr = back to the Secret
// Service). For tests; call before other threads use the store.
void setDefaultSecretStore(SecretStore* store);

}  // namespace zt
