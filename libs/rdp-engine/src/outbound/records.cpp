/*
 * Flattens each Record into a kind byte and little-endian fields, and reads it back. append_record
 * writes one record at the end of the outgoing buffer, read_record parses the one at the front of
 * a span and reports its size so that the caller can step to the next, and record_size gives the
 * same size before writing. All of them rest on the kind values and size constants below, so a
 * change to one record's layout has to be made in the writer, the reader and its constant
 * together.
 */
#include "outbound/records.hpp"

#include <array>
#include <cstring>

namespace rdp_engine::outbound {

namespace {

using session_core::buffer::BufferError;
using session_core::buffer::FixedIoBuffer;

// The values equal the positions of the alternatives in the Record variant: append_record stores
// r.index() as the kind byte and record_size switches on it. Reordering the variant alone would
// make read_record decode the wrong type.
enum Kind : std::uint8_t {
    kKey = 0,
    kUnicode = 1,
    kPointer = 2,
    kExtendedPointer = 3,
    kRefresh = 4,
    kMonitorLayout = 5,
    kFrameAcknowledge = 6,
    kBulk = 7,
};

// Sizes with the kind byte.
constexpr std::size_t kKeySize = 3;
constexpr std::size_t kUnicodeSize = 4;
constexpr std::size_t kPointerSize = 7;
constexpr std::size_t kRefreshSize = 5;
// The kind byte and three 32-bit words: 1 + 3 * 4 = 13. It is the largest fixed size, so
// append_record also uses it for its scratch array.
constexpr std::size_t kWords3Size = 13;
// The kind byte and a 32-bit payload length; the payload follows directly.
constexpr std::size_t kBulkHeader = 5;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Least significant byte first, whatever the byte order of the machine: 0x01020304 is stored as 04
// 03 02 01.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::size_t record_size(const Record& r) noexcept {
    switch (r.index()) {
        case kKey:
            return kKeySize;
        case kUnicode:
            return kUnicodeSize;
        case kPointer:
        case kExtendedPointer:
            return kPointerSize;
        case kRefresh:
            return kRefreshSize;
        case kMonitorLayout:
        case kFrameAcknowledge:
            return kWords3Size;
        default:
            // Bulk is the one alternative left here. A new alternative without a case of its own
            // would also land here, where std::get throws and, in a noexcept function, ends the
            // program.
            return kBulkHeader + std::get<record::Bulk>(r).bytes.size();
    }
}

runtime::Result<void, BufferError> append_record(FixedIoBuffer& out, const Record& r) {
    if (const auto* bulk = std::get_if<record::Bulk>(&r)) {
        // Header and payload go in with two appends, so the room for both is checked first: 100
        // payload bytes need 105 free. Otherwise a header could be queued without its payload, and
        // the reader would never find a whole record.
        if (out.capacity() - out.len() < kBulkHeader + bulk->bytes.size())
            return runtime::Err{BufferError::Full};
        std::array<std::uint8_t, kBulkHeader> head{};
        head[0] = kBulk;
        put32(head.data() + 1, static_cast<std::uint32_t>(bulk->bytes.size()));
        if (auto a = out.append(head); !a) return a;
        return out.append(bulk->bytes);
    }
    std::array<std::uint8_t, kWords3Size> b{};
    b[0] = static_cast<std::uint8_t>(r.index());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, record::Key>) {
                b[1] = v.code;
                // Bit 0 is extended, bit 1 extended1 and bit 2 release, so the release of an E0
                // key is stored as 1 | 4 = 5.
                b[2] = static_cast<std::uint8_t>((v.extended ? 1 : 0) | (v.extended1 ? 2 : 0) |
                                                 (v.release ? 4 : 0));
            } else if constexpr (std::is_same_v<T, record::Unicode>) {
                put16(&b[1], v.unit);
                b[3] = v.release ? 1 : 0;
            } else if constexpr (std::is_same_v<T, record::Pointer> ||
                                 std::is_same_v<T, record::ExtendedPointer>) {
                put16(&b[1], v.flags);
                put16(&b[3], v.x);
                put16(&b[5], v.y);
            } else if constexpr (std::is_same_v<T, record::Refresh>) {
                put16(&b[1], v.width);
                put16(&b[3], v.height);
            } else if constexpr (std::is_same_v<T, record::MonitorLayout>) {
                put32(&b[1], v.width);
                put32(&b[5], v.height);
                put32(&b[9], v.scale);
            } else if constexpr (std::is_same_v<T, record::FrameAcknowledge>) {
                put32(&b[1], v.queue_depth);
                put32(&b[5], v.frame_id);
                put32(&b[9], v.frames_decoded);
            }
        },
        r);
    return out.append(std::span(b).first(record_size(r)));
}

// Empty input, a record cut short and an unknown kind all give none, so the caller cannot tell
// them apart.
std::optional<ReadRecord> read_record(std::span<const std::uint8_t> in) noexcept {
    if (in.empty()) return std::nullopt;
    const std::uint8_t* p = in.data();
    auto whole = [&](std::size_t size) { return in.size() >= size; };
    switch (p[0]) {
        case kKey:
            if (!whole(kKeySize)) return std::nullopt;
            return ReadRecord{record::Key{p[1], (p[2] & 1) != 0, (p[2] & 2) != 0, (p[2] & 4) != 0},
                              kKeySize};
        case kUnicode:
            if (!whole(kUnicodeSize)) return std::nullopt;
            return ReadRecord{record::Unicode{get16(p + 1), p[3] != 0}, kUnicodeSize};
        case kPointer:
            if (!whole(kPointerSize)) return std::nullopt;
            return ReadRecord{record::Pointer{get16(p + 1), get16(p + 3), get16(p + 5)},
                              kPointerSize};
        case kExtendedPointer:
            if (!whole(kPointerSize)) return std::nullopt;
            return ReadRecord{record::ExtendedPointer{get16(p + 1), get16(p + 3), get16(p + 5)},
                              kPointerSize};
        case kRefresh:
            if (!whole(kRefreshSize)) return std::nullopt;
            return ReadRecord{record::Refresh{get16(p + 1), get16(p + 3)}, kRefreshSize};
        case kMonitorLayout:
            if (!whole(kWords3Size)) return std::nullopt;
            return ReadRecord{record::MonitorLayout{get32(p + 1), get32(p + 5), get32(p + 9)},
                              kWords3Size};
        case kFrameAcknowledge:
            if (!whole(kWords3Size)) return std::nullopt;
            return ReadRecord{record::FrameAcknowledge{get32(p + 1), get32(p + 5), get32(p + 9)},
                              kWords3Size};
        case kBulk: {
            if (!whole(kBulkHeader)) return std::nullopt;
            const std::size_t n = get32(p + 1);
            // The header check above keeps the subtraction from wrapping, and comparing this way
            // avoids a sum that could overflow. With n = 100, 105 input bytes hold the record and
            // 104 do not.
            if (in.size() - kBulkHeader < n) return std::nullopt;
            return ReadRecord{record::Bulk{in.subspan(kBulkHeader, n)}, kBulkHeader + n};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace rdp_engine::outbound
