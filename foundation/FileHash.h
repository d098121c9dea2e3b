#pragma once
// Digests of whole files as the server expects them: upper-case hexadecimal,
// read as a stream in 4096-byte pieces. The instant upload sends the MD5 and
// the CRC-32 of a file.

#include <QString>
#include <cstddef>
#include <functional>
#include <optional>

namespace zt {

// One algorithm's running state, reached through its three functions.
struct HashComputationContext {
    std::function<void()> init;
    std::function<void(const char* bytes, std::size_t count)> update;
    std::function<void(unsigned char* digestOut)> final;  // writes digestLength bytes
    std::size_t digestLength = 0;
};

class FileHash {
public:
    // The digest of the file's contents, or none when the path is empty, a
    // folder, missing or unreadable, or a read fails part way.
    static std::optional<QString> hashOfFileAtPath(const QString& path, const HashComputationContext& context);

    static std::optional<QString> md5HashOfFileAtPath(const QString& path);
    static std::optional<QString> sha1HashOfFileAtPath(const QString& path);
    static std::optional<QString> sha512HashOfFileAtPath(const QString& path);
    // Eight digits, leading zeros kept; "00000000" for an empty file.
    static std::optional<QString> crc32HashOfFileAtPath(const QString& path);

    // Size of the pieces a file is read in.
    static constexpr std::size_t kReadPieceSize = 4096;
};

}  // namespace zt
