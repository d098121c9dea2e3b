#pragma once
// An RSA public key taken from an X.509 certificate in DER form, and PKCS#1
// v1.5 encryption with it (OpenSSL 3 EVP). No trust evaluation: callers use
// certificates they ship themselves.

#include "platform/core/Error.h"

#include <QByteArray>
#include <memory>
#include <optional>

namespace zt::security {

// Domain of certificate and key failures; codes below.
inline const QString kPublicKeyErrorDomain = QStringLiteral("ZTPublicKeyErrorDomain");

enum PublicKeyErrorCode : qint64 {
    kPublicKeyErrorNotCertificate = 1,  // the bytes are not a DER certificate
    kPublicKeyErrorNoRSAKey = 2,        // the certificate holds no RSA public key
    kPublicKeyErrorEncrypt = 3,         // OpenSSL refused the encryption
};

class PublicKey {
public:
    // The RSA public key of the DER certificate; none with *error set when the
    // bytes are no certificate or its key is not RSA.
    static std::optional<PublicKey> fromCertificateDER(const QByteArray& der, Error* error = nullptr);

    // Modulus size in bytes (128 for a 1024-bit key); also the cipher length.
    int blockSize() const;
    int bits() const;

    // PKCS#1 v1.5 encryption; the output has blockSize() bytes. Plain text up
    // to blockSize() - 11 bytes is possible. None with *error set on failure;
    // the error's code is OpenSSL's error code (0 when it gave none) in the
    // user info key "opensslError".
    std::optional<QByteArray> encryptPKCS1(const QByteArray& plain, Error* error = nullptr) const;

private:
    struct KeyDeleter {
        void operator()(void* key) const;
    };
    explicit PublicKey(void* evpKey);
    std::shared_ptr<void> key_;  // EVP_PKEY, shared between copies (read-only use)
};

}  // namespace zt::security
