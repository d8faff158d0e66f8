/*
 * Computes the client's answers for two sign-in methods, the DES challenge and Apple
 * Diffie-Hellman, and supplies the AES-128 block cipher that the second one leaves behind. The
 * Diffie-Hellman path checks the server's numbers, draws a private exponent and uses the
 * Montgomery helper for two powers: the client's public value and the shared secret. The MD5
 * digest of the shared secret becomes the AES key that encrypts the credentials block, and the
 * same cipher is returned with the response. OpenSSL objects are held by owning wrappers, so early
 * returns release them. The one piece of process-wide state is the DES cipher, fetched once on
 * first use.
 */
#include "vnc_engine/auth.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace vnc_engine::auth {

using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;

namespace {

constexpr std::size_t kMaxBigBytes = 512;  // 4096-bit numbers

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// BN_clear_free zeroes the number before releasing it; mod_exp keeps the private exponent in such
// a value.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads the bytes as an unsigned big-endian number, so 01 00 gives 256. The result is null when
// the allocation fails, which callers have to test.
Bn bn_from(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Single DES lives in OpenSSL's legacy provider; load it into a private
// library context so the process-wide defaults stay untouched.
const EVP_CIPHER* des_ecb() {
    // Initialised once, even with several threads calling. The result is kept either way: a failed
    // fetch stays null for the life of the process, and encrypt_vnc_challenge then reports DES as
    // unavailable. The library context is not freed because the cached cipher depends on it.
    static const EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
        if (lib == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
        OSSL_PROVIDER_load(lib, "legacy");
        OSSL_PROVIDER_load(lib, "default");
        return EVP_CIPHER_fetch(lib, "DES-ECB", nullptr);
    }();
    return cipher;
}

CipherCtx aes_ctx(std::span<const std::uint8_t, 16> key, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                  encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    // With padding off, 16 bytes in give 16 bytes out at once. With it on, decryption would hold
    // back the last block and run_block would copy bytes that were not written.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

void run_block(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t, 16> block) {
    int out_len = 0;
    // Twice the block size, since an update may need room for up to one block more than its input.
    // The copy can hold plaintext and is wiped below.
    std::uint8_t out[32];
    EVP_CipherUpdate(ctx, out, &out_len, block.data(), 16);
    std::memcpy(block.data(), out, 16);
    runtime::secure_wipe(out, sizeof out);
}

// Reverses the bit order by swapping nibbles, then pairs, then single bits: 0x61 becomes 0x16,
// 0x49 and at last 0x86. VNC authentication takes its DES key bytes in this mirrored order.
std::uint8_t mirror_bits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// 1 when the big-endian number a is below b (equal lengths), 0 otherwise,
// without branching on the bytes: the private exponent is compared with it.
unsigned ct_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    unsigned lt = 0, gt = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int x = a[i], y = b[i];
        // The difference lies between -255 and 255, so its top bit is set exactly when x is
        // smaller: 3 - 5 gives 1, 5 - 3 gives 0.
        const unsigned below = static_cast<unsigned>(x - y) >> 31;
        const unsigned above = static_cast<unsigned>(y - x) >> 31;
        // Turns 0 at the first differing byte, which masks the later ones. For 01 FF against 02 00
        // the first byte sets lt and the second no longer counts.
        const unsigned undecided = ~(lt | gt) & 1u;
        lt |= below & undecided;
        gt |= above & undecided;
    }
    return lt;
}

SessionError challenge_error(const char* reason) {
    return SessionError(SessionErrorKind::Protocol,
                        std::string("invalid Apple DH challenge: ") + reason);
}

}  // namespace

// ---- AppleInputCipher ------------------------------------------------------

struct AppleInputCipher::Contexts {
    // A context is keyed for one direction, hence two. The const block methods still change the
    // state inside them, so one cipher object must not be used from two threads at once.
    CipherCtx enc;
    CipherCtx dec;
};

AppleInputCipher::AppleInputCipher(std::span<const std::uint8_t, 16> key)
    : ctx_(std::make_unique<Contexts>()) {
    std::memcpy(key_.data(), key.data(), 16);
    ctx_->enc = aes_ctx(key_, true);
    ctx_->dec = aes_ctx(key_, false);
}

// Contexts are owned by one object, so a copy builds its own pair from the stored key. This is why
// key_ is kept after construction.
AppleInputCipher::AppleInputCipher(const AppleInputCipher& other)
    : AppleInputCipher(std::span<const std::uint8_t, 16>(other.key_)) {}

AppleInputCipher& AppleInputCipher::operator=(const AppleInputCipher& other) {
    // Builds a full copy first and then moves it in; the move also wipes the temporary's key.
    if (this != &other) *this = AppleInputCipher(other);
    return *this;
}

// Moving the key array merely copies it, so the source is wiped by hand. The source also loses its
// contexts and has to be assigned again before further use.
AppleInputCipher::AppleInputCipher(AppleInputCipher&& other) noexcept
    : key_(other.key_), ctx_(std::move(other.ctx_)) {
    runtime::secure_wipe(other.key_.data(), other.key_.size());
}

AppleInputCipher& AppleInputCipher::operator=(AppleInputCipher&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        ctx_ = std::move(other.ctx_);
        runtime::secure_wipe(other.key_.data(), other.key_.size());
    }
    return *this;
}

AppleInputCipher::~AppleInputCipher() {
    runtime::secure_wipe(key_.data(), key_.size());
}

void AppleInputCipher::encrypt_block(std::span<std::uint8_t, 16> block) const {
    if (ctx_ && ctx_->enc) run_block(ctx_->enc.get(), block);
}

void AppleInputCipher::decrypt_block(std::span<std::uint8_t, 16> block) const {
    if (ctx_ && ctx_->dec) run_block(ctx_->dec.get(), block);
}

// ---- VNC Authentication ----------------------------------------------------

runtime::Result<std::array<std::uint8_t, 16>, SessionError> encrypt_vnc_challenge(
    std::span<const std::uint8_t, 16> challenge, std::span<const std::uint8_t> password) {
    // Starts as zeros, so a short password is padded with zero bytes, and bytes beyond the eighth
    // are ignored: a 3-byte password leaves five zero bytes, a 12-byte one uses its first eight.
    std::uint8_t key[8] = {};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) key[i] = mirror_bits(password[i]);

    std::array<std::uint8_t, 16> answer{};
    const EVP_CIPHER* des = des_ecb();
    CipherCtx ctx(des ? EVP_CIPHER_CTX_new() : nullptr);
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), des, nullptr, key, nullptr) == 1;
    // The context holds its own key schedule by now, so the key is wiped whether or not the setup
    // worked.
    runtime::secure_wipe(key, sizeof key);
    if (ok) {
        // The challenge is two whole 8-byte DES blocks; without padding the answer is exactly 16
        // bytes, which the length test below confirms.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        int len = 0;
        ok = EVP_EncryptUpdate(ctx.get(), answer.data(), &len, challenge.data(), 16) == 1 &&
             len == 16;
    }
    if (!ok) {
        return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                         "DES is unavailable on this system")};
    }
    return answer;
}

// ---- Montgomery arithmetic -------------------------------------------------

struct MontgomeryParams::Impl {
    Bn modulus;
    BN_MONT_CTX* mont = nullptr;
    std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx;
    // Freeing a null pointer is allowed here, so montgomery_params may drop a half-built Impl on
    // its early returns.
    ~Impl() { BN_MONT_CTX_free(mont); }
};

MontgomeryParams::MontgomeryParams(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Impl type.
MontgomeryParams::~MontgomeryParams() = default;
MontgomeryParams::MontgomeryParams(MontgomeryParams&&) noexcept = default;
MontgomeryParams& MontgomeryParams::operator=(MontgomeryParams&&) noexcept = default;

std::optional<MontgomeryParams> montgomery_params(std::span<const std::uint8_t> modulus) {
    auto impl = std::make_unique<MontgomeryParams::Impl>();
    impl->modulus = bn_from(modulus);
    impl->bn_ctx.reset(BN_CTX_new());
    // Montgomery reduction works only for odd moduli. The size is that of the number itself, so
    // leading zero bytes in the input do not count towards the 512.
    if (!impl->modulus || !impl->bn_ctx || BN_is_zero(impl->modulus.get()) ||
        !BN_is_odd(impl->modulus.get()) || BN_num_bytes(impl->modulus.get()) > 512) {
        return std::nullopt;
    }
    impl->mont = BN_MONT_CTX_new();
    if (impl->mont == nullptr ||
        BN_MONT_CTX_set(impl->mont, impl->modulus.get(), impl->bn_ctx.get()) != 1) {
        return std::nullopt;
    }
    return MontgomeryParams(std::move(impl));
}

// Writes the result big-endian and left-padded to the size of out: a result of 5 in four bytes is
// 00 00 00 05. Returns false if it does not fit. Although const, it uses the shared bn_ctx, so
// calls on one object must not overlap.
bool MontgomeryParams::mod_exp(std::span<const std::uint8_t> base,
                               std::span<const std::uint8_t> exponent,
                               std::span<std::uint8_t> out) const {
    Bn b = bn_from(base);
    Bn e = bn_from(exponent);
    Bn r(BN_new());
    if (!b || !e || !r) return false;
    // Marks both inputs as secret, so that OpenSSL takes its code paths whose timing does not
    // depend on their values.
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), impl_->modulus.get(),
                                  impl_->bn_ctx.get(), impl_->mont) != 1) {
        return false;
    }
    return BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
}

// ---- Apple Diffie-Hellman --------------------------------------------------

SessionError invalid_apple_dh() {
    return challenge_error("server public value is outside the valid range");
}

// The response is 128 bytes of encrypted credentials followed by the client's public value, padded
// to the modulus length L.
runtime::Result<AppleDhResponse, SessionError> build_apple_dh_response(
    const AppleDhChallenge& challenge, std::span<const std::uint8_t> username,
    std::span<const std::uint8_t> password, runtime::RandomSource& random) {
    const std::size_t L = challenge.modulus.size();
    if (L < 64 || L > kMaxBigBytes) {
        return runtime::Err{challenge_error("key length is outside the supported range")};
    }
    if (challenge.server_public.size() != L) {
        return runtime::Err{challenge_error("public key length does not match modulus length")};
    }
    // A non-zero first byte makes L the true length of the number, and the odd last byte is what
    // the Montgomery setup and the p - 1 shortcut below rely on.
    if (challenge.modulus.front() == 0 || (challenge.modulus.back() & 1) == 0) {
        return runtime::Err{challenge_error("modulus must be a minimally encoded odd integer")};
    }

    Bn p = bn_from(challenge.modulus);
    Bn p_minus_1(BN_dup(p.get()));
    Bn g(BN_new());
    if (!p || !p_minus_1 || !g || BN_sub_word(p_minus_1.get(), 1) != 1 ||
        BN_set_word(g.get(), challenge.generator) != 1) {
        return runtime::Err{challenge_error("modulus must be a minimally encoded odd integer")};
    }
    // 1 < v < p - 1
    auto in_range = [&](const BIGNUM* v) {
        return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, p_minus_1.get()) < 0;
    };
    if (!in_range(g.get())) {
        return runtime::Err{challenge_error("generator is outside the valid range")};
    }
    Bn server_b = bn_from(challenge.server_public);
    // Values such as 0, 1 and p - 1 are refused because their powers stay within 0, 1 and p - 1,
    // which would make the shared secret predictable.
    if (!server_b || !in_range(server_b.get())) return runtime::Err{invalid_apple_dh()};

    // The private exponent: L random bytes, drawn again until 1 < x < p - 1.
    // The modulus is odd, so p - 1 only clears its lowest bit.
    std::vector<std::uint8_t> one(L, 0);
    one[L - 1] = 1;
    std::vector<std::uint8_t> p_less_1 = challenge.modulus;
    p_less_1[L - 1] = static_cast<std::uint8_t>(p_less_1[L - 1] - 1);
    runtime::SecretBuffer x(L);
    for (;;) {
        if (!random.fill(x.bytes())) {
            return runtime::Err{
                SessionError(SessionErrorKind::AuthenticationRejected,
                             "OS random source failed while creating Apple DH credentials")};
        }
        // The single & evaluates both comparisons whatever the first one gives. If the modulus
        // starts with 0x80, about half of the draws pass, so a repeat is normal.
        if ((ct_less(one, x.bytes()) & ct_less(x.bytes(), p_less_1)) != 0) break;
    }

    // Each field gets 64 bytes of the block, one of which is its terminating zero.
    if (username.size() > 63 || password.size() > 63) {
        return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                         "Apple DH username and password must each fit in 63 bytes",
                                         FailureHint(FailureHint::Tag::CredentialsTooLong))};
    }

    auto mont = montgomery_params(challenge.modulus);
    std::uint8_t g_bytes[2] = {static_cast<std::uint8_t>(challenge.generator >> 8),
                               static_cast<std::uint8_t>(challenge.generator)};
    runtime::SecretBuffer response(128 + L);
    runtime::SecretBuffer shared(L);
    if (!mont || !mont->mod_exp(g_bytes, x.bytes(), response.bytes().subspan(128)) ||
        !mont->mod_exp(challenge.server_public, x.bytes(), shared.bytes())) {
        return runtime::Err{challenge_error("modulus must be a minimally encoded odd integer")};
    }
    // Both powers are done, so the exponent is wiped here, as the shared secret is right after
    // hashing.
    x.clear();

    runtime::SecretBuffer digest(16);
    unsigned digest_len = 0;
    EVP_Digest(shared.data(), shared.size(), digest.data(), &digest_len, EVP_md5(), nullptr);
    shared.clear();

    runtime::SecretBuffer block(128);
    // Random bytes go in first and the fields are written over them. A 3-byte name fills bytes 0
    // to 2, byte 3 is zero and bytes 4 to 63 stay random; the password starts at byte 64.
    if (!random.fill(block.bytes())) {
        return runtime::Err{
            SessionError(SessionErrorKind::AuthenticationRejected,
                         "OS random source failed while padding Apple DH credentials")};
    }
    // An empty field may come as a span without storage.
    if (!username.empty()) std::memcpy(block.data(), username.data(), username.size());
    block.data()[username.size()] = 0;
    if (!password.empty()) std::memcpy(block.data() + 64, password.data(), password.size());
    block.data()[64 + password.size()] = 0;

    std::span<const std::uint8_t, 16> key(digest.data(), 16);
    AppleInputCipher cipher(key);
    // The eight blocks are encrypted separately, without chaining, and in place, so the plaintext
    // credentials are overwritten as the loop advances.
    for (std::size_t off = 0; off < 128; off += 16) {
        std::span<std::uint8_t, 16> chunk(block.data() + off, 16);
        cipher.encrypt_block(chunk);
        std::memcpy(response.data() + off, chunk.data(), 16);
    }
    return AppleDhResponse{std::move(cipher), std::move(response)};
}

}  // namespace vnc_engine::auth
