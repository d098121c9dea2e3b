/*
 * Loads an RSA public key from a certificate file and encrypts short texts or byte blocks with it.
 * Construction runs from a configured or bundled path through reading and parsing the file to a
 * key, and each step that fails ends in none. Encryption handles a single block: input over the
 * length limit is refused, not split. Failures are logged and also reported through the error
 * argument.
 */
#include "foundation/MOXRSA.h"

#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

// PKCS#1 v1.5 needs 11 bytes of the block; one more is kept free on purpose,
// as the server's peers have always done.
constexpr int kPaddingReserve = 12;

// Returns an empty optional so that a caller can log, set the error and leave in one statement.
std::optional<MOXRSA> fail(zt::Error* error, qint64 code, const QString& logLine) {
    zt::log::line(logLine);
    zt::setError(error, zt::Error::withTexts(kMOXRSAErrorDomain, code, logLine));
    return std::nullopt;
}

}  // namespace

// maxPlainLen_ is computed from publicKey_, so publicKey_ has to be declared before it in the
// class. A block of 256 bytes allows 244 bytes of plain text. The max keeps a block smaller than
// the reserve at 0; a negative difference would turn into a huge unsigned limit.
MOXRSA::MOXRSA(zt::security::PublicKey key)
    : publicKey_(std::move(key)), maxPlainLen_(quint64(std::max(0, publicKey_.blockSize() - kPaddingReserve))) {}

std::optional<MOXRSA> MOXRSA::init(zt::Error* error) {
    QString path = zt::Defaults::standard().string(kCertificatePathKey);
    // The bundled certificate is used only when no path is configured. A configured path that does
    // not lead to a file fails below rather than falling back to it.
    if (path.isEmpty()) path = zt::bundle::pathForResource(QStringLiteral("security/public_key"), QStringLiteral("der"));
    return initWithCertificatePath(path, error);
}

std::optional<MOXRSA> MOXRSA::initWithCertificatePath(const QString& path, zt::Error* error) {
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return fail(error, kMOXRSAErrorNoCertificate, QStringLiteral("Can not find pub.der"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, kMOXRSAErrorNoCertificate, QStringLiteral("Can not read from pub.der"));
    const QByteArray der = file.readAll();
    // readAll returns whatever it got before an error, so only this check tells a partial read
    // from a complete one.
    if (file.error() != QFileDevice::NoError)
        return fail(error, kMOXRSAErrorNoCertificate, QStringLiteral("Can not read from pub.der"));

    zt::Error keyError;
    auto key = zt::security::PublicKey::fromCertificateDER(der, &keyError);
    if (!key) {
        // Both cases report the same error code; only the text tells them apart.
        if (keyError.code() == zt::security::kPublicKeyErrorNoRSAKey)
            return fail(error, kMOXRSAErrorBadCertificate, QStringLiteral("SecTrustCopyPublicKey fail"));
        return fail(error, kMOXRSAErrorBadCertificate, QStringLiteral("Can not read certificate from pub.der"));
    }
    return MOXRSA(std::move(*key));
}

std::optional<QByteArray> MOXRSA::encryptWithData(const QByteArray& plain, zt::Error* error) const {
    // A text of exactly maxPlainLen_ bytes still passes.
    if (quint64(plain.size()) > maxPlainLen_) {
        const QString text = QStringLiteral("MOXRSA: plain text of %1 bytes is longer than maxPlainLen %2")
                                 .arg(plain.size())
                                 .arg(maxPlainLen_);
        zt::log::line(text);
        zt::setError(error, zt::Error::withTexts(kMOXRSAErrorDomain, kMOXRSAErrorTooLong, text));
        return std::nullopt;
    }
    zt::Error encryptError;
    auto cipher = publicKey_.encryptPKCS1(plain, &encryptError);
    if (!cipher) {
        const QString text = QStringLiteral("SecKeyEncrypt fail. Error Code: %1")
                                 .arg(encryptError.userInfo().value(QStringLiteral("opensslError")).toULongLong());
        zt::log::line(text);
        zt::setError(error, zt::Error::withTexts(kMOXRSAErrorDomain, kMOXRSAErrorEncrypt, text));
        return std::nullopt;
    }
    return cipher;
}

std::optional<QByteArray> MOXRSA::encryptWithString(const QString& text, zt::Error* error) const {
    for (QChar c : text) {
        // Below this bound toLatin1 yields one unchanged byte per character, so the length limit
        // counts characters and bytes alike. "é" (0xE9) is refused although Latin-1 could hold it.
        if (c.unicode() > 0x7f) {
            const QString line = QStringLiteral("MOXRSA: the text holds a character outside ASCII");
            zt::log::line(line);
            zt::setError(error, zt::Error::withTexts(kMOXRSAErrorDomain, kMOXRSAErrorNotASCII, line));
            return std::nullopt;
        }
    }
    return encryptWithData(text.toLatin1(), error);
}
