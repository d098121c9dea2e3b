#pragma once
// The session record both apps share: the server and the signed-in account,
// kept as an XML property list ("zentrove.globe") in the data folder, with the
// session token in the keychain only.
//
// File format: a dictionary with "server" {"server", "authPort", "useHttps"}
// and "account" {"name", "userId"}; keys of absent values are left out. An
// older file may hold the token in clear as "account"/"tokenId": it is read
// when the keychain has no token for the user, and the next update() moves it
// into the keychain and leaves it out of the file.
//
// The client app is the only writer (defaultGlobeInformation()); the drive
// service reads through the read-only sharedGlobeInformation(). Each instance
// reads the file once, at construction. The records are guarded by one mutex;
// the getters return copies, so a record is read or replaced as a whole.

#include "foundation/ZTGlobeAccount.h"
#include "foundation/ZTGlobeServer.h"
#include "platform/core/Error.h"

#include <QSet>
#include <QString>
#include <QVariantMap>
#include <mutex>

namespace zt {
class SecretStore;
}

class ZTGlobeInformation {
public:
    // Service name of the keychain items; the account attribute is the user id.
    static const QString kKeychainService;

    // The read-only instance on ZTPathIndicator::pathForGlobeInformation(),
    // made once on first use.
    static ZTGlobeInformation& sharedGlobeInformation();
    // The writable instance on the same path, made once on first use.
    static ZTGlobeInformation& defaultGlobeInformation();

    // Creates an empty file (and its folders) when none exists, then reads it.
    // secrets: the token store; nullptr = zt::defaultSecretStore() at each use.
    ZTGlobeInformation(const QString& path, bool readonly, zt::SecretStore* secrets = nullptr);
    ZTGlobeInformation(const ZTGlobeInformation&) = delete;
    ZTGlobeInformation& operator=(const ZTGlobeInformation&) = delete;

    // Reads the file: when it parses as a dictionary, replaces both records
    // and fills the token from the keychain; otherwise leaves them as they
    // are and returns false. Called by the constructor.
    bool refresh(zt::Error* error = nullptr);

    // Stores the token in the keychain (or deletes the item when the token is
    // empty, and the item of a previously written user id that is no longer
    // the record's; one that cannot be deleted is tried again at each later
    // write), then replaces the file atomically. False, with *error
    // set and the cause logged, when the instance is read-only (nothing is
    // written) or the keychain or the file could not be written.
    bool update(zt::Error* error = nullptr);

    ZTGlobeServer server() const;
    ZTGlobeAccount account() const;
    void setServer(const ZTGlobeServer& server);
    void setAccount(const ZTGlobeAccount& account);

    QString path() const { return path_; }
    bool isReadonly() const { return readonly_; }

    // Upper-case hexadecimal MD5 of the user id's UTF-8 bytes; empty when the
    // user id is empty. Names the user's item store and cache root.
    QString identifier() const;
    // Account name, user id, token, server address and port all non-empty.
    bool isLogin() const;
    // The dictionary written to the file (no token).
    QVariantMap descriptor() const;

private:
    zt::SecretStore& secrets() const;

    const QString path_;
    const bool readonly_;
    zt::SecretStore* const secrets_;

    // Serialises update(): keychain and file change in one order.
    std::mutex writeMutex_;
    // Guards the fields below; taken after writeMutex_, never held across
    // keychain or file calls.
    mutable std::mutex mutex_;
    ZTGlobeServer server_;
    ZTGlobeAccount account_;
    // User id of the record last read from or written to the file: its
    // keychain item goes when the record's user id changes (logout).
    QString lastWrittenUserID_;
    // User ids whose keychain item a write could not delete.
    QSet<QString> staleUserIDs_;
};
