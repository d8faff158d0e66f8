// Protocol-buffers wire format, as far as the media blobs use it.

#include "apple_media/proto.hpp"

namespace apple_media::proto {

using runtime::Err;

// Decodes a base-128 varint from pos, least significant group first, so AC 02 gives 0x2C + (2 <<
// 7) = 300. pos moves past each byte read, even when the result is an error.
runtime::Result<std::uint64_t, MediaError> take_varint(std::span<const std::uint8_t> bytes,
                                                       std::size_t& pos) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return Err{MediaError::truncated("varint")};
        const std::uint8_t b = bytes[pos++];
        // Nine bytes have already filled 63 bits, so the tenth supplies only bit 63 and must end
        // the number.
        if (i == 9) {
            if (b & 0x80) return Err{MediaError::malformed("varint")};
            value |= std::uint64_t{b & 1u} << 63;
            return value;
        }
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return value;
}

void put_varint(std::uint64_t value, Bytes& out) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits and the OR sets the continuation bit, so 300 is
        // written as AC 02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_field_varint(std::uint32_t field, std::uint64_t value, Bytes& out) {
    put_varint(std::uint64_t{field} << 3, out);
    put_varint(value, out);
}

void put_field_bytes(std::uint32_t field, std::span<const std::uint8_t> bytes, Bytes& out) {
    put_varint((std::uint64_t{field} << 3) | 2, out);
    put_varint(bytes.size(), out);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Yields one field per call. Running out of input gives nullopt; a decoding error is returned
// once, after which done_ makes later calls return nullopt.
std::optional<runtime::Result<Field, MediaError>> Fields::next() {
    if (done_ || pos_ >= bytes_.size()) return std::nullopt;
    auto fail = [&](MediaError e) {
        done_ = true;
        return std::optional<runtime::Result<Field, MediaError>>(Err{e});
    };
    auto key = take_varint(bytes_, pos_);
    if (!key) return fail(key.error());
    // After the three wire-type bits are shifted off, the number must fit in 32 bits.
    if (*key >> 35) return fail(MediaError::malformed("field number"));
    Field field;
    field.number = static_cast<std::uint32_t>(*key >> 3);
    switch (*key & 7) {
        case 0: {
            auto v = take_varint(bytes_, pos_);
            if (!v) return fail(v.error());
            field.value = *v;
            break;
        }
        case 1:
            // take_varint leaves pos_ at or below the size, so this subtraction cannot wrap.
            if (bytes_.size() - pos_ < 8) return fail(MediaError::truncated("fixed64 field"));
            pos_ += 8;
            // Fixed-width contents are skipped; the field is still reported, with zero as its
            // value.
            field.value = std::uint64_t{0};
            break;
        case 5:
            if (bytes_.size() - pos_ < 4) return fail(MediaError::truncated("fixed32 field"));
            pos_ += 4;
            field.value = std::uint64_t{0};
            break;
        case 2: {
            auto n = take_varint(bytes_, pos_);
            if (!n) return fail(n.error());
            // Comparing with the remaining length avoids computing pos_ + *n, which a huge length
            // could wrap.
            if (*n > bytes_.size() - pos_)
                return fail(MediaError::truncated("length-delimited field"));
            field.value = bytes_.subspan(pos_, static_cast<std::size_t>(*n));
            pos_ += static_cast<std::size_t>(*n);
            break;
        }
        default:
            return fail(MediaError::malformed("wire type"));
    }
    return runtime::Result<Field, MediaError>(field);
}

}  // namespace apple_media::proto
