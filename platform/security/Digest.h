#pragma once
// Message digests (MD5, SHA-1, SHA-512 over OpenSSL EVP) and CRC-32 (zlib),
// of byte blocks and of files read as a stream. Digests are raw bytes; the
// server wants them as upper-case hexadecimal (toUpperHex / the *Hex helpers).

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zt::security {

enum class DigestAlgorithm { MD5, SHA1, SHA512, CRC32 };

// A running digest: feed bytes with update(), then finish() once. reset()
// starts over. Not copyable; one instance per thread at a time.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    DigestAlgorithm algorithm() const { return algorithm_; }
    // Bytes of the finished digest (16, 20, 64 or 4).
    std::size_t length() const { return lengthOf(algorithm_); }
    static std::size_t lengthOf(DigestAlgorithm algorithm);

    void reset();
    void update(const void* bytes, std::size_t count);
    void update(const QByteArray& bytes) { update(bytes.constData(), std::size_t(bytes.size())); }
    // Writes length() bytes to out. CRC-32 is written most significant byte first.
    void finish(unsigned char* out);
    QByteArray finish();

    // The digest of one block of bytes.
    static QByteArray of(DigestAlgorithm algorithm, const QByteArray& bytes);
    static QString hexOf(DigestAlgorithm algorithm, const QByteArray& bytes);

    // The digest of a file's contents, read in one pass with a fixed buffer;
    // none when the path is empty, a folder, missing or unreadable (*error
    // then tells why).
    static std::optional<QByteArray> ofFile(DigestAlgorithm algorithm, const QString& path,
                                            Error* error = nullptr);
    static std::optional<QString> hexOfFile(DigestAlgorithm algorithm, const QString& path,
                                            Error* error = nullptr);

private:
    struct State;
    DigestAlgorithm algorithm_;
    std::unique_ptr<State> state_;
};

// Reads the file at path from start to end in pieces of at most pieceSize
// bytes and hands each to sink. False when the path is empty, names a folder,
// cannot be opened or a read fails (*error then holds the POSIX error); sink
// may have seen some pieces by then.
bool readFileInPieces(const QString& path, std::size_t pieceSize,
                      const std::function<void(const char* bytes, std::size_t count)>& sink,
                      Error* error = nullptr);

// Two upper-case hexadecimal digits per byte ("%02X").
QString toUpperHex(const QByteArray& bytes);

// Shorthands for the digests the server asks for.
inline QString md5Hex(const QByteArray& bytes) { return Digest::hexOf(DigestAlgorithm::MD5, bytes); }
inline QString sha1Hex(const QByteArray& bytes) { return Digest::hexOf(DigestAlgorithm::SHA1, bytes); }
inline QString sha512Hex(const QByteArray& bytes) { return Digest::hexOf(DigestAlgorithm::SHA512, bytes); }
inline QString crc32Hex(const QByteArray& bytes) { return Digest::hexOf(DigestAlgorithm::CRC32, bytes); }

}  // namespace zt::security
