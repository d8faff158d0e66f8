/*
 * Carries out the client side of a password sign-in by SRP over SHA-512, and encrypts the account
 * name under the server's RSA key. On the RSA path, a DER key is parsed into stripped modulus and
 * exponent bytes, which then encrypt an identity message with PKCS #1 padding. On the SRP path,
 * the server's parameters are checked first, then the password is stretched into x, and last the
 * modular arithmetic yields the session key and both proofs. The steps share no global state here,
 * so the slow derivation can run apart from the others, but their order must be kept.
 */
#include "vnc_engine/apple_srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace vnc_engine::apple_srp {

using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;

template <class T>
using Result = runtime::Result<T, SessionError>;

namespace {

// Upper bound for the modulus, for values read by to_uint and for the final SRP exponent, whose
// buffer has exactly this size.
constexpr std::size_t kMaxBigBytes = 512;  // 4096-bit numbers
constexpr std::size_t kHashSize = 64;      // SHA-512

// ---- small helpers ----

struct BnFree {
    // BN_clear_free overwrites the number before releasing it, which matters because x, a and the
    // values computed from them live in these objects.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads big-endian bytes. The result is null when OpenSSL cannot allocate, so callers have to test
// it before use.
Bn bn_of(Bytes bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Returns a view into the same storage, so the caller's buffer must outlive it. Input of zeros
// only gives an empty view: 00 00 05 becomes 05, and 00 00 becomes nothing.
Bytes strip_zeros(Bytes bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return bytes.subspan(i);
}

// A failing random source is reported as a rejected sign-in, unlike the protocol error that
// invalid() makes for bad server data.
SessionError random_failed(const char* what) {
    return SessionError(SessionErrorKind::AuthenticationRejected,
                        std::string("OS random source failed while creating the ") + what);
}

// Draws in pieces of at most 256 bytes, as getentropy allows.
bool draw(runtime::RandomSource& random, std::span<std::uint8_t> out) {
    // A request for 600 bytes is filled as 256, 256 and 88. An empty span draws nothing and
    // succeeds.
    for (std::size_t off = 0; off < out.size(); off += 256) {
        const std::size_t n = std::min<std::size_t>(256, out.size() - off);
        if (random.fill(out.subspan(off, n)).is_err()) return false;
    }
    return true;
}

// SHA-512 over the concatenation of the parts.
void sha512(std::initializer_list<Bytes> parts, std::uint8_t* out) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
    for (Bytes p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
}

// The number a byte string stands for, at most 4096 bits wide.
Result<Bn> to_uint(Bytes bytes) {
    // Leading zeros go before the width test, so 513 bytes that start with 00 still pass as a
    // 512-byte number.
    Bytes v = strip_zeros(bytes);
    if (v.size() > kMaxBigBytes)
        return runtime::Err{invalid("value is wider than the supported group")};
    Bn n = bn_of(v);
    if (!n) return runtime::Err{invalid("value is wider than the supported group")};
    // Asks OpenSSL for its constant-time code paths where it has them, since this helper also
    // reads the secrets x and a.
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

}  // namespace

SessionError invalid(std::string_view reason) {
    return SessionError(SessionErrorKind::Protocol,
                        std::string("invalid Apple SRP exchange: ").append(reason));
}

// ---- DER ----

Result<DerSplit> der_split(Bytes bytes, std::uint8_t tag) {
    // Splits one tag-length-value element off the front. Both returned spans point into the input,
    // and the rest starts right after the contents.
    if (bytes.empty()) return runtime::Err{invalid("truncated DER element")};
    if (bytes[0] != tag) return runtime::Err{invalid("unexpected DER tag")};
    if (bytes.size() < 2) return runtime::Err{invalid("truncated DER length")};
    std::size_t pos = 2;
    std::uint64_t length = bytes[1];
    if (length >= 0x80) {
        // In the long form, the low seven bits of the first length byte tell how many length bytes
        // follow. For 30 82 01 0A the count is 2, the length becomes 0x010A = 266 and the contents
        // start at offset 4. A count of 0 is the indefinite form, which DER forbids, and the cap
        // of 4 keeps the shifts well inside 64 bits.
        const std::size_t count = length - 0x80;
        if (count == 0 || count > 4 || bytes.size() - pos < count) {
            return runtime::Err{invalid("unsupported DER length")};
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[pos + i];
        pos += count;
    }
    // Comparing with the bytes left, instead of adding pos and length, cannot wrap: pos is at most
    // the size at this point.
    if (bytes.size() - pos < length) {
        return runtime::Err{invalid("DER element runs past the end of its buffer")};
    }
    return DerSplit{bytes.subspan(pos, length), bytes.subspan(pos + length)};
}

// Takes a SEQUENCE (tag 0x30) that must fill the whole input, and returns what is inside it.
Result<Bytes> der_element(Bytes bytes) {
    VC_TRY_ASSIGN(auto split, der_split(bytes, 0x30));
    if (!split.rest.empty()) return runtime::Err{invalid("trailing bytes after a DER element")};
    return split.contents;
}

// Reads the next INTEGER (tag 0x02) and moves the reader past it, so successive calls return
// successive numbers. A failed split leaves the position unchanged.
Result<Bytes> Der::element() {
    VC_TRY_ASSIGN(auto split, der_split(rest_, 0x02));
    rest_ = split.rest;
    return split.contents;
}

// ---- the server's RSA key ----

Result<AppleRsaPublicKey> parse_rsa_public_key(Bytes der) {
    // The layout is an outer SEQUENCE holding an algorithm SEQUENCE and a BIT STRING (tag 0x03),
    // whose contents wrap another SEQUENCE with the modulus and then the exponent.
    VC_TRY_ASSIGN(Bytes info, der_element(der));
    // The algorithm identifier is not examined: the server speaks one kind.
    VC_TRY_ASSIGN(auto algorithm, der_split(info, 0x30));
    VC_TRY_ASSIGN(auto bits, der_split(algorithm.rest, 0x03));
    if (bits.contents.empty()) return runtime::Err{invalid("RSA public key bit string is empty")};
    // The first content byte of a BIT STRING counts the unused bits at its end. It must be 0 here
    // because the rest is parsed as whole DER bytes.
    if (bits.contents[0] != 0) {
        return runtime::Err{invalid("RSA public key bit string is not byte aligned")};
    }
    VC_TRY_ASSIGN(Bytes rsa, der_element(bits.contents.subspan(1)));
    Der reader(rsa);
    VC_TRY_ASSIGN(Bytes modulus, reader.element());
    VC_TRY_ASSIGN(Bytes exponent, reader.element());
    // DER puts a 00 before a number whose top bit is set, so a 1024-bit modulus arrives as 129
    // bytes. It has to go before the size test, because modulus_length becomes the RSA block size.
    modulus = strip_zeros(modulus);
    exponent = strip_zeros(exponent);
    if (modulus.size() < 128 || modulus.size() > kMaxBigBytes) {
        return runtime::Err{invalid("RSA modulus size is outside the supported range")};
    }
    if ((modulus.back() & 1) == 0) return runtime::Err{invalid("RSA modulus is even")};
    if (exponent.size() > kMaxBigBytes) {
        return runtime::Err{invalid("value is wider than the supported group")};
    }
    AppleRsaPublicKey key;
    // The parsed spans point into the caller's buffer, so the key takes copies of its own.
    key.modulus.assign(modulus.begin(), modulus.end());
    key.exponent.assign(exponent.begin(), exponent.end());
    key.modulus_length = modulus.size();
    return key;
}

// Builds the block 00 02, nonzero random padding, 00, message, and raises it to the public
// exponent. For a 128-byte modulus and a 32-byte message the padding is 93 bytes, the separator
// sits at index 95 and the message starts at 96. The result is exactly as long as the modulus.
Result<std::vector<std::uint8_t>> rsa_encrypt_pkcs1(const AppleRsaPublicKey& key, Bytes message,
                                                    runtime::RandomSource& random) {
    const std::size_t k = key.modulus_length;
    // The 11 bytes are the three fixed ones plus the minimum of eight padding bytes, so a 128-byte
    // key takes at most 117 message bytes.
    if (k < message.size() + 11) {
        return runtime::Err{invalid("identity does not fit the server's RSA key")};
    }
    runtime::SecretBuffer block(k);
    std::uint8_t* b = block.data();
    b[0] = 0x00;
    b[1] = 0x02;
    const std::size_t ps = k - message.size() - 3;
    std::span<std::uint8_t> padding(b + 2, ps);
    if (!draw(random, padding)) return runtime::Err{random_failed("RSA padding")};
    // The receiver finds the message after the first 00 behind the header, so a zero inside the
    // padding would cut the block in the wrong place. Each zero is redrawn until it is nonzero.
    for (auto& byte : padding) {
        while (byte == 0) {
            if (random.fill(std::span<std::uint8_t>(&byte, 1)).is_err()) {
                return runtime::Err{random_failed("RSA padding")};
            }
        }
    }
    b[2 + ps] = 0x00;
    std::memcpy(b + 3 + ps, message.data(), message.size());

    Bn n = bn_of(key.modulus);
    Bn m = bn_of(block.bytes());
    // RSA works only on numbers below the modulus. A key from parse_rsa_public_key meets this
    // because its first byte is nonzero while the block starts with 00.
    if (!n || !m || BN_cmp(m.get(), n.get()) >= 0) {
        return runtime::Err{invalid("RSA block is not smaller than the modulus")};
    }
    auto mont = auth::montgomery_params(key.modulus);
    std::vector<std::uint8_t> out(k);
    if (!mont || !mont->mod_exp(block.bytes(), key.exponent, out)) {
        return runtime::Err{invalid("RSA modulus size is outside the supported range")};
    }
    return out;
}

// Packs the account name and a fresh 16-byte nonce into a length-prefixed message and encrypts it.
// A 5-byte name gives 32 bytes: the prefix holds 28, bytes 6 and 7 hold 5, the name fills 8 to 12,
// byte 15 is 0x10 and the nonce fills 16 to 31. The RSA block sets the tighter limit: with a
// 128-byte key the name can have at most 90 bytes.
Result<std::vector<std::uint8_t>> encrypt_identity(const AppleRsaPublicKey& key, Bytes account,
                                                   runtime::RandomSource& random) {
    std::array<std::uint8_t, 16> nonce{};
    if (!draw(random, nonce)) return runtime::Err{random_failed("SRP client nonce")};
    const std::size_t n = account.size();
    // The name's length is written into two bytes below, so a larger count would be cut off.
    if (n > 65'535) return runtime::Err{invalid("account name is too long")};
    runtime::SecretBuffer m(n + 27);
    std::uint8_t* p = m.data();
    // The prefix counts what follows it: the n + 27 bytes in total less its own four.
    const std::uint32_t rest = static_cast<std::uint32_t>(n + 23);
    p[0] = static_cast<std::uint8_t>(rest >> 24);
    p[1] = static_cast<std::uint8_t>(rest >> 16);
    p[2] = static_cast<std::uint8_t>(rest >> 8);
    p[3] = static_cast<std::uint8_t>(rest);
    p[6] = static_cast<std::uint8_t>(n >> 8);
    p[7] = static_cast<std::uint8_t>(n);
    if (n) std::memcpy(p + 8, account.data(), n);
    // The length of the nonce that follows, 16.
    p[10 + n] = 0x10;
    std::memcpy(p + 11 + n, nonce.data(), nonce.size());
    runtime::secure_wipe(nonce.data(), nonce.size());
    return rsa_encrypt_pkcs1(key, m.bytes(), random);
}

// ---- SRP ----

runtime::SecretBuffer pad(Bytes bytes, std::size_t n) {
    Bytes v = strip_zeros(bytes);
    runtime::SecretBuffer out(n);
    if (v.size() >= n) {
        std::memcpy(out.data(), v.data() + (v.size() - n), n);
    } else if (!v.empty()) {
        std::memcpy(out.data() + (n - v.size()), v.data(), v.size());
    }
    return out;
}

namespace {

// HMAC-SHA-512 with the key's inner and outer states computed once, so that
// each of the many PBKDF2 rounds only copies them.
class HmacSha512 {
  public:
    explicit HmacSha512(Bytes key)
        : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {
        std::uint8_t block[128] = {};
        // HMAC wants a key of exactly one 128-byte hash block. A longer key is replaced by its
        // 64-byte hash, and in both cases the zeros of the initializer fill the remainder.
        if (key.size() > sizeof block) {
            sha512({key}, block);
        } else if (!key.empty()) {
            std::memcpy(block, key.data(), key.size());
        }
        std::uint8_t pad_block[128];
        for (std::size_t i = 0; i < 128; ++i) pad_block[i] = block[i] ^ 0x36;
        EVP_DigestInit_ex(inner_.get(), EVP_sha512(), nullptr);
        EVP_DigestUpdate(inner_.get(), pad_block, sizeof pad_block);
        for (std::size_t i = 0; i < 128; ++i) pad_block[i] = block[i] ^ 0x5c;
        EVP_DigestInit_ex(outer_.get(), EVP_sha512(), nullptr);
        EVP_DigestUpdate(outer_.get(), pad_block, sizeof pad_block);
        runtime::secure_wipe(block, sizeof block);
        runtime::secure_wipe(pad_block, sizeof pad_block);
    }

    bool ok() const { return inner_ && outer_ && work_; }

    // Computes outer(inner(parts)) by copying each prepared state into work_, so inner_ and outer_
    // stay reusable. The shared work_ means one object must not serve two threads at once. The
    // output may overlap an input, as it is written last.
    void mac(std::initializer_list<Bytes> parts, std::uint8_t* out) {
        std::uint8_t inner_hash[kHashSize];
        unsigned len = 0;
        EVP_MD_CTX_copy_ex(work_.get(), inner_.get());
        for (Bytes p : parts) EVP_DigestUpdate(work_.get(), p.data(), p.size());
        EVP_DigestFinal_ex(work_.get(), inner_hash, &len);
        EVP_MD_CTX_copy_ex(work_.get(), outer_.get());
        EVP_DigestUpdate(work_.get(), inner_hash, sizeof inner_hash);
        EVP_DigestFinal_ex(work_.get(), out, &len);
        runtime::secure_wipe(inner_hash, sizeof inner_hash);
    }

  private:
    MdCtx inner_, outer_, work_;
};

}  // namespace

// Computes x = H(salt | H(":" | dk)), where dk is 128 bytes of PBKDF2-HMAC-SHA-512 output. Nothing
// is hashed before the colon, so the account name does not enter x. The cost grows with twice the
// iteration count, one run for each 64-byte half.
Result<runtime::SecretBuffer> derive_secret(Bytes password, Bytes salt, std::uint64_t iterations,
                                            const std::atomic<bool>* stop) {
    if (iterations >= (std::uint64_t{1} << 32)) {
        return runtime::Err{invalid("password derivation is too expensive")};
    }
    // A count of zero cannot come through the exchange checks; PBKDF2 needs one.
    const std::uint64_t rounds = std::max<std::uint64_t>(iterations, 1);
    HmacSha512 hmac(password);
    if (!hmac.ok()) return runtime::Err{invalid("password derivation is too expensive")};

    runtime::SecretBuffer dk(128);
    runtime::SecretBuffer u(kHashSize);
    for (std::uint32_t block = 1; block <= 2; ++block) {
        // PBKDF2 appends the block number as four big-endian bytes, counted from 1, which makes
        // the two halves differ.
        const std::uint8_t index[4] = {0, 0, 0, static_cast<std::uint8_t>(block)};
        std::uint8_t* t = dk.data() + (block - 1) * kHashSize;
        hmac.mac({salt, Bytes(index, 4)}, u.data());
        std::memcpy(t, u.data(), kHashSize);
        for (std::uint64_t i = 1; i < rounds; ++i) {
            // The flag is read once in 1024 rounds to keep the loop fast, so a run of 1024 rounds
            // or fewer never looks at it. Relaxed order is enough because no other data is handed
            // over through the flag.
            if (stop && (i & 1023) == 0 && stop->load(std::memory_order_relaxed)) {
                return runtime::Err{SessionError::cancelled()};
            }
            hmac.mac({u.bytes()}, u.data());
            // Each output block is the XOR of all its rounds, which is why u must stay separate
            // from t and feed the next round unmixed.
            for (std::size_t j = 0; j < kHashSize; ++j) t[j] ^= u.data()[j];
        }
    }
    runtime::SecretBuffer inner(kHashSize);
    const std::uint8_t colon = ':';
    sha512({Bytes(&colon, 1), dk.bytes()}, inner.data());
    runtime::SecretBuffer x(kHashSize);
    sha512({salt, inner.bytes()}, x.data());
    return x;
}

// The steps of building the exchange, split so that the sign-in can run the
// derivation of x elsewhere between the checks and the arithmetic.
struct ExchangeBuilder {
    // Every check that needs no password, in the order of the procedure.
    static Result<void> check(const Exchange& ex) {
        const std::size_t ln = ex.modulus.size();
        if (ln < 128 || ln > kMaxBigBytes) {
            return runtime::Err{invalid("group size is outside the supported range")};
        }
        // The group size ln counts these bytes and sets the padding width of every hashed value,
        // so a leading zero would change the proofs. An even modulus cannot be a large prime.
        if (ex.modulus.front() == 0 || (ex.modulus.back() & 1) == 0) {
            return runtime::Err{invalid("modulus must be a minimally encoded odd integer")};
        }
        if (ex.generator.empty() || ex.server_public.empty()) {
            return runtime::Err{invalid("group generator or server public value is empty")};
        }
        if (ex.iterations < 1 || ex.iterations > kMaxIterations) {
            return runtime::Err{invalid("password derivation iteration count is unusable")};
        }
        VC_TRY_ASSIGN(Bn n, to_uint(ex.modulus));
        VC_TRY_ASSIGN(Bn g, to_uint(ex.generator));
        VC_TRY_ASSIGN(Bn b, to_uint(ex.server_public));
        if (!auth::montgomery_params(ex.modulus)) {
            return runtime::Err{invalid("modulus must be a minimally encoded odd integer")};
        }
        // B is refused, not reduced, when it is 0 or at least N. That rules out every multiple of
        // N.
        if (BN_is_zero(b.get()) || BN_cmp(b.get(), n.get()) >= 0) {
            return runtime::Err{invalid("server public value is outside the group")};
        }
        // A generator congruent to 0, 1 or N - 1 makes g^x independent of the
        // password, so a server that knows nothing could forge its evidence.
        BnCtx ctx(BN_CTX_new());
        // The comparison uses g mod N, so a generator sent as N + 1 is recognized as 1.
        Bn g_mod(BN_new());
        Bn n_minus_1(BN_dup(n.get()));
        if (!ctx || !g_mod || !n_minus_1 ||
            BN_nnmod(g_mod.get(), g.get(), n.get(), ctx.get()) != 1 ||
            BN_sub_word(n_minus_1.get(), 1) != 1 || BN_is_zero(g_mod.get()) ||
            BN_is_one(g_mod.get()) || BN_cmp(g_mod.get(), n_minus_1.get()) == 0) {
            return runtime::Err{invalid("group generator is degenerate")};
        }
        // Comes last because it may run a slow primality test, which the cheap checks above can
        // spare.
        return check_group(ex.modulus, ex.generator);
    }

    // Turns checked parameters, x and the client's secrets into the public value A, the session
    // key K and the proof M1. It does not repeat the group checks, so check must have succeeded
    // for the same exchange. The same inputs give the same result, as no randomness is drawn here.
    static Result<AppleSrpExchange> compute(const Exchange& ex, Bytes x_bytes,
                                            std::span<const std::uint8_t, 32> a_bytes,
                                            std::span<const std::uint8_t, 16> iv) {
        const std::size_t ln = ex.modulus.size();
        auto mont = auth::montgomery_params(ex.modulus);
        BnCtx ctx(BN_CTX_new());
        VC_TRY_ASSIGN(Bn n, to_uint(ex.modulus));
        VC_TRY_ASSIGN(Bn b, to_uint(ex.server_public));
        VC_TRY_ASSIGN(Bn x, to_uint(x_bytes));
        VC_TRY_ASSIGN(Bn a, to_uint(a_bytes));
        if (!mont || !ctx)
            return runtime::Err{invalid("modulus must be a minimally encoded odd integer")};
        // With a = 0 the public value would be g^0 = 1.
        if (BN_is_zero(a.get())) return runtime::Err{invalid("client private exponent is zero")};

        const runtime::SecretBuffer pad_g = pad(ex.generator, ln);
        const runtime::SecretBuffer pad_b = pad(ex.server_public, ln);

        AppleSrpExchange out;
        out.a_padded_ = runtime::SecretBuffer(ln);
        if (!mont->mod_exp(ex.generator, a_bytes, out.a_padded_.bytes())) {
            return runtime::Err{invalid("value is wider than the supported group")};
        }
        // The same A is kept in two forms: at full group width for the hashes and without leading
        // zeros.
        Bytes a_min = strip_zeros(out.a_padded_.bytes());
        out.a_minimal_.assign(a_min.begin(), a_min.end());

        // The scrambler is u = H(PAD(A) | PAD(B)). Were it zero, u * x would vanish from the
        // exponent and the password with it.
        std::uint8_t u_bytes[kHashSize];
        sha512({out.a_padded_.bytes(), pad_b.bytes()}, u_bytes);
        if (std::all_of(std::begin(u_bytes), std::end(u_bytes),
                        [](std::uint8_t v) { return v == 0; })) {
            return runtime::Err{invalid("SRP scrambling parameter is zero")};
        }
        // The multiplier is k = H(N | PAD(g)), with g widened to the length of N.
        std::uint8_t k_bytes[kHashSize];
        sha512({ex.modulus, pad_g.bytes()}, k_bytes);

        // S = (B - k * g^x) ^ (a + u * x) mod N
        runtime::SecretBuffer gx(ln);
        if (!mont->mod_exp(ex.generator, x_bytes, gx.bytes())) {
            return runtime::Err{invalid("value is wider than the supported group")};
        }
        Bn k = bn_of(Bytes(k_bytes, kHashSize));
        Bn u = bn_of(Bytes(u_bytes, kHashSize));
        Bn gx_n = bn_of(gx.bytes());
        Bn kgx(BN_new());
        Bn base(BN_new());
        Bn ux(BN_new());
        Bn exponent(BN_new());
        if (!k || !u || !gx_n || !kgx || !base || !ux || !exponent) {
            return runtime::Err{invalid("SRP exponent overflows the supported width")};
        }
        for (BIGNUM* v :
             {k.get(), u.get(), gx_n.get(), kgx.get(), base.get(), ux.get(), exponent.get()}) {
            BN_set_flags(v, BN_FLG_CONSTTIME);
        }
        // An honest server sends B = k * g^x + g^b, so the subtraction leaves g^b. BN_mod_sub
        // keeps the result in 0 to N - 1: with N = 23, B = 5 and k * g^x = 9 it gives 19.
        if (BN_mod_mul(kgx.get(), k.get(), gx_n.get(), n.get(), ctx.get()) != 1 ||
            BN_mod_sub(base.get(), b.get(), kgx.get(), n.get(), ctx.get()) != 1) {
            return runtime::Err{invalid("server public value is outside the group")};
        }
        // The exact a + u * x, which must fit 4096 bits.
        if (BN_mul(ux.get(), u.get(), x.get(), ctx.get()) != 1 ||
            BN_num_bytes(ux.get()) > static_cast<int>(kMaxBigBytes) ||
            BN_add(exponent.get(), ux.get(), a.get()) != 1 ||
            BN_num_bytes(exponent.get()) > static_cast<int>(kMaxBigBytes)) {
            return runtime::Err{invalid("SRP exponent overflows the supported width")};
        }
        // The exponent is written at a fixed 512 bytes, so its length in the call below does not
        // depend on the secret value.
        runtime::SecretBuffer exp_bytes(kMaxBigBytes);
        runtime::SecretBuffer base_bytes(ln);
        BN_bn2binpad(exponent.get(), exp_bytes.data(), static_cast<int>(kMaxBigBytes));
        BN_bn2binpad(base.get(), base_bytes.data(), static_cast<int>(ln));
        runtime::SecretBuffer s(ln);
        if (!mont->mod_exp(base_bytes.bytes(), exp_bytes.bytes(), s.bytes())) {
            return runtime::Err{invalid("SRP exponent overflows the supported width")};
        }
        out.k_ = runtime::SecretBuffer(kHashSize);
        // K hashes S at full group width, leading zeros included. Stripping them would give a
        // different key whenever S happens to be short.
        sha512({s.bytes()}, out.k_.data());

        std::uint8_t h_n[kHashSize];
        std::uint8_t h_g[kHashSize];
        std::uint8_t h_empty[kHashSize];
        sha512({ex.modulus}, h_n);
        sha512({pad_g.bytes()}, h_g);
        sha512({}, h_empty);
        // M1 = H((H(N) xor H(PAD(g))) | H(empty) | salt | PAD(A) | PAD(B) | K). The hash of no
        // input stands where SRP puts the hashed user name, in line with the x derivation. Both
        // sides must hash the same bytes in the same order, so changing one part breaks the
        // sign-in.
        for (std::size_t i = 0; i < kHashSize; ++i) h_n[i] ^= h_g[i];
        sha512({Bytes(h_n, kHashSize), Bytes(h_empty, kHashSize), ex.salt, out.a_padded_.bytes(),
                pad_b.bytes(), out.k_.bytes()},
               out.m1_.data());
        // The vector is only carried along for later use and enters none of the hashes.
        std::memcpy(out.iv_.data(), iv.data(), 16);
        runtime::secure_wipe(u_bytes, sizeof u_bytes);
        return out;
    }
};

// Expects the server's proof to be H(PAD(A) | M1 | K), which takes knowledge of K to produce.
Result<void> AppleSrpExchange::verify_server(Bytes m2) const {
    std::uint8_t expected[kHashSize];
    sha512({a_padded_.bytes(), Bytes(m1_), k_.bytes()}, expected);
    // The length is tested first so that the comparison never reads past a short proof.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    const bool ok = m2.size() == kHashSize && CRYPTO_memcmp(expected, m2.data(), kHashSize) == 0;
    runtime::secure_wipe(expected, sizeof expected);
    if (!ok) {
        return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                         "the server's SRP proof does not match the negotiated "
                                         "session key",
                                         FailureHint(FailureHint::Tag::ServerProofFailed))};
    }
    return {};
}

// The key is the first 16 of the 32 bytes of SHA-256 over K. It is computed anew at each call, and
// the caller owns the returned copy.
std::array<std::uint8_t, 16> AppleSrpExchange::wrapping_key() const {
    std::uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(k_.data(), k_.size(), digest, &len, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 16> key{};
    std::memcpy(key.data(), digest, 16);
    runtime::secure_wipe(digest, sizeof digest);
    return key;
}

ExchangeSecrets::~ExchangeSecrets() {
    // Runs on every way out of a scope, so the private exponent is also erased when a check or the
    // derivation fails.
    runtime::secure_wipe(a.data(), a.size());
}

// After an error the secrets may be partly filled and must not be used.
Result<void> draw_exchange_secrets(runtime::RandomSource& random, ExchangeSecrets& s) {
    if (!draw(random, s.a)) return runtime::Err{random_failed("SRP private exponent")};
    if (!draw(random, s.iv)) return runtime::Err{random_failed("SRP initialization vector")};
    return {};
}

// Needs no password or secrets, so it can reject a bad server before the costly derivation starts.
Result<void> check_exchange(const Exchange& exchange) {
    return ExchangeBuilder::check(exchange);
}

// The last step for callers that run the derivation themselves. The exchange must have passed
// check_exchange, and x must come from derive_secret with the same salt and iteration count.
Result<AppleSrpExchange> complete_exchange(const Exchange& exchange, Bytes x,
                                           std::span<const std::uint8_t, 32> a,
                                           std::span<const std::uint8_t, 16> iv) {
    return ExchangeBuilder::compute(exchange, x, a, iv);
}

// Runs check, derivation and arithmetic in one blocking call. The caller supplies a and iv, which
// makes the outcome repeatable, and the derivation gets no stop flag, so it cannot be cancelled.
Result<AppleSrpExchange> build_apple_srp_exchange_with(const Exchange& exchange, Bytes password,
                                                       std::span<const std::uint8_t, 32> a,
                                                       std::span<const std::uint8_t, 16> iv) {
    VC_TRY(ExchangeBuilder::check(exchange));
    VC_TRY_ASSIGN(runtime::SecretBuffer x,
                  derive_secret(password, exchange.salt, exchange.iterations));
    return ExchangeBuilder::compute(exchange, x.bytes(), a, iv);
}

Result<AppleSrpExchange> build_apple_srp_exchange(const Exchange& exchange, Bytes password,
                                                  runtime::RandomSource& random) {
    // Fresh secrets are drawn for each exchange and live only until this call returns. The result
    // keeps its own copy of the vector.
    ExchangeSecrets s;
    VC_TRY(draw_exchange_secrets(random, s));
    return build_apple_srp_exchange_with(exchange, password, s.a, s.iv);
}

}  // namespace vnc_engine::apple_srp
