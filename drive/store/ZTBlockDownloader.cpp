/*
 * Fetches a byte span of a document from storage and stores it in the cache item. download builds
 * a ranged request from the authorization map, sends it, and sorts the answer into one of three
 * cases: the whole object, a shorter part than asked, or an answer that checkAnswer must accept in
 * full. Accepted bytes go through writeAtWithoutOverwriting, so an answer cannot replace blocks
 * already present. Short answers repeat the loop with the remaining span, up to a fixed number of
 * answers.
 */
#include "drive/store/ZTBlockDownloader.h"

#include "foundation/NSError+Message.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace zt {

const QString ZTBlockDownloader::kHTTPStatusKey = QStringLiteral("httpStatus");

namespace {

Error storageError(const QString& why, int httpStatus = 0) {
    Error e = Error::withTexts(kPOSIXErrorDomain, EIO, QStringLiteral("block cache: storage answer: ") + why);
    // The status goes in only when there is one, so a reader of userInfo can tell a missing key
    // from an HTTP answer.
    if (httpStatus) e.userInfo().insert(ZTBlockDownloader::kHTTPStatusKey, httpStatus);
    return e;
}

// Both ends are inclusive, as in the header: "bytes 0-99/500" gives first 0, last 99 and total
// 500, a range of 100 bytes.
struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;  // -1 for "*"
};

std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    // At most 18 digits are accepted per number, so toLongLong cannot overflow. The order of first
    // and last is not checked here; the callers compare them with what they asked for.
    static const QRegularExpression re(QStringLiteral(R"(^\s*bytes\s+(\d{1,18})-(\d{1,18})/(\d{1,18}|\*)\s*$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(value));
    if (!m.hasMatch()) return std::nullopt;
    ContentRange r;
    r.first = m.captured(1).toLongLong();
    r.last = m.captured(2).toLongLong();
    r.total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong();
    return r;
}

}  // namespace

std::optional<net::Request> ZTBlockDownloader::storageRequest(const QVariantMap& auth, const ZTByteSpan& span,
                                                              Error* error) {
    const QString method = auth.value(QStringLiteral("Method")).toString();
    const QString url = auth.value(QStringLiteral("URL")).toString();
    if (method.isEmpty() || url.isEmpty()) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO,
                                         QStringLiteral("block cache: download authorization without method or URL")));
        return std::nullopt;
    }
    net::Request request;
    request.method = method.toLatin1();
    request.url = url;
    for (auto it = auth.cbegin(); it != auth.cend(); ++it) {
        // These two entries describe the request itself; the remaining ones are sent as headers
        // under their own names.
        if (it.key() == QLatin1String("Method") || it.key() == QLatin1String("URL")) continue;
        // The range is ours to set.
        if (it.key().compare(QLatin1String("Range"), Qt::CaseInsensitive) == 0) continue;
        request.headers.append({it.key().toUtf8(), it.value().toString().toUtf8()});
    }
    request.range = net::ByteRange{span.offset, span.length};
    request.totalTimeout = kStorageTimeout;
    return request;
}

Error ZTBlockDownloader::checkAnswer(const net::Response& response, const ZTByteSpan& span, qint64 documentSize) {
    const int status = response.status;
    if (status == 206) {
        const QByteArray header = response.header("Content-Range");
        const std::optional<ContentRange> range = parseContentRange(header);
        if (!range) return storageError(QStringLiteral("206 without a usable Content-Range"), status);
        // The body will be written at the position that was asked for, so a range starting or
        // ending elsewhere would put wrong bytes into the cache.
        if (range->first != span.offset || range->last != span.last())
            return storageError(QStringLiteral("206 for bytes %1-%2, asked for %3-%4")
                                    .arg(range->first)
                                    .arg(range->last)
                                    .arg(span.offset)
                                    .arg(span.last()),
                                status);
        // A different total means storage holds another version or size of the object than the
        // item describes. An unknown total ("*") is let through.
        if (range->total >= 0 && range->total != documentSize)
            return storageError(QStringLiteral("object of %1 bytes, document of %2").arg(range->total).arg(documentSize),
                                status);
        // Content-Range states what was meant to be sent; the body is measured too, so a truncated
        // transfer is not taken as whole.
        if (response.body.size() != span.length)
            return storageError(
                QStringLiteral("%1 bytes received of %2").arg(response.body.size()).arg(span.length), status);
        return {};
    }
    if (status == 200) {
        // A store that ignores Range answers the whole object: usable only
        // when the whole document was asked for.
        if (span.offset == 0 && span.length == documentSize && response.body.size() == documentSize) return {};
        return storageError(QStringLiteral("200 with %1 bytes to a ranged request").arg(response.body.size()), status);
    }
    if (status >= 400) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
        // Storage may explain a failure in a JSON body. A nonzero errcode becomes an error of the
        // server domain, without the HTTP status; other bodies, including an errcode of 0, are
        // reported by status alone.
        if (parseError.error == QJsonParseError::NoError && doc.isObject() && doc.object().contains(QLatin1String("errcode"))) {
            const qint64 code = doc.object().value(QLatin1String("errcode")).toInteger();
            if (code != 0) return Error(ServerErrorDomain, code);
        }
        return storageError(QStringLiteral("HTTP %1").arg(status), status);
    }
    return storageError(QStringLiteral("unexpected HTTP %1").arg(status), status);
}

Error ZTBlockDownloader::download(const QVariantMap& auth, const ZTByteSpan& span, ZTBlockCacheItem& item,
                                  bool* complete) {
    if (complete) *complete = false;
    if (span.isEmpty()) {
        if (complete) *complete = item.isComplete();
        return {};
    }
    // wanted shrinks from the front as short answers arrive, while its end stays that of span.
    ZTByteSpan wanted = span;
    for (int answers = 1;; ++answers) {
        Error error;
        const std::optional<net::Request> request = storageRequest(auth, wanted, &error);
        if (!request) return error;
        const net::Result result = net::send(*request);
        if (!result.ok()) return result.error;
        const net::Response& response = result.response;
        // Tested before checkAnswer, which would refuse a 200 when only a part of the document was
        // asked for.
        if (response.status == 200 && response.body.size() == item.documentSize()) {
            // Storage that ignores Range sends the whole object: each byte goes
            // where it belongs, into the blocks still missing only.
            return item.writeAtWithoutOverwriting(0, response.body, complete);
        }
        if (const std::optional<qint64> next = shortAnswerEnd(response, wanted, item.documentSize())) {
            // A shorter part than asked, where its Content-Range says: kept,
            // and the rest asked for from the first block it did not fill.
            if (Error e = item.writeAtWithoutOverwriting(wanted.offset, response.body, complete)) return e;
            // The next request starts at a block boundary because a partly filled block was not
            // written. If blocks are 64 KiB, asking for bytes 0-262143 and getting 0-99999 fills
            // block 0, and the next request covers 65536-262143.
            const qint64 from = ZTBlockGeometry::blockStart(ZTBlockGeometry::blockOf(*next));
            // An answer too short to fill a block leaves wanted unchanged, so without this limit
            // the loop could repeat the same request forever. The check follows the write, so what
            // did arrive is kept.
            if (answers >= kMaxShortAnswers)
                return storageError(QStringLiteral("still %1 bytes short after %2 answers").arg(wanted.end() - *next).arg(answers),
                                    response.status);
            wanted = ZTByteSpan{from, wanted.end() - from};
            continue;
        }
        if (Error e = checkAnswer(response, wanted, item.documentSize())) return e;
        return item.writeAtWithoutOverwriting(wanted.offset, response.body, complete);
    }
}

// Gives the offset just past the bytes of a usable short answer, or nothing, in which case
// download leaves the verdict to checkAnswer. Asked for bytes 0-99, an answer of 0-59 with a body
// of 60 bytes gives 60.
std::optional<qint64> ZTBlockDownloader::shortAnswerEnd(const net::Response& response, const ZTByteSpan& span,
                                                        qint64 documentSize) {
    if (response.status != 206) return std::nullopt;
    const std::optional<ContentRange> range = parseContentRange(response.header("Content-Range"));
    // The part must begin where the request did and end before its last byte. A reversed range is
    // refused, and one that reaches the requested end is not short.
    if (!range || range->first != span.offset || range->last < range->first || range->last >= span.last())
        return std::nullopt;
    if (range->total >= 0 && range->total != documentSize) return std::nullopt;
    if (response.body.size() != range->last - range->first + 1) return std::nullopt;
    return range->last + 1;
}

}  // namespace zt
