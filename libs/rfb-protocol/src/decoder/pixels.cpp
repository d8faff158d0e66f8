#include "decoder/pixels.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace rfb_protocol::decoder::detail {

PixelConverter::PixelConverter(const WirePixelFormat& f, std::size_t bytes)
    : bytes_(bytes), big_(f.big_endian) {
    max_ = {f.red_max, f.green_max, f.blue_max};
    shift_ = {f.red_shift % 32u, f.green_shift % 32u, f.blue_shift % 32u};
    for (int c = 0; c < 3; ++c) {
        if (max_[c] == 0 || max_[c] > 255) continue;
        for (std::uint32_t i = 0; i <= max_[c]; ++i)
            lut_[c][i] = static_cast<std::uint8_t>(i * 255u / max_[c]);
    }
    direct_ = (bytes == 4 || bytes == 3) && !big_ && max_[0] == 255 && max_[1] == 255 &&
              max_[2] == 255 && shift_[0] == 16 && shift_[1] == 8 && shift_[2] == 0;
}

namespace {

constexpr bool kLittleHost = std::endian::native == std::endian::little;
constexpr std::uint32_t kAlpha = 0xFF000000u;

// Whole words with the alpha byte set; 16 pixels a round in SSE2 registers
// where the target has them (every x86-64 does), whatever the compiler's
// optimisation level.
void copy_opaque(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if constexpr (kLittleHost) {
        const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlpha));
        for (; i + 16 <= n; i += 16) {
            const auto* src = reinterpret_cast<const __m128i*>(in + 4 * i);
            auto* dst = reinterpret_cast<__m128i*>(out + 4 * i);
            const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1),
                          c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
            _mm_storeu_si128(dst, _mm_or_si128(a, alpha));
            _mm_storeu_si128(dst + 1, _mm_or_si128(b, alpha));
            _mm_storeu_si128(dst + 2, _mm_or_si128(c, alpha));
            _mm_storeu_si128(dst + 3, _mm_or_si128(d, alpha));
        }
        for (; i + 4 <= n; i += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_or_si128(a, alpha));
        }
    }
#endif
    for (; i < n; ++i) {
        if constexpr (kLittleHost) {
            std::uint32_t w;
            std::memcpy(&w, in + 4 * i, 4);
            w |= kAlpha;
            std::memcpy(out + 4 * i, &w, 4);
        } else {
            std::memcpy(out + 4 * i, in + 4 * i, 3);
            out[4 * i + 3] = 0xFF;
        }
    }
}

// The alpha byte of `n` BGRA pixels set where they lie.
void opaque_in_place(std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlpha));
    for (; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m128i*>(p + 4 * i);
        _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), alpha));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_loadu_si128(at + 1), alpha));
        _mm_storeu_si128(at + 2, _mm_or_si128(_mm_loadu_si128(at + 2), alpha));
        _mm_storeu_si128(at + 3, _mm_or_si128(_mm_loadu_si128(at + 3), alpha));
    }
#endif
    for (; i < n; ++i) p[4 * i + 3] = 0xFF;
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels (48 bytes) a round: four loads of sixteen bytes, each
// shuffled so that four pixels' B, G, R spread over four words, the alpha
// byte ORed in. The fourth load is the round's last sixteen bytes, its
// pixels four bytes in, so that nothing past the round is read.
__attribute__((target("ssse3"))) std::size_t widen_opaque_ssse3(const std::uint8_t* in,
                                                                std::size_t n, std::uint8_t* out) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i spread_last =
        _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlpha));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const std::uint8_t* p = in + 3 * i;
        auto* o = reinterpret_cast<__m128i*>(out + 4 * i);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(a, spread), alpha));
        _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(b, spread), alpha));
        _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(c, spread), alpha));
        _mm_storeu_si128(o + 3, _mm_or_si128(_mm_shuffle_epi8(d, spread_last), alpha));
    }
    return i;
}
#endif

}  // namespace

// Three bytes B, G, R to a word: one 32-bit load, mask and store a pixel;
// the last pixel is read bytewise (its fourth byte may lie past the input).
void widen_opaque_plain(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    if constexpr (kLittleHost) {
        for (; i + 1 < n; ++i) {
            std::uint32_t w;
            std::memcpy(&w, in + 3 * i, 4);
            w = (w & 0x00FFFFFFu) | kAlpha;
            std::memcpy(out + 4 * i, &w, 4);
        }
    }
    for (; i < n; ++i) {
        std::memcpy(out + 4 * i, in + 3 * i, 3);
        out[4 * i + 3] = 0xFF;
    }
}

void widen_opaque(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Chosen once from the processor; the plain form is what it is held to.
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) done = widen_opaque_ssse3(in, n, out);
#endif
    widen_opaque_plain(in + 3 * done, n - done, out + 4 * done);
}

void PixelConverter::make_opaque(std::uint8_t* pixels, std::size_t n, std::size_t rows,
                                 std::size_t stride) const {
    // Rows that follow each other without a gap are one run.
    if (stride == 4 * n) {
        n *= rows;
        rows = 1;
    }
    for (std::size_t y = 0; y < rows; ++y) opaque_in_place(pixels + y * stride, n);
}

void PixelConverter::rows(const std::uint8_t* in, std::size_t in_stride, std::size_t n,
                          std::size_t rows, std::uint8_t* out, std::size_t out_stride) const {
    // The framebuffer's own four-byte layout is chosen once for all rows:
    // rows are often short (a Hextile tile's are 16 pixels).
    if (direct_ && bytes_ == 4) {
        for (std::size_t y = 0; y < rows; ++y)
            copy_opaque(in + y * in_stride, n, out + y * out_stride);
        return;
    }
    for (std::size_t y = 0; y < rows; ++y) run(in + y * in_stride, n, out + y * out_stride);
}

void PixelConverter::run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const {
    if (direct_) {
        if (bytes_ == 4)
            copy_opaque(in, n, out);
        else
            widen_opaque(in, n, out);
        return;
    }
    if (max_[0] <= 255 && max_[1] <= 255 && max_[2] <= 255) {
        // The tables and the layout in locals: the byte stores below may
        // alias anything, locals they cannot.
        const std::size_t bytes = bytes_;
        const bool big = big_;
        const unsigned rs = shift_[0], gs = shift_[1], bs = shift_[2];
        const std::uint32_t rm = max_[0], gm = max_[1], bm = max_[2];
        const std::uint8_t* const rl = lut_[0].data();
        const std::uint8_t* const gl = lut_[1].data();
        const std::uint8_t* const bl = lut_[2].data();
        for (std::size_t i = 0; i < n; ++i, in += bytes, out += 4) {
            std::uint32_t v = 0;
            switch (bytes) {
                case 1:
                    v = in[0];
                    break;
                case 2:
                    v = big ? (std::uint32_t{in[0]} << 8 | in[1])
                            : (std::uint32_t{in[1]} << 8 | in[0]);
                    break;
                case 3:
                    v = big ? (std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2])
                            : (std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0]);
                    break;
                default:
                    v = big ? (std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 |
                               std::uint32_t{in[2]} << 8 | in[3])
                            : (std::uint32_t{in[3]} << 24 | std::uint32_t{in[2]} << 16 |
                               std::uint32_t{in[1]} << 8 | in[0]);
                    break;
            }
            out[0] = bl[(v >> bs) & bm];
            out[1] = gl[(v >> gs) & gm];
            out[2] = rl[(v >> rs) & rm];
            out[3] = 0xFF;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i, in += bytes_, out += 4) {
        const std::uint32_t v = value(in);
        out[0] = component(v, 2);
        out[1] = component(v, 1);
        out[2] = component(v, 0);
        out[3] = 0xFF;
    }
}

}  // namespace rfb_protocol::decoder::detail
