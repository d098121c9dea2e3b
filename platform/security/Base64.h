#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <QByteArray>
#include <optional>

namespace zt::security {

QByteArray base64Encode(const QByteArray& bytes);

// Decodes text made by base64Encode. ASCII white space (line breaks of
// wrapped key material) is ignored; any other character outside the
// alphabet, or bad padding, gives none.
std::optional<QByteArray> base64Decode(const QByteArray& text);

}  // namespace zt::security
