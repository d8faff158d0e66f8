// The zlib family: Zlib (6), ZRLE (16) and the Apple packed-row encodings
// ZlibMono (1000), ZlibGray (1001) and ZlibRgb555 (1002). Each kind's data
// forms one zlib stream across the connection. The expanded bytes pass
// through the scratch's 64 KiB buffer and are converted one unit (a run of
// at most one row, one packed row or one ZRLE tile) per step.

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder/inflate.hpp"
#include "decoder/steps.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;
using Kind = state::Compressed::Kind;

namespace {

// One 32-bit store; the word's little-endian bytes are B, G, R, A.
inline void put_bgra(std::uint8_t* o, BgraWord w) {
    // memcpy keeps the store valid at any alignment of o.
    std::memcpy(o, &w, 4);
}

// Writes n pixels without a bounds check; decode_zrle_tile limits n to what is left of the tile.
inline void fill_bgra_run(std::uint8_t* o, std::size_t n, BgraWord w) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(o + 4 * i, &w, 4);
}

// Each kind has its own slot because a zlib stream refers back to data from earlier rectangles of
// that kind; sharing one would mix their histories.
StreamId stream_of(Kind k) {
    switch (k) {
        case Kind::Zlib:
            return StreamId::Zlib;
        case Kind::Zrle:
            return StreamId::Zrle;
        case Kind::ZlibMono:
            return StreamId::ZlibMono;
        case Kind::ZlibGray:
            return StreamId::ZlibGray;
        case Kind::ZlibRgb555:
            return StreamId::ZlibRgb555;
    }
    return StreamId::Zlib;
}

// Rows are padded to whole bytes: a width of 10 takes 2 bytes as ZlibMono, 5 as ZlibGray and 20 as
// ZlibRgb555. Kinds without packed rows give 0, which convert_unit refuses.
std::size_t packed_row_bytes(Kind k, std::uint16_t width) {
    switch (k) {
        case Kind::ZlibMono:
            return (width + 7u) / 8u;
        case Kind::ZlibGray:
            return (width + 1u) / 2u;
        case Kind::ZlibRgb555:
            return 2u * width;
        default:
            return 0;
    }
}

// Expected expanded size; 0 for ZRLE, whose size is not known in advance.
std::uint64_t expected_size(Kind k, Rect r, std::size_t bpp) {
    if (k == Kind::Zrle) return 0;
    // The first factor is widened to 64 bits so that the whole product is computed without
    // overflow.
    if (k == Kind::Zlib) return std::uint64_t{r.width} * bpp * r.height;
    return std::uint64_t{packed_row_bytes(k, r.width)} * r.height;
}

// Four BGRA pixels per nibble: bit 1 white, bit 0 black, MSB leftmost.
const std::array<std::array<std::uint8_t, 16>, 16>& mono_table() {
    // Built on the first call and shared from then on; C++ makes the initialization of a local
    // static safe between threads.
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 16>, 16> t{};
        for (unsigned n = 0; n < 16; ++n)
            for (unsigned i = 0; i < 4; ++i) {
                // Nibble 10 (binary 1010) gives white, black, white, black, since i = 0 tests the
                // highest bit.
                const std::uint8_t v = (n >> (3 - i)) & 1u ? 255 : 0;
                t[n][4 * i] = t[n][4 * i + 1] = t[n][4 * i + 2] = v;
                t[n][4 * i + 3] = 255;
            }
        return t;
    }();
    return table;
}

// Two BGRA pixels per byte: level v becomes v * 17, high nibble leftmost.
const std::array<std::array<std::uint8_t, 8>, 256>& gray_table() {
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 8>, 256> t{};
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < 2; ++i) {
                // Multiplying by 17 maps 0..15 exactly onto 0..255: byte 0x3F becomes the levels
                // 51 and 255.
                const auto v = static_cast<std::uint8_t>(((i == 0 ? b >> 4 : b) & 15u) * 17u);
                t[b][4 * i] = t[b][4 * i + 1] = t[b][4 * i + 2] = v;
                t[b][4 * i + 3] = 255;
            }
        return t;
    }();
    return table;
}

// Expects packed_row_bytes(k, width) readable bytes at in and width * 4 writable bytes at out;
// nothing is checked here.
void expand_row(Kind k, const std::uint8_t* in, std::uint16_t width, std::uint8_t* out) {
    switch (k) {
        case Kind::ZlibMono: {
            const auto& t = mono_table();
            std::uint32_t x = 0;
            for (; x + 8 <= width; x += 8, ++in, out += 32) {
                std::memcpy(out, t[*in >> 4].data(), 16);
                std::memcpy(out + 16, t[*in & 15].data(), 16);
            }
            // The last byte of a row may hold 1 to 7 pixels. It is expanded into tmp and just the
            // needed part is copied, so out is not overrun: at width 10 the second byte supplies 2
            // pixels, 8 bytes.
            if (x < width) {
                std::uint8_t tmp[32];
                std::memcpy(tmp, t[*in >> 4].data(), 16);
                std::memcpy(tmp + 16, t[*in & 15].data(), 16);
                std::memcpy(out, tmp, (width - x) * 4u);
            }
            break;
        }
        case Kind::ZlibGray: {
            const auto& t = gray_table();
            std::uint32_t x = 0;
            for (; x + 2 <= width; x += 2, ++in, out += 8) std::memcpy(out, t[*in].data(), 8);
            // With an odd width the last pixel is the high nibble; the low one is padding.
            if (x < width) std::memcpy(out, t[*in].data(), 4);
            break;
        }
        case Kind::ZlibRgb555:
            for (std::uint32_t x = 0; x < width; ++x, in += 2, out += 4) {
                const unsigned v = wire::be16(in);
                const unsigned r = (v >> 10) & 31u, g = (v >> 5) & 31u, b = v & 31u;
                // Repeating the top bits in the low ones stretches 5 bits to the full range: 31
                // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
                out[0] = static_cast<std::uint8_t>(b << 3 | b >> 2);
                out[1] = static_cast<std::uint8_t>(g << 3 | g >> 2);
                out[2] = static_cast<std::uint8_t>(r << 3 | r >> 2);
                out[3] = 255;
            }
            break;
        default:
            break;
    }
}

// Decodes one ZRLE tile of tw x th pixels with a palette or run lengths
// (subencoding 2 and up; the caller takes raw and solid tiles) from `p`
// (n bytes) into `out` (BGRA, stride tw * 4). Answers the bytes used, or 0
// when the tile does not end within the n bytes (nothing is used then).
Result<std::size_t> decode_zrle_tile(const std::uint8_t* p, std::size_t n, std::uint16_t tw,
                                     std::uint16_t th, const PixelConverter& cp,
                                     std::array<BgraWord, 128>& palette, std::uint8_t* out) {
    const std::size_t c = cp.bytes();
    const std::size_t px = std::size_t{tw} * th;
    if (n < 1) return std::size_t{0};
    const unsigned sub = p[0];
    std::size_t pos = 1;
    // pos does not pass n, as each advance follows a successful have(), so the subtraction cannot
    // wrap.
    auto have = [&](std::size_t k) { return n - pos >= k; };
    auto read_palette = [&](unsigned size) {
        // Checks the whole palette before reading an entry. Both callers pass at most 127, which
        // fits the 128 slots.
        if (!have(size * c)) return false;
        for (unsigned i = 0; i < size; ++i, pos += c) palette[i] = cp.word(p + pos);
        return true;
    };
    if (sub < 128) {
        if (!read_palette(sub)) return std::size_t{0};
        // The index width follows the palette size: 2 colours take 1 bit, 3 or 4 take 2, 5 to 16
        // take 4, and larger palettes a whole byte.
        const unsigned bits = sub == 2 ? 1 : sub <= 4 ? 2 : sub <= 16 ? 4 : 8;
        // Each row of indices starts on a byte boundary: 10 pixels of 2 bits are 20 bits and take
        // 3 bytes.
        const std::size_t row_bytes = (std::size_t{tw} * bits + 7) / 8;
        if (!have(row_bytes * th)) return std::size_t{0};
        const unsigned mask = (1u << bits) - 1;
        for (std::size_t y = 0; y < th; ++y) {
            const std::uint8_t* row = p + pos + y * row_bytes;
            std::uint8_t* o = out + y * tw * 4;
            for (std::size_t x = 0; x < tw; ++x) {
                const std::size_t bit = x * bits;
                // Indices are packed from the high bits down. With 2 bits, pixel 5 starts at bit
                // 10, so it is row[1] >> 4, masked with 3.
                const unsigned idx = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
                // The bits can express more than the palette holds: with 3 colours, index 3 fits
                // in 2 bits but has no entry filled for this tile.
                if (idx >= sub) return Err{ProtocolError::malformed("ZRLE palette index")};
                put_bgra(o + 4 * x, palette[idx]);
            }
        }
        return pos + row_bytes * th;
    }
    // Run lengths: 1 plus the sum of the length bytes, 255 meaning "more".
    std::size_t done = 0;
    // Length bytes 255 and 4 give 1 + 255 + 4 = 260 pixels. False means that the bytes ended
    // before the run length did.
    auto run_length = [&](std::size_t& len) -> Result<bool> {
        len = 1;
        for (;;) {
            if (!have(1)) return false;
            const std::uint8_t b = p[pos++];
            len += b;
            // Tested after every byte, so a long chain of 255s stops as soon as it passes the
            // tile's end and the fill below stays inside the tile.
            if (len > px - done) return Err{ProtocolError::malformed("ZRLE run length")};
            if (b != 255) return true;
        }
    };
    if (sub == 128) {
        while (done < px) {
            if (!have(c)) return std::size_t{0};
            const BgraWord w = cp.word(p + pos);
            pos += c;
            std::size_t len;
            VC_TRY_ASSIGN(const bool ok, run_length(len));
            // Pixels already written to out do no harm: the caller leaves its read position alone
            // and decodes the tile again from its first byte when more has been inflated.
            if (!ok) return std::size_t{0};
            // Runs may continue from one tile row into the next, which works because out has no
            // gap between rows.
            fill_bgra_run(out + 4 * done, len, w);
            done += len;
        }
        return pos;
    }
    const unsigned size = sub - 128;
    if (!read_palette(size)) return std::size_t{0};
    while (done < px) {
        if (!have(1)) return std::size_t{0};
        const unsigned code = p[pos++];
        // The low 7 bits choose the colour and the top bit says that a length follows: code 3 is
        // one pixel of colour 3, code 131 a run of it.
        const unsigned idx = code & 127u;
        if (idx >= size) return Err{ProtocolError::malformed("ZRLE palette RLE")};
        std::size_t len = 1;
        if (code >= 128) {
            VC_TRY_ASSIGN(const bool ok, run_length(len));
            if (!ok) return std::size_t{0};
        }
        fill_bgra_run(out + 4 * done, len, palette[idx]);
        done += len;
    }
    return pos;
}

// Tries to convert one unit from the unread expanded bytes; nullopt when
// they do not hold a whole unit.
std::optional<StepResult> convert_unit(Step& s, state::Compressed& c) {
    DecodeScratch& sc = s.scratch;
    // Reads at the current position without moving it; each case advances inflated_read after the
    // sink has taken the pixels, so an incomplete unit is seen again in full.
    const std::uint8_t* data = sc.inflated.get() + sc.inflated_read;
    const std::size_t avail = sc.inflated_end - sc.inflated_read;
    const Rect r = c.rect;
    std::uint64_t out = 0;
    switch (c.kind) {
        case Kind::Zlib: {
            const std::size_t b = s.pixel().bytes();
            if (avail < b) return std::nullopt;
            const std::uint32_t col = c.pixels_done % r.width;
            const std::uint64_t n =
                std::min<std::uint64_t>({std::uint64_t{r.width} - col, avail / b,
                                         s.budget.output_bytes / 4, sc.row.size() / 4});
            // The other limits are at least one pixel here, so zero normally means that under 4
            // bytes of output budget remain.
            if (n == 0) return DecodeStep::budget_spent();
            const Rect run{static_cast<std::uint16_t>(r.x + col),
                           static_cast<std::uint16_t>(r.y + c.pixels_done / r.width),
                           static_cast<std::uint16_t>(n), 1};
            s.pixel().run(data, n, sc.row.data());
            VC_TRY(s.sink.write_bgra(run, sc.row.data(), n * 4));
            sc.inflated_read += n * b;
            c.pixels_done += static_cast<std::uint32_t>(n);
            // Marks the pixels as finished, not the rectangle: step_state still has to use up the
            // compressed bytes and confirm that the stream yields nothing more.
            c.complete = c.pixels_done == std::uint32_t{r.width} * r.height;
            out = 4 * n;
            break;
        }
        case Kind::Zrle: {
            // Tiles at the right and bottom edges are cut to the rectangle: a width of 150 gives
            // tiles of 64, 64 and 22.
            const auto tw = static_cast<std::uint16_t>(std::min(64, r.width - c.tile_x));
            const auto th = static_cast<std::uint16_t>(std::min(64, r.height - c.tile_y));
            out = std::uint64_t{tw} * th * 4;
            // A tile is written whole, so the budget must cover all of it, up to 64 * 64 * 4 =
            // 16384 bytes.
            if (s.budget.output_bytes < out) return DecodeStep::budget_spent();
            if (avail < 1) return std::nullopt;
            const Rect tile{static_cast<std::uint16_t>(r.x + c.tile_x),
                            static_cast<std::uint16_t>(r.y + c.tile_y), tw, th};
            const PixelConverter& cp = s.cpixel();
            std::size_t used = 0;
            if (data[0] == 0) {
                // Raw CPIXELs, once all are in, go straight into the
                // framebuffer's rows where the sink lends them.
                const std::size_t row_in = std::size_t{tw} * cp.bytes();
                // One subencoding byte plus the pixels: a full tile of 3-byte pixels needs 1 + 192
                // * 64 = 12289 bytes.
                used = 1 + row_in * th;
                if (avail < used) return std::nullopt;
                VC_TRY_ASSIGN(const LentRows lent, s.sink.lend_rows(tile));
                if (lent.data) {
                    cp.rows(data + 1, row_in, tw, th, lent.data, lent.stride);
                } else {
                    cp.run(data + 1, std::size_t{tw} * th, sc.row.data());
                    VC_TRY(s.sink.write_bgra(tile, sc.row.data(), std::size_t{tw} * 4));
                }
            } else if (data[0] == 1) {
                // A solid tile is the subencoding byte and a single colour, so the sink can fill
                // it without a pixel buffer.
                used = 1 + cp.bytes();
                if (avail < used) return std::nullopt;
                VC_TRY(s.sink.fill_bgra(tile, cp.word(data + 1)));
            } else {
                VC_TRY_ASSIGN(used,
                              decode_zrle_tile(data, avail, tw, th, cp, sc.palette, sc.row.data()));
                // Zero cannot be a finished tile, since that uses at least its subencoding byte.
                if (used == 0) return std::nullopt;
                VC_TRY(s.sink.write_bgra(tile, sc.row.data(), std::size_t{tw} * 4));
            }
            sc.inflated_read += used;
            // Tiles run left to right, then down. At width 150, tile_x goes 0, 64, 128 and then
            // back to 0 with tile_y 64 further on.
            if (std::uint32_t{c.tile_x} + 64 < r.width) {
                c.tile_x = static_cast<std::uint16_t>(c.tile_x + 64);
            } else if (std::uint32_t{c.tile_y} + 64 < r.height) {
                c.tile_x = 0;
                c.tile_y = static_cast<std::uint16_t>(c.tile_y + 64);
            } else {
                c.complete = true;
            }
            break;
        }
        default: {
            const std::size_t row_bytes = packed_row_bytes(c.kind, r.width);
            if (row_bytes == 0)
                return StepResult{Err{ProtocolError::malformed("compressed payload state")}};
            if (avail < row_bytes) return std::nullopt;
            out = std::uint64_t{r.width} * 4;
            if (s.budget.output_bytes < out) return DecodeStep::budget_spent();
            // Stops a surplus row from being written below the rectangle.
            if (c.rows_done >= r.height)
                return StepResult{Err{ProtocolError::malformed("compressed packed row state")}};
            // The scratch normally matches the framebuffer width already.
            if (sc.row.size() < std::size_t{r.width} * 4)
                sc.row.resize(std::size_t{r.width} * 4, 0);
            expand_row(c.kind, data, r.width, sc.row.data());
            const Rect row{r.x, static_cast<std::uint16_t>(r.y + c.rows_done), r.width, 1};
            VC_TRY(s.sink.write_bgra(row, sc.row.data(), std::size_t{r.width} * 4));
            sc.inflated_read += row_bytes;
            c.rows_done = static_cast<std::uint16_t>(c.rows_done + 1);
            c.complete = c.rows_done == r.height;
            break;
        }
    }
    s.budget.output_bytes -= out;
    // Cannot go below zero: ServerDecoder::step turns away a budget without steps, and a call
    // performs either one conversion or one inflation.
    s.budget.steps -= 1;
    // Input is 0 because the compressed bytes were counted when they were inflated.
    return StepResult{DecodeStep::consumed(0, out)};
}

}  // namespace

// Leaves the zlib stream alone, so that it carries on from the previous rectangle of the same
// kind.
StepResult begin_compressed(Step& s, Rect rect, Kind kind) {
    state::Compressed c;
    c.rect = rect;
    c.kind = kind;
    s.set_state(c);
    return DecodeStep::consumed(12, 0);
}

// Reads the 4-byte length first, then alternates between converting and inflating, one of them per
// call. Conversion has priority; more is inflated when the buffer lacks a whole unit. The
// rectangle ends once its pixels are complete, the payload is used up and the inflater gives no
// more bytes.
StepResult step_state(Step& s, state::Compressed& c) {
    DecodeScratch& sc = s.scratch;
    if (!c.data_phase) {
        if (auto stop = s.take_header(4)) return *stop;
        const std::uint32_t len = wire::be32(s.in.data());
        // Refused before any of the payload is taken.
        if (len > s.limits().max_compressed_bytes)
            return Err{ProtocolError::limit("compressed rectangle payload")};
        // The buffer is shared by all rectangles, so it starts empty here; the inflater's history
        // is kept separately and survives.
        sc.inflated_read = sc.inflated_end = 0;
        c.expanded_total = 0;
        c.compressed_left = len;
        c.data_phase = true;
        return DecodeStep::consumed(4, 0);
    }

    if (sc.inflated_end > sc.inflated_read) {
        // Catches surplus data in ZRLE, whose total size cannot be checked in advance.
        if (c.complete)
            return Err{
                ProtocolError::malformed("compressed rectangle has trailing expanded bytes")};
        if (auto r = convert_unit(s, c)) return std::move(*r);
    }

    // Inflate more.
    if (s.in.empty() && c.compressed_left > 0) return DecodeStep::need_bytes(1);
    if (s.budget.output_bytes == 0 || (c.compressed_left > 0 && s.budget.input_bytes == 0))
        return DecodeStep::budget_spent();
    const std::size_t unread = sc.inflated_end - sc.inflated_read;
    if (sc.inflated_read > 0) {
        // Moves the unread tail to the front to make room behind it; the ranges may overlap, hence
        // memmove. With read 60000 and end 65000, 5000 bytes move and end becomes 5000.
        std::memmove(sc.inflated.get(), sc.inflated.get() + sc.inflated_read, unread);
        sc.inflated_read = 0;
        sc.inflated_end = unread;
    }
    // A full buffer without one whole unit cannot be helped by more data, so waiting on would
    // never finish.
    if (unread == DecodeScratch::kInflateBytes)
        return Err{ProtocolError::limit("ZRLE tile payload")};
    // Limited to this rectangle's payload, because the input may already contain the bytes of the
    // next rectangle.
    const std::size_t in_n = static_cast<std::size_t>(
        std::min<std::uint64_t>({c.compressed_left, s.in.size(), s.budget.input_bytes}));
    // Above zero at this point: a full buffer and an empty output budget were both dealt with
    // above.
    const std::size_t out_n = static_cast<std::size_t>(std::min<std::uint64_t>(
        DecodeScratch::kInflateBytes - sc.inflated_end, s.budget.output_bytes));
    const auto p = sc.stream(stream_of(c.kind))
                       .inflate(s.in.data(), in_n, sc.inflated.get() + sc.inflated_end, out_n);
    if (p.error) return Err{ProtocolError::malformed("zlib rectangle stream")};
    if (UINT64_MAX - c.expanded_total < p.produced)
        return Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    c.expanded_total += p.produced;
    // A Zlib rectangle of 100 x 50 with 4-byte pixels may expand to 20000 bytes; one more is an
    // error. ZRLE is left out because its expected size is reported as 0.
    if (c.kind != Kind::Zrle && c.expanded_total > expected_size(c.kind, c.rect, s.pixel().bytes()))
        return Err{ProtocolError::malformed("compressed rectangle expanded length")};
    sc.inflated_end += p.produced;
    c.compressed_left -= static_cast<std::uint32_t>(p.consumed);
    if (p.consumed > 0 || p.produced > 0) {
        s.budget.input_bytes -= p.consumed;
        // The output budget pays for expanded bytes here and again for the converted pixels in
        // convert_unit.
        s.budget.output_bytes -= p.produced;
        s.budget.steps -= 1;
        return DecodeStep::consumed(p.consumed, p.produced);
    }
    // The inflater had input and room but moved nothing; repeating the same call would loop
    // without end.
    if (in_n > 0 || c.compressed_left > 0)
        return Err{ProtocolError::malformed("stalled zlib rectangle stream")};
    // Bytes and pixels were reported by the earlier steps, so both counts are 0.
    if (c.complete) return s.complete_rect(0, 0);
    // The payload and the inflater are exhausted while pixels are still missing.
    return Err{ProtocolError::malformed("truncated compressed rectangle")};
}

}  // namespace rfb_protocol::decoder::detail
