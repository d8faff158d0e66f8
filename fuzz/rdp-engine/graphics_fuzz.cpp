// Classic bitmap rectangles, palettes and pointer shapes as the protocol
// library hands them over from the host: the rectangle checks, the
// conversions and the library's decoders behind them, on a small
// framebuffer. Records follow each other: a kind byte, then its fields and
// data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graphics.hpp"
#include "logging/filter.hpp"
#include "logging/setup.hpp"

using namespace rdp_engine::graphics;

namespace {

// Feeds bitmap, palette and pointer records to one Graphics object, with a 64 by 48 framebuffer as
// the bitmaps' target. The reader hands out zeros and shortened spans once the input runs out, so
// a record cut short is still carried out. Graphics, framebuffer and effects are made once per
// input and shared by its records, so a bitmap can follow a palette set before it.
class Reader {
  public:
    Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool done() const { return at_ >= n_; }
    std::uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        // Cuts the request to what is left, so at_ never passes n_ and the span stays inside the
        // input.
        n = std::min(n, n_ - std::min(at_, n_));
        auto s = std::span<const std::uint8_t>(d_ + at_, n);
        at_ += n;
        return s;
    }

  private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t at_ = 0;
};

constexpr std::uint16_t kDepths[] = {8, 15, 16, 24, 32, 1, 4, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        logging::set_filter(logging::Filter::parse("off").value());
        return true;
    }();
    (void)quiet;
    framebuffer::SharedFramebuffer fb(
        framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 64, 48)
            .value());
    Graphics g;
    Effects effects;
    Reader r(data, size);
    while (!r.done()) {
        const std::uint8_t kind = r.u8();
        if (kind % 3 == 0) {
            BitmapData b;
            b.dest_left = r.u8();
            b.dest_top = r.u8();
            // The rectangle's far edges are at most 79 past the near ones and may reach 334, well
            // outside the framebuffer. The bitmap's own width and height are drawn separately, so
            // they need not agree with the rectangle.
            b.dest_right = static_cast<std::uint16_t>(b.dest_left + r.u8() % 80);
            b.dest_bottom = static_cast<std::uint16_t>(b.dest_top + r.u8() % 80);
            b.width = static_cast<std::uint16_t>(r.u8() % 100);
            b.height = static_cast<std::uint16_t>(r.u8() % 100);
            const std::uint8_t flags = r.u8();
            // Three bits reach exactly the eight entries of kDepths, and bit 3 marks compression:
            // flags 0x0A mean 16 bits per pixel, compressed.
            b.bits_per_pixel = kDepths[flags & 7];
            b.compressed = (flags & 8) != 0;
            b.data = r.bytes(r.u16());
            g.apply_bitmaps(std::span(&b, 1), fb, effects);
        } else if (kind % 3 == 1) {
            // Up to 299 entries, so counts above the 256 colours an 8-bit pixel can name are tried
            // too.
            std::vector<rdp_engine::link::PaletteEntry> entries(r.u16() % 300);
            // Values in braces are evaluated from left to right, so the three bytes are taken in
            // input order.
            for (auto& e : entries) e = {r.u8(), r.u8(), r.u8()};
            g.apply_palette(static_cast<std::uint32_t>(entries.size()), entries);
        } else {
            pointer::Shape s;
            s.cache_index = r.u8();
            s.hot_x = r.u8();
            s.hot_y = r.u8();
            s.shape.width = static_cast<std::uint16_t>(r.u8() % 100);
            s.shape.height = static_cast<std::uint16_t>(r.u8() % 100);
            s.shape.xor_bpp = kDepths[r.u8() & 7];
            // The mask lengths come from the input and not from width, height and depth, so masks
            // too short or too long for the shape occur.
            s.shape.xor_mask = r.bytes(r.u16());
            s.shape.and_mask = r.bytes(r.u16());
            g.apply_pointer(s, effects);
            // Asks for the slot just named, so the cached path runs right after the shape, whether
            // or not that was accepted.
            g.apply_pointer(pointer::Cached{s.cache_index}, effects);
        }
    }
    return 0;
}
