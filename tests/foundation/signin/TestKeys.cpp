/*
 * Makes a key with OpenSSL, signs a certificate for it with that same key and returns the key with
 * the certificate in DER and PEM form. Both makers hand their new key to certify, which takes
 * ownership of it.
 */
#include "TestKeys.h"

#include "tools/docserver/RsaDecrypt.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace zt::test {

namespace {

TestKeyPair certify(EVP_PKEY* rawKey) {
    if (!rawKey) throw std::runtime_error("key generation failed");
    TestKeyPair pair;
    // Owned before anything below can throw, so a failed signing frees the key. rawKey stays valid
    // as long as pair holds it.
    pair.key.reset(rawKey, &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 stores the version minus one: 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), rawKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zt test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), rawKey, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");

    // A null der makes i2d_X509 allocate the buffer, hence the OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    pair.certificateDER = QByteArray(reinterpret_cast<const char*>(der), len);
    OPENSSL_free(der);

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied before BIO_free.
    const long pemLen = BIO_get_mem_data(bio, &data);
    pair.certificatePEM = QByteArray(data, int(pemLen));
    BIO_free(bio);
    return pair;
}

}  // namespace

std::optional<QByteArray> TestKeyPair::decrypt(const QByteArray& cipher) const {
    return zt::docserver::rsaDecrypt(key.get(), cipher);
}

TestKeyPair makeRSAKeyPair(int bits) { return certify(EVP_RSA_gen(unsigned(bits))); }

TestKeyPair makeECKeyPair() { return certify(EVP_EC_gen("P-256")); }

}  // namespace zt::test
