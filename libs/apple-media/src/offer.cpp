// The media offer's bytes and the answer parser.

#include "apple_media/offer.hpp"

#include <zlib.h>

#include <cstring>

#include "apple_media/plist.hpp"
#include "apple_media/proto.hpp"

namespace apple_media::offer {

namespace {

using proto::put_field_bytes;
using proto::put_field_varint;
using runtime::Err;

// offer_plist writes this key and parse_answer looks it up, so both directions depend on the same
// spelling.
constexpr const char* kBlobKey = "avcMediaStreamNegotiatorMediaBlob";
constexpr std::uint64_t kAudioMode = 8;
constexpr std::uint64_t kVideoMode = 7;
// Keeps the message's 16-bit length field in range: with the 220 fixed bytes the total is at most
// 65'539, and total - 4 is then at most 65'535. The two list sizes fit their own 16-bit fields for
// the same reason.
constexpr std::size_t kMaxListsLength = 65'319;

struct Record {
    std::uint64_t f1, f2;
    // Empty leaves field 3 out of the record altogether, which is not the same as writing a zero.
    std::optional<std::uint64_t> f3;
};
constexpr Record kRecords[] = {
    {0, 40'000'000, 12'288},     {0, 6'000'000, 131'072},  {4'074, 0, 16'384},
    {16, 4'100, std::nullopt},   {0, 75'000'000, 524'288}, {0, 20'000'000, 98'304},
    {4, 6'500, std::nullopt},    {0, 60'000'000, 262'144}, {1, 299, std::nullopt},
    {0, 100'000'000, 1'048'576},
};

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts bytes, not characters. The result is a view, so the string behind s has to outlive it.
std::span<const std::uint8_t> cut(std::string_view s, std::size_t n) {
    return text_bytes(s.substr(0, std::min(n, s.size())));
}

runtime::Result<void, MediaError> draw(runtime::RandomSource& random, std::span<std::uint8_t> out) {
    // A failed source becomes an error that callers pass on, so no offer is built from identifiers
    // or keys that were not filled.
    if (!random.fill(out)) return Err{MediaError::decoder("csprng unavailable")};
    return {};
}

runtime::Result<Bytes, MediaError> zlib_compress(std::span<const std::uint8_t> data) {
    // compressBound gives the worst-case size, so the buffer is large enough up front; compress2
    // then lowers size to the bytes really written, and the resize below drops the rest.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK)
        return Err{MediaError::malformed("zlib compression")};
    out.resize(size);
    return out;
}

// Big-endian, and bits above the low 16 are dropped, so the caller must have bounded v first;
// build_offer does this with kMaxListsLength.
void put_u16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

const char* to_string(OfferedCodec codec) noexcept {
    return codec == OfferedCodec::H264Only ? "H264Only" : "Hevc";
}

// Only the SSRC and field 4 vary. With audio off the descriptor is still built, with 1'000 in
// field 4 instead of 24'191.
Bytes audio_descriptor(std::uint32_t ssrc, bool audio) {
    Bytes out;
    put_field_varint(1, ssrc, out);
    put_field_varint(2, 0, out);
    put_field_varint(3, 0, out);
    put_field_varint(4, audio ? 24'191 : 1'000, out);
    put_field_varint(5, 0, out);
    put_field_varint(6, 0, out);
    return out;
}

// Each list element becomes its own field 2 message, and these differ only in the element. The
// H.264 list {1, 2, 1, 2} therefore yields four messages, and the repeated values are kept.
Bytes codec_bank(std::uint64_t payload_type, std::string_view format, std::uint64_t field4,
                 std::span<const std::uint64_t> list, std::uint64_t resolution) {
    Bytes out;
    put_field_varint(1, payload_type, out);
    for (const auto e : list) {
        Bytes item;
        put_field_varint(1, 1, item);
        put_field_varint(2, e, item);
        put_field_varint(3, resolution, item);
        put_field_varint(4, 0, item);
        put_field_bytes(2, item, out);
    }
    put_field_bytes(3, text_bytes(format), out);
    put_field_varint(4, field4, out);
    return out;
}

// The long-term-reference flag shows up in three places that must agree: field 2, the LTR entry in
// the H.264 format text, and field 7. The H.264 bank is written for each codec choice, and the
// HEVC bank follows it under the same field number unless the offer is H.264 only.
Bytes video_descriptor(std::uint32_t ssrc, const OfferParams& params) {
    const std::uint64_t resolution = params.resolution.value_or(kDefaultResolution);
    const bool ltr = params.long_term_references;
    Bytes out;
    put_field_varint(1, ssrc, out);
    put_field_varint(2, ltr ? 1 : 0, out);
    static constexpr std::uint64_t kH264List[] = {1, 2, 1, 2};
    put_field_bytes(3,
                    codec_bank(123,
                               ltr ? "FLS;MS:-1;LF:-1;LTR;CABAC;POS:0;EOD:1;HTS:2;RR:3;AR:16/9,5/"
                                     "8;XR:16/9,5/8;"
                                   : "FLS;MS:-1;LF:-1;CABAC;POS:0;EOD:1;HTS:2;RR:3;AR:16/9,5/8;"
                                     "XR:16/9,5/8;",
                               1, kH264List, resolution),
                    out);
    if (params.codec != OfferedCodec::H264Only) {
        static constexpr std::uint64_t kHevcList[] = {1, 2};
        put_field_bytes(
            3,
            codec_bank(100, "FLS;LF:-1;POS:5;EOD:1;HTS:2;RR:3;POSE:4;AR:16/9,5/8;XR:16/9,5/8;", 14,
                       kHevcList, resolution),
            out);
    }
    // Optional like the record's third value: unset means the field is absent, not zero.
    if (params.video_field4) put_field_varint(4, *params.video_field4, out);
    put_field_varint(6, params.video_field6, out);
    put_field_varint(7, ltr ? 1 : 0, out);
    put_field_varint(8, 63, out);
    put_field_varint(9, 1, out);
    put_field_varint(12, 1, out);
    return out;
}

// Audio and video blobs differ only in the descriptor and its field number. build_offer passes 3
// for audio and 5 for video; parse_answer looks for the answer's details under 5 too.
Bytes media_blob(std::uint32_t descriptor_field, std::span<const std::uint8_t> descriptor,
                 const OfferParams& params) {
    Bytes out;
    put_field_varint(1, 1, out);
    put_field_varint(2, 1, out);
    put_field_bytes(descriptor_field, descriptor, out);
    put_field_bytes(6, text_bytes(params.client_name), out);
    put_field_varint(8, 0, out);
    for (const auto& r : kRecords) {
        Bytes rec;
        put_field_varint(1, r.f1, rec);
        put_field_varint(2, r.f2, rec);
        if (r.f3) put_field_varint(3, *r.f3, rec);
        put_field_bytes(9, rec, out);
    }
    put_field_varint(13, params.blob_field13, out);
    put_field_varint(14, 2, out);
    put_field_varint(16, 0, out);
    put_field_varint(18, 1, out);
    return out;
}

// Formats 16 random bytes as an upper-case version 4 UUID.
runtime::Result<std::string, MediaError> random_uuid(runtime::RandomSource& random) {
    std::array<std::uint8_t, 16> b{};
    VC_TRY(draw(random, b));
    // The high nibble of byte 6 becomes the version, and the top two bits of byte 8 become the
    // variant 10. For example, 0xAB turns into 0x4B in byte 6, and 0xFF turns into 0xBF in byte 8;
    // the remaining bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

// Each call draws a new call ID, so the audio and video lists of one offer carry different ones.
runtime::Result<Bytes, MediaError> offer_plist(std::uint64_t mode,
                                               std::span<const std::uint8_t> blob,
                                               const OfferParams& params,
                                               runtime::RandomSource& random) {
    VC_TRY_ASSIGN(Bytes compressed, zlib_compress(blob));
    VC_TRY_ASSIGN(std::string call_id, random_uuid(random));
    Bytes endpoint;
    put_field_varint(1, 0, endpoint);
    put_field_varint(2, 1, endpoint);
    put_field_bytes(3, cut(params.platform, 127), endpoint);
    put_field_bytes(4, cut(params.version, 127), endpoint);
    put_field_bytes(5, cut(params.build, 127), endpoint);
    // The entries hold views into compressed, call_id and endpoint, so these locals must stay
    // alive and unchanged until write_dict has copied them.
    const plist::WriteEntry entries[] = {
        {kBlobKey, std::span<const std::uint8_t>(compressed)},
        {"avcMediaStreamNegotiatorMode", mode},
        {"avcMediaStreamOptionCallID", std::string_view(call_id)},
        {"avcMediaStreamOptionRemoteEndpointInfo", std::span<const std::uint8_t>(endpoint)},
    };
    return plist::write_dict(entries);
}

// Draws the SSRCs, keys and header bytes first, then builds both lists, and assembles the message
// only once their sizes are known and checked. Any failure returns before an offer is handed out.
runtime::Result<MediaOffer, MediaError> build_offer(const OfferParams& params,
                                                    runtime::RandomSource& random) {
    MediaOffer offer;
    std::array<std::uint8_t, 8> ssrcs{};
    VC_TRY(draw(random, ssrcs));
    // Big-endian assembly. Widening to 32 unsigned bits before the shift matters: a plain byte
    // promotes to signed int, where a value of 0x80 or more shifted by 24 would reach the sign
    // bit.
    offer.video_ssrc = (std::uint32_t{ssrcs[0]} << 24) | (std::uint32_t{ssrcs[1]} << 16) |
                       (std::uint32_t{ssrcs[2]} << 8) | ssrcs[3];
    offer.audio_ssrc = (std::uint32_t{ssrcs[4]} << 24) | (std::uint32_t{ssrcs[5]} << 16) |
                       (std::uint32_t{ssrcs[6]} << 8) | ssrcs[7];
    for (auto& key : offer.keys) {
        key = runtime::SecretBuffer(kKeyBlob);
        VC_TRY(draw(random, key.bytes()));
    }
    std::array<std::uint8_t, 16> header_random{};
    VC_TRY(draw(random, header_random));

    const Bytes audio_desc = audio_descriptor(offer.audio_ssrc, params.audio);
    VC_TRY_ASSIGN(Bytes audio,
                  offer_plist(kAudioMode, media_blob(3, audio_desc, params), params, random));
    const Bytes video_desc = video_descriptor(offer.video_ssrc, params);
    VC_TRY_ASSIGN(Bytes video,
                  offer_plist(kVideoMode, media_blob(5, video_desc, params), params, random));
    if (audio.size() + video.size() > kMaxListsLength)
        return Err{MediaError::limit_exceeded("offer size")};

    // 220 is the 36-byte head plus four key blobs of 46 bytes. The put lambda copies without
    // knowing the buffer's end, so a change to the head or the key size has to change this number
    // too.
    const std::size_t total = 220 + audio.size() + video.size();
    runtime::SecretBuffer message(total);
    Bytes head;
    head.reserve(36);
    head.push_back(28);
    head.push_back(0);
    // Counts what follows the first four bytes, which are the 28, the 0 and this field itself.
    put_u16(head, total - 4);
    put_u16(head, 3);
    put_u32(head, 7);
    put_u16(head, audio.size());
    put_u16(head, video.size());
    put_u16(head, 0);
    put_u32(head, 0);
    head.insert(head.end(), header_random.begin(), header_random.end());
    std::uint8_t* p = message.data();
    auto put = [&p](std::span<const std::uint8_t> bytes) {
        std::memcpy(p, bytes.data(), bytes.size());
        p += bytes.size();
    };
    // The order is part of the layout: keys 0 and 1 stand before the audio list, keys 2 and 3
    // before the video list. The lists have no markers of their own, only the two sizes in the
    // head.
    put(head);
    put(offer.keys[0].bytes());
    put(offer.keys[1].bytes());
    put(audio);
    put(offer.keys[2].bytes());
    put(offer.keys[3].bytes());
    put(video);
    offer.message = std::move(message);
    runtime::secure_wipe(ssrcs.data(), ssrcs.size());
    return offer;
}

// Inflates in 4096-byte steps and checks the limit before each append, so a small input that
// expands hugely never makes out longer than limit. Output of exactly limit bytes is accepted.
runtime::Result<Bytes, MediaError> bounded_zlib_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t limit) {
    constexpr std::size_t kInput = 32 * 1024;
    constexpr std::size_t kOutput = 4096;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Err{MediaError::malformed("zlib stream")};
    Bytes out;
    std::array<std::uint8_t, kOutput> chunk{};
    std::size_t fed = 0;
    // Starts as an error, so a break that sets nothing reports a malformed stream. Leaving the
    // loop by break rather than return also makes sure inflateEnd runs.
    runtime::Result<Bytes, MediaError> result = Err{MediaError::malformed("zlib stream")};
    for (;;) {
        // Refills only once zlib has used up the previous piece, because next_in is overwritten
        // here and unread bytes would be skipped.
        if (z.avail_in == 0 && fed < data.size()) {
            const std::size_t n = std::min(kInput, data.size() - fed);
            z.next_in = const_cast<Bytef*>(data.data() + fed);
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - z.avail_out;
        if (out.size() + produced > limit) {
            result = Err{MediaError::limit_exceeded("decompressed blob")};
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + produced);
        // Only the end marker counts as success, so a stream cut short fails even if it gave
        // output. Bytes after the marker are ignored.
        if (rc == Z_STREAM_END) {
            result = std::move(out);
            break;
        }
        if (rc == Z_OK) continue;
        // No progress: the input ran out before the end of the stream.
        if (rc != Z_BUF_ERROR || (z.avail_in == 0 && fed >= data.size())) break;
    }
    inflateEnd(&z);
    return result;
}

// Uses the first embedded dictionary whose blob contains a bytes field 5. Lists without such a
// blob are passed over, and if none qualifies the result is an empty optional, not an error. A
// blob that is present but does not inflate or parse ends the search with its error.
runtime::Result<std::optional<MediaAnswer>, MediaError> parse_answer(
    std::span<const std::uint8_t> payload, const MediaLimits& limits) {
    if (payload.size() > limits.max_answer_payload)
        return Err{MediaError::limit_exceeded("answer payload")};
    VC_TRY_ASSIGN(auto values, plist::embedded_values(payload, limits));
    for (const auto& value : values) {
        if (!value.is_dict()) continue;
        const plist::Value* blob = nullptr;
        for (const auto& e : value.dict()) {
            if (e.key == kBlobKey) {
                blob = &e.value;
                break;
            }
        }
        if (!blob || !blob->is_data()) continue;
        VC_TRY_ASSIGN(Bytes inflated,
                      bounded_zlib_decompress(blob->data(), limits.max_plist_bytes));
        std::optional<std::span<const std::uint8_t>> message;
        proto::Fields fields(inflated);
        // next() has two layers: an empty optional ends the loop, while a present but failed
        // result is a parse error that must be returned.
        while (auto f = fields.next()) {
            if (!*f) return Err{f->error()};
            if ((*f)->number == 5 && (*f)->is_bytes()) {
                message = std::get<1>((*f)->value);
                break;
            }
        }
        if (!message) continue;
        MediaAnswer answer;
        proto::Fields inner(*message);
        while (auto f = inner.next()) {
            if (!*f) return Err{f->error()};
            const auto& field = **f;
            // Must come before the std::get<0> below, which throws when the variant holds bytes.
            if (field.is_bytes()) continue;
            const std::uint64_t v = std::get<0>(field.value);
            // A value that needs more than 32 bits becomes 0 instead of being truncated: 2^32 + 5
            // gives 0, not a plausible 5. Field 7 keeps its full 64 bits. If a number repeats, the
            // last value wins.
            const std::uint32_t v32 = v >> 32 ? 0 : static_cast<std::uint32_t>(v);
            switch (field.number) {
                case 4:
                    answer.canvas_width = v32;
                    break;
                case 5:
                    answer.canvas_height = v32;
                    break;
                case 6:
                    answer.tiles = v32;
                    break;
                case 7:
                    answer.field7 = v;
                    break;
                default:
                    break;
            }
        }
        return std::optional<MediaAnswer>(answer);
    }
    return std::optional<MediaAnswer>{};
}

}  // namespace apple_media::offer
