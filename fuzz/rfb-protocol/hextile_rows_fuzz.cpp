// Fuzzes Hextile tile rows painted apart from the decoder both ways: the
// same bytes decoded by a sink that paints in place and by one that takes
// the measured rows (in pieces of a chosen size) and paints them with a
// hextile::Painter must give the same error, the same bytes consumed and
// the same framebuffer; a Painter given the whole rectangle's bytes at once
// must paint that framebuffer too; anything else aborts. The first bytes
// choose the pixel format, the rectangle, the piece size and the chunks the
// input arrives in; the rest is the rectangle's tiles.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "flat_pixels.hpp"
#include "pixel_formats.hpp"
#include "rfb_protocol/decoder.hpp"
#include "rfb_protocol/hextile.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::decoder;

namespace {

class Sink : public DecodeSink {
  public:
    Sink(std::uint32_t w, std::uint32_t h, std::size_t piece) : pixels(w, h), piece_(piece) {}

    VoidResult set_cursor(const std::optional<CursorImage>&) override { return {}; }
    VoidResult write_bgra(Rect r, const std::uint8_t* p, std::size_t stride) override {
        pixels.write(r, p, stride);
        return {};
    }
    VoidResult fill_bgra(Rect r, BgraWord px) override {
        pixels.fill(r, px);
        return {};
    }
    VoidResult copy_rect(Rect, std::uint16_t, std::uint16_t) override { std::abort(); }
    Result<LentRows> lend_rows(Rect r) override { return pixels.rows(r); }
    VoidResult resize(std::uint32_t, std::uint32_t) override { std::abort(); }
    VoidResult set_displays(const DisplayLayout&) override { std::abort(); }
    VoidResult set_remote_user(const RemoteUserUpdate&) override { std::abort(); }

    std::size_t hextile_rows_bytes() const override { return piece_; }
    Result<bool> defer_hextile(const hextile::TileRows& rows, Bytes bytes,
                               const types::WirePixelFormat& format) override {
        if (piece_ == 0) std::abort();
        // Whole rows from a row's top, and bytes that are all there.
        if (rows.area.width == 0 || rows.area.height == 0 || bytes.empty()) std::abort();
        const LentRows target = pixels.rows(rows.area);
        auto painted = hextile::Painter(format).paint(bytes, rows,
                                                      {target.data, target.stride, target.length});
        // The decoder hands over only rows it measured whole and valid.
        if (!painted) std::abort();
        ++deferred;
        return true;
    }

    rfb_fuzz::FlatPixels pixels;
    std::size_t deferred = 0;

  private:
    std::size_t piece_;
};

struct Outcome {
    std::optional<std::string> error;
    std::size_t consumed = 0;  // of the rectangle's bytes
    bool done = false;         // the update ended
    std::vector<std::uint8_t> fb;
    std::size_t deferred = 0;
};

Outcome decode(const types::WirePixelFormat& format, std::uint32_t w, std::uint32_t h,
               const std::vector<std::uint8_t>& stream, std::size_t header, std::size_t chunk,
               std::size_t piece, const DecodeBudget& per_call) {
    Outcome out;
    auto dec = ServerDecoder::create(format, w, h, {});
    if (!dec) std::abort();
    Sink sink(w, h, piece);
    DecodeScratch scratch(w);
    std::vector<std::uint8_t> unread;
    std::size_t fed = 0, used = 0;
    int idle = 0;
    for (int guard = 0; guard < 1'000'000; ++guard) {
        DecodeBudget budget = per_call;
        auto r = dec->step(unread, sink, scratch, budget);
        if (!r) {
            out.error = r.error().text();
            break;
        }
        if (r->kind == DecodeStep::Kind::NeedBytes) {
            if (fed == stream.size()) break;
            const std::size_t n = std::min(chunk, stream.size() - fed);
            unread.insert(unread.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                          stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
            fed += n;
            idle = 0;
            continue;
        }
        if (r->kind == DecodeStep::Kind::BudgetSpent) {
            if (++idle > 4) std::abort();  // every budget lets a tile row through
            continue;
        }
        idle = 0;
        if (r->input > unread.size()) std::abort();
        unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(r->input));
        used += r->input;
        if (r->kind == DecodeStep::Kind::Message) {
            out.done = true;
            break;
        }
    }
    out.consumed = used > header ? used - header : 0;
    out.fb = std::move(sink.pixels.bytes);
    out.deferred = sink.deferred;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const types::WirePixelFormat format = rfb_fuzz::format_for(data[0]);
    const std::uint16_t rw = static_cast<std::uint16_t>(1 + data[1] % 80);
    const std::uint16_t rh = static_cast<std::uint16_t>(1 + data[2] % 60);
    const std::uint16_t rx = data[3] % 16, ry = data[4] % 16;
    const std::size_t piece = 1 + std::size_t{data[5]} * 8;
    const std::size_t chunk = data[6] == 0 ? SIZE_MAX : data[6];
    DecodeBudget per_call = DecodeBudget::unlimited();
    // A budget that holds the largest tile (255 coloured subrectangles of
    // 32-bit pixels) but seldom a whole row: rows then go partly each way.
    constexpr std::uint64_t kLargestTile = 1 + 4 + 4 + 1 + 255 * (4 + 2);
    if (data[7] & 1) per_call = DecodeBudget{kLargestTile + (data[7] >> 1) * 16u, 1u << 20, 2};
    const std::uint32_t w = rx + rw, h = ry + rh;

    std::vector<std::uint8_t> stream = {0, 0, 0, 1};
    for (std::uint16_t v : {rx, ry, rw, rh}) {
        stream.push_back(static_cast<std::uint8_t>(v >> 8));
        stream.push_back(static_cast<std::uint8_t>(v));
    }
    stream.insert(stream.end(), {0, 0, 0, 5});
    const std::size_t header = stream.size();
    stream.insert(stream.end(), data + 8, data + size);

    const Outcome in_place = decode(format, w, h, stream, header, chunk, 0, per_call);
    const Outcome taken = decode(format, w, h, stream, header, chunk, piece, per_call);
    if (in_place.error != taken.error || in_place.consumed != taken.consumed ||
        in_place.done != taken.done || in_place.fb != taken.fb || in_place.deferred != 0)
        std::abort();

    // The whole rectangle in one piece, straight to a Painter.
    if (in_place.done) {
        std::vector<std::uint8_t> fb(std::size_t{w} * h * 4, 0);
        const hextile::TileRows rows{{rx, ry, rw, rh}, {}};
        auto painted = hextile::Painter(format).paint(
            std::span(stream).subspan(header, in_place.consumed), rows,
            {&fb[(ry * std::size_t{w} + rx) * 4], std::size_t{w} * 4,
             (std::size_t{rh} - 1) * w * 4 + std::size_t{rw} * 4});
        if (!painted || fb != in_place.fb) std::abort();
    } else if (in_place.error) {
        // Bytes with a fault: the Painter finds one too, and writes nothing
        // outside the rectangle.
        std::vector<std::uint8_t> fb(std::size_t{w} * h * 4, 0xA5);
        const hextile::TileRows rows{{rx, ry, rw, rh}, {}};
        auto painted =
            hextile::Painter(format).paint(std::span(stream).subspan(header), rows,
                                           {&fb[(ry * std::size_t{w} + rx) * 4], std::size_t{w} * 4,
                                            (std::size_t{rh} - 1) * w * 4 + std::size_t{rw} * 4});
        if (painted) std::abort();
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const bool inside = x >= rx && y >= ry;
                if (!inside && fb[(y * std::size_t{w} + x) * 4] != 0xA5) std::abort();
            }
    }
    return 0;
}
