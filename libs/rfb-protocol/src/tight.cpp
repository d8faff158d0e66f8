/*
 * Parses the headers of Tight rectangles, undoes their filters and decodes their JPEG payloads to
 * BGRA. parse_control sorts the first byte into fill, JPEG or basic, and the matching header
 * parser reports how many bytes it used, or asks for more when the input is too short. For basic
 * rectangles the parser also fills the palette and computes the decoded size, which filter_run
 * later expects its buffer to have exactly. JPEG data passes through scan_jpeg_frame and
 * check_jpeg_frame before either precheck_jpeg or JpegDecoder::decode accepts it.
 */
#include "rfb_protocol/tight.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire.hpp"

#ifdef RFB_PROTOCOL_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace rfb_protocol::tight {

using runtime::Err;

namespace {

// Used where the arguments do not fit together, such as a run outside the rectangle or a buffer of
// the wrong size, as opposed to bad wire data.
ProtocolError cursor_error() {
    return ProtocolError::malformed("Tight pixel cursor");
}

inline void put_bgra(std::uint8_t* out, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    out[0] = b;
    out[1] = g;
    out[2] = r;
    out[3] = 255;
}

// Inverse of put_word. Both use shifts, so the bytes land in B, G, R, A order whatever the host's
// endianness; opaque red is 0xFFFF0000.
inline std::uint32_t word_of(const types::Bgra& c) {
    return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 |
           std::uint32_t{c[3]} << 24;
}

inline void put_word(std::uint8_t* out, std::uint32_t w) {
    out[0] = static_cast<std::uint8_t>(w);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    out[2] = static_cast<std::uint8_t>(w >> 16);
    out[3] = static_cast<std::uint8_t>(w >> 24);
}

// Row and column of a run; the run must lie inside one row of the rectangle.
Result<std::pair<std::uint64_t, std::uint64_t>> run_position(std::uint16_t width,
                                                             std::uint16_t height,
                                                             std::uint64_t first,
                                                             std::size_t count) {
    // For a 10 by 4 rectangle, first = 23 gives row 2 and column 3, and count may be at most 7.
    // The width test comes before the division, and comparing with width - col avoids an
    // overflowing sum.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (width == 0 || first >= pixels) return Err{cursor_error()};
    const std::uint64_t row = first / width;
    const std::uint64_t col = first % width;
    if (count > width - col) return Err{cursor_error()};
    return std::pair{row, col};
}

}  // namespace

// ---- control byte and compact length -------------------------------------------

Result<Control> parse_control(std::uint8_t c) {
    Control ctl;
    // The low four bits are kept for each accepted kind, so a fill or JPEG rectangle can ask for
    // stream resets too.
    ctl.reset_streams = c & 0x0F;
    switch (c >> 4) {
        case 0x8:
            ctl.kind = Compression::Fill;
            return ctl;
        case 0x9:
            ctl.kind = Compression::Jpeg;
            return ctl;
        case 0xA:
        case 0xB:
        case 0xC:
        case 0xD:
        case 0xE:
        case 0xF:
            return Err{ProtocolError::malformed("Tight control byte")};
        default:
            ctl.kind = Compression::Basic;
            // For 0x61 the high nibble is 6, so the stream is 2, bit 0x40 announces a filter byte,
            // and reset_streams is 1.
            ctl.stream = (c >> 4) & 3;
            ctl.has_filter = (c & 0x40) != 0;
            return ctl;
    }
}

// Takes 7 bits from each of the first two bytes and all 8 from the third, least significant first,
// so the largest value is 4194303. Example: 0x90 0x4E gives 16 + (78 << 7) = 10000.
Result<CompactLength> read_compact_length(ByteSpan in) {
    if (in.empty()) return Err{ProtocolError::need_more(1)};
    std::uint32_t value = in[0] & 0x7Fu;
    if ((in[0] & 0x80) == 0) return CompactLength{value, 1};
    if (in.size() < 2) return Err{ProtocolError::need_more(1)};
    value |= std::uint32_t{in[1] & 0x7Fu} << 7;
    if ((in[1] & 0x80) == 0) return CompactLength{value, 2};
    if (in.size() < 3) return Err{ProtocolError::need_more(1)};
    value |= std::uint32_t{in[2]} << 14;
    return CompactLength{value, 3};
}

VoidResult check_compact_length(std::uint32_t length, std::uint64_t limit, const char* what) {
    // L - 1 in unsigned arithmetic: a zero length wraps and is refused too.
    if (length == 0 || std::uint64_t{length} - 1 >= limit) return Err{ProtocolError::limit(what)};
    return {};
}

// ---- Tight pixels ----------------------------------------------------------------

bool TPixelFormat::is_packed_rgb(const types::WirePixelFormat& f) {
    // Only the depth and the three maxima decide; the shifts and the bytes per pixel are not
    // looked at.
    return f.depth == 24 && f.red_max == 255 && f.green_max == 255 && f.blue_max == 255;
}

TPixelFormat::TPixelFormat(const types::WirePixelFormat& format)
    : format_(format),
      size_(is_packed_rgb(format) ? 3 : format.bytes_per_pixel()),
      packed_(is_packed_rgb(format)) {}

// Takes no length, so the caller must have checked that size_ bytes are readable at p.
Result<types::Bgra> TPixelFormat::decode(const std::uint8_t* p) const {
    if (packed_) return types::Bgra{p[2], p[1], p[0], 255};
    return format_.decode_bgra(types::Bytes(p, size_));
}

VoidResult TPixelFormat::to_bgra(ByteSpan in, std::size_t count, std::uint8_t* out) const {
    // Dividing instead of multiplying keeps a large count from overflowing. The room at out, 4 *
    // count bytes, is the caller's duty.
    if (in.size() / size_ < count) return Err{cursor_error()};
    const std::uint8_t* p = in.data();
    if (packed_) {
        for (std::size_t i = 0; i < count; ++i, p += 3, out += 4) put_bgra(out, p[0], p[1], p[2]);
        return {};
    }
    for (std::size_t i = 0; i < count; ++i, p += size_, out += 4) {
        // An error here leaves the pixels before it already written to out.
        VC_TRY_ASSIGN(const types::Bgra c, format_.decode_bgra(types::Bytes(p, size_)));
        std::memcpy(out, c.data(), 4);
    }
    return {};
}

// ---- headers ---------------------------------------------------------------------

Result<FillHeader> parse_fill_header(ByteSpan in, const TPixelFormat& tpixel) {
    if (in.empty()) return Err{ProtocolError::need_more(1)};
    VC_TRY_ASSIGN(const Control ctl, parse_control(in[0]));
    if (ctl.kind != Compression::Fill) return Err{ProtocolError::malformed("Tight control byte")};
    const std::size_t need = 1 + tpixel.size();
    // Reports exactly the missing bytes. Parsing keeps no state, so the caller can retry from the
    // first byte with a longer input.
    if (in.size() < need) return Err{ProtocolError::need_more(need - in.size())};
    FillHeader h;
    h.reset_streams = ctl.reset_streams;
    VC_TRY_ASSIGN(h.colour, tpixel.decode(in.data() + 1));
    h.header_bytes = need;
    return h;
}

Result<JpegHeader> parse_jpeg_header(ByteSpan in, std::uint64_t max_compressed_bytes) {
    if (in.empty()) return Err{ProtocolError::need_more(1)};
    VC_TRY_ASSIGN(const Control ctl, parse_control(in[0]));
    if (ctl.kind != Compression::Jpeg) return Err{ProtocolError::malformed("Tight control byte")};
    VC_TRY_ASSIGN(const CompactLength len, read_compact_length(in.subspan(1)));
    // Only the announced length is checked; the payload itself need not have arrived yet.
    VC_TRY(check_compact_length(len.value, max_compressed_bytes, "Tight JPEG payload"));
    return JpegHeader{ctl.reset_streams, len.value, std::size_t{1} + len.size};
}

// For a 10 by 4 rectangle, a two-colour palette needs 2 bytes per row, 8 in all, a larger palette
// 40 and the gradient filter 120. parse_basic_header uses this to announce the size and filter_run
// to verify it, so the two cannot disagree.
std::uint64_t decoded_size(Filter filter, std::uint16_t palette_size, std::uint16_t width,
                           std::uint16_t height, std::size_t tpixel_size) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    switch (filter) {
        case Filter::Copy:
            return pixels * tpixel_size;
        case Filter::Palette:
            // One bit per pixel, with each row padded to a whole byte.
            if (palette_size == 2) return (std::uint64_t{width} + 7) / 8 * height;
            return pixels;
        case Filter::Gradient:
            return pixels * 3;
    }
    // Reached only for a value outside the enumeration; parse_basic_header refuses a size of 0.
    return 0;
}

Result<BasicHeader> parse_basic_header(ByteSpan in, const TPixelFormat& tpixel, std::uint16_t width,
                                       std::uint16_t height, std::uint64_t max_framebuffer_bytes,
                                       std::uint64_t max_compressed_bytes, PaletteWords palette) {
    if (in.empty()) return Err{ProtocolError::need_more(1)};
    VC_TRY_ASSIGN(const Control ctl, parse_control(in[0]));
    if (ctl.kind != Compression::Basic) return Err{ProtocolError::malformed("Tight control byte")};
    BasicHeader h;
    h.reset_streams = ctl.reset_streams;
    h.stream = ctl.stream;
    // A palette never outlives its rectangle.
    std::fill(palette.begin(), palette.end(), 0u);
    std::size_t pos = 1;
    // Without a filter byte, h.filter keeps its default and the header continues straight at pos
    // 1.
    if (ctl.has_filter) {
        if (in.size() < 2) return Err{ProtocolError::need_more(2 - in.size())};
        pos = 2;
        switch (in[1]) {
            case 0:
                h.filter = Filter::Copy;
                break;
            case 1: {
                h.filter = Filter::Palette;
                if (in.size() < 3) return Err{ProtocolError::need_more(3 - in.size())};
                // The wire carries the count minus one, so 0 means 1 colour and 255 means 256,
                // which is why the field needs 16 bits.
                h.palette_size = static_cast<std::uint16_t>(in[2] + 1);
                const std::size_t need = 3 + std::size_t{h.palette_size} * tpixel.size();
                // The complete palette has to be present before the first entry is decoded.
                if (in.size() < need) return Err{ProtocolError::need_more(need - in.size())};
                for (std::size_t i = 0; i < h.palette_size; ++i) {
                    VC_TRY_ASSIGN(const types::Bgra c,
                                  tpixel.decode(in.data() + 3 + i * tpixel.size()));
                    palette[i] = word_of(c);
                }
                pos = need;
                break;
            }
            case 2:
                // gradient_run works on three 8-bit components per pixel, so other pixel layouts
                // cannot use it.
                if (!tpixel.packed_rgb()) {
                    return Err{ProtocolError::malformed("Tight gradient pixel format")};
                }
                h.filter = Filter::Gradient;
                break;
            default:
                return Err{ProtocolError::malformed("Tight filter")};
        }
    }
    h.decoded_size = decoded_size(h.filter, h.palette_size, width, height, tpixel.size());
    // A rectangle without area is refused here too. A size equal to the limit still passes.
    if (h.decoded_size == 0 || h.decoded_size - 1 >= max_framebuffer_bytes) {
        return Err{ProtocolError::limit("Tight decoded rectangle")};
    }
    // Such small results carry neither compression nor a length field, so the header ends right
    // after the filter data.
    if (sent_raw(h.decoded_size)) {
        h.raw = true;
        h.header_bytes = pos;
        return h;
    }
    // Read only after the filter and palette, since the length follows them on the wire.
    VC_TRY_ASSIGN(const CompactLength len, read_compact_length(in.subspan(pos)));
    VC_TRY(check_compact_length(len.value, max_compressed_bytes, "Tight compressed payload"));
    h.compressed_length = len.value;
    h.header_bytes = pos + len.size;
    return h;
}

// ---- filters ------------------------------------------------------------------------

namespace {

// Rebuilds pixels [col, col + count) of `row` in place and writes them out.
// Each component is predicted from its left, upper and upper-left
// neighbours, which are 0 outside the rectangle.
void gradient_run(std::uint8_t* data, std::size_t width, std::uint64_t row, std::uint64_t col,
                  std::size_t count, std::uint8_t* out) {
    // Neighbours are read after they have been rebuilt, so runs must arrive in order from the
    // first pixel and be processed just once. Repeating a run would add the prediction a second
    // time.
    const std::size_t stride = width * 3;
    std::uint8_t* p = data + row * stride + col * 3;
    for (std::size_t i = 0; i < count; ++i, p += 3, out += 4) {
        const bool has_left = col + i > 0;
        for (int k = 0; k < 3; ++k) {
            const int left = has_left ? p[k - 3] : 0;
            // The cast keeps the index signed; negating the unsigned stride would give a huge
            // offset instead of a step back by one row.
            const int above = row > 0 ? p[k - static_cast<std::ptrdiff_t>(stride)] : 0;
            const int above_left =
                row > 0 && has_left ? p[k - static_cast<std::ptrdiff_t>(stride) - 3] : 0;
            // With left = 200, above = 100 and above_left = 30 the sum 270 is clamped to 255. The
            // addition below wraps instead: a stored 10 becomes 265 - 256 = 9.
            const int predicted = std::clamp(left + above - above_left, 0, 255);
            p[k] = static_cast<std::uint8_t>(p[k] + predicted);
        }
        put_bgra(out, p[0], p[1], p[2]);
    }
}

}  // namespace

// Converts one run within a single row, while decoded must hold the whole rectangle. Copy and
// palette runs can be taken in any order, gradient runs cannot. The caller provides 4 * count
// bytes at out.
VoidResult filter_run(const FilterInput& input, std::span<std::uint8_t> decoded,
                      std::uint64_t first, std::size_t count, std::uint8_t* out) {
    VC_TRY_ASSIGN(const auto pos, run_position(input.width, input.height, first, count));
    const auto [row, col] = pos;
    // Palette and gradient input may come without a pixel format, and their sizes ignore this
    // value; Copy without one is refused below.
    const std::size_t tpixel_size = input.tpixel ? input.tpixel->size() : 3;
    if (decoded.size() !=
        decoded_size(input.filter, input.palette_size, input.width, input.height, tpixel_size)) {
        return Err{cursor_error()};
    }
    switch (input.filter) {
        case Filter::Copy:
            if (!input.tpixel) return Err{cursor_error()};
            return input.tpixel->to_bgra(decoded.subspan(first * tpixel_size), count, out);
        case Filter::Palette: {
            const std::uint16_t size = input.palette_size;
            // Protects the lookups below: with two colours the one-bit index is always in range,
            // so that loop needs no test of its own.
            if (size == 0 || input.palette.size() < size) return Err{cursor_error()};
            if (size == 2) {
                const std::size_t row_bytes = (std::size_t{input.width} + 7) / 8;
                const std::uint8_t* bits = decoded.data() + row * row_bytes;
                for (std::size_t i = 0; i < count; ++i, out += 4) {
                    const std::uint64_t c = col + i;
                    // The leftmost pixel is the highest bit: column 10 is found in byte 1, shifted
                    // right by 5.
                    const unsigned index = (bits[c / 8] >> (7 - c % 8)) & 1u;
                    put_word(out, input.palette[index]);
                }
                return {};
            }
            // One byte per pixel and no row padding, so first can be used as the offset directly.
            const std::uint8_t* idx = decoded.data() + first;
            for (std::size_t i = 0; i < count; ++i, out += 4) {
                // Pixels before the bad index have already been written when this returns.
                if (idx[i] >= size) return Err{ProtocolError::malformed("Tight palette index")};
                put_word(out, input.palette[idx[i]]);
            }
            return {};
        }
        case Filter::Gradient:
            gradient_run(decoded.data(), input.width, row, col, count, out);
            return {};
    }
    return Err{cursor_error()};
}

// ---- JPEG -------------------------------------------------------------------------

Result<JpegFrame> scan_jpeg_frame(ByteSpan j) {
    const auto metadata = [] { return Err{ProtocolError::malformed("Tight JPEG metadata")}; };
    if (j.size() < 2 || j[0] != 0xFF || j[1] != 0xD8) return metadata();
    std::size_t pos = 2;
    // Steps from segment to segment without decoding, until the first frame header. Every round
    // either consumes input or returns, so it ends on truncated data too.
    for (;;) {
        if (pos >= j.size() || j[pos] != 0xFF) return metadata();
        while (pos < j.size() && j[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= j.size()) return metadata();
        const std::uint8_t marker = j[pos++];
        // These markers stand alone; reading a length after them would take the next marker for
        // one.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
            return metadata();  // scan data or the end before any frame header
        }
        if (j.size() - pos < 2) return metadata();
        // The length counts its own two bytes, so anything below 2 is invalid, and adding it to
        // pos lands on the next marker.
        const std::size_t length = wire::be16(j.data() + pos);
        if (length < 2 || j.size() - pos < length) return metadata();
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Two length bytes, precision, height, width and the component count make 8, which
            // covers every byte read below.
            if (length < 8) return metadata();
            const std::uint8_t* s = j.data() + pos + 2;
            // The segment stores height before width, hence s + 3 for the width and s + 1 for the
            // height.
            return JpegFrame{s[0], s[5], wire::be16(s + 3), wire::be16(s + 1), marker};
        }
        pos += length;
    }
}

Result<JpegFrame> check_jpeg_frame(ByteSpan jpeg) {
    VC_TRY_ASSIGN(const JpegFrame frame, scan_jpeg_frame(jpeg));
    // Accepts baseline and extended sequential frames; progressive ones, marker C2, end here.
    if (frame.marker != 0xC0 && frame.marker != 0xC1) {
        return Err{ProtocolError::malformed("non-baseline Tight JPEG")};
    }
    if (frame.precision != 8 || (frame.components != 1 && frame.components != 3)) {
        return Err{ProtocolError::malformed("Tight JPEG pixel format")};
    }
    return frame;
}

// Needs no decompressor, so a payload can be refused before any decoding and in builds without
// one.
VoidResult precheck_jpeg(ByteSpan jpeg, std::uint16_t width, std::uint16_t height,
                         std::uint64_t max_framebuffer_bytes) {
    VC_TRY_ASSIGN(const JpegFrame frame, check_jpeg_frame(jpeg));
    if (frame.width != width || frame.height != height) {
        return Err{ProtocolError::malformed("Tight JPEG dimensions")};
    }
    // Counts one byte per component, not the four bytes per pixel of the BGRA output.
    const std::uint64_t samples = std::uint64_t{width} * height * frame.components;
    if (samples > max_framebuffer_bytes) {
        return Err{ProtocolError::limit("Tight JPEG decoded bytes")};
    }
    return {};
}

#ifdef RFB_PROTOCOL_HAVE_TURBOJPEG

bool jpeg_available() {
    return true;
}

// Creating the handle may fail and leave null; the constructor does not report it, and decode
// tries again.
JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}
JpegDecoder::~JpegDecoder() {
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

#else

bool jpeg_available() {
    return false;
}

JpegDecoder::JpegDecoder() = default;
JpegDecoder::~JpegDecoder() = default;

#endif

// The source is left with null, which its destructor ignores and which decode replaces on demand.
JpegDecoder::JpegDecoder(JpegDecoder&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
// Swapping hands the old handle to the other object, whose destructor frees it; moving onto itself
// changes nothing.
JpegDecoder& JpegDecoder::operator=(JpegDecoder&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
}

// Writes straight into target. The dimension, size and buffer checks all come before the
// decompression call, so only a failure of that call itself can leave the target partly written.
Result<JpegImage> JpegDecoder::decode(ByteSpan jpeg, std::uint16_t width, std::uint16_t height,
                                      std::uint64_t max_framebuffer_bytes, BgraTarget target) {
    // The frame header is read by hand first: the decompressor reports
    // neither the sample precision nor, reliably, four-component layouts
    // before it has committed to decoding, and the coding process decides
    // how much work a few bytes can ask for.
    VC_TRY_ASSIGN(const JpegFrame frame, check_jpeg_frame(jpeg));
#ifdef RFB_PROTOCOL_HAVE_TURBOJPEG
    if (!handle_) handle_ = tjInitDecompress();
    auto* tj = static_cast<tjhandle>(handle_);
    if (!tj) return Err{ProtocolError::malformed("Tight JPEG")};
    // After a failed call the decompressor can answer the next header read
    // with success and stale values, so a handle that failed is replaced.
    const auto fail = [this, tj](const ProtocolError& e) -> Result<JpegImage> {
        tjDestroy(tj);
        handle_ = nullptr;
        return Err{e};
    };
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h,
                            &subsamp, &colorspace) != 0) {
        return fail(ProtocolError::malformed("Tight JPEG metadata"));
    }
    const bool gray = frame.components == 1;
    // The header read succeeded, so this and the following checks return without replacing the
    // handle. The colour space must also agree with the component count found by hand.
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || gray != (colorspace == TJCS_GRAY)) {
        return Err{ProtocolError::malformed("Tight JPEG pixel format")};
    }
    // Both readings of the header must match the rectangle, because target was sized for it.
    if (w != width || h != height || w != frame.width || h != frame.height) {
        return Err{ProtocolError::malformed("Tight JPEG dimensions")};
    }
    const std::uint64_t samples = std::uint64_t{width} * height * (gray ? 1 : 3);
    if (samples > max_framebuffer_bytes) {
        return Err{ProtocolError::limit("Tight JPEG decoded bytes")};
    }
    const std::uint64_t row = std::uint64_t{width} * 4;
    // The last row needs only its pixels, not a full stride: 10 by 4 pixels at stride 64 require
    // 64 * 3 + 40 = 232 bytes.
    if (!target.data || target.stride < row ||
        target.length < target.stride * (height - 1u) + row) {
        return Err{ProtocolError::malformed("Tight JPEG decoded length")};
    }
    // Gray images come out as B = G = R too; the alpha byte is 0xFF.
    const int rc =
        tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), target.data, width,
                      static_cast<int>(target.stride), height, TJPF_BGRA, TJFLAG_LIMITSCANS);
    if (rc != 0) {
        // A warning (damaged but decodable data) still yields a whole image.
        const bool warning = tjGetErrorCode(tj) == TJERR_WARNING;
        // The error code had to be read first, because the handle is gone after this. It is
        // replaced after a warning too, even though that image is kept.
        tjDestroy(tj);
        handle_ = nullptr;
        if (!warning) return Err{ProtocolError::malformed("Tight JPEG")};
    }
    return JpegImage{width, height, gray};
#else
    (void)width, (void)height, (void)max_framebuffer_bytes, (void)target;
    // Without the library a well-formed frame ends here, while a bad frame header has already been
    // reported by the check above.
    return Err{ProtocolError::malformed("Tight JPEG")};
#endif
}

}  // namespace rfb_protocol::tight
