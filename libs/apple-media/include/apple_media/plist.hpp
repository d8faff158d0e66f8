#pragma once
// The part of Apple's binary property list format ("bplist00") that the
// media negotiation needs: a writer for one flat dictionary of integers,
// data and ASCII strings, a bounded reader, and a scanner that finds lists
// embedded at unknown offsets inside a larger payload.
//
// References inside a list may be shared, so a small list can describe a
// huge tree. Every read therefore runs on a budget of visited objects and
// copied bytes proportional to its input; a reference back to an object
// that is being read is refused as a cycle.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apple_media/error.hpp"
#include "runtime/result.hpp"

namespace apple_media::plist {

using Bytes = std::vector<std::uint8_t>;

struct Entry;
using Dict = std::vector<Entry>;

// What the reader gives: an integer (always below 2^63), data, text, or a
// dictionary whose entries keep their order (duplicate keys included).
struct Value {
    std::variant<std::uint64_t, Bytes, std::string, Dict> v;

    bool is_integer() const { return v.index() == 0; }
    bool is_data() const { return v.index() == 1; }
    bool is_string() const { return v.index() == 2; }
    bool is_dict() const { return v.index() == 3; }
    std::uint64_t integer() const { return std::get<0>(v); }
    const Bytes& data() const { return std::get<1>(v); }
    const std::string& string() const { return std::get<2>(v); }
    const Dict& dict() const { return std::get<3>(v); }
    bool operator==(const Value&) const;
};

struct Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
};

// A value for the writer. Only integers, data and strings can be written;
// a nested dictionary is refused.
struct NestedDict {};
using WriteValue =
    std::variant<std::uint64_t, std::span<const std::uint8_t>, std::string_view, NestedDict>;
struct WriteEntry {
    std::string_view key;
    WriteValue value;
};

// One integer object in the smallest of the four widths.
Bytes encode_int(std::uint64_t value);
// One data (kind 0x4) or string (kind 0x5) object.
Bytes encode_sized(std::uint8_t kind, std::span<const std::uint8_t> payload);

// The property list of one dictionary holding the entries in order (at
// most 14).
runtime::Result<Bytes, MediaError> write_dict(std::span<const WriteEntry> entries);

// The top object of one property list.
runtime::Result<Value, MediaError> parse(std::span<const std::uint8_t> bytes,
                                         const MediaLimits& limits);

// Limits of the scanner besides the reader's own. The reads of one scan
// share one budget, so the whole scan stays linear in the payload.
inline constexpr std::size_t kMaxEmbeddedValues = 8;
inline constexpr std::size_t kMaxScanAttempts = 16'384;

// The values of the property lists found inside the bytes, at most 8, in
// the order found. A candidate that does not parse is skipped; an error
// means the payload spent the scan's budget (shared references blowing up,
// too many candidates) and is not to be trusted.
runtime::Result<std::vector<Value>, MediaError> embedded_values(std::span<const std::uint8_t> bytes,
                                                                const MediaLimits& limits);

}  // namespace apple_media::plist
