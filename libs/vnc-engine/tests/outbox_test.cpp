// The outbox: room rules, deferred releases, held messages, record-layer
// switches cut exactly, and the writer's final flush against a real socket.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "runtime/select.hpp"
#include "session/outbox.hpp"
#include "session/writer.hpp"

namespace {

using namespace vnc_engine::session::outbox;
using namespace viewer_core::input;
using session_core::error::SessionErrorKind;
using viewer_core::key::Key;
using vnc_engine::session::input::InputSettings;
using vnc_engine::session::input::InputState;
namespace asio = boost::asio;

// Checks the outgoing side of a viewer session at three levels: the queue alone, the writer on a
// socket, and the task that runs a writer. The queue tests put messages in and then play the
// writer themselves by calling take on a scratch buffer. The writer tests queue everything, then
// close the outbox or cancel, before run_writer starts the io_context, so the expected stream is
// known in advance. The task tests swap the writer for small coroutines and look at what join and
// take_early_end make of the way each one ends. Tests share no outbox, only the key and iv arrays.
std::shared_ptr<Outbox> make_outbox(bool view_only = false) {
    return std::make_shared<Outbox>(InputState(std::nullopt, InputSettings{}), view_only);
}

// The fill value marks which message a byte came from, so a test can check order in the drained
// stream.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xAB) {
    return std::vector<std::uint8_t>(n, fill);
}

// Drains everything the writer would take, without sealing.
std::vector<std::uint8_t> drain(Outbox& outbox) {
    // Loops until take answers something other than Moved. Failures use EXPECT plus a break
    // because ASSERT macros need a function that returns void. Consuming the whole scratch buffer
    // each round gives the next take its full room back.
    std::vector<std::uint8_t> out;
    FixedIoBuffer scratch(kBatch);
    WriterSealers sealers;
    for (;;) {
        auto t = outbox.take(scratch, sealers);
        EXPECT_TRUE(t);
        if (!t || *t != Taken::Moved) break;
        auto r = scratch.readable();
        out.insert(out.end(), r.begin(), r.end());
        (void)scratch.consume(r.size());
    }
    return out;
}

KeyInput key(Key k, bool down, char32_t ch) {
    return KeyInput{k, down, false, ch};
}

// Leaves no room for input: the queue is nearly full and a drop message is
// held behind it. Draining hands out kFilled bytes before any input.
constexpr std::size_t kFilled = kQueueCapacity - kInputReserve - 10 + 100;
// The append stops 10 bytes short of the input reserve, so the 100-byte drop message does not fit
// and is held. A failed ASSERT here leaves only this helper; the calling test runs on.
void fill_to_reserve(Outbox& outbox) {
    ASSERT_TRUE(*outbox.append(bytes(kQueueCapacity - kInputReserve - 10)));
    ASSERT_TRUE(outbox.send_drop(bytes(100), std::nullopt));
    ASSERT_TRUE(outbox.holding());
}

TEST(OutboxInput, ReleasesWithoutRoomAreDeferredNotLost) {
    auto outbox = make_outbox();
    // Press 64 keys, then lose the room and release all of them.
    for (char32_t c = 0; c < 64; ++c) ASSERT_TRUE(outbox->event(key(Key::KeyA, true, 0x300 + c)));
    ASSERT_TRUE(outbox->event(Button{1, 1, 0, 0, 0x01, true}));
    (void)drain(*outbox);
    fill_to_reserve(*outbox);
    // With a message held, new text and new presses are refused, while the releases below must
    // still be accepted: a lost release would leave a key stuck down on the server.
    EXPECT_FALSE(outbox->event(Text{U'x'}));
    auto press = outbox->event(key(Key::KeyB, true, U'b'));
    ASSERT_FALSE(press);
    EXPECT_EQ(press.error(), InputError::Backpressure);
    // KeyA's table entry holds the last keysym; releasing the others goes
    // through Text-less key releases of distinct keys, so use ReleaseAll.
    EXPECT_TRUE(outbox->event(key(Key::KeyA, false, U'a')));
    EXPECT_TRUE(outbox->event(Button{1, 1, 0, 0, 0x00, false}));
    EXPECT_TRUE(outbox->event(ReleaseAll{}));

    // Room returns: the writer's take serialises the releases first.
    auto sent = drain(*outbox);
    ASSERT_GT(sent.size(), kFilled);
    std::vector<std::uint8_t> tail(sent.begin() + static_cast<std::ptrdiff_t>(kFilled), sent.end());
    // Walks the tail as RFB client messages: type 4 is a key event of 8 bytes, type 5 a pointer
    // event of 6 bytes. In both, byte 1 is checked for zero, which means key up or no buttons
    // down. Any other type byte means the walk lost its place.
    std::size_t key_ups = 0, pointer_ups = 0;
    for (std::size_t i = 0; i < tail.size();) {
        if (tail[i] == 4) {
            EXPECT_EQ(tail[i + 1], 0);
            ++key_ups;
            i += 8;
        } else {
            ASSERT_EQ(tail[i], 5);
            EXPECT_EQ(tail[i + 1], 0);
            ++pointer_ups;
            i += 6;
        }
    }
    // One release came from the KeyA event and the rest from ReleaseAll, so a total of 64 shows
    // that each press was released exactly once and none twice.
    EXPECT_EQ(key_ups, 64u);
    EXPECT_EQ(pointer_ups, 1u);
    // Nothing is left pressed: 64 new presses are accepted.
    for (char32_t c = 0; c < 64; ++c) ASSERT_TRUE(outbox->event(key(Key::KeyA, true, 0x400 + c)));
}

TEST(OutboxInput, KeyReleaseDeferredAheadOfLaterMotion) {
    auto outbox = make_outbox();
    ASSERT_TRUE(outbox->event(key(Key::KeyQ, true, U'q')));
    (void)drain(*outbox);
    fill_to_reserve(*outbox);
    EXPECT_TRUE(outbox->event(key(Key::KeyQ, false, U'q')));
    EXPECT_TRUE(outbox->motion(Motion{7, 8, 0}));
    auto sent = drain(*outbox);
    // The last 14 bytes are one 8-byte key event followed by one 6-byte pointer event. The key
    // event carries keysym 0x71, which is 'q', with the down flag clear; the pointer event carries
    // x = 7 and y = 8 as big-endian 16-bit values. The release must come first, or the server
    // would see the pointer move with the key still down.
    std::vector<std::uint8_t> tail(sent.end() - 14, sent.end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0x71, 5, 0, 0, 7, 0, 8}));
}

TEST(OutboxInput, FailureAnswersBackpressureUntilTakenThenClosed) {
    auto outbox = make_outbox();
    // 64 different keysyms fill the table of pressed keys, so the 65th press fails the outbox. The
    // input side sees only Backpressure; the real error text is handed out by take, on the
    // writer's side. Closed is answered only after close has been called.
    for (char32_t c = 0; c < 64; ++c) ASSERT_TRUE(outbox->event(key(Key::KeyA, true, 0x300 + c)));
    auto r = outbox->event(key(Key::KeyB, true, U'b'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::Backpressure);
    EXPECT_FALSE(outbox->event(Text{U'y'}));
    FixedIoBuffer scratch(kBatch);
    WriterSealers sealers;
    auto t = outbox->take(scratch, sealers);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "too many simultaneously pressed keys");
    outbox->close();
    auto closed = outbox->event(Text{U'y'});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), InputError::Closed);
}

TEST(OutboxInput, ViewOnlyAcceptsAndSendsNothing) {
    auto outbox = make_outbox(true);
    EXPECT_TRUE(outbox->event(key(Key::KeyA, true, U'a')));
    EXPECT_TRUE(outbox->motion(Motion{1, 1, 0}));
    EXPECT_TRUE(drain(*outbox).empty());
}

TEST(OutboxQueue, ChunkRules) {
    {
        auto outbox = make_outbox();
        // The largest chunk is the capacity less the input reserve. Exactly that size enters an
        // empty queue, and one byte more is an error, since no amount of draining would make it
        // fit.
        auto r = outbox->send_chunk(bytes(kQueueCapacity - kInputReserve));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
        auto too_big = make_outbox()->send_chunk(bytes(kQueueCapacity - kInputReserve + 1));
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().message, "a file transfer message exceeds the outbox");
    }
    auto outbox = make_outbox();
    ASSERT_TRUE(*outbox->append(bytes(100 * 1024)));
    // The result has two layers: an error means the chunk can never go, while a value inside a
    // success is the chunk itself, handed back to be tried again later. Here 100 KiB are waiting,
    // so 40 KiB come back, though a 200 KiB chunk enters an empty queue below. What already waits
    // therefore counts, not just the total.
    auto back = outbox->send_chunk(bytes(40 * 1024));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->size(), 40u * 1024);
    auto empty = make_outbox();
    auto queued = empty->send_chunk(bytes(200 * 1024));
    ASSERT_TRUE(queued);
    EXPECT_FALSE(queued->has_value());
    auto message = make_outbox()->append(bytes(kQueueCapacity));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().message, "client message exceeds the outbox");
    // A chunk handed back fits once the writer took bytes, and the session
    // task is told so.
    EXPECT_FALSE(outbox->space().try_take());
    drain(*outbox);
    EXPECT_TRUE(outbox->space().try_take());
    auto again = outbox->send_chunk(std::move(**back));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST(OutboxQueue, HeldDropMessageKeepsOrder) {
    auto outbox = make_outbox();
    // Leaves 100 bytes before the reserve, so the 300-byte drop message has to be held. Being held
    // counts as accepted: send_drop gives nothing back.
    ASSERT_TRUE(*outbox->append(bytes(kQueueCapacity - kInputReserve - 100, 1)));
    auto r = outbox->send_drop(bytes(300, 2), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(outbox->holding());
    EXPECT_FALSE(*outbox->append(bytes(10, 3)));  // nothing enters while held
    // Only one message can be held. A second one is returned to its sender, so it cannot overtake
    // the first.
    auto second = outbox->send_drop(bytes(5, 4), std::nullopt);
    ASSERT_TRUE(second && second->has_value());
    auto sent = drain(*outbox);
    ASSERT_EQ(sent.size(), kQueueCapacity - kInputReserve - 100 + 300);
    // The held message makes up the last 300 bytes, so the byte at size - 301 is the final one of
    // the earlier append.
    EXPECT_EQ(sent[sent.size() - 301], 1);
    EXPECT_EQ(sent.back(), 2);
    EXPECT_TRUE(*outbox->append(bytes(10, 3)));
}

// Used by both make_sealer and open_records; the two sides must agree, or the sealed records
// cannot be opened.
std::array<std::uint8_t, 16> k1{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
std::array<std::uint8_t, 16> iv{9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

Sealer make_sealer() {
    return Sealer(vnc_engine::apple_record::AppleRecordWriter(k1, iv));
}

TEST(OutboxSwitch, BatchIsCutAtTheSwitchPosition) {
    auto outbox = make_outbox();
    ASSERT_TRUE(*outbox->append(bytes(1000, 1)));
    const std::vector<std::uint8_t> switch_bytes(vnc_engine::apple_record::kSwitchMessage.begin(),
                                                 vnc_engine::apple_record::kSwitchMessage.end());
    ASSERT_TRUE(outbox->rekey(switch_bytes, make_sealer()));
    ASSERT_TRUE(*outbox->append(bytes(500, 2)));
    // The first switch is still queued, so a second rekey is refused: only one switch can be
    // pending at a time.
    auto again = outbox->rekey(switch_bytes, make_sealer());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "server rekeyed before the previous switch completed");

    FixedIoBuffer scratch(kBatch);
    WriterSealers sealers;
    ASSERT_EQ(*outbox->take(scratch, sealers), Taken::Moved);
    // 1000 bytes plus the 8-byte switch message. The 500 bytes queued after it stay behind,
    // because they must go out under the new sealer. That sealer is handed over as next, while
    // current stays empty, since this batch itself still goes out unsealed.
    EXPECT_EQ(scratch.len(), 1008u);
    EXPECT_FALSE(sealers.current);
    EXPECT_TRUE(sealers.next);
}

// Runs the writer against a loopback peer and gives back what the peer read.
std::vector<std::uint8_t> run_writer(std::shared_ptr<Outbox> outbox, bool cancel_first) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), server(io);
    // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
    // called because the listening socket's backlog completes the handshake.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    runtime::CancelToken cancel;
    // Cancelling before the writer starts means that whatever reaches the peer was sent by the
    // flush on cancellation.
    if (cancel_first) cancel.cancel();
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto writer = std::make_shared<OutboundWriter>(client, outbox, cancel, sent);
    std::optional<OutboundOutcome> outcome;
    asio::co_spawn(
        io,
        [writer, &outcome]() -> asio::awaitable<void> {
            auto task = writer->run();
            outcome = co_await std::move(task);
        },
        asio::detached);
    std::vector<std::uint8_t> received;
    std::array<std::uint8_t, 4096> buf;
    // The function captures itself and the buffers by reference, which holds because its handlers
    // run only inside io.run below. One read is outstanding at a time, so a single buffer is
    // enough.
    std::function<void()> read_more = [&] {
        server.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            // Bytes are stored before the error is looked at; on an error n is 0, so nothing is
            // added and the loop ends.
            received.insert(received.end(), buf.begin(),
                            buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (!ec) read_more();
        });
    };
    read_more();
    // Returns only once both the writer and the read loop are done. The client socket is still
    // alive here, so the peer's last read ends only if the writer ends the stream itself.
    io.run();
    EXPECT_TRUE(outcome.has_value());
    if (outcome) {
        // The outcome holds an error or nothing: a cancelled writer reports an error, a closed and
        // drained one does not.
        EXPECT_EQ(outcome->has_value(), cancel_first);
    }
    EXPECT_EQ(*sent, received.size());
    return received;
}

// Opens the records after `plain` clear bytes.
std::vector<std::uint8_t> open_records(std::span<const std::uint8_t> stream) {
    // The span must start at a record boundary, so the caller cuts off the clear bytes first. One
    // reader opens all the records in order. Each starts with a big-endian 16-bit length that does
    // not count itself: bytes 0x01 0x02 mean 258, so 260 bytes are passed on and skipped.
    vnc_engine::apple_record::AppleRecordReader reader(k1, iv);
    std::vector<std::uint8_t> out;
    while (!stream.empty()) {
        EXPECT_GE(stream.size(), 2u);
        const std::size_t len = (std::size_t{stream[0]} << 8) | stream[1];
        auto payload = reader.open(stream.first(len + 2));
        EXPECT_TRUE(payload);
        if (!payload) break;
        out.insert(out.end(), payload->begin(), payload->end());
        stream = stream.subspan(len + 2);
    }
    return out;
}

TEST(OutboundWriterTest, FinishSendsUpToTheSwitchInTheClearAndSealsTheRest) {
    // Both ways of ending must deliver the same stream: everything queued, then the release of the
    // key that is still down.
    for (bool cancel_first : {false, true}) {
        auto outbox = make_outbox();
        ASSERT_TRUE(outbox->event(key(Key::KeyZ, true, U'z')));  // 8 bytes, stays pressed
        ASSERT_TRUE(*outbox->append(bytes(20'000, 1)));
        const std::vector<std::uint8_t> sw(vnc_engine::apple_record::kSwitchMessage.begin(),
                                           vnc_engine::apple_record::kSwitchMessage.end());
        ASSERT_TRUE(outbox->rekey(sw, make_sealer()));
        ASSERT_TRUE(*outbox->append(bytes(30'000, 2)));
        if (!cancel_first) outbox->close();
        auto received = run_writer(outbox, cancel_first);
        // Key press, plain bytes and switch message: 20,016 bytes in the clear. The switch message
        // itself is the last thing sent unsealed, which the comparison at clear - 8 checks.
        const std::size_t clear = 8 + 20'000 + 8;
        ASSERT_GT(received.size(), clear);
        EXPECT_TRUE(std::equal(sw.begin(), sw.end(), received.begin() + clear - 8));
        auto opened = open_records(std::span(received).subspan(clear));
        // After the switch: the later bytes, then the release of the held key.
        ASSERT_EQ(opened.size(), 30'000u + 8);
        EXPECT_EQ(opened[29'999], 2);
        // A key event with the down flag clear and keysym 0x7A, which is 'z'. No test code asks
        // for it; the writer's ending adds it so that the server is not left with a stuck key.
        const std::vector<std::uint8_t> release{4, 0, 0, 0, 0, 0, 0, 0x7A};
        EXPECT_TRUE(std::equal(release.begin(), release.end(), opened.end() - 8)) << cancel_first;
    }
}

TEST(OutboundWriterTest, ClosedOutboxIsDrainedThenEndsWithoutError) {
    auto outbox = make_outbox();
    ASSERT_TRUE(*outbox->append(bytes(70'000, 5)));
    outbox->close();
    auto received = run_writer(outbox, false);
    EXPECT_EQ(received.size(), 70'000u);
    // Closing lets queued bytes out but takes no new ones: even a single byte is an error, not a
    // "no room" answer.
    auto refused = outbox->append(bytes(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "socket writer ended");
}

// ---------------------------------------------------------------- task

using Body = WriterTask::Body;

// One way for a writer to end, with the answer expected from each side. The early text is always
// present, because a writer that ends while the session is still reading is an error even if it
// ended cleanly.
struct EndCase {
    const char* name;
    Body body;
    // What the running loop's join answers (none: no error) and what the
    // reading loop makes of the same end.
    std::optional<std::string> joined;
    std::string early;
};

TEST(WriterTaskTest, EitherLoopGetsTheWriterErrorOrTheTextForHowItEnded) {
    const std::vector<EndCase> cases = {
        {"drained", []() -> asio::awaitable<OutboundOutcome> { co_return std::nullopt; },
         std::nullopt, "socket writer ended"},
        {"write error",
         []() -> asio::awaitable<OutboundOutcome> {
             co_return SessionError(SessionErrorKind::Connect, "Broken pipe");
         },
         "Broken pipe", "Broken pipe"},
        {"cancelled",
         []() -> asio::awaitable<OutboundOutcome> { co_return SessionError::cancelled(); },
         std::nullopt, "session cancelled"},
        {"exception",
         []() -> asio::awaitable<OutboundOutcome> {
             throw std::runtime_error("writer bug");
             // Not reached, but the co_return makes this lambda a coroutine. Without it the throw
             // would happen when the body is called, not while its awaitable runs.
             co_return std::nullopt;
         },
         "socket writer failed", "socket writer failed"},
    };
    for (const auto& c : cases) {
        for (bool early : {false, true}) {
            asio::io_context io;
            auto task = WriterTask::spawn(io.get_executor(), c.body);
            runtime::CancelToken token;
            std::optional<SessionError> got;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // The reading loop's way: wait for done, then collect the end. The other
                    // branch is the running loop's join, with a limit so long that it cannot be
                    // what ends the wait.
                    if (early) {
                        co_await runtime::select(runtime::when_notified(task->done()));
                        got = task->take_early_end();
                    } else {
                        auto joining = task->join(std::chrono::hours(1), token);
                        got = co_await std::move(joining);
                    }
                },
                asio::detached);
            io.run();
            EXPECT_TRUE(task->joined()) << c.name;
            if (early) {
                ASSERT_TRUE(got) << c.name;
                EXPECT_EQ(got->message, c.early) << c.name;
            } else {
                EXPECT_EQ(got ? std::optional(got->message) : std::nullopt, c.joined) << c.name;
            }
            // Join cancels the token only when its limit passes, so a writer that ended by itself
            // must leave it alone.
            EXPECT_FALSE(token.is_cancelled()) << c.name;
        }
    }
}

// A writer stuck on something that never comes: past the limit its token is
// cancelled and it is aborted; what it writes to lives until it has unwound.
TEST(WriterTaskTest, AWriterPastItsLimitIsAbortedAndKeepsWhatItWritesTo) {
    asio::io_context io;
    runtime::Notify never;
    auto keep = std::make_shared<int>(1);
    // The strong reference is moved into the task below, so this weak one shows when the last
    // holder has let go.
    std::weak_ptr<int> kept = keep;
    Body body = [&never]() -> asio::awaitable<OutboundOutcome> {
        co_await runtime::select(runtime::when_notified(never));
        co_return std::nullopt;
    };
    auto task = WriterTask::spawn(io.get_executor(), body, std::move(keep));
    runtime::CancelToken token;
    std::optional<SessionError> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto joining = task->join(std::chrono::milliseconds(20), token);
            got = co_await std::move(joining);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, SessionErrorKind::Connect);
    EXPECT_EQ(got->message, "socket writer did not finish");
    EXPECT_TRUE(token.is_cancelled());
    // The abort ended the wait: the body unwound and let go.
    EXPECT_TRUE(kept.expired());
}

// Even a writer that ignores the abort does not hold the loop: the join
// answers at its limit while the writer still holds what it writes to.
TEST(WriterTaskTest, AWriterThatIgnoresTheAbortIsNotWaitedFor) {
    std::weak_ptr<int> kept;
    bool alive_when_joined = false;
    std::optional<SessionError> got;
    {
        // The io_context lives in its own scope so that its destruction, which drops the coroutine
        // still waiting on its timer, happens before the final check. The variables read
        // afterwards are declared outside.
        asio::io_context io;
        auto keep = std::make_shared<int>(1);
        kept = keep;
        Body body = []() -> asio::awaitable<OutboundOutcome> {
            // Three things let the body outlive the abort: this call stops later awaits from
            // throwing on cancellation, as_tuple turns the aborted wait into a plain result, and
            // the reset clears the cancelled state. The abort cuts short the first one-hour wait,
            // and the second keeps the writer suspended.
            co_await asio::this_coro::throw_if_cancelled(false);
            for (int i = 0; i < 2; ++i) {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                co_await asio::this_coro::reset_cancellation_state();
            }
            co_return std::nullopt;
        };
        auto task = WriterTask::spawn(io.get_executor(), body, std::move(keep));
        runtime::CancelToken token;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto joining = task->join(std::chrono::milliseconds(20), token);
                got = co_await std::move(joining);
                // Has to be read here, before the scope ends and destroys the writer. The stop is
                // needed because the second timer would otherwise keep run going for an hour.
                alive_when_joined = !kept.expired();
                io.stop();
            },
            asio::detached);
        io.run();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "socket writer did not finish");
    EXPECT_TRUE(alive_when_joined);
    EXPECT_TRUE(kept.expired());
}

}  // namespace
