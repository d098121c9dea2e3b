#pragma once
// PKCS#1 v1.5 decryption with an RSA private key: how the fake server reads
// the sign-in passwords the client encrypted with the public half. Header
// only, so that tests holding their own keys use it without the server.

#include <QByteArray>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace zt::docserver {

// The plain bytes of cipher; none when key is null or it does not decrypt.
inline std::optional<QByteArray> rsaDecrypt(EVP_PKEY* key, const QByteArray& cipher) {
    if (!key) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.constData());
    size_t outLen = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, size_t(cipher.size())) <= 0) return std::nullopt;
    QByteArray out(qsizetype(outLen), '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                         size_t(cipher.size())) <= 0)
        return std::nullopt;
    out.resize(qsizetype(outLen));
    return out;
}

}  // namespace zt::docserver
