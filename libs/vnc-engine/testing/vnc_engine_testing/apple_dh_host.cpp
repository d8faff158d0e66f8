/*
 * Plays the server of a Diffie-Hellman sign-in: it sends the group and a public value, then turns
 * the client's reply into a shared secret, a key and the decrypted credentials. The secret
 * exponent lives in Impl between the two steps, so parameters_message must run before
 * read_response, and running it again invalidates replies to the earlier message.
 */
#include "vnc_engine_testing/apple_dh_host.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <random>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

namespace {

Bytes random_bytes(std::size_t n) {
    std::random_device rd;
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
    return out;
}

}  // namespace

struct DhHost::Impl {
    Bn p, g, b;
    std::size_t length = 0;
    std::uint16_t generator = 2;
    BN_CTX* ctx = BN_CTX_new();
    ~Impl() { BN_CTX_free(ctx); }
};

// The length comes from the number itself, so leading zero bytes in a given prime do not count;
// the 1536-bit default gives 192.
DhHost::DhHost(Bytes prime, std::uint16_t generator) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.p = prime.empty() ? Bn(BN_get_rfc3526_prime_1536(nullptr)) : bn(prime);
    d.length = static_cast<std::size_t>(BN_num_bytes(d.p.get()));
    d.generator = generator;
    d.g.reset(BN_new());
    BN_set_word(d.g.get(), generator);
}

DhHost::~DhHost() = default;

std::size_t DhHost::key_length() const {
    return impl_->length;
}

Bytes DhHost::parameters_message() {
    auto& d = *impl_;
    d.b = bn(random_bytes(32));
    Bn pub(BN_new());
    BN_mod_exp(pub.get(), d.g.get(), d.b.get(), d.p.get(), d.ctx);
    return concat({be(d.generator, 2), be(d.length, 2), bytes_of(d.p.get(), d.length),
                   bytes_of(pub.get(), d.length)});
}

// With the default group the reply is 128 + 192 = 320 bytes: the encrypted block first, then A.
std::optional<DhHost::Answer> DhHost::read_response(Peer& peer) {
    auto& d = *impl_;
    const Bytes r = peer.read(128 + d.length);
    if (r.size() != 128 + d.length) {
        peer.fail("short Diffie-Hellman response");
        return std::nullopt;
    }
    // Accepts 1 < A < p - 1, so p = 23 would allow 2 to 21. The values 0, 1 and p - 1 would force
    // a trivial shared secret.
    Bn a = bn(Bytes(r.begin() + 128, r.end()));
    Bn limit(BN_dup(d.p.get()));
    BN_sub_word(limit.get(), 1);
    if (BN_cmp(a.get(), BN_value_one()) <= 0 || BN_cmp(a.get(), limit.get()) >= 0) {
        peer.fail("client public value out of range");
        return std::nullopt;
    }
    Bn k(BN_new());
    BN_mod_exp(k.get(), a.get(), d.b.get(), d.p.get(), d.ctx);
    // Padded to the full length before hashing: a secret with leading zero bytes would otherwise
    // give another key than the client's.
    const Bytes shared = bytes_of(k.get(), d.length);
    unsigned len = 0;
    EVP_Digest(shared.data(), shared.size(), key_.data(), &len, EVP_md5(), nullptr);
    const Bytes block = aes_ecb(key_, r.data(), 128, false);
    return Answer{c_string(block.data(), 64), c_string(block.data() + 64, 64)};
}

}  // namespace vnc_test::apple
