// Whole Apple sessions against the scripted Apple host on loopback: each of
// the four Apple sign-ins through `spawn_session_on`, the Apple ServerInit
// and session selection, the switch to encrypted records, framebuffer
// updates inside records and input sealed under the record key, and the
// ways a host refuses a sign-in.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "rfb_protocol/client.hpp"
#include "rfb_protocol/scrap.hpp"

#include <thread>

#include "runtime/runtime.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/media_fakes.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::Credentials;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using vnc_test::Bytes;
using vnc_test::ScriptServer;
using vnc_test::apple::AppleHost;
using vnc_test::apple::ClientMessage;
using vnc_test::apple::HostOptions;
using vnc_test::apple::HostReport;
using vnc_test::apple::SessionInfo;
using Key = viewer_core::key::Key;
using Tag = FailureHint::Tag;

// Generous: a sign-in and its first pictures take well under a second, but
// many times that on a loaded machine; the polls end once the condition holds.
constexpr auto kLimit = std::chrono::seconds(20);

// Two small pictures: a Raw one at the origin and a Zlib one further in.
const std::vector<std::uint32_t> kRawPixels = {0x102030, 0x405060, 0x708090, 0xA0B0C0,
                                               0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
// No entry equals the one at the same index in kRawPixels, so a picture drawn in the other one's
// place does not pass the check.
const std::vector<std::uint32_t> kZlibPixels = {0x123456, 0x654321, 0xABCDEF, 0x0F0F0F,
                                                0x777777, 0x010203, 0xFEDCBA, 0x00FF80};

// Both rectangles travel in one update. The Zlib encoding keeps one stream for a whole connection,
// so the compressor is created anew for each host and must not be shared between sessions.
std::vector<Bytes> two_pictures() {
    vnc_test::apple::ZlibRects zlib;
    return {vnc_test::apple::framebuffer_update(
        {vnc_test::apple::raw_rect(0, 0, 4, 2, kRawPixels), zlib.rect(8, 4, 4, 2, kZlibPixels)})};
}

// The character a is 0x61, the keysym that the tests look for both in plain key events and in
// enciphered ones.
const viewer_core::input::KeyInput kKeyADown{Key::KeyA, true, false, U'a'};

// The encrypted event of kKeyADown, opened with `key`.
void expect_key_a_down(const vnc_test::apple::ClientMessage& message,
                       const std::array<std::uint8_t, 16>& key) {
    // A block that does not open under the given key ends the check here, so this also proves
    // which key the client used.
    auto block = vnc_test::apple::open_input_event(message, key);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->is_key());
    EXPECT_TRUE(block->down());
    EXPECT_EQ(block->keysym(), 0x61u);
    EXPECT_TRUE(block->apple_code_flag);
    // Zero is the Mac's key code for A. The flag checked just above is what tells this zero from a
    // code that was not sent.
    EXPECT_EQ(block->apple_code(), 0u);
}

// A test fills in HostOptions, calls start, follows the snapshot and finally compares the host's
// report with what the client should have sent. Table tests repeat this with finish between the
// cases.
class AppleSession : public ::testing::Test {
  protected:
    // The order matters: the host supplies the script, the server needs the script, and the
    // session needs the server's address. The host is replaced first, so a previous server must
    // already be gone through finish.
    void start(HostOptions options, SessionConfig config) {
        host = std::make_unique<AppleHost>(std::move(options));
        server = std::make_unique<ScriptServer>(std::vector<ScriptServer::Script>{host->script()});
        // Overwrites the empty address that account puts in, as the port is known only once the
        // server exists.
        config.address = server->address();
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2});
        auto spawned = spawn_session_on(std::move(config), *rt);
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
        surface.emplace(std::move(spawned->surface));
    }

    // Prompting is off, so a refused sign-in ends the session instead of leaving it waiting for an
    // answer; tests about the prompt turn it on again.
    SessionConfig account(const std::string& name, const std::string& password) {
        auto c = SessionConfig::new_for("").with_apple_credentials(name, password);
        c.prompt_for_credentials = false;
        return c;
    }
    // Uses the account and password from the host's default SRP parameters, which is what a host
    // started without other settings accepts.
    SessionConfig srp_account() { return account(host_srp.account, host_srp.password); }

    // Checks the snapshot every millisecond on the real clock and returns the first one that fits.
    // On a timeout the failure text carries the last state and error, and the result is null, so
    // callers must assert on it.
    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred, const char* what) {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < until) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto last = handle->snapshot.borrow();
        ADD_FAILURE() << what << " never happened; state "
                      << session_core::session::debug_name(last->state) << ", last error "
                      << (last->last_error ? last->last_error->message : std::string("none"));
        return nullptr;
    }
    std::shared_ptr<const VncSnapshot> wait_state(SessionState s) {
        return wait([s](const VncSnapshot& v) { return v.state == s; },
                    session_core::session::debug_name(s));
    }
    std::shared_ptr<const VncSnapshot> wait_final() {
        return wait([](const VncSnapshot& v) { return session_core::session::is_final(v.state); },
                    "the end of the session");
    }
    void send(VncSessionCommand cmd) { ASSERT_TRUE(handle->commands.try_send(std::move(cmd))); }
    void choose(SessionChoice choice) {
        // Engine-specific commands travel inside the general Engine command.
        send(command::Engine<VncCommand>{vnc_command::ChooseSession{choice}});
    }

    // BGRA of one framebuffer pixel.
    std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) {
        auto fb = surface->framebuffer->read();
        std::array<std::uint8_t, 4> out{};
        // Outside the picture, and before the framebuffer has its size, the result is four zeros.
        // As bgra sets alpha to 255, this can't be mistaken for an expected colour, not even for
        // black.
        if (x >= fb->width() || y >= fb->height()) return out;
        // The stride counts bytes and each pixel takes four, so pixel (1, 2) begins at 2 * stride
        // + 4.
        const auto p = fb->pixels().subspan(y * fb->stride() + x * 4, 4);
        std::copy(p.begin(), p.end(), out.begin());
        return out;
    }
    static std::array<std::uint8_t, 4> bgra(std::uint32_t rgb) {
        // The lowest byte of the number is blue: 0x102030 becomes 0x30, 0x20, 0x10, 255.
        return {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                static_cast<std::uint8_t>(rgb >> 16), 255};
    }
    // True once every pixel of the two pictures is in the framebuffer.
    bool pictures_shown() {
        // Index 5 stands for column 1 of row 1, which is (1, 1) in the first picture and (9, 5) in
        // the second, whose corner lies at (8, 4).
        for (std::uint32_t i = 0; i < 8; ++i) {
            if (pixel(i % 4, i / 4) != bgra(kRawPixels[i])) return false;
            if (pixel(8 + i % 4, 4 + i / 4) != bgra(kZlibPixels[i])) return false;
        }
        return true;
    }
    bool wait_pictures() {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < until) {
            if (pictures_shown()) return true;
            // A finished session draws nothing more, so there is no point in using up the time
            // limit. The pictures are checked first, so that those drawn just before the end still
            // count.
            if (session_core::session::is_final(handle->snapshot.borrow()->state)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto last = handle->snapshot.borrow();
        ADD_FAILURE() << "the pictures never showed; state "
                      << session_core::session::debug_name(last->state) << ", last error "
                      << (last->last_error ? last->last_error->message : std::string("none"));
        return false;
    }
    // The input path opens with the running phase, just after Connected.
    bool send_input(const viewer_core::input::InputEvent& event) {
        // Retries until the event is taken and returns at the first success, so the host sees it
        // once. False means that the input path did not open within the limit.
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < until) {
            if (surface->input.send(event)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void expect_clean_host() {
        // The script runs apart from the test, so its failures are collected in the server and
        // have to be asked for. The first one is read only when the list is not empty.
        const auto failures = server->failures();
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // Ends the session, its runtime and the host; a table test starts the
    // next case afterwards.
    void finish() {
        // The session is cancelled and the runtime stopped before the objects they use go away,
        // and the server is destroyed before the host whose script it runs. Tests may call this
        // themselves; TearDown then finds everything empty and does nothing more.
        if (handle) handle->cancel.cancel();
        if (rt) rt->shutdown(std::chrono::seconds(2));
        handle.reset();
        surface.reset();
        rt.reset();
        server.reset();
        host.reset();
    }
    void TearDown() override { finish(); }

    // Nothing hands this object to the host. It only tells the tests the default account and
    // password.
    vnc_test::apple::SrpHostParams host_srp;
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<AppleHost> host;
    std::unique_ptr<ScriptServer> server;
    std::optional<VncHandle> handle;
    std::optional<SessionSurface> surface;
};

// Where a bit stands for a client message, type n is bit 0x80 >> (n % 8) of byte n / 8. Type 9 is
// 0x40 in byte 1, and type 21 is 0x04 in byte 2. Tests set the bytes after these two themselves.
std::array<std::uint8_t, 16> caps(std::uint8_t byte1, std::uint8_t byte2) {
    std::array<std::uint8_t, 16> c{};
    c[1] = byte1;
    c[2] = byte2;
    return c;
}

TEST_F(AppleSession, SrpSignInSelectsTheConsoleAndRuns) {
    HostOptions o;
    o.security = 33;
    // Type 30, Diffie-Hellman, is offered first, yet the client has to choose 33, SRP.
    o.offered = {30, 33};
    // Access mode, automatic pasteboard and encrypted input announced; the
    // last is not honoured after SRP, where records protect input instead.
    o.capabilities = caps(0x20, 0x04 | 0x80);
    o.flags = 2;
    o.name = "Studio";
    o.width = 16;
    o.height = 8;
    // The second value is a mask of the choices the host allows, bit n for choice number n. With 3
    // that is sharing the console with asking (0) and without (1), but not the virtual display
    // (2).
    o.session_info = SessionInfo{0x0102, 3, "ann"};
    // Without the record layer the host sees the client's messages in the clear, and the exact
    // bytes can be compared.
    o.encrypt = false;
    o.updates = two_pictures();
    o.input_events = 1;
    start(std::move(o), srp_account());

    auto selecting = wait(
        [](const VncSnapshot& s) {
            return s.state == SessionState::SelectingSession && s.details.session_choice;
        },
        "the session choice");
    ASSERT_TRUE(selecting);
    EXPECT_EQ(*selecting->details.session_choice,
              (SessionChoiceRequest{"ann", true, true, false, false, false}));
    // Only an offered choice ends the wait.
    choose(SessionChoice::VirtualDisplay);
    // The virtual display sent before this is not in the mask. The session must pass over it and
    // keep waiting, and the host's report below shows that just one choice arrived.
    choose(SessionChoice::ShareConsoleWithoutAsking);

    auto connected = wait_state(SessionState::Connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->security, ConnectionSecurity::AppleSrp);
    EXPECT_EQ(connected->server_name, "Studio");
    EXPECT_EQ(connected->width, 16u);
    EXPECT_EQ(connected->height, 8u);
    // The host did announce encrypted input, so this checks that the announcement has no effect
    // after SRP.
    EXPECT_FALSE(connected->input_encrypted);
    EXPECT_FALSE(connected->transport_encrypted);
    ASSERT_TRUE(connected->details.apple_capabilities);
    EXPECT_EQ(connected->details.apple_capabilities->flags, 2u | 4u);
    EXPECT_EQ(connected->details.apple_capabilities->bytes, caps(0x20, 0x84));

    ASSERT_TRUE(wait_pictures());
    ASSERT_TRUE(send_input(kKeyADown));
    // The report is a copy of what the host has seen up to now, so the key must have arrived
    // before it is taken.
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.inputs.empty(); }));

    const HostReport r = host->report();
    EXPECT_EQ(r.srp_account, host_srp.account);
    EXPECT_EQ(r.client_init, 0xC0);
    EXPECT_EQ(r.choices, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(r.select_name.empty());

    // The opening, in order: pixel format, encodings, viewer info, the
    // encryption request, the access mode (control), the pasteboard and
    // the first full update request.
    std::vector<std::uint8_t> types;
    // Stops at the first FramebufferUpdateRequest, type 3, because what follows depends on when
    // the updates arrive.
    for (std::size_t i = 0; i < r.messages.size() && r.messages[i].first.type != 3; ++i)
        types.push_back(r.messages[i].first.type);
    EXPECT_EQ(types, (std::vector<std::uint8_t>{0, 2, 33, 18, 10, 21}));
    const auto encryption = r.of_type(18);
    ASSERT_EQ(encryption.size(), 1u);
    EXPECT_EQ(encryption[0].bytes,
              (Bytes{0x12, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));
    // The last byte is the access mode: 2 asks for control, while a session that only views sends
    // 0.
    EXPECT_EQ(r.of_type(10).at(0).bytes, (Bytes{0x0a, 0x00, 0x00, 0x02}));
    EXPECT_EQ(r.of_type(21).at(0).bytes, (Bytes{0x15, 0x00, 0x00, 0x01, 0, 0, 0, 0}));
    // The second byte is the incremental flag. Zero asks for the full picture, from (0, 0) with
    // the host's 16 x 8 pixels.
    EXPECT_EQ(r.of_type(3).at(0).bytes, (Bytes{3, 0, 0, 0, 0, 0, 0, 16, 0, 8}));

    // Without records and without an input cipher a key goes out plain.
    ASSERT_EQ(r.inputs.size(), 1u);
    // A plain KeyEvent: type 4, pressed, two bytes of padding and the keysym in 32 bits.
    EXPECT_EQ(r.inputs[0].first.bytes, (Bytes{4, 1, 0, 0, 0, 0, 0, 0x61}));
    EXPECT_FALSE(r.inputs[0].second);
    expect_clean_host();
}

TEST_F(AppleSession, AutomaticUpdatesAndAppleCommandsOnTheWire) {
    HostOptions o;
    o.security = 33;
    o.offered = {33};
    // Scaling, automatic updates (command 9), pasteboard requests and the
    // display choice; console visibility.
    o.capabilities = caps(0x80 | 0x40 | 0x10 | 0x04, 0x08);
    o.encrypt = false;
    o.updates = two_pictures();
    o.input_events = 1;
    start(std::move(o), srp_account());
    // The first picture must be there before the commands are sent, because it triggers the
    // messages that come first in the expected list.
    ASSERT_TRUE(wait_pictures());

    auto engine = [&](VncCommand c) { send(command::Engine<VncCommand>{std::move(c)}); };
    engine(vnc_command::SetServerScale{0.97});  // sent as 1.0
    // Neither this scale nor the zero after it may reach the host; the expected list holds a
    // single scaling message.
    engine(vnc_command::SetServerScale{std::nan("")});
    engine(vnc_command::SetServerScale{0});
    engine(vnc_command::SetConsoleVisibility{false});
    engine(vnc_command::SetDisplay{1, 5});  // no layout: nothing
    engine(vnc_command::SetDisplay{0, 0});  // all displays
    // Comes last on purpose: its message, type 11, tells the test that the commands before it have
    // gone out too.
    send(command::FetchClipboard{});
    // Input takes its own path to the outbox: send it once the commands
    // are out, so that the order below is the commands' own.
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.of_type(11).empty(); }));
    ASSERT_TRUE(send_input(kKeyADown));
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.inputs.empty(); }));

    const HostReport r = host->report();
    std::vector<Bytes> after;
    bool opened = false;
    for (const auto& [m, sealed] : r.messages) {
        // The message is stored before the flag is set, so the first update request stays out of
        // the list and the full request that follows the first picture is in it.
        if (opened) after.push_back(m.bytes);
        if (m.type == 3) opened = true;
    }
    const auto scale = rfb_protocol::client::encode_apple_set_server_scaling(1.0);
    // The rectangle is the whole screen, 16 x 8 in the host's default options.
    const auto automatic =
        rfb_protocol::client::encode_apple_auto_framebuffer_update({0, 0, 16, 8}, true);
    const auto all_displays = rfb_protocol::client::encode_apple_set_display(std::nullopt);
    // After the first update: automatic updates on and one full request,
    // then no more requests; then the commands in their order.
    const std::vector<Bytes> expected = {
        Bytes(automatic.begin(), automatic.end()),
        Bytes{3, 0, 0, 0, 0, 0, 0, 16, 0, 8},
        Bytes(scale.begin(), scale.end()),
        Bytes{0x14, 0, 0, 4, 0, 0, 0, 0},
        Bytes(all_displays.begin(), all_displays.end()),
        Bytes{11, 0, 0, 0, 0x12, 0x34, 0x56, 0x78},
        Bytes{4, 1, 0, 0, 0, 0, 0, 0x61},
    };
    // Comparing the complete list also shows what was not sent: no further update request once
    // automatic updates are on, and nothing for the commands to be ignored.
    EXPECT_EQ(after, expected);
    expect_clean_host();
}

TEST_F(AppleSession, ClipboardTravelsAsPasteboardScrapsBothWays) {
    namespace scrap = rfb_protocol::scrap;
    // Both texts contain a character outside ASCII, three bytes long here and two in the other
    // text, so a conversion that is not UTF-8 in either direction is noticed.
    const std::string host_text = "from the host \xE2\x9C\x93";
    const std::string local_text = "to the host \xC3\xA9";
    const Bytes host_bytes(host_text.begin(), host_text.end());
    const scrap::ScrapBuildFlavor flavor{scrap::kUtf8PlainText, host_bytes};
    const Bytes host_scrap = scrap::apple_scrap(std::span(&flavor, 1));
    // The host's answer is prepared before the session starts and queued with the pictures, so its
    // request number has to be the one the client will use first, 1.
    auto pasteboard = scrap::encode_apple_clipboard_send(host_scrap, false);
    ASSERT_TRUE(pasteboard);
    (*pasteboard)[7] = 1;  // the answer to request 1

    HostOptions o;
    o.security = 33;
    o.offered = {33};
    // Pasteboard requests (byte 1) and pasteboard sends (byte 3).
    o.capabilities = caps(0x10, 0);
    // Byte 3 begins with type 24, so its lowest bit is type 31, the message that carries the
    // client's own pasteboard. Without it the local text could not be sent.
    o.capabilities[3] = 0x01;
    o.encrypt = false;
    o.updates = two_pictures();
    // The host's pasteboard changed, and its contents.
    o.updates.push_back(Bytes{20, 0, 0, 4, 0, 2, 0, 0});
    // Follows the notice of the change directly. The host does not wait for the client's request
    // before it sends the contents.
    o.updates.push_back(*pasteboard);
    o.input_events = 1;
    start(std::move(o), srp_account());
    ASSERT_TRUE(wait_pictures());

    session_core::session::SharedClipboard received;
    // The clipboard channel holds an empty pointer until the first text arrives. The loop gives up
    // after about five seconds, and the assertion after it reports that.
    for (int i = 0; i < 5000 && !received; ++i) {
        received = *handle->clipboard.borrow();
        if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, host_text);

    send(command::ClipboardText{local_text});
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.of_type(31).empty(); }));
    // The host's script expects one input event in this test, so the key lets it run to its end.
    ASSERT_TRUE(send_input(kKeyADown));
    const HostReport r = host->report();
    // The change was answered with a request for the first sequence number.
    ASSERT_EQ(r.of_type(11).size(), 1u);
    EXPECT_EQ(r.of_type(11)[0].bytes, (Bytes{11, 0, 0, 0, 0, 0, 0, 1}));
    const Bytes sent = r.of_type(31).at(0).bytes;
    // The message header takes 16 bytes; the check protects the indexing below.
    ASSERT_GE(sent.size(), 16u);
    EXPECT_EQ(sent[2], 0) << "data, not promises";
    // Bytes 8 to 11 hold the size of the scrap before compression, in big-endian order. The
    // inflate call demands exactly this size, so a wrong value fails there.
    const std::size_t raw = (std::size_t{sent[8]} << 24) | (std::size_t{sent[9]} << 16) |
                            (std::size_t{sent[10]} << 8) | sent[11];
    auto inflated = scrap::inflate_zlib_exact(std::span(sent).subspan(16), raw, "test scrap");
    ASSERT_TRUE(inflated);
    auto flavors = scrap::parse_apple_scrap(*inflated);
    ASSERT_TRUE(flavors);
    // Unpacks the message all the way back to text, so the test does not depend on how the
    // compressor happened to encode it.
    EXPECT_EQ(scrap::scrap_text(*flavors), local_text);
    expect_clean_host();
}

TEST_F(AppleSession, OnlyAFinishedDropIsUploadedWhenTheHostAsks) {
    // The process number keeps test runs that go on at the same time out of each other's
    // directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("vellicast-drop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "notes.txt";
    {
        // The inner block closes the file and so writes it out before the session can read it.
        // Binary mode keeps the contents byte for byte.
        std::ofstream out(file, std::ios::binary);
        out << "dropped file contents";
    }
    // The host's file request: id, then the folder the files go to.
    const std::string folder = "/Users/ann/Desktop";
    const Bytes request =
        vnc_test::concat({{30, 0, 0, 0},
                          vnc_test::u32(1),
                          vnc_test::u32(static_cast<std::uint32_t>(folder.size())),
                          Bytes(folder.begin(), folder.end())});

    HostOptions o;
    o.security = 33;
    o.offered = {33};
    // Drag (byte 1 bit 0x02, byte 4 bit 0x80), file copy (byte 4 bit 0x20)
    // and pasteboard requests, whose messages mark where the commands are.
    o.capabilities = caps(0x02 | 0x10, 0);
    // Types 32 and 34 by the rule of caps: 32 is 0x80 in byte 4, and 34 is 0x20.
    o.capabilities[4] = 0x80 | 0x20;
    o.encrypt = false;
    o.updates = two_pictures();
    // The first request is followed by the host hiding its pointer: host
    // messages are handled in order, so once the snapshot says the pointer
    // is hidden, the first request has been handled, while the drag was
    // still in progress.
    const Bytes pointer_hidden = {20, 0, 0, 4, 0, 11, 0, 0};
    // Each entry names a client message type, which occurrence of it to wait for, and the bytes to
    // answer with. The two FetchClipboard commands, type 11, therefore decide when the host asks
    // for the files.
    o.replies = {{11, 1, vnc_test::concat({request, pointer_hidden})}, {11, 2, request}};
    start(std::move(o), srp_account());
    ASSERT_TRUE(wait_pictures());
    // Both features have to be announced in the snapshot before the drop, or the commands would be
    // given to a session that does not offer them yet.
    auto ready = wait(
        [](const VncSnapshot& s) {
            return s.details.drag_available && s.details.file_transfer_available;
        },
        "drag and file transfer");
    ASSERT_TRUE(ready);

    auto engine = [&](VncCommand c) { send(command::Engine<VncCommand>{std::move(c)}); };
    // The drag enters the picture: the host learns of the file and the
    // button goes down; it asks for the files before the drop is finished.
    engine(vnc_command::DropOnServer{DragContents{{file}, {}, {}}, 3, 2});
    send(command::FetchClipboard{});
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return r.of_type(11).size() == 1; }));
    // Without this wait the drop could be finished before the session gets to the first request.
    // That request would then be for a finished drop and the test would prove nothing.
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.pointer_hidden; },
                     "the first file request handled"));
    // A request for files that were only dragged across uploads nothing.
    engine(vnc_command::FinishDrop{5, 4});
    send(command::FetchClipboard{});
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.of_type(34).empty(); }));

    const HostReport r = host->report();
    std::vector<std::uint8_t> order;
    for (const auto& [m, sealed] : r.messages)
        if (m.type == 32 || m.type == 5 || m.type == 11 || m.type == 34) order.push_back(m.type);
    // Drop, press, the first request's marker; release, second marker, then
    // the upload.
    ASSERT_GE(order.size(), 6u);
    // Had the first request been answered, a 34 would stand between the two markers. Only the
    // first six entries count, as the upload may take several messages.
    EXPECT_EQ(std::vector<std::uint8_t>(order.begin(), order.begin() + 6),
              (std::vector<std::uint8_t>{32, 5, 11, 5, 11, 34}));
    const auto pointers = r.of_type(5);
    ASSERT_GE(pointers.size(), 2u);
    // A pointer event holds the button mask and then x and y in 16 bits each: pressed at (3, 2),
    // and below released at (5, 4).
    EXPECT_EQ(pointers[0].bytes, (Bytes{5, 1, 0, 3, 0, 2}));
    EXPECT_EQ(pointers[1].bytes, (Bytes{5, 0, 0, 5, 0, 4}));
    // The upload names the file and carries it (wait for its data).
    auto has = [](const HostReport& rep, const std::string& needle) {
        // The messages are searched one by one, so a text that was split over two of them would
        // not be found. The short name and contents used here arrive whole.
        for (const auto& m : rep.of_type(34)) {
            const std::string text(m.bytes.begin(), m.bytes.end());
            if (text.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(host->wait_for([&](const HostReport& rep) { return has(rep, "notes.txt"); }));
    EXPECT_TRUE(
        host->wait_for([&](const HostReport& rep) { return has(rep, "dropped file contents"); }));
    expect_clean_host();
    // The session has to be gone before its files are deleted, as it may still have them open.
    // TearDown calls finish again, which then has nothing to do.
    finish();
    std::filesystem::remove_all(dir);
}

TEST_F(AppleSession, HighPerformanceNeedsAHostThatOffersIt) {
    using Factory = vnc_test::media::FakeDecoderFactory;
    HostOptions o;
    o.security = 33;
    o.offered = {33};
    o.encrypt = false;
    o.updates = two_pictures();
    // No commands 28 and 29 among the capabilities.
    o.capabilities = caps(0x40, 0);
    // Configuring a decoder factory is what asks for High Performance here. The host could serve
    // ordinary pictures, but the session has to fail instead of quietly falling back to them.
    auto config = srp_account().with_media_decoder_factory(std::make_shared<Factory>());
    start(std::move(o), std::move(config));
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Media);
    EXPECT_EQ(end->last_error->message, "the host does not offer High Performance");
    // The hint lets a caller tell a host that lacks the feature from one that is busy, which the
    // next but one test covers.
    EXPECT_EQ(end->last_error->hint, Tag::MediaNotOffered);
}

// High Performance end to end: the preface and the offer travel inside
// the record layer, the host warms up twice, then the media task runs.
TEST_F(AppleSession, HighPerformanceReachesTheMediaPhase) {
    // Kept by the test as well, because its log is examined at the end.
    auto factory = std::make_shared<vnc_test::media::FakeDecoderFactory>();
    HostOptions o;
    o.security = 33;
    o.offered = {33};
    o.capabilities = caps(0x40, 0);
    // Bits 0x08 and 0x04 of byte 3 are types 28 and 29, the media offer and the display request.
    o.capabilities[3] = 0x0C;
    o.media = vnc_test::apple::MediaHostOptions{};
    // Each warm-up costs one more offer: two warm-ups and the final answer make the three offers
    // checked below.
    o.media->warm_ups = 2;
    o.media->tiles = 0;
    auto config = srp_account().with_media_decoder_factory(factory);
    // Differs on purpose from the 1920 x 1080 the host ends up with, so that the request and the
    // result can be told apart.
    config.desired_size = DesiredSize{1280, 800, 100};
    start(std::move(o), std::move(config));
    auto active = wait_state(SessionState::MediaActive);
    ASSERT_TRUE(active);
    ASSERT_TRUE(active->details.media_stats);
    // The width comes from the host's answer and not from the 1280 that was asked for.
    EXPECT_EQ(active->details.media_stats->backing_width, 1920u);
    EXPECT_EQ(active->details.media_stats->tile_count, 1u);

    // Display request, SetEncodings, offers and, once the media task
    // started, the whole picture and automatic updates all went inside
    // records; nothing of the kind went in the clear. No update was asked
    // for before media ran (the encryption info is an update too).
    auto sealed_types = [](const HostReport& r) {
        std::vector<int> sealed;
        for (const auto& [m, in_records] : r.messages)
            if (in_records) sealed.push_back(m.type);
        return sealed;
    };
    const std::vector<int> expected = {29, 2, 28, 28, 28, 3, 9};
    // Waits for at least as many messages as expected. One too many also ends the wait and is then
    // caught by the comparison.
    EXPECT_TRUE(host->wait_for(
        [&](const HostReport& r) { return sealed_types(r).size() >= expected.size(); }));
    const HostReport report = host->report();
    ASSERT_EQ(report.offers.size(), 3u);
    // Repeated offers must carry the same keys as the first, since the host may use those of any
    // of them.
    for (const auto& offer : report.offers) EXPECT_EQ(offer.keys, report.offers[0].keys);
    for (const auto& [m, in_records] : report.messages) {
        if (m.type == 28 || m.type == 29) {
            EXPECT_TRUE(in_records) << int(m.type);
        }
    }
    EXPECT_EQ(sealed_types(report), expected);
    const auto display = report.of_type(29);
    ASSERT_EQ(display.size(), 1u);
    // The number is big-endian, so the low byte 0x00 stands last, at offset 171, with 0x05 before
    // it.
    EXPECT_EQ(display[0].bytes[168 + 3], 0x00);  // 1280 = 0x0500
    EXPECT_EQ(display[0].bytes[168 + 2], 0x05);
    {
        // The factory's log is filled by the session's threads, so it is read under its mutex.
        std::lock_guard lock(factory->log->mutex);
        ASSERT_EQ(factory->log->created.size(), 1u);
        EXPECT_EQ(factory->log->created[0],
                  (apple_media::decoder::CanvasGeometry{1920, 1080, 1920, 1080, 1}));
    }
    expect_clean_host();
}

TEST_F(AppleSession, HighPerformanceRefusedByABusyHost) {
    HostOptions o;
    o.security = 33;
    o.offered = {33};
    o.capabilities[3] = 0x0C;
    o.media = vnc_test::apple::MediaHostOptions{};
    // The host answers the first offer with this refusal instead of a warm-up or an acceptance.
    o.media->refusal = Bytes{0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    start(std::move(o), srp_account().with_media_decoder_factory(
                            std::make_shared<vnc_test::media::FakeDecoderFactory>()));
    auto end = wait_final();
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Media);
    EXPECT_EQ(end->last_error->hint, Tag::MediaBusy);
    // A busy host is not asked a second time: the refusal ends the session after one offer.
    EXPECT_EQ(host->report().offers.size(), 1u);
}

TEST_F(AppleSession, RefusedSessionChoiceIsAskedAgainWithTheHostsNewOffer) {
    HostOptions o;
    // Mask 1 allows choice 0 alone, sharing the console after asking.
    o.session_info = SessionInfo{0, 1, "ann"};
    // The statuses are used in turn: a value other than zero refuses the first choice, and zero
    // accepts the second.
    o.ack_statuses = {3, 0};
    // Comes with the refusal and replaces the first offer. Mask 7 allows all three choices, and
    // the new name shows that the old request was not simply repeated.
    o.refused_info = SessionInfo{0, 7, "bob"};
    o.encrypt = false;
    start(std::move(o), srp_account());

    auto first = wait([](const VncSnapshot& s) { return s.details.session_choice.has_value(); },
                      "the first session choice");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->details.session_choice,
              (SessionChoiceRequest{"ann", true, false, false, true, false}));
    choose(SessionChoice::ShareConsoleAsking);

    // Waiting for refused_before keeps the test from taking the first request, which may still be
    // in the snapshot, for the second.
    auto again = wait(
        [](const VncSnapshot& s) {
            return s.details.session_choice && s.details.session_choice->refused_before;
        },
        "the second session choice");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, SessionState::SelectingSession);
    EXPECT_EQ(*again->details.session_choice,
              (SessionChoiceRequest{"bob", true, true, true, false, true}));
    // This choice was not on offer the first time, so it is accepted only if the session works
    // with the new mask.
    choose(SessionChoice::VirtualDisplay);

    ASSERT_TRUE(wait_state(SessionState::Connected));
    EXPECT_EQ(host->report().choices, (std::vector<std::uint8_t>{0, 2}));
    expect_clean_host();
}

TEST_F(AppleSession, EightRefusedChoicesFailTheSession) {
    HostOptions o;
    o.session_info = SessionInfo{0, 3, "ann"};
    // The single status answers all eight choices.
    o.ack_statuses = {1};
    start(std::move(o), srp_account());
    for (int i = 0; i < 8; ++i) {
        auto asked = wait(
            [](const VncSnapshot& s) {
                // A session that ended too early also stops the wait, and the assertion below then
                // says after how many refusals.
                return s.details.session_choice || session_core::session::is_final(s.state);
            },
            "a session choice");
        ASSERT_TRUE(asked);
        ASSERT_FALSE(session_core::session::is_final(asked->state)) << "after " << i;
        choose(SessionChoice::ShareConsoleAsking);
        // The request is withdrawn before the choice goes out, so the next
        // one seen after the host has it is new.
        const std::size_t sent = static_cast<std::size_t>(i) + 1;
        // Also keeps the count exact: no choice may be lost or sent twice between two rounds.
        ASSERT_TRUE(
            host->wait_for([sent](const HostReport& r) { return r.choices.size() == sent; }));
    }
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Protocol);
    // The eighth refusal is the last: the session gives up by itself and sends no ninth choice.
    EXPECT_EQ(end->last_error->message, "server refused every session selection");
    EXPECT_EQ(host->report().choices.size(), 8u);
}

TEST_F(AppleSession, DhSignInCarriesTheAccountAndEncryptsInputWhenAnnounced) {
    HostOptions o;
    o.security = 30;
    o.offered = {30};
    // Bit 0x80 of byte 2 announces encrypted input. After Diffie-Hellman it is honoured, whereas
    // the SRP test announces the same and gets plain keys.
    o.capabilities = caps(0, 0x80);
    o.encrypt = false;
    o.updates = two_pictures();
    o.input_events = 1;
    start(std::move(o), account("alice@example.test", "correct horse"));

    auto connected = wait_state(SessionState::Connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->security, ConnectionSecurity::AppleDiffieHellman);
    // Input and transport are reported apart: here the keys are enciphered while the rest of the
    // stream stays in the clear.
    EXPECT_TRUE(connected->input_encrypted);
    EXPECT_FALSE(connected->transport_encrypted);
    ASSERT_TRUE(wait_pictures());
    ASSERT_TRUE(send_input(kKeyADown));
    ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.inputs.empty(); }));

    const HostReport r = host->report();
    ASSERT_TRUE(r.dh_answer);
    // The host has decrypted these itself, which shows that both sides arrived at the same key.
    EXPECT_EQ(r.dh_answer->user, "alice@example.test");
    EXPECT_EQ(r.dh_answer->password, "correct horse");
    // The key is enciphered under the sign-in's key, not sent as a KeyEvent.
    ASSERT_EQ(r.inputs.size(), 1u);
    // The wrapping key is the one that came out of the sign-in; with no record layer there is no
    // other key for input.
    expect_key_a_down(r.inputs[0].first, *r.wrapping_key);
    expect_clean_host();
}

TEST_F(AppleSession, AskPermissionModesSignInWithTheProductNameOrAreRefused) {
    struct Case {
        const char* name;
        std::uint8_t type;
        bool view_only;
        std::uint32_t result;
        ConnectionSecurity security;
    };
    // view_only decides between the two types: 31 for observing and 32 for controlling. The host
    // offers both each time, so the choice is the client's.
    const Case cases[] = {
        {"observe, accepted", 31, true, 0, ConnectionSecurity::AppleAskObserve},
        {"control, accepted", 32, false, 0, ConnectionSecurity::AppleAskControl},
        {"observe, refused", 31, true, 1, ConnectionSecurity::AppleAskObserve},
        {"control, refused", 32, false, 1, ConnectionSecurity::AppleAskControl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        o.security = c.type;
        o.offered = {31, 32};
        o.security_result = c.result;
        o.capabilities = caps(0x20, 0);
        o.encrypt = false;
        // An account is configured, yet only the ask mode is offered: it
        // signs in with the product name and an empty password.
        auto config = account("alice@example.test", "correct horse");
        // The one setting of the client that differs between observing and controlling.
        config.view_only = c.view_only;
        start(std::move(o), std::move(config));

        // Accepted and refused cases share this wait, so it ends at either outcome and the
        // branches below tell them apart.
        auto seen = wait(
            [](const VncSnapshot& s) {
                return s.state == SessionState::Connected ||
                       session_core::session::is_final(s.state);
            },
            "the end of the sign-in");
        ASSERT_TRUE(seen);
        const HostReport r = host->report();
        ASSERT_TRUE(r.dh_answer);
        EXPECT_EQ(r.dh_answer->user, "Vellicast");
        // Neither the configured account nor its password may reach a host that only offers to ask
        // its user.
        EXPECT_EQ(r.dh_answer->password, "");
        if (c.result == 0) {
            ASSERT_EQ(seen->state, SessionState::Connected);
            EXPECT_EQ(seen->security, c.security);
            // The opening ends with the first update request.
            ASSERT_TRUE(host->wait_for([](const HostReport& h) { return !h.of_type(3).empty(); }));
            EXPECT_EQ(host->report().of_type(10).at(0).bytes,
                      (Bytes{0x0a, 0x00, 0x00, static_cast<std::uint8_t>(c.view_only ? 0 : 2)}));
        } else {
            // 3.889 sends no reason; no hint follows an ask-mode refusal.
            EXPECT_EQ(seen->state, SessionState::Failed);
            ASSERT_TRUE(seen->last_error);
            EXPECT_EQ(seen->last_error->kind, SessionErrorKind::AuthenticationRejected);
            EXPECT_EQ(seen->last_error->message, "authentication rejected");
            EXPECT_FALSE(seen->last_error->hint);
        }
        expect_clean_host();
        // Needed before the next case, because start replaces the host while an old server could
        // still be running its script.
        finish();
    }
}

TEST_F(AppleSession, SignInRefusalsEndTheSessionAsRejected) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::string account, password;
        std::uint32_t result;
        bool forge;
        std::string message;
        std::optional<FailureHint> hint;
    };
    const std::string user = "alice@example.test", pass = "correct horse";
    // The first two cases fail in the host's check of the client's proof, the third in the
    // client's check of the host's. The result cases pass the proofs and are refused afterwards by
    // the SecurityResult.
    const Case cases[] = {
        {"SRP wrong password", 33, user, "wrong", 0, false,
         "the server rejected the account or password", Tag::BadCredentials},
        {"SRP unknown account", 33, "mallory@example.test", pass, 0, false,
         "the server rejected the account or password", Tag::BadCredentials},
        {"SRP host without the password", 33, user, pass, 0, true,
         "the server's SRP proof does not match the negotiated session key",
         Tag::ServerProofFailed},
        {"SRP result 1", 33, user, pass, 1, false, "authentication rejected", std::nullopt},
        {"SRP result 2", 33, user, pass, 2, false, "too many authentication attempts",
         Tag::TooManyAttempts},
        {"DH wrong password", 30, user, "wrong", 0, false, "authentication rejected",
         Tag::BadCredentials},
        {"DH result 2", 30, user, pass, 2, false, "too many authentication attempts",
         Tag::TooManyAttempts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        o.security = c.type;
        o.offered = {c.type};
        o.security_result = c.result;
        // The host signs in without knowing the password and sends a proof that can't match. The
        // client has to notice this itself, although the result is set to success.
        o.forge_evidence = c.forge;
        // Only the client's side of the credentials changes between the cases; the host keeps its
        // defaults.
        start(std::move(o), account(c.account, c.password));
        auto end = wait_final();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->state, SessionState::Failed);
        ASSERT_TRUE(end->last_error);
        EXPECT_EQ(end->last_error->kind, SessionErrorKind::AuthenticationRejected);
        EXPECT_EQ(end->last_error->message, c.message);
        // Some cases share a message and differ only in the hint: a plain rejection after SRP has
        // none, while a wrong password after Diffie-Hellman is hinted as bad credentials.
        EXPECT_EQ(end->last_error->hint, c.hint);
        EXPECT_FALSE(end->connected_at);
        // Checked on the host's side too, so that a session that reports a failure has not in fact
        // been let in.
        EXPECT_FALSE(host->report().signed_in);
        expect_clean_host();
        finish();
    }
}

TEST_F(AppleSession, WrongSrpPasswordIsAskedForAgainAndTheAnswerSignsIn) {
    HostOptions o;
    o.offered = {33};
    o.encrypt = false;
    auto config = account(host_srp.account, "wrong");
    // Overrides what account set, so the same refusal as in the table above becomes a question.
    config.prompt_for_credentials = true;
    start(std::move(o), std::move(config));

    auto asking = wait_state(SessionState::AwaitingCredentials);
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->credential_request);
    // Only an Apple account can answer this host, so no other kind of credentials may be offered
    // to the user.
    EXPECT_EQ(asking->credential_request->offered,
              std::vector<CredentialKind>{CredentialKind::AppleAccount});
    EXPECT_EQ(asking->credential_request->detail, "the server rejected the account or password");
    send(command::Credentials{Credentials::apple_account(
        host_srp.account, runtime::SecretBuffer::from_text(host_srp.password))});
    auto connected = wait_state(SessionState::Connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->security, ConnectionSecurity::AppleSrp);
    // The refused connection can't be used again; the answer signs in on a second one.
    EXPECT_EQ(server->accepted(), 2);
    expect_clean_host();
}

// The record layer after each Apple sign-in: the host's encryption info
// switches both directions; the pictures arrive inside records, and a key
// goes out sealed and enciphered under the record key.
TEST_F(AppleSession, RecordLayerFollowsEveryAppleSignIn) {
    struct Case {
        const char* name;
        std::uint8_t type;
        bool view_only;
    };
    // All four sign-ins end with a key under which the host can wrap the record keys, so the same
    // checks hold for each of them.
    const Case cases[] = {
        {"SRP", 33, false},
        {"Diffie-Hellman", 30, false},
        {"ask to observe", 31, true},
        {"ask to control", 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        o.security = c.type;
        o.offered = {c.type};
        // Encrypted input under the sign-in key is announced; after the
        // switch the record key takes over.
        o.capabilities = caps(0, 0x80);
        o.encrypt = true;
        o.updates = two_pictures();
        // A client that only views sends no input, and a host waiting for an event would never
        // finish.
        o.input_events = c.view_only ? 0 : 1;
        auto config = account(host_srp.account, host_srp.password);
        config.view_only = c.view_only;
        start(std::move(o), std::move(config));

        ASSERT_TRUE(wait_pictures());
        // The two flags are awaited together, since the switch changes transport and input alike.
        auto switched =
            wait([](const VncSnapshot& s) { return s.transport_encrypted && s.input_encrypted; },
                 "the switch to records");
        ASSERT_TRUE(switched);
        EXPECT_EQ(switched->state, SessionState::Connected);
        // The client's switch message goes out in the clear, everything
        // after it inside records.
        ASSERT_TRUE(host->wait_for([](const HostReport& r) { return r.client_switched; }));
        if (!c.view_only) {
            ASSERT_TRUE(send_input(kKeyADown));
            ASSERT_TRUE(host->wait_for([](const HostReport& r) { return !r.inputs.empty(); }));
        }
        const HostReport r = host->report();
        bool after_switch = false;
        for (const auto& [m, sealed] : r.messages) {
            // The flag is compared first and changed afterwards, because the switch message itself
            // still goes out in the clear.
            EXPECT_EQ(sealed, after_switch) << "message type " << int(m.type);
            // Type 18 occurs twice: the request in the opening has 12 bytes, the switch message 8.
            // The length tells them apart.
            if (m.type == 18 && m.bytes.size() == 8) {
                EXPECT_EQ(m.bytes, (Bytes{0x12, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01}));
                after_switch = true;
            }
        }
        EXPECT_TRUE(after_switch);
        if (!c.view_only) {
            ASSERT_EQ(r.inputs.size(), 1u);
            EXPECT_TRUE(r.inputs[0].second);
            // Opening the event with k1 proves that the record key has replaced the sign-in key,
            // although encrypted input under the latter was announced.
            expect_key_a_down(r.inputs[0].first, host->options().k1);
        }
        expect_clean_host();
        finish();
    }
}

TEST_F(AppleSession, UpdateLargerThanOneRecordIsReassembled) {
    // 128 x 80 Raw pixels: 40,976 bytes of update, two records.
    std::vector<std::uint32_t> pixels(128 * 80);
    // The multiplier is odd, so the low 24 bits differ for all 10,240 pixels. A part of the
    // picture that is lost, repeated or moved at the border between the records can't look right
    // by chance.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFF;
    HostOptions o;
    o.width = 128;
    o.height = 80;
    o.updates = {
        vnc_test::apple::framebuffer_update({vnc_test::apple::raw_rect(0, 0, 128, 80, pixels)})};
    start(std::move(o), srp_account());

    // Stops at the first wrong pixel, which keeps the polling cheap as long as the picture is
    // incomplete.
    auto matches = [&] {
        for (std::uint32_t y = 0; y < 80; ++y)
            for (std::uint32_t x = 0; x < 128; ++x)
                if (pixel(x, y) != bgra(pixels[y * 128 + x])) return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + kLimit;
    // Polls the framebuffer and not the snapshot, and gives up early when the session has ended.
    while (!matches() && std::chrono::steady_clock::now() < until &&
           !session_core::session::is_final(handle->snapshot.borrow()->state))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto last = handle->snapshot.borrow();
    ASSERT_TRUE(matches()) << "state " << session_core::session::debug_name(last->state)
                           << ", last error "
                           << (last->last_error ? last->last_error->message : std::string("none"));
    // Confirms that the picture did come through records; over a plain stream the test would pass
    // without joining anything.
    EXPECT_TRUE(last->transport_encrypted);
    expect_clean_host();
}

TEST_F(AppleSession, BrokenRecordStreamsEndTheSession) {
    using vnc_test::apple::Tamper;
    struct Case {
        const char* name;
        std::uint8_t type;
        Tamper tamper;
        std::string message;
    };
    // The first two cases damage the host's records. The third sends sound ones after security
    // type None, where no sign-in has produced a key to unwrap the record keys with.
    const Case cases[] = {
        {"a flipped bit", 33, Tamper::FlipBit,
         "encrypted record failed authentication, so the stream is corrupt or forged"},
        {"a length that is no whole block", 33, Tamper::BadLength,
         "encrypted record has an unusable length"},
        {"records without a sign-in key", 1, Tamper::None,
         "server rekeyed a session that never established a wrapping key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        o.security = c.type;
        o.offered = {c.type};
        o.tamper = c.tamper;
        o.updates = two_pictures();
        auto config = srp_account();
        // Needed for the case with type 1, which the client would otherwise turn down before any
        // record arrives. The SRP cases are not affected by it.
        config.allow_no_security = true;
        start(std::move(o), std::move(config));
        auto end = wait_final();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->state, SessionState::Failed);
        ASSERT_TRUE(end->last_error);
        EXPECT_EQ(end->last_error->kind, SessionErrorKind::Protocol);
        EXPECT_EQ(end->last_error->message, c.message);
        // Nothing of a refused stream reaches the picture.
        EXPECT_NE(pixel(0, 0), bgra(kRawPixels[0]));
        expect_clean_host();
        finish();
    }
}

}  // namespace
