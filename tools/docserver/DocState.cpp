/*
 * Holds the server's whole model in memory: accounts, tokens, one-time codes, the document tree,
 * stored objects and open multipart uploads. The tree is kept flat in entries_, keyed by docid; a
 * child's id is its parent's id plus "/" and a new id, so a subtree is found by prefix and
 * ancestors by following parentId. File bytes live apart in objects_, and entries and their
 * revisions point to them by key, so an upload stores its object first and then calls
 * commitContent to make it visible. Nothing here takes a lock; DocServer::withState runs its
 * function with the model locked.
 */
#include "tools/docserver/DocState.h"

#include "tools/docserver/RsaDecrypt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace zt::docserver {
namespace {

// Types 2 and 6 share one name, so a type name cannot be turned back into its number.
QString typeNameFor(int doctype) {
    switch (doctype) {
    case 1: return QStringLiteral("userdoc");
    case 2: return QStringLiteral("groupdoc");
    case 3: return QStringLiteral("customdoc");
    case 4: return QStringLiteral("shareddoc");
    case 5: return QStringLiteral("archivedoc");
    case 6: return QStringLiteral("groupdoc");
    default: return QStringLiteral("unknown");
    }
}

}  // namespace

// Presets only the configuration answers; users, spaces and objects stay empty until seedDemo or a
// test adds them.
DocState::DocState() {
    serverConfig = QJsonObject{
        {QStringLiteral("https"), false},
        {QStringLiteral("internal_link_prefix"), QStringLiteral("zentrove://link/")},
        {QStringLiteral("vcode_login_config"),
         QJsonObject{{QStringLiteral("isenable"), false}, {QStringLiteral("passwderrcnt"), 3}}},
        {QStringLiteral("vcode_server_status"),
         QJsonObject{{QStringLiteral("send_vcode_by_email"), true}, {QStringLiteral("send_vcode_by_sms"), true}}},
        {QStringLiteral("dualfactor_auth_server_status"),
         QJsonObject{{QStringLiteral("auth_by_OTP"), false},
                     {QStringLiteral("auth_by_sms"), true},
                     {QStringLiteral("auth_by_email"), false}}},
    };
    hostInfo = QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("port"), 9998},
                           {QStringLiteral("https_port"), 9999}};
    shareConfig = QJsonObject{{QStringLiteral("enable_link_share"), true},
                              {QStringLiteral("enable_internal_share"), true},
                              {QStringLiteral("link_expire_days"), 30}};
    oemConfig.insert(QStringLiteral("zentrove"),
                     QJsonObject{{QStringLiteral("autoPopUserAgreement"), false},
                                 {QStringLiteral("agreementText"), QStringLiteral("Terms of use")}});
}

// Millisecond clock scaled to microseconds: 1700000000123 ms becomes 1700000000123000. The last
// three digits are always 0, and two changes within one millisecond get the same time.
qint64 DocState::nowMicros() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

// The Id128 format drops braces and dashes, leaving 32 hex digits. The absence of "/" matters,
// because docids are joined and split on that character.
QString DocState::newId32() const {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// The counter only records that a revision was made; the value returned is a random id, so two
// revs can be compared for equality but not for age.
QString DocState::newRev() {
    ++revCounter_;
    return newId32();
}

// Accounts are not checked for duplicates; with two alike, userByAccount finds the one added
// first. The reference points into users_, so do not keep it across another addUser.
User& DocState::addUser(const QString& account, const QString& password, const QString& name) {
    User u;
    u.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    u.account = account;
    u.name = name.isEmpty() ? account : name;
    u.password = password;
    users_.append(u);
    return users_.last();
}

const User* DocState::userById(const QString& id) const {
    for (const User& u : users_)
        if (u.id == id) return &u;
    return nullptr;
}

const User* DocState::userByAccount(const QString& account) const {
    for (const User& u : users_)
        if (u.account == account) return &u;
    return nullptr;
}

QString DocState::issueToken(const QString& userId) {
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    tokens_.insert(token, userId);
    return token;
}

void DocState::revokeToken(const QString& token) { tokens_.remove(token); }

// A token whose user id matches nobody gives null, just like an unknown token.
const User* DocState::userForToken(const QString& token) const {
    auto it = tokens_.constFind(token);
    return it == tokens_.constEnd() ? nullptr : userById(*it);
}

// A space is an entry with an empty parentId, and that is how the rest of the code recognises the
// top of the tree. The owner id is stored without checking that such a user exists.
QString DocState::addSpace(const QString& ownerId, int doctype, const QString& name) {
    Entry e;
    e.docid = QStringLiteral("gns://") + newId32();
    e.name = name;
    e.doctype = doctype;
    e.typeName = typeNameFor(doctype);
    e.ownerId = ownerId;
    e.rev = newRev();
    e.modified = e.clientMtime = nowMicros();
    entries_.insert(e.docid, e);
    return e.docid;
}

// Returns an empty id when the parent is missing or is a file. The doctype and owner are inherited
// from the parent, which keeps them uniform down a new subtree. Names are not compared with
// siblings; callers wanting a unique one can ask freeName first.
QString DocState::addFolder(const QString& parentId, const QString& name) {
    const Entry* parent = entry(parentId);
    if (!parent || !parent->isDir) return {};
    Entry e;
    e.docid = parentId + QLatin1Char('/') + newId32();
    e.parentId = parentId;
    e.name = name;
    e.doctype = parent->doctype;
    e.ownerId = parent->ownerId;
    e.rev = newRev();
    e.modified = e.clientMtime = e.createTime = nowMicros();
    const User* owner = userById(parent->ownerId);
    e.creator = e.editor = owner ? owner->name : QString();
    entries_.insert(e.docid, e);
    return e.docid;
}

// Builds the entry through addFolder, for its parent check and inherited fields, then turns it
// into a file. The rev made there becomes the first item of the revision list.
QString DocState::addFile(const QString& parentId, const QString& name, const QByteArray& content) {
    const QString docid = addFolder(parentId, name);
    if (docid.isEmpty()) return {};
    Entry& e = entries_[docid];
    e.isDir = false;
    e.size = content.size();
    e.objectKey = putObject(content);
    e.revisions.append({e.rev, e.objectKey, e.size, e.modified, e.editor});
    return docid;
}

// Stores the new bytes under a fresh key rather than overwriting the old object, so the keys held
// by earlier revisions still lead to their own content. The editor is left as it was.
QString DocState::updateFile(const QString& docid, const QByteArray& content) {
    Entry* e = entry(docid);
    if (!e || e->isDir) return {};
    e->rev = newRev();
    e->size = content.size();
    e->objectKey = putObject(content);
    e->modified = e->clientMtime = nowMicros();
    e->revisions.append({e->rev, e->objectKey, e->size, e->modified, e->editor});
    return e->rev;
}

Entry* DocState::entry(const QString& docid) {
    auto it = entries_.find(docid);
    return it == entries_.end() ? nullptr : &*it;
}

const Entry* DocState::entry(const QString& docid) const {
    auto it = entries_.constFind(docid);
    return it == entries_.constEnd() ? nullptr : &*it;
}

// Direct children only. The pointers lead into entries_, so they must not be used after a remove
// or move that erases those entries.
QList<const Entry*> DocState::children(const QString& parentId) const {
    QList<const Entry*> out;
    // Without the empty check, asking for the children of an empty id would list all the spaces.
    for (const Entry& e : entries_)
        if (!e.parentId.isEmpty() && e.parentId == parentId) out.append(&e);
    return out;
}

QList<const Entry*> DocState::spacesOf(const QString& userId, int doctype) const {
    QList<const Entry*> out;
    for (const Entry& e : entries_) {
        if (!e.parentId.isEmpty()) continue;
        // Personal spaces belong to their owner; the others are visible to all.
        if (e.doctype == 1 && e.ownerId != userId) continue;
        // A doctype of 0 means no filter.
        if (doctype != 0 && e.doctype != doctype) continue;
        out.append(&e);
    }
    return out;
}

const Entry* DocState::childNamed(const QString& parentId, const QString& name) const {
    for (const Entry* e : children(parentId))
        if (e->name == name) return e;
    return nullptr;
}

// Erases the entry with everything below it. The file contents stay in objects_.
bool DocState::remove(const QString& docidRef) {
    const QString docid = docidRef;  // the argument may be a key erased below
    if (!entries_.contains(docid)) return false;
    // The trailing slash limits the match to real descendants, not ids that merely begin with the
    // same characters.
    const QString prefix = docid + QLatin1Char('/');
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it.key() == docid || it.key().startsWith(prefix))
            it = entries_.erase(it);
        else
            ++it;
    }
    return true;
}

// Climbs from the entry to its space, putting each name in front, so the space's name comes first,
// as in "Alice/Reports/summary.txt". An unknown docid gives an empty string.
QString DocState::namePath(const QString& docid) const {
    QStringList names;
    for (const Entry* e = entry(docid); e; e = e->parentId.isEmpty() ? nullptr : entry(e->parentId))
        names.prepend(e->name);
    return names.join(QLatin1Char('/'));
}

// The reverse of namePath, limited to the spaces this user can see. Empty parts are skipped, so
// "/Alice//Reports/" finds the same entry as "Alice/Reports". If several visible spaces share the
// first name, the last one listed is used.
const Entry* DocState::entryAtNamePath(const QString& userId, const QString& namePath) const {
    const QStringList names = namePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (names.isEmpty()) return nullptr;
    const Entry* at = nullptr;
    for (const Entry* space : spacesOf(userId))
        if (space->name == names.first()) at = space;
    // Starts at 1 because the first name was used up by the space; a name that is not found sets
    // at to null, which ends the loop and becomes the result.
    for (qsizetype i = 1; at && i < names.size(); ++i) at = childNamed(at->docid, names[i]);
    return at;
}

// Counts up from 1 until no sibling has the name: with "a.txt" and "a (1).txt" present, "a.txt"
// becomes "a (2).txt".
QString DocState::freeName(const QString& parentId, const QString& name, bool isFile) const {
    if (!childNamed(parentId, name)) return name;
    QString base = name, ext;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The dot must not be the first character, so ".profile" becomes ".profile (1)" instead of "
    // (1).profile". Folder names are never split: "v1.2" becomes "v1.2 (1)".
    if (isFile && dot > 0) {
        base = name.left(dot);
        ext = name.mid(dot);
    }
    for (int i = 1;; ++i) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(ext);
        if (!childNamed(parentId, candidate)) return candidate;
    }
}

// Since ids contain the path of their ancestors, a move gives the item and all its descendants new
// ids, and callers must go on with the id returned. An empty result means nothing changed: an
// unknown item, a space, or a destination that is missing or not a folder.
QString DocState::move(const QString& docidRef, const QString& destParentRef) {
    // The arguments may refer to entries erased below.
    const QString docid = docidRef, destParent = destParentRef;
    const Entry* item = entry(docid);
    const Entry* dest = entry(destParent);
    if (!item || item->parentId.isEmpty() || !dest || !dest->isDir) return {};
    // Refuses to move an item into itself or its own subtree. This also guarantees that dest is
    // not among the entries erased below, so it can still be read afterwards.
    if (destParent == docid || destParent.startsWith(docid + QLatin1Char('/'))) return {};
    const QString newId = destParent + QLatin1Char('/') + docid.section(QLatin1Char('/'), -1);
    const QString prefix = docid + QLatin1Char('/');
    // Entries are taken out first and put back in a second pass, so the scan never meets an entry
    // already filed under its new id. This also makes a move to the present parent harmless, where
    // old and new ids are equal.
    QList<Entry> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it.key() == docid || it.key().startsWith(prefix)) {
            moved.append(*it);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    for (Entry& e : moved) {
        e.docid = newId + e.docid.mid(docid.size());
        // The top item gets the destination as parent. For the rest the parent lies inside the
        // subtree, so its id is rewritten by the same prefix swap.
        e.parentId = e.docid == newId ? destParent : newId + e.parentId.mid(docid.size());
        e.doctype = dest->doctype;
        entries_.insert(e.docid, e);
    }
    return newId;
}

// Covers the item itself as well as its descendants. Only files count, and locks held by userId
// are left out, so an empty list means no other user's lock stands in the way.
QList<const Entry*> DocState::lockedBelow(const QString& docid, const QString& userId) const {
    QList<const Entry*> out;
    const QString prefix = docid + QLatin1Char('/');
    for (const Entry& e : entries_)
        if ((e.docid == docid || e.docid.startsWith(prefix)) && !e.isDir && !e.lockerId.isEmpty() &&
            e.lockerId != userId)
            out.append(&e);
    return out;
}

// Being listed in owners at any level, from the item up to its space, is enough. The ownerId field
// counts only on the space; on the entries below it is not consulted.
bool DocState::isOwner(const QString& userId, const QString& docid) const {
    for (const Entry* e = entry(docid); e; e = e->parentId.isEmpty() ? nullptr : entry(e->parentId)) {
        if (e->owners.contains(userId)) return true;
        if (e->parentId.isEmpty()) return e->ownerId == userId;
    }
    return false;
}

// Returns the effective allow bits and the deny bits. An owner gets everything and cannot be
// denied; an unknown docid gives {0, 0}.
QPair<int, int> DocState::permissionsOf(const QString& userId, const QString& docid) const {
    const Entry* item = entry(docid);
    if (!item) return {0, 0};
    if (isOwner(userId, docid)) return {kAllPermissions, 0};
    int allow = 0, deny = 0;
    const Entry* space = nullptr;
    // Gathers the user's grants from the item up to the space, so permissions are inherited. When
    // the loop ends, space holds the topmost entry.
    for (const Entry* e = item; e; e = e->parentId.isEmpty() ? nullptr : entry(e->parentId)) {
        for (const Permission& p : e->perms) {
            if (p.accessorId != userId) continue;
            allow |= p.allow;
            deny |= p.deny;
        }
        space = e;
    }
    // Spaces other than personal ones are open to every user to read.
    if (space && space->doctype != 1) allow |= 1 | 2 | 4;
    // A deny at any level beats an allow at any level, even a nearer one. In a group space, the
    // default allow 1|2|4 = 7 with a deny of 2 on some ancestor gives {5, 2}.
    return {allow & ~deny, deny};
}

// Accepts only a PEM private key of type RSA; when the text is refused, the key set earlier stays
// in use.
bool DocState::setPasswordKey(const QByteArray& pem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    // Both OpenSSL free functions accept null, so the failure paths need no branches of their own.
    BIO_free(bio);
    const bool ok = key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    if (ok) passwordKeyPem_ = pem;
    return ok;
}

// Returns no value when no key is set, the text is not valid base64, or decryption fails, so
// callers can tell these apart from an empty password.
std::optional<QString> DocState::decryptPassword(const QString& base64) const {
    if (passwordKeyPem_.isEmpty()) return std::nullopt;
    // The strict option makes stray characters an error; by default Qt would skip them and decode
    // the rest.
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(passwordKeyPem_.constData(), int(passwordKeyPem_.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) return std::nullopt;
    const std::optional<QByteArray> plain = rsaDecrypt(key.get(), *decoded);
    if (!plain) return std::nullopt;
    return QString::fromUtf8(*plain);
}

// Asking for a new picture passes the old uuid in replaces, which makes the old answer unusable.
QString DocState::issueCaptcha(const QString& replaces) {
    if (!replaces.isEmpty()) captchas_.remove(replaces);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The upper bound is exclusive, so the answer always has four digits, 1000 to 9999.
    captchas_.insert(uuid, QString::number(QRandomGenerator::global()->bounded(1000, 10000)));
    return uuid;
}

QString DocState::captchaAnswer(const QString& uuid) const { return captchas_.value(uuid); }

// A right answer uses the captcha up, so it works once; a wrong one leaves it in place for another
// try. The comparison is exact.
bool DocState::takeCaptcha(const QString& uuid, const QString& answer) {
    auto it = captchas_.find(uuid);
    if (it == captchas_.end() || answer.isEmpty() || *it != answer) return false;
    captchas_.erase(it);
    return true;
}

// Six digits, 100000 to 999999. Codes are kept by user, so a new one replaces the user's previous
// code.
QString DocState::issueAuthCode(const QString& userId) {
    const QString code = QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
    authCodes_.insert(userId, code);
    return code;
}

QString DocState::authCode(const QString& userId) const { return authCodes_.value(userId); }

void DocState::addTicket(const QString& thirdPartyId, const QString& ticket, const QString& userId) {
    // The newline keeps the two parts distinct: without a separator, "ab" + "c" and "a" + "bc"
    // would be the same key.
    tickets_.insert(thirdPartyId + QLatin1Char('\n') + ticket, userId);
}

// Looking a ticket up does not use it up; the same one can be presented again.
const User* DocState::userForTicket(const QString& thirdPartyId, const QString& ticket) const {
    auto it = tickets_.constFind(thirdPartyId + QLatin1Char('\n') + ticket);
    return it == tickets_.constEnd() ? nullptr : userById(*it);
}

User* DocState::mutableUser(const QString& id) {
    for (User& u : users_)
        if (u.id == id) return &u;
    return nullptr;
}

QString DocState::putObject(const QByteArray& content) {
    const QString key = newId32().toLower();
    objects_.insert(key, content);
    return key;
}

void DocState::putObject(const QString& key, const QByteArray& content) { objects_.insert(key, content); }

std::optional<QByteArray> DocState::object(const QString& key) const {
    auto it = objects_.constFind(key);
    if (it == objects_.constEnd()) return std::nullopt;
    return *it;
}

// The target key is remembered with the upload, and no object appears under it until
// completeMultipart succeeds.
QString DocState::startMultipart(const QString& key) {
    const QString id = newId32();
    uploads_.insert(id, MultipartUpload{key, {}});
    return id;
}

// Part numbers start at 1. Sending a number again replaces that part's bytes and etag.
bool DocState::putPart(const QString& uploadId, int partNumber, const QByteArray& bytes, const QByteArray& etag) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || partNumber < 1) return false;
    it->parts.insert(partNumber, bytes);
    it->etags.insert(partNumber, etag);
    return true;
}

// Joins all the parts received, with no check for gaps in their numbers. The upload id is invalid
// afterwards.
bool DocState::completeMultipart(const QString& uploadId) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return false;
    QByteArray joined;
    for (const QByteArray& part : it->parts) joined += part;
    objects_.insert(it->key, joined);
    uploads_.erase(it);
    return true;
}

// Joins only the listed parts, in the order of the list; with parts 1, 2 and 3 stored, {1, 3}
// leaves part 2 out and it is dropped with the upload.
bool DocState::completeMultipart(const QString& uploadId, const QList<int>& partNumbers) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return false;
    QByteArray joined;
    for (int n : partNumbers) {
        auto part = it->parts.constFind(n);
        // Returns before anything is stored or erased, so the upload stays open and the missing
        // part can still be sent.
        if (part == it->parts.constEnd()) return false;
        joined += *part;
    }
    objects_.insert(it->key, joined);
    uploads_.erase(it);
    return true;
}

// Finds content already stored, by size and MD5. md5 must be uppercase hex, as the comparison is
// case-sensitive. No match gives an empty key.
QString DocState::objectWithDigest(qint64 length, const QString& md5, bool slice) const {
    for (auto it = objects_.constBegin(); it != objects_.constEnd(); ++it) {
        // length is the full object size even when slice is set; checking it first avoids hashing
        // objects that cannot match.
        if (it->size() != length) continue;
        // A slice is the first 204800 bytes (200 * 1024); a shorter object is hashed whole.
        const QByteArray bytes = slice ? it->left(204800) : *it;
        if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper()) == md5)
            return it.key();
    }
    return {};
}

// Hands out the id of a file before its content arrives. No entry is made, so the file is not
// listed until commitContent is called with this id. The parent is checked there, not here.
QString DocState::reserveDocId(const QString& parentId, const QString& name) {
    const QString docid = parentId + QLatin1Char('/') + newId32();
    reserved_.insert(docid, {parentId, name});
    return docid;
}

std::optional<QPair<QString, QString>> DocState::reservation(const QString& docid) const {
    auto it = reserved_.constFind(docid);
    if (it == reserved_.constEnd()) return std::nullopt;
    return *it;
}

// Makes an uploaded object the current content of docid, creating the file when the id is new. For
// an existing file, parentId and name are ignored. The caller supplies the rev, which must match
// what it tells the client.
bool DocState::commitContent(const QString& docid, const QString& parentId, const QString& name,
                             const QString& objectKey, const QString& rev, qint64 clientMtime,
                             const QString& editorName) {
    // Checked before the tree is touched, so a missing object does not leave a new entry without
    // content.
    std::optional<QByteArray> content = object(objectKey);
    if (!content) return false;
    Entry* e = entry(docid);
    if (!e) {
        const Entry* parent = entry(parentId);
        // A sibling with the same name blocks creation; the reservation is kept in that case,
        // since it is removed only once the entry exists.
        if (!parent || !parent->isDir || childNamed(parentId, name)) return false;
        Entry n;
        n.docid = docid;
        n.parentId = parentId;
        n.name = name;
        n.isDir = false;
        n.doctype = parent->doctype;
        n.ownerId = parent->ownerId;
        n.createTime = nowMicros();
        n.creator = editorName;
        e = &*entries_.insert(docid, n);
        reserved_.remove(docid);
    }
    // Can only be true for an entry that existed before, as new ones are made as files above.
    if (e->isDir) return false;
    e->rev = rev;
    e->size = content->size();
    e->objectKey = objectKey;
    e->modified = nowMicros();
    // A client time of 0 means none was given, and the server's time is used.
    e->clientMtime = clientMtime ? clientMtime : e->modified;
    e->editor = editorName;
    e->revisions.append({e->rev, e->objectKey, e->size, e->modified, e->editor});
    return true;
}

const MultipartUpload* DocState::multipart(const QString& uploadId) const {
    auto it = uploads_.constFind(uploadId);
    return it == uploads_.constEnd() ? nullptr : &*it;
}

void DocState::seedDemo() {
    User& alice = addUser(QStringLiteral("alice"), QStringLiteral("alice-demo"), QStringLiteral("Alice"));
    // The id is copied because the next addUser appends to users_, which may move its elements and
    // leave the reference dangling.
    const QString aliceId = alice.id;
    addUser(QStringLiteral("bob"), QStringLiteral("bob-demo"), QStringLiteral("Bob"));

    const QString mine = addSpace(aliceId, 1, QStringLiteral("Alice"));
    const QString reports = addFolder(mine, QStringLiteral("Reports"));
    addFile(reports, QStringLiteral("summary.txt"), QByteArray("Quarterly summary\n"));
    // 3 MiB, or 3145728 bytes, of the alphabet repeated: the byte at offset i is 'a' + i % 26, so
    // offset 28 holds 'c' and the result of a ranged read can be checked from its offset.
    QByteArray big(3 * 1024 * 1024, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    addFile(mine, QStringLiteral("large.bin"), big);
    addFile(mine, QStringLiteral("notes.md"), QByteArray("# Notes\n\n- one\n- two\n"));

    // Types 2 and 3 are not personal, so Bob sees these two spaces as well, though Alice owns
    // them.
    const QString group = addSpace(aliceId, 2, QStringLiteral("Team"));
    addFile(group, QStringLiteral("plan.txt"), QByteArray("plan\n"));
    const QString library = addSpace(aliceId, 3, QStringLiteral("Handbook"));
    addFolder(library, QStringLiteral("Chapters"));
}

// The package always goes under updateImageName, replacing the one published before, with its
// signature beside it under the same name plus ".sig".
void DocState::publishUpdate(const QString& version, const QByteArray& package, const QByteArray& signature) {
    latestVersion = version;
    putObject(updateImageName, package);
    const QString sigKey = updateImageName + QStringLiteral(".sig");
    // An unsigned package must also remove the earlier signature, or it would be served next to a
    // package it does not belong to.
    if (signature.isEmpty()) objects_.remove(sigKey);
    else putObject(sigKey, signature);
}

}  // namespace zt::docserver
