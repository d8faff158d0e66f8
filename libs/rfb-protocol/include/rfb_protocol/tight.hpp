#pragma once
// Building blocks of the Tight encoding (7), as pure functions over byte
// spans with explicit outputs: the control byte, the compact length and its
// limit, Tight pixels (TPIXEL), the fill, JPEG and basic headers, the copy,
// palette and gradient filters, and the JPEG path. The decoder's Tight state
// (streams, budget, resumption) drives them; nothing here keeps state between
// calls except the reusable JPEG decompressor handle.
//
// Pixels come out as B, G, R, A bytes (alpha 255). A palette colour is a
// 32-bit word with blue in bits 0-7, green 8-15, red 16-23 and alpha 24-31,
// so its little-endian bytes are the same B, G, R, A.
//
// Header readers take the bytes from the control byte on and answer
// NeedMore(n) while the header is incomplete (n >= 1 more bytes are needed;
// 1 while a compact length is still open), leaving the caller to retry with
// more input. They never read past the header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "rfb_protocol/types.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::tight {

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using VoidResult = runtime::Result<void, ProtocolError>;
using ByteSpan = std::span<const std::uint8_t>;
using PaletteWords = std::span<std::uint32_t, 256>;

inline constexpr std::size_t kStreamCount = 4;
// Decoded data shorter than this is sent raw, without a length field.
inline constexpr std::uint64_t kMinCompressedSize = 12;

// ---- control byte ------------------------------------------------------------

enum class Compression : std::uint8_t { Basic, Fill, Jpeg };

struct Control {
    Compression kind = Compression::Basic;
    std::uint8_t reset_streams = 0;  // bit n: renew stream n before this rectangle
    std::uint8_t stream = 0;         // basic: the stream (0-3) of the data
    bool has_filter = false;         // basic: a filter byte follows
    bool operator==(const Control&) const = default;
};

// 0x80-0x8F fill, 0x90-0x9F JPEG, 0x00-0x7F basic; else Malformed
// "Tight control byte".
Result<Control> parse_control(std::uint8_t control);

// ---- compact length ------------------------------------------------------------

struct CompactLength {
    std::uint32_t value = 0;
    std::uint8_t size = 0;  // 1 to 3 bytes
    bool operator==(const CompactLength&) const = default;
};

// NeedMore(1) while the length is incomplete.
Result<CompactLength> read_compact_length(ByteSpan in);
// A length L with L - 1 >= limit (so also L = 0) is LimitExceeded(what).
VoidResult check_compact_length(std::uint32_t length, std::uint64_t limit, const char* what);

// ---- Tight pixels ------------------------------------------------------------

// How one Tight pixel is read in a session: three bytes R, G, B when the
// format has maxima of 255 and depth 24, else one whole wire pixel.
class TPixelFormat {
  public:
    explicit TPixelFormat(const types::WirePixelFormat& format);

    static bool is_packed_rgb(const types::WirePixelFormat& format);
    std::size_t size() const { return size_; }
    bool packed_rgb() const { return packed_; }
    const types::WirePixelFormat& wire() const { return format_; }

    // One Tight pixel (size() bytes at `pixel`) to B, G, R, 255.
    Result<types::Bgra> decode(const std::uint8_t* pixel) const;
    // `count` consecutive Tight pixels from `in` to 4 * count bytes at `out`.
    VoidResult to_bgra(ByteSpan in, std::size_t count, std::uint8_t* out) const;

  private:
    types::WirePixelFormat format_;
    std::size_t size_;
    bool packed_;
};

// ---- headers -------------------------------------------------------------------

struct FillHeader {
    std::uint8_t reset_streams = 0;
    types::Bgra colour{};
    std::size_t header_bytes = 0;  // 1 + TPIXEL size
};
Result<FillHeader> parse_fill_header(ByteSpan in, const TPixelFormat& tpixel);

struct JpegHeader {
    std::uint8_t reset_streams = 0;
    std::uint32_t length = 0;  // JPEG bytes that follow
    std::size_t header_bytes = 0;
};
// LimitExceeded "Tight JPEG payload" for L - 1 >= max_compressed_bytes.
Result<JpegHeader> parse_jpeg_header(ByteSpan in, std::uint64_t max_compressed_bytes);

enum class Filter : std::uint8_t { Copy = 0, Palette = 1, Gradient = 2 };

// Bytes of decoded data of a basic rectangle: copy w*h*TPIXEL, palette of 2
// colours one bit per pixel with rows padded to a byte, other palettes one
// byte per pixel, gradient w*h*3.
std::uint64_t decoded_size(Filter filter, std::uint16_t palette_size, std::uint16_t width,
                           std::uint16_t height, std::size_t tpixel_size);
// Decoded data below 12 bytes travels raw, with no length field.
inline bool sent_raw(std::uint64_t decoded) {
    return decoded < kMinCompressedSize;
}

struct BasicHeader {
    std::uint8_t reset_streams = 0;
    std::uint8_t stream = 0;
    Filter filter = Filter::Copy;
    std::uint16_t palette_size = 0;  // 1-256 with the palette filter, else 0
    std::uint64_t decoded_size = 0;
    bool raw = false;                     // decoded_size raw bytes follow
    std::uint32_t compressed_length = 0;  // zlib bytes that follow (when !raw)
    std::size_t header_bytes = 0;         // control byte through the length
};

// Reads a basic header for a width x height rectangle. The palette is
// cleared first, then receives the palette filter's colours. Errors:
// Malformed "Tight filter", "Tight gradient pixel format"; LimitExceeded
// "Tight decoded rectangle" (decoded_size - 1 >= max_framebuffer_bytes),
// "Tight compressed payload" (L - 1 >= max_compressed_bytes).
Result<BasicHeader> parse_basic_header(ByteSpan in, const TPixelFormat& tpixel, std::uint16_t width,
                                       std::uint16_t height, std::uint64_t max_framebuffer_bytes,
                                       std::uint64_t max_compressed_bytes, PaletteWords palette);

// ---- filters --------------------------------------------------------------------

struct FilterInput {
    Filter filter = Filter::Copy;
    const TPixelFormat* tpixel = nullptr;    // copy
    std::span<const std::uint32_t> palette;  // palette: at least palette_size words
    std::uint16_t palette_size = 0;          // palette
    std::uint16_t width = 0, height = 0;
};

// Produces `count` pixels from pixel number `first` (row-major) of the
// rectangle, all inside one row, as 4 * count bytes at `out`. `decoded` is
// the rectangle's whole decoded data. The gradient filter rebuilds the bytes
// it reads in place, so its runs must be asked for in order. Errors:
// Malformed "Tight pixel cursor" (a run outside the rectangle or a row, or
// decoded data of the wrong size), "Tight palette index", and the pixel
// format's own.
VoidResult filter_run(const FilterInput& input, std::span<std::uint8_t> decoded,
                      std::uint64_t first, std::size_t count, std::uint8_t* out);

// ---- JPEG -----------------------------------------------------------------------

// What the frame header (SOF) of a JPEG declares; `marker` is the SOF
// marker, which names the coding process (0xC0 baseline, 0xC1 extended
// sequential, 0xC2 progressive, 0xC9 and up arithmetic, ...).
struct JpegFrame {
    std::uint8_t precision = 0;
    std::uint8_t components = 0;
    std::uint16_t width = 0, height = 0;
    std::uint8_t marker = 0xC0;
    bool operator==(const JpegFrame&) const = default;
};
// Walks the markers up to the first frame header; Malformed "Tight JPEG
// metadata" when there is none before the scan data or the end.
Result<JpegFrame> scan_jpeg_frame(ByteSpan jpeg);

struct JpegImage {
    std::uint16_t width = 0, height = 0;
    bool gray = false;  // one component
};

// Where a decoded image goes: B, G, R, 255 per pixel, `stride` bytes from
// one row to the next, `length` bytes in all.
struct BgraTarget {
    std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::size_t length = 0;
};

// The checks a decode makes of the frame header before any decompressor
// runs: a frame header ("Tight JPEG metadata"), sequential Huffman coding
// ("non-baseline Tight JPEG"), 8-bit gray or three components ("Tight JPEG
// pixel format").
Result<JpegFrame> check_jpeg_frame(ByteSpan jpeg);
// Those checks, then the frame's size against the rectangle ("Tight JPEG
// dimensions") and its samples against max_framebuffer_bytes (LimitExceeded
// "Tight JPEG decoded bytes"): what can be known of an image without
// decoding it, for a caller that decodes it later elsewhere.
VoidResult precheck_jpeg(ByteSpan jpeg, std::uint16_t width, std::uint16_t height,
                         std::uint64_t max_framebuffer_bytes);

// True when the library was built with its JPEG decoder.
bool jpeg_available();

// Decodes the JPEG of one rectangle. Reusable: holds the decompressor.
class JpegDecoder {
  public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(JpegDecoder&&) noexcept;
    JpegDecoder& operator=(JpegDecoder&&) noexcept;

    // Header ("Tight JPEG metadata"), sequential Huffman coding only
    // ("non-baseline Tight JPEG": every Tight encoder sends baseline, and a
    // progressive image can carry thousands of scans), layout: 8-bit gray or
    // 8-bit three components ("Tight JPEG pixel format"), size equal to the
    // rectangle ("Tight JPEG dimensions"), decoded samples within
    // max_framebuffer_bytes (LimitExceeded "Tight JPEG decoded bytes"), a
    // target that holds the image ("Tight JPEG decoded length"), then
    // decoding straight into the target ("Tight JPEG").
    Result<JpegImage> decode(ByteSpan jpeg, std::uint16_t width, std::uint16_t height,
                             std::uint64_t max_framebuffer_bytes, BgraTarget target);

  private:
    void* handle_ = nullptr;
};

}  // namespace rfb_protocol::tight
