/*
 * One generic routine streams a file through a context of three functions and returns the digest
 * as upper-case hex; the named variants differ only in the algorithm they put into that context.
 * Each of those calls builds its own context, so they share no running state.
 */
#include "foundation/FileHash.h"

#include "platform/security/Digest.h"

#include <QByteArray>
#include <memory>

namespace zt {

namespace {

// The three closures share one digest object, which lives as long as any of them. Copies of a
// context therefore share the state too, and must not hash two files at once.
HashComputationContext contextFor(security::DigestAlgorithm algorithm) {
    auto state = std::make_shared<security::Digest>(algorithm);
    HashComputationContext c;
    c.init = [state] { state->reset(); };
    c.update = [state](const char* p, std::size_t n) { state->update(p, n); };
    c.final = [state](unsigned char* out) { state->finish(out); };
    c.digestLength = state->length();
    return c;
}

std::optional<QString> hashWith(const QString& path, security::DigestAlgorithm algorithm) {
    return FileHash::hashOfFileAtPath(path, contextFor(algorithm));
}

}  // namespace

std::optional<QString> FileHash::hashOfFileAtPath(const QString& path, const HashComputationContext& context) {
    // Calling an empty std::function would throw, so an incomplete context yields none instead.
    if (!context.init || !context.update || !context.final || context.digestLength == 0) return std::nullopt;
    context.init();
    // A failed read returns before final, so no digest of a partial file gets out.
    if (!security::readFileInPieces(path, kReadPieceSize, context.update)) return std::nullopt;
    // final writes exactly digestLength bytes here; each becomes two hex digits, so 4 bytes give
    // 8.
    QByteArray digest(qsizetype(context.digestLength), '\0');
    context.final(reinterpret_cast<unsigned char*>(digest.data()));
    return security::toUpperHex(digest);
}

std::optional<QString> FileHash::md5HashOfFileAtPath(const QString& path) {
    return hashWith(path, security::DigestAlgorithm::MD5);
}

std::optional<QString> FileHash::sha1HashOfFileAtPath(const QString& path) {
    return hashWith(path, security::DigestAlgorithm::SHA1);
}

std::optional<QString> FileHash::sha512HashOfFileAtPath(const QString& path) {
    return hashWith(path, security::DigestAlgorithm::SHA512);
}

std::optional<QString> FileHash::crc32HashOfFileAtPath(const QString& path) {
    return hashWith(path, security::DigestAlgorithm::CRC32);
}

}  // namespace zt
