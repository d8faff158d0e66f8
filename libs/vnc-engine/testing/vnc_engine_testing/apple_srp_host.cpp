// OpenSSL's copy of the RFC 5054 groups sits in its (deprecated) SRP module;
// the engine carries its own, so the host's is an independent source.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "vnc_engine_testing/apple_srp_host.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/srp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "vnc_engine_testing/apple_bytes.hpp"
#include "vnc_engine_testing/apple_handshake.hpp"
#include "vnc_engine_testing/apple_rsa_key.hpp"

namespace vnc_test::apple {

// The four bytes after the 33 are the length of what follows them: 10, from 01 00 to the last
// zero.
Bytes srp_hello() {
    return {33, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 'R', 'S', 'A', '1', 0x00, 0x00, 0x00, 0x00};
}

// OpenSSL looks groups up by bit count as a decimal string, so 256 bytes become "2048"; a size it
// does not carry gives an empty group. The entry belongs to OpenSSL's own table and is not freed.
SrpGroup known_group(std::size_t size) {
    const std::string id = std::to_string(size * 8);
    SRP_gN* group = SRP_get_default_gN(id.c_str());
    if (group == nullptr || static_cast<std::size_t>(BN_num_bytes(group->N)) != size) return {};
    return SrpGroup{minimal(group->N), minimal(group->g)};
}

SrpGroup test_group(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    SrpGroup g;
    g.modulus.resize(size);
    for (auto& b : g.modulus) b = static_cast<std::uint8_t>(rng());
    g.modulus[0] |= 0x80;
    g.modulus[size - 1] |= 0x01;
    g.generator = {0x02};
    return g;
}

// The constructor fills n, g, v, k and ln; exchange_message sets b; accept sets pad_a, m1 and key,
// which m2 and wrapping_key then use.
struct SrpHost::Impl {
    Bn n, g, v, b, k;
    std::size_t ln = 0;
    Bytes pad_a, m1, key;
    BN_CTX* ctx = BN_CTX_new();
    ~Impl() { BN_CTX_free(ctx); }
};

SrpHost::SrpHost(SrpHostParams params)
    : params_(std::move(params)), impl_(std::make_unique<Impl>()) {
    if (params_.group.modulus.empty()) params_.group = known_group(256);
    auto& d = *impl_;
    d.ln = params_.group.modulus.size();
    d.n = bn(params_.group.modulus);
    d.g = bn(params_.group.generator);
    // x = H(salt | H(":" | PBKDF2-HMAC-SHA-512(password, salt, c, 128)))
    Bytes dk(128);
    PKCS5_PBKDF2_HMAC(params_.password.data(), static_cast<int>(params_.password.size()),
                      params_.salt.data(), static_cast<int>(params_.salt.size()),
                      static_cast<int>(params_.iterations), EVP_sha512(), 128, dk.data());
    // Nothing stands before the colon, so the account name has no part in x; accept likewise
    // hashes no bytes where M1 has its place for a name.
    const Bytes x = sha512({params_.salt, sha512({bytes(":"), dk})});
    Bn xb = bn(x);
    d.v.reset(BN_new());
    BN_mod_exp(d.v.get(), d.g.get(), xb.get(), d.n.get(), d.ctx);
    d.k = bn(sha512({params_.group.modulus, padded(params_.group.generator, d.ln)}));
}

SrpHost::~SrpHost() = default;

// L leaves out its own four bytes and counts 00 01, K and the DER: 294 bytes of DER give L = 300.
Bytes SrpHost::public_key_message(const Bytes& der) {
    return concat({u32(static_cast<std::uint32_t>(6 + der.size())),
                   {0x00, 0x01},
                   u32(static_cast<std::uint32_t>(der.size())),
                   der});
}

Bytes SrpHost::public_key_message() const {
    return public_key_message(HostRsaKey::shared().public_der());
}

Bytes SrpHost::step_message(const Bytes& payload) {
    return concat({u32(static_cast<std::uint32_t>(10 + payload.size())),
                   {0, 0, 0, 2, 0, 1},
                   u32(static_cast<std::uint32_t>(payload.size())),
                   payload});
}

// Framed like a step message, but with 0 where a step has 1, in the sixth byte after the length.
Bytes SrpHost::rejection_message() {
    return concat({u32(8), {0, 0, 0, 2, 0, 0, 0, 0}});
}

// Only the salt's length is a single byte, so a salt must stay below 256 bytes; n, g, b and the
// options have two-byte lengths.
Bytes SrpHost::exchange_payload(const Bytes& n, const Bytes& g, const Bytes& salt, const Bytes& b,
                                std::uint64_t iterations, const std::string& options) {
    return concat({{0x00},
                   be(n.size(), 2),
                   n,
                   be(g.size(), 2),
                   g,
                   be(salt.size(), 1),
                   salt,
                   be(b.size(), 2),
                   b,
                   be(iterations, 8),
                   be(options.size(), 2),
                   bytes(options)});
}

Bytes SrpHost::evidence_payload(const Bytes& m2) {
    return concat({be(m2.size(), 1), m2, {0x03, 'a', 'b', 'c'}, be(4, 2), bytes("done"), u32(7)});
}

std::optional<std::string> SrpHost::read_identity(Peer& peer) {
    // 654 is 14 bytes of header, 256 of RSA ciphertext and 384 of zeros; the header's first field
    // says 650, leaving itself out.
    const Bytes msg = peer.read(654);
    const Bytes head = {0x00, 0x00, 0x02, 0x8A, 0x01, 0x00, 'R',
                        'S',  'A',  '1',  0x00, 0x02, 0x01, 0x00};
    if (msg.size() != 654 || !std::equal(head.begin(), head.end(), msg.begin())) {
        peer.fail("identity framing");
        return std::nullopt;
    }
    for (std::size_t i = 270; i < 654; ++i) {
        if (msg[i] != 0) {
            peer.fail("identity tail is not zero");
            return std::nullopt;
        }
    }
    auto plain = HostRsaKey::shared().decrypt(Bytes(msg.begin() + 14, msg.begin() + 270));
    if (!plain || plain->size() < 27) {
        peer.fail("identity does not decrypt");
        return std::nullopt;
    }
    const Bytes& p = *plain;
    const std::size_t n = get_be(p.data() + 6, 2);
    // A 5-byte name gives a length field of 28 and 32 bytes of plaintext: length, two zeros, name
    // length, name, two zeros, 0x10 and 16 more bytes. The size test must come before p[8 + n],
    // which could otherwise lie past the end.
    if (get_be(p.data(), 4) != n + 23 || p.size() != n + 27 || p[4] != 0 || p[5] != 0 ||
        p[8 + n] != 0 || p[9 + n] != 0 || p[10 + n] != 0x10) {
        peer.fail("identity plaintext layout");
        return std::nullopt;
    }
    return std::string(p.begin() + 8, p.begin() + 8 + static_cast<std::ptrdiff_t>(n));
}

// Each call draws a new 32-byte b and replaces B = kv + g^b mod N, so accept must work on the
// reply to the latest call.
Bytes SrpHost::exchange_message() {
    auto& d = *impl_;
    Bytes b_secret(32);
    std::random_device rd;
    for (auto& c : b_secret) c = static_cast<std::uint8_t>(rd());
    d.b = bn(b_secret);
    Bn gb(BN_new()), kv(BN_new()), bp(BN_new());
    BN_mod_exp(gb.get(), d.g.get(), d.b.get(), d.n.get(), d.ctx);
    BN_mod_mul(kv.get(), d.k.get(), d.v.get(), d.n.get(), d.ctx);
    BN_mod_add(bp.get(), kv.get(), gb.get(), d.n.get(), d.ctx);
    b_pub_ = minimal(bp.get());
    return step_message(exchange_payload(params_.group.modulus, params_.group.generator,
                                         params_.salt, b_pub_, params_.iterations,
                                         params_.options));
}

std::optional<SrpHost::Proof> SrpHost::read_proof(Peer& peer) {
    const Bytes len = peer.read(4);
    if (len.size() != 4) return std::nullopt;
    const std::size_t l = get_be(len.data(), 4);
    // Caps the length before the read, so a wild value does not make the host wait for gigabytes.
    if (l > 65536) return std::nullopt;
    const Bytes m = peer.read(l);
    if (m.size() != l || l < 14 + 384) return std::nullopt;
    const Bytes head = {0x01, 0x00, 'R', 'S', 'A', '1', 0x00, 0x02};
    if (!std::equal(head.begin(), head.end(), m.begin())) return std::nullopt;
    const std::size_t body_len = get_be(m.data() + 10, 4);
    // 398 is the 14-byte header plus the 384 zero bytes of the tail. A 256-byte A, 64-byte M1,
    // 10-byte options and 16-byte IV make a body of 352, so l must be 750 and the two-byte field
    // 356.
    if (get_be(m.data() + 8, 2) != body_len + 4 || l != body_len + 398) return std::nullopt;
    const std::uint8_t* p = m.data() + 14;
    const std::uint8_t* end = p + body_len;
    Proof proof;
    // Both tests measure against what is left of the body, so no field reaches into the tail. p
    // moves on with each call, so the calls below must keep the wire order.
    auto field = [&](int width, Bytes& out) {
        if (end - p < width) return false;
        const std::size_t n = get_be(p, width);
        p += width;
        if (static_cast<std::size_t>(end - p) < n) return false;
        out.assign(p, p + n);
        p += n;
        return true;
    };
    if (!field(2, proof.a) || !field(1, proof.m1) || !field(2, proof.options) ||
        !field(1, proof.iv)) {
        return std::nullopt;
    }
    for (const std::uint8_t* z = end; z < m.data() + m.size(); ++z) {
        if (*z != 0) return std::nullopt;
    }
    return proof;
}

// Computes S = (A * v^u)^b mod N and K = H(PAD(S)), then the M1 to compare with. exchange_message
// must have run first, for b and B. pad_a, m1 and key are stored on a mismatch too, so they are of
// use only after a true result.
bool SrpHost::accept(const Proof& proof) {
    auto& d = *impl_;
    d.pad_a = padded(proof.a, d.ln);
    const Bytes pad_b = padded(b_pub_, d.ln);
    Bn a = bn(proof.a);
    // B went out without leading zeros, so both values are padded first: a 255-byte B in a
    // 256-byte group is hashed as 256 bytes.
    Bn u = bn(sha512({d.pad_a, pad_b}));
    Bn vu(BN_new()), base(BN_new()), s(BN_new());
    BN_mod_exp(vu.get(), d.v.get(), u.get(), d.n.get(), d.ctx);
    BN_mod_mul(base.get(), a.get(), vu.get(), d.n.get(), d.ctx);
    BN_mod_exp(s.get(), base.get(), d.b.get(), d.n.get(), d.ctx);
    d.key = sha512({bytes_of(s.get(), d.ln)});
    Bytes hn = sha512({params_.group.modulus});
    const Bytes hg = sha512({padded(params_.group.generator, d.ln)});
    for (std::size_t i = 0; i < 64; ++i) hn[i] ^= hg[i];
    d.m1 = sha512({hn, sha512({}), params_.salt, d.pad_a, pad_b, d.key});
    return proof.m1 == d.m1;
}

Bytes SrpHost::m2() const {
    return sha512({impl_->pad_a, impl_->m1, impl_->key});
}

Bytes SrpHost::evidence_message() const {
    return step_message(evidence_payload(m2()));
}

// Half of the 32-byte digest is kept, the size of an AES-128 key, as wrap_material takes it for w.
std::array<std::uint8_t, 16> SrpHost::wrapping_key() const {
    std::uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(impl_->key.data(), impl_->key.size(), digest, &len, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 16> w{};
    std::memcpy(w.data(), digest, 16);
    return w;
}

// A wrong account or M1 is answered with the rejection message; bad framing, options or IV are
// recorded with peer.fail instead, and nothing is sent for them.
bool SrpHost::serve(Peer& peer) {
    peer.send(public_key_message());
    auto account = read_identity(peer);
    if (!account) return false;
    if (*account != params_.account) {
        peer.send(rejection_message());
        return false;
    }
    peer.send(exchange_message());
    auto proof = read_proof(peer);
    if (!proof) {
        peer.fail("proof framing");
        return false;
    }
    if (proof->options != bytes(params_.options) || proof->iv.size() != 16) {
        peer.fail("proof options or IV");
        return false;
    }
    if (!accept(*proof)) {
        peer.send(rejection_message());
        return false;
    }
    peer.send(evidence_message());
    return true;
}

// The final result 0 goes out only after serve returned true; a step that fails earlier ends the
// sign-in at once without it.
bool serve_srp_sign_in(Peer& peer, SrpHost& host, std::initializer_list<std::uint8_t> types) {
    peer.send(banner_3889());
    if (!peer.expect(banner_3889(), "client banner")) return false;
    peer.send(security_types(types));
    if (!peer.expect(srp_hello(), "SRP choice and hello")) return false;
    if (!host.serve(peer)) return false;
    peer.send(u32(0));
    return true;
}

}  // namespace vnc_test::apple
