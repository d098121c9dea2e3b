#pragma once
// Helpers shared by the handler files of the fake document server.

#include "tools/docserver/DocServer.h"

#include <QJsonArray>

namespace zt::docserver {

// Failure codes the handlers answer.
constexpr qint64 kNoSuchItem = 404006;   // the docid names nothing
constexpr qint64 kBadArgument = 400001;  // a required body entry is missing or malformed
constexpr qint64 kNameTaken = 403039;    // ondup 1 and the name exists

inline QString docidArg(const CallContext& c) { return c.body.value(QStringLiteral("docid")).toString(); }

inline QString userIdOf(const CallContext& c) { return c.user ? c.user->id : QString(); }

// The attribute bits as the asking user sees them: 0x1 when someone else
// holds the lock, 0x2 when the file carries one.
inline int attrFor(const Entry& e, const QString& userId) {
    int attr = e.attr;
    if (!e.lockerId.isEmpty()) attr |= 0x2;
    if (!e.lockerId.isEmpty() && e.lockerId != userId) attr |= 0x1;
    return attr;
}

inline QJsonObject describe(const Entry& e, const QString& userId = {}) {
    QJsonObject o{
        {QStringLiteral("docid"), e.docid},
        {QStringLiteral("name"), e.name},
        {QStringLiteral("rev"), e.rev},
        {QStringLiteral("size"), e.size},
        {QStringLiteral("modified"), e.modified},
        {QStringLiteral("client_mtime"), e.clientMtime},
        {QStringLiteral("attr"), attrFor(e, userId)},
    };
    if (e.parentId.isEmpty()) {
        o.insert(QStringLiteral("doctype"), e.doctype);
        o.insert(QStringLiteral("typename"), e.typeName);
    }
    return o;
}

// The failure answer of a file locked by someone else.
inline Reply lockedReply(const DocState& state, const Entry& e) {
    const User* holder = state.userById(e.lockerId);
    const QString name = holder ? holder->name : e.lockedBy;
    return Reply::error(kErrLocked, QStringLiteral("file is locked"),
                        QStringLiteral("The file is locked by %1(%2)").arg(name, e.lockedBy));
}

void registerDocumentHandlers(DocServer& s);
void registerAccountHandlers(DocServer& s);
void registerSharingHandlers(DocServer& s);
void registerUploadHandlers(DocServer& s);
void registerMultipartHandlers(DocServer& s);

}  // namespace zt::docserver
