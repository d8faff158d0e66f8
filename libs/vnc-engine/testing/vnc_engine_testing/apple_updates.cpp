/*
 * Builds server messages as byte strings. A rectangle is its 12-byte header followed by a body,
 * and framebuffer_update() puts the message header and a two-byte rectangle count in front of
 * finished rectangles. ZlibRects keeps one z_stream across calls, so its rectangles have to reach
 * the client in the order they were made, with none left out.
 */
#include "vnc_engine_testing/apple_updates.hpp"

#include <zlib.h>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

namespace {

Bytes rect_header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                  std::int32_t encoding) {
    return concat(
        {be(x, 2), be(y, 2), be(w, 2), be(h, 2), u32(static_cast<std::uint32_t>(encoding))});
}

Bytes client_pixels(const std::vector<std::uint32_t>& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 4);
    for (const std::uint32_t p : pixels) {
        out.push_back(static_cast<std::uint8_t>(p));
        out.push_back(static_cast<std::uint8_t>(p >> 8));
        out.push_back(static_cast<std::uint8_t>(p >> 16));
        out.push_back(0);
    }
    return out;
}

}  // namespace

Bytes framebuffer_update(const std::vector<Bytes>& rects) {
    Bytes out = concat({{0x00, 0x00}, be(rects.size(), 2)});
    for (const auto& r : rects) out.insert(out.end(), r.begin(), r.end());
    return out;
}

Bytes framebuffer_update(std::initializer_list<Bytes> rects) {
    return framebuffer_update(std::vector<Bytes>(rects));
}

Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels) {
    return concat({rect_header(x, y, w, h, 0), client_pixels(pixels)});
}

Bytes encryption_info_rect(std::uint32_t value, const std::array<std::uint8_t, 32>& material) {
    return concat(
        {rect_header(0, 0, 0, 0, 1103), u32(value), Bytes(material.begin(), material.end())});
}

struct ZlibRects::Impl {
    z_stream z{};
    Impl() { deflateInit(&z, 6); }
    ~Impl() { deflateEnd(&z); }
};

ZlibRects::ZlibRects() : impl_(std::make_unique<Impl>()) {}
ZlibRects::~ZlibRects() = default;

Bytes ZlibRects::rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                      const std::vector<std::uint32_t>& pixels) {
    Bytes in = client_pixels(pixels);
    auto& z = impl_->z;
    // One deflate call has to hold all the output, since no loop collects a remainder; the extra
    // 64 bytes leave room for what the flush adds.
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The sync flush ends the output on a byte boundary, so the client can inflate this rectangle
    // at once, and keeps the window, so later rectangles may refer back to these pixels.
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return concat({rect_header(x, y, w, h, 6), u32(static_cast<std::uint32_t>(out.size())), out});
}

}  // namespace vnc_test::apple
