#pragma once
// The small protocol-buffers wire codec of the media offer and answer:
// LEB128 varints, length-delimited fields and an iterator over the fields
// of a message.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "apple_media/error.hpp"
#include "runtime/result.hpp"

namespace apple_media::proto {

using Bytes = std::vector<std::uint8_t>;

// One LEB128 value of at most 10 bytes at `pos`; advances `pos`.
runtime::Result<std::uint64_t, MediaError> take_varint(std::span<const std::uint8_t> bytes,
                                                       std::size_t& pos);

void put_varint(std::uint64_t value, Bytes& out);
// Key (field × 8) and the value.
void put_field_varint(std::uint32_t field, std::uint64_t value, Bytes& out);
// Key (field × 8 + 2), the length and the bytes.
void put_field_bytes(std::uint32_t field, std::span<const std::uint8_t> bytes, Bytes& out);

struct Field {
    std::uint32_t number = 0;
    // A varint (fixed-width fields read as 0) or a length-delimited string.
    std::variant<std::uint64_t, std::span<const std::uint8_t>> value;
    bool is_bytes() const { return value.index() == 1; }
};

// The fields of a message in order. After the end or an error it yields
// nothing more.
class Fields {
  public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The next field, an error, or none at the end.
    std::optional<runtime::Result<Field, MediaError>> next();

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace apple_media::proto
