// The upload calls of the fake document server ("file" service): instant
// upload by digest ("predupload", "dupload") and the multipart upload whose
// parts go straight to the object storage ("osoption", "osinitmultiupload",
// "osuploadpart", "oscompleteupload", then the storage completion POST, then
// "osendupload"). A new document is reserved at the start and becomes an
// entry only when its upload ends; "ondup" 3 replaces a document of that
// name, 2 picks a free name. An "editedrev" older than the document's
// current revision is refused with 403203.
#include "tools/docserver/HandlerSupport.h"

#include <QJsonDocument>

namespace zt::docserver {
namespace {

constexpr qint64 kErrEditConflict = 403203;
constexpr qint64 kErrNoSuchUpload = 404028;  // the upload id names nothing, or it is not assembled yet

bool validName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

QString editorName(const CallContext& c) { return c.user ? c.user->name : QString(); }

// Where an upload goes: an existing document (docid names a file, or a
// reserved new one), or a new document (docid names a folder and "name" is
// given). Sets *reply on refusal.
struct Target {
    QString docid;
    QString parentId;
    QString name;
    bool isNew = false;
};

std::optional<Target> targetOf(CallContext& c, Reply* reply) {
    const QString docid = docidArg(c);
    const QJsonValue nameValue = c.body.value(QStringLiteral("name"));
    const Entry* e = c.state.entry(docid);
    if (nameValue.isString()) {
        const QString name = nameValue.toString();
        if (!validName(name)) {
            *reply = Reply::error(kBadArgument, QStringLiteral("bad name"));
            return std::nullopt;
        }
        if (!e || !e->isDir) {
            *reply = Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
            return std::nullopt;
        }
        Target t{QString(), docid, name, true};
        if (const Entry* taken = c.state.childNamed(docid, name)) {
            const int ondup = c.body.value(QStringLiteral("ondup")).toInt(1);
            if (ondup == 3 && !taken->isDir) return Target{taken->docid, docid, name, false};
            if (ondup == 2) t.name = c.state.freeName(docid, name, true);
            else {
                *reply = Reply::error(kNameTaken, QStringLiteral("name taken"));
                return std::nullopt;
            }
        }
        // A reservation of the same folder and name is taken again.
        for (const PendingUpload& p : c.state.pendingUploads)
            if (p.isNew && p.parentId == docid && p.name == t.name) t.docid = p.docid;
        if (t.docid.isEmpty()) t.docid = c.state.reserveDocId(docid, t.name);
        return t;
    }
    if (e && !e->isDir) {
        const QString edited = c.body.value(QStringLiteral("editedrev")).toString();
        if (!edited.isEmpty() && edited != e->rev) {
            *reply = Reply::error(kErrEditConflict, QStringLiteral("edited against an older revision"));
            return std::nullopt;
        }
        return Target{docid, e->parentId, e->name, false};
    }
    if (const auto r = c.state.reservation(docid)) return Target{docid, r->first, r->second, true};
    *reply = Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    return std::nullopt;
}

// "predupload" {"length", "slice_md5"}: whether an object of that length
// starts with that slice.
Reply preUpload(CallContext& c) {
    const qint64 length = c.body.value(QStringLiteral("length")).toInteger(-1);
    const QString slice = c.body.value(QStringLiteral("slice_md5")).toString();
    if (length < 0 || slice.isEmpty()) return Reply::error(kBadArgument, QStringLiteral("bad length or slice"));
    return Reply::json({{QStringLiteral("match"), !c.state.objectWithDigest(length, slice, true).isEmpty()}});
}

// "dupload": the content of a stored object with that digest becomes the document's.
Reply instantUpload(CallContext& c) {
    const qint64 length = c.body.value(QStringLiteral("length")).toInteger(-1);
    const QString md5 = c.body.value(QStringLiteral("md5")).toString();
    if (length < 0 || md5.isEmpty()) return Reply::error(kBadArgument, QStringLiteral("bad length or md5"));
    const QString key = c.state.objectWithDigest(length, md5, false);
    if (key.isEmpty()) return Reply::json({{QStringLiteral("success"), false}});
    Reply refusal;
    const std::optional<Target> t = targetOf(c, &refusal);
    if (!t) return refusal;
    const QByteArray content = c.state.object(key).value_or(QByteArray());
    const QString copy = c.state.putObject(content);
    const QString rev = c.state.mintRev();
    const qint64 mtime = qint64(c.body.value(QStringLiteral("client_mtime")).toDouble(0));
    if (!c.state.commitContent(t->docid, t->parentId, t->name, copy, rev, mtime, editorName(c)))
        return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    return Reply::json({{QStringLiteral("success"), true},
                        {QStringLiteral("docid"), t->docid},
                        {QStringLiteral("rev"), rev},
                        {QStringLiteral("name"), t->name}});
}

// "osoption": the part size rules.
Reply uploadOptions(CallContext& c) {
    return Reply::json({{QStringLiteral("partminsize"), c.state.partMinSize},
                        {QStringLiteral("partmaxnum"), c.state.partMaxNum}});
}

// "osinitmultiupload": opens a multipart upload into a fresh object.
Reply initMultiupload(CallContext& c) {
    const qint64 length = c.body.value(QStringLiteral("length")).toInteger(-1);
    if (length < 0) return Reply::error(kBadArgument, QStringLiteral("bad length"));
    Reply refusal;
    const std::optional<Target> t = targetOf(c, &refusal);
    if (!t) return refusal;
    PendingUpload p;
    p.docid = t->docid;
    p.parentId = t->parentId;
    p.name = t->name;
    p.isNew = t->isNew;
    p.rev = c.state.mintRev();
    p.editedRev = c.body.value(QStringLiteral("editedrev")).toString();
    p.length = length;
    p.clientMtime = qint64(c.body.value(QStringLiteral("client_mtime")).toDouble(0));
    p.objectKey = QStringLiteral("up") + p.rev.toLower();
    p.uploadId = c.state.startMultipart(p.objectKey);
    c.state.pendingUploads.insert(p.uploadId, p);
    return Reply::json({{QStringLiteral("docid"), p.docid},
                        {QStringLiteral("name"), p.name},
                        {QStringLiteral("rev"), p.rev},
                        {QStringLiteral("uploadid"), p.uploadId}});
}

const PendingUpload* pendingOf(const CallContext& c) {
    auto it = c.state.pendingUploads.constFind(c.body.value(QStringLiteral("uploadid")).toString());
    if (it == c.state.pendingUploads.constEnd() || it->docid != docidArg(c)) return nullptr;
    return &*it;
}

// "osuploadpart" {"docid", "rev", "uploadid", "parts"}: the auth request of
// each listed part ("1" or "1,2,3").
Reply uploadPart(CallContext& c) {
    const PendingUpload* p = pendingOf(c);
    if (!p) return Reply::error(kErrNoSuchUpload, QStringLiteral("no such upload"));
    QJsonObject auth;
    for (const QString& n : c.body.value(QStringLiteral("parts")).toString().split(QLatin1Char(','))) {
        bool ok = false;
        const int part = n.trimmed().toInt(&ok);
        if (!ok || part < 1) return Reply::error(kBadArgument, QStringLiteral("bad parts"));
        auth.insert(QString::number(part),
                    QJsonArray{QStringLiteral("PUT"),
                               QStringLiteral("%1/oss/%2?uploadId=%3&partNumber=%4")
                                   .arg(c.baseUrl, p->objectKey, p->uploadId)
                                   .arg(part),
                               QStringLiteral("Content-Type: application/octet-stream"),
                               QStringLiteral("Authorization: ZT demo-signature")});
    }
    return Reply::json({{QStringLiteral("authrequests"), auth}});
}

// "oscompleteupload" {"docid", "rev", "uploadid", "partinfo"}: the storage
// completion in the multipart text form: boundary, XML body, boundary, the
// JSON line with its auth request, closing boundary.
Reply completeUpload(CallContext& c) {
    const PendingUpload* p = pendingOf(c);
    if (!p) return Reply::error(kErrNoSuchUpload, QStringLiteral("no such upload"));
    const QJsonObject parts = c.body.value(QStringLiteral("partinfo")).toObject();
    QMap<int, QString> etags;
    for (auto it = parts.constBegin(); it != parts.constEnd(); ++it) {
        bool ok = false;
        const int n = it.key().toInt(&ok);
        const QJsonArray info = it.value().toArray();
        if (!ok || n < 1 || info.size() != 2) return Reply::error(kBadArgument, QStringLiteral("bad partinfo"));
        etags.insert(n, info.at(0).toString());
    }
    QString xml = QStringLiteral("<CompleteMultipartUpload>");
    for (auto it = etags.constBegin(); it != etags.constEnd(); ++it)
        xml += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>").arg(it.key()).arg(it.value());
    xml += QStringLiteral("</CompleteMultipartUpload>");
    const QJsonArray auth{QStringLiteral("POST"),
                          QStringLiteral("%1/oss/%2?uploadId=%3").arg(c.baseUrl, p->objectKey, p->uploadId),
                          QStringLiteral("Content-Type: application/xml"),
                          QStringLiteral("Authorization: ZT demo-signature")};
    const QByteArray boundary = "--zt" + p->uploadId.left(12).toLatin1();
    const QByteArray header = QJsonDocument(QJsonObject{{QStringLiteral("authrequest"), auth}}).toJson(QJsonDocument::Compact);
    Reply r;
    r.contentType = "text/plain";
    r.body = boundary + "\n" + xml.toUtf8() + "\n" + boundary + "\n" + header + "\n" + boundary + "--";
    return r;
}

// "osendupload" {"docid", "rev"[, "editedrev"]}: the assembled object becomes
// the document's content under the upload's revision.
Reply endUpload(CallContext& c) {
    const QString docid = docidArg(c);
    const QString rev = c.body.value(QStringLiteral("rev")).toString();
    for (auto it = c.state.pendingUploads.begin(); it != c.state.pendingUploads.end(); ++it) {
        if (it->docid != docid || it->rev != rev) continue;
        if (c.state.multipart(it->uploadId) || !c.state.object(it->objectKey))
            return Reply::error(kErrNoSuchUpload, QStringLiteral("upload not assembled"));
        const Entry* e = c.state.entry(docid);
        const QString edited = c.body.value(QStringLiteral("editedrev")).toString();
        if (e && !edited.isEmpty() && edited != e->rev)
            return Reply::error(kErrEditConflict, QStringLiteral("edited against an older revision"));
        const PendingUpload p = *it;
        if (!c.state.commitContent(p.docid, p.parentId, p.name, p.objectKey, p.rev, p.clientMtime, editorName(c)))
            return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
        c.state.pendingUploads.erase(it);
        const Entry* done = c.state.entry(p.docid);
        return Reply::json({{QStringLiteral("docid"), p.docid},
                            {QStringLiteral("rev"), p.rev},
                            {QStringLiteral("name"), done ? done->name : p.name},
                            {QStringLiteral("size"), done ? done->size : 0}});
    }
    return Reply::error(kErrNoSuchUpload, QStringLiteral("no such upload"));
}

}  // namespace

void registerUploadHandlers(DocServer& s) {
    const QString file = QStringLiteral("file");
    s.setHandler(file, QStringLiteral("predupload"), preUpload);
    s.setHandler(file, QStringLiteral("dupload"), instantUpload);
    s.setHandler(file, QStringLiteral("osoption"), uploadOptions);
    s.setHandler(file, QStringLiteral("osinitmultiupload"), initMultiupload);
    s.setHandler(file, QStringLiteral("osuploadpart"), uploadPart);
    s.setHandler(file, QStringLiteral("oscompleteupload"), completeUpload);
    s.setHandler(file, QStringLiteral("osendupload"), endUpload);
}

}  // namespace zt::docserver
