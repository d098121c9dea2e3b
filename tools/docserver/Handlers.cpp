// The built-in calls of the fake document server, one handler per service
// and method. A new call is one more function and one more line in
// registerStandardHandlers.
#include "tools/docserver/DocServer.h"

#include <QJsonArray>

namespace zt::docserver {
namespace {

// Failure codes the handlers answer.
constexpr qint64 kNoSuchItem = 404006;   // the docid names nothing
constexpr qint64 kBadArgument = 400001;  // a required body entry is missing or malformed
constexpr qint64 kNameTaken = 403039;    // ondup 1 and the name exists

QJsonObject describe(const Entry& e) {
    QJsonObject o{
        {QStringLiteral("docid"), e.docid},
        {QStringLiteral("name"), e.name},
        {QStringLiteral("rev"), e.rev},
        {QStringLiteral("size"), e.size},
        {QStringLiteral("modified"), e.modified},
        {QStringLiteral("client_mtime"), e.clientMtime},
        {QStringLiteral("attr"), e.attr},
    };
    if (e.parentId.isEmpty()) {
        o.insert(QStringLiteral("doctype"), e.doctype);
        o.insert(QStringLiteral("typename"), e.typeName);
    }
    return o;
}

QString docidArg(const CallContext& c) { return c.body.value(QStringLiteral("docid")).toString(); }

Reply ping(CallContext&) { return Reply::empty(); }

// "entrydoc2" / "get": the entry documents the user sees, by "doctype" (0 = all).
Reply entriesGet(CallContext& c) {
    const int doctype = c.body.value(QStringLiteral("doctype")).toInt(0);
    QJsonArray infos;
    for (const Entry* e : c.state.spacesOf(c.user->id, doctype)) infos.append(describe(*e));
    return Reply::json({{QStringLiteral("docinfos"), infos}});
}

// "dir" / "list": folders, then files, of a folder.
Reply dirList(CallContext& c) {
    const Entry* dir = c.state.entry(docidArg(c));
    if (!dir || !dir->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    QJsonArray dirs, files;
    for (const Entry* e : c.state.children(dir->docid)) (e->isDir ? dirs : files).append(describe(*e));
    return Reply::json({{QStringLiteral("dirs"), dirs}, {QStringLiteral("files"), files}});
}

// "dir" / "create": a new folder; "ondup" 1 refuses a taken name, 2 renames.
Reply dirCreate(CallContext& c) {
    const QString parent = docidArg(c);
    QString name = c.body.value(QStringLiteral("name")).toString();
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return Reply::error(kBadArgument, QStringLiteral("bad name"));
    const Entry* p = c.state.entry(parent);
    if (!p || !p->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    if (c.state.childNamed(parent, name)) {
        if (c.body.value(QStringLiteral("ondup")).toInt(1) == 1)
            return Reply::error(kNameTaken, QStringLiteral("name taken"));
        const QString base = name;
        for (int i = 1; c.state.childNamed(parent, name); ++i) name = QStringLiteral("%1 (%2)").arg(base).arg(i);
    }
    const QString docid = c.state.addFolder(parent, name);
    return Reply::json(describe(*c.state.entry(docid)));
}

// "file" / "attribute".
Reply fileAttribute(CallContext& c) {
    const Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    return Reply::json(describe(*e));
}

// "file" / "revisions": a JSON array, newest first.
Reply fileRevisions(CallContext& c) {
    const Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    QJsonArray out;
    for (auto it = e->revisions.crbegin(); it != e->revisions.crend(); ++it)
        out.append(QJsonObject{{QStringLiteral("rev"), it->first}, {QStringLiteral("name"), e->name}});
    return Reply::jsonArray(out);
}

// "file" / "osdownload": the auth request of a download from object storage.
Reply fileDownloadAuth(CallContext& c) {
    const Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    QJsonArray auth{QStringLiteral("GET"), c.baseUrl + QStringLiteral("/oss/") + e->objectKey,
                    QStringLiteral("Authorization: ZT demo-signature")};
    return Reply::json({{QStringLiteral("authrequest"), auth},
                        {QStringLiteral("rev"), e->rev},
                        {QStringLiteral("size"), e->size},
                        {QStringLiteral("name"), e->name}});
}

}  // namespace

void registerStandardHandlers(DocServer& s) {
    s.setHandler(QStringLiteral("ping"), QString(), ping, false);
    s.setHandler(QStringLiteral("entrydoc2"), QStringLiteral("get"), entriesGet);
    s.setHandler(QStringLiteral("dir"), QStringLiteral("list"), dirList);
    s.setHandler(QStringLiteral("dir"), QStringLiteral("create"), dirCreate);
    s.setHandler(QStringLiteral("file"), QStringLiteral("attribute"), fileAttribute);
    s.setHandler(QStringLiteral("file"), QStringLiteral("revisions"), fileRevisions);
    s.setHandler(QStringLiteral("file"), QStringLiteral("osdownload"), fileDownloadAuth);
}

}  // namespace zt::docserver
