#pragma once
// Encrypts short texts (passwords) with the RSA public key of the server's
// certificate, PKCS#1 v1.5 padding. The certificate is the DER file named by
// the setting kCertificatePathKey of the standard defaults, or else the
// resource "security/public_key.der". Nothing is cached: each instance reads
// the certificate anew. Every failure logs one line; the text itself is never
// logged.

#include "platform/core/Error.h"
#include "platform/security/PublicKey.h"

#include <QByteArray>
#include <QString>
#include <optional>

inline const QString kMOXRSAErrorDomain = QStringLiteral("MOXRSAErrorDomain");

enum MOXRSAErrorCode : qint64 {
    kMOXRSAErrorNoCertificate = 1,   // resource missing or unreadable
    kMOXRSAErrorBadCertificate = 2,  // not a certificate, or no RSA key in it
    kMOXRSAErrorTooLong = 3,         // plain text longer than maxPlainLen
    kMOXRSAErrorNotASCII = 4,        // text with a character outside ASCII
    kMOXRSAErrorEncrypt = 5,         // the encryption itself failed
};

class MOXRSA {
public:
    // Standard-defaults key: absolute path of a DER certificate to use instead
    // of the bundled resource.
    static inline const QString kCertificatePathKey = QStringLiteral("ZTPasswordCertificatePath");

    // From the setting or the bundled resource; none (one log line, *error
    // set) when it is missing, unreadable or not an RSA certificate.
    static std::optional<MOXRSA> init(zt::Error* error = nullptr);
    // From the DER certificate at path.
    static std::optional<MOXRSA> initWithCertificatePath(const QString& path, zt::Error* error = nullptr);

    // The key's block size in bytes minus 12 (116 for a 1024-bit key).
    quint64 maxPlainLen() const { return maxPlainLen_; }

    // The cipher bytes (one key block), or none: longer than maxPlainLen, or
    // the encryption failed.
    std::optional<QByteArray> encryptWithData(const QByteArray& plain, zt::Error* error = nullptr) const;
    // The text's ASCII bytes encrypted; none for a text with any character
    // outside ASCII (it is not turned into some other text).
    std::optional<QByteArray> encryptWithString(const QString& text, zt::Error* error = nullptr) const;

private:
    explicit MOXRSA(zt::security::PublicKey key);
    zt::security::PublicKey publicKey_;
    quint64 maxPlainLen_ = 0;
};
