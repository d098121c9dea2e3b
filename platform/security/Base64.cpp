/*
 * Turns bytes into Base64 text and back with Qt's converters; decoding first strips white space
 * and checks the length.
 */
#include "platform/security/Base64.h"

namespace zt::security {

QByteArray base64Encode(const QByteArray& bytes) {
    return bytes.toBase64();
}

// Empty or all-blank text passes both checks and gives an empty array, not none. "QUJD\nREVG" is
// compacted to eight characters and gives "ABCDEF".
std::optional<QByteArray> base64Decode(const QByteArray& text) {
    QByteArray compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
        compact.append(c);
    }
    // Padding must complete the last quantum; "abc" or "ab=" are refused.
    if (compact.size() % 4 != 0) return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(compact, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace zt::security
