// The multipart calls of "file": "download" (a file in numbered pieces) and
// "upload" (a file created or replaced in one request).
#include "tools/docserver/HandlerSupport.h"

#include <QJsonDocument>
#include <QUuid>

namespace zt::docserver {
namespace {

// Moves whole file contents over multipart bodies, each holding the bytes first and a small JSON
// object second. A download looks the file up, cuts out one fixed-size piece and wraps it with
// twoParts. An upload takes the boundary from the header, splits the raw body by hand, and checks
// the JSON against the content before it touches the state. It then either replaces a file or adds
// one to a folder, and describes the resulting entry.
constexpr qint64 kDownloadPiece = 64 * 1024;
constexpr int kReplace = 3;  // ondup: the file of that name is replaced
constexpr int kRename = 2;   // ondup: a free name is picked

// Two parts without headers: the data, then a JSON object.
QByteArray twoParts(const QByteArray& boundary, const QByteArray& data, const QByteArray& json) {
    // The empty line follows the boundary at once because there are no part headers. With boundary
    // "b", data "hi" starts after "--b\r\n\r\n" and ends before "\r\n--b"; that last line break
    // belongs to the boundary, not to the data.
    return "--" + boundary + "\r\n\r\n" + data + "\r\n--" + boundary + "\r\n\r\n" + json + "\r\n--" + boundary + "--";
}

QByteArray boundaryOf(const QByteArray& contentType) {
    // The 9 below is the length of "boundary=". From "multipart/form-data; boundary=ab; x=y" the
    // result is "ab"; without the parameter it is empty, which fileUpload refuses.
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0) return {};
    QByteArray b = contentType.mid(at + 9);
    if (const qsizetype end = b.indexOf(';'); end >= 0) b.truncate(end);
    return b.trimmed();
}

// "file" / "download" {"docid", "sn"}: piece sn of the content (empty past the end).
Reply fileDownload(CallContext& c) {
    const Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    const QJsonValue snValue = c.body.value(QStringLiteral("sn"));
    // A missing, textual or fractional number becomes -1 and is refused with the negative ones.
    const qint64 sn = snValue.isDouble() ? snValue.toInteger(-1) : -1;
    if (sn < 0) return Reply::error(kBadArgument, QStringLiteral("bad sn"));
    const QByteArray content = c.state.object(e->objectKey).value_or(QByteArray());
    // For 150000 bytes, pieces 0 and 1 hold 65536 each, piece 2 holds 18928 and piece 3 is empty.
    // An empty piece is a normal reply, not an error, so a client can read until one arrives.
    const QByteArray piece = sn * kDownloadPiece < content.size() ? content.mid(sn * kDownloadPiece, kDownloadPiece)
                                                                  : QByteArray();
    // A fresh random id of 32 hex digits, so the boundary is practically certain not to occur in
    // the file's bytes.
    const QByteArray boundary = QUuid::createUuid().toByteArray(QUuid::Id128);
    const QByteArray meta = QJsonDocument(QJsonObject{{QStringLiteral("docid"), e->docid},
                                                      {QStringLiteral("sn"), sn},
                                                      {QStringLiteral("length"), qint64(piece.size())}})
                                .toJson(QJsonDocument::Compact);
    return Reply{200, twoParts(boundary, piece, meta), "multipart/mixed; boundary=" + boundary};
}

// "file" / "upload": multipart/form-data, the content then {"docid", "name",
// "ondup", "length"}. A folder's docid creates "name" in it; a file's
// replaces its content.
Reply fileUpload(CallContext& c) {
    const QByteArray boundary = boundaryOf(c.request.header("Content-Type"));
    if (boundary.isEmpty()) return Reply::error(kBadArgument, QStringLiteral("not multipart"));
    const QByteArray& raw = c.request.rawBody;
    const QByteArray open = "--" + boundary + "\r\n\r\n";
    const QByteArray separator = "\r\n--" + boundary + "\r\n\r\n";
    const QByteArray close = "\r\n--" + boundary + "--";
    // Searched from the end because the content may itself contain these bytes, while the JSON
    // part comes last.
    const qsizetype split = raw.lastIndexOf(separator);
    // The last two tests keep the markers from overlapping and also catch a split of -1. With
    // boundary "b" and content "hi", open takes 7 bytes, so split is 9 and the JSON starts at 18.
    // Empty content is allowed: split then equals open.size().
    if (!raw.startsWith(open) || !raw.endsWith(close) || split < open.size() ||
        split + separator.size() > raw.size() - close.size())
        return Reply::error(kBadArgument, QStringLiteral("malformed multipart body"));
    const QByteArray content = raw.mid(open.size(), split - open.size());
    const qsizetype jsonAt = split + separator.size();
    const QJsonDocument doc = QJsonDocument::fromJson(raw.mid(jsonAt, raw.size() - close.size() - jsonAt));
    if (!doc.isObject()) return Reply::error(kBadArgument, QStringLiteral("no JSON part"));
    const QJsonObject meta = doc.object();
    // "length" is required, since a missing one becomes -1 and matches no size.
    if (meta.value(QStringLiteral("length")).toInteger(-1) != content.size())
        return Reply::error(kBadArgument, QStringLiteral("length does not match the content"));

    const QString docid = meta.value(QStringLiteral("docid")).toString();
    const Entry* target = c.state.entry(docid);
    if (!target) return Reply::error(kNoSuchItem, QStringLiteral("no such item"));
    if (!target->isDir) {
        // A lock held by the caller does not stop the upload; one held by somebody else does.
        if (!target->lockerId.isEmpty() && target->lockerId != userIdOf(c)) return lockedReply(c.state, *target);
        c.state.updateFile(docid, content);
        // Looked up again after the update, so the reply describes the new state without relying
        // on the older pointer.
        return Reply::json(describe(*c.state.entry(docid), userIdOf(c)));
    }
    QString name = meta.value(QStringLiteral("name")).toString();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return Reply::error(kBadArgument, QStringLiteral("bad name"));
    // A missing "ondup" becomes 0, which matches neither choice, so a taken name is refused.
    const int ondup = meta.value(QStringLiteral("ondup")).toInt(0);
    if (const Entry* taken = c.state.childNamed(docid, name)) {
        // The existing file keeps its docid. A folder of that name is never replaced and falls
        // through to the "name taken" error. The id is copied first because the pointer may not
        // outlive the update.
        if (ondup == kReplace && !taken->isDir) {
            const QString id = taken->docid;
            c.state.updateFile(id, content);
            return Reply::json(describe(*c.state.entry(id), userIdOf(c)));
        }
        if (ondup != kRename) return Reply::error(kNameTaken, QStringLiteral("name taken"));
        name = c.state.freeName(docid, name, true);
    }
    const QString id = c.state.addFile(docid, name, content);
    return Reply::json(describe(*c.state.entry(id), userIdOf(c)));
}

}  // namespace

void registerMultipartHandlers(DocServer& s) {
    // Both calls are registered without the false that would lift the token requirement.
    s.setHandler(QStringLiteral("file"), QStringLiteral("download"), fileDownload);
    s.setHandler(QStringLiteral("file"), QStringLiteral("upload"), fileUpload);
}

}  // namespace zt::docserver
