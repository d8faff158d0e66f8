/*
 * Builds ClearCodec and NSCodec byte streams from records, planes or whole pictures. The record
 * calls append to three separate buffers, and bytes() joins these behind a header with their
 * sizes, so call order matters within a buffer but not between buffers. The band encoder fills a
 * fresh writer for each picture while its own state mirrors the decoder's caches from call to
 * call. Its streams therefore have to be decoded in the order they were encoded.
 */
#include "rdp_codecs_testing/clear_writer.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace codec_test {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// 0xFF and 0xFFFF are escapes to the next wider field, so a length equal to one of them takes the
// longer form. 254 is the single byte FE, 300 becomes FF 2C 01, and 70000 becomes FF FF FF 70 11
// 01 00.
void run_length(std::vector<std::uint8_t>& out, std::uint32_t n) {
    if (n < 0xFF) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0xFFFF) {
        out.push_back(0xFF);
        put16(out, n);
    } else {
        out.push_back(0xFF);
        put16(out, 0xFFFF);
        put32(out, n);
    }
}

}  // namespace

ClearWriter& ClearWriter::run(Bgr c, std::uint32_t length) {
    residual.insert(residual.end(), {c.b, c.g, c.r});
    run_length(residual, length);
    return *this;
}

ClearWriter& ClearWriter::band(std::uint16_t x0, std::uint16_t x1, std::uint16_t y0,
                               std::uint16_t y1, Bgr bg) {
    // Both end coordinates are inclusive; the band encoder passes width - 1 and y0 + h - 1.
    put16(bands, x0);
    put16(bands, x1);
    put16(bands, y0);
    put16(bands, y1);
    bands.insert(bands.end(), {bg.b, bg.g, bg.r});
    return *this;
}

ClearWriter& ClearWriter::vbar_hit(std::uint16_t index) {
    // The top bit marks a hit in the full cache, which leaves 15 bits for the index.
    put16(bands, 0x8000u | index);
    return *this;
}

ClearWriter& ClearWriter::short_hit(std::uint16_t index, std::uint8_t y_on) {
    // Bit 14 marks a hit in the short cache, so the index has to stay below 16384; a larger one
    // would run into the marker bits.
    put16(bands, 0x4000u | index);
    bands.push_back(y_on);
    return *this;
}

ClearWriter& ClearWriter::short_miss(std::uint8_t y_on, std::span<const Bgr> pixels) {
    // y_off is the row after the last pixel. With y_on 5 and three pixels it is 8, and the word
    // 0x0805 goes out as 05 08. The mask keeps the top two bits clear, which tells a miss from the
    // hits, but it also means y_off must not exceed 63.
    const std::uint32_t y_off = y_on + static_cast<std::uint32_t>(pixels.size());
    put16(bands, (y_off & 0x3F) << 8 | y_on);
    for (const Bgr& p : pixels) bands.insert(bands.end(), {p.b, p.g, p.r});
    return *this;
}

ClearWriter& ClearWriter::subcodec(std::uint16_t x, std::uint16_t y, std::uint16_t w,
                                   std::uint16_t h, std::uint8_t codec,
                                   std::span<const std::uint8_t> data) {
    put16(subcodecs, x);
    put16(subcodecs, y);
    put16(subcodecs, w);
    put16(subcodecs, h);
    put32(subcodecs, static_cast<std::uint32_t>(data.size()));
    subcodecs.push_back(codec);
    subcodecs.insert(subcodecs.end(), data.begin(), data.end());
    return *this;
}

std::vector<std::uint8_t> ClearWriter::bytes() const {
    // The glyph bit follows from glyph_index, so callers need not set it in flags.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(flags | (glyph_index ? 0x01 : 0)),
                                  sequence};
    if (glyph_index) put16(out, *glyph_index);
    // Without the composite part the three sizes are left out as well, and records already added
    // do not reach the output.
    if (!composite) return out;
    put32(out, static_cast<std::uint32_t>(residual.size()));
    put32(out, static_cast<std::uint32_t>(bands.size()));
    put32(out, static_cast<std::uint32_t>(subcodecs.size()));
    out.insert(out.end(), residual.begin(), residual.end());
    out.insert(out.end(), bands.begin(), bands.end());
    out.insert(out.end(), subcodecs.begin(), subcodecs.end());
    return out;
}

std::vector<std::uint8_t> rlex_data(std::span<const Bgr> palette,
                                    std::span<const RlexSegment> segments) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(palette.size())};
    for (const Bgr& c : palette) out.insert(out.end(), {c.b, c.g, c.r});
    // Finds the bits needed for a palette index, at least one even for a single colour. Five
    // colours need 3 bits, so stop 4 with depth 2 packs to 4 | 2 << 3 = 0x14. A stop index outside
    // the palette could spill into the depth bits.
    unsigned bits = 1;
    while ((1u << bits) < palette.size()) ++bits;
    for (const RlexSegment& s : segments) {
        out.push_back(static_cast<std::uint8_t>(s.stop | (s.depth << bits)));
        run_length(out, s.run);
    }
    return out;
}

std::vector<std::uint8_t> nscodec_data(std::span<const std::uint8_t> luma,
                                       std::span<const std::uint8_t> orange,
                                       std::span<const std::uint8_t> green,
                                       std::span<const std::uint8_t> alpha, std::uint8_t loss,
                                       std::uint8_t subsampling) {
    std::vector<std::uint8_t> out;
    put32(out, static_cast<std::uint32_t>(luma.size()));
    put32(out, static_cast<std::uint32_t>(orange.size()));
    put32(out, static_cast<std::uint32_t>(green.size()));
    put32(out, static_cast<std::uint32_t>(alpha.size()));
    // The two zero bytes pad the header to 20 bytes: four sizes of 4 bytes, then these four.
    out.insert(out.end(), {loss, subsampling, 0, 0});
    for (auto p : {luma, orange, green, alpha}) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> nsc_rle(std::span<const std::uint8_t> plane) {
    std::vector<std::uint8_t> out;
    // A plane shorter than four bytes has an empty body and is copied unchanged by the final
    // insert.
    const std::size_t body = plane.size() >= 4 ? plane.size() - 4 : 0;
    std::size_t i = 0;
    while (i < body) {
        std::size_t n = 1;
        while (i + n < body && plane[i + n] == plane[i]) ++n;
        // Two equal bytes announce a run, and a count of the remaining ones follows. Ten equal
        // bytes have a body of six, giving v v 04 and then four raw v. Because runs are taken at
        // full length, a lone byte in the body is not followed by its equal there.
        if (n >= 2) {
            out.insert(out.end(), {plane[i], plane[i]});
            if (n - 2 < 255) {
                out.push_back(static_cast<std::uint8_t>(n - 2));
            } else {
                // 255 is the escape, and the 32-bit field after it holds the full length, not the
                // length less two. A run of 256 still fits the short form as 254; 257 is the first
                // to need this one.
                out.push_back(255);
                put32(out, static_cast<std::uint32_t>(n));
            }
        } else {
            out.push_back(plane[i]);
        }
        i += n;
    }
    out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(body), plane.end());
    return out;
}

std::vector<std::uint8_t> clear_residual_stream(const Picture& picture) {
    ClearWriter w;
    // Pixels are counted across the whole picture, so a run may continue over the end of a row.
    // Alpha is not compared.
    const std::size_t n = std::size_t{picture.width} * picture.height;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t* p = picture.bgra.data() + 4 * i;
        std::size_t len = 1;
        while (i + len < n && std::equal(p, p + 3, picture.bgra.data() + 4 * (i + len))) ++len;
        w.run({p[0], p[1], p[2]}, static_cast<std::uint32_t>(len));
        i += len;
    }
    return w.bytes();
}

// Each cache is kept in two directions: the map finds the slot of given pixels, and the vector
// tells which pixels a slot holds, so that they can be dropped from the map when the slot is
// reused.
struct ClearBandEncoder::State {
    // What the decoder's caches hold, as the encoder follows them.
    std::map<std::string, std::uint16_t> full_index;
    std::vector<std::optional<std::string>> full_at =
        std::vector<std::optional<std::string>>(32768);
    std::map<std::string, std::uint16_t> short_index;
    std::vector<std::optional<std::string>> short_at =
        std::vector<std::optional<std::string>>(16384);
    std::size_t full_cursor = 0, short_cursor = 0;
    bool first = true;
    std::uint8_t sequence = 0;  // the library's decoder wants them in order

    void store(std::map<std::string, std::uint16_t>& index,
               std::vector<std::optional<std::string>>& at, std::size_t& cursor,
               const std::string& key) {
        if (at[cursor]) {
            // If the same key was stored again in another slot, the map already names that newer
            // slot and the entry must survive.
            auto it = index.find(*at[cursor]);
            if (it != index.end() && it->second == cursor) index.erase(it);
        }
        at[cursor] = key;
        index[key] = static_cast<std::uint16_t>(cursor);
        cursor = (cursor + 1) % at.size();
    }
};

ClearBandEncoder::ClearBandEncoder() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
ClearBandEncoder::~ClearBandEncoder() = default;

std::vector<std::uint8_t> ClearBandEncoder::encode(const Picture& picture) {
    State& s = *state_;
    ClearWriter w;
    w.sequence = s.sequence++;
    if (s.first) {
        w.flags = 0x04;  // cache reset: both cursors start at 0
        s.first = false;
    }
    // A height of 120 gives bands at rows 0, 52 and 104, the last one 16 rows high.
    for (std::uint32_t y0 = 0; y0 < picture.height; y0 += 52) {
        const std::uint32_t h = std::min<std::uint32_t>(52, picture.height - y0);
        const std::uint8_t* corner = picture.at(0, y0);
        const Bgr bg{corner[0], corner[1], corner[2]};
        w.band(0, static_cast<std::uint16_t>(picture.width - 1), static_cast<std::uint16_t>(y0),
               static_cast<std::uint16_t>(y0 + h - 1), bg);
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            std::string full;
            // These starting values mean that no pixel differs from the background; if that still
            // holds after the scan, the span becomes empty at row 0.
            std::uint32_t on = h, off = 0;
            for (std::uint32_t r = 0; r < h; ++r) {
                const std::uint8_t* p = picture.at(x, y0 + r);
                full.append(reinterpret_cast<const char*>(p), 3);
                if (!(p[0] == bg.b && p[1] == bg.g && p[2] == bg.r)) {
                    on = std::min(on, r);
                    off = r + 1;
                }
            }
            // A full hit stores nothing, so neither cursor moves.
            if (auto it = s.full_index.find(full); it != s.full_index.end()) {
                w.vbar_hit(it->second);
                continue;
            }
            if (on >= off) on = off = 0;
            // The span runs from the first to the last differing row, background pixels in between
            // included. If rows 10 and 14 differ, on is 10, off is 15 and the part is 15 bytes
            // from offset 30. Its row is sent separately, so equal pixels at another height can
            // still hit.
            const std::string part = full.substr(on * 3, (off - on) * 3);
            if (auto it = s.short_index.find(part); it != s.short_index.end()) {
                w.short_hit(it->second, static_cast<std::uint8_t>(on));
            } else {
                std::vector<Bgr> px;
                for (std::size_t i = 0; i + 2 < part.size(); i += 3)
                    px.push_back({static_cast<std::uint8_t>(part[i]),
                                  static_cast<std::uint8_t>(part[i + 1]),
                                  static_cast<std::uint8_t>(part[i + 2])});
                w.short_miss(static_cast<std::uint8_t>(on), px);
                s.store(s.short_index, s.short_at, s.short_cursor, part);
            }
            // Reached after a short hit as well as a short miss: both enter the whole column in
            // the full cache, while a short hit leaves the short cursor where it was.
            s.store(s.full_index, s.full_at, s.full_cursor, full);
        }
    }
    return w.bytes();
}

}  // namespace codec_test
