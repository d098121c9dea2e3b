/*
 * Computes digests behind one interface: zlib's running CRC-32 value, or an OpenSSL context for
 * the other algorithms, both kept in State. The constructor ends in reset(), so an object is ready
 * for update() at once, and finish() writes the result. The block helpers run that cycle on a
 * temporary Digest, and the file helpers feed it from readFileInPieces(). File errors go back to
 * the caller, while a failing OpenSSL call ends the process.
 */
#include "platform/security/Digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zt::security {

namespace {

// zlib's crc32() takes a uInt length; larger blocks are fed in slices.
constexpr std::size_t kCrcSlice = 1u << 30;
// Piece size of Digest::ofFile.
constexpr std::size_t kFilePiece = 64 * 1024;

const EVP_MD* evpFor(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA512: return EVP_sha512();
    case DigestAlgorithm::CRC32: return nullptr;
    }
    return nullptr;
}

// Stops the process because update() and finish() have no way to report an error; going on would
// hand out a wrong digest.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "digest: %s failed\n", what);
    std::abort();
}

}  // namespace

struct Digest::State {
    EVP_MD_CTX* ctx = nullptr;  // null for CRC-32
    uLong crc = 0;
};

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
    if (algorithm_ != DigestAlgorithm::CRC32) {
        state_->ctx = EVP_MD_CTX_new();
        if (!state_->ctx) fatal("EVP_MD_CTX_new");
    }
    reset();
}

Digest::~Digest() {
    if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

Digest::Digest(Digest&&) noexcept = default;

// The context is freed by hand because State has no destructor of its own; a defaulted move would
// drop the old State and leak it. The source is left without a State, so it may then only be
// destroyed or assigned to.
Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
        algorithm_ = other.algorithm_;
        state_ = std::move(other.state_);
    }
    return *this;
}

std::size_t Digest::lengthOf(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::MD5: return 16;
    case DigestAlgorithm::SHA1: return 20;
    case DigestAlgorithm::SHA512: return 64;
    case DigestAlgorithm::CRC32: return 4;
    }
    return 0;
}

void Digest::reset() {
    if (algorithm_ == DigestAlgorithm::CRC32) {
        state_->crc = crc32(0L, Z_NULL, 0);
        return;
    }
    if (EVP_DigestInit_ex(state_->ctx, evpFor(algorithm_), nullptr) != 1) fatal("EVP_DigestInit_ex");
}

void Digest::update(const void* bytes, std::size_t count) {
    if (count == 0) return;
    if (algorithm_ == DigestAlgorithm::CRC32) {
        auto p = static_cast<const Bytef*>(bytes);
        while (count > 0) {
            // A 2.5 GiB block goes in as slices of 1, 1 and 0.5 GiB; the value carried in crc
            // makes the result the same as one pass.
            const std::size_t n = count < kCrcSlice ? count : kCrcSlice;
            state_->crc = crc32(state_->crc, p, uInt(n));
            p += n;
            count -= n;
        }
        return;
    }
    if (EVP_DigestUpdate(state_->ctx, bytes, count) != 1) fatal("EVP_DigestUpdate");
}

void Digest::finish(unsigned char* out) {
    if (algorithm_ == DigestAlgorithm::CRC32) {
        // A CRC of 0x0A0B0C0D gives the bytes 0A 0B 0C 0D, so toUpperHex() prints the number in
        // its usual digit order.
        const quint32 v = quint32(state_->crc);
        out[0] = uchar(v >> 24);
        out[1] = uchar(v >> 16);
        out[2] = uchar(v >> 8);
        out[3] = uchar(v);
        return;
    }
    unsigned int n = 0;
    // OpenSSL needs a new EVP_DigestInit_ex() after this, so call reset() before feeding more
    // bytes.
    if (EVP_DigestFinal_ex(state_->ctx, out, &n) != 1 || n != length()) fatal("EVP_DigestFinal_ex");
}

QByteArray Digest::finish() {
    QByteArray out(qsizetype(length()), '\0');
    finish(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray Digest::of(DigestAlgorithm algorithm, const QByteArray& bytes) {
    Digest d(algorithm);
    d.update(bytes);
    return d.finish();
}

QString Digest::hexOf(DigestAlgorithm algorithm, const QByteArray& bytes) {
    return toUpperHex(of(algorithm, bytes));
}

std::optional<QByteArray> Digest::ofFile(DigestAlgorithm algorithm, const QString& path, Error* error) {
    Digest d(algorithm);
    if (!readFileInPieces(path, kFilePiece, [&d](const char* p, std::size_t n) { d.update(p, n); }, error))
        return std::nullopt;
    return d.finish();
}

std::optional<QString> Digest::hexOfFile(DigestAlgorithm algorithm, const QString& path, Error* error) {
    auto raw = ofFile(algorithm, path, error);
    if (!raw) return std::nullopt;
    return toUpperHex(*raw);
}

bool readFileInPieces(const QString& path, std::size_t pieceSize,
                      const std::function<void(const char*, std::size_t)>& sink, Error* error) {
    if (path.isEmpty()) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    if (pieceSize == 0) pieceSize = 4096;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so a failed fstat() can't look like a folder and errno is used. The
        // code is taken before close(), which may change errno.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        setError(error, Error::posix(e));
        return false;
    }
    std::vector<char> buffer(pieceSize);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal came before any data was read, so the same read is tried again.
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno));
            ok = false;
            break;
        }
        // A piece may be shorter than pieceSize, and the next read overwrites the buffer, so sink
        // must use or copy the bytes before it returns.
        sink(buffer.data(), std::size_t(n));
    }
    ::close(fd);
    return ok;
}

QString toUpperHex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex().toUpper());
}

}  // namespace zt::security
