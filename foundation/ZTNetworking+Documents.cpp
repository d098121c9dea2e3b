// The document calls of the REST client: entry documents and quota, files,
// folders and locks.
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "foundation/Common.h"
#include "foundation/ZTApiManager.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"
#include "platform/net/NetError.h"

#include <QJsonDocument>

using zt::Error;
namespace net = zt::net;

namespace {

// Counts as 6 characters for the prefix plus 32 digits, 38 in all; getDocType() cuts ids to this
// length.
constexpr qsizetype kEntryDocidLength = 38;  // "gns://" and 32 hex digits: the top entry's id
constexpr int kOndupNewFolder = 1;           // a taken name is refused
constexpr int kOndupRename = 2;              // the server picks a free name
constexpr int kOndupReplace = 3;             // the uploads: the file of that name is replaced
constexpr int kUploadBoundaryLength = 16;

const QString kEntrydoc = QStringLiteral("entrydoc2");
const QString kFile = QStringLiteral("file");
const QString kDir = QStringLiteral("dir");
const QString kAutolock = QStringLiteral("autolock");
const QString kDocid = QStringLiteral("docid");
const QString kName = QStringLiteral("name");

// Brings a name to composed form: "e" followed by a combining acute accent becomes the single
// character U+00E9. The same visible name then goes out as the same bytes, whichever form the
// caller had.
QString nfc(const QString& name) { return name.normalized(QString::NormalizationForm_C); }

QByteArray compact(const QVariantMap& body) { return ZTNetworking::bodyData(body, ZTNetworking::BodyForm::Compact); }

// The platform's no-network alert, queued; the caller goes on at once.
void alertWhenOffline(const Error& error) {
    // Other network errors, such as a timeout, raise no alert here.
    if (zt::net::isNetError(error) && error.code() == zt::net::kErrorNotConnectedToInternet)
        zt::presentAlert(zt::AlertRequest::systemAlert(error));
}

}  // namespace

// Accepts a JSON object only. An array, and bytes that do not parse, an empty body among them,
// give none and a reason that tells the two cases apart. *jsonError is written only on failure, so
// callers start with a null Error.
std::optional<QVariantMap> ZTNetworking::jsonObjectOf(const QByteArray& bytes, Error* jsonError) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) return doc.object().toVariantMap();
    const QString reason = err.error != QJsonParseError::NoError
                               ? QStringLiteral("The answer is not JSON (%1 at offset %2).").arg(err.errorString()).arg(err.offset)
                               : QStringLiteral("The answer is not a JSON object.");
    zt::setError(jsonError, Error::withTexts(kJSONErrorDomain, kJSONErrorCode, reason));
    return std::nullopt;
}

// For calls whose caller needs no cause: a transport failure and an unreadable answer both give
// none. An answer that came with an error is parsed and returned like any other, so the caller
// must check for the keys it needs. hasBody false sends no body at all, not an empty dictionary.
std::optional<QVariantMap> ZTNetworking::parsedCall(const QString& service, const QString& method,
                                                    const QVariantMap& body, BodyForm form, bool hasBody) {
    Error ignored;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(service, method), hasBody ? std::optional(bodyData(body, form)) : std::nullopt, &ignored);
    if (!answer) return std::nullopt;
    return jsonObjectOf(*answer);
}

// Returns the parsed answer even when the call failed, so a result alone is no proof of success;
// the error decides. With onlyOnFailure true, a success leaves *error as the caller passed it;
// with false, a success writes a null error over it.
std::optional<QVariantMap> ZTNetworking::parsedErrorCall(const QString& url, const std::optional<QByteArray>& body,
                                                         Error* error, bool onlyOnFailure) {
    Error e;
    const std::optional<QByteArray> answer = postWithURL(url, body, &e);
    std::optional<QVariantMap> parsed;
    if (answer) {
        Error jsonError;
        parsed = jsonObjectOf(*answer, &jsonError);
        // The call's own error has priority. The JSON error is used only when the call succeeded
        // but its answer cannot be read.
        if (e.isNull() && !parsed) e = jsonError;
    }
    if (!onlyOnFailure || !e.isNull()) zt::setError(error, e);
    return parsed;
}

// ---- "entrydoc2" ----

std::optional<QByteArray> ZTNetworking::requestEntries(Error* error) {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(kEntrydoc, QStringLiteral("get")), compact({{QStringLiteral("doctype"), 0}}), &e);
    // Returns the raw bytes without parsing them, so a caller has to expect content that is not
    // JSON.
    if (answer && e.isNull()) {
        zt::setError(error, Error());
        return answer;
    }
    // The session handling gets the original error, while the caller gets the one made for the
    // list. Passing on the converted error here could hide the code that the session handling
    // looks at.
    presentSessionError(e, SessionCall::Entries);
    zt::setError(error, ErrorMessage::errorForErrorList(e));
    return std::nullopt;
}

std::optional<QVariantMap> ZTNetworking::getInfoByDocType(const QVariant& docType) {
    return parsedCall(kEntrydoc, QStringLiteral("get"), {{QStringLiteral("doctype"), docType}}, BodyForm::Compact);
}

std::optional<QVariantMap> ZTNetworking::getDocType(const QString& docid) {
    // The type is that of the top entry, so the id of a nested document is cut to its first 38
    // characters. A shorter id passes unchanged.
    return parsedCall(kEntrydoc, QStringLiteral("getdocinfo"), {{kDocid, docid.left(kEntryDocidLength)}},
                      BodyForm::Compact);
}

std::optional<QVariantMap> ZTNetworking::requestQuota() {
    // Without a session no request goes out, and the result looks the same as a failed call.
    if (!globeInfo_.isLogin()) return std::nullopt;
    return parsedCall(kEntrydoc, QStringLiteral("getuserquota"), {}, BodyForm::Compact, false);
}

// ---- "file" ----

std::optional<QVariantMap> ZTNetworking::getPathByDocID(const QString& docid) {
    return parsedCall(kFile, QStringLiteral("convertpath"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getFileAttribute(const QString& docid) {
    return parsedCall(kFile, QStringLiteral("attribute"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getFileMetadata(const QString& docid) {
    return parsedCall(kFile, QStringLiteral("metadata"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

// Parses on its own because the answer may be an array, which jsonObjectOf() refuses. The result
// holds a list for an array and a map for an object, so the caller must check which one it got.
std::optional<QVariant> ZTNetworking::getFileVersion(const QString& docid) {
    Error ignored;
    const std::optional<QByteArray> answer = postWithURL1(
        spliceURL(kFile, QStringLiteral("revisions")), bodyData({{kDocid, docid}}, BodyForm::IndentedSorted), &ignored);
    if (!answer) return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*answer, &err);
    if (err.error != QJsonParseError::NoError) return std::nullopt;
    if (doc.isArray()) return QVariant(doc.array().toVariantList());
    return QVariant(doc.object().toVariantMap());
}

std::optional<QVariantMap> ZTNetworking::restorFileVersion(const QString& docid, const QString& rev, Error* error) {
    return parsedErrorCall(spliceURL(kFile, QStringLiteral("restorerevision")),
                           bodyData({{kDocid, docid}, {QStringLiteral("rev"), rev}}, BodyForm::IndentedSorted), error,
                           true);
}

std::optional<QVariantMap> ZTNetworking::getFileSuggestName(const QString& parentDocid, const QString& name) {
    // The name is composed before sending, so the server compares it in the same form as the names
    // sent by the rename and folder calls.
    return parsedCall(kFile, QStringLiteral("getsuggestname"), {{kDocid, parentDocid}, {kName, nfc(name)}},
                      BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getInfoByPath(const QString& namePath, Error* error) {
    Error e;
    const std::optional<QByteArray> answer = postWithURL(
        spliceURL(kFile, QStringLiteral("getinfobypath")), compact({{QStringLiteral("namepath"), namePath}}), &e);
    if (!answer) {
        alertWhenOffline(e);
        return std::nullopt;
    }
    Error jsonError;
    std::optional<QVariantMap> parsed = jsonObjectOf(*answer, &jsonError);
    // A failed call keeps its own error even when its body cannot be parsed; after a readable
    // success a null error is written.
    zt::setError(error, e.isNull() && !parsed ? jsonError : e);
    return parsed;
}

// The same request as getInfoByPath(), but the path is composed first and no error is given out. A
// caller sees a failure only as an empty result, and the offline case also as an alert.
std::optional<QVariantMap> ZTNetworking::getInfoByPath1(const QString& namePath) {
    Error e;
    const std::optional<QByteArray> answer = postWithURL(
        spliceURL(kFile, QStringLiteral("getinfobypath")), compact({{QStringLiteral("namepath"), nfc(namePath)}}), &e);
    if (!answer) {
        alertWhenOffline(e);
        return std::nullopt;
    }
    return jsonObjectOf(*answer);
}

bool ZTNetworking::requestRemoveFileWithDocID(const QString& docid, Error* error) {
    return postForYesNo(spliceURL(kFile, QStringLiteral("delete")), compact({{kDocid, docid}}), error);
}

bool ZTNetworking::requestRenameFileWithDocID(const QString& docid, const QString& newName, Error* error) {
    // With this "ondup" value a taken name is no failure: the server picks another. The file may
    // therefore end up under a name other than newName, and the yes or no returned here does not
    // tell which.
    return postForYesNo(spliceURL(kFile, QStringLiteral("rename")),
                        compact({{kDocid, docid}, {kName, nfc(newName)}, {QStringLiteral("ondup"), kOndupRename}}),
                        error);
}

std::optional<QVariantMap> ZTNetworking::moveFileWithDocID(const QString& docid, const QString& destParentDocid,
                                                           Error* error) {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(kFile, QStringLiteral("move")),
                    compact({{kDocid, docid}, {QStringLiteral("destparent"), destParentDocid}}), &e);
    std::optional<QVariantMap> parsed;
    // Parsed only after a successful call, so a failure returns none even if it brought a body.
    // moveDirWithDocID() differs: it returns that body together with the error.
    if (answer && e.isNull()) parsed = jsonObjectOf(*answer, &e);
    zt::setError(error, e);
    return parsed;
}

// Reads one range of a file. The parameters are the size first and then the offset, both qint64,
// so swapped arguments compile without a warning.
std::optional<QByteArray> ZTNetworking::requestFileDataWithDocID(const QString& docid, qint64 size, qint64 offset) {
    Error ignored;
    return postWithURL(spliceURL(kFile, QStringLiteral("read")),
                       bodyData({{kDocid, docid}, {QStringLiteral("offset"), offset}, {QStringLiteral("length"), size}},
                                BodyForm::IndentedSorted),
                       &ignored);
}

// Fetches a whole file part by part, asking for sn 0, 1, 2 and so on until totalSize bytes are
// there. For 10 bytes sent as parts of 6 and 4, sn 0 leaves 6, sn 1 makes 10 and the loop ends.
// Any failing part discards what was collected: the result is the complete content or none.
std::optional<QByteArray> ZTNetworking::requestFileDataWithDocID(const QString& docid, qint64 totalSize) {
    // A size of zero also gives none, so a caller has to treat an empty file itself and not as a
    // failed download.
    if (totalSize <= 0) return std::nullopt;
    QByteArray content;
    // Each round must add bytes, so the loop ends after totalSize rounds at most.
    for (qint64 sn = 0; content.size() < totalSize; ++sn) {
        // The URL is spliced anew for each part, so no part depends on the URL of the one before.
        net::Request request;
        request.method = "POST";
        request.url = spliceURL(kFile, QStringLiteral("download"));
        request.body = bodyData({{kDocid, docid}, {QStringLiteral("sn"), sn}}, BodyForm::IndentedSorted);
        const net::Result result = net::send(request);
        if (!result.ok()) return std::nullopt;
        const QByteArray type = result.response.header("Content-Type");
        // The boundary separates the parts of the body, so without it the content cannot be found.
        const qsizetype at = type.indexOf("boundary=");
        if (at < 0) return std::nullopt;
        // 9 is the length of "boundary=". From boundary="ab"; x=1 this takes "ab"; x=1, the cut at
        // the semicolon leaves "ab" in quotes, and the step after the trim removes the quotes.
        QByteArray boundary = type.mid(at + 9);
        if (const qsizetype end = boundary.indexOf(';'); end >= 0) boundary.truncate(end);
        boundary = boundary.trimmed();
        // The size check keeps a lone quote character, which both starts and ends with a quote,
        // from being taken for a quoted pair and cut to a negative length.
        if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"'))
            boundary = boundary.mid(1, boundary.size() - 2);
        // An empty boundary would leave just "--" to search for, which file content can easily
        // contain.
        if (boundary.isEmpty()) return std::nullopt;
        const QByteArray part = zt::Common::getDataWithBoundary(QStringLiteral("--") + QString::fromUtf8(boundary),
                                                                result.response.body);
        // The first two bytes of a part are not content and are dropped below. A part of two bytes
        // or fewer would add nothing, and the loop would ask for further parts without getting
        // nearer to its end.
        if (part.size() <= 2) {
            zt::log::line(QStringLiteral("file download: part %1 holds no data").arg(sn));
            return std::nullopt;
        }
        content.append(part.mid(2));
    }
    // The loop stops at totalSize or beyond it. More bytes than expected mean that the content
    // does not fit the size the caller knows, so it is refused and not cut to length.
    if (content.size() > totalSize) {
        zt::log::line(QStringLiteral("file download: %1 bytes arrived for a file of %2").arg(content.size()).arg(totalSize));
        return std::nullopt;
    }
    return content;
}

namespace {

// The body of "file"/"upload": two parts without headers, the content and the JSON.
QByteArray uploadBody(const QByteArray& boundary, const QByteArray& contents, const QByteArray& json) {
    // The empty line after each boundary ends a header section without entries. With boundary B,
    // content hi and JSON {}, the lines are --B, empty, hi, --B, empty, {}, --B--. The content
    // comes first and the JSON second, and the line break before a boundary belongs to the
    // boundary, not to the content.
    return "--" + boundary + "\r\n\r\n" + contents + "\r\n--" + boundary + "\r\n\r\n" + json + "\r\n--" + boundary +
           "--";
}

}  // namespace

// Returns the raw answer once the transfer is ok. That does not say that the server accepted the
// file: requestCreateFileWithParentDocID() looks for an "errcode" in the answer for this reason.
std::optional<QByteArray> ZTNetworking::uploadCall(const QByteArray& contents, const QByteArray& json,
                                                   Error* error) {
    // Drawn anew for each upload, and used for both the header and the body; if the two differed,
    // the server could not split the parts.
    const QByteArray boundary = ZTApiManager::randomBoundaryWithLength(kUploadBoundaryLength).toLatin1();
    net::Request request;
    request.method = "POST";
    request.url = spliceURL(kFile, QStringLiteral("upload"));
    request.headers.append({"Content-Type", "multipart/form-data;boundary=" + boundary});
    request.body = uploadBody(boundary, contents, json);
    const net::Result result = net::send(request);
    if (!result.ok()) {
        zt::setError(error, result.error);
        return std::nullopt;
    }
    zt::setError(error, Error());
    return result.response.body;
}

std::optional<QByteArray> ZTNetworking::requestCreateFileWithParentDocID(const QString& parentDocid,
                                                                         const QString& name, Error* error) {
    Error e;
    // A new file is made by uploading no bytes with "length" 0. With this "ondup" value, an
    // existing file of that name is replaced by the empty one.
    const std::optional<QByteArray> answer = uploadCall(
        {},
        bodyData({{kDocid, parentDocid}, {kName, name}, {QStringLiteral("ondup"), kOndupReplace}, {QStringLiteral("length"), 0}},
                 BodyForm::IndentedSorted),
        &e);
    if (answer) {
        // The server can describe a failure in the body of a transfer that went through. Only an
        // object with "errcode" counts as one; an answer of another shape leaves the error null.
        const QJsonDocument doc = QJsonDocument::fromJson(*answer);
        if (doc.isObject() && doc.object().contains(QStringLiteral("errcode"))) {
            const QJsonObject failure = doc.object();
            QVariantMap info;
            const QJsonValue errmsg = failure.value(QStringLiteral("errmsg"));
            // Without a message the description is left out of the error, not set to empty text.
            if (!errmsg.isUndefined() && !errmsg.isNull()) info.insert(zt::kLocalizedDescriptionKey, errmsg.toVariant().toString());
            // Going through a variant accepts the code as a number or as numeric text.
            e = Error(ServerErrorDomain, failure.value(QStringLiteral("errcode")).toVariant().toLongLong(), info);
        }
    }
    zt::setError(error, e);
    // The answer is returned even when it describes a failure, so the caller must look at *error
    // before using it.
    return answer;
}

std::optional<QByteArray> ZTNetworking::requestUploadFileWithDocID(const QString& docid, const QByteArray& contents) {
    // "length" is taken from the bytes themselves, so it matches the content part. The cause of a
    // failure is not given out: none is its only sign.
    return uploadCall(contents,
                      compact({{kDocid, docid}, {QStringLiteral("ondup"), kOndupReplace},
                               {QStringLiteral("length"), qint64(contents.size())}}),
                      nullptr);
}

// ---- "dir" ----

std::optional<QByteArray> ZTNetworking::requestDirectoryListWithDocID(const QString& docid, bool needAttr,
                                                                      Error* error) {
    Error e;
    const std::optional<QByteArray> answer = postWithURL(
        spliceURL(kDir, QStringLiteral("list")), compact({{kDocid, docid}, {QStringLiteral("attr"), needAttr}}), &e);
    // Written before the session handling runs, and after success too, when it resets an earlier
    // error to null.
    zt::setError(error, e);
    if (answer && e.isNull()) return answer;
    // Reached also when an answer came together with an error. Its body is dropped, so a listing
    // that is returned always belongs to a call without error.
    presentSessionError(e, SessionCall::DirectoryList);
    return std::nullopt;
}

std::optional<QVariantMap> ZTNetworking::getDirAttribute(const QString& docid) {
    return parsedCall(kDir, QStringLiteral("attribute"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getDirSize(const QString& docid) {
    return parsedCall(kDir, QStringLiteral("size"), {{kDocid, docid}, {QStringLiteral("onlyrecycle"), 0}},
                      BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getDirSuggestName(const QString& parentDocid, const QString& name) {
    return parsedCall(kDir, QStringLiteral("getsuggestname"), {{kDocid, parentDocid}, {kName, nfc(name)}},
                      BodyForm::IndentedSorted);
}

std::optional<QByteArray> ZTNetworking::requestCreateDirWithParentDocID(const QString& parentDocid,
                                                                        const QString& name, Error* error) {
    // The default is to refuse a taken name, so the caller gets an error and not a folder under
    // another name.
    return requestCreateDirWithParentDocID(parentDocid, name, kOndupNewFolder, error);
}

std::optional<QByteArray> ZTNetworking::requestCreateDirWithParentDocID(const QString& parentDocid,
                                                                        const QString& name, int ondup,
                                                                        Error* error) {
    Error e;
    std::optional<QByteArray> answer =
        postWithURL(spliceURL(kDir, QStringLiteral("create")),
                    compact({{kDocid, parentDocid}, {kName, nfc(name)}, {QStringLiteral("ondup"), ondup}}), &e);
    // The answer is returned unparsed and may come with an error, so *error decides whether the
    // folder was made. The "ondup" value is passed on without a check.
    zt::setError(error, e);
    return answer;
}

bool ZTNetworking::requestRemoveDirWithDocID(const QString& docid, Error* error) {
    return postForYesNo(spliceURL(kDir, QStringLiteral("delete")), compact({{kDocid, docid}}), error);
}

bool ZTNetworking::requestRenameDirWithDocID(const QString& docid, const QString& newName, Error* error) {
    // As with files, the server may pick another free name, and the return value does not show it.
    return postForYesNo(spliceURL(kDir, QStringLiteral("rename")),
                        compact({{kDocid, docid}, {kName, nfc(newName)}, {QStringLiteral("ondup"), kOndupRename}}),
                        error);
}

std::optional<QVariantMap> ZTNetworking::moveDirWithDocID(const QString& docid, const QString& destParentDocid,
                                                          Error* error) {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(kDir, QStringLiteral("move")),
                    compact({{kDocid, docid}, {QStringLiteral("destparent"), destParentDocid}}), &e);
    std::optional<QVariantMap> parsed;
    if (answer) {
        Error jsonError;
        parsed = jsonObjectOf(*answer, &jsonError);
        // Fills in the JSON error only where the call reported none, so a server error is not
        // hidden by an unreadable body.
        if (!parsed && e.isNull()) e = jsonError;
    }
    zt::setError(error, e);
    return parsed;
}

// ---- "autolock" ----

std::optional<QVariantMap> ZTNetworking::getFileLockInfo(const QString& docid) {
    return parsedCall(kAutolock, QStringLiteral("getlockinfo"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::requestLockFileWithDocID(const QString& docid, bool force, Error* error) {
    // *error is written after success as well. The parsed answer is returned even when the lock is
    // refused, so a caller has to check the error and not just the result.
    return parsedErrorCall(
        spliceURL(kAutolock, QStringLiteral("trylock")),
        compact({{kDocid, docid}, {QStringLiteral("expiretime"), -1}, {QStringLiteral("force"), force}}), error, false);
}

bool ZTNetworking::requestUnLockFileWithDocID(const QString& docid, Error* error) {
    return postForYesNo(spliceURL(kAutolock, QStringLiteral("unlock")), compact({{kDocid, docid}}), error);
}

std::optional<QVariantMap> ZTNetworking::requestGetDirLockInfoWithDocID(const QString& docid, Error* error) {
    return parsedErrorCall(spliceURL(kAutolock, QStringLiteral("getdirlockinfo")), compact({{kDocid, docid}}), error,
                           false);
}

std::optional<QVariantMap> ZTNetworking::requestRefreshLockFile(const QVariantList& lockInfos, Error* error) {
    // Sends the whole list in one request, so there is one error for all the locks and none for
    // each.
    return parsedErrorCall(spliceURL(kAutolock, QStringLiteral("refresh")),
                           compact({{QStringLiteral("lockinfos"), lockInfos}}), error, false);
}

// ---- without a request of their own ----

std::optional<QString> ZTNetworking::getDocTypePath(qint64 docType) {
    // Types 2 and 6 share one folder, so the type cannot be told back from the folder name. The
    // ".localized" ending lets the Finder show a translated name, so it must stay part of the
    // path.
    switch (docType) {
    case 1: return QStringLiteral("MyDocuments.localized");
    case 2:
    case 6: return QStringLiteral("GroupDocuments.localized");
    case 3: return QStringLiteral("Libraries.localized");
    case 4: return QStringLiteral("SharedDocuments.localized");
    case 5: return QStringLiteral("ArchiveLibraries.localized");
    default: return std::nullopt;
    }
}

// Joins two answers into a local path: the type of the top entry gives the first folder, the
// server's "namepath" gives the rest. Type 3 with namepath Lib/a.txt becomes
// /Libraries.localized/Lib/a.txt.
std::optional<QString> ZTNetworking::convertDisplayPathByDocID(const QString& docid) {
    const std::optional<QVariantMap> info = getDocType(docid);
    if (!info || !info->contains(QStringLiteral("doctype"))) return std::nullopt;
    // Checked before the second request, so an unknown type costs one call and not two. A type
    // that is no number converts to 0, which has no folder either.
    const std::optional<QString> folder = getDocTypePath(info->value(QStringLiteral("doctype")).toLongLong());
    if (!folder) return std::nullopt;
    const std::optional<QVariantMap> path = getPathByDocID(docid);
    if (!path || !path->contains(QStringLiteral("namepath"))) return std::nullopt;
    QString display = QStringLiteral("/") + *folder;
    // Empty parts are skipped, so a leading or doubled slash in the server's path adds none here.
    // An empty "namepath" gives the folder alone.
    for (const QString& name : path->value(QStringLiteral("namepath")).toString().split(QLatin1Char('/'), Qt::SkipEmptyParts))
        display += QLatin1Char('/') + name;
    return display;
}
