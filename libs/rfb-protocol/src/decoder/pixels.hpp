#pragma once
// Conversion of wire pixels in the session pixel format to BGRA, with the
// exact arithmetic of WirePixelFormat::decode_bgra. The framebuffer's own
// layout (little-endian, maxima 255 at shifts 16, 8, 0, in 4 bytes or a
// 3-byte CPIXEL) is copied with the alpha byte set; every other format goes
// through per-component lookup tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rfb_protocol/decoder.hpp"

namespace rfb_protocol::decoder::detail {

// Three-byte B, G, R pixels to opaque BGRA words: `widen_opaque` takes the
// processor's vector form where it has one, `widen_opaque_plain` is the
// portable form it must equal byte for byte.
void widen_opaque(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
void widen_opaque_plain(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

class PixelConverter {
  public:
    // `bytes` is the pixel size on the wire (1 to 4); a 3-byte CPIXEL of a
    // 32-bit format is read like a 3-byte pixel of the same byte order.
    PixelConverter(const WirePixelFormat& format, std::size_t bytes);

    std::size_t bytes() const { return bytes_; }

    std::uint32_t value(const std::uint8_t* p) const {
        switch (bytes_) {
            case 1:
                return p[0];
            case 2:
                return big_ ? (std::uint32_t{p[0]} << 8 | p[1]) : (std::uint32_t{p[1]} << 8 | p[0]);
            case 3:
                return big_ ? (std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2])
                            : (std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
            default:
                return big_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                               std::uint32_t{p[2]} << 8 | p[3])
                            : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[1]} << 8 | p[0]);
        }
    }

    BgraWord to_word(std::uint32_t v) const {
        return BgraWord{component(v, 2)} | BgraWord{component(v, 1)} << 8 |
               BgraWord{component(v, 0)} << 16 | 0xFF000000u;
    }

    BgraWord word(const std::uint8_t* p) const {
        if (direct_) {
            BgraWord w = BgraWord{p[0]} | BgraWord{p[1]} << 8 | BgraWord{p[2]} << 16;
            return w | 0xFF000000u;
        }
        return to_word(value(p));
    }

    // True when the wire bytes already are B, G, R (and a padding byte).
    bool direct() const { return direct_; }

    // Converts `n` wire pixels to `n` * 4 BGRA bytes.
    void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const;
    // Sets the alpha byte of `rows` rows of `n` BGRA pixels, `stride` bytes
    // apart: wire pixels of the framebuffer's layout taken as they are.
    void make_opaque(std::uint8_t* pixels, std::size_t n, std::size_t rows,
                     std::size_t stride) const;
    // Converts `rows` rows of `n` pixels; rows `in_stride` and `out_stride`
    // bytes apart.
    void rows(const std::uint8_t* in, std::size_t in_stride, std::size_t n, std::size_t rows,
              std::uint8_t* out, std::size_t out_stride) const;

  private:
    // Component c: 0 red, 1 green, 2 blue.
    std::uint8_t component(std::uint32_t v, int c) const {
        const std::uint32_t raw = (v >> shift_[c]) & max_[c];
        if (max_[c] <= 255) return lut_[c][raw];
        return static_cast<std::uint8_t>(raw * 255u / max_[c]);
    }

    std::size_t bytes_;
    bool big_;
    bool direct_;  // little-endian, maxima 255 at shifts 16, 8, 0: bytes B, G, R
    std::array<std::uint32_t, 3> max_{};
    std::array<unsigned, 3> shift_{};
    std::array<std::array<std::uint8_t, 256>, 3> lut_{};
};

}  // namespace rfb_protocol::decoder::detail
