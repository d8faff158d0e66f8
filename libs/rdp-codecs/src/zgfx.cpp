// ZGFX decompression: segment framing, the token table and the history ring.
// The bit reader keeps a 64-bit window; every token is found with one look-up
// of its top 9 bits.

#include "rdp_codecs/zgfx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace rdp_codec::zgfx {

namespace {

struct TokenSpec {
    std::string_view prefix;
    TokenKind kind;
    std::uint8_t extra_bits;
    std::uint32_t value;
};

// The token table of RDP 8.0 bulk compression. The standard's longest match
// prefix (101111111, 25 extra bits) reaches only distances beyond any
// history and has no entry: a stream using it is malformed.
constexpr TokenSpec kTokens[] = {
    {"0", TokenKind::RawLiteral, 8, 0},
    {"11000", TokenKind::Literal, 0, 0x00},
    {"11001", TokenKind::Literal, 0, 0x01},
    {"110100", TokenKind::Literal, 0, 0x02},
    {"110101", TokenKind::Literal, 0, 0x03},
    {"110110", TokenKind::Literal, 0, 0xFF},
    {"1101110", TokenKind::Literal, 0, 0x04},
    {"1101111", TokenKind::Literal, 0, 0x05},
    {"1110000", TokenKind::Literal, 0, 0x06},
    {"1110001", TokenKind::Literal, 0, 0x07},
    {"1110010", TokenKind::Literal, 0, 0x08},
    {"1110011", TokenKind::Literal, 0, 0x09},
    {"1110100", TokenKind::Literal, 0, 0x0A},
    {"1110101", TokenKind::Literal, 0, 0x0B},
    {"1110110", TokenKind::Literal, 0, 0x3A},
    {"1110111", TokenKind::Literal, 0, 0x3B},
    {"1111000", TokenKind::Literal, 0, 0x3C},
    {"1111001", TokenKind::Literal, 0, 0x3D},
    {"1111010", TokenKind::Literal, 0, 0x3E},
    {"1111011", TokenKind::Literal, 0, 0x3F},
    {"1111100", TokenKind::Literal, 0, 0x40},
    {"1111101", TokenKind::Literal, 0, 0x80},
    {"11111100", TokenKind::Literal, 0, 0x0C},
    {"11111101", TokenKind::Literal, 0, 0x38},
    {"11111110", TokenKind::Literal, 0, 0x39},
    {"11111111", TokenKind::Literal, 0, 0x66},
    {"10001", TokenKind::Match, 5, 0},
    {"10010", TokenKind::Match, 7, 32},
    {"10011", TokenKind::Match, 9, 160},
    {"10100", TokenKind::Match, 10, 672},
    {"10101", TokenKind::Match, 12, 1696},
    {"101100", TokenKind::Match, 14, 5792},
    {"101101", TokenKind::Match, 15, 22176},
    {"1011100", TokenKind::Match, 18, 54944},
    {"1011101", TokenKind::Match, 20, 317088},
    {"10111100", TokenKind::Match, 20, 1365664},
    {"10111101", TokenKind::Match, 21, 2414240},
    {"101111100", TokenKind::Match, 22, 4511392},
    {"101111101", TokenKind::Match, 23, 8705696},
    {"101111110", TokenKind::Match, 24, 17094304},
};

std::array<Entry, 512> build_lookup() {
    std::array<Entry, 512> table{};
    for (const auto& t : kTokens) {
        std::uint32_t code = 0;
        for (char c : t.prefix) code = code * 2 + static_cast<std::uint32_t>(c == '1');
        const auto n = static_cast<unsigned>(t.prefix.size());
        const std::uint32_t first = code << (9 - n);
        const std::uint32_t span = 1u << (9 - n);
        for (std::uint32_t i = 0; i < span; ++i) {
            table[first + i] = Entry{t.kind, static_cast<std::uint8_t>(n), t.extra_bits, t.value};
        }
    }
    return table;
}

runtime::Err<ZgfxError> fail(ZgfxErrorKind kind, std::uint64_t value = 0, std::uint64_t limit = 0) {
    return runtime::Err{ZgfxError{kind, value, limit}};
}

std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// A match that repeats what it writes (dst lies period < n bytes after
// src, neither wrapping), in whole words: once a multiple of the period of
// at least 8 bytes is written, every word reads bytes already final. Up to
// 7 bytes past the end are overwritten and put back.
inline void copy_repeat(std::uint8_t* ring, std::size_t src, std::size_t dst, std::size_t n) {
    std::uint8_t* d = ring + dst;
    const std::uint8_t* s = ring + src;
    const std::size_t period = dst - src;
    if (period == 1) {
        std::memset(d, *s, n);
        return;
    }
    std::uint64_t saved;
    std::memcpy(&saved, d + n, 8);
    // The smallest multiple of the period that is at least a word.
    static constexpr std::uint8_t kStep[8] = {0, 0, 8, 9, 8, 10, 12, 14};
    std::size_t step = period;
    std::size_t i = 0;
    if (period == 2 || period == 4) {
        // One word of the pattern at once.
        std::uint64_t word;
        if (period == 4) {
            std::uint32_t v;
            std::memcpy(&v, s, 4);
            word = std::uint64_t{v} * 0x0000000100000001ull;
        } else {
            std::uint16_t v;
            std::memcpy(&v, s, 2);
            word = std::uint64_t{v} * 0x0001000100010001ull;
        }
        std::memcpy(d, &word, 8);
        step = 8;
        i = 8;
    } else if (period < 8) {
        step = kStep[period];
        for (; i < step && i < n; ++i) d[i] = s[i];
    }
    const std::uint8_t* back = d - step;
    for (; i < n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, back + i, 8);
        std::memcpy(d + i, &w, 8);
    }
    std::memcpy(d + n, &saved, 8);
}

// A short match (3 to 16 bytes) that wraps nowhere and reads only bytes
// already there: loads before stores.
inline void copy_short(std::uint8_t* ring, std::size_t src, std::size_t dst, std::size_t n) {
    std::uint8_t* d = ring + dst;
    const std::uint8_t* s = ring + src;
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        const std::uint8_t a = s[0], b = s[1], c = s[2];
        d[0] = a;
        d[1] = b;
        d[2] = c;
    }
}

// Copies n bytes within the ring from src to dst, neither wrapping, with
// the result of a byte-by-byte copy: where dst lies less than n after src
// the match repeats what it is writing, so the copy goes in chunks that
// double, each reading only bytes already final.
void copy_within(std::uint8_t* ring, std::size_t src, std::size_t dst, std::size_t n) {
    if (dst <= src || dst - src >= n) {
        std::memmove(ring + dst, ring + src, n);
        return;
    }
    const std::size_t period = dst - src;
    if (period == 1 || n <= 64) {
        copy_repeat(ring, src, dst, n);
        return;
    }
    std::size_t copied = 0;
    while (copied < n) {
        const std::size_t chunk = std::min(n - copied, period + copied);
        std::memcpy(ring + dst + copied, ring + src, chunk);
        copied += chunk;
    }
}

}  // namespace

const std::array<Entry, 512>& lookup() {
    static const std::array<Entry, 512> table = build_lookup();
    return table;
}

std::string ZgfxError::text() const {
    switch (kind) {
        case ZgfxErrorKind::Empty:
            return "ZGFX: empty message";
        case ZgfxErrorKind::Truncated:
            return "ZGFX: message cut short";
        case ZgfxErrorKind::Descriptor:
            return fmt::format("ZGFX: unknown descriptor {:#04x}", value);
        case ZgfxErrorKind::CompressionType:
            return fmt::format("ZGFX: unknown compression type {:#04x}", value);
        case ZgfxErrorKind::BitStream:
            return "ZGFX: malformed bit stream";
        case ZgfxErrorKind::Distance:
            return fmt::format("ZGFX: match distance {} beyond the history", value);
        case ZgfxErrorKind::Length:
            return "ZGFX: match length beyond any budget";
        case ZgfxErrorKind::Budget:
            return fmt::format("ZGFX: {} bytes inflated, {} allowed", value, limit);
        case ZgfxErrorKind::Declared:
            return fmt::format("ZGFX: {} bytes inflated, {} declared", value, limit);
    }
    return "ZGFX: unknown error";
}

// Eight bytes of slack after the ring let a short match copy whole words
// past its end (they are put back).
// The operating system hands out large zeroed blocks without touching them.
Inflater::Inflater() : history_(static_cast<std::uint8_t*>(std::calloc(kHistorySize + 16, 1))) {
    if (!history_) throw std::bad_alloc();
}

void Inflater::Free::operator()(std::uint8_t* p) const noexcept {
    std::free(p);
}

runtime::Result<std::size_t, ZgfxError> Inflater::decompress(std::span<const std::uint8_t> message,
                                                             std::vector<std::uint8_t>& out) {
    if (message.empty()) return fail(ZgfxErrorKind::Empty);
    const std::uint8_t descriptor = message[0];
    if (descriptor == kSegmentedSingle) return segment(message.subspan(1), out, kMessageLimit);
    if (descriptor != kSegmentedMultipart) return fail(ZgfxErrorKind::Descriptor, descriptor);

    if (message.size() < 7) return fail(ZgfxErrorKind::Truncated);
    const std::size_t count = std::size_t{message[1]} | std::size_t{message[2]} << 8;
    const std::uint64_t declared = read_u32(message.data() + 3);
    std::size_t offset = 7;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (message.size() - offset < 4) return fail(ZgfxErrorKind::Truncated);
        const std::size_t size = read_u32(message.data() + offset);
        offset += 4;
        if (message.size() - offset < size) return fail(ZgfxErrorKind::Truncated);
        VC_TRY_ASSIGN(const std::size_t produced,
                      segment(message.subspan(offset, size), out, kMessageLimit - total));
        offset += size;
        total += produced;
        if (total > declared) return fail(ZgfxErrorKind::Declared, total, declared);
    }
    if (total != declared) return fail(ZgfxErrorKind::Declared, total, declared);
    return static_cast<std::size_t>(declared);
}

runtime::Result<std::size_t, ZgfxError> Inflater::segment(std::span<const std::uint8_t> segment,
                                                          std::vector<std::uint8_t>& out,
                                                          std::size_t budget) {
    if (segment.empty()) return fail(ZgfxErrorKind::Truncated);
    const std::uint8_t header = segment[0];
    if ((header & 0x0F) != kCompressionRdp8)
        return fail(ZgfxErrorKind::CompressionType, header & 0x0F);
    budget = std::min(budget, kSegmentLimit);
    const auto data = segment.subspan(1);
    if (data.empty()) return std::size_t{0};

    if ((header & kPacketCompressed) == 0) {
        if (data.size() > budget) return fail(ZgfxErrorKind::Budget, data.size(), budget);
        out.insert(out.end(), data.begin(), data.end());
        remember(data.data(), data.size());
        return data.size();
    }
    const std::size_t unused = data.back() & 0x07;
    const auto stream = data.first(data.size() - 1);
    if (stream.size() * 8 < unused) return fail(ZgfxErrorKind::BitStream);
    return inflate(stream, stream.size() * 8 - unused, out, budget);
}

void Inflater::remember(const std::uint8_t* data, std::size_t length) {
    std::uint8_t* ring = history_.get();
    if (length >= kHistorySize) {
        // Only the last ring's worth stays, ending at the new position.
        const std::size_t end = (position_ + length) % kHistorySize;
        const std::uint8_t* tail = data + (length - kHistorySize);
        std::memcpy(ring + end, tail, kHistorySize - end);
        std::memcpy(ring, tail + (kHistorySize - end), end);
        position_ = end;
        return;
    }
    const std::size_t first = std::min(length, kHistorySize - position_);
    std::memcpy(ring + position_, data, first);
    std::memcpy(ring, data + first, length - first);
    position_ += length;
    if (position_ >= kHistorySize) position_ -= kHistorySize;
}

runtime::Result<std::size_t, ZgfxError> Inflater::inflate(std::span<const std::uint8_t> stream,
                                                          std::size_t bits,
                                                          std::vector<std::uint8_t>& out,
                                                          std::size_t budget) {
    const auto& table = lookup();
    std::uint8_t* const ring = history_.get();

    const std::uint8_t* const start = stream.data();
    const std::uint8_t* p = start;
    const std::uint8_t* const end = start + stream.size();
    // Unread bits sit at the top of `window`; `count` of them are loaded
    // and `left` of the stream remain. Bits past the end read as 0.
    std::uint64_t window = 0;
    unsigned count = 0;
    std::size_t left = bits;
    auto refill = [&] {
        if (end - p >= 8) {
            // A whole word at once; the bits of a byte only partly taken
            // are loaded again, unchanged, by the next refill.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            window |= __builtin_bswap64(word) >> count;
            const unsigned bytes = (63 - count) >> 3;
            p += bytes;
            count += bytes * 8;
            return;
        }
        while (count <= 56 && p < end) {
            window |= std::uint64_t{*p++} << (56 - count);
            count += 8;
        }
    };
    // 1 to 57 bits.
    auto take = [&](unsigned n) {
        const std::uint64_t v = window >> (64 - n);
        window <<= n;
        count -= std::min(count, n);
        left -= n;
        return v;
    };

    // Tokens write into the ring only; what they produced since `from` is
    // appended to the output in large pieces, long before the ring comes
    // round to it, and once more when the segment ends, whichever way.
    constexpr std::size_t kFlushAt = 1 << 20;
    std::size_t pos = position_;
    std::size_t from = pos;
    std::size_t pending = 0;
    std::size_t produced = 0;
    auto flush = [&] {
        const std::size_t first = std::min(pending, kHistorySize - from);
        out.insert(out.end(), ring + from, ring + from + first);
        out.insert(out.end(), ring, ring + (pending - first));
        from = pos;
        pending = 0;
    };
    auto produce = [&](std::size_t n) {
        pending += n;
        produced += n;
        if (pending >= kFlushAt) flush();
    };
    auto finish = [&](runtime::Result<std::size_t, ZgfxError> result) {
        flush();
        position_ = pos;
        return result;
    };
    auto refuse = [&](ZgfxErrorKind kind, std::uint64_t value = 0, std::uint64_t limit = 0) {
        return finish(fail(kind, value, limit));
    };

    while (left > 0) {
        refill();
        const Entry& e = table[window >> 55];
        if (e.length == 0 || e.length > left) return refuse(ZgfxErrorKind::BitStream);
        take(e.length);

        if (e.kind != TokenKind::Match) {
            std::uint8_t byte = static_cast<std::uint8_t>(e.value);
            if (e.kind == TokenKind::RawLiteral) {
                if (left < 8) return refuse(ZgfxErrorKind::BitStream);
                byte = static_cast<std::uint8_t>(take(8));
            }
            if (produced + 1 > budget) return refuse(ZgfxErrorKind::Budget, produced + 1, budget);
            ring[pos] = byte;
            if (++pos == kHistorySize) pos = 0;
            produce(1);
            continue;
        }

        if (left < e.extra_bits) return refuse(ZgfxErrorKind::BitStream);
        const std::uint64_t distance = e.value + take(e.extra_bits);
        if (distance == 0) {
            // Unencoded bytes: a 15-bit count, then the bytes from the next
            // byte boundary on.
            if (left < 15) return refuse(ZgfxErrorKind::BitStream);
            const std::size_t n = take(15);
            const std::size_t at = (bits - left + 7) / 8;
            if ((at + n) * 8 > bits) return refuse(ZgfxErrorKind::BitStream);
            if (produced + n > budget) return refuse(ZgfxErrorKind::Budget, produced + n, budget);
            const std::size_t first = std::min(n, kHistorySize - pos);
            std::memcpy(ring + pos, start + at, first);
            std::memcpy(ring, start + at + first, n - first);
            pos = (pos + n) % kHistorySize;
            produce(n);
            p = start + at + n;
            window = 0;
            count = 0;
            left = bits - (at + n) * 8;
            continue;
        }
        if (distance > kHistorySize) return refuse(ZgfxErrorKind::Distance, distance);

        refill();
        const auto ones = static_cast<unsigned>(std::countl_one(window));
        if (ones >= 26) return refuse(ZgfxErrorKind::Length);
        if (left < ones + 1) return refuse(ZgfxErrorKind::BitStream);
        take(ones + 1);
        std::size_t length = 3;
        if (ones > 0) {
            if (left < ones + 1) return refuse(ZgfxErrorKind::BitStream);
            length = (std::size_t{1} << (ones + 1)) + take(ones + 1);
        }
        if (produced + length > budget) {
            return refuse(ZgfxErrorKind::Budget, produced + length, budget);
        }

        std::size_t src = pos >= distance ? pos - distance : pos + kHistorySize - distance;
        if (length <= 16 && src + length <= kHistorySize && pos + length <= kHistorySize) {
            if (pos > src && pos - src < length) {
                copy_repeat(ring, src, pos, length);
            } else {
                copy_short(ring, src, pos, length);
            }
            pos += length;
            if (pos == kHistorySize) pos = 0;
            produce(length);
            continue;
        }
        // In pieces that wrap nowhere and stay well short of the ring, each
        // handed to the output before the ring comes round.
        std::size_t remaining = length;
        while (remaining > 0) {
            const std::size_t n =
                std::min({remaining, kHistorySize - src, kHistorySize - pos, kFlushAt});
            copy_within(ring, src, pos, n);
            remaining -= n;
            src += n;
            if (src == kHistorySize) src = 0;
            pos += n;
            if (pos == kHistorySize) pos = 0;
            produce(n);
        }
    }
    return finish(produced);
}

}  // namespace rdp_codec::zgfx
