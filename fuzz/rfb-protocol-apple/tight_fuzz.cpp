// Tight building blocks: control byte, headers, filters and the JPEG path.
// Byte 0 picks the pixel format and the path, bytes 1-2 the rectangle; the
// rest is what the host sent.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "rfb_protocol/tight.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::tight;

namespace {

types::WirePixelFormat pick_format(std::uint8_t b) {
    switch (b & 3) {
        case 0:
            return types::WirePixelFormat{};  // 32 bpp, depth 24: 3-byte pixels
        case 1:
            return types::WirePixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0};
        case 2:
            return types::WirePixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6};
        default:
            return types::WirePixelFormat{32, 32, true, true, 255, 255, 255, 24, 16, 8};
    }
}

void run_filters(const BasicHeader& h, const TPixelFormat& tp,
                 const std::array<std::uint32_t, 256>& palette, std::uint16_t w, std::uint16_t hgt,
                 ByteSpan data, std::size_t run) {
    std::vector<std::uint8_t> decoded(static_cast<std::size_t>(h.decoded_size), 0);
    std::copy_n(data.begin(), std::min(data.size(), decoded.size()), decoded.begin());
    const FilterInput in{h.filter, &tp, palette, h.palette_size, w, hgt};
    std::vector<std::uint8_t> out(std::size_t{w} * 4);
    for (std::size_t row = 0; row < hgt; ++row) {
        for (std::size_t col = 0; col < w;) {
            const std::size_t n = std::min<std::size_t>(run, w - col);
            if (!filter_run(in, decoded, row * w + col, n, out.data())) return;
            col += n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const TPixelFormat tp(pick_format(data[0]));
    const auto w = static_cast<std::uint16_t>(1 + data[1] % 64);
    const auto h = static_cast<std::uint16_t>(1 + data[2] % 64);
    const ByteSpan in(data + 3, size - 3);
    constexpr std::uint64_t kFb = 64 << 20, kZ = 1 << 20;

    if (data[0] & 0x80) {
        // The whole rest is a JPEG; the rectangle is taken from its frame
        // header so that decoding is reached.
        auto frame = scan_jpeg_frame(in);
        if (!frame || frame->width == 0 || frame->height == 0 || frame->width > 512 ||
            frame->height > 512) {
            return 0;
        }
        static JpegDecoder decoder;
        // Rows wider than the image, with a guard band that must survive.
        const std::size_t stride = std::size_t{frame->width} * 4 + 8;
        std::vector<std::uint8_t> bgra(stride * frame->height, 0x5A);
        auto image = decoder.decode(in, frame->width, frame->height, kFb,
                                    BgraTarget{bgra.data(), stride, bgra.size()});
        if (!image) return 0;
        for (std::size_t y = 0; y < image->height; ++y)
            for (std::size_t k = std::size_t{image->width} * 4; k < stride; ++k)
                if (bgra[y * stride + k] != 0x5A) std::abort();
        return 0;
    }

    if (!in.empty()) (void)parse_control(in[0]);
    (void)read_compact_length(in);
    (void)parse_fill_header(in, tp);
    (void)parse_jpeg_header(in, kZ);
    std::array<std::uint32_t, 256> palette{};
    auto header = parse_basic_header(in, tp, w, h, kFb, kZ, palette);
    if (!header) return 0;
    if (header->header_bytes > in.size()) std::abort();
    run_filters(*header, tp, palette, w, h, in.subspan(header->header_bytes),
                1 + (data[0] >> 2) % 17);
    return 0;
}
