#pragma once
// Key pairs and self-signed certificates made at test time.

#include <QByteArray>
#include <memory>
#include <optional>

#include <openssl/evp.h>

namespace zt::test {

struct TestKeyPair {
    std::shared_ptr<EVP_PKEY> key;  // private key
    QByteArray certificateDER;      // self-signed certificate of its public half
    QByteArray certificatePEM;

    // PKCS#1 v1.5 decryption with the private key; none on failure.
    std::optional<QByteArray> decrypt(const QByteArray& cipher) const;
};

TestKeyPair makeRSAKeyPair(int bits);
TestKeyPair makeECKeyPair();

}  // namespace zt::test
