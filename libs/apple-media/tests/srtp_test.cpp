// SRTP and SRTCP against libsrtp2 both ways: its protect and our
// unprotect, our protect and its unprotect, for keys, roll-over counters
// (across wraps, reordered) and replays.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "apple_media/srtp.hpp"
#include "support.hpp"

using namespace apple_media;
using namespace apple_media::srtp;
using media_test::Bytes;

namespace {

// Byte i is seed * 31 + i * 7, cut to eight bits, so seed 1 gives 31, 38, 45 and so on. The result
// depends on the seed alone: two ends built from the same seed share a key, and different seeds
// give different blobs.
Bytes blob(std::uint8_t seed) {
    Bytes b(kKeyBlob);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return b;
}

// One libsrtp2 session of the suite the media legs use.
class LibSrtp {
  public:
    // The key is copied into key_ before the body runs, so policy.key points at storage the
    // session object owns and not at the caller's temporary.
    LibSrtp(const Bytes& key, bool outbound) : key_(key) {
        // A function-local static runs srtp_init a single time per process, at the first
        // construction. The comma expression only gives it a value to store.
        static const bool once = (srtp_init(), true);
        (void)once;
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        // A wildcard SSRC lets one session serve whatever streams a test sends. The direction must
        // match the use: outbound for the protect calls, inbound for unprotect_rtcp.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key_.data();
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;
        EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() { srtp_dealloc(session_); }
    Bytes protect(const Bytes& plain) {
        Bytes b = plain;
        // libsrtp works in place and appends behind the packet, so the buffer needs spare room.
        // len goes in as the plain length and comes back as the protected one, to which the buffer
        // is then cut.
        b.resize(plain.size() + 64);
        int len = static_cast<int>(plain.size());
        EXPECT_EQ(srtp_protect(session_, b.data(), &len), srtp_err_status_ok);
        b.resize(static_cast<std::size_t>(len));
        return b;
    }
    // Unlike protect, this appends 14 bytes: a four-byte word with the encryption flag and the
    // packet index, then the 10-byte tag.
    Bytes protect_rtcp(const Bytes& plain) {
        Bytes b = plain;
        b.resize(plain.size() + 64);
        int len = static_cast<int>(plain.size());
        EXPECT_EQ(srtp_protect_rtcp(session_, b.data(), &len), srtp_err_status_ok);
        b.resize(static_cast<std::size_t>(len));
        return b;
    }
    // The packet is taken by value because it is decrypted in place. A refusal is returned as
    // nullopt and not reported here, so the caller has to assert on it.
    std::optional<Bytes> unprotect_rtcp(Bytes b) {
        int len = static_cast<int>(b.size());
        if (srtp_unprotect_rtcp(session_, b.data(), &len) != srtp_err_status_ok)
            return std::nullopt;
        b.resize(static_cast<std::size_t>(len));
        return b;
    }

  private:
    Bytes key_;
    srtp_t session_ = nullptr;
};

// Builds a 12-byte header without CSRCs or extension, with a fixed timestamp, followed by payload
// bytes counting up from the low byte of seq. Neighbouring packets therefore differ in content
// too.
Bytes rtp_packet(std::uint32_t ssrc, std::uint16_t seq, std::size_t payload,
                 std::uint8_t first = 0x80) {
    Bytes p = {first,
               100,
               static_cast<std::uint8_t>(seq >> 8),
               static_cast<std::uint8_t>(seq),
               0,
               1,
               2,
               3,
               static_cast<std::uint8_t>(ssrc >> 24),
               static_cast<std::uint8_t>(ssrc >> 16),
               static_cast<std::uint8_t>(ssrc >> 8),
               static_cast<std::uint8_t>(ssrc)};
    for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
    return p;
}

// Our receiver's view of a packet: the decrypted payload or the error.
runtime::Result<Bytes, MediaError> receive(SrtpReceiver& rx, Bytes packet) {
    // Decryption happens inside the by-value copy, and the result only carries offsets into it.
    // The caller's bytes stay protected, which lets the replay tests send the same stored packet
    // again.
    auto r = rx.unprotect(packet);
    if (!r) return runtime::Err{r.error()};
    return Bytes(packet.begin() + static_cast<std::ptrdiff_t>(r->payload_begin),
                 packet.begin() + static_cast<std::ptrdiff_t>(r->payload_end));
}

// Valid only for packets with the plain 12-byte header; a packet with CSRCs or an extension needs
// its own offset.
Bytes payload_of(const Bytes& plain) {
    return Bytes(plain.begin() + 12, plain.end());
}

}  // namespace

TEST(Srtp, KeyBlobLengths) {
    // An empty blob, and one byte either side of the 46 that AES-256 needs here (32 of key, 14 of
    // salt).
    for (std::size_t n : {0u, 45u, 47u}) {
        const Bytes b(n, 1);
        EXPECT_EQ(SrtpReceiver::from_key_blob(b).error(), MediaError::malformed("srtp key blob"));
        EXPECT_EQ(SrtcpReceiver::from_key_blob(b).error(), MediaError::malformed("srtp key blob"));
        EXPECT_EQ(SrtcpSender::from_key_blob(b, true).error(),
                  MediaError::malformed("srtp key blob"));
    }
}

TEST(Srtp, TheirProtectOurUnprotectForManyKeys) {
    for (std::uint8_t seed = 0; seed < 6; ++seed) {
        LibSrtp tx(blob(seed), true);
        auto rx = SrtpReceiver::from_key_blob(blob(seed));
        ASSERT_TRUE(rx);
        for (std::uint16_t seq = 1000; seq < 1010; ++seq) {
            // The payload length runs from 40 to 46 bytes (1000 % 7 is 6, 1001 % 7 is 0), so each
            // payload ends in a partial AES block.
            const Bytes plain = rtp_packet(0xABCD0000u + seed, seq, 40 + seq % 7);
            auto got = receive(*rx, tx.protect(plain));
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, payload_of(plain));
        }
        // No wrap has happened, so the extended number equals the last sequence number. An SSRC
        // that never arrived has no entry at all.
        EXPECT_EQ(rx->extended_highest_sequence(0xABCD0000u + seed), 1009u);
        EXPECT_EQ(rx->extended_highest_sequence(1), std::nullopt);
        // Another key does not authenticate.
        auto other = SrtpReceiver::from_key_blob(blob(static_cast<std::uint8_t>(seed + 100)));
        EXPECT_EQ(receive(*other, tx.protect(rtp_packet(5, 1, 10))).error(),
                  MediaError::authentication_failed());
    }
}

TEST(Srtp, HeaderShapesAndShortPackets) {
    LibSrtp tx(blob(1), true);
    auto rx = *SrtpReceiver::from_key_blob(blob(1));
    // Empty payload: header and tag only.
    auto empty = receive(rx, tx.protect(rtp_packet(7, 1, 0)));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Two CSRCs and a one-word header extension.
    Bytes shaped = {0x92, 100, 0, 2, 0, 0, 0,    9,    0, 0, 0, 7, 1, 1,
                    1,    1,   2, 2, 2, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9};
    for (int i = 0; i < 30; ++i) shaped.push_back(static_cast<std::uint8_t>(i));
    auto got = receive(rx, tx.protect(shaped));
    ASSERT_TRUE(got) << got.error().text();
    // The payload starts at 28: 12 bytes of fixed header, 8 for two CSRCs, 4 of extension header
    // and 4 for its single word.
    EXPECT_EQ(*got, Bytes(shaped.begin() + 28, shaped.end()));
    // 21 bytes with a 12-byte header cannot hold a tag after it.
    EXPECT_EQ(receive(rx, Bytes(rtp_packet(7, 3, 9))).error(),
              MediaError::truncated("srtp packet"));
    EXPECT_EQ(receive(rx, Bytes(5, 0x80)).error(), MediaError::truncated("rtp header"));
}

TEST(Srtp, RollOverCounters) {
    constexpr std::uint32_t kSsrc = 0x1234;
    // A sender that has run through `wraps` wraps of the sequence number.
    auto sender_after = [&](LibSrtp& tx, unsigned wraps) {
        // The 16-bit seq wraps by itself, and libsrtp raises its roll-over counter as it sees the
        // numbers pass 65535. Every packet has to go through protect, since the counter is never
        // set directly.
        std::uint16_t seq = 0;
        for (std::uint32_t i = 0; i < 65536u * wraps; ++i)
            (void)tx.protect(rtp_packet(kSsrc, seq++, 0));
    };
    {
        LibSrtp tx(blob(2), true);
        sender_after(tx, 1);
        auto rx = *SrtpReceiver::from_key_blob(blob(2));
        // A new SSRC sent with ROC 1: the second candidate.
        ASSERT_TRUE(receive(rx, tx.protect(rtp_packet(kSsrc, 5, 4))));
        // ROC 1 and sequence 5 combine to 1 * 65536 + 5.
        EXPECT_EQ(rx.extended_highest_sequence(kSsrc), 0x10005u);
    }
    {
        LibSrtp tx(blob(3), true);
        sender_after(tx, 2);
        auto rx = *SrtpReceiver::from_key_blob(blob(3));
        // The counter is part of what the tag covers, so a stream first heard at ROC 2 shows up as
        // a failed authentication, not as a separate error.
        EXPECT_EQ(receive(rx, tx.protect(rtp_packet(kSsrc, 5, 4))).error(),
                  MediaError::authentication_failed());
    }
    {
        // Across a wrap, with the packets around it reordered.
        LibSrtp tx(blob(4), true);
        std::vector<Bytes> sent;
        std::uint16_t seq = 65530;
        // Sends 0 to 65529 first, so that the ten kept packets continue the sequence and libsrtp
        // wraps in the middle of them.
        for (int i = 0; i < 65530; ++i)
            (void)tx.protect(rtp_packet(kSsrc, static_cast<std::uint16_t>(i), 0));
        for (int i = 0; i < 10; ++i) sent.push_back(tx.protect(rtp_packet(kSsrc, seq++, 8)));
        // sent[0..5] are 65530..65535 with ROC 0, sent[6..9] are 0..3 with ROC 1.
        auto rx = *SrtpReceiver::from_key_blob(blob(4));
        // Packet 6 (sequence 0, ROC 1) arrives before 5 and 4 (65535 and 65534, ROC 0), so the
        // receiver must go back a counter for them after having moved on.
        const int order[] = {0, 1, 2, 3, 6, 5, 4, 7, 9, 8};
        for (int i : order) {
            auto got = receive(rx, sent[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(got) << "packet " << i << ": " << got.error().text();
        }
        // This is packet 9; packet 8 arrived after it and must not lower the highest number.
        EXPECT_EQ(rx.extended_highest_sequence(kSsrc), 0x10003u);
        // A late packet from before the wrap is still found with ROC 0 and
        // then refused as already seen.
        EXPECT_EQ(receive(rx, sent[5]).error(), MediaError::replay());
    }
}

TEST(Srtp, ReplayWindowAndFailedAuthentication) {
    LibSrtp tx(blob(5), true);
    auto rx = *SrtpReceiver::from_key_blob(blob(5));
    std::vector<Bytes> sent;
    for (std::uint16_t seq = 0; seq < 200; ++seq) sent.push_back(tx.protect(rtp_packet(9, seq, 3)));
    ASSERT_TRUE(receive(rx, sent[100]));
    EXPECT_EQ(receive(rx, sent[100]).error(), MediaError::replay());
    ASSERT_TRUE(receive(rx, sent[164]));
    EXPECT_EQ(receive(rx, sent[100]).error(), MediaError::replay());  // 64 behind
    // With 164 as the highest, 101 is the oldest number the 64-packet window still covers, while
    // 100 has just dropped out of it.
    ASSERT_TRUE(receive(rx, sent[101]));                              // 63 behind, unseen
    // A flipped bit in the tag or the payload: refused, and nothing changes.
    Bytes bad = sent[170];
    bad.back() ^= 1;
    EXPECT_EQ(receive(rx, bad).error(), MediaError::authentication_failed());
    bad = sent[170];
    // Byte 14 is the last of the three payload bytes behind the 12-byte header.
    bad[14] ^= 1;
    EXPECT_EQ(receive(rx, bad).error(), MediaError::authentication_failed());
    // Still 164: a forged 170 must not move the window. The intact 170 is then accepted, which
    // shows that the failed attempts did not mark it as seen either.
    EXPECT_EQ(rx.extended_highest_sequence(9), 164u);
    ASSERT_TRUE(receive(rx, sent[170]));
}

TEST(Srtp, SixtyFourStreamsEvictTheLeastRecentlyUsed) {
    LibSrtp tx(blob(6), true);
    auto rx = *SrtpReceiver::from_key_blob(blob(6));
    for (std::uint32_t ssrc = 1; ssrc <= 64; ++ssrc)
        ASSERT_TRUE(receive(rx, tx.protect(rtp_packet(ssrc, 10, 1))));
    // SSRC 1 is used again, so 2 is now the least recent.
    ASSERT_TRUE(receive(rx, tx.protect(rtp_packet(1, 11, 1))));
    // The 65th SSRC finds the table full, so one stream has to give way and the count stays at 64.
    ASSERT_TRUE(receive(rx, tx.protect(rtp_packet(65, 10, 1))));
    EXPECT_EQ(rx.streams(), 64u);
    EXPECT_EQ(rx.extended_highest_sequence(2), std::nullopt);
    EXPECT_EQ(rx.extended_highest_sequence(1), 11u);
    EXPECT_EQ(rx.extended_highest_sequence(65), 10u);
}

TEST(Srtcp, BothWaysWithLibsrtp) {
    // Two packets in one: a sender report of (6 + 1) * 4 = 28 bytes and a receiver report of 8,
    // together 36.
    const Bytes compound = {0x80, 200, 0, 6, 0, 0, 0, 42, 1, 2, 3,    4,   5, 6, 7, 8, 9, 10,
                            11,   12,  0, 0, 0, 0, 0, 0,  0, 0, 0x81, 201, 0, 1, 0, 0, 0, 42};
    // Theirs to ours.
    {
        LibSrtp tx(blob(7), true);
        auto rx = *SrtcpReceiver::from_key_blob(blob(7));
        for (int i = 0; i < 3; ++i) {
            Bytes packet = tx.protect_rtcp(compound);
            auto n = rx.unprotect(packet);
            ASSERT_TRUE(n) << n.error().text();
            EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(*n)),
                      compound);
        }
        Bytes packet = tx.protect_rtcp(compound);
        // The third byte from the end lies in the 10-byte tag.
        packet[packet.size() - 3] ^= 0x40;
        EXPECT_EQ(rx.unprotect(packet).error(), MediaError::authentication_failed());
        // One byte less than the smallest packet: 8 of header, 4 of index word and 10 of tag make
        // 22.
        Bytes short_packet(21, 0x80);
        EXPECT_EQ(rx.unprotect(short_packet).error(), MediaError::truncated("srtcp packet"));
    }
    // Ours to theirs.
    {
        LibSrtp rx(blob(8), false);
        auto tx = *SrtcpSender::from_key_blob(blob(8), true);
        for (std::uint32_t i = 0; i < 3; ++i) {
            Bytes out;
            ASSERT_TRUE(tx.protect(compound, out));
            EXPECT_EQ(out.size(), compound.size() + 14);
            // The first 8 bytes, header and SSRC, stay readable in SRTCP; encryption starts behind
            // them.
            EXPECT_NE(Bytes(out.begin() + 8, out.begin() + 36),
                      Bytes(compound.begin() + 8, compound.end()));
            auto plain = rx.unprotect_rtcp(out);
            ASSERT_TRUE(plain) << i;
            EXPECT_EQ(*plain, compound);
        }
        EXPECT_EQ(tx.next_index(), 3u);
    }
}

TEST(Srtcp, ClearPacketsAndTheEndOfTheIndex) {
    const Bytes compound = {0x80, 201, 0, 1, 0, 0, 0, 42};
    auto tx = *SrtcpSender::from_key_blob(blob(9), true);
    auto rx = *SrtcpReceiver::from_key_blob(blob(9));
    Bytes out;
    ASSERT_TRUE(
        tx.protect_with_index(Bytes{0x80, 201, 0, 2, 0, 0, 0, 42, 1, 2, 3, 4}, 5, false, out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
              (Bytes{0x80, 201, 0, 2, 0, 0, 0, 42, 1, 2, 3, 4}));
    // The index word with its top bit clear, which marks the packet as unencrypted, and index 5.
    // The tag is still there, so the receiver checks it and reports the 12 plain bytes.
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), (Bytes{0, 0, 0, 5}));
    auto n = rx.unprotect(out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 12u);
    EXPECT_EQ(tx.protect(Bytes{0x80, 201, 0}, out).error(), MediaError::malformed("rtcp compound"));
    // The index has 31 bits because the top bit of its word is the encryption flag, so 0x80000000
    // is the first value that does not fit.
    EXPECT_EQ(tx.protect_with_index(compound, 0x80000000u, true, out).error(),
              MediaError::overflow("srtcp index"));
    tx.set_next_index(0x7FFFFFFFu);
    ASSERT_TRUE(tx.protect(compound, out));
    // The last 14 bytes are index word and tag. The largest index, 0x7FFFFFFF, with the encryption
    // flag set fills the word with ones.
    EXPECT_EQ(Bytes(out.end() - 14, out.end() - 10), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // After the last index the sender refuses to go on; starting again at zero would repeat the
    // keystream under the same key.
    EXPECT_EQ(tx.protect(compound, out).error(), MediaError::overflow("srtcp index"));
}
