// SRTP and SRTCP over OpenSSL's AES-256-CTR and HMAC-SHA1.

#include "apple_media/srtp.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "runtime/secret.hpp"

namespace apple_media::srtp {

using runtime::Err;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// AES-256 in counter mode from a 16-byte IV, in place.
void ctr_xor(const std::uint8_t* key, const std::uint8_t* iv, std::span<std::uint8_t> data) {
    if (data.empty()) return;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Counter mode XORs a keystream onto the data, so this encrypting call also decrypts.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// HMAC-SHA1 under one key, computed from a prepared context per message.
class Hmac {
  public:
    // The key is set up once in base_; tag() then works on duplicates of it.
    explicit Hmac(std::span<const std::uint8_t> key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        base_ = EVP_MAC_CTX_new(mac_);
        char digest[] = "SHA1";
        // A length of 0 makes OpenSSL measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(base_, key.data(), key.size(), params);
    }
    ~Hmac() {
        EVP_MAC_CTX_free(base_);
        EVP_MAC_free(mac_);
    }
    // A copy would free the same two OpenSSL objects a second time.
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    // The first 10 bytes of HMAC(a | b).
    std::array<std::uint8_t, kTag> tag(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) const {
        // Working on a duplicate leaves the keyed state in base_ untouched for the next message.
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(base_);
        EVP_MAC_update(ctx, a.data(), a.size());
        if (!b.empty()) EVP_MAC_update(ctx, b.data(), b.size());
        std::uint8_t full[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        EVP_MAC_final(ctx, full, &len, sizeof full);
        EVP_MAC_CTX_free(ctx);
        std::array<std::uint8_t, kTag> out{};
        // SHA-1 yields 20 bytes, of which the tag keeps the front part; the full value is wiped
        // afterwards.
        std::memcpy(out.data(), full, kTag);
        OPENSSL_cleanse(full, sizeof full);
        return out;
    }

  private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* base_ = nullptr;
};

// CRYPTO_memcmp takes the same time wherever the bytes differ. The caller must make sure that kTag
// bytes are readable at tag.
bool tag_matches(const std::array<std::uint8_t, kTag>& computed, const std::uint8_t* tag) {
    return CRYPTO_memcmp(computed.data(), tag, kTag) == 0;
}

// What the receiver remembers for one SSRC. s_l and roc count only once estimate is set, highest
// and bitmap only once window_ready is set.
struct StreamState {
    std::uint32_t ssrc = 0;
    bool estimate = false;
    std::uint16_t s_l = 0;
    std::uint32_t roc = 0;
    bool window_ready = false;
    std::uint64_t highest = 0;
    // Bit d is set when the packet with index highest - d has been accepted, so bit 0 stands for
    // highest itself.
    std::uint64_t bitmap = 0;
    std::uint64_t last_use = 0;
};

}  // namespace

// Every copy of the keys wipes itself, including the temporary ones made while a receiver or
// sender is built.
SessionKeys::~SessionKeys() {
    OPENSSL_cleanse(cipher.data(), cipher.size());
    OPENSSL_cleanse(auth.data(), auth.size());
    OPENSSL_cleanse(salt.data(), salt.size());
}

// Encrypts zeros under the master key, so the output is plain AES keystream, as long as out asks
// for. The label alters the IV, which gives each derived key its own keystream.
void kdf(std::span<const std::uint8_t, 32> master_key,
         std::span<const std::uint8_t, 14> master_salt, std::uint8_t label,
         std::span<std::uint8_t> out) {
    std::uint8_t iv[16] = {};
    std::memcpy(iv, master_salt.data(), 14);
    // The label stands in front of a 48-bit index that is zero here. Right-aligned in the 14 salt
    // bytes, that puts it at byte 7; bytes 14 and 15 stay zero as the block counter.
    iv[7] ^= label;
    // ctr_xor works in place, so old contents of out would otherwise end up in the key.
    std::fill(out.begin(), out.end(), 0);
    ctr_xor(master_key.data(), iv, out);
    OPENSSL_cleanse(iv, sizeof iv);
}

// Encrypts or decrypts in place. The IV is the salt with the SSRC mixed into bytes 4 to 7 and the
// 48-bit packet index into bytes 8 to 13. One key must not encrypt two packets with the same SSRC
// and index, because they would share a keystream.
void crypt_payload(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 14> salt,
                   std::uint32_t ssrc, std::uint64_t index, std::span<std::uint8_t> data) {
    std::uint8_t iv[16] = {};
    std::memcpy(iv, salt.data(), 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    // Rollover count 1 with sequence 5 is index 0x10005, which goes in as 00 00 00 01 00 05.
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    ctr_xor(key.data(), iv, data);
}

// The blob is a 32-byte master key followed by a 14-byte master salt. The size check must come
// first, since the fixed-size spans below do not test their length.
runtime::Result<SessionKeys, MediaError> derive(std::span<const std::uint8_t> blob, bool rtcp) {
    if (blob.size() != kKeyBlob) return Err{MediaError::malformed("srtp key blob")};
    runtime::SecretBuffer copy(blob);
    const std::span<const std::uint8_t, 32> key(copy.data(), 32);
    const std::span<const std::uint8_t, 14> salt(copy.data() + 32, 14);
    // SRTP uses labels 0 to 2 and SRTCP 3 to 5, so one blob gives different keys for the two
    // protocols.
    const std::uint8_t base = rtcp ? 3 : 0;
    SessionKeys keys;
    kdf(key, salt, base, keys.cipher);
    kdf(key, salt, static_cast<std::uint8_t>(base + 1), keys.auth);
    kdf(key, salt, static_cast<std::uint8_t>(base + 2), keys.salt);
    return keys;
}

// ---------------------------------------------------------------- SRTP receiver

struct SrtpReceiver::Impl {
    SessionKeys keys;
    Hmac hmac;
    std::vector<StreamState> streams;
    // Counts authenticated packets and serves as the clock for last_use.
    std::uint64_t uses = 0;
    // hmac is built from the member keys, so keys must stay declared before it.
    explicit Impl(const SessionKeys& k) : keys(k), hmac(keys.auth) {}
};

SrtpReceiver::SrtpReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpReceiver::SrtpReceiver(SrtpReceiver&&) noexcept = default;
SrtpReceiver& SrtpReceiver::operator=(SrtpReceiver&&) noexcept = default;
// Defaulted here because destroying the unique_ptr needs the complete Impl.
SrtpReceiver::~SrtpReceiver() = default;

runtime::Result<SrtpReceiver, MediaError> SrtpReceiver::from_key_blob(
    std::span<const std::uint8_t> blob) {
    VC_TRY_ASSIGN(SessionKeys keys, derive(blob, false));
    return SrtpReceiver(std::make_unique<Impl>(keys));
}

std::size_t SrtpReceiver::streams() const {
    return impl_->streams.size();
}

// Joins the rollover count and the sequence number, so roc 2 with s_l 5 gives 0x00020005. Only the
// low 16 bits of roc fit the result. An SSRC without accepted packets gives nullopt.
std::optional<std::uint32_t> SrtpReceiver::extended_highest_sequence(std::uint32_t ssrc) const {
    for (const auto& s : impl_->streams)
        if (s.ssrc == ssrc && s.estimate)
            return static_cast<std::uint32_t>((std::uint64_t{s.roc} << 16) | s.s_l);
    return std::nullopt;
}

// Works in a fixed order: parse the header, find the rollover count whose tag matches, check for
// replay, then decrypt in place. Stream state changes only after the tag has matched, so a forged
// packet can neither add a stream nor evict one. The returned offsets bound the plaintext inside
// packet, with any RTP padding still in it.
runtime::Result<Unprotected, MediaError> SrtpReceiver::unprotect(std::span<std::uint8_t> packet) {
    VC_TRY_ASSIGN(const rtp::RtpHeader header, rtp::RtpHeader::parse(packet));
    if (packet.size() < kTag || packet.size() - kTag < header.header_length)
        return Err{MediaError::truncated("srtp packet")};
    auto& streams = impl_->streams;
    auto found = std::find_if(streams.begin(), streams.end(),
                              [&](const StreamState& s) { return s.ssrc == header.ssrc; });
    const std::uint16_t seq = header.sequence;

    std::array<std::uint32_t, 3> candidates{};
    std::size_t count = 0;
    if (found != streams.end() && found->estimate) {
        const std::uint16_t s_l = found->s_l;
        const std::uint32_t roc = found->roc;
        std::uint32_t v = roc;
        // Guesses the rollover count from the distance to the highest sequence seen. With s_l =
        // 65530 and seq = 3 the counter has wrapped, so v = roc + 1; with s_l = 3 and seq = 65530
        // the packet is a late one from before the wrap, so v = roc - 1.
        if (s_l < 32768) {
            if (seq > s_l && seq - s_l > 32768) v = roc - 1;
        } else {
            if (s_l - 32768 > seq) v = roc + 1;
        }
        // The neighbours of the guess are tried as well, the likeliest first, because the loop
        // stops at the first match.
        candidates = {v, v + 1, v - 1};
        count = 3;
    } else {
        // A new SSRC has no history, so its stream may have wrapped at most once before it is
        // first heard. The third entry is not used.
        candidates = {0, 1, 0};
        count = 2;
    }
    const std::span<const std::uint8_t> authenticated = packet.first(packet.size() - kTag);
    const std::uint8_t* tag = packet.data() + packet.size() - kTag;
    std::optional<std::uint32_t> roc;
    for (std::size_t i = 0; i < count && !roc; ++i) {
        std::uint8_t roc_bytes[4];
        // The rollover count is not sent in the packet but is covered by the tag, so a matching
        // tag also proves the candidate right.
        put32(roc_bytes, candidates[i]);
        if (tag_matches(impl_->hmac.tag(authenticated, roc_bytes), tag)) roc = candidates[i];
    }
    if (!roc) return Err{MediaError::authentication_failed()};

    ++impl_->uses;
    if (found == streams.end()) {
        if (streams.size() >= kMaxStreams) {
            // Makes room by dropping the stream unused for longest. The last element fills its
            // place, as the order of the vector carries no meaning. A dropped SSRC that returns
            // starts again without its window or rollover count.
            auto oldest = std::min_element(
                streams.begin(), streams.end(),
                [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
            *oldest = streams.back();
            streams.pop_back();
        }
        streams.push_back(StreamState{});
        streams.back().ssrc = header.ssrc;
        // push_back may move the elements, so the iterator is taken anew.
        found = streams.end() - 1;
    }
    StreamState& st = *found;
    st.last_use = impl_->uses;
    const std::uint64_t index = (std::uint64_t{*roc} << 16) | seq;
    if (!st.window_ready) {
        st.window_ready = true;
        st.highest = index;
        st.bitmap = 1;
    } else if (index > st.highest) {
        const std::uint64_t d = index - st.highest;
        // With d = 3 a bitmap of 1 becomes binary 1001. From 64 on, all earlier packets have left
        // the window and the shift would be undefined, so the bitmap starts over.
        st.bitmap = d < 64 ? (st.bitmap << d) | 1 : 1;
        st.highest = index;
    } else {
        const std::uint64_t d = st.highest - index;
        // A packet 64 or more behind can no longer be told from a repeat, so it gets the same
        // error. Testing d first also keeps the shift defined.
        if (d >= 64 || (st.bitmap >> d) & 1) return Err{MediaError::replay()};
        st.bitmap |= std::uint64_t{1} << d;
    }
    // The estimate only moves forward; a late packet that passed the window leaves it alone.
    if (!st.estimate || ((std::uint64_t{st.roc} << 16) | st.s_l) < index) {
        st.estimate = true;
        st.s_l = seq;
        st.roc = *roc;
    }
    // CSRC list and extension belong to the header, which is authenticated but not encrypted.
    const std::size_t begin = header.header_length, end = packet.size() - kTag;
    crypt_payload(impl_->keys.cipher, impl_->keys.salt, header.ssrc, index,
                  packet.subspan(begin, end - begin));
    return Unprotected{header, begin, end};
}

// ---------------------------------------------------------------- SRTCP receiver

struct SrtcpReceiver::Impl {
    SessionKeys keys;
    Hmac hmac;
    explicit Impl(const SessionKeys& k) : keys(k), hmac(keys.auth) {}
};

SrtcpReceiver::SrtcpReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtcpReceiver::SrtcpReceiver(SrtcpReceiver&&) noexcept = default;
SrtcpReceiver& SrtcpReceiver::operator=(SrtcpReceiver&&) noexcept = default;
SrtcpReceiver::~SrtcpReceiver() = default;

runtime::Result<SrtcpReceiver, MediaError> SrtcpReceiver::from_key_blob(
    std::span<const std::uint8_t> blob) {
    VC_TRY_ASSIGN(SessionKeys keys, derive(blob, true));
    return SrtcpReceiver(std::make_unique<Impl>(keys));
}

// Checks the tag before decrypting in place, and returns the length of the plain RTCP data at the
// front of packet. The index word and the tag stay behind it in the buffer.
runtime::Result<std::size_t, MediaError> SrtcpReceiver::unprotect(std::span<std::uint8_t> packet) {
    // 22 is the 8-byte clear header, the 4-byte index word and the 10-byte tag.
    if (packet.size() < 22) return Err{MediaError::truncated("srtcp packet")};
    const std::size_t body = packet.size() - kTag;
    if (!tag_matches(impl_->hmac.tag(packet.first(body), {}), packet.data() + body))
        return Err{MediaError::authentication_failed()};
    const std::uint32_t word = be32(packet.data() + body - 4);
    const std::size_t plain = body - 4;
    // The top bit marks an encrypted body and the other 31 bits are the index: 0x80000005 is
    // encrypted with index 5. When it is clear, the packet was only authenticated and is returned
    // as it stands.
    if (word & 0x80000000u)
        crypt_payload(impl_->keys.cipher, impl_->keys.salt, be32(packet.data() + 4),
                      word & 0x7FFFFFFFu, packet.subspan(8, plain - 8));
    return plain;
}

// ---------------------------------------------------------------- SRTCP sender

struct SrtcpSender::Impl {
    SessionKeys keys;
    Hmac hmac;
    // The index the next protect() call will use.
    std::uint32_t index = 0;
    bool encrypt = true;
    Impl(const SessionKeys& k, bool e) : keys(k), hmac(keys.auth), encrypt(e) {}
};

SrtcpSender::SrtcpSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtcpSender::SrtcpSender(SrtcpSender&&) noexcept = default;
SrtcpSender& SrtcpSender::operator=(SrtcpSender&&) noexcept = default;
SrtcpSender::~SrtcpSender() = default;

runtime::Result<SrtcpSender, MediaError> SrtcpSender::from_key_blob(
    std::span<const std::uint8_t> blob, bool encrypt) {
    VC_TRY_ASSIGN(SessionKeys keys, derive(blob, true));
    return SrtcpSender(std::make_unique<Impl>(keys, encrypt));
}

std::uint32_t SrtcpSender::next_index() const {
    return impl_->index;
}
// Accepts any value; one with the top bit set makes the following protect() fail.
void SrtcpSender::set_next_index(std::uint32_t index) {
    impl_->index = index;
}

// Builds header, body, index word and tag in out, 14 bytes more than compound. It does not touch
// the stored index, so the caller must not repeat an index for encrypted packets. Both checks run
// before out is changed.
runtime::Result<void, MediaError> SrtcpSender::protect_with_index(
    std::span<const std::uint8_t> compound, std::uint32_t index, bool encrypt, Bytes& out) {
    if (compound.size() < 8) return Err{MediaError::malformed("rtcp compound")};
    if (index & 0x80000000u) return Err{MediaError::overflow("srtcp index")};
    // Replaces what out held, so compound must not point into out.
    out.assign(compound.begin(), compound.end());
    std::uint32_t word = index;
    if (encrypt) {
        // The first 8 bytes stay clear because the receiver needs the SSRC in them to rebuild the
        // IV.
        crypt_payload(impl_->keys.cipher, impl_->keys.salt, be32(out.data() + 4), index,
                      std::span<std::uint8_t>(out).subspan(8));
        word |= 0x80000000u;
    }
    out.resize(out.size() + 4);
    put32(out.data() + out.size() - 4, word);
    // The tag covers the index word too, so it is computed after that word is appended.
    const auto tag = impl_->hmac.tag(out, {});
    out.insert(out.end(), tag.begin(), tag.end());
    return {};
}

runtime::Result<void, MediaError> SrtcpSender::protect(std::span<const std::uint8_t> compound,
                                                       Bytes& out) {
    // After index 0x7FFFFFFF the counter reaches 0x80000000 and sending stops here; wrapping to 0
    // would repeat keystream.
    if (impl_->index & 0x80000000u) return Err{MediaError::overflow("srtcp index")};
    VC_TRY(protect_with_index(compound, impl_->index, impl_->encrypt, out));
    // Reached only on success, so a rejected compound uses up no index.
    ++impl_->index;
    return {};
}

}  // namespace apple_media::srtp
