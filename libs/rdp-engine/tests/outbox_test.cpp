// The outgoing queue: room kept for input, releases that always get
// through, coalesced motion, the clipboard backlog and the writer's end.

#include <gtest/gtest.h>

#include <cstring>

#include "outbound/outbox.hpp"

namespace {

using rdp_engine::KeyboardMode;
using rdp_engine::input::InputState;
using rdp_engine::outbound::OutboundWriter;
using rdp_engine::outbound::Outbox;
using rdp_engine::outbound::Record;
using rdp_engine::outbound::RecordSink;
using session_core::error::SessionErrorKind;
using viewer_core::key::Key;
namespace vi = viewer_core::input;
namespace rec = rdp_engine::outbound::record;
namespace ob = rdp_engine::outbound;

std::shared_ptr<Outbox> outbox(bool view_only = false) {
    return std::make_shared<Outbox>(InputState(0x0139, KeyboardMode::Remote, {0, 1, 2}), view_only);
}

// What the writer handed on, bulk PDUs by their first data byte.
struct Sink final : RecordSink {
    ob::Status send(const Record& r) override {
        if (const auto* bulk = std::get_if<rec::Bulk>(&r)) {
            bulk_sizes.push_back(bulk->bytes.size());
            order.push_back('b');
        } else {
            records.push_back(r);
            order.push_back(std::holds_alternative<rec::Key>(r) ? 'k' : 'o');
        }
        return {};
    }
    std::vector<Record> records;
    std::vector<std::size_t> bulk_sizes;
    std::string order;
};

vi::InputEvent press(Key k) {
    return vi::KeyInput{k, true, false, std::nullopt};
}
vi::InputEvent release(Key k) {
    return vi::KeyInput{k, false, false, std::nullopt};
}

// Fills the queue with presses and releases of a key until less than the
// room kept for input is free (between 4090 and 4095 bytes).
void fill(Outbox& box) {
    while (ob::kQueueCapacity - box.queued() >= ob::kInputReserve) {
        ASSERT_TRUE(box.event(press(Key::F13)));
        ASSERT_TRUE(box.event(release(Key::F13)));
    }
}

// A frame of clipboard PDUs, each with an 8-byte header and `data` bytes.
std::vector<std::uint8_t> frame(std::size_t pdus, std::uint32_t data) {
    std::vector<std::uint8_t> f;
    for (std::size_t i = 0; i < pdus; ++i) {
        const std::uint8_t header[8] = {5,
                                        0,
                                        1,
                                        0,
                                        static_cast<std::uint8_t>(data),
                                        static_cast<std::uint8_t>(data >> 8),
                                        static_cast<std::uint8_t>(data >> 16),
                                        static_cast<std::uint8_t>(data >> 24)};
        f.insert(f.end(), header, header + 8);
        f.resize(f.size() + data, static_cast<std::uint8_t>(i));
    }
    return f;
}

TEST(Outbox, AThousandMotionsBetweenTwoTurnsSendOneMove) {
    auto box = outbox();
    Sink sink;
    OutboundWriter writer(box, sink);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(box->motion(vi::Motion{double(i), double(2 * i), 0}));
    ASSERT_TRUE(writer.pump());
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(std::get<rec::Pointer>(sink.records[0]), (rec::Pointer{0x0800, 999, 1998}));
    // A motion waiting when input arrives goes first.
    ASSERT_TRUE(box->motion(vi::Motion{1, 1, 0}));
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    ASSERT_TRUE(writer.pump());
    ASSERT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(std::get<rec::Pointer>(sink.records[1]), (rec::Pointer{0x0800, 1, 1}));
    EXPECT_EQ(std::get<rec::Key>(sink.records[2]), (rec::Key{0x1E, false, false, false}));
}

TEST(Outbox, InputWithoutItsRoomIsRefusedAndEndsTheSession) {
    auto box = outbox();
    fill(*box);
    ASSERT_LT(ob::kQueueCapacity - box->queued(), ob::kInputReserve);
    auto refused = box->event(press(Key::KeyB));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vi::InputError::Backpressure);
    // Every later event is refused too, until the writer takes the error.
    EXPECT_FALSE(box->event(vi::Button{1, 1, 0, 0, 1, true}));
    Sink sink;
    OutboundWriter writer(box, sink);
    auto ended = writer.pump();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, SessionErrorKind::InputBackpressure);
}

TEST(Outbox, AReleaseGetsThroughAFullQueueAndTheEndReleasesTheRest) {
    auto box = outbox();
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    ASSERT_TRUE(box->event(press(Key::ShiftLeft)));
    ASSERT_TRUE(box->event(vi::Button{4, 4, 0, 0, 0x01, true}));
    fill(*box);
    ASSERT_FALSE(box->event(press(Key::KeyB)));
    // The error is pending; releases still go into the room kept for input.
    const auto before = box->queued();
    ASSERT_TRUE(box->event(release(Key::KeyA)));
    ASSERT_TRUE(box->event(vi::Button{4, 4, 0, 0, 0x00, false}));
    EXPECT_EQ(box->queued(), before + 3 + 7);
    // A release of nothing held adds nothing.
    ASSERT_TRUE(box->event(release(Key::KeyC)));
    EXPECT_EQ(box->queued(), before + 10);

    Sink sink;
    OutboundWriter writer(box, sink);
    ASSERT_FALSE(writer.pump());
    writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Everything queued went, then the release of Shift, still held.
    ASSERT_GE(sink.records.size(), 3u);
    const auto n = sink.records.size();
    EXPECT_EQ(sink.records[n - 3], Record(rec::Key{0x1E, false, false, true}));
    EXPECT_EQ(sink.records[n - 2], Record(rec::Pointer{0x1000, 4, 4}));
    EXPECT_EQ(sink.records[n - 1], Record(rec::Key{0x2A, false, false, true}));
    EXPECT_FALSE(box->event(press(Key::KeyA)));
    EXPECT_EQ(box->event(press(Key::KeyA)).error(), vi::InputError::Closed);
}

// A connection whose socket is full until `room` says otherwise.
struct FullSink final : RecordSink {
    ob::Status send(const Record& r) override {
        records.push_back(r);
        return {};
    }
    bool writable() override { return room; }
    bool wait_writable(std::chrono::steady_clock::time_point) override {
        ++waits;
        return room;
    }
    std::vector<Record> records;
    bool room = false;
    int waits = 0;
};

TEST(Outbox, AFullSocketLeavesRecordsQueuedUntilItTakesMore) {
    auto box = outbox();
    FullSink sink;
    OutboundWriter writer(box, sink);
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    // Nothing goes to a socket that takes nothing: the queue keeps it, so a
    // host that stops reading fills the queue, not the library's buffer.
    auto pumped = writer.pump();
    ASSERT_TRUE(pumped);
    EXPECT_EQ(*pumped, OutboundWriter::Pumped::Blocked);
    EXPECT_TRUE(sink.records.empty());
    fill(*box);
    ASSERT_FALSE(box->event(press(Key::KeyB)));
    ASSERT_TRUE(box->event(release(Key::KeyA)));
    EXPECT_EQ(*writer.pump(), OutboundWriter::Pumped::Blocked);

    // Once the host reads again, everything queued goes, the release last,
    // and only then does the session end on the refused input.
    sink.room = true;
    auto ended = writer.pump();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, SessionErrorKind::InputBackpressure);
    EXPECT_EQ(sink.records.front(), Record(rec::Key{0x1E, false, false, false}));
    EXPECT_EQ(sink.records.back(), Record(rec::Key{0x1E, false, false, true}));
    EXPECT_EQ(box->queued(), 0u);
}

TEST(Outbox, TheEndHandsOverOnlyWhatTheSocketTakes) {
    auto box = outbox();
    FullSink sink;
    OutboundWriter writer(box, sink);
    ASSERT_TRUE(box->event(press(Key::ControlLeft)));
    box->close();
    // Closed while the socket is full: the end sends the rest.
    EXPECT_EQ(*writer.pump(), OutboundWriter::Pumped::Closed);
    writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(sink.waits, 1);
    EXPECT_TRUE(sink.records.empty());  // the socket never took more

    auto second = outbox();
    FullSink open_sink;
    open_sink.room = true;
    OutboundWriter drained(second, open_sink);
    ASSERT_TRUE(second->event(press(Key::ControlLeft)));
    second->close();
    drained.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(open_sink.records.size(), 2u);
    EXPECT_EQ(open_sink.records[1], Record(rec::Key{0x1D, false, false, true}));
}

TEST(Outbox, ClosingWhileKeysAreHeldSendsTheirReleases) {
    auto box = outbox();
    Sink sink;
    OutboundWriter writer(box, sink);
    ASSERT_TRUE(box->event(press(Key::ControlLeft)));
    ASSERT_TRUE(box->event(press(Key::KeyC)));
    box->close();
    auto pumped = writer.pump();
    ASSERT_TRUE(pumped);
    EXPECT_EQ(*pumped, OutboundWriter::Pumped::Closed);
    writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_EQ(sink.records.size(), 4u);
    EXPECT_EQ(std::get<rec::Key>(sink.records[2]), (rec::Key{0x2E, false, false, true}));
    EXPECT_EQ(std::get<rec::Key>(sink.records[3]), (rec::Key{0x1D, false, false, true}));
    EXPECT_EQ(box->append(rec::Refresh{1, 1}).error().message, "socket writer ended");
    EXPECT_EQ(box->motion(vi::Motion{}).error(), vi::InputError::Closed);
}

TEST(Outbox, ViewOnlyReleasesWhatIsHeldAndDropsInput) {
    auto box = outbox();
    Sink sink;
    OutboundWriter writer(box, sink);
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    box->set_view_only(true);
    ASSERT_TRUE(box->event(press(Key::KeyB)));
    ASSERT_TRUE(box->motion(vi::Motion{5, 5, 0}));
    ASSERT_TRUE(writer.pump());
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(std::get<rec::Key>(sink.records[1]), (rec::Key{0x1E, false, false, true}));
    // During a reactivation input is dropped, not kept for later.
    box->set_view_only(false);
    box->set_reactivating(true);
    ASSERT_TRUE(box->event(press(Key::KeyD)));
    box->set_reactivating(false);
    ASSERT_TRUE(writer.pump());
    EXPECT_EQ(sink.records.size(), 2u);
}

TEST(Outbox, TheSessionsAppendsKeepTheRoomForInput) {
    auto box = outbox();
    std::size_t appended = 0;
    ob::Status full;
    while ((full = box->append(rec::FrameAcknowledge{1, 2, 3}))) ++appended;
    EXPECT_EQ(appended, (ob::kQueueCapacity - ob::kInputReserve) / 13);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, SessionErrorKind::InputBackpressure);
    EXPECT_EQ(full.error().message, "the host stopped reading; the outgoing buffer is full");
    ASSERT_TRUE(box->event(press(Key::KeyA)));
}

TEST(Outbox, TheClipboardBacklogHasItsLimitAndInputOvertakesIt) {
    auto box = outbox();
    // 130 MiB may wait; a frame beyond that is refused and what waits stays.
    const std::size_t mib = 1 << 20;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(box->append_bulk(std::vector<std::uint8_t>(8 * mib, 0))) << i;
    auto refused = box->append_bulk(std::vector<std::uint8_t>(8 * mib, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SessionErrorKind::InputBackpressure);
    EXPECT_EQ(refused.error().message, "the host stopped reading; the clipboard backlog is full");
    EXPECT_EQ(box->bulk_room(), 2 * mib);
    box->close();
    EXPECT_EQ(box->bulk_room(), ob::kBulkBacklogLimit);

    // A transfer of many PDUs: input typed meanwhile goes out before the
    // rest of it.
    box = outbox();
    Sink sink;
    OutboundWriter writer(box, sink);
    ASSERT_TRUE(box->append_bulk(frame(2000, 1000)));
    ASSERT_TRUE(box->append_bulk(frame(2000, 1000)));
    EXPECT_EQ(box->bulk_room(), ob::kBulkBacklogLimit - 2 * 2000 * 1008);
    // One take admits PDUs while 64 KiB stay free, and hands one batch on.
    std::vector<std::uint8_t> oversize;
    session_core::buffer::FixedIoBuffer scratch(ob::kBatch);
    ASSERT_TRUE(box->take(scratch, oversize));
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    ASSERT_TRUE(writer.pump());
    EXPECT_EQ(sink.bulk_sizes.size(), 2u * 2000 - 16);
    const auto key_at = sink.order.find('k');
    ASSERT_NE(key_at, std::string::npos);
    EXPECT_LT(key_at, 200u);
    for (auto size : sink.bulk_sizes) EXPECT_EQ(size, 1008u);
}

TEST(Outbox, ClipboardFramesAreCheckedAndLargePdusGoAlone) {
    // A PDU whose length runs past its frame.
    auto box = outbox();
    auto broken = frame(1, 100);
    broken.resize(50);
    ASSERT_TRUE(box->append_bulk(frame(1, 10)));
    ASSERT_TRUE(box->append_bulk(broken));
    Sink sink;
    OutboundWriter writer(box, sink);
    auto failed = writer.pump();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "a queued clipboard frame is malformed");
    EXPECT_EQ(failed.error().kind, SessionErrorKind::Protocol);

    // An empty frame is dropped; a PDU larger than the queue goes once
    // nothing waits before it, and input queued before it goes first.
    box = outbox();
    Sink large;
    OutboundWriter second(box, large);
    ASSERT_TRUE(box->append_bulk({}));
    ASSERT_TRUE(box->event(press(Key::KeyA)));
    ASSERT_TRUE(box->append_bulk(frame(1, 300000)));
    ASSERT_TRUE(second.pump());
    EXPECT_EQ(large.order, "kb");
    ASSERT_EQ(large.bulk_sizes.size(), 1u);
    EXPECT_EQ(large.bulk_sizes[0], 300008u);
}

}  // namespace
