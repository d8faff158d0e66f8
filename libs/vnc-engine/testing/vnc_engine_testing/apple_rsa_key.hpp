#pragma once
// The host's RSA key of the Apple SRP sign-in (the client encrypts its
// identity to it), made with OpenSSL.

#include <memory>
#include <optional>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// A 2048-bit RSA key made once per process.
class HostRsaKey {
  public:
    static const HostRsaKey& shared();
    // SubjectPublicKeyInfo DER.
    const Bytes& public_der() const { return der_; }
    // PKCS#1 v1.5 decryption with OpenSSL; none when it fails.
    std::optional<Bytes> decrypt(const Bytes& ciphertext) const;

  private:
    HostRsaKey();
    struct Impl;
    std::shared_ptr<Impl> impl_;
    Bytes der_;
};

}  // namespace vnc_test::apple
