/*
 * Builds the media-init payloads of a scripted host byte by byte and takes a client's offer apart.
 * An answer grows from the inside out: varint fields form a message, zlib compresses it, a binary
 * property list carries the result as a data object, and a four-byte head goes in front.
 * media_info_rect can then wrap such a payload as a rectangle. Nothing here keeps state between
 * calls.
 */
#include "vnc_engine_testing/apple_media_host.hpp"

#include <zlib.h>

#include <string>

namespace vnc_test::apple {

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set while more follow: 1920
// becomes 80 0F, and 0 still gives one byte.
void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

Bytes be(std::uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::uint64_t get_be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// A data or string object with its marker (and its size integer).
Bytes sized(std::uint8_t kind, const Bytes& payload) {
    Bytes out;
    if (payload.size() < 15) {
        out.push_back(static_cast<std::uint8_t>(kind << 4 | payload.size()));
    } else {
        // From 15 bytes on, the low nibble is 15 and the size follows as a two-byte integer
        // object: the 28-character mode key starts 5F 11 00 1C. Payloads must stay below 65,536
        // bytes.
        out.push_back(static_cast<std::uint8_t>(kind << 4 | 15));
        out.push_back(0x11);
        const Bytes n = be(payload.size(), 2);
        out.insert(out.end(), n.begin(), n.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

Bytes media_info_rect(const Bytes& payload) {
    Bytes out = {0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes enc = be(1010, 4), len = be(payload.size(), 2);
    out.insert(out.end(), enc.begin(), enc.end());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes media_announcement() {
    return {0x00, 0x01};
}

namespace {

// The answer payload around a (compressed) media blob.
Bytes answer_with_blob(const Bytes& z) {
    // A dictionary {mode: 7, blob: data} in the layout of a host's writer:
    // the dictionary, its two keys, its two values.
    std::vector<Bytes> objects = {{0xD2, 1, 2, 3, 4},
                                  sized(5, text("avcMediaStreamNegotiatorMode")),
                                  sized(5, text("avcMediaStreamNegotiatorMediaBlob")),
                                  {0x10, 7},
                                  sized(4, z)};
    Bytes list = text("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        // Offsets count from the start of "bplist00", not from the four-byte head added at the
        // end: the first is 8, the second 13.
        offsets.push_back(list.size());
        list.insert(list.end(), o.begin(), o.end());
    }
    const std::uint64_t table = list.size();
    for (auto off : offsets) {
        const Bytes b = be(off, 2);
        list.insert(list.end(), b.begin(), b.end());
    }
    const Bytes trailer = [&] {
        Bytes t(6, 0);
        // Offsets take 2 bytes and object references 1; after these come the object count (5), the
        // root's index (0) and the start of the offset table, 32 bytes in all.
        t.push_back(2);
        t.push_back(1);
        for (auto v : {std::uint64_t{objects.size()}, std::uint64_t{0}, table}) {
            const Bytes b = be(v, 8);
            t.insert(t.end(), b.begin(), b.end());
        }
        return t;
    }();
    list.insert(list.end(), trailer.begin(), trailer.end());
    Bytes out = {0x00, 0x02, 0x00, 0x00};
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

}  // namespace

Bytes media_answer(std::uint32_t width, std::uint32_t height, std::uint32_t tiles) {
    Bytes inner;
    for (auto [field, value] : {std::pair{4u, width}, {5u, height}, {6u, tiles}}) {
        put_varint(inner, field << 3);
        put_varint(inner, value);
    }
    Bytes blob = {0x08, 0x01, 0x2A};
    put_varint(blob, inner.size());
    blob.insert(blob.end(), inner.begin(), inner.end());
    uLongf zn = compressBound(static_cast<uLong>(blob.size()));
    Bytes z(zn);
    compress2(z.data(), &zn, blob.data(), static_cast<uLong>(blob.size()), 9);
    z.resize(zn);
    return answer_with_blob(z);
}

Bytes garbled_media_answer() {
    // The first two bytes are a valid zlib header, but the block after it has the reserved type,
    // so the list still reads and inflating the blob fails.
    return answer_with_blob({0x78, 0xDA, 0xFF, 0xFF, 0x00, 0x13});
}

std::optional<ReadOffer> read_offer(const Bytes& m) {
    if (m.size() < 220 || m[0] != 28) return std::nullopt;
    if (get_be(&m[2], 2) != m.size() - 4) return std::nullopt;
    if (get_be(&m[4], 2) != 3 || get_be(&m[6], 4) != 7) return std::nullopt;
    const std::size_t a = get_be(&m[10], 2), v = get_be(&m[12], 2);
    // The total must match before take slices anything, as take checks no bounds. With a = 100 and
    // v = 200 the message is 520 bytes, the last two keys sit at 228 and 274, and the video list
    // at 320.
    if (220 + a + v != m.size()) return std::nullopt;
    ReadOffer out;
    auto take = [&](std::size_t at, std::size_t n) {
        return Bytes(m.begin() + at, m.begin() + at + n);
    };
    out.keys = {take(36, 46), take(82, 46), take(128 + a, 46), take(174 + a, 46)};
    out.audio_list = take(128, a);
    out.video_list = take(220 + a, v);
    return out;
}

}  // namespace vnc_test::apple
