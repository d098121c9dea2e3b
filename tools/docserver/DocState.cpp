#include "tools/docserver/DocState.h"

#include <QDateTime>
#include <QUuid>

namespace zt::docserver {
namespace {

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

qint64 DocState::nowMicros() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

QString DocState::newId32() const {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

QString DocState::newRev() {
    ++revCounter_;
    return newId32();
}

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

const User* DocState::userForToken(const QString& token) const {
    auto it = tokens_.constFind(token);
    return it == tokens_.constEnd() ? nullptr : userById(*it);
}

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
    e.modified = e.clientMtime = nowMicros();
    entries_.insert(e.docid, e);
    return e.docid;
}

QString DocState::addFile(const QString& parentId, const QString& name, const QByteArray& content) {
    const QString docid = addFolder(parentId, name);
    if (docid.isEmpty()) return {};
    Entry& e = entries_[docid];
    e.isDir = false;
    e.size = content.size();
    e.objectKey = putObject(content);
    e.revisions.append({e.rev, e.objectKey});
    return docid;
}

QString DocState::updateFile(const QString& docid, const QByteArray& content) {
    Entry* e = entry(docid);
    if (!e || e->isDir) return {};
    e->rev = newRev();
    e->size = content.size();
    e->objectKey = putObject(content);
    e->modified = e->clientMtime = nowMicros();
    e->revisions.append({e->rev, e->objectKey});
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

QList<const Entry*> DocState::children(const QString& parentId) const {
    QList<const Entry*> out;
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

bool DocState::remove(const QString& docid) {
    if (!entries_.contains(docid)) return false;
    const QString prefix = docid + QLatin1Char('/');
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it.key() == docid || it.key().startsWith(prefix))
            it = entries_.erase(it);
        else
            ++it;
    }
    return true;
}

QString DocState::namePath(const QString& docid) const {
    QStringList names;
    for (const Entry* e = entry(docid); e; e = e->parentId.isEmpty() ? nullptr : entry(e->parentId))
        names.prepend(e->name);
    return names.join(QLatin1Char('/'));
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

QString DocState::startMultipart(const QString& key) {
    const QString id = newId32();
    uploads_.insert(id, MultipartUpload{key, {}});
    return id;
}

bool DocState::putPart(const QString& uploadId, int partNumber, const QByteArray& bytes) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || partNumber < 1) return false;
    it->parts.insert(partNumber, bytes);
    return true;
}

bool DocState::completeMultipart(const QString& uploadId) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return false;
    QByteArray joined;
    for (const QByteArray& part : it->parts) joined += part;
    objects_.insert(it->key, joined);
    uploads_.erase(it);
    return true;
}

const MultipartUpload* DocState::multipart(const QString& uploadId) const {
    auto it = uploads_.constFind(uploadId);
    return it == uploads_.constEnd() ? nullptr : &*it;
}

void DocState::seedDemo() {
    User& alice = addUser(QStringLiteral("alice"), QStringLiteral("alice-demo"), QStringLiteral("Alice"));
    const QString aliceId = alice.id;
    addUser(QStringLiteral("bob"), QStringLiteral("bob-demo"), QStringLiteral("Bob"));

    const QString mine = addSpace(aliceId, 1, QStringLiteral("Alice"));
    const QString reports = addFolder(mine, QStringLiteral("Reports"));
    addFile(reports, QStringLiteral("summary.txt"), QByteArray("Quarterly summary\n"));
    QByteArray big(3 * 1024 * 1024, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    addFile(mine, QStringLiteral("large.bin"), big);
    addFile(mine, QStringLiteral("notes.md"), QByteArray("# Notes\n\n- one\n- two\n"));

    const QString group = addSpace(aliceId, 2, QStringLiteral("Team"));
    addFile(group, QStringLiteral("plan.txt"), QByteArray("plan\n"));
    const QString library = addSpace(aliceId, 3, QStringLiteral("Handbook"));
    addFolder(library, QStringLiteral("Chapters"));
}

}  // namespace zt::docserver
