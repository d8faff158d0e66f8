/*
 * Captures an X screen and compares it with a shared framebuffer. The output of xwd goes through
 * parse_xwd, which checks all sizes from the header against the data before it reads a pixel, and
 * becomes tightly packed rows of blue, green, red and a zero byte. The comparison then works on
 * those bytes. Mind the two meanings of nullopt: from capture and parsing it is a failure, from
 * difference it means that the pictures match.
 */
#include "test_support/screen.hpp"

#include <bit>
#include <cstdio>

#include "test_support/process.hpp"

namespace test_support {

namespace {

// Does no range check: the caller makes sure that four bytes exist at `at`.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

// A channel of `pixel` under `mask`, scaled to eight bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // An empty mask would make the shift 32, which is undefined for this type, and the divisor
    // zero.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t value = (pixel & mask) >> shift;
    // Adding half of max rounds to the nearest value. With mask 0xF800 max is 31, and a value of
    // 16 gives (4080 + 15) / 31 = 132, where plain division gives 131; 31 gives 255.
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

std::optional<ScreenImage> parse_xwd(std::span<const std::uint8_t> d) {
    constexpr std::size_t kFields = 25;
    // 25 fields of four bytes make 100 bytes, which covers the highest offset read below, 76.
    if (d.size() < kFields * 4) return std::nullopt;
    const std::uint32_t header_size = be32(d, 0);
    const std::uint32_t version = be32(d, 4);
    const std::uint32_t format = be32(d, 8);
    const std::uint32_t width = be32(d, 16);
    const std::uint32_t height = be32(d, 20);
    const std::uint32_t byte_order = be32(d, 28);
    const std::uint32_t bits_per_pixel = be32(d, 44);
    const std::uint32_t bytes_per_line = be32(d, 48);
    const std::uint32_t red_mask = be32(d, 56);
    const std::uint32_t green_mask = be32(d, 60);
    const std::uint32_t blue_mask = be32(d, 64);
    const std::uint32_t ncolors = be32(d, 76);
    // Version 7, ZPixmap only.
    if (version != 7 || format != 2 || header_size < kFields * 4) return std::nullopt;
    if (bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32) return std::nullopt;
    // The cap bounds the image at 16384 * 16384 * 4 bytes, one GiB, whatever the header claims.
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
    const std::uint64_t bytes_pp = bits_per_pixel / 8;
    // Lines may be padded but not short: 5 pixels of 3 bytes need 15, and a line of 16 is fine. A
    // shorter one would let a row read past its end.
    if (std::uint64_t{bytes_per_line} < std::uint64_t{width} * bytes_pp) return std::nullopt;
    // The pixels follow the header and a colour table of 12 bytes an entry: a header of 104 and
    // 256 colours put them at 3176. The sums use 64 bits so that large header values cannot wrap
    // past the size check.
    const std::uint64_t pixels_at = std::uint64_t{header_size} + std::uint64_t{ncolors} * 12;
    if (pixels_at + std::uint64_t{bytes_per_line} * height > d.size()) return std::nullopt;

    ScreenImage image;
    image.width = width;
    image.height = height;
    image.bgrx.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = d.data() + pixels_at + std::uint64_t{bytes_per_line} * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = row + x * bytes_pp;
            std::uint32_t pixel = 0;
            // For three bytes 11 22 33 in hex, byte order 0 builds 0x332211 and any other
            // 0x112233.
            for (std::uint64_t i = 0; i < bytes_pp; ++i) {
                // byte_order 0: least significant byte first.
                const std::uint64_t shift = byte_order == 0 ? 8 * i : 8 * (bytes_pp - 1 - i);
                pixel |= std::uint32_t{p[i]} << shift;
            }
            auto* out = image.bgrx.data() + (std::size_t{y} * width + x) * 4;
            out[0] = channel(pixel, blue_mask);
            out[1] = channel(pixel, green_mask);
            out[2] = channel(pixel, red_mask);
            out[3] = 0;
        }
    }
    return image;
}

std::optional<ScreenImage> capture_root(const std::string& display) {
    // If xwd fails without output, the empty dump is too short for a header and parse_xwd returns
    // nullopt.
    const auto dump = x_output(display, "xwd -root -silent");
    return parse_xwd(std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()));
}

std::optional<std::string> difference(const framebuffer::SharedFramebuffer& shared,
                                      const ScreenImage& image) {
    auto fb = shared.read();
    if (fb->width() != image.width || fb->height() != image.height)
        return "size " + std::to_string(fb->width()) + "x" + std::to_string(fb->height()) +
               ", screen " + std::to_string(image.width) + "x" + std::to_string(image.height);
    const auto pixels = fb->pixels();
    std::uint64_t wrong = 0;
    std::string first;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Framebuffer rows lie stride() bytes apart, while the image's rows have no padding.
        const auto* row = pixels.data() + y * fb->stride();
        const auto* want = image.bgrx.data() + std::size_t{y} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto* p = row + x * 4;
            const auto* w = want + x * 4;
            // The fourth byte is left out because it holds no colour; parse_xwd sets it to zero.
            if (p[0] == w[0] && p[1] == w[1] && p[2] == w[2]) continue;
            // Counts every mismatch but describes only the first, the leftmost in the topmost
            // differing row.
            if (wrong++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "at %u,%u bgr %02x%02x%02x, screen %02x%02x%02x",
                              x, y, p[0], p[1], p[2], w[0], w[1], w[2]);
                first = text;
            }
        }
    }
    if (wrong == 0) return std::nullopt;
    return std::to_string(wrong) + " pixels differ, first " + first;
}

}  // namespace test_support
