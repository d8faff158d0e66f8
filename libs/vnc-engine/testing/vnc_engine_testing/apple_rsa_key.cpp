/*
 * Makes a 2048-bit RSA key on the first call of shared and keeps it for the process, giving out
 * the public half as DER and decrypting with the private half.
 */
#include "vnc_engine_testing/apple_rsa_key.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vnc_test::apple {

struct HostRsaKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

HostRsaKey::HostRsaKey() : impl_(std::make_shared<Impl>()) {
    impl_->key = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, hence the copy and the OPENSSL_free.
    const int len = i2d_PUBKEY(impl_->key, &der);
    der_.assign(der, der + len);
    OPENSSL_free(der);
}

const HostRsaKey& HostRsaKey::shared() {
    static const HostRsaKey key;
    return key;
}

std::optional<Bytes> HostRsaKey::decrypt(const Bytes& ciphertext) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
    std::optional<Bytes> result;
    std::size_t out_len = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &out_len, ciphertext.data(), ciphertext.size()) == 1) {
        // The first decrypt call gave an upper bound for the size; the second sets out_len to the
        // real length, to which the buffer is cut.
        Bytes out(out_len);
        if (EVP_PKEY_decrypt(ctx, out.data(), &out_len, ciphertext.data(), ciphertext.size()) ==
            1) {
            out.resize(out_len);
            result = std::move(out);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

}  // namespace vnc_test::apple
