// The ClearCodec decoder: glyph cache, layer painting, the V-bar caches
// with their cursors, and the subcodecs (uncompressed, NSCodec, RLEX).

#include "rdp_codecs/clearcodec/clearcodec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "clearcodec/stream.hpp"
#include "remotefx/le_bytes.hpp"

namespace rdp_codec::clearcodec {

namespace {

using Status = ParseResult<void>;

runtime::Err<ParseError> fail(const char* what) {
    return runtime::Err{ParseError{what}};
}

// Alpha defaults to 255, so a painted pixel is opaque; only the NSCodec path passes an alpha of
// its own.
inline void put(std::uint8_t* px, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                std::uint8_t a = 255) {
    px[0] = b;
    px[1] = g;
    px[2] = r;
    px[3] = a;
}

// The colour sums in `nscodec` can leave the byte range: a luma of 250 with an orange chroma of 40
// gives 290 for red, stored as 255.
inline std::uint8_t clamp_byte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Walks one NSCodec plane: `run(value, length)` for every value or run of
// the body, then `tail(bytes)` with the end data (the whole plane when it
// is stored raw). Checks every length against the raw size first.
template <class Run, class Tail>
runtime::Result<void, ClearCodecError> walk_plane(std::span<const std::uint8_t> bytes,
                                                  std::size_t raw_size, Run&& run, Tail&& tail) {
    auto err = [](const char* what) { return runtime::Err{ClearCodecError{what}}; };
    // Size alone tells the two forms apart: exactly `raw_size` bytes is a plane stored raw, fewer
    // is run-length coded, and more is refused.
    if (bytes.size() > raw_size) return err("NSCodec plane longer than its raw size");
    if (bytes.size() == raw_size) {
        tail(bytes);
        return {};
    }
    if (bytes.size() < 4) return err("NSCodec plane without its end data");
    const std::span<const std::uint8_t> body = bytes.first(bytes.size() - 4);
    std::size_t filled = 0;
    std::size_t i = 0;
    while (i < body.size()) {
        const std::uint8_t v = body[i];
        std::size_t length = 1;
        // Two equal bytes in a row announce a run, and the byte after them counts the values
        // beyond these two: 5 5 3 stands for five 5s. A count of 255 means that a 32-bit
        // little-endian total follows instead, making the code seven bytes long. A byte that
        // differs from its successor stands for itself.
        if (i + 1 < body.size() && body[i + 1] == v) {
            if (i + 2 >= body.size()) return err("NSCodec run without its length");
            const std::uint8_t count = body[i + 2];
            if (count == 255) {
                // The check above leaves i + 3 at most body.size(), so this subtraction cannot
                // wrap.
                if (body.size() - (i + 3) < 4) return err("NSCodec long run without its length");
                length = remotefx::le32(body.data() + i + 3);
                i += 7;
            } else {
                length = std::size_t{count} + 2;
                i += 3;
            }
        } else {
            i += 1;
        }
        // Checked before `run` is called, so a callback that stores the values never grows past
        // the raw size, whatever length the stream claims. `filled` stays at or below `raw_size`,
        // which keeps the subtraction from wrapping.
        if (length > raw_size - filled) return err("NSCodec runs past the plane");
        run(v, length);
        filled += length;
    }
    // The runs must cover everything but the last four bytes, which are stored as they are. A raw
    // size of 100 needs runs adding up to 96.
    if (filled + 4 != raw_size) return err("NSCodec plane not filled");
    tail(bytes.last(4));
    return {};
}

// Reads a plane that `walk_plane` accepted, a row at a time, so that a
// subcodec costs a few rows of memory rather than four planes of its area
// (a short run-length code can describe a plane of any size).
class PlaneReader {
  public:
    // A raw plane goes wholly into `tail_` with an empty body, so `read` copies it straight
    // through without looking for runs.
    PlaneReader(std::span<const std::uint8_t> bytes, std::size_t raw_size) {
        // An absent plane (shorter than its end data) is never read.
        if (bytes.size() == raw_size || bytes.size() < 4) {
            tail_ = bytes;
        } else {
            body_ = bytes.first(bytes.size() - 4);
            tail_ = bytes.last(4);
        }
    }

    // Runs ignore row borders, so what is left of one stays in `left_` for the next call. With
    // rows of 8, a run of 10 fills the first row and leaves 2 for the second. The end data is
    // reached only when the body is used up and no run is pending.
    void read(std::uint8_t* to, std::size_t n) {
        while (n > 0) {
            if (left_ == 0 && at_ < body_.size()) {
                next_run();
                // Back to the loop's test rather than on to the fill, because a long run may carry
                // a length of zero and then the next code has to be fetched first.
                continue;
            }
            if (left_ == 0) {
                const std::size_t k = std::min(n, tail_.size() - tail_at_);
                std::memcpy(to, tail_.data() + tail_at_, k);
                tail_at_ += k;
                to += k;
                n -= k;
                if (k == 0) return;  // cannot happen for a checked plane
                continue;
            }
            const std::size_t k = std::min(n, left_);
            std::memset(to, value_, k);
            left_ -= k;
            to += k;
            n -= k;
        }
    }

  private:
    // Decodes the same codes as `walk_plane` but without its length checks; the reads at offsets 2
    // and 3 stay inside the body only because that function accepted the plane before.
    void next_run() {
        value_ = body_[at_];
        if (at_ + 1 < body_.size() && body_[at_ + 1] == value_) {
            const std::uint8_t count = body_[at_ + 2];
            if (count == 255) {
                left_ = remotefx::le32(body_.data() + at_ + 3);
                at_ += 7;
            } else {
                left_ = std::size_t{count} + 2;
                at_ += 3;
            }
        } else {
            left_ = 1;
            at_ += 1;
        }
    }

    std::span<const std::uint8_t> body_, tail_;
    std::size_t at_ = 0, tail_at_ = 0, left_ = 0;
    std::uint8_t value_ = 0;
};

}  // namespace

std::string ClearCodecError::text() const {
    return fmt::format("ClearCodec stream: {}", detail);
}

// Compares the characters and not the pointers, since equal messages from different places need
// not share an address.
bool ClearCodecError::operator==(const ClearCodecError& other) const {
    return std::strcmp(detail, other.detail) == 0;
}

// Expands a whole plane into `plane`, dropping what it held. On an error it may be left with the
// runs decoded so far.
runtime::Result<void, ClearCodecError> nsc_plane(std::span<const std::uint8_t> bytes,
                                                 std::size_t raw_size,
                                                 std::vector<std::uint8_t>& plane) {
    plane.clear();
    return walk_plane(
        bytes, raw_size, [&](std::uint8_t v, std::size_t n) { plane.insert(plane.end(), n, v); },
        [&](std::span<const std::uint8_t> tail) {
            plane.insert(plane.end(), tail.begin(), tail.end());
        });
}

// Paints the layers of one stream into the output.
struct ClearCodec::Painter {
    // The caches, their cursors and the row buffers belong to the codec, so what one stream stores
    // is there for later ones; the painter itself lasts for a single `decode`.
    ClearCodec& codec;
    std::uint32_t width, height;
    std::uint8_t* out;

    // Has no bounds check: callers keep x below `width` and y below `height` first. At width 64,
    // pixel (3, 2) starts at byte (2 * 64 + 3) * 4 = 524.
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return out + (std::size_t{y} * width + x) * 4;
    }

    Status residual(std::span<const std::uint8_t> data) {
        const std::size_t total = std::size_t{width} * height;
        std::size_t at = 0;
        return walk_residual(data, [&](const ResidualRun& run) -> Status {
            // A run past the end of the rectangle is cut, not refused: with 16 pixels, two runs of
            // 10 paint 10 and then 6. This also keeps `at` from passing `total`, so the
            // subtraction cannot wrap.
            const std::size_t n = std::min<std::size_t>(run.length, total - at);
            std::uint8_t* p = out + at * 4;
            for (std::size_t i = 0; i < n; ++i, p += 4)
                put(p, run.colour.b, run.colour.g, run.colour.r);
            at += n;
            return {};
        });
    }

    // A V-bar's pixels down column x from the band's top, at most the
    // band's height.
    void draw(const Band& band, std::uint32_t x, std::span<const std::uint8_t> bgr) const {
        // `y_end` is inclusive, hence the + 1: a band from 10 to 19 has 10 rows. Each pixel takes
        // three bytes of `bgr`.
        const std::uint32_t rows =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(bgr.size() / 3),
                                    std::uint32_t{band.y_end} - band.y_start + 1);
        for (std::uint32_t i = 0; i < rows; ++i) {
            const std::uint32_t y = band.y_start + i;
            // A band may reach below the rectangle; its lower rows are dropped.
            if (y >= height) break;
            put(pixel(x, y), bgr[3 * i], bgr[3 * i + 1], bgr[3 * i + 2]);
        }
    }

    // yOn background pixels, the short V-bar's pixels, then background to
    // the band's height; stored at the V-bar cursor.
    std::span<const std::uint8_t> store_full(const Band& band, std::uint8_t y_on,
                                             std::span<const std::uint8_t> pixels) {
        const std::size_t band_height = std::size_t{band.y_end} - band.y_start + 1;
        // The returned span points into this cache slot, so it holds only until the slot is
        // written again; the callers draw from it at once. For a band of 10 rows, a `y_on` of 3
        // and 4 pixels, the slot gets 3 background pixels, the 4 given and 3 more of background.
        std::vector<std::uint8_t>& full = codec.vbars_[codec.vbar_cursor_];
        full.clear();
        for (std::size_t i = 0; i < y_on; ++i)
            full.insert(full.end(), {band.background.b, band.background.g, band.background.r});
        full.insert(full.end(), pixels.begin(), pixels.end());
        while (full.size() / 3 < band_height)
            full.insert(full.end(), {band.background.b, band.background.g, band.background.r});
        codec.vbar_cursor_ = (codec.vbar_cursor_ + 1) % kVBarEntries;
        return full;
    }

    Status bands(std::span<const std::uint8_t> data) {
        // The band callback has nothing to do, because each V-bar is handed over together with its
        // band.
        return walk_bands(
            data, [](const Band&) -> Status { return {}; },
            [&](const Band& band, std::uint32_t i, const VBarRef& ref) -> Status {
                const std::uint32_t x = std::uint32_t{band.x_start} + i;
                if (x >= width) return {};
                switch (ref.kind) {
                    case VBarRef::Kind::Hit: {
                        const std::vector<std::uint8_t>& v = codec.vbars_[ref.index];
                        // `store_full` pads a V-bar to the height of its band, so an empty vector
                        // marks a slot that has not been filled.
                        if (v.empty()) return fail("V-bar hit on an empty slot");
                        draw(band, x, v);
                        return {};
                    }
                    case VBarRef::Kind::ShortHit: {
                        const ShortVBar& s = codec.short_vbars_[ref.index];
                        // A separate flag is needed here, as a short V-bar may be stored with no
                        // pixels at all and still be valid.
                        if (!s.used) return fail("short V-bar hit on an empty slot");
                        const std::size_t band_height = std::size_t{band.y_end} - band.y_start + 1;
                        // `y_on` comes from the stream but the pixel count from the cache, so the
                        // two can only be weighed against each other once the slot is known.
                        if (ref.y_on + s.pixels.size() / 3 > band_height)
                            return fail("short V-bar past its band");
                        draw(band, x, store_full(band, ref.y_on, s.pixels));
                        return {};
                    }
                    case VBarRef::Kind::ShortMiss: {
                        // A miss fills two caches: the bare pixels go in at the short cursor and
                        // the padded column at the V-bar cursor. A short hit moves only the
                        // latter, and a full hit moves neither.
                        ShortVBar& s = codec.short_vbars_[codec.short_cursor_];
                        s.pixels.assign(ref.pixels.begin(), ref.pixels.end());
                        s.used = true;
                        codec.short_cursor_ = (codec.short_cursor_ + 1) % kShortVBarEntries;
                        draw(band, x, store_full(band, ref.y_on, ref.pixels));
                        return {};
                    }
                }
                return {};
            });
    }

    Status subcodecs(std::span<const std::uint8_t> data) {
        return walk_subcodecs(data, [&](const Subcodec& s) -> Status {
            // Must come before any painting, since `pixel` does not check its arguments. The sums
            // are 32-bit, so a start near 65535 cannot wrap back into range.
            if (std::uint32_t{s.x_start} + s.width > width ||
                std::uint32_t{s.y_start} + s.height > height)
                return fail("subcodec region outside the rectangle");
            const std::size_t count = std::size_t{s.width} * s.height;
            if (s.data.size() > count * 3) return fail("subcodec data longer than its region");
            // Has to precede the use of `at`, which divides by the region's width.
            if (count == 0) return {};
            // Turns a row-major index within the region into a pixel of the rectangle: in a region
            // 5 wide, index 12 is column 2 of row 2.
            auto at = [&](std::size_t i) {
                return pixel(s.x_start + static_cast<std::uint32_t>(i % s.width),
                             s.y_start + static_cast<std::uint32_t>(i / s.width));
            };
            switch (s.codec) {
                case 0:
                    // Together with the upper limit above, raw data must be exactly three bytes
                    // for each pixel.
                    if (s.data.size() < count * 3)
                        return fail("raw subcodec data shorter than its region");
                    for (std::size_t i = 0; i < count; ++i)
                        put(at(i), s.data[3 * i], s.data[3 * i + 1], s.data[3 * i + 2]);
                    return {};
                case 1:
                    return nscodec(s);
                default:
                    return rlex(s, count, at);
            }
        });
    }

    // Each segment paints `run` pixels of its start colour and then one pixel for each palette
    // index from `start` to `stop`. Start 2, stop 4 and run 3 give the indices 2 2 2 2 3 4. Pixels
    // beyond the region are dropped, and those not reached keep what earlier layers painted.
    template <class At>
    Status rlex(const Subcodec& s, std::size_t count, At at) {
        VC_TRY_ASSIGN(const Rlex r, parse_rlex(s.data));
        std::size_t i = 0;
        auto emit = [&](std::uint32_t index) {
            if (i >= count) return;
            const std::uint8_t* c = r.palette.data() + 3 * index;
            put(at(i++), c[0], c[1], c[2]);
        };
        return walk_rlex(r, [&](const RlexSegment& seg) -> Status {
            if (seg.start < r.palette_count)
                for (std::uint32_t n = 0; n < seg.run && i < count; ++n) emit(seg.start);
            for (std::uint32_t k = seg.start; k <= seg.stop && i < count; ++k)
                if (k < r.palette_count) emit(k);
            return {};
        });
    }

    Status nscodec(const Subcodec& s) {
        const std::span<const std::uint8_t> d = s.data;
        if (d.size() < 20) return fail("NSCodec stream shorter than its header");
        // 64-bit, so that the sum of four 32-bit lengths below cannot wrap and match the stream's
        // size by accident.
        std::uint64_t counts[4];
        for (int k = 0; k < 4; ++k) counts[k] = remotefx::le32(d.data() + 4 * k);
        const unsigned loss = d[16];
        const unsigned subsampling = d[17];
        if (loss < 1 || loss > 7) return fail("NSCodec colour loss level outside 1 to 7");
        if (subsampling >= 2) return fail("NSCodec subsampling level above 1");
        if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0)
            return fail("NSCodec plane missing");
        if (counts[0] + counts[1] + counts[2] + counts[3] != d.size() - 20)
            return fail("NSCodec plane lengths differ from the stream's");
        const std::size_t w = s.width;
        const std::size_t h = s.height;
        // With subsampling, luma rows are padded to a multiple of 8 and chroma is halved both
        // ways, rounding the height up. A 10 x 5 region has luma rows of 16, chroma rows of 8 and
        // 3 chroma rows, so raw sizes of 80, 24, 24 and 50.
        const std::size_t lw = subsampling ? (w + 7) / 8 * 8 : w;
        const std::size_t cw = subsampling ? lw / 2 : w;
        const std::size_t ch = subsampling ? h - h / 2 : h;
        const std::size_t raw[4] = {lw * h, cw * ch, cw * ch, w * h};
        // The alpha plane alone may be absent; it is then neither checked nor read, and pixels
        // come out opaque.
        const bool alpha = counts[3] != 0;
        std::array<std::span<const std::uint8_t>, 4> planes;
        std::size_t at = 20;
        for (int k = 0; k < 4; ++k) {
            planes[k] = d.subspan(at, counts[k]);
            at += counts[k];
        }
        // Every plane is checked before a pixel is painted.
        auto nothing = [](auto&&...) {};
        for (int k = 0; k < (alpha ? 4 : 3); ++k)
            if (auto r = walk_plane(planes[k], raw[k], nothing, nothing); !r)
                return fail(r.error().detail);
        std::array<PlaneReader, 4> readers{
            PlaneReader(planes[0], raw[0]), PlaneReader(planes[1], raw[1]),
            PlaneReader(planes[2], raw[2]), PlaneReader(planes[3], raw[3])};
        const std::size_t row_bytes[4] = {lw, cw, cw, w};
        // Sized before the pointers below are taken, because a resize may move the buffers. They
        // are kept in the codec so that their memory is reused.
        for (int k = 0; k < 4; ++k) codec.rows_[k].resize(row_bytes[k]);
        // The encoder dropped the chroma's low (loss - 1) bits; shifting
        // them back and reading the byte as signed restores the value. No
        // bias is added to negative values: at loss level 1 (lossless) that
        // would change every negative chroma.
        const unsigned shift = loss - 1;
        // At loss level 3 the shift is 2: the byte 0xFF becomes 0xFC, which reads as -4.
        auto chroma = [&](std::uint8_t v) {
            return static_cast<int>(
                static_cast<std::int8_t>(static_cast<std::uint8_t>(v << shift)));
        };
        const std::uint8_t* luma = codec.rows_[0].data();
        const std::uint8_t* orange = codec.rows_[1].data();
        const std::uint8_t* green = codec.rows_[2].data();
        const std::uint8_t* alphas = codec.rows_[3].data();
        for (std::size_t r = 0; r < h; ++r) {
            // Reads the full padded width even though only `w` values are used, as otherwise the
            // next row would start inside this one's padding.
            readers[0].read(codec.rows_[0].data(), lw);
            // Subsampled chroma rows serve two rows of pixels.
            if (!subsampling || r % 2 == 0) {
                readers[1].read(codec.rows_[1].data(), cw);
                readers[2].read(codec.rows_[2].data(), cw);
            }
            if (alpha) readers[3].read(codec.rows_[3].data(), w);
            std::uint8_t* p = pixel(s.x_start, s.y_start + static_cast<std::uint32_t>(r));
            for (std::size_t c = 0; c < w; ++c, p += 4) {
                const int y = luma[c];
                const std::size_t ci = subsampling ? c / 2 : c;
                const int co = chroma(orange[ci]);
                const int cg = chroma(green[ci]);
                // Luma 100, orange 20 and green -10 give blue 90, green 90 and red 130.
                put(p, clamp_byte(y - co - cg), clamp_byte(y + cg), clamp_byte(y + co - cg),
                    alpha ? alphas[c] : std::uint8_t{255});
            }
        }
        return {};
    }
};

// All slots exist from the start, so cursors and checked indices address them directly; unused
// ones are recognised by being empty or by their `used` flag.
ClearCodec::ClearCodec()
    : vbars_(kVBarEntries), short_vbars_(kShortVBarEntries), glyphs_(kGlyphEntries) {}

// On an error, `out` may be partly painted and the V-bar caches already changed, because some
// faults, such as a hit on an empty slot, only show while painting. The caches carry over between
// calls, so streams have to be decoded in the order they were made.
runtime::Result<void, ClearCodecError> ClearCodec::decode(std::span<const std::uint8_t> data,
                                                          std::uint16_t width, std::uint16_t height,
                                                          std::vector<std::uint8_t>& out) {
    auto err = [](const char* what) { return runtime::Err{ClearCodecError{what}}; };
    auto parsed = parse_header(data);
    if (!parsed) return err(parsed.error().what);
    const Header& h = *parsed;
    if (h.composite) {
        // The whole stream is read before anything is painted or cached.
        auto ok = [](const auto&...) -> Status { return {}; };
        if (auto r = walk_residual(h.residual, ok); !r) return err(r.error().what);
        if (auto r = walk_bands(h.bands, ok, ok); !r) return err(r.error().what);
        if (auto r = walk_subcodecs(h.subcodecs, ok); !r) return err(r.error().what);
    }
    // Only the cursors go back to the start. The stored V-bars remain and can still be hit until
    // they are overwritten.
    if (h.flags & kFlagCacheReset) {
        vbar_cursor_ = 0;
        short_cursor_ = 0;
    }
    if (h.glyph_index && *h.glyph_index >= kGlyphEntries)
        return err("glyph index beyond the cache");
    out.clear();
    if (h.flags & kFlagGlyphHit) {
        if (!h.glyph_index) return err("glyph hit without an index");
        const Glyph& glyph = glyphs_[*h.glyph_index];
        if (glyph.pixels.empty()) return err("glyph hit on an empty slot");
        // Glyph pixels are stored without scaling or cropping, so a hit is valid only for the same
        // width and height.
        if (glyph.width != width || glyph.height != height)
            return err("cached glyph's area differs from the rectangle's");
        out = glyph.pixels;
        return {};
    }
    if (width > kMaxSide || height > kMaxSide) return err("rectangle beyond the decoder's limit");
    // Pixels that no layer paints stay zero in all four bytes, alpha included.
    out.assign(std::size_t{width} * height * 4, 0);
    if (h.composite) {
        Painter painter{*this, width, height, out.data()};
        // The order matters: bands paint over the residual, and subcodecs over both.
        if (!h.residual.empty())
            if (auto r = painter.residual(h.residual); !r) return err(r.error().what);
        if (!h.bands.empty())
            if (auto r = painter.bands(h.bands); !r) return err(r.error().what);
        if (!h.subcodecs.empty())
            if (auto r = painter.subcodecs(h.subcodecs); !r) return err(r.error().what);
    }
    // Reached only when every layer succeeded, so a partly painted rectangle is not cached.
    if (h.glyph_index && std::uint32_t{width} * height <= kMaxGlyphPixels)
        glyphs_[*h.glyph_index] = Glyph{out, width, height};
    return {};
}

}  // namespace rdp_codec::clearcodec
