#pragma once
// Framebuffer updates as an Apple host sends them: Raw and Zlib rectangles
// in the client's 32-bit format, and the encryption-info pseudo-rectangle.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// A FramebufferUpdate holding the given rectangles (each already encoded
// with its 12-byte header).
Bytes framebuffer_update(std::initializer_list<Bytes> rects);
Bytes framebuffer_update(const std::vector<Bytes>& rects);
// Pixels are 0x00RRGGBB values, row-major; on the wire they are the
// client's little-endian 32-bit format.
Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels);
// The encryption-info pseudo-rectangle: a 4-byte value, then the wrapped
// record keys.
Bytes encryption_info_rect(std::uint32_t value, const std::array<std::uint8_t, 32>& material);

// The Zlib encoding: one deflate stream for the whole connection, each
// rectangle a u32 length and the stream's bytes up to a sync flush.
class ZlibRects {
  public:
    ZlibRects();
    ~ZlibRects();
    ZlibRects(const ZlibRects&) = delete;
    ZlibRects& operator=(const ZlibRects&) = delete;
    Bytes rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vnc_test::apple
