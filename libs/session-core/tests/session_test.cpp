/*
 * Exercises the channels between a session's handle and its engine, and the values that travel
 * through them. Commands go from the handle to the engine through a bounded queue that refuses
 * instead of waiting; snapshots, clipboard and cursor come back through watches that hold the
 * latest value. Most tests open a fresh set of channels and play both sides on one thread, and
 * they end a side by moving it into a scope that closes. The remaining tests check plain values:
 * credentials, rates, state names and the shared surface.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_core/session.hpp"

using namespace session_core::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;

namespace {

// The engine-specific command for these tests; its number tells one queued command from another.
struct TestCommand {
    int n = 0;
    bool operator==(const TestCommand&) const = default;
};

// The engine-specific part of a snapshot. The vector owns memory, so a copy that shared it would
// be noticed, and the counter shows that a reset leaves these details alone.
struct TestDetails {
    std::vector<std::string> rows;
    std::uint32_t counter = 0;
    bool operator==(const TestDetails&) const = default;
};

using Channels = SessionChannels<TestDetails, TestCommand>;
using Command = SessionCommand<TestCommand>;

// Both ends live in the returned object, so a test must keep it: once one side is destroyed, the
// other side sees its channels as closed.
Channels open() {
    return open_session_channels<TestDetails, TestCommand>(runtime::CancelToken{});
}

// Expects an engine command. With any other kind std::get throws, so the test fails instead of
// reading a wrong number.
int engine_number(const Command& cmd) {
    return std::get<command::Engine<TestCommand>>(cmd).command.n;
}

}  // namespace

// The numbers 0 to 63 fill the queue, and number 64 is the one that must be refused.
TEST(CommandChannel, TheSixtyFifthTryFailsAtOnceAndGivesTheCommandBack) {
    auto s = open();
    for (int i = 0; i < 64; ++i) {
        // The outer braces build the Engine command and the inner ones the TestCommand inside it.
        ASSERT_TRUE(s.handle.commands.try_send(command::Engine<TestCommand>{{i}})) << i;
    }
    // The limit of one second is wide enough for a busy machine but still catches a send that
    // waits for room.
    const auto before = std::chrono::steady_clock::now();
    auto full = s.handle.commands.try_send(command::Engine<TestCommand>{{64}});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    // The error hands back the refused command itself, so the caller can keep it or try again
    // without having made a copy.
    EXPECT_EQ(engine_number(full.error().value), 64);

    // Another copy of the handle shares the same full channel.
    auto copy = s.handle;
    EXPECT_TRUE(copy.commands.same_channel(s.handle.commands));
    EXPECT_FALSE(copy.commands.try_send(command::Refresh{}));

    // The engine sees the 64 in order; the lost one never arrives.
    EXPECT_EQ(s.engine.commands.capacity(), kCommandCapacity);
    for (int i = 0; i < 64; ++i) {
        auto cmd = s.engine.commands.try_recv();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(engine_number(*cmd), i);
    }
    // The answer is Empty and not Closed, because the handles are still alive and could send more.
    EXPECT_EQ(s.engine.commands.try_recv_result().error(), runtime::TryRecvError::Empty);
    // Being refused is not final: once the engine has taken commands out, the same sender works
    // again.
    EXPECT_TRUE(copy.commands.try_send(command::Refresh{}));
}

// Four threads try 50 times each while nobody receives, so exactly 64 of the 200 sends succeed and
// 136 are refused, whatever order the threads run in.
TEST(CommandChannel, ManySendersNeverQueueMoreThanSixtyFour) {
    auto s = open();
    std::atomic<int> queued{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the handle, and mutable lets the lambda use that copy as
        // non-const. The counters are shared by reference, so they are atomic and must outlive the
        // threads.
        threads.emplace_back([handle = s.handle, &queued, &refused]() mutable {
            for (int i = 0; i < 50; ++i) {
                if (handle.commands.try_send(command::Refresh{}))
                    ++queued;
                else
                    ++refused;
            }
        });
    }
    // All threads must have finished before the totals are read, and the vector may not destroy a
    // thread that is still joinable.
    for (auto& t : threads) t.join();
    EXPECT_EQ(queued.load(), 64);
    EXPECT_EQ(refused.load(), 4 * 50 - 64);
    EXPECT_EQ(s.engine.commands.len(), 64u);
}

TEST(CommandChannel, GoneHandlesCloseTheChannelAfterWhatWasQueued) {
    auto s = open();
    {
        // Both the copy and the original, which is moved into a local below, end with this scope.
        // A single handle left over would keep the channel open and the last check would see
        // Empty.
        auto copy = s.handle;
        ASSERT_TRUE(copy.commands.try_send(command::SetViewOnly{true}));
        SessionHandle<TestDetails, TestCommand> gone = std::move(s.handle);
    }
    // A command queued before the handles went away is still delivered; only after it does the
    // channel report that it is closed.
    auto cmd = s.engine.commands.try_recv();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(kind_of(*cmd), SessionCommandKind::SetViewOnly);
    EXPECT_TRUE(std::get<command::SetViewOnly>(*cmd).view_only);
    // No sending end left: the engine takes this as Disconnect.
    EXPECT_EQ(s.engine.commands.try_recv_result().error(), runtime::TryRecvError::Closed);
}

// Without a receiver the send fails as closed, not as full, and still gives the command back with
// its text intact.
TEST(CommandChannel, AGoneEngineRefusesAtOnce) {
    auto s = open();
    { auto engine = std::move(s.engine); }
    EXPECT_TRUE(s.handle.commands.is_closed());
    auto r = s.handle.commands.try_send(command::ClipboardText{"hello"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_closed());
    EXPECT_EQ(std::get<command::ClipboardText>(r.error().value).text, "hello");

    // A default-made sender belongs to no channel. It must answer like a closed one, so code that
    // holds it needs no special case.
    CommandSender<TestCommand> unconnected;
    EXPECT_TRUE(unconnected.try_send(command::Refresh{}).error().is_closed());
}

// Ties three lists together: the position in this vector, the numeric value of the kind and its
// name. A new kind has to take the same place in all of them.
TEST(CommandChannel, NineKindsInOrder) {
    // Filled by emplace_back because a command may hold credentials, which can only be moved; an
    // initializer list would have to copy its elements.
    std::vector<Command> all;
    all.emplace_back(command::Refresh{});
    all.emplace_back(command::ClipboardText{"t"});
    all.emplace_back(command::ClipboardContents{ClipboardContents::from_text("t")});
    all.emplace_back(command::ClipboardOffer{ClipboardFlavors{true, false, false, true}});
    all.emplace_back(command::FetchClipboard{});
    all.emplace_back(command::SetViewOnly{false});
    all.emplace_back(command::Disconnect{});
    all.emplace_back(command::Credentials{Credentials::ask_permission()});
    all.emplace_back(command::Engine<TestCommand>{{1}});
    const char* expected[] = {"Refresh",        "ClipboardText",  "ClipboardContents",
                              "ClipboardOffer", "FetchClipboard", "SetViewOnly",
                              "Disconnect",     "Credentials",    "Engine"};
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kind_of(all[i])), i);
        EXPECT_STREQ(debug_name(kind_of(all[i])), expected[i]);
    }
}

// Each factory sets its own kind. A secret is duplicated only through clone(), and otherwise moves
// from owner to owner.
TEST(Credentials, KindsCloneAndSecretsMove) {
    auto apple = Credentials::apple_account("ann", runtime::SecretBuffer::from_text("pw"));
    EXPECT_EQ(apple.kind(), CredentialKind::AppleAccount);
    EXPECT_EQ(Credentials::vnc_password(runtime::SecretBuffer::from_text("x")).kind(),
              CredentialKind::VncPassword);
    EXPECT_EQ(Credentials::windows_account("w", runtime::SecretBuffer{}).kind(),
              CredentialKind::WindowsAccount);
    EXPECT_EQ(Credentials::ask_permission().kind(), CredentialKind::AskPermission);
    EXPECT_EQ(Credentials::no_security().kind(), CredentialKind::NoSecurity);

    auto copy = apple.clone();
    const auto& a = std::get<Credentials::AppleAccount>(apple.value);
    const auto& c = std::get<Credentials::AppleAccount>(copy.value);
    EXPECT_EQ(c.account, "ann");
    EXPECT_EQ(c.password.view(), "pw");
    // Different addresses prove that the clone has a password buffer of its own, so wiping or
    // destroying one leaves the other usable.
    EXPECT_NE(c.password.data(), a.password.data());

    // A move-only answer travels through the command channel.
    auto s = open();
    // After this move the reference c looks into a moved-from object and must not be read again.
    ASSERT_TRUE(s.handle.commands.try_send(command::Credentials{std::move(copy)}));
    auto cmd = s.engine.commands.try_recv();
    ASSERT_TRUE(cmd);
    const auto& got = std::get<command::Credentials>(*cmd).credentials;
    EXPECT_EQ(std::get<Credentials::AppleAccount>(got.value).password.view(), "pw");
}

// The state before the engine has published anything, which a reader can meet right after opening.
TEST(SessionSnapshot, StartsIdleWithNothingPublished) {
    auto s = open();
    auto first = s.handle.snapshot.borrow();
    EXPECT_EQ(first->state, SessionState::Idle);
    EXPECT_FALSE(first->security);
    EXPECT_FALSE(first->server_name || first->credential_request || first->last_error ||
                 first->reconnect || first->connected_at);
    EXPECT_FALSE(first->input_encrypted || first->transport_encrypted || first->lazy_clipboard ||
                 first->pointer_hidden);
    // Adds the counters and rates up to check them in one go: with unsigned values that start at
    // zero, any single small leftover makes the sum differ from 0.
    EXPECT_EQ(first->bytes_received + first->bytes_sent + first->rectangles + first->pixels +
                  first->decode_micros + first->reconnects + first->receive_rate +
                  first->send_rate + first->decode_rate,
              0u);
    // The first star reads the watch and gives a pointer or optional that is still empty, so
    // readers must test it before they use the content.
    EXPECT_FALSE(*s.handle.clipboard.borrow());
    EXPECT_FALSE(*s.handle.offer.borrow());
    EXPECT_EQ(*s.handle.clipboard_demand.borrow(), 0u);
    EXPECT_FALSE(*s.cursor.borrow());
}

// Publishes one snapshot, keeps a copy, then changes the source and publishes again. The copy and
// the value borrowed earlier must both stay as they were.
TEST(SessionSnapshot, ACopyIsDeepAndKeepsTheCredentialRequest) {
    auto s = open();
    SessionSnapshot<TestDetails> current;
    current.state = SessionState::AwaitingCredentials;
    current.server_name = "studio";
    current.credential_request =
        CredentialRequest{{CredentialKind::AppleAccount, CredentialKind::VncPassword},
                          CredentialKind::VncPassword,
                          "192.0.2.7:5900",
                          std::string("the password is wrong")};
    current.last_error = SessionError(SessionErrorKind::AuthenticationRejected, "rejected",
                                      FailureHint::Tag::BadPassword);
    current.details.rows = {"a", "b"};
    // Sends a copy, because current is compared and changed again further down.
    s.engine.snapshot.send(current);

    // Marks the value as seen, so the later has_changed can only be true because of the second
    // send.
    auto seen = s.handle.snapshot.borrow_and_update();
    SessionSnapshot<TestDetails> held = *seen;  // what the UI side keeps
    ASSERT_TRUE(held.credential_request);
    // The extra parentheses around the vector keep the macro from taking the comma inside the
    // braces as the start of another argument.
    EXPECT_EQ(
        held.credential_request->offered,
        (std::vector<CredentialKind>{CredentialKind::AppleAccount, CredentialKind::VncPassword}));
    EXPECT_EQ(held.credential_request->kind, CredentialKind::VncPassword);
    EXPECT_EQ(held.credential_request->text, "192.0.2.7:5900");
    EXPECT_EQ(held.credential_request->detail, "the password is wrong");
    EXPECT_EQ(held, current);

    // The engine moves on in place: the held copy does not change.
    current.state = SessionState::Authenticating;
    // The changes touch members that own memory, such as the name, the rows and the message,
    // because that is where a shallow copy would show them.
    current.credential_request.reset();
    current.server_name->append(" 2");
    current.details.rows.push_back("c");
    current.last_error->message = "changed";
    s.engine.snapshot.send(current);

    EXPECT_EQ(held.state, SessionState::AwaitingCredentials);
    EXPECT_TRUE(held.credential_request);
    EXPECT_EQ(held.server_name, "studio");
    EXPECT_EQ(held.details.rows.size(), 2u);
    EXPECT_EQ(held.last_error->message, "rejected");
    EXPECT_EQ(seen->state, SessionState::AwaitingCredentials);  // a borrowed value is immutable

    // has_changed returns a result, and the star takes the flag out of it; it holds an error
    // instead when the sender is gone and nothing is unseen.
    ASSERT_TRUE(*s.handle.snapshot.has_changed());
    auto next = s.handle.snapshot.borrow_and_update();
    EXPECT_EQ(next->state, SessionState::Authenticating);
    EXPECT_FALSE(next->credential_request);
}

// A reset clears what belongs to one connection, here the security type and the four flags. Byte
// count, reconnect count, last error and the engine's details carry over into the next attempt.
TEST(SessionSnapshot, ResetForReconnectKeepsCountersAndError) {
    SessionSnapshot<TestDetails> s;
    s.security = ConnectionSecurity::AppleSrp;
    s.input_encrypted = s.transport_encrypted = s.lazy_clipboard = s.pointer_hidden = true;
    s.bytes_received = 10;
    s.reconnects = 2;
    s.last_error = SessionError(SessionErrorKind::Connect, "lost", FailureHint::Tag::Reset);
    s.details.counter = 5;
    s.reset_connection_fields();
    EXPECT_FALSE(s.security);
    EXPECT_FALSE(s.input_encrypted || s.transport_encrypted || s.lazy_clipboard ||
                 s.pointer_hidden);
    EXPECT_EQ(s.bytes_received, 10u);
    EXPECT_EQ(s.reconnects, 2u);
    EXPECT_TRUE(s.last_error);
    EXPECT_EQ(s.details.counter, 5u);
}

// A reader learns that the sender is gone only after it has seen the last value, so the final
// Closed state is not lost when the engine ends right after it.
TEST(SessionSnapshot, SendersGoneAreSeenByEveryReader) {
    auto s = open();
    // The copy is the one that reads the last state here.
    auto reader = s.handle.snapshot;
    s.engine.snapshot.send_modify([](auto& snap) { snap.state = SessionState::Closed; });
    { auto engine = std::move(s.engine); }
    // The last value is still there to be seen, then the sender is gone.
    ASSERT_TRUE(reader.has_changed().is_ok());
    EXPECT_EQ(reader.borrow_and_update()->state, SessionState::Closed);
    // The same call succeeded above; it fails now because nothing unseen is left. The clipboard
    // and cursor watches never carried a new value, so they report the end at once.
    EXPECT_EQ(reader.has_changed().error(), runtime::WatchClosed{});
    EXPECT_EQ(s.handle.clipboard.has_changed().error(), runtime::WatchClosed{});
    EXPECT_EQ(s.cursor.has_changed().error(), runtime::WatchClosed{});
}

// Cancelling through one copy is seen through the other, and values sent by the engine can be read
// from either, since copies refer to the same token and channels.
TEST(SessionHandle, CopiesShareTokenAndWatches) {
    auto s = open();
    auto copy = s.handle;
    EXPECT_EQ(copy.cancel, s.handle.cancel);
    copy.cancel.cancel();
    EXPECT_TRUE(s.handle.cancel.is_cancelled());

    s.engine.clipboard_demand.send(1);
    s.engine.clipboard.send(
        std::make_shared<const ClipboardContents>(ClipboardContents::from_text("from the host")));
    EXPECT_EQ(*copy.clipboard_demand.borrow(), 1u);
    EXPECT_EQ((*s.handle.clipboard.borrow())->text, "from the host");
    EXPECT_TRUE(copy.snapshot.same_channel(s.handle.snapshot));
}

// The rate is the growth times 1000000 divided by the elapsed microseconds, rounded down. From 500
// to 1500 in 500000 microseconds that is 1000 * 1000000 / 500000 = 2000.
TEST(SessionRates, PerSecondIn128Bits) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    struct Case {
        std::uint64_t previous, current, elapsed, rate;
    };
    // No elapsed time and a counter that went backwards both give 0, which avoids a division by
    // zero and an unsigned wrap. The last row would come to about a thousand times the largest
    // 64-bit value, so it is held at that maximum.
    const Case cases[] = {
        {0, 1000, 1'000'000, 1000},
        {500, 1500, 500'000, 2000},
        {0, 1, 3, 333'333},
        {0, 1000, 0, 0},         // no time passed
        {2000, 1000, 1'000, 0},  // counter went backwards
        {7, 7, 10, 0},
        {0, kMax, 1'000'000, kMax},  // the product needs more than 64 bits
        {0, kMax, 2'000'000, kMax / 2},
        {0, kMax / 1000, 1, kMax},  // quotient beyond 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(per_second_rate(c.previous, c.current, c.elapsed), c.rate)
            << c.previous << " " << c.current << " " << c.elapsed;
    }
    // Sums stop at the largest value of their type instead of wrapping: without the limit, kMax -
    // 1 plus 5 would come out as 3. The last case shows that 32-bit sums stop at their own limit.
    EXPECT_EQ(saturating_add(kMax - 1, std::uint64_t{5}), kMax);
    EXPECT_EQ(saturating_add(std::uint64_t{1}, std::uint64_t{2}), 3u);
    EXPECT_EQ(saturating_add(std::uint32_t{0xfffffffe}, std::uint32_t{2}), 0xffffffffu);
}

TEST(SessionModel, DebugNamesAndTexts) {
    // The position in this list is the numeric value of the state, and the checks below rely on
    // it.
    const char* states[] = {"Idle",
                            "Resolving",
                            "Connecting",
                            "NegotiatingProtocol",
                            "NegotiatingSecurity",
                            "AwaitingCredentials",
                            "Authenticating",
                            "AwaitingTrustDecision",
                            "ReceivingServerInit",
                            "SelectingSession",
                            "InitializingFramebuffer",
                            "Connected",
                            "NegotiatingMedia",
                            "MediaActive",
                            "Reconnecting",
                            "Disconnecting",
                            "Closed",
                            "Failed"};
    for (std::uint8_t i = 0; i < std::size(states); ++i) {
        const auto state = static_cast<SessionState>(i);
        EXPECT_STREQ(debug_name(state), states[i]);
        // States 11 to 13 count as connected, from Connected to MediaActive, and 16 and 17, Closed
        // and Failed, as final. Reconnecting and Disconnecting are neither, so a state inserted
        // before them shifts these limits too.
        EXPECT_EQ(is_connected(state), i >= 11 && i <= 13) << states[i];
        EXPECT_EQ(is_final(state), i >= 16) << states[i];
    }
    EXPECT_STREQ(debug_name(ConnectionSecurity::None), "None");
    EXPECT_STREQ(debug_name(ConnectionSecurity::AppleAskControl), "AppleAskControl");
    EXPECT_STREQ(debug_name(ConnectionSecurity::RdpPlain), "RdpPlain");
    const CredentialKind kinds[] = {CredentialKind::WindowsAccount, CredentialKind::AskPermission,
                                    CredentialKind::NoSecurity};
    // The list keeps the given order, and an empty one prints as a bare pair of brackets.
    EXPECT_EQ(debug_text(kinds), "[WindowsAccount, AskPermission, NoSecurity]");
    EXPECT_EQ(debug_text(std::span<const CredentialKind>{}), "[]");
    EXPECT_EQ(debug_text(ClipboardFlavors{true, false, true, false}),
              "ClipboardFlavors { text: true, png: false, tiff: true, rtf: false }");

    const auto text = ClipboardContents::from_text("hi");
    EXPECT_EQ(text.text, "hi");
    EXPECT_FALSE(text.png || text.tiff || text.rtf);
}

// Copying a surface copies references only, so a second window works on the same pixels, mailbox,
// input and cursor as the first.
TEST(SessionSurface, CopiesShareTheFramebufferMailboxInputAndCursor) {
    auto s = open();
    auto fb = framebuffer::Framebuffer::with_allocator(
        std::make_shared<framebuffer::HeapPixelAllocator>(), 1, 1);
    ASSERT_TRUE(fb);
    // The gate is the engine's end and stays unopened in this test, which is what makes the send
    // near the end fail.
    auto [gate, input] = viewer_core::input::input_gate();
    SessionSurface surface{std::make_shared<framebuffer::SharedFramebuffer>(std::move(*fb)),
                           std::make_shared<framebuffer::SurfaceMailbox>(), input, s.cursor};
    SessionSurface window = surface;
    EXPECT_EQ(window.framebuffer, surface.framebuffer);
    EXPECT_EQ(window.mailbox, surface.mailbox);

    // No cursor published: the default pointer. A published cursor reaches
    // every copy as one shared image.
    EXPECT_FALSE(*window.cursor.borrow());
    RemoteCursor cursor;
    cursor.width = 2;
    cursor.height = 1;
    cursor.hot_x = 1;
    // Four bytes for each pixel: 2 * 1 * 4 = 8 bytes for this cursor.
    cursor.pixels.assign(2 * 1 * 4, 0xff);
    s.engine.cursor.send(std::make_shared<const RemoteCursor>(cursor));
    ASSERT_TRUE(*window.cursor.borrow());
    // The first star reads the watch and the second follows the shared pointer to the image.
    EXPECT_EQ(**window.cursor.borrow(), cursor);
    // Equal addresses show that the copies hold one image, not two images with the same content.
    EXPECT_EQ(window.cursor.borrow()->get(), surface.cursor.borrow()->get());

    // Input before the engine opened its gate is refused, not queued.
    auto sent = window.input.send(viewer_core::input::ReleaseAll{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), viewer_core::input::InputError::NotConnected);

    // The engine owns the write side of the framebuffer; the window reads.
    EXPECT_EQ(window.framebuffer->read()->width(), 1u);
}
