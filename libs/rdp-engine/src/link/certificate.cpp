/*
 * Parses one X.509 certificate with OpenSSL and hashes its re-encoded DER, so the same certificate
 * gives the same digest whether it came as PEM or DER, and returns an error text from the step
 * that fails.
 */
#include "link/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace rdp_engine::link {

namespace {
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
}  // namespace

runtime::Result<std::array<std::uint8_t, 32>, std::string> certificate_fingerprint(
    std::span<const std::uint8_t> data) {
    static constexpr char kPem[] = "-----BEGIN";
    std::unique_ptr<X509, X509Free> cert;
    // The size is checked before memcmp reads the 10 marker characters, without the terminating
    // NUL; shorter input goes to the DER parser.
    const bool pem =
        data.size() >= sizeof(kPem) - 1 && std::memcmp(data.data(), kPem, sizeof(kPem) - 1) == 0;
    if (pem) {
        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        if (!bio) return runtime::Err{std::string("out of memory")};
        // Reads the first certificate block alone, so in a chain the leaf has to come first.
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
        // d2i_X509 advances the pointer it is given, hence a separate one.
        const unsigned char* p = data.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    }
    if (!cert) return runtime::Err{std::string("the host's certificate does not parse")};

    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free releases before either
    // return below.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0 || !der)
        return runtime::Err{std::string("the host's certificate cannot be encoded")};
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size,
                               EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || size != digest.size()) return runtime::Err{std::string("SHA-256 failed")};
    return digest;
}

}  // namespace rdp_engine::link
