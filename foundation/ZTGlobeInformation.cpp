/*
 * Holds the session record in memory, loads it with refresh and writes it with update. The
 * record's file carries server, name and user id, while the token travels separately through the
 * secret store under the user id. The setters change memory only; nothing is kept until update
 * runs. mutex_ guards the fields and is held just for copying, whereas writeMutex_ covers a whole
 * update, so readers do not wait for file or keychain work.
 */
#include "foundation/ZTGlobeInformation.h"

#include "foundation/NSFileManager+Create.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/security/Digest.h"
#include "platform/security/Keychain.h"

#include <QFileInfo>

#include <cerrno>

namespace {

const QString kServerKey = QStringLiteral("server");
const QString kAccountKey = QStringLiteral("account");
// The token in clear, as older writers left it in the account dictionary.
const QString kLegacyTokenKey = QStringLiteral("tokenId");

}  // namespace

const QString ZTGlobeInformation::kKeychainService = QStringLiteral("com.zentrove.session-token");

// This instance and defaultGlobeInformation use the same file but have separate copies in memory,
// so a change written through the other one shows here only after refresh().
ZTGlobeInformation& ZTGlobeInformation::sharedGlobeInformation() {
    static ZTGlobeInformation instance(ZTPathIndicator::pathForGlobeInformation(), true);
    return instance;
}

ZTGlobeInformation& ZTGlobeInformation::defaultGlobeInformation() {
    static ZTGlobeInformation instance(ZTPathIndicator::pathForGlobeInformation(), false);
    return instance;
}

// The result of refresh is not needed: a newly created file holds no record yet, and the fields
// then keep their empty defaults.
ZTGlobeInformation::ZTGlobeInformation(const QString& path, bool readonly, zt::SecretStore* secrets)
    : path_(path), readonly_(readonly), secrets_(secrets) {
    zt::FileManagerCreate::createFileIfNotExist(path_);
    refresh();
}

zt::SecretStore& ZTGlobeInformation::secrets() const {
    return secrets_ ? *secrets_ : zt::defaultSecretStore();
}

bool ZTGlobeInformation::refresh(zt::Error* error) {
    zt::Error parseError;
    const std::optional<QVariant> root = zt::plist::readFile(path_, &parseError);
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        // An empty file (as created at first use) is a file without a record.
        if (root || QFileInfo(path_).size() > 0) {
            zt::log::line(QStringLiteral("session record: %1 holds no dictionary %2")
                              .arg(path_, parseError.localizedDescription()));
        }
        // A file that parses but has the wrong root type may come without a parse error, so EINVAL
        // stands in to give the caller a non-null one. Returning here leaves the record in memory
        // as it was.
        zt::setError(error, parseError ? parseError
                                       : zt::Error::withTexts(zt::kPOSIXErrorDomain, EINVAL,
                                                              QStringLiteral("session record: no record in ") + path_));
        return false;
    }
    const QVariantMap dic = root->toMap();
    // Missing keys give empty maps, so an incomplete record still loads, with the fields in
    // question absent.
    const QVariantMap accountDic = dic.value(kAccountKey).toMap();
    ZTGlobeServer server(dic.value(kServerKey).toMap());
    ZTGlobeAccount account(accountDic);
    const QString legacyToken = accountDic.value(kLegacyTokenKey).toString();

    QString token;
    // The user id is the key of the keychain item, so without one there is nothing to look up.
    if (!account.userID().isEmpty()) {
        zt::Error keychainError;
        const auto secret = secrets().lookup(kKeychainService, account.userID(), &keychainError);
        if (secret) {
            token = QString::fromUtf8(*secret);
        } else if (keychainError) {
            zt::log::line(QStringLiteral("session record: token lookup failed: ") + keychainError.toString());
        }
    }
    // The keychain wins; the clear token serves only when the lookup gave nothing. The next
    // successful update stores it in the keychain and drops it from the file, because the
    // account's descriptor() leaves tokens out.
    if (token.isEmpty()) token = legacyToken;
    account.setTokenID(token);

    // Reading and lookup worked on locals, so server and account change together and no reader
    // sees halves of two records.
    std::lock_guard lock(mutex_);
    server_ = server;
    account_ = account;
    lastWrittenUserID_ = account.userID();
    return true;
}

bool ZTGlobeInformation::update(zt::Error* error) {
    if (readonly_) {
        zt::log::line(QStringLiteral("WARRING: +sharedGlobeInformation is readonly!"));
        zt::setError(error, zt::Error::withTexts(zt::kPOSIXErrorDomain, EROFS,
                                                 QStringLiteral("session record: the instance is read-only")));
        return false;
    }
    // The lock order is writeMutex_ first, then mutex_ for short stretches; taking them the other
    // way round elsewhere could deadlock.
    std::lock_guard writeLock(writeMutex_);
    ZTGlobeServer server;
    ZTGlobeAccount account;
    QString previousUserID;
    QSet<QString> stale;
    {
        // The whole update works on this snapshot. A setter called meanwhile takes effect in
        // memory at once but reaches the file only with the next update.
        std::lock_guard lock(mutex_);
        server = server_;
        account = account_;
        previousUserID = lastWrittenUserID_;
        stale = staleUserIDs_;
    }
    const QString userID = account.userID();
    const QString token = account.tokenID();

    zt::Error firstError;
    // Each failure is logged but only the first is reported, and the later steps still run.
    auto keep = [&firstError](const zt::Error& e) {
        zt::log::line(QStringLiteral("session record: ") + e.toString());
        if (!firstError) firstError = e;
    };

    zt::Error e;
    if (!token.isEmpty()) {
        if (!secrets().store(kKeychainService, userID, token.toUtf8(), &e)) keep(e);
    } else if (!userID.isEmpty()) {
        // An empty token deletes the item; otherwise the next refresh would find the old token and
        // restore it.
        if (!secrets().remove(kKeychainService, userID, &e)) keep(e);
    }
    // The previous user's token must not outlive their session, e.g. at
    // logout, where the user id is blanked before the write. An item that
    // could not be deleted is tried again at every later write.
    if (!previousUserID.isEmpty()) stale.insert(previousUserID);
    stale.remove(userID);  // its item was just stored or deleted above
    // When user "u1" is replaced by "u2", the set is {u1} here and u1's item is deleted. If that
    // fails, u1 goes into stillStale and is tried again. At logout the current id is empty, so the
    // store and remove above are skipped and u1 is deleted in this loop.
    QSet<QString> stillStale;
    for (const QString& id : std::as_const(stale)) {
        zt::Error removeError;
        if (!secrets().remove(kKeychainService, id, &removeError)) {
            keep(removeError);
            stillStale.insert(id);
        }
    }
    {
        std::lock_guard lock(mutex_);
        staleUserIDs_ = stillStale;
    }

    QVariantMap dic;
    // The snapshot is written instead of the live fields, so the file names the same user whose
    // token was just handled.
    dic.insert(kServerKey, server.descriptor());
    dic.insert(kAccountKey, account.descriptor());
    zt::Error writeError;
    if (zt::plist::writeFile(path_, dic, zt::plist::Format::Xml, &writeError)) {
        std::lock_guard lock(mutex_);
        // This advances only after a successful write. After a failed one the file still names the
        // earlier user, who therefore remains the previous user for the next update.
        lastWrittenUserID_ = userID;
    } else {
        keep(writeError);
    }

    zt::setError(error, firstError);
    // False does not mean that the file is unchanged: if only a keychain step failed, the record
    // was still written.
    return firstError.isNull();
}

ZTGlobeServer ZTGlobeInformation::server() const {
    std::lock_guard lock(mutex_);
    return server_;
}

ZTGlobeAccount ZTGlobeInformation::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

void ZTGlobeInformation::setServer(const ZTGlobeServer& server) {
    std::lock_guard lock(mutex_);
    server_ = server;
}

void ZTGlobeInformation::setAccount(const ZTGlobeAccount& account) {
    std::lock_guard lock(mutex_);
    account_ = account;
}

QString ZTGlobeInformation::identifier() const {
    const QString userID = account().userID();
    // The hash of an empty text looks like any other identifier, so having no user must be told
    // apart before hashing.
    if (userID.isEmpty()) return {};
    return zt::security::md5Hex(userID.toUtf8());
}

// All five values are checked under one lock, so they belong to the same state. A record whose
// token could not be found counts as not logged in, even with name and user id present.
bool ZTGlobeInformation::isLogin() const {
    std::lock_guard lock(mutex_);
    return !account_.name().isEmpty() && !account_.userID().isEmpty() && !account_.tokenID().isEmpty()
        && !server_.address().isEmpty() && !server_.authPort().isEmpty();
}

QVariantMap ZTGlobeInformation::descriptor() const {
    std::lock_guard lock(mutex_);
    QVariantMap dic;
    dic.insert(kServerKey, server_.descriptor());
    dic.insert(kAccountKey, account_.descriptor());
    return dic;
}
