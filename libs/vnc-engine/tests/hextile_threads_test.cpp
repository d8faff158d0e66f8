// Hextile tile rows painted on the connection's threads: the framebuffer
// and every publication of every pass are byte for byte those of painting in
// place, whatever overlaps the rows, wherever the passes end, across a
// resize; a fault in the middle of a rectangle ends the decoding with its
// error and leaves the pixels painting in place leaves; a connection that
// ends with rows in flight paints them before its threads go; tile rows and
// Tight JPEG images on the same threads keep the order of the rectangles.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "session/sink.hpp"
#include "vnc_engine_testing/hextile_stream.hpp"
#include "vnc_engine_testing/sink_surface.hpp"
#include "vnc_engine_testing/tight_jpeg.hpp"
#include "vnc_engine_testing/update_bytes.hpp"

namespace {

using namespace vnc_engine::session;
namespace dec = rfb_protocol::decoder;
using Bytes = std::vector<std::uint8_t>;
using vnc_test::append;
using vnc_test::copy_rect;
using vnc_test::desktop_size;
using vnc_test::hextile_rect;
using vnc_test::raw_rect;
using vnc_test::update_header;

constexpr std::uint16_t kW = 200, kH = 120;

// Three updates. The first is strips as Xvnc sends them, more than one job
// holds. The second mixes them with what must wait for them: a rectangle
// over one in flight, Raw pixels over two, a CopyRect out of one and one
// onto one, Hextile over the CopyRect's source. The third is the whole
// screen in one rectangle, which the threads share.
Bytes mixed_updates() {
    Bytes s = update_header(8);
    for (std::uint16_t n = 0; n < 8; ++n)
        append(s, hextile_rect(0, static_cast<std::uint16_t>(n * 15), kW, 15, 100 + n));
    append(s, update_header(8));
    append(s, hextile_rect(0, 0, 120, 70, 1));
    append(s, hextile_rect(40, 30, 100, 60, 2));
    append(s, raw_rect(110, 20, 20, 30, 0x11));
    append(s, copy_rect(150, 0, 40, 40, 20, 10));
    append(s, hextile_rect(130, 60, 70, 60, 3));
    append(s, copy_rect(0, 90, 50, 30, 150, 70));
    append(s, hextile_rect(10, 5, 33, 17, 4));
    append(s, raw_rect(0, 100, 5, 5, 0x22));
    append(s, update_header(1));
    append(s, hextile_rect(0, 0, kW, kH, 5));
    return s;
}

struct Surface : vnc_test::SinkSurface {
    explicit Surface(unsigned threads, std::size_t max_in_flight = 16)
        : SinkSurface(kW, kH, threads, max_in_flight) {}
};

// What the mailbox held after a pass.
std::string published(framebuffer::SurfaceMailbox& mailbox) {
    const auto p = mailbox.drain();
    std::string out = "generation " + std::to_string(p.generation);
    if (p.resize)
        out +=
            " resize " + std::to_string(p.resize->width) + "x" + std::to_string(p.resize->height);
    for (const auto& r : p.damage_rects())
        out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
               std::to_string(r.width) + "x" + std::to_string(r.height);
    if (p.full) out += " full";
    if (p.in_progress) out += " in progress";
    if (p.completed) out += " completed";
    return out;
}

// FNV-1a of the framebuffer's pixels.
std::uint64_t picture(const Surface& f) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : f.pixels()) h = (h ^ b) * 1099511628211ull;
    return h;
}

struct Decoded {
    std::string error;                      // empty when none
    std::vector<std::string> publications;  // one a pass
    std::vector<std::uint64_t> pictures;    // the framebuffer after each pass
};

// Decodes `stream` as the session task does: passes over `chunk` bytes at a
// time (one ends at an update's end), each ending with the jobs in; an
// update's end waits for all of them. A fault ends the decoding at once.
Decoded decode(Surface& f, const Bytes& stream, std::size_t chunk) {
    Decoded out;
    auto decoder = dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{}, kW, kH, {});
    if (!decoder) return {"no decoder", {}, {}};
    dec::DecodeScratch scratch(kW);
    Bytes pending;
    std::size_t fed = 0;
    while (fed < stream.size() || !pending.empty()) {
        const std::size_t n = std::min(chunk, stream.size() - fed);
        pending.insert(pending.end(), stream.begin() + fed, stream.begin() + fed + n);
        fed += n;
        std::size_t used = 0;
        bool more = true;
        while (more) {
            f.sink->begin_pass();
            more = false;
            for (;;) {
                auto budget = dec::DecodeBudget::unlimited();
                auto step =
                    decoder->step(std::span(pending).subspan(used), *f.sink, scratch, budget);
                f.sink->end_step();
                if (!step) {
                    out.error = step.error().text();
                    return out;
                }
                if (step->kind == dec::DecodeStep::Kind::NeedBytes) break;
                used += step->input;
                if (step->message && std::holds_alternative<dec::UpdateDone>(*step->message)) {
                    if (auto s = f.sink->settle_decoding(); !s)
                        return {s.error().text(), out.publications, out.pictures};
                    f.sink->update_done();
                    more = true;
                    break;
                }
                if (used == pending.size() && !decoder->can_progress_without_input()) break;
            }
            if (auto c = f.sink->collect_decoded(); !c)
                return {c.error().text(), out.publications, out.pictures};
            f.sink->end_pass();
            out.publications.push_back(published(*f.mailbox));
            out.pictures.push_back(picture(f));
        }
        pending.erase(pending.begin(), pending.begin() + used);
        if (n == 0 && !pending.empty())
            return {"stream ends inside a message", out.publications, out.pictures};
    }
    return out;
}

TEST(HextileThreads, PixelsAndPublicationsAreThoseOfPaintingInPlace) {
    const Bytes stream = mixed_updates();
    struct Case {
        unsigned threads;
        std::size_t chunk;
        std::size_t max_in_flight;
    };
    for (const Case c : {Case{1, stream.size(), 16}, Case{4, stream.size(), 16}, Case{3, 1500, 16},
                         Case{4, 97, 16}, Case{2, 20000, 2}, Case{4, stream.size(), 1}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", chunk " + std::to_string(c.chunk) +
                     ", in flight " + std::to_string(c.max_in_flight));
        Surface in_place(0);
        const Decoded expected = decode(in_place, stream, c.chunk);
        ASSERT_EQ(expected.error, "");
        for (int round = 0; round < 3; ++round) {
            Surface threaded(c.threads, c.max_in_flight);
            const Decoded got = decode(threaded, stream, c.chunk);
            ASSERT_EQ(got.error, "");
            EXPECT_FALSE(threaded.sink->decoding_in_flight());
            EXPECT_TRUE(threaded.pixels() == in_place.pixels()) << "round " << round;
            EXPECT_EQ(got.publications, expected.publications) << "round " << round;
            EXPECT_EQ(got.pictures, expected.pictures) << "round " << round;
        }
    }
}

// The rows before a resize are painted into the old storage before it goes;
// the rectangles after it land in the new one.
TEST(HextileThreads, AResizeWaitsForTheRowsBeforeIt) {
    Bytes stream = update_header(5);
    append(stream, hextile_rect(0, 0, kW, 60, 1));
    append(stream, hextile_rect(0, 60, kW, 60, 2));
    append(stream, desktop_size(kW, kH / 2));
    append(stream, hextile_rect(0, 0, 150, 60, 3));
    append(stream, hextile_rect(100, 10, 100, 30, 4));
    for (std::size_t chunk : {stream.size(), std::size_t{900}}) {
        Surface in_place(0);
        const Decoded expected = decode(in_place, stream, chunk);
        ASSERT_EQ(expected.error, "");
        ASSERT_EQ(in_place.pixels().size(), std::size_t{kW} * (kH / 2) * 4);
        Surface threaded(3);
        const Decoded got = decode(threaded, stream, chunk);
        ASSERT_EQ(got.error, "");
        EXPECT_TRUE(threaded.pixels() == in_place.pixels()) << "chunk " << chunk;
        EXPECT_EQ(got.publications, expected.publications) << "chunk " << chunk;
        EXPECT_EQ(got.pictures, expected.pictures) << "chunk " << chunk;
    }
}

// A subrectangle that passes its tile's edge in the middle of a rectangle,
// after rows and rectangles the threads took: the same error, and once the
// connection's sink is gone, the pixels painting in place left (the rows
// before the fault and the tiles before it in its row).
TEST(HextileThreads, AFaultMidRectangleEndsAsInPlace) {
    Bytes stream = update_header(4);
    append(stream, hextile_rect(0, 0, kW, 40, 1));
    append(stream, hextile_rect(0, 40, kW, 40, 2));
    // Tile row 2 of 3, its sixth tile.
    const int fault = 13 * 2 + 5;
    append(stream, hextile_rect(0, 80, kW, 40, 3, fault));
    append(stream, hextile_rect(0, 0, kW, 40, 4));
    for (std::size_t chunk : {stream.size(), std::size_t{700}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Surface in_place(0);
        const Decoded expected = decode(in_place, stream, chunk);
        ASSERT_EQ(expected.error, "malformed Hextile subrectangle encoding");
        for (unsigned threads : {1u, 4u}) {
            Surface threaded(threads);
            const Decoded got = decode(threaded, stream, chunk);
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.publications, expected.publications);
            threaded.sink.reset();
            EXPECT_TRUE(threaded.pixels() == in_place.pixels()) << "threads " << threads;
        }
    }
}

// Images and tile rows share the threads: each waits for the other where
// they overlap (an image over rows in flight, rows over an image in flight,
// a CopyRect out of both), so the framebuffer ends as in place.
TEST(HextileThreads, ImagesAndTileRowsKeepTheirOrder) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    const auto jpeg = [](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                         unsigned seed) {
        return vnc_test::tight_jpeg_rect(x, y, w, h, vnc_test::make_jpeg(w, h, seed));
    };
    Bytes stream = update_header(6);
    append(stream, jpeg(0, 0, 64, 48, 1));
    append(stream, hextile_rect(32, 16, 100, 50, 2));
    append(stream, jpeg(96, 40, 64, 48, 3));
    append(stream, hextile_rect(0, 60, kW, 60, 4));
    append(stream, copy_rect(150, 90, 40, 30, 100, 50));
    append(stream, jpeg(8, 70, 48, 40, 5));
    append(stream, update_header(3));
    append(stream, hextile_rect(0, 0, kW, kH, 6));
    append(stream, jpeg(40, 20, 120, 80, 7));
    append(stream, hextile_rect(60, 30, 30, 30, 8));
    for (std::size_t chunk : {stream.size(), std::size_t{700}}) {
        Surface in_place(0);
        ASSERT_EQ(decode(in_place, stream, chunk).error, "");
        for (unsigned threads : {1u, 4u}) {
            for (int round = 0; round < 3; ++round) {
                Surface threaded(threads);
                const Decoded got = decode(threaded, stream, chunk);
                ASSERT_EQ(got.error, "");
                EXPECT_TRUE(threaded.pixels() == in_place.pixels())
                    << "chunk " << chunk << ", threads " << threads << ", round " << round;
            }
        }
    }
}

// A connection that ends inside an update, with rows painted, queued and
// still gathering: its sink goes without the update's end, and the rows it
// took are in the framebuffer as painting in place leaves them.
TEST(HextileThreads, TeardownWithRowsInFlightPaintsThemFirst) {
    Bytes stream = update_header(40);
    for (unsigned n = 0; n < 12; ++n) append(stream, hextile_rect(0, 0, kW, kH, 10 + n));
    for (unsigned n = 0; n < 3; ++n)
        append(stream, hextile_rect(0, static_cast<std::uint16_t>(n * 40), kW, 40, 30 + n));
    Surface in_place(0);
    ASSERT_EQ(decode(in_place, stream, stream.size()).error, "");
    for (int round = 0; round < 5; ++round) {
        Surface threaded(3, 64);
        auto decoder =
            dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{}, kW, kH, {});
        ASSERT_TRUE(decoder);
        dec::DecodeScratch scratch(kW);
        std::size_t used = 0;
        threaded.sink->begin_pass();
        while (used < stream.size()) {
            auto budget = dec::DecodeBudget::unlimited();
            auto step =
                decoder->step(std::span(stream).subspan(used), *threaded.sink, scratch, budget);
            threaded.sink->end_step();
            ASSERT_TRUE(step);
            if (step->kind == dec::DecodeStep::Kind::NeedBytes) break;
            used += step->input;
        }
        EXPECT_TRUE(threaded.sink->decoding_in_flight());
        threaded.sink.reset();
        EXPECT_TRUE(threaded.pixels() == in_place.pixels()) << "round " << round;
    }
}

}  // namespace
