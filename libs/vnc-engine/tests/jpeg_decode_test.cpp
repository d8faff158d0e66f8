// Tight JPEG images decoded on the connection's JPEG threads: the
// framebuffer ends byte for byte as when they are decoded in place, whatever
// overlaps them, wherever the passes end and across a resize; the window
// never sees pixels change while it reads; an image that cannot be decoded
// ends the decoding with the error it has in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "session/sink.hpp"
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
using vnc_test::make_jpeg;
using vnc_test::raw_rect;
using vnc_test::tight_jpeg_rect;
using vnc_test::update_header;

constexpr std::uint16_t kW = 128, kH = 96;

Bytes jpeg_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, unsigned seed,
                bool gray = false) {
    return tight_jpeg_rect(x, y, w, h, make_jpeg(w, h, seed, gray));
}

// Two updates. The first holds more images than the tests let be in flight
// at once.
// The second mixes images with what must wait for them: an image over an
// image in flight, Raw pixels over both, a CopyRect out of a gray image, Raw
// over a pair of overlapping images.
Bytes mixed_updates() {
    Bytes s = update_header(40);
    for (std::uint16_t n = 0; n < 40; ++n)
        append(s, jpeg_rect(static_cast<std::uint16_t>((n % 8) * 13),
                            static_cast<std::uint16_t>((n / 8) * 15), 24, 24, 7 + n, n % 5 == 0));
    append(s, update_header(9));
    append(s, jpeg_rect(0, 0, 64, 48, 1));
    append(s, jpeg_rect(32, 24, 64, 48, 2));
    append(s, raw_rect(40, 30, 8, 8, 0x11));
    append(s, jpeg_rect(0, 48, 48, 48, 3, true));
    append(s, copy_rect(80, 8, 16, 16, 8, 56));
    append(s, jpeg_rect(64, 48, 64, 48, 4));
    append(s, jpeg_rect(72, 56, 32, 32, 5));
    append(s, raw_rect(100, 70, 4, 4, 0x22));
    append(s, jpeg_rect(112, 0, 16, 16, 6));
    return s;
}

struct Surface : vnc_test::SinkSurface {
    explicit Surface(unsigned threads, std::size_t max_in_flight = 16)
        : SinkSurface(kW, kH, threads, max_in_flight) {}
};

// Decodes `stream` as the session task does: passes over `chunk` bytes at a
// time, each ending with the images that are done; an update's end waits
// for all of them. `note_input`: each step's input is noted, as the session
// does. Answers the error text, empty when none.
std::string decode(Surface& f, const Bytes& stream, std::size_t chunk, bool note_input = false) {
    auto decoder = dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{}, kW, kH, {});
    if (!decoder) return "no decoder";
    dec::DecodeScratch scratch(kW);
    Bytes pending;
    std::size_t fed = 0;
    while (fed < stream.size() || !pending.empty()) {
        const std::size_t n = std::min(chunk, stream.size() - fed);
        pending.insert(pending.end(), stream.begin() + fed, stream.begin() + fed + n);
        fed += n;
        f.sink->begin_pass();
        std::size_t used = 0;
        for (;;) {
            auto budget = dec::DecodeBudget::unlimited();
            if (note_input) f.sink->note_step_input(pending.size() - used);
            auto step = decoder->step(std::span(pending).subspan(used), *f.sink, scratch, budget);
            f.sink->end_step();
            if (!step) return step.error().text();
            if (step->kind == dec::DecodeStep::Kind::NeedBytes) break;
            used += step->input;
            if (step->message && std::holds_alternative<dec::UpdateDone>(*step->message))
                if (auto s = f.sink->settle_decoding(); !s) return s.error().text();
            if (used == pending.size() && !decoder->can_progress_without_input()) break;
        }
        pending.erase(pending.begin(), pending.begin() + used);
        if (auto c = f.sink->collect_decoded(); !c) return c.error().text();
        f.sink->end_pass();
        if (n == 0 && !pending.empty()) return "stream ends inside a message";
    }
    return {};
}

TEST(JpegThreads, TheFramebufferEndsAsWhenDecodedInPlace) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    const Bytes stream = mixed_updates();
    Surface in_place(0);
    ASSERT_EQ(decode(in_place, stream, stream.size()), "");
    EXPECT_EQ(in_place.finished.load(), 0);
    const Bytes expected = in_place.pixels();

    struct Case {
        unsigned threads;
        std::size_t chunk;
    };
    for (const Case c : {Case{1, stream.size()}, Case{3, stream.size()}, Case{3, 1500}, Case{4, 97},
                         Case{2, 4096}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", chunk " + std::to_string(c.chunk));
        for (int round = 0; round < 3; ++round) {
            Surface threaded(c.threads);
            ASSERT_EQ(decode(threaded, stream, c.chunk), "");
            EXPECT_FALSE(threaded.sink->decoding_in_flight());
            // Each image went to a thread; the threads said they were done
            // at least once (their last word may still be on its way), and
            // not for every image when they had several at a time.
            EXPECT_EQ(threaded.sink->images_handed_off(), 46u);
            for (int i = 0; i < 5000 && threaded.finished.load() < 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GE(threaded.finished.load(), 1);
            EXPECT_LE(threaded.finished.load(), 46);
            EXPECT_TRUE(threaded.pixels() == expected) << "round " << round;
            // Every image's damage was published.
            const auto published = threaded.mailbox->drain();
            EXPECT_GT(published.damage_count, 0u);
        }
    }
}

// Images smaller than the hand-off size are decoded in place, between the
// larger ones the threads decode, and the framebuffer ends the same.
TEST(JpegThreads, SmallImagesAreDecodedInPlaceAmongHandedOffOnes) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    const Bytes stream = mixed_updates();
    Surface in_place(0);
    ASSERT_EQ(decode(in_place, stream, stream.size()), "");
    // The 24x24 and 16x16 images stay (41 of them), 32x32 and larger go.
    Surface mixed(3);
    mixed.sink->hand_off_images_from(1000);
    ASSERT_EQ(decode(mixed, stream, 1500), "");
    EXPECT_EQ(mixed.sink->images_handed_off(), 5u);
    EXPECT_TRUE(mixed.pixels() == in_place.pixels());
}

// An image goes to a thread only when as much again waits behind it: of
// four like images that came at once the last is decoded in place; of four
// that came one at a time, each.
TEST(JpegThreads, AnImageWithLittleBehindItIsDecodedInPlace) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    const Bytes image = make_jpeg(64, 48, 9);
    Bytes stream = update_header(4);
    for (std::uint16_t n = 0; n < 4; ++n)
        append(stream, tight_jpeg_rect(static_cast<std::uint16_t>((n % 2) * 64),
                                       static_cast<std::uint16_t>((n / 2) * 48), 64, 48, image));
    Surface in_place(0);
    ASSERT_EQ(decode(in_place, stream, stream.size()), "");
    const std::size_t per_image = (stream.size() - update_header(4).size()) / 4;
    struct Case {
        std::size_t chunk;
        std::uint64_t handed_off;
    };
    for (const Case c : {Case{stream.size(), 3}, Case{per_image, 0}}) {
        Surface threaded(2);
        ASSERT_EQ(decode(threaded, stream, c.chunk, true), "");
        EXPECT_EQ(threaded.sink->images_handed_off(), c.handed_off) << "chunk " << c.chunk;
        EXPECT_TRUE(threaded.pixels() == in_place.pixels()) << "chunk " << c.chunk;
    }
}

TEST(JpegThreads, AnImageThatCannotBeDecodedFailsAsInPlace) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    Bytes stream = update_header(3);
    append(stream, jpeg_rect(0, 0, 32, 32, 1));
    append(stream, tight_jpeg_rect(32, 0, 32, 32, vnc_test::undecodable(make_jpeg(32, 32, 2))));
    append(stream, jpeg_rect(64, 0, 32, 32, 3));
    Surface in_place(0);
    const std::string error = decode(in_place, stream, stream.size());
    ASSERT_NE(error, "");
    for (std::size_t chunk : {stream.size(), std::size_t{200}}) {
        Surface threaded(3);
        EXPECT_EQ(decode(threaded, stream, chunk), error) << "chunk " << chunk;
    }
    // A header that fails is found before the image leaves the stream, as
    // in place.
    Bytes wrong = update_header(1);
    append(wrong, tight_jpeg_rect(0, 0, 16, 16, make_jpeg(16, 8, 4)));
    Surface threaded(3);
    EXPECT_EQ(decode(threaded, wrong, wrong.size()), "malformed Tight JPEG dimensions encoding");
    EXPECT_FALSE(threaded.sink->decoding_in_flight());
}

// Images in flight when the host resizes are decoded (and their faults
// found) before the storage goes; the images after it land in the new one.
TEST(JpegThreads, AResizeWaitsForTheImagesBeforeIt) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    Bytes stream = update_header(6);
    append(stream, jpeg_rect(0, 0, 64, 48, 1));
    append(stream, jpeg_rect(64, 48, 64, 48, 2));
    append(stream, desktop_size(kW, kH / 2));
    append(stream, jpeg_rect(0, 0, 64, 48, 3));
    append(stream, jpeg_rect(64, 0, 64, 48, 4));
    append(stream, raw_rect(60, 40, 8, 8, 0x33));
    Surface in_place(0);
    ASSERT_EQ(decode(in_place, stream, stream.size()), "");
    const Bytes expected = in_place.pixels();
    ASSERT_EQ(expected.size(), std::size_t{kW} * (kH / 2) * 4);
    for (std::size_t chunk : {stream.size(), std::size_t{700}}) {
        Surface threaded(2);
        ASSERT_EQ(decode(threaded, stream, chunk), "");
        EXPECT_TRUE(threaded.pixels() == expected) << "chunk " << chunk;
        const auto published = threaded.mailbox->drain();
        ASSERT_TRUE(published.resize.has_value());
        EXPECT_EQ(published.resize->height, kH / 2u);
    }
    // An image before the resize that cannot be decoded fails there.
    Bytes failing = update_header(3);
    append(failing, tight_jpeg_rect(0, 0, 32, 32, vnc_test::undecodable(make_jpeg(32, 32, 5))));
    append(failing, desktop_size(kW, kH / 2));
    append(failing, jpeg_rect(0, 0, 32, 32, 6));
    Surface failing_in_place(0);
    const std::string error = decode(failing_in_place, failing, failing.size());
    ASSERT_NE(error, "");
    Surface threaded(2);
    EXPECT_EQ(decode(threaded, failing, failing.size()), error);
    EXPECT_EQ(threaded.shared->read()->height(), kH);
}

// The window copies damage out under the read side of the lock while the
// threads decode: what it reads stays still until it lets go.
TEST(JpegThreads, TheWindowNeverSeesPixelsChangeWhileItReads) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    Bytes stream;
    for (int update = 0; update < 6; ++update) {
        append(stream, update_header(16));
        for (std::uint16_t n = 0; n < 16; ++n)
            append(stream, jpeg_rect(static_cast<std::uint16_t>((n % 4) * 32),
                                     static_cast<std::uint16_t>((n / 4) * 24), 32, 24,
                                     static_cast<unsigned>(update * 16 + n)));
    }
    Surface f(4);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, changed{0};
    std::thread window([&] {
        while (!stop.load()) {
            {
                auto fb = f.shared->read();
                const auto pixels = fb->pixels();
                const Bytes first(pixels.begin(), pixels.end());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                if (!std::equal(first.begin(), first.end(), pixels.begin())) ++changed;
                ++reads;
            }
            // A window reads once a frame, not all the time.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 5000 && reads.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Until the window has read a few times while images were decoded.
    const std::size_t chunks[] = {4000, 900, stream.size()};
    for (int round = 0; round < 60 && reads.load() < 30; ++round)
        ASSERT_EQ(decode(f, stream, chunks[round % 3]), "");
    stop = true;
    window.join();
    EXPECT_GE(reads.load(), 30);
    EXPECT_EQ(changed.load(), 0);
}

// A connection that ends inside an update, with images in flight and more
// queued than the threads take, goes without waiting for the update's end:
// the images not begun are dropped and the threads joined.
TEST(JpegThreads, TeardownWithImagesInFlightJoinsTheThreads) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    Bytes stream = update_header(30);
    for (std::uint16_t n = 0; n < 20; ++n) append(stream, jpeg_rect(0, 0, kW, kH, n));
    for (int round = 0; round < 3; ++round) {
        Surface f(3);
        ASSERT_EQ(decode(f, stream, stream.size()), "");
        f.sink.reset();
        EXPECT_LE(f.finished.load(), 20);
    }
}

}  // namespace
