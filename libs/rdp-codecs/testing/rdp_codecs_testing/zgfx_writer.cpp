/*
 * Writes ZGFX streams in layers: a bit writer packs tokens, the segment functions put a header
 * byte before the data, and the message functions wrap one or several segments. The encoder sits
 * on top and picks literals or matches by looking up earlier bytes through a hash table. Its
 * history and table persist between calls, so its output has to be decoded in the order it was
 * made.
 */
#include "rdp_codecs_testing/zgfx_writer.hpp"

#include <algorithm>
#include <stdexcept>

namespace zgfx_writer {

namespace {

struct Code {
    const char* prefix;
    std::uint32_t value;  // literal byte or base distance
    unsigned extra = 0;
};

// These codes all begin with 11, the match codes with 10 and the raw form with 0, so the first two
// bits tell them apart.
constexpr Code kLiterals[] = {
    {"11000", 0x00},    {"11001", 0x01},    {"110100", 0x02},   {"110101", 0x03},
    {"110110", 0xFF},   {"1101110", 0x04},  {"1101111", 0x05},  {"1110000", 0x06},
    {"1110001", 0x07},  {"1110010", 0x08},  {"1110011", 0x09},  {"1110100", 0x0A},
    {"1110101", 0x0B},  {"1110110", 0x3A},  {"1110111", 0x3B},  {"1111000", 0x3C},
    {"1111001", 0x3D},  {"1111010", 0x3E},  {"1111011", 0x3F},  {"1111100", 0x40},
    {"1111101", 0x80},  {"11111100", 0x0C}, {"11111101", 0x38}, {"11111110", 0x39},
    {"11111111", 0x66},
};

// Each row covers 2^extra distances from its base and ends where the next begins: 32 with 7 extra
// bits covers 32 to 159.
constexpr Code kMatches[] = {
    {"10001", 0, 5},           {"10010", 32, 7},          {"10011", 160, 9},
    {"10100", 672, 10},        {"10101", 1696, 12},       {"101100", 5792, 14},
    {"101101", 22176, 15},     {"1011100", 54944, 18},    {"1011101", 317088, 20},
    {"10111100", 1365664, 20}, {"10111101", 2414240, 21},
};

constexpr std::size_t kHistory = 2'500'000;

}  // namespace

void BitWriter::bits(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
        // A zero byte is added only when the last one is full, so a set bit just needs an OR.
        // Writing 5 in 3 bits to an empty writer gives 0xA0.
        if (bit_count_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bit_count_ % 8));
        ++bit_count_;
    }
}

void BitWriter::prefix(const std::string& text) {
    for (char c : text) bits(c == '1' ? 1 : 0, 1);
}

void BitWriter::literal(std::uint8_t byte) {
    for (const auto& c : kLiterals) {
        if (c.value == byte) {
            prefix(c.prefix);
            return;
        }
    }
    raw_literal(byte);
}

void BitWriter::raw_literal(std::uint8_t byte) {
    bits(0, 1);
    bits(byte, 8);
}

void BitWriter::match(std::uint32_t distance, std::uint32_t length) {
    if (distance == 0 || length < 3) throw std::invalid_argument("match");
    const Code* code = nullptr;
    for (const auto& c : kMatches) {
        if (distance >= c.value && distance - c.value < (1u << c.extra)) code = &c;
    }
    if (!code) throw std::invalid_argument("distance");
    prefix(code->prefix);
    // Distance 100 falls in the row based at 32, so 68 goes out in 7 bits.
    bits(distance - code->value, code->extra);
    if (length == 3) {
        bits(0, 1);
        return;
    }
    // k ends with 2^(k+1) <= length < 2^(k+2). Length 10 gives k = 2: two ones, a zero, then 10 -
    // 8 = 2 in three bits, 110010 in all.
    unsigned k = 1;
    while ((std::uint64_t{1} << (k + 2)) <= length) ++k;
    bits((std::uint64_t{1} << k) - 1, k);
    bits(0, 1);
    bits(length - (std::uint64_t{1} << (k + 1)), k + 1);
}

void BitWriter::unencoded(std::span<const std::uint8_t> data) {
    prefix("10001");
    // Distance zero, which match() refuses, marks the escape. The count has 15 bits, so one escape
    // holds at most 32767 bytes.
    bits(0, 5);
    bits(data.size(), 15);
    while (bit_count_ % 8 != 0) bits(0, 1);
    for (auto b : data) bits(b, 8);
}

Bytes BitWriter::finish() const {
    Bytes out = bytes_;
    // 13 bits leave 3 unused; the outer modulo turns 8 into 0 when the last byte is full.
    out.push_back(static_cast<std::uint8_t>((8 - bit_count_ % 8) % 8));
    return out;
}

namespace {
Bytes prefixed(std::uint8_t first, std::span<const std::uint8_t> rest) {
    Bytes out(1 + rest.size());
    out[0] = first;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}
}  // namespace

Bytes raw_segment(std::span<const std::uint8_t> data) {
    return prefixed(0x04, data);
}

Bytes compressed_segment(const BitWriter& tokens) {
    return prefixed(0x24, tokens.finish());
}

Bytes single(std::span<const std::uint8_t> segment) {
    return prefixed(0xE0, segment);
}

// Integers go out low byte first. The declared size is written as given, not checked against the
// segments, so a test can make the two disagree.
Bytes multipart(const std::vector<Bytes>& segments, std::uint32_t declared) {
    Bytes out{0xE1};
    auto u16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    u16(static_cast<std::uint32_t>(segments.size()));
    u32(declared);
    for (const auto& s : segments) {
        u32(static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::uint32_t Encoder::hash(const std::uint8_t* p) {
    const std::uint32_t v =
        std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return (v * 2654435761u) >> 16;
}

BitWriter Encoder::segment_tokens(std::span<const std::uint8_t> data) {
    BitWriter w;
    const std::size_t base = history_.size();
    history_.insert(history_.end(), data.begin(), data.end());
    // The pointer stays valid because the history does not grow again in this call.
    const std::uint8_t* h = history_.data();
    const std::size_t end = history_.size();
    std::size_t i = base;
    auto insert = [&](std::size_t at) {
        // A position needs three bytes to hash, so the last two of a segment are not entered.
        if (at + 3 <= end) heads_[hash(h + at)] = static_cast<std::int64_t>(at);
    };
    while (i < end) {
        std::size_t best = 0;
        std::size_t distance = 0;
        if (i + 3 <= end) {
            const std::int64_t candidate = heads_[hash(h + i)];
            if (candidate >= 0 && i - static_cast<std::size_t>(candidate) <= kHistory - 1) {
                const auto c = static_cast<std::size_t>(candidate);
                // Different bytes can share a hash, so the candidate is compared byte by byte. The
                // match may run past i into its own output: after one literal, a run of equal
                // bytes becomes a match at distance 1.
                std::size_t n = 0;
                while (i + n < end && h[c + n] == h[i + n]) ++n;
                if (n >= 3) {
                    best = n;
                    distance = i - c;
                }
            }
        }
        if (best >= 3) {
            w.match(static_cast<std::uint32_t>(distance), static_cast<std::uint32_t>(best));
            // Positions are entered only after the lookup at i, or the candidate would be i itself
            // at distance zero. Those inside the match are entered too, so later matches can start
            // there.
            for (std::size_t k = 0; k < best; ++k) insert(i + k);
            i += best;
        } else {
            w.literal(h[i]);
            insert(i);
            ++i;
        }
    }
    return w;
}

Bytes Encoder::message(std::span<const std::uint8_t> data, std::size_t segment_size) {
    std::vector<Bytes> segments;
    // The second condition gives empty input one empty segment. 70000 bytes at the default size
    // make segments of 65535 and 4465 bytes.
    for (std::size_t at = 0; at < data.size() || segments.empty(); at += segment_size) {
        const auto piece = data.subspan(at, std::min(segment_size, data.size() - at));
        segments.push_back(compressed_segment(segment_tokens(piece)));
    }
    if (segments.size() == 1) return single(segments[0]);
    return multipart(segments, static_cast<std::uint32_t>(data.size()));
}

}  // namespace zgfx_writer
