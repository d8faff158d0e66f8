// The Graphics Pipeline channel against a compositor that writes down its
// calls: the capability advertisement, the surface and cache tables under
// the memory ceiling, clipping, frames and their acknowledgements (a
// compositor backlog holds them back without failing the channel), the
// codecs' routing and the channel's errors.

#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "egfx/pipeline.hpp"
#include "link/bitmap_codecs.hpp"
#include "logging/capture.hpp"
#include "rdp_engine_testing/recording_compositor.hpp"
#include "test_support/process.hpp"

namespace {

using namespace rdp_engine::egfx;
using rdp_engine::CompositorHolder;
using rdp_engine::compositor::Backlog;
using rdp_engine::compositor::CompositorError;
using rdp_engine::compositor::TooLarge;
using rdp_engine::compositor::Unavailable;
using rdp_test::RecordingCompositor;
using Calls = std::vector<std::string>;

// The log target the captures filter on; an event logged under another target would not be found
// by these tests.
constexpr const char* kTarget = "rdp_engine::egfx";

// Runs a pipeline on channel 1 over a recording compositor. The holder owns the compositor and rec
// only points at it, so rec is good for as long as the holder keeps that compositor. A test sends
// PDUs with ok or send, then compares calls() with the compositor calls it expects.
struct Harness {
    std::shared_ptr<CompositorHolder> holder = std::make_shared<CompositorHolder>();
    RecordingCompositor* rec = nullptr;
    std::unique_ptr<GraphicsPipeline> pipeline;

    explicit Harness(bool avc = false, std::unique_ptr<SurfaceCodecs> codecs = nullptr) {
        auto c = std::make_unique<RecordingCompositor>();
        c->avc = avc;
        rec = c.get();
        holder->compositor = std::move(c);
        pipeline =
            std::make_unique<GraphicsPipeline>(holder, nullptr, std::move(codecs), std::nullopt,
                                               rdp_engine::link::graphics_planar_codec());
        // The channel id has to match the one send passes to process. What start returns is
        // dropped here, as the advertisement has its own test.
        pipeline->start(1);
        rec->calls.clear();
    }

    // Puts the ZGFX wrapper for a single uncompressed segment, 0xE0 and 0x04, before the encoded
    // PDUs. The PDUs then stand in the message as plain bytes, so no compressor is needed and
    // several commands can share one message.
    static Bytes message(const std::vector<Pdu>& pdus) {
        Bytes m{0xE0, 0x04};
        for (const auto& p : pdus) encode_pdu(p, m);
        return m;
    }
    // Gives back what the client would send in reply, or the error that ended the message.
    runtime::Result<std::vector<Bytes>, PduError> send(const std::vector<Pdu>& pdus) {
        return pipeline->process(1, message(pdus));
    }
    // Sends and expects success.
    std::vector<Bytes> ok(const std::vector<Pdu>& pdus) {
        // An EXPECT is used because an ASSERT cannot return from a function that has a result.
        // After a failure the test goes on with an empty reply list.
        auto r = send(pdus);
        EXPECT_TRUE(r.is_ok()) << r.error().text();
        return r ? *r : std::vector<Bytes>{};
    }
    // Hands over the calls recorded since the last time and empties the list, so each comparison
    // sees only its own step. A bare h.calls() in a test throws away the calls of its setup. The
    // clear is needed because a moved-from vector has no guaranteed content.
    Calls calls() {
        Calls c = std::move(rec->calls);
        rec->calls.clear();
        return c;
    }
};

pdu::CreateSurface create(std::uint16_t id, std::uint16_t w, std::uint16_t h) {
    return {id, w, h, 0x20};
}

// The fields are the backlog depth the compositor reported, the frame's id and the number of
// frames decoded up to that frame.
Bytes ack(std::uint32_t depth, std::uint32_t frame, std::uint32_t total) {
    return encode_pdu(Pdu{pdu::FrameAcknowledge{depth, frame, total}});
}

// The version 8 set is offered in both cases; 8.1 and 10 join it only when the compositor can take
// AVC. The comparison is byte for byte, so the order of the sets counts too, and it shows that
// client messages leave as bare PDUs without the ZGFX wrapper.
TEST(EgfxPipeline, AdvertisesV8AloneOrWithAvcTheAvcVersions) {
    for (bool avc : {false, true}) {
        SCOPED_TRACE(avc);
        auto holder = std::make_shared<CompositorHolder>();
        auto c = std::make_unique<RecordingCompositor>();
        c->avc = avc;
        holder->compositor = std::move(c);
        GraphicsPipeline pipeline(holder);
        const auto sent = pipeline.start(3);
        ASSERT_EQ(sent.size(), 1u);
        pdu::CapabilitiesAdvertise expected;
        expected.caps_sets.push_back(CapabilitySet{capversion::V8, {0x02, 0, 0, 0}});
        if (avc) {
            expected.caps_sets.push_back(CapabilitySet{capversion::V81, {0x12, 0, 0, 0}});
            expected.caps_sets.push_back(CapabilitySet{capversion::V10, {0, 0, 0, 0}});
        }
        EXPECT_EQ(sent[0], encode_pdu(Pdu{expected}));
    }
}

// Covers two ways for an id to be unusable: surface 1 was never created, and surface 2 was refused
// by the compositor. Both must behave the same for every drawing command.
TEST(EgfxPipeline, CommandsOnUnknownOrRefusedSurfacesReachNoCompositor) {
    logging::testing::Capture capture;
    Harness h;
    h.rec->create_error = CompositorError{Unavailable{"no texture"}};
    h.ok({create(2, 10, 10)});
    EXPECT_EQ(h.calls(), (Calls{"create_surface 2 10x10"}));
    EXPECT_TRUE(
        capture.contains(logging::Level::Warn, kTarget, "surface refused by the compositor"));
    EXPECT_EQ(h.pipeline->bytes_allocated(), 0u);

    // Four pixels of four bytes, the full size of the 2x2 rectangle, so the data gives no other
    // reason to drop the command.
    const Bytes pixels(16, 0x11);
    for (std::uint16_t id : {1, 2}) {
        SCOPED_TRACE(id);
        capture.clear();
        h.ok({pdu::MapSurfaceToOutput{id, 0, 0, 0},
              pdu::WireToSurface1{id, codec::Uncompressed, 0x20, Rect16{0, 0, 2, 2}, pixels},
              pdu::SolidFill{id, {}, {Rect16{0, 0, 1, 1}}},
              pdu::SurfaceToSurface{id, id, Rect16{0, 0, 1, 1}, {Point16{1, 1}}},
              pdu::SurfaceToCache{id, 0, 5, Rect16{0, 0, 1, 1}}});
        EXPECT_TRUE(h.calls().empty());
        // One warning for each of the five commands. SurfaceToSurface names the bad id as source
        // and as target but is still reported once.
        EXPECT_EQ(capture.count(kTarget, "command on an unknown surface"), 5u);
        EXPECT_EQ(capture.find(kTarget, "command on an unknown surface")->field("id"),
                  std::to_string(id));
    }
    // Deleting the refused surface gives nothing back and calls nothing.
    h.ok({pdu::DeleteSurface{2}});
    EXPECT_TRUE(h.calls().empty());
    EXPECT_TRUE(h.pipeline->surfaces().empty());
    // The first DeleteSurface removed the refused entry from the table, so this second one meets
    // an unknown id. That is worth only a debug line.
    h.ok({pdu::DeleteSurface{2}});
    EXPECT_TRUE(
        capture.contains(logging::Level::Debug, kTarget, "DeleteSurface for an unknown surface"));
}

// Surfaces and cache tiles draw on one budget, counted at four bytes per pixel. The steps below
// depend on each other: each starts from the bytes the previous one left allocated.
TEST(EgfxPipeline, SurfacesLiveUnderOneMemoryCeiling) {
    logging::testing::Capture capture;
    Harness h;
    // 8192 x 8192 takes the whole ceiling.
    h.ok({create(1, 8192, 8192)});
    // 8192 x 8192 x 4 is 0x10000000 bytes, which is allowed, so the ceiling itself still fits.
    EXPECT_EQ(h.pipeline->bytes_allocated(), 0x10000000u);
    h.ok({create(2, 1, 1)});
    // Even four more bytes are too many. The surface stays in the table, marked as refused, so
    // that later commands on it are recognised, and the compositor is never asked to create it.
    EXPECT_TRUE(h.pipeline->surfaces().at(2).refused);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "surface refused: the session's memory ceiling"));
    EXPECT_EQ(h.calls(), (Calls{"create_surface 1 8192x8192"}));

    // A new surface of an existing id replaces it: the old one goes first.
    h.ok({create(1, 100, 50)});
    // The old surface must give its bytes back before the new one is checked: with the ceiling
    // full, the 20000 bytes of the 100x50 surface would otherwise be refused.
    EXPECT_EQ(h.calls(), (Calls{"delete_surface 1", "create_surface 1 100x50"}));
    EXPECT_EQ(h.pipeline->bytes_allocated(), 100u * 50 * 4);

    // An empty size changes nothing, not even the surface of that id.
    h.ok({create(1, 0, 10)});
    EXPECT_TRUE(h.calls().empty());
    EXPECT_EQ(h.pipeline->surfaces().at(1).width, 100);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "CreateSurface with an empty size ignored"));

    // Cache tiles count too; a tile over the ceiling leaves the slot empty.
    h.ok({create(3, 8100, 8100), pdu::SurfaceToCache{3, 0, 7, Rect16{0, 0, 1000, 1000}},
          pdu::SurfaceToCache{3, 0, 8, Rect16{0, 0, 1000, 1000}}});
    // Surface 1, surface 3 and the first tile come to 266,460,000 bytes. A second tile of
    // 4,000,000 would pass the ceiling of 268,435,456. Its slot is evicted in the compositor as
    // well, so both sides agree that slot 8 holds nothing.
    EXPECT_EQ(h.calls(), (Calls{"create_surface 3 8100x8100", "surface_to_cache 3 0,0-1000,1000 7",
                                "evict_cache_entry 8"}));
    EXPECT_TRUE(h.pipeline->cache().count(7));
    EXPECT_FALSE(h.pipeline->cache().count(8));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "cache tile refused: the session's memory ceiling"));
    EXPECT_EQ(h.pipeline->bytes_allocated(), (100u * 50 + 8100u * 8100 + 1000u * 1000) * 4);

    // Eviction and deletion give their bytes back.
    h.ok({pdu::EvictCacheEntry{7}, pdu::DeleteSurface{3}, pdu::DeleteSurface{1}});
    EXPECT_EQ(h.calls(), (Calls{"evict_cache_entry 7", "delete_surface 3", "delete_surface 1"}));
    // The total reaches 0 although refused surface 2 is still in the table, because a refused
    // surface is never charged.
    EXPECT_EQ(h.pipeline->bytes_allocated(), 0u);
}

// Two limits apply besides zero sides. A width of 32767 is refused even at height 1, and the area
// may not pass 8192 x 8192, or 67,108,864 pixels: 32766x2048 is 67,104,768 and fits, while
// 8193x8192 is 67,117,056 and does not.
TEST(EgfxPipeline, ResetGraphicsSizes) {
    struct Case {
        std::uint32_t width, height;
        bool accepted;
    };
    for (const auto& c :
         {Case{32766, 2048, true}, Case{1, 1, true}, Case{32767, 1, false}, Case{0, 600, false},
          Case{600, 0, false}, Case{8193, 8192, false}, Case{8192, 8192, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A new pipeline for each case, so that neither the recorded calls nor the output size in
        // the tallies carry over.
        Harness h;
        auto r = h.send({pdu::ResetGraphics{c.width, c.height, {}}});
        ASSERT_EQ(r.is_ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(h.calls(),
                      (Calls{"reset " + std::to_string(c.width) + "x" + std::to_string(c.height)}));
            EXPECT_EQ(h.pipeline->take_tallies().output_size, (std::pair{c.width, c.height}));
        } else {
            EXPECT_EQ(r.error().text(),
                      "ResetGraphics: the output size is outside what this client holds");
            EXPECT_TRUE(h.calls().empty());
            // A refused size must not show up in the tallies, as the output did not change.
            EXPECT_FALSE(h.pipeline->take_tallies().output_size);
        }
    }
}

// Surface ids end with a reset, while cache slots live on and can be drawn onto surfaces created
// after it.
TEST(EgfxPipeline, ResetGraphicsForgetsSurfacesButKeepsTheCache) {
    Harness h;
    h.ok({create(1, 64, 64), pdu::SurfaceToCache{1, 0, 3, Rect16{0, 0, 16, 16}}});
    h.calls();
    h.ok({pdu::ResetGraphics{640, 480, {}}, create(2, 64, 64),
          pdu::CacheToSurface{3, 2, {Point16{4, 4}}}, pdu::CacheToSurface{3, 1, {Point16{4, 4}}}});
    // Surface 1 gets no delete_surface of its own; the compositor sees only the reset. The copy to
    // surface 2 is carried out, the one to the forgotten surface 1 is not.
    EXPECT_EQ(h.calls(), (Calls{"reset 640x480", "create_surface 2 64x64",
                                "cache_to_surface 3 2 0,0-16,16@4,4"}));
    // Surface 1's bytes were given back and the tile's kept: 4096 pixels for surface 2 plus 256
    // for the tile, times four.
    EXPECT_EQ(h.pipeline->bytes_allocated(), (64u * 64 + 16 * 16) * 4);

    // The compositor refusing the size fails the message.
    h.rec->reset_error = CompositorError{TooLarge{640, 480}};
    auto r = h.send({pdu::ResetGraphics{640, 480, {}}});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(),
              "ResetGraphics: the compositor refused the output: a 640x480 texture is more than "
              "the GPU holds");
}

// Surface 1 is 100x50 and surface 2 is 30x20. Rectangles are cut to the surface, empty results are
// left out, and a command with nothing left makes no compositor call at all.
TEST(EgfxPipeline, CommandsAreClippedToTheirSurfaces) {
    Harness h;
    h.ok({create(1, 100, 50), create(2, 30, 20),
          pdu::SurfaceToCache{1, 0, 4, Rect16{90, 40, 200, 200}}});
    h.calls();
    h.ok({
        pdu::SolidFill{1,
                       Color32{0x10, 0x20, 0x30, 0x00},
                       {Rect16{0, 0, 10, 10}, Rect16{95, 45, 120, 60}, Rect16{100, 0, 110, 10},
                        Rect16{5, 5, 5, 9}}},
        pdu::SolidFill{1, Color32{}, {Rect16{100, 0, 110, 10}}},
        pdu::SurfaceToSurface{
            1, 2, Rect16{90, 0, 120, 10}, {Point16{0, 0}, Point16{25, 15}, Point16{30, 0}}},
        pdu::SurfaceToSurface{1, 2, Rect16{0, 0, 5, 5}, {Point16{30, 0}, Point16{0, 20}}},
        pdu::SurfaceToSurface{1, 2, Rect16{100, 50, 120, 60}, {Point16{0, 0}}},
        pdu::CacheToSurface{4, 2, {Point16{0, 0}, Point16{25, 18}, Point16{30, 19}}},
        pdu::CacheToSurface{4, 2, {Point16{31, 0}}},
        pdu::CacheToSurface{9, 2, {Point16{0, 0}}},
    });
    // In the fill, 95,45-120,60 is cut to 95,45-100,50, and the two rectangles that lie outside or
    // have no width vanish. The colour's last byte was 0x00 but arrives as alpha 0xff. The copy
    // source is first cut to 10x10; at 25,15 only 5x5 fits the target, so its source shrinks to
    // 90,0-95,5. Likewise the tile at 25,18 keeps 5x2.
    EXPECT_EQ(h.calls(), (Calls{
                             "solid_fill 1 0xff302010 0,0-10,10 95,45-100,50",
                             "surface_to_surface 1 2 90,0-100,10@0,0 90,0-95,5@25,15",
                             "cache_to_surface 4 2 0,0-10,10@0,0 0,0-5,2@25,18",
                         }));
    // The tile was asked for as 90,40-200,200 but is stored at the size that lay on the surface.
    // Later copies and the memory count go by this clipped size.
    EXPECT_EQ(h.pipeline->cache().at(4).width, 10);
    EXPECT_EQ(h.pipeline->cache().at(4).height, 10);
}

// The depth 3 queued for the first end of frame goes into frame 7's acknowledgement only. Frame 8
// has no queued answer and carries 0. The last field counts up over the connection.
TEST(EgfxPipeline, FramesAreAcknowledgedInCommandOrder) {
    Harness h;
    h.rec->end_frames.push_back(std::optional<std::uint32_t>{3});
    const auto sent =
        h.ok({pdu::StartFrame{0, 7}, pdu::EndFrame{7}, pdu::StartFrame{0, 8}, pdu::EndFrame{8}});
    EXPECT_EQ(sent, (std::vector<Bytes>{ack(3, 7, 1), ack(0, 8, 2)}));
    EXPECT_EQ(h.pipeline->frames_decoded(), 2u);
}

// Frame 1 went through, yet its acknowledgement is lost with the message, because an error takes
// the place of the whole reply list.
TEST(EgfxPipeline, AFailedEndOfFrameFailsTheMessageAndSendsNothing) {
    Harness h;
    h.rec->end_frames.push_back(std::optional<std::uint32_t>{1});
    h.rec->end_frames.push_back(runtime::Err{CompositorError{Unavailable{"device lost"}}});
    auto r = h.send({pdu::EndFrame{1}, pdu::EndFrame{2}, create(1, 4, 4)});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(), "EndFrame: the compositor refused the frame: device lost");
    // The refused frame is counted as well: the count rises before the compositor's answer is
    // known to be good.
    EXPECT_EQ(h.pipeline->frames_decoded(), 2u);
    // The commands after it are not carried out.
    EXPECT_EQ(h.calls(), (Calls{"end_frame 1", "end_frame 2"}));
}

// A compositor whose shell is not drawing answers Backlog. The channel goes
// on; the frames' work stays on the surfaces and their acknowledgements
// wait until an end of frame goes through, which also holds the host back.
TEST(EgfxPipeline, ABacklogHoldsTheAcknowledgementsInsteadOfFailingTheChannel) {
    logging::testing::Capture capture;
    Harness h;
    // The recorder answers from a queue, one entry per end_frame, so the number of queued errors
    // must match the number of frames and retries that are to be held back.
    const CompositorError backlog{Backlog{64, 1000}};
    h.rec->end_frames.push_back(runtime::Err{backlog});
    h.rec->end_frames.push_back(runtime::Err{backlog});
    auto first = h.send({create(1, 4, 4), pdu::EndFrame{10},
                         pdu::SolidFill{1, {}, {Rect16{0, 0, 1, 1}}}, pdu::EndFrame{11}});
    ASSERT_TRUE(first.is_ok()) << first.error().text();
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(h.pipeline->holds_frames());
    // Two frames are held but only one line is logged, so a long backlog does not fill the log.
    EXPECT_EQ(capture.count(kTarget, "frame acknowledgement held: the compositor has a backlog"),
              1u);

    // Asking again while the backlog lasts sends nothing.
    h.rec->end_frames.push_back(runtime::Err{backlog});
    // A retry asks the compositor again, which uses up one queued answer. A backlog is still no
    // error here: the result is good and empty, and the frames stay held.
    auto retry = h.pipeline->retry_held_frames();
    ASSERT_TRUE(retry.is_ok());
    EXPECT_TRUE(retry->empty());

    // Once the compositor takes a frame, every held frame is acknowledged,
    // oldest first, before the new one, each with the count of its time.
    h.rec->end_frames.push_back(std::optional<std::uint32_t>{2});
    const auto sent = h.ok({pdu::EndFrame{12}});
    // All three carry the depth of the answer that released them, 2, but each keeps its own
    // running total of 1, 2 and 3. The host can thus match the totals to the frames as it sent
    // them.
    EXPECT_EQ(sent, (std::vector<Bytes>{ack(2, 10, 1), ack(2, 11, 2), ack(2, 12, 3)}));
    EXPECT_FALSE(h.pipeline->holds_frames());

    // Without a new frame from the host, the retry releases them.
    h.rec->end_frames.push_back(runtime::Err{backlog});
    EXPECT_TRUE(h.ok({pdu::EndFrame{13}}).empty());
    // Drops the end_frame of the held attempt, so that the next comparison sees only what the
    // retry itself calls.
    h.rec->calls.clear();
    auto released = h.pipeline->retry_held_frames();
    ASSERT_TRUE(released.is_ok());
    EXPECT_EQ(*released, (std::vector<Bytes>{ack(0, 13, 4)}));
    EXPECT_EQ(h.calls(), (Calls{"end_frame 13"}));
    // With nothing held a retry returns at once and does not trouble the compositor, so it can be
    // called at any time.
    EXPECT_TRUE(h.pipeline->retry_held_frames()->empty());
    EXPECT_EQ(h.calls(), Calls{});
}

// Seven AVC rectangles in three codec variants give a single warning, and none reaches the
// compositor. The separate AVC444v2 warning stays silent, since it applies only where AVC was
// offered but version 10 was not confirmed.
TEST(EgfxPipeline, AvcNotOfferedWarnsOncePerConnection) {
    logging::testing::Capture capture;
    Harness h(false);
    h.ok({create(1, 64, 64)});
    Bytes stream;
    encode_avc420(Avc420Stream{{Rect16{0, 0, 16, 16}}, {}}, stream);
    for (int i = 0; i < 3; ++i) {
        h.ok({pdu::WireToSurface1{1, codec::Avc420, 0x20, Rect16{0, 0, 16, 16}, stream},
              pdu::WireToSurface1{1, codec::Avc444, 0x20, Rect16{0, 0, 16, 16}, stream}});
    }
    h.ok({pdu::WireToSurface1{1, codec::Avc444v2, 0x20, Rect16{0, 0, 16, 16}, stream}});
    EXPECT_EQ(capture.count(kTarget, "the host sent AVC, which was not offered"), 1u);
    EXPECT_EQ(capture.count(kTarget, "the host sent AVC444v2, which needs V10 and was not offered"),
              0u);
    EXPECT_EQ(h.calls(), (Calls{"create_surface 1 64x64"}));
}

// AVC444v2 is the AVC444 stream with the other layout of the auxiliary
// view; it belongs to version 10, so it is decoded only once the host
// confirmed that version.
TEST(EgfxPipeline, Avc444v2IsDecodedOnceVersion10IsConfirmed) {
    const Bytes h264{0, 0, 0, 1, 0x65};
    Bytes stream;
    encode_avc444(Avc444Stream{0, Avc420Stream{{Rect16{0, 0, 64, 64}}, h264},
                               Avc420Stream{{Rect16{0, 0, 32, 64}}, h264}},
                  stream);
    const pdu::WireToSurface1 v2{1, codec::Avc444v2, 0x20, Rect16{0, 0, 64, 48}, stream};
    struct Case {
        std::optional<std::uint32_t> confirmed;
        bool decoded;
    };
    // AVC support in the compositor is not enough: without a confirmation, or with 8.1 confirmed,
    // the rectangle is dropped. Only 10 lets it through.
    for (const Case& k :
         {Case{std::nullopt, false}, Case{capversion::V81, false}, Case{capversion::V10, true}}) {
        SCOPED_TRACE(k.confirmed.value_or(0));
        logging::testing::Capture capture;
        Harness h(true);
        if (k.confirmed)
            h.ok({pdu::CapabilitiesConfirm{CapabilitySet{*k.confirmed, {0, 0, 0, 0}}}});
        h.ok({create(1, 64, 48)});
        h.calls();
        // Sent twice so that the refused cases show one warning for two commands, and the decoded
        // case shows that the tallies add up.
        h.ok({v2, v2});
        EXPECT_EQ(
            capture.count(kTarget, "the host sent AVC444v2, which needs V10 and was not offered"),
            k.decoded ? 0u : 1u);
        EXPECT_EQ(h.rec->last_avc.has_value(), k.decoded);
        if (!k.decoded) continue;
        ASSERT_TRUE(h.rec->last_avc->luma && h.rec->last_avc->chroma);
        EXPECT_EQ(h.rec->last_avc->layout, rdp_engine::compositor::ChromaLayout::Avc444v2);
        // The surface is 48 high, so both regions, 64 high in the stream, are cut to it.
        EXPECT_EQ(h.rec->last_avc->luma->regions, (std::vector<SurfaceRect>{{0, 0, 64, 48}}));
        EXPECT_EQ(h.rec->last_avc->chroma->regions, (std::vector<SurfaceRect>{{0, 0, 32, 48}}));
        const auto t = h.pipeline->take_tallies();
        // Each command counts one luma and one chroma region, so two commands make four. The
        // pixels are counted for both views under the Avc444 entry: 2 x (3072 + 1536) = 9216.
        EXPECT_EQ(t.rectangles, 4u);
        EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(rdp_engine::stats::Codec::Avc444)],
                  2u * (64 * 48 + 32 * 48));
        // AVC444 keeps its own layout on the same connection.
        h.ok({pdu::WireToSurface1{1, codec::Avc444, 0x20, Rect16{0, 0, 64, 48}, stream}});
        EXPECT_EQ(h.rec->last_avc->layout, rdp_engine::compositor::ChromaLayout::Avc444);
    }
}

// The regions named inside the stream are clipped like other rectangles, while the encoded bytes
// are passed on untouched, since they cannot be cut.
TEST(EgfxPipeline, AvcUpdatesCarryTheirClippedRegions) {
    logging::testing::Capture capture;
    Harness h(true);
    h.ok({create(1, 100, 60)});
    h.calls();
    const Bytes h264{0, 0, 0, 1, 0x65};
    Bytes avc420;
    encode_avc420(
        Avc420Stream{{Rect16{0, 0, 64, 64}, Rect16{64, 0, 128, 64}, Rect16{100, 0, 120, 10}}, h264},
        avc420);
    h.ok({pdu::WireToSurface1{1, codec::Avc420, 0x20, Rect16{0, 0, 100, 60}, avc420}});
    ASSERT_TRUE(h.rec->last_avc);
    ASSERT_TRUE(h.rec->last_avc->luma);
    EXPECT_FALSE(h.rec->last_avc->chroma);
    // On a surface of 100x60 the first region loses four rows, the second also its columns past
    // 100, and the third starts at the right edge and is dropped.
    EXPECT_EQ(h.rec->last_avc->luma->regions,
              (std::vector<SurfaceRect>{{0, 0, 64, 60}, {64, 0, 100, 60}}));
    EXPECT_EQ(h.rec->last_avc->luma->bitstream, h264);
    auto t = h.pipeline->take_tallies();
    EXPECT_EQ(t.rectangles, 2u);
    // Counted after clipping: 64 x 60 plus 36 x 60 is 6000, the whole surface.
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(rdp_engine::stats::Codec::Avc420)],
              100u * 60);
    EXPECT_TRUE(capture.contains(logging::Level::Debug, kTarget, "AVC rectangle decoded"));

    // LC 2 carries the chroma view alone; LC 0 both.
    for (std::uint8_t lc : {0, 1, 2}) {
        SCOPED_TRACE(int{lc});
        // The first stream is luma for LC 0 and 1 but chroma for LC 2. A second stream is present
        // only for LC 0, so it is added only there.
        Avc444Stream s{lc, Avc420Stream{{Rect16{0, 0, 10, 10}}, h264}, std::nullopt};
        if (lc == 0)
            s.second = Avc420Stream{{Rect16{10, 10, 20, 20}, Rect16{200, 0, 210, 10}}, h264};
        Bytes w;
        encode_avc444(s, w);
        h.ok({pdu::WireToSurface1{1, codec::Avc444, 0x20, Rect16{0, 0, 100, 60}, w}});
        EXPECT_EQ(h.rec->last_avc->luma.has_value(), lc != 2);
        EXPECT_EQ(h.rec->last_avc->chroma.has_value(), lc != 1);
        if (lc == 0) {
            EXPECT_EQ(h.rec->last_avc->chroma->regions,
                      (std::vector<SurfaceRect>{{10, 10, 20, 20}}));
        }
    }
    // A compositor refusal and an unparsable stream are logged; the channel
    // goes on.
    h.rec->avc_error = CompositorError{Unavailable{"no decoder"}};
    h.ok({pdu::WireToSurface1{1, codec::Avc420, 0x20, Rect16{0, 0, 100, 60}, avc420},
          pdu::WireToSurface1{1, codec::Avc420, 0x20, Rect16{0, 0, 100, 60}, Bytes{1, 2}}});
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "AVC rectangle not decoded"));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "AVC420 stream not parsed"));
}

// Covers the two codecs that fill one rectangle with one write. Unlike fills and copies, these
// rectangles are not clipped: one that sticks out of its surface is dropped whole.
TEST(EgfxPipeline, UncompressedAndPlanarRectangles) {
    logging::testing::Capture capture;
    Harness h;
    h.ok({create(1, 20, 10)});
    h.calls();
    Bytes pixels(3 * 2 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    Bytes longer = pixels;
    // One byte more than the 24 that a 3x2 rectangle needs. The surplus must be ignored and must
    // not reach the compositor.
    longer.push_back(0xEE);
    h.ok({pdu::WireToSurface1{1, codec::Uncompressed, 0x20, Rect16{1, 1, 4, 3}, longer},
          pdu::WireToSurface1{1, codec::Uncompressed, 0x20, Rect16{1, 1, 4, 3}, Bytes(23, 0)},
          pdu::WireToSurface1{1, codec::Uncompressed, 0x20, Rect16{18, 0, 21, 2}, pixels},
          pdu::WireToSurface1{1, codec::Uncompressed, 0x20, Rect16{5, 5, 5, 8}, pixels}});
    // Only the first of the four commands writes. The second has 23 bytes where 24 are needed, the
    // third ends at column 21 of a 20 wide surface, and the fourth has no width.
    EXPECT_EQ(h.calls(), (Calls{"write_bgra 1 1,1-4,3 stride 12"}));
    EXPECT_EQ(h.rec->last_pixels, pixels);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "uncompressed rectangle shorter than its size"));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "WireToSurface1 rectangle outside its surface"));

    // Planar data comes back as the picture, every alpha 255. The library's
    // encoder writes the rows as a classic bitmap stores them, the last
    // first; a Graphics Pipeline rectangle has its top row first, so the
    // encoder is given the picture upside down.
    constexpr std::uint32_t kW = 13, kH = 7;
    std::vector<std::uint8_t> source(kW * kH * 4);
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        source[i * 4 + 0] = static_cast<std::uint8_t>(i * 7);
        source[i * 4 + 1] = static_cast<std::uint8_t>(i * 3 + 1);
        source[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
        // Decoded planar pixels come back with alpha 255, so the source must have it too for the
        // exact comparison below.
        source[i * 4 + 3] = 0xFF;
    }
    std::vector<std::uint8_t> upside_down(source.size());
    for (std::uint32_t y = 0; y < kH; ++y) {
        // Row y takes source row kH - 1 - y, so row 0 of the copy is row 6 of the picture.
        std::copy_n(source.begin() + (kH - 1 - y) * kW * 4, kW * 4,
                    upside_down.begin() + y * kW * 4);
    }
    BITMAP_PLANAR_CONTEXT* encoder =
        freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE, kW, kH);
    UINT32 size = 0;
    // With a null destination the library allocates the result itself. The caller has to release
    // it with free, after the bytes have been copied into data.
    BYTE* planar = freerdp_bitmap_compress_planar(encoder, upside_down.data(), PIXEL_FORMAT_BGRX32,
                                                  kW, kH, kW * 4, nullptr, &size);
    ASSERT_NE(planar, nullptr);
    const Bytes data(planar, planar + size);
    free(planar);
    freerdp_bitmap_planar_context_free(encoder);
    h.ok({pdu::WireToSurface1{1, codec::Planar, 0x20, Rect16{2, 1, 2 + kW, 1 + kH}, data},
          pdu::WireToSurface1{1, codec::Planar, 0x20, Rect16{2, 1, 2 + kW, 1 + kH},
                              Bytes{0xFF, 0x00}}});
    // Only the valid stream writes, with a stride of 13 x 4 = 52. The two-byte stream is refused
    // before anything reaches the compositor.
    EXPECT_EQ(h.calls(), (Calls{"write_bgra 1 2,1-15,8 stride 52"}));
    EXPECT_EQ(h.rec->last_pixels, source);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "planar rectangle not decoded"));

    const auto t = h.pipeline->take_tallies();
    using rdp_engine::stats::Codec;
    // Only what was written is counted: one uncompressed rectangle of 6 pixels and one planar
    // rectangle of 91. The dropped ones add nothing.
    EXPECT_EQ(t.rectangles, 2u);
    EXPECT_EQ(t.pixels, 6u + kW * kH);
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::Uncompressed)], 6u);
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::Planar)], kW * kH);
    // Taking the tallies also resets them, so each call reports only what happened since the one
    // before.
    EXPECT_EQ(h.pipeline->take_tallies().rectangles, 0u);
}

// Codecs that write pieces where they like: the channel drops what lies
// outside the surface and counts the rest.
class PieceCodecs final : public SurfaceCodecs {
  public:
    // Borrowed, not owned: the vector must outlive the pipeline that owns these codecs. The test
    // declares it before the harness, so it is destroyed after it.
    std::vector<std::string>* log;
    explicit PieceCodecs(std::vector<std::string>* l) : log(l) {}
    // Offers three pieces, of which the channel accepts only the first, and reports three
    // rectangles regardless. This lets the test tell the codec's own rectangle count from the
    // pixels the channel actually wrote.
    runtime::Result<std::uint64_t, std::string> remotefx(std::span<const std::uint8_t>,
                                                         SurfaceRect dest, std::uint16_t w,
                                                         std::uint16_t h,
                                                         PieceSink& sink) override {
        log->push_back("remotefx " + rdp_test::text(dest) + " on " + std::to_string(w) + "x" +
                       std::to_string(h));
        // Large enough for the first two pieces, so the second can fail only because of its
        // position. The third gets a buffer of its own with 10 bytes where 256 are needed.
        const Bytes px(64 * 64 * 4, 0x40);
        sink.piece(SurfaceRect{0, 0, 8, 8}, px, 8 * 4);
        sink.piece(SurfaceRect{60, 0, 70, 8}, px, 10 * 4);      // past the surface's right edge
        sink.piece(SurfaceRect{0, 0, 8, 8}, Bytes(10), 8 * 4);  // too few bytes
        return std::uint64_t{3};
    }
    runtime::Result<std::uint64_t, std::string> progressive(std::uint16_t s,
                                                            std::span<const std::uint8_t>,
                                                            std::uint16_t, std::uint16_t,
                                                            PieceSink&) override {
        log->push_back("progressive " + std::to_string(s));
        // Fails without writing a piece, so the channel has only an error to log and no tallies to
        // add.
        return runtime::Err{std::string("progressive stream: broken")};
    }
    void forget_surface(std::uint16_t s) override { log->push_back("forget " + std::to_string(s)); }
    void begin_frame() override { log->push_back("begin"); }
    void end_frame() override { log->push_back("end"); }
    runtime::Result<void, std::string> clearcodec(std::span<const std::uint8_t> data,
                                                  std::uint32_t w, std::uint32_t h,
                                                  std::vector<std::uint8_t>& bgra) override {
        log->push_back("clearcodec " + std::to_string(w) + "x" + std::to_string(h));
        // One byte of data yields a single pixel while still reporting success; longer data yields
        // the full picture. The channel therefore has to check the size itself and cannot rely on
        // the result alone.
        bgra.assign(data.size() == 1 ? 4 : std::size_t{w} * h * 4, 0x77);
        return {};
    }
};

// Follows one message through the codec interface and checks three records of it: the calls to the
// codecs, the calls to the compositor, and the tallies.
TEST(EgfxPipeline, TheOtherCodecsGetTheirDataAndWriteThroughTheChannel) {
    logging::testing::Capture capture;
    std::vector<std::string> log;
    Harness h(false, std::make_unique<PieceCodecs>(&log));
    h.ok({create(1, 64, 32), pdu::StartFrame{0, 1},
          pdu::WireToSurface1{1, codec::CaVideo, 0x20, Rect16{0, 0, 64, 32}, Bytes{1}},
          pdu::WireToSurface1{1, codec::ClearCodec, 0x20, Rect16{2, 2, 4, 5}, Bytes{1, 2}},
          pdu::WireToSurface1{1, codec::ClearCodec, 0x20, Rect16{2, 2, 4, 5}, Bytes{1}},
          pdu::WireToSurface2{1, codec::CaProgressive, 0, 0x20, Bytes{1}}, pdu::EndFrame{1},
          pdu::DeleteSurface{1}, create(2, 8, 8), pdu::ResetGraphics{100, 100, {}}});
    // The codecs are told of frame borders and of surfaces that go away, whether by DeleteSurface,
    // as for 1, or by ResetGraphics, as for 2. A codec that keeps state per surface needs both, or
    // a new surface with the same id would meet old state.
    EXPECT_EQ(log, (std::vector<std::string>{"begin", "remotefx 0,0-64,32 on 64x32",
                                             "clearcodec 2x3", "clearcodec 2x3", "progressive 1",
                                             "end", "forget 1", "forget 2"}));
    // Of all the codec work only two writes arrive: the one good RemoteFX piece and the complete
    // ClearCodec picture, 2 pixels wide and so with a stride of 8.
    EXPECT_EQ(h.calls(), (Calls{"create_surface 1 64x32", "write_bgra 1 0,0-8,8 stride 32",
                                "write_bgra 1 2,2-4,5 stride 8", "end_frame 1", "delete_surface 1",
                                "create_surface 2 8x8", "reset 100x100"}));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "progressive bitmap not decoded"));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "ClearCodec decoded fewer pixels than its rectangle"));
    const auto t = h.pipeline->take_tallies();
    using rdp_engine::stats::Codec;
    // Three is what remotefx returned, and one is the ClearCodec rectangle that had enough pixels.
    // The pixel counts below follow the writes instead: 8 x 8 = 64 and 2 x 3 = 6.
    EXPECT_EQ(t.rectangles, 3u + 1u);
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::RemoteFx)], 64u);
    EXPECT_EQ(t.codecs.counts[static_cast<std::size_t>(Codec::ClearCodec)], 6u);
}

// No codecs are passed in, so the pipeline's own RemoteFX decoder sees the one-byte stream and
// supplies the error text.
TEST(EgfxPipeline, UndecodableAndAlphaRectanglesAreLoggedAndSkipped) {
    logging::testing::Capture capture;
    Harness h;
    h.ok({create(1, 8, 8),
          pdu::WireToSurface1{1, codec::CaVideo, 0x20, Rect16{0, 0, 8, 8}, Bytes{1}},
          pdu::WireToSurface1{1, codec::Alpha, 0x20, Rect16{0, 0, 8, 8}, Bytes{1}},
          pdu::WireToSurface1{1, codec::Alpha, 0x20, Rect16{0, 0, 8, 8}, Bytes{1}}});
    const auto e = capture.find(kTarget, "RemoteFX rectangle not decoded");
    ASSERT_TRUE(e);
    const std::string error = e->text_field("error").value_or("");
    // A result of 0 from rfind at position 0 means that the text starts with the prefix. The rest
    // of the message is left open.
    EXPECT_EQ(error.rfind("RemoteFX ", 0), 0u) << error;
    EXPECT_EQ(h.calls(), (Calls{"create_surface 1 8x8"}));
    // Two alpha rectangles, one line: the notice is not repeated.
    EXPECT_EQ(capture.count(kTarget, "alpha codec rectangles are ignored"), 1u);
}

TEST(EgfxPipeline, ChannelErrors) {
    Harness h;
    // A message that does not inflate: nothing of it is carried out.
    auto r = h.pipeline->process(1, Bytes{0xE2, 0x04});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(),
              "egfx: the message did not decompress: ZGFX: unknown descriptor 0xe2");

    // A PDU that does not decode fails the message; what came before stays
    // done and its acknowledgements are not sent.
    Bytes m = Harness::message({create(1, 4, 4), pdu::EndFrame{1}});
    // A bare PDU header: type 0x14 and a length of 8, which covers the header alone. Its length is
    // valid, so the type is what fails the message.
    const Bytes bad = {0x14, 0, 0, 0, 8, 0, 0, 0};
    m.insert(m.end(), bad.begin(), bad.end());
    r = h.pipeline->process(1, m);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(), "egfx: unknown PDU type 0x0014");
    // The surface and the end of frame were carried out before the bad PDU was reached, so a
    // failed message is not rolled back.
    EXPECT_EQ(h.calls(), (Calls{"create_surface 1 4x4", "end_frame 1"}));

    // A compositor left in an unknown state fails every later message.
    h.holder->poisoned = true;
    r = h.send({create(2, 4, 4)});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text(), "egfx: the compositor lock is poisoned");
}

// Confirmations are information for the log and for the AVC444v2 check. A version that is unknown,
// or a body that cannot be read, therefore costs a warning and not the channel.
TEST(EgfxPipeline, CapabilityConfirmationsAreLoggedAndAnUnreadableOneSkipped) {
    logging::testing::Capture capture;
    Harness h;
    h.ok({pdu::CapabilitiesConfirm{CapabilitySet{capversion::V10, {0, 0, 0, 0}}}});
    EXPECT_EQ(capture.find(kTarget, "graphics pipeline capabilities")->text_field("set"),
              "10.0 flags 0x00000000");
    h.ok({pdu::CapabilitiesConfirm{CapabilitySet{0x00090000, {}}}});
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "the host confirmed an unknown graphics pipeline version"));

    Bytes m{0xE0, 0x04};
    // The PDU length of 16 is right, but the capability set inside announces 0x40 bytes of data
    // and none follow. Because the outer length holds, the reader can step over this PDU to the
    // next one.
    const Bytes confirm = {0x13, 0, 0, 0, 16, 0, 0, 0, 0x02, 0, 0x0A, 0, 0x40, 0, 0, 0};
    m.insert(m.end(), confirm.begin(), confirm.end());
    encode_pdu(Pdu{create(5, 2, 2)}, m);
    ASSERT_TRUE(h.pipeline->process(1, m).is_ok());
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "the host's capability confirmation did not parse"));
    // The surface sent behind the unreadable confirmation is still created, which proves that only
    // the one PDU was skipped.
    EXPECT_EQ(h.calls(), (Calls{"create_surface 5 2x2"}));

    // Client-side PDUs from the host are ignored.
    capture.clear();
    h.ok({pdu::FrameAcknowledge{}, pdu::QoeFrameAcknowledge{}, pdu::CacheImportReply{{1}}});
    // Each of the three PDUs is logged; find then returns the first of them, the FrameAcknowledge.
    EXPECT_EQ(capture.count(kTarget, "graphics pipeline PDU ignored"), 3u);
    EXPECT_EQ(capture.find(kTarget, "graphics pipeline PDU ignored")->text_field("pdu"),
              "FrameAcknowledge");
}

// The target size of 100x100 is ignored while the origin is kept, so the surface appears at 5,6
// and then 7,8 in its own size.
TEST(EgfxPipeline, ScaledMappingsAreMappedUnscaledAfterOneWarning) {
    logging::testing::Capture capture;
    Harness h;
    h.ok({create(1, 8, 8), pdu::MapSurfaceToScaledOutput{1, 0, 5, 6, 100, 100},
          pdu::MapSurfaceToScaledOutput{1, 0, 7, 8, 100, 100}});
    EXPECT_EQ(h.calls(),
              (Calls{"create_surface 1 8x8", "map_to_output 1 5,6", "map_to_output 1 7,8"}));
    EXPECT_EQ(
        capture.count(kTarget, "the host mapped a surface with scaling, which was not offered"),
        1u);
}

// Rebuilds the expected file by hand and compares it whole, so a change to the recording's layout
// has to be made here too.
TEST(EgfxPipeline, ARecordingHoldsEveryMessageAsDecoded) {
    test_support::ScratchDir dir("gfx-dump-pipeline");
    Harness h;
    auto dump = rdp_engine::gfx_dump::GfxDump::create(dir.path());
    ASSERT_TRUE(dump);
    // The path must be read before the dump is moved into the pipeline.
    const auto path = dump->path();
    h.pipeline->attach_dump(std::move(dump));
    const std::vector<Pdu> first{create(1, 4, 4)}, second{pdu::EndFrame{9}};
    h.ok(first);
    h.ok(second);
    // The pipeline owns the dump, so destroying it ends the recording before the file is read
    // back.
    h.pipeline.reset();
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes expected{'V', 'L', 'G', 'F', 'X', 'D', '0', '2'};
    for (const auto& pdus : {first, second}) {
        const Bytes message = Harness::message(pdus);
        // Leaves out the two wrapper bytes: a recording holds the PDUs as they are after
        // decompression, not the message as received.
        const Bytes body(message.begin() + 2, message.end());
        // Each record starts with its length as four bytes, the lowest first. Writing one byte and
        // three zeros is right only for bodies under 256 bytes, which both of these are.
        expected.push_back(static_cast<std::uint8_t>(body.size()));
        expected.insert(expected.end(), 3, 0);
        expected.insert(expected.end(), body.begin(), body.end());
    }
    EXPECT_EQ(file, expected);
}

}  // namespace
