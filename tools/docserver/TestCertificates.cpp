/*
 * Makes short-lived keys and X.509 certificates with OpenSSL and writes them into a folder. Both
 * create functions take the same path: generate keys, build and sign certificates in memory
 * through makeCert, then write the files. A failed step leaves a text in error, which ok()
 * reports; the path fields are filled in before that, so they do not prove that a file exists.
 */
#include "tools/docserver/TestCertificates.h"

#include <QFile>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zt::docserver {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Holds null when generation fails, so callers test the key before they use it.
KeyPtr makeKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // The value is in OpenSSL's configuration syntax, and the context lets "hash" find the
    // subject's public key. X509_add_ext stores a copy, so ext is freed here whether or not adding
    // worked.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key with the given common name, signed by issuerKey
// (self-signed when issuer is null).
CertPtr makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    CertPtr cert(X509_new(), X509_free);
    if (!cert) return cert;
    X509* c = cert.get();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Validity starts an hour in the past, so a client whose clock runs slightly behind still
    // accepts the certificate; it ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
    X509_set_pubkey(c, key);
    // This pointer belongs to the certificate, so the entry added through it changes the subject
    // in place and name must not be freed.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* ctxIssuer = issuer ? issuer : c;
    bool ok = true;
    if (isCA) {
        ok = ok && addExtension(c, ctxIssuer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(c, ctxIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(c, ctxIssuer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match the host against these entries, and an address needs the IP form; the
        // common name alone would not do for 127.0.0.1.
        ok = ok && addExtension(c, ctxIssuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && addExtension(c, ctxIssuer, NID_ext_key_usage, "serverAuth");
    }
    // The identifier is a hash of the public key, so X509_set_pubkey must have run before this.
    ok = ok && addExtension(c, ctxIssuer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it. X509_sign returns the signature's length, or 0 on failure, and then the
    // caller gets null.
    if (!ok || X509_sign(c, issuerKey, EVP_sha256()) == 0) cert.reset();
    return cert;
}

// Encodes into memory first, so a failed encoding does not create or truncate the file. The data
// pointer belongs to the BIO, which therefore stays alive until the bytes are written.
bool writePem(const QString& path, const std::function<int(BIO*)>& write, bool secret) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return false;
    bool ok = write(bio) == 1;
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    QFile f(path);
    ok = ok && f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Permissions are narrowed while the file is still empty, before any key bytes go into it.
    if (ok && secret) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    ok = ok && f.write(data, len) == len;
    BIO_free(bio);
    return ok;
}

bool writeCert(const QString& path, X509* cert) {
    return writePem(path, [cert](BIO* b) { return PEM_write_bio_X509(b, cert); }, false);
}

}  // namespace

TestCertificates TestCertificates::create(const QString& folder) {
    TestCertificates out;
    out.caPath = folder + QStringLiteral("/ca.pem");
    out.certPath = folder + QStringLiteral("/server.pem");
    out.keyPath = folder + QStringLiteral("/server.key");
    out.otherCaPath = folder + QStringLiteral("/other-ca.pem");

    KeyPtr caKey = makeKey(), serverKey = makeKey(), otherKey = makeKey();
    if (!caKey || !serverKey || !otherKey) {
        out.error = QStringLiteral("test certificates: key generation failed");
        return out;
    }
    CertPtr ca = makeCert(caKey.get(), "Zentrove Test CA", 1, nullptr, caKey.get(), true);
    CertPtr other = makeCert(otherKey.get(), "Unrelated Test CA", 2, nullptr, otherKey.get(), true);
    // Needs the finished CA, whose subject becomes this issuer name. Serial numbers must differ
    // under one issuer: the CA's own certificate has 1, this one 3.
    CertPtr server = ca ? makeCert(serverKey.get(), "127.0.0.1", 3, ca.get(), caKey.get(), false)
                        : CertPtr(nullptr, X509_free);
    if (!ca || !other || !server) {
        out.error = QStringLiteral("test certificates: signing failed");
        return out;
    }
    EVP_PKEY* key = serverKey.get();
    // The chain stops at the first failed write; files written before it stay in the folder.
    const bool ok = writeCert(out.caPath, ca.get()) && writeCert(out.otherCaPath, other.get()) &&
                    writeCert(out.certPath, server.get()) &&
                    writePem(out.keyPath,
                             [key](BIO* b) {
                                 return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                             },
                             true);
    if (!ok) out.error = QStringLiteral("test certificates: writing the files failed");
    return out;
}

PasswordKey PasswordKey::create(const QString& folder, int bits) {
    PasswordKey out;
    out.certificatePath = folder + QStringLiteral("/password.der");
    out.keyPath = folder + QStringLiteral("/password.key");
    KeyPtr key(EVP_RSA_gen(unsigned(bits)), EVP_PKEY_free);
    CertPtr cert = key ? makeCert(key.get(), "Zentrove Test Password Key", 4, nullptr, key.get(), true)
                       : CertPtr(nullptr, X509_free);
    if (!cert) {
        out.error = QStringLiteral("password key: key generation or signing failed");
        return out;
    }
    unsigned char* der = nullptr;
    // With a null der, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free,
    // which also accepts the null left by a failed encoding.
    const int derLen = i2d_X509(cert.get(), &der);
    QFile derFile(out.certificatePath);
    bool ok = derLen > 0 && derFile.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
              derFile.write(reinterpret_cast<const char*>(der), derLen) == derLen;
    OPENSSL_free(der);
    derFile.close();
    EVP_PKEY* k = key.get();
    ok = ok && writePem(out.keyPath,
                        [k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
                        true);
    QFile keyFile(out.keyPath);
    // keyPem is read back from the file, so it holds the same text that a reader of keyPath gets.
    if (ok && keyFile.open(QIODevice::ReadOnly)) out.keyPem = keyFile.readAll();
    if (!ok || out.keyPem.isEmpty()) out.error = QStringLiteral("password key: writing the files failed");
    return out;
}

}  // namespace zt::docserver
