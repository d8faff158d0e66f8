/*
 * Makes JPEG images with TurboJPEG, when its header is found at build time, and wraps them as
 * Tight rectangles. An image goes from make_jpeg() to tight_jpeg_rect(), by way of undecodable()
 * when a decoding failure is wanted. Without TurboJPEG images come back empty, so callers ask
 * can_make_jpeg() first; the other two functions work on any bytes.
 */
#include "vnc_engine_testing/tight_jpeg.hpp"

#if __has_include(<turbojpeg.h>)
#define TIGHT_JPEG_MAKER 1
#include <turbojpeg.h>
#endif

namespace vnc_test {

bool can_make_jpeg() {
#ifdef TIGHT_JPEG_MAKER
    return true;
#else
    return false;
#endif
}

JpegBytes make_jpeg(std::uint16_t w, std::uint16_t h, unsigned seed, bool gray) {
#ifdef TIGHT_JPEG_MAKER
    const int channels = gray ? 1 : 3;
    std::vector<unsigned char> samples(std::size_t{w} * h * channels);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                samples[(y * w + x) * channels + c] = static_cast<unsigned char>(
                    (x * (3 + seed) + y * (5 + c) + seed * 41) ^ (x * y));
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // The null buffer makes the library allocate the output, which is why tjFree releases it. The
    // pitch of 0 means rows without padding; 80 is the quality.
    const int rc = tjCompress2(tj, samples.data(), w, 0, h, gray ? TJPF_GRAY : TJPF_RGB, &buf,
                               &size, gray ? TJSAMP_GRAY : TJSAMP_420, 80, 0);
    JpegBytes out;
    if (rc == 0) out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
#else
    (void)w, (void)h, (void)seed, (void)gray;
    return {};
#endif
}

JpegBytes undecodable(JpegBytes jpeg) {
    // SOF0: FF C0, length, precision, height, width, count, then per
    // component its id, sampling and table.
    for (std::size_t i = 2; i + 12 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // Counted from the marker, the first component's table number is at offset 12: marker
            // 2, length 2, precision 1, height 2, width 2, count 1, id 1, sampling 1.
            jpeg[i + 12] = 3;
            break;
        }
    }
    return jpeg;
}

JpegBytes tight_jpeg_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                          const JpegBytes& jpeg) {
    auto be16 = [](JpegBytes& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    JpegBytes out;
    be16(out, x);
    be16(out, y);
    be16(out, w);
    be16(out, h);
    // Encoding 7 as four bytes, then Tight's control byte, whose upper four bits (9) announce
    // JPEG.
    out.insert(out.end(), {0, 0, 0, 7, 0x90});
    // The compact length: seven bits a byte, low first, three bytes at most.
    std::size_t n = jpeg.size();
    for (int i = 0; i < 3; ++i) {
        const bool more = i < 2 && n > 0x7F;
        // A length of 300 becomes AC 02, and 20000 becomes A0 9C 01. The third byte has no
        // continuation bit and carries eight bits, so 22 bits is the limit.
        out.push_back(static_cast<std::uint8_t>(i < 2 ? (n & 0x7F) | (more ? 0x80 : 0) : n));
        if (!more) break;
        n >>= 7;
    }
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

}  // namespace vnc_test
