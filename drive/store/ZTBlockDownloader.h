#pragma once
// The ranged download of a document's missing blocks, straight from the
// object storage that the server's download authorization describes.
//
// A GET (or the authorization's method) of the exact span with a "Range"
// header. What is written is what the answer truly carries, at its place: a
// 206 whose Content-Range names the span and whose body has its length; a 200
// with the whole object (storage that ignores Range), written into every
// block still missing; a 206 shorter than asked whose Content-Range starts at
// the span, kept, with the rest asked for again, up to kMaxShortAnswers
// answers. Anything else is an error and nothing is written or marked, so
// zeros of an unfetched block are never taken for content, and only blocks
// an answer covers whole are marked.

#include "drive/store/ZTBlockCacheItem.h"
#include "drive/store/ZTBlockGeometry.h"
#include "platform/core/Error.h"
#include "platform/net/Http.h"

#include <QVariantMap>
#include <chrono>
#include <optional>

namespace zt {

class ZTBlockDownloader {
public:
    // Time one storage request may take as a whole.
    static constexpr std::chrono::seconds kStorageTimeout{300};

    // Answers one call takes for its span when storage sends shorter parts;
    // then the read fails with EIO.
    static constexpr int kMaxShortAnswers = 16;

    // User-info key of errors made from a storage answer: its HTTP status.
    static const QString kHTTPStatusKey;

    // The storage request for span. auth is the dictionary form of the
    // server's auth request: "Method", "URL" and one entry per header line.
    // An authorization without method or URL gives none and sets error.
    static std::optional<net::Request> storageRequest(const QVariantMap& auth, const ZTByteSpan& span,
                                                      Error* error = nullptr);

    // Fetches span of item's document and writes it into item without
    // overwriting present blocks. Errors: the transport error; a storage
    // failure answer with "errcode" becomes that code in ServerErrorDomain;
    // any other refused, partial or misplaced answer is EIO (its status under
    // kHTTPStatusKey). complete: the bitmap holds no "0" any more.
    static Error download(const QVariantMap& auth, const ZTByteSpan& span, ZTBlockCacheItem& item,
                          bool* complete = nullptr);

    // Checks a storage answer to the request for span of a document of
    // documentSize bytes; null when its body is exactly the span's bytes.
    static Error checkAnswer(const net::Response& response, const ZTByteSpan& span, qint64 documentSize);
    // For a 206 that carries a true first part of span (from its start, less
    // than all of it): the document offset after its last byte.
    static std::optional<qint64> shortAnswerEnd(const net::Response& response, const ZTByteSpan& span,
                                                qint64 documentSize);
};

}  // namespace zt
