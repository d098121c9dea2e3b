/*
 * Reads an RSA public key out of a certificate and encrypts small blocks with it.
 * fromCertificateDER() is the way to get a PublicKey; the object then owns the OpenSSL key through
 * key_, which the size getters and encryptPKCS1() read. OpenSSL reports failures in a queue per
 * thread, so both fallible methods empty it at the start and after a failure, which keeps old
 * errors out of their texts.
 */
#include "platform/security/PublicKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace zt::security {

namespace {

QString opensslErrorText(unsigned long code) {
    if (code == 0) return QStringLiteral("no OpenSSL error");
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

}  // namespace

void PublicKey::KeyDeleter::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

// Takes over the caller's reference; it is released when the last copy is gone.
PublicKey::PublicKey(void* evpKey) : key_(evpKey, KeyDeleter()) {}

std::optional<PublicKey> PublicKey::fromCertificateDER(const QByteArray& der, Error* error) {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509() moves p past what it parsed. If 900 of 901 bytes form the certificate, p stops
    // one byte before the end and the check below refuses the input.
    X509* cert = der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, der.size());
    // Trailing bytes after the certificate mean the resource is not one DER certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) {
        X509_free(cert);
        cert = nullptr;
    }
    // Empty input or trailing bytes put nothing in OpenSSL's queue, so the text then ends in "no
    // OpenSSL error".
    if (!cert) {
        setError(error, Error::withTexts(kPublicKeyErrorDomain, kPublicKeyErrorNotCertificate,
                                         QStringLiteral("certificate: not a DER X.509 certificate: %1")
                                             .arg(opensslErrorText(ERR_get_error()))));
        ERR_clear_error();
        return std::nullopt;
    }
    EVP_PKEY* key = X509_get_pubkey(cert);  // a new reference, outlives the certificate
    X509_free(cert);
    // An RSA-PSS key has its own id and is refused too. EVP_PKEY_free() accepts null, so one
    // branch serves both cases.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        setError(error, Error::withTexts(kPublicKeyErrorDomain, kPublicKeyErrorNoRSAKey,
                                         QStringLiteral("certificate: no RSA public key")));
        ERR_clear_error();
        return std::nullopt;
    }
    return PublicKey(key);
}

int PublicKey::blockSize() const { return EVP_PKEY_get_size(static_cast<EVP_PKEY*>(key_.get())); }

int PublicKey::bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key_.get())); }

std::optional<QByteArray> PublicKey::encryptPKCS1(const QByteArray& plain, Error* error) const {
    ERR_clear_error();
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   &EVP_PKEY_CTX_free);
    auto fail = [&]() -> std::optional<QByteArray> {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        Error e = Error::withTexts(kPublicKeyErrorDomain, kPublicKeyErrorEncrypt,
                                   QStringLiteral("RSA encryption failed: %1").arg(opensslErrorText(code)));
        e.userInfo().insert(QStringLiteral("opensslError"), static_cast<qulonglong>(code));
        setError(error, e);
        return std::nullopt;
    };
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return fail();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    size_t outLength = 0;
    // The call without a buffer only asks for the needed size, 128 bytes for a 1024-bit key; the
    // second call encrypts. A plain text over 117 bytes fails with such a key.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, size_t(plain.size())) <= 0) return fail();
    QByteArray out(qsizetype(outLength), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, in,
                         size_t(plain.size())) <= 0) {
        return fail();
    }
    out.resize(qsizetype(outLength));
    return out;
}

}  // namespace zt::security
