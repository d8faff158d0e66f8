// OpenSSL's copy of the RFC 5054 groups sits in its (deprecated) SRP module;
// the engine carries its own, so the host's is an independent source.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "vnc_engine_testing/apple_host.hpp"

#include <map>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/srp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace vnc_test::apple {

namespace {

Bytes be(std::uint64_t v, int width) {
    Bytes out(static_cast<std::size_t>(width));
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

std::uint64_t get_be(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

Bytes sha512(std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Bytes out(64);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
Bytes bytes_of(const BIGNUM* v, std::size_t width) {
    Bytes out(width);
    BN_bn2binpad(v, out.data(), static_cast<int>(width));
    return out;
}
Bytes minimal(const BIGNUM* v) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
}
Bytes padded(const Bytes& v, std::size_t width) {
    Bn n = bn(v);
    return bytes_of(n.get(), width);
}

}  // namespace

Bytes banner_3889() {
    return bytes("RFB 003.889\n");
}

Bytes security_types(std::initializer_list<std::uint8_t> types) {
    Bytes out(types.size() + 1);
    out[0] = static_cast<std::uint8_t>(types.size());
    std::copy(types.begin(), types.end(), out.begin() + 1);
    return out;
}

Bytes srp_hello() {
    return {33, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 'R', 'S', 'A', '1', 0x00, 0x00, 0x00, 0x00};
}

// ---- RSA ----

struct HostRsaKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

HostRsaKey::HostRsaKey() : impl_(std::make_shared<Impl>()) {
    impl_->key = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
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

// ---- SRP ----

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
    const Bytes x = sha512({params_.salt, sha512({bytes(":"), dk})});
    Bn xb = bn(x);
    d.v.reset(BN_new());
    BN_mod_exp(d.v.get(), d.g.get(), xb.get(), d.n.get(), d.ctx);
    d.k = bn(sha512({params_.group.modulus, padded(params_.group.generator, d.ln)}));
}

SrpHost::~SrpHost() = default;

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

Bytes SrpHost::rejection_message() {
    return concat({u32(8), {0, 0, 0, 2, 0, 0, 0, 0}});
}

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
    if (get_be(p.data(), 4) != n + 23 || p.size() != n + 27 || p[4] != 0 || p[5] != 0 ||
        p[8 + n] != 0 || p[9 + n] != 0 || p[10 + n] != 0x10) {
        peer.fail("identity plaintext layout");
        return std::nullopt;
    }
    return std::string(p.begin() + 8, p.begin() + 8 + static_cast<std::ptrdiff_t>(n));
}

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
    if (l > 65536) return std::nullopt;
    const Bytes m = peer.read(l);
    if (m.size() != l || l < 14 + 384) return std::nullopt;
    const Bytes head = {0x01, 0x00, 'R', 'S', 'A', '1', 0x00, 0x02};
    if (!std::equal(head.begin(), head.end(), m.begin())) return std::nullopt;
    const std::size_t body_len = get_be(m.data() + 10, 4);
    if (get_be(m.data() + 8, 2) != body_len + 4 || l != body_len + 398) return std::nullopt;
    const std::uint8_t* p = m.data() + 14;
    const std::uint8_t* end = p + body_len;
    Proof proof;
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

bool SrpHost::accept(const Proof& proof) {
    auto& d = *impl_;
    d.pad_a = padded(proof.a, d.ln);
    const Bytes pad_b = padded(b_pub_, d.ln);
    Bn a = bn(proof.a);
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

std::array<std::uint8_t, 16> SrpHost::wrapping_key() const {
    std::uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(impl_->key.data(), impl_->key.size(), digest, &len, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 16> w{};
    std::memcpy(w.data(), digest, 16);
    return w;
}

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

bool serve_srp_sign_in(Peer& peer, SrpHost& host, std::initializer_list<std::uint8_t> types) {
    peer.send(banner_3889());
    if (!peer.expect(banner_3889(), "client banner")) return false;
    peer.send(security_types(types));
    if (!peer.expect(srp_hello(), "SRP choice and hello")) return false;
    if (!host.serve(peer)) return false;
    peer.send(u32(0));
    return true;
}

// ---- records ----

struct HostRecords::Impl {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::uint32_t send_seq = 0;
    std::uint32_t recv_seq = 0;
    ~Impl() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

HostRecords::HostRecords(const std::array<std::uint8_t, 16>& k1,
                         const std::array<std::uint8_t, 16>& k2)
    : impl_(std::make_unique<Impl>()) {
    EVP_EncryptInit_ex(impl_->enc, EVP_aes_128_cbc(), nullptr, k1.data(), k2.data());
    EVP_CIPHER_CTX_set_padding(impl_->enc, 0);
    EVP_DecryptInit_ex(impl_->dec, EVP_aes_128_cbc(), nullptr, k1.data(), k2.data());
    EVP_CIPHER_CTX_set_padding(impl_->dec, 0);
}
HostRecords::~HostRecords() = default;
HostRecords::HostRecords(HostRecords&&) noexcept = default;

namespace {
Bytes sha1(std::uint32_t seq, const std::uint8_t* p, std::size_t n) {
    const Bytes s = be(seq, 4);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, s.data(), 4);
    EVP_DigestUpdate(ctx, p, n);
    Bytes out(20);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}
}  // namespace

Bytes HostRecords::seal(const Bytes& payload) {
    const std::size_t n = payload.size();
    const std::size_t l = (n + 22 + 15) / 16 * 16;
    Bytes body = concat({be(n, 2), payload, Bytes(l - n - 22, 0)});
    const Bytes mac = sha1(impl_->send_seq++, body.data(), body.size());
    body.insert(body.end(), mac.begin(), mac.end());
    Bytes out(l);
    int len = 0;
    EVP_EncryptUpdate(impl_->enc, out.data(), &len, body.data(), static_cast<int>(l));
    return concat({be(l, 2), out});
}

std::optional<Bytes> HostRecords::open(const Bytes& record) {
    if (record.size() < 34) return std::nullopt;
    const std::size_t l = get_be(record.data(), 2);
    if (l + 2 != record.size() || l % 16 != 0) return std::nullopt;
    Bytes body(l);
    int len = 0;
    EVP_DecryptUpdate(impl_->dec, body.data(), &len, record.data() + 2, static_cast<int>(l));
    const Bytes mac = sha1(impl_->recv_seq, body.data(), l - 20);
    if (!std::equal(mac.begin(), mac.end(), body.begin() + static_cast<std::ptrdiff_t>(l - 20))) {
        return std::nullopt;
    }
    ++impl_->recv_seq;
    const std::size_t n = get_be(body.data(), 2);
    if (n + 22 > l) return std::nullopt;
    return Bytes(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

std::optional<Bytes> HostRecords::read(Peer& peer) {
    const Bytes head = peer.read(2);
    if (head.size() != 2) return std::nullopt;
    const Bytes body = peer.read(get_be(head.data(), 2));
    return open(concat({head, body}));
}

std::array<std::uint8_t, 32> wrap_material(const std::array<std::uint8_t, 16>& w,
                                           const std::array<std::uint8_t, 16>& k1,
                                           const std::array<std::uint8_t, 16>& k2) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, w.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::array<std::uint8_t, 32> in{};
    std::memcpy(in.data(), k1.data(), 16);
    std::memcpy(in.data() + 16, k2.data(), 16);
    std::array<std::uint8_t, 32> out{};
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 32);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// ---- Apple Diffie-Hellman ----

namespace {

Bytes aes_ecb(const std::array<std::uint8_t, 16>& key, const std::uint8_t* data, std::size_t n,
              bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(n);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data, static_cast<int>(n));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::string c_string(const std::uint8_t* p, std::size_t max) {
    const auto* end = std::find(p, p + max, std::uint8_t{0});
    return std::string(p, end);
}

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

std::optional<DhHost::Answer> DhHost::read_response(Peer& peer) {
    auto& d = *impl_;
    const Bytes r = peer.read(128 + d.length);
    if (r.size() != 128 + d.length) {
        peer.fail("short Diffie-Hellman response");
        return std::nullopt;
    }
    Bn a = bn(Bytes(r.begin() + 128, r.end()));
    Bn limit(BN_dup(d.p.get()));
    BN_sub_word(limit.get(), 1);
    if (BN_cmp(a.get(), BN_value_one()) <= 0 || BN_cmp(a.get(), limit.get()) >= 0) {
        peer.fail("client public value out of range");
        return std::nullopt;
    }
    Bn k(BN_new());
    BN_mod_exp(k.get(), a.get(), d.b.get(), d.p.get(), d.ctx);
    const Bytes shared = bytes_of(k.get(), d.length);
    unsigned len = 0;
    EVP_Digest(shared.data(), shared.size(), key_.data(), &len, EVP_md5(), nullptr);
    const Bytes block = aes_ecb(key_, r.data(), 128, false);
    return Answer{c_string(block.data(), 64), c_string(block.data() + 64, 64)};
}

// ---- ServerInit and session selection ----

Bytes session_info_record(const SessionInfo& info) {
    Bytes user(64, 0);
    std::copy_n(info.console_user.begin(), std::min<std::size_t>(63, info.console_user.size()),
                user.begin());
    return concat({be(0x4A, 2), be(info.info_word, 2), u32(info.allowed), u32(0), user});
}

Bytes session_select_ack(std::uint8_t status, const std::optional<SessionInfo>& info, bool silent) {
    Bytes payload = {0x00, static_cast<std::uint8_t>(silent ? 1 : 0), status, 0x00};
    if (info) payload = concat({payload, session_info_record(*info)});
    return concat({be(payload.size(), 2), payload});
}

Bytes apple_server_init(std::uint16_t width, std::uint16_t height, std::uint32_t flags,
                        const std::array<std::uint8_t, 16>& capabilities, const std::string& name) {
    const Bytes format = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    return concat({be(width, 2),
                   be(height, 2),
                   format,
                   u32(static_cast<std::uint32_t>(22 + name.size())),
                   {0, 0},
                   u32(flags),
                   Bytes(capabilities.begin(), capabilities.end()),
                   bytes(name)});
}

// ---- framebuffer updates ----

namespace {

Bytes rect_header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                  std::int32_t encoding) {
    return concat(
        {be(x, 2), be(y, 2), be(w, 2), be(h, 2), u32(static_cast<std::uint32_t>(encoding))});
}

Bytes client_pixels(const std::vector<std::uint32_t>& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 4);
    for (const std::uint32_t p : pixels) {
        out.push_back(static_cast<std::uint8_t>(p));
        out.push_back(static_cast<std::uint8_t>(p >> 8));
        out.push_back(static_cast<std::uint8_t>(p >> 16));
        out.push_back(0);
    }
    return out;
}

}  // namespace

Bytes framebuffer_update(const std::vector<Bytes>& rects) {
    Bytes out = concat({{0x00, 0x00}, be(rects.size(), 2)});
    for (const auto& r : rects) out.insert(out.end(), r.begin(), r.end());
    return out;
}

Bytes framebuffer_update(std::initializer_list<Bytes> rects) {
    return framebuffer_update(std::vector<Bytes>(rects));
}

Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels) {
    return concat({rect_header(x, y, w, h, 0), client_pixels(pixels)});
}

Bytes encryption_info_rect(std::uint32_t value, const std::array<std::uint8_t, 32>& material) {
    return concat(
        {rect_header(0, 0, 0, 0, 1103), u32(value), Bytes(material.begin(), material.end())});
}

struct ZlibRects::Impl {
    z_stream z{};
    Impl() { deflateInit(&z, 6); }
    ~Impl() { deflateEnd(&z); }
};

ZlibRects::ZlibRects() : impl_(std::make_unique<Impl>()) {}
ZlibRects::~ZlibRects() = default;

Bytes ZlibRects::rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                      const std::vector<std::uint32_t>& pixels) {
    Bytes in = client_pixels(pixels);
    auto& z = impl_->z;
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return concat({rect_header(x, y, w, h, 6), u32(static_cast<std::uint32_t>(out.size())), out});
}

// ---- the client's messages ----

Bytes HostChannel::wire(const Bytes& data) {
    if (!records_) return data;
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, data.size() - at);
        const Bytes record =
            records_->seal(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

bool HostChannel::send(const Bytes& data) {
    std::lock_guard lock(send_mutex_);
    return peer_.send(wire(data));
}

void HostChannel::seal_from_now(const std::array<std::uint8_t, 16>& k1,
                                const std::array<std::uint8_t, 16>& k2) {
    records_.emplace(k1, k2);
}

Bytes HostChannel::read(std::size_t n) {
    if (!client_sealed_) return peer_.read(n);
    while (pending_.size() < n) {
        const Bytes head = peer_.read(2);
        if (head.size() != 2) break;  // the client left
        const std::size_t length = get_be(head.data(), 2);
        const Bytes body = peer_.read(length);
        if (body.size() != length) break;  // cut off by the client leaving
        auto payload = records_->open(concat({head, body}));
        if (!payload) {
            peer_.fail("a record from the client does not open");
            break;
        }
        pending_.insert(pending_.end(), payload->begin(), payload->end());
    }
    const std::size_t take = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

std::optional<ClientMessage> HostChannel::read_message() {
    ClientMessage m;
    m.bytes = read(1);
    if (m.bytes.empty()) return std::nullopt;
    m.type = m.bytes[0];
    auto more = [&](std::size_t n) {
        const Bytes b = read(n);
        m.bytes.insert(m.bytes.end(), b.begin(), b.end());
        return b.size() == n;
    };
    auto to_total = [&](std::size_t total) { return more(total - m.bytes.size()); };
    bool ok = false;
    switch (m.type) {
        case 0:
            ok = to_total(20);
            break;
        case 2:
            ok = to_total(4) && more(4 * get_be(m.bytes.data() + 2, 2));
            break;
        case 3:
            ok = to_total(10);
            break;
        case 4:
            ok = to_total(8);
            break;
        case 5:
            ok = to_total(6);
            break;
        case 6:
            ok = to_total(8) && get_be(m.bytes.data() + 4, 4) <= (1u << 20) &&
                 more(get_be(m.bytes.data() + 4, 4));
            break;
        case 8:  // server scaling
            ok = to_total(10);
            break;
        case 9:  // automatic framebuffer updates
            ok = to_total(16);
            break;
        case 10:
            ok = to_total(4);
            break;
        case 11:  // pasteboard request
        case 13:  // display choice
        case 14:  // drag
        case 20:  // console visibility
            ok = to_total(8);
            break;
        case 16:
            ok = to_total(18);
            break;
        case 18: {
            // 1: the encryption request (12 bytes); 2: the switch (8 bytes),
            // the last bytes the client sends in the clear.
            if (!to_total(4)) break;
            const std::uint64_t sub = get_be(m.bytes.data() + 2, 2);
            if (sub != 1 && sub != 2) {
                peer_.fail("unknown encryption message " + std::to_string(sub));
                return std::nullopt;
            }
            ok = to_total(sub == 1 ? 12 : 8);
            if (ok && sub == 2) {
                if (!records_) {
                    peer_.fail("switch message before the encryption info");
                    return std::nullopt;
                }
                if (client_sealed_) {
                    peer_.fail("second switch message inside records");
                    return std::nullopt;
                }
                client_sealed_ = true;
            }
            break;
        }
        case 21:
            ok = to_total(8);
            break;
        case 34:  // file copy: the length counts version, command, id and payload
            ok = to_total(6) && get_be(m.bytes.data() + 2, 4) <= (1u << 24) &&
                 more(get_be(m.bytes.data() + 2, 4));
            break;
        case 31:  // pasteboard send
        case 32:  // drop
            ok = to_total(16) && get_be(m.bytes.data() + 12, 4) <= (1u << 24) &&
                 more(get_be(m.bytes.data() + 12, 4));
            break;
        case 33:
        case 28:  // the media offer
        case 29:  // display configuration
            ok = to_total(4) && more(get_be(m.bytes.data() + 2, 2));
            break;
        default:
            peer_.fail("unknown client message type " + std::to_string(m.type));
            return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return m;
}

std::uint32_t InputBlock::keysym() const {
    return static_cast<std::uint32_t>(get_be(block.data() + 2, 4));
}

std::uint16_t InputBlock::apple_code() const {
    return static_cast<std::uint16_t>(get_be(block.data() + 14, 2));
}

std::optional<InputBlock> open_input_event(const ClientMessage& message,
                                           const std::array<std::uint8_t, 16>& key) {
    if (message.type != 16 || message.bytes.size() != 18) return std::nullopt;
    InputBlock out;
    out.apple_code_flag = message.bytes[1] == 1;
    const Bytes plain = aes_ecb(key, message.bytes.data() + 2, 16, false);
    std::copy(plain.begin(), plain.end(), out.block.begin());
    return out;
}

// ---- a whole scripted host ----

std::vector<ClientMessage> HostReport::of_type(std::uint8_t type) const {
    std::vector<ClientMessage> out;
    for (const auto& [m, sealed] : messages)
        if (m.type == type) out.push_back(m);
    return out;
}

AppleHost::AppleHost(HostOptions options)
    : options_(std::move(options)), srp_(std::make_unique<SrpHost>(options_.srp)) {}

AppleHost::~AppleHost() = default;

HostReport AppleHost::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

bool AppleHost::wait_for(const std::function<bool(const HostReport&)>& pred,
                         std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pred(report_)) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool AppleHost::sign_in(Peer& peer) {
    const auto& o = options_;
    peer.send(banner_3889());
    if (!peer.expect(banner_3889(), "client banner")) return false;
    peer.send(concat({{static_cast<std::uint8_t>(o.offered.size())}, o.offered}));
    std::uint32_t result = o.security_result;
    if (o.security == 33) {
        if (!peer.expect(srp_hello(), "SRP choice and hello")) return false;
        SrpHost& host = *srp_;
        peer.send(host.public_key_message());
        auto account = host.read_identity(peer);
        if (!account) return false;
        update([&](HostReport& r) { r.srp_account = *account; });
        if (*account != host.params().account) {
            peer.send(SrpHost::rejection_message());
            return false;
        }
        peer.send(host.exchange_message());
        auto proof = host.read_proof(peer);
        if (!proof) {
            peer.fail("proof framing");
            return false;
        }
        if (proof->options != bytes(host.params().options) || proof->iv.size() != 16) {
            peer.fail("proof options or IV");
            return false;
        }
        if (!host.accept(*proof)) {
            peer.send(SrpHost::rejection_message());
            return false;
        }
        Bytes m2 = host.m2();
        if (o.forge_evidence) m2[0] ^= 0x01;
        peer.send(SrpHost::step_message(SrpHost::evidence_payload(m2)));
        if (o.forge_evidence) {
            // The client must give up on its own; the result never comes.
            peer.drain();
            return false;
        }
        update([&](HostReport& r) { r.wrapping_key = host.wrapping_key(); });
    } else if (o.security == 1) {
        if (!peer.expect({1}, "security choice")) return false;
    } else {
        if (!peer.expect({o.security}, "security choice")) return false;
        DhHost dh;
        peer.send(dh.parameters_message());
        auto answer = dh.read_response(peer);
        if (!answer) return false;
        update([&](HostReport& r) {
            r.dh_answer = *answer;
            r.wrapping_key = dh.wrapping_key();
        });
        const bool known = o.security == 30
                               ? answer->user == o.dh_account && answer->password == o.dh_password
                               : answer->user == kAskUser && answer->password.empty();
        if (!known) {
            if (o.security != 30) peer.fail("ask-permission sign-in carried other credentials");
            result = 1;
        }
    }
    peer.send(u32(result));
    if (result != 0) return false;
    update([](HostReport& r) { r.signed_in = true; });
    return true;
}

void AppleHost::serve(Peer& peer) {
    const bool stream = options_.media && options_.media->stream;
    if (stream) {
        // The client says nothing over RFB while media flows.
        peer.keep_waiting = [this] { return !ending_.load(); };
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        {
            // The ports of an earlier connection are given back first.
            std::lock_guard lock(mutex_);
            streamer_.reset();
        }
        auto streamer = std::make_shared<hp::MediaStreamer>(local);
        if (!streamer->bound()) peer.fail("the media ports cannot be bound");
        streamer->leave_out_parameter_sets(options_.media->undecodable);
        std::lock_guard lock(mutex_);
        streamer_ = std::move(streamer);
        stream_answered_ = false;
    }
    {
        // Ending the connection shuts the socket: the host's read does not
        // wait for a quiet client's time-out.
        std::lock_guard lock(mutex_);
        live_fd_ = peer.fd();
    }
    if (sign_in(peer)) {
        HostChannel channel(peer);
        {
            std::lock_guard lock(mutex_);
            live_ = &channel;
        }
        run(channel);
        std::lock_guard lock(mutex_);
        live_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    live_fd_ = -1;
    if (streamer_) streamer_->stop();
}

std::shared_ptr<hp::MediaStreamer> AppleHost::streamer() const {
    std::lock_guard lock(mutex_);
    return streamer_;
}

bool AppleHost::announce_restart() {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    live_->send(framebuffer_update({media_info_rect(media_announcement())}));
    return true;
}

bool AppleHost::send_media_info(const std::vector<Bytes>& payloads) {
    std::vector<Bytes> rects;
    rects.reserve(payloads.size());
    for (const auto& p : payloads) rects.push_back(media_info_rect(p));
    return send_live(framebuffer_update(rects));
}

bool AppleHost::send_live(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    return live_->send(bytes);
}

void AppleHost::end_connection() {
    ending_ = true;
    std::lock_guard lock(mutex_);
    if (streamer_) streamer_->stop();
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
}

void AppleHost::run(HostChannel& channel) {
    const auto& o = options_;
    Peer& peer = channel.peer();
    const Bytes init = peer.read(1);
    if (init.size() != 1) return peer.fail("no ClientInit");
    update([&](HostReport& r) { r.client_init = init[0]; });

    const std::uint32_t flags = o.flags | (o.session_info ? 4u : 0u);
    peer.send(apple_server_init(o.width, o.height, flags, o.capabilities, o.name));
    if (o.session_info) {
        peer.send(session_info_record(*o.session_info));
        for (std::size_t i = 0;; ++i) {
            const Bytes select = peer.read(74);
            if (select.size() != 74) return;  // the client gave up or left
            const Bytes head = {0x00, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
            if (!std::equal(head.begin(), head.end(), select.begin()) || select[9] != 0)
                return peer.fail("session select framing");
            update([&](HostReport& r) {
                r.choices.push_back(select[8]);
                r.select_name = c_string(select.data() + 10, 64);
            });
            const std::uint8_t status = o.ack_statuses[std::min(i, o.ack_statuses.size() - 1)];
            peer.send(session_select_ack(status, status != 0 ? o.refused_info : std::nullopt));
            if (status == 0) break;
        }
    }

    // The client's opening, up to its first update request.
    for (;;) {
        auto m = channel.read_message();
        if (!m) return peer.fail("the client's opening ended early");
        update([&](HostReport& r) { r.messages.emplace_back(*m, false); });
        if (m->type == 3) break;
        if (o.media && m->type == 18 && m->bytes.size() == 12) break;
    }

    Bytes out;
    if (o.encrypt) {
        std::array<std::uint8_t, 16> w{};
        {
            std::lock_guard lock(mutex_);
            if (report_.wrapping_key) w = *report_.wrapping_key;
        }
        out = framebuffer_update(
            {encryption_info_rect(o.encryption_value, wrap_material(w, o.k1, o.k2))});
        channel.seal_from_now(o.k1, o.k2);
    }
    const std::size_t first_record = out.size();
    for (const auto& u : o.updates) {
        const Bytes b = channel.wire(u);
        out.insert(out.end(), b.begin(), b.end());
    }
    if (o.encrypt && out.size() > first_record + 2) {
        if (o.tamper == Tamper::FlipBit) out[first_record + 2 + 5] ^= 0x10;
        if (o.tamper == Tamper::BadLength) {
            out[first_record] = 0x00;
            out[first_record + 1] = 0x28;
        }
    }
    peer.send(out);

    std::size_t inputs = 0;
    std::map<std::uint8_t, std::size_t> counts;
    for (;;) {
        const bool sealed = channel.client_switched();
        auto m = channel.read_message();
        if (!m) return;
        update([&](HostReport& r) {
            r.messages.emplace_back(*m, sealed);
            r.client_switched = channel.client_switched();
            if (m->type == 16 || m->type == 4) r.inputs.emplace_back(*m, sealed);
        });
        const std::size_t seen = ++counts[m->type];
        if (o.media) serve_media(channel, *m);
        for (const auto& reply : o.replies)
            if (reply.after == m->type && reply.nth == seen) channel.send(reply.bytes);
        if (m->type == 16 || m->type == 4) {
            if (++inputs == o.input_events) break;
        }
    }
    peer.drain();
}

void AppleHost::serve_media(HostChannel& channel, const ClientMessage& m) {
    const MediaHostOptions& media = *options_.media;
    auto send = [&](const Bytes& payload) {
        channel.send(framebuffer_update({media_info_rect(payload)}));
    };
    if (m.type == 2 && media.announce) {
        // The preface's SetEncodings names the media pseudo-encoding.
        for (std::size_t i = 4; i + 4 <= m.bytes.size(); i += 4) {
            if (get_be(m.bytes.data() + i, 4) == 1010) {
                send(media_announcement());
                break;
            }
        }
    } else if (m.type == 28) {
        auto offer = read_offer(m.bytes);
        if (!offer) return channel.peer().fail("offer framing");
        std::size_t answered = 0;
        update([&](HostReport& r) {
            r.offers.push_back(*offer);
            answered = r.answers++;
        });
        if (media.refusal) return send(*media.refusal);
        if (!media.answer_offers) return;
        if (answered < media.warm_ups) return send(media_answer(0, 0, 0));
        if (media.garbled_answer) return send(garbled_media_answer());
        std::shared_ptr<hp::MediaStreamer> streamer;
        {
            std::lock_guard lock(mutex_);
            if (stream_answered_ && !media.answer_restarts) return;
            stream_answered_ = true;
            streamer = streamer_;
        }
        send(media_answer(media.canvas_width, media.canvas_height, media.tiles));
        if (streamer)
            streamer->start(offer->keys, media.canvas_width, media.canvas_height, media.tiles);
    }
}

}  // namespace vnc_test::apple
