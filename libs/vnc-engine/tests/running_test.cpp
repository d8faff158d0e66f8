// The running phase against scripted hosts: which update requests follow
// which updates, what the host's other messages do, what commands put on the
// wire, and how a connection ends: by the host, by the writer, by a writer
// that cannot finish, by the user.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "logging/capture.hpp"

#include "runtime/runtime.hpp"
#include "session/actor.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/script_server.hpp"
#include "vnc_engine_testing/tight_jpeg.hpp"
#include "vnc_engine_testing/update_bytes.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::framebuffer_bytes;
using vnc_test::Peer;
using vnc_test::ScriptServer;
using vnc_test::u32;

Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// One client message, read by its type.
Bytes next_message(Peer& peer) {
    Bytes type = peer.read(1);
    if (type.empty()) return {};
    Bytes rest;
    switch (type[0]) {
        case 0:
            rest = peer.read(19);
            break;
        case 2: {
            rest = peer.read(3);
            if (rest.size() < 3) break;
            const std::size_t n = (std::size_t{rest[1]} << 8) | rest[2];
            Bytes list = peer.read(4 * n);
            rest.insert(rest.end(), list.begin(), list.end());
            break;
        }
        case 3:
            rest = peer.read(9);
            break;
        case 4:
            rest = peer.read(7);
            break;
        case 5:
            rest = peer.read(5);
            break;
        case 6: {
            rest = peer.read(7);
            if (rest.size() < 7) break;
            const std::size_t n = (std::size_t{rest[3]} << 24) | (std::size_t{rest[4]} << 16) |
                                  (std::size_t{rest[5]} << 8) | rest[6];
            Bytes text = peer.read(n);
            rest.insert(rest.end(), text.begin(), text.end());
            break;
        }
        default:
            peer.fail("unexpected client message type " + std::to_string(type[0]));
            return {};
    }
    Bytes out = type;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The next message that is not pointer or key input.
Bytes next_request(Peer& peer) {
    for (;;) {
        Bytes m = next_message(peer);
        if (m.empty() || (m[0] != 4 && m[0] != 5)) return m;
    }
}

Bytes update_request(bool incremental, std::uint16_t w, std::uint16_t h) {
    return concat({{3, static_cast<std::uint8_t>(incremental)}, u16(0), u16(0), u16(w), u16(h)});
}

// A FramebufferUpdate with one Raw rectangle of one colour (BGRX words).
Bytes raw_update(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                 std::uint32_t rgb) {
    Bytes out = concat({{0, 0}, u16(1), u16(x), u16(y), u16(w), u16(h), u32(0)});
    for (int i = 0; i < w * h; ++i)
        out.insert(out.end(), {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                               static_cast<std::uint8_t>(rgb >> 16), 0});
    return out;
}
const Bytes kEmptyUpdate = {0, 0, 0, 0};

// RFB 3.8 without security, a ServerInit of w x h named "t", then the
// client's pixel format, encodings and first (full) update request.
bool open_session(Peer& peer, std::uint16_t w = 4, std::uint16_t h = 4) {
    if (!vnc_test::plain_handshake(peer, w, h)) return false;
    if (next_message(peer).size() != 20) return false;
    const Bytes encodings = next_message(peer);
    if (encodings.empty() || encodings[0] != 2) return false;
    return peer.expect(update_request(false, w, h), "first update request");
}

class Running : public ::testing::Test {
  protected:
    void spawn(const std::string& address, bool reconnect = false) {
        auto config = SessionConfig::new_for(address);
        config.allow_no_security = true;
        config.automatic_reconnect = reconnect;
        spawn_with(std::move(config));
    }
    void spawn_with(SessionConfig config, SessionEnvironment env = {}) {
        auto spawned = spawn_session_on(std::move(config), rt, std::move(env));
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
        surface.emplace(std::move(spawned->surface));
    }
    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred, const char* what = "the condition") {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << what << " never came within 10 s; last state "
                      << session_core::session::debug_name(handle->snapshot.borrow()->state);
        return nullptr;
    }
    std::shared_ptr<const VncSnapshot> wait_final() {
        return wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); });
    }
    void send(VncSessionCommand c) { ASSERT_TRUE(handle->commands.try_send(std::move(c))); }
    void TearDown() override {
        if (handle) handle->cancel.cancel();
        handle.reset();
        surface.reset();
        rt.shutdown(std::chrono::seconds(2));
    }
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) {
        auto r = surface->framebuffer->read();
        const auto* p = r->pixels().data() + y * r->stride() + x * 4;
        return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    }

    logging::testing::Capture capture{"warn,vnc_engine=debug"};
    runtime::Runtime rt{runtime::RuntimeOptions{2}};
    std::optional<VncHandle> handle;
    std::optional<SessionSurface> surface;
};

TEST_F(Running, RequestsTurnIncrementalOnlyAfterPixelsArrive) {
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        // Nothing changed: the picture is still unknown, so a full request.
        peer.send(kEmptyUpdate);
        peer.expect(update_request(false, 4, 4), "request after an empty update");
        peer.send(raw_update(1, 1, 2, 2, 0x102030));
        peer.expect(update_request(true, 4, 4), "request after pixels");
        // Two updates in one read: one request for each, in order.
        Bytes two = raw_update(0, 0, 1, 1, 0x405060);
        const Bytes second = raw_update(3, 3, 1, 1, 0x708090);
        two.insert(two.end(), second.begin(), second.end());
        peer.send(two);
        peer.expect(update_request(true, 4, 4), "first of two");
        peer.expect(update_request(true, 4, 4), "second of two");
        // A new size makes the next request a full one again.
        peer.send(concat({{0, 0}, u16(1), u16(0), u16(0), u16(6), u16(5), u32(0xFFFFFF21)}));
        peer.expect(update_request(false, 6, 5), "request after a resize");
        // The wider picture decodes whole rows.
        peer.send(raw_update(0, 4, 6, 1, 0x0A0B0C));
        peer.expect(update_request(true, 6, 5), "request after the wide row");
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << testing::PrintToString(server.failures());
    EXPECT_TRUE(server.failures().empty()) << testing::PrintToString(server.failures());
    auto snap = wait([](const VncSnapshot& s) { return s.width == 6 && s.height == 5; });
    ASSERT_TRUE(snap);
    snap = wait([](const VncSnapshot& s) { return s.rectangles == 5; });
    ASSERT_TRUE(snap);
    ASSERT_FALSE(snap->details.encodings.empty());
    EXPECT_EQ(snap->details.encodings[0], (EncodingTally{4, 0}));
    EXPECT_EQ(pixel(5, 4), 0x0A0B0Cu);
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

// One zlib stream across calls, each chunk ending in a sync flush, as a
// host's Zlib encoder writes it.
class HostDeflater {
  public:
    HostDeflater() { deflateInit(&zs_, Z_DEFAULT_COMPRESSION); }
    ~HostDeflater() { deflateEnd(&zs_); }
    HostDeflater(const HostDeflater&) = delete;
    HostDeflater& operator=(const HostDeflater&) = delete;
    Bytes chunk(Bytes data) {
        Bytes out(deflateBound(&zs_, static_cast<uLong>(data.size())) + 64);
        zs_.next_in = data.data();
        zs_.avail_in = static_cast<uInt>(data.size());
        zs_.next_out = out.data();
        zs_.avail_out = static_cast<uInt>(out.size());
        deflate(&zs_, Z_SYNC_FLUSH);
        out.resize(out.size() - zs_.avail_out);
        return out;
    }

  private:
    z_stream zs_{};
};

// An update of one Zlib rectangle of one colour (BGRX words) on `z`.
Bytes zlib_update(HostDeflater& z, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                  std::uint16_t h, std::uint32_t rgb) {
    Bytes pixels;
    for (int i = 0; i < w * h; ++i)
        pixels.insert(pixels.end(),
                      {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                       static_cast<std::uint8_t>(rgb >> 16), 0});
    const Bytes data = z.chunk(std::move(pixels));
    return concat({{0, 0},
                   u16(1),
                   u16(x),
                   u16(y),
                   u16(w),
                   u16(h),
                   u32(6),
                   u32(static_cast<std::uint32_t>(data.size())),
                   data});
}

// The host's zlib stream goes on when the picture grows wider, and so must
// the engine's: a rectangle after the resize continues the one before.
TEST_F(Running, AZlibStreamGoesOnAcrossAWiderPicture) {
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, 8, 4)) return;
        HostDeflater z;
        peer.send(zlib_update(z, 0, 0, 8, 4, 0x203040));
        peer.expect(update_request(true, 8, 4), "request after the first rectangle");
        peer.send(concat({{0, 0}, u16(1), u16(0), u16(0), u16(40), u16(4), u32(0xFFFFFF21)}));
        peer.expect(update_request(false, 40, 4), "request after the resize");
        peer.send(zlib_update(z, 0, 0, 40, 4, 0x203040));
        peer.expect(update_request(true, 40, 4), "request after the wide rectangle");
        peer.send(zlib_update(z, 30, 1, 10, 2, 0x506070));
        peer.expect(update_request(true, 40, 4), "request after the last rectangle");
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << testing::PrintToString(server.failures()) << " "
        << (handle->snapshot.borrow()->last_error ? handle->snapshot.borrow()->last_error->message
                                                  : "");
    EXPECT_TRUE(server.failures().empty()) << testing::PrintToString(server.failures());
    auto snap = wait([](const VncSnapshot& s) { return s.rectangles == 4; });
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Connected);
    EXPECT_EQ(pixel(0, 0), 0x203040u);
    EXPECT_EQ(pixel(39, 0), 0x203040u);
    EXPECT_EQ(pixel(35, 2), 0x506070u);
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

TEST_F(Running, CommandsPutTheirMessagesOnTheWire) {
    std::promise<void> ready;
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.send(raw_update(0, 0, 4, 4, 0x00FF00));
        peer.expect(update_request(true, 4, 4));
        ready.set_value();
        // Refresh: a full request for the whole picture.
        peer.expect(update_request(false, 4, 4), "refresh");
        // A new quality: its encodings, then a full request.
        const Bytes encodings = next_request(peer);
        if (encodings.empty() || encodings[0] != 2) peer.fail("no SetEncodings after SetQuality");
        peer.expect(update_request(false, 4, 4), "request after SetQuality");
        // Plain hosts get Latin-1 cut text ('?' for what Latin-1 lacks).
        peer.expect(concat({{6, 0, 0, 0}, u32(3), {0xE9, '?', 'a'}}), "cut text");
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    send(command::Refresh{});
    // The quality the session already has sends nothing.
    send(command::Engine<VncCommand>{vnc_command::SetQuality{SessionQuality::Adaptive}});
    send(command::Engine<VncCommand>{vnc_command::SetQuality{SessionQuality::Highest}});
    // Apple-only commands send nothing to a plain host.
    send(command::Engine<VncCommand>{vnc_command::SetServerScale{0.5}});
    send(command::Engine<VncCommand>{vnc_command::SetConsoleVisibility{false}});
    send(
        command::ClipboardText{"\xC3\xA9\xE2\x82\xAC"
                               "a"});
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << testing::PrintToString(server.failures());
    EXPECT_TRUE(server.failures().empty()) << testing::PrintToString(server.failures());
    auto snap =
        wait([](const VncSnapshot& s) { return s.details.quality == SessionQuality::Highest; });
    ASSERT_TRUE(snap);
    // A transfer to cancel without any transfer is only a warning.
    send(command::Engine<VncCommand>{vnc_command::CancelTransfer{7}});
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
}

TEST_F(Running, HostMessagesReachTheirWatches) {
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        // Cut text, the host hiding its pointer, then its status 1: the
        // session ends (as if the user had closed it).
        peer.send(concat({{3, 0, 0, 0}, u32(5), bytes("hello")}));
        peer.send(concat({{20, 0}, u16(4), u16(11), u16(0)}));
        done.get_future().wait_for(std::chrono::seconds(5));
        peer.send(concat({{20, 0}, u16(4), u16(1), u16(0)}));
        peer.drain();
    }});
    spawn(server.address());
    auto hidden = wait([](const VncSnapshot& s) { return s.pointer_hidden; });
    ASSERT_TRUE(hidden);
    auto clip = handle->clipboard.borrow();
    ASSERT_TRUE(*clip);
    EXPECT_EQ((*clip)->text, std::optional<std::string>("hello"));
    done.set_value();
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

TEST_F(Running, CursorAndPointerPositionArePublished) {
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        // A 2x2 rich cursor with its hot spot at (1, 1) and the top-left
        // pixel masked out, then the host's pointer at (3, 2).
        Bytes cursor_pixels;
        for (std::uint32_t rgb : {0x111111u, 0x222222u, 0x333333u, 0x444444u})
            cursor_pixels.insert(cursor_pixels.end(), {static_cast<std::uint8_t>(rgb),
                                                       static_cast<std::uint8_t>(rgb >> 8),
                                                       static_cast<std::uint8_t>(rgb >> 16), 0});
        peer.send(concat({{0, 0},
                          u16(2),
                          u16(1),
                          u16(1),
                          u16(2),
                          u16(2),
                          u32(0xFFFFFF11),
                          cursor_pixels,
                          {0x40, 0xC0},
                          u16(3),
                          u16(2),
                          u16(0),
                          u16(0),
                          u32(0xFFFFFF18)}));
        peer.expect(update_request(false, 4, 4));
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    session_core::session::SharedCursor cursor;
    for (int i = 0; i < 2000 && !cursor; ++i) {
        cursor = *surface->cursor.borrow();
        if (!cursor) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->width, 2);
    EXPECT_EQ(cursor->hot_x, 1);
    EXPECT_FALSE(cursor->scaled);
    ASSERT_EQ(cursor->pixels.size(), 16u);
    EXPECT_EQ(cursor->pixels[3], 0) << "masked out";
    EXPECT_EQ(cursor->pixels[7], 255);
    std::optional<framebuffer::PointerPosition> pointer;
    for (int i = 0; i < 2000 && !pointer; ++i) {
        pointer = surface->mailbox->drain().pointer;
        if (!pointer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->x, 3u);
    EXPECT_EQ(pointer->y, 2u);
    send(command::Disconnect{});
    wait_final();
}

TEST(RunningHelpers, CapabilityBitsCountFromTheMostSignificantBit) {
    using actor::advertised_commands;
    using actor::advertises;
    AppleCapabilities caps;
    caps.bytes[1] = 0x40;   // bit 9
    caps.bytes[3] = 0x0C;   // bits 28 and 29
    caps.bytes[15] = 0x01;  // bit 127
    EXPECT_TRUE(advertises(caps, 9));
    EXPECT_FALSE(advertises(caps, 8));
    EXPECT_FALSE(advertises(caps, 14));
    EXPECT_EQ(advertised_commands(caps), "9,28,29,127");
    EXPECT_EQ(advertised_commands(std::nullopt), "");
    EXPECT_FALSE(advertises(std::nullopt, 9));
}

TEST(RunningHelpers, MediaInitPayloadsAreDumpedOnlyWhenAsked) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vellicast-media-dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "init").string();
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    actor::dump_media_init_payload("", payload);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    actor::dump_media_init_payload(prefix, payload);
    actor::dump_media_init_payload(prefix, payload);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind("init.", 0), 0u);
    std::ifstream in(dir / names[0], std::ios::binary);
    std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, (std::vector<char>{1, 2, 3}));
    std::filesystem::remove_all(dir);
}

TEST_F(Running, OneDeliveredUpdateResetsTheReconnectCount) {
    // Every connection delivers a picture, then the host goes away: each
    // loss is a first attempt again, never a growing count.
    std::atomic<int> connections{0};
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.send(raw_update(0, 0, 1, 1, 0x112233));
        peer.read(10);
        connections++;
    }});
    spawn(server.address(), true);
    wait([&](const VncSnapshot& s) { return s.reconnects >= 3; });
    std::vector<std::string> attempts;
    for (const auto& e : capture.events())
        if (e.message.rfind("connection lost; reconnecting: ", 0) == 0)
            attempts.push_back(*e.field("attempt"));
    ASSERT_GE(attempts.size(), 3u);
    for (const auto& a : attempts) EXPECT_EQ(a, "1");
}

TEST_F(Running, DecodedPixelsLandInTheFramebuffer) {
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.send(raw_update(0, 0, 4, 4, 0x0000FF));
        peer.expect(update_request(true, 4, 4));
        peer.send(raw_update(2, 1, 2, 2, 0xFF0000));
        peer.expect(update_request(true, 4, 4));
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    wait([&](const VncSnapshot& s) { return s.rectangles >= 2; });
    EXPECT_EQ(pixel(0, 0), 0x0000FFu);
    EXPECT_EQ(pixel(2, 1), 0xFF0000u);
    EXPECT_EQ(pixel(3, 2), 0xFF0000u);
    EXPECT_EQ(pixel(1, 3), 0x0000FFu);
    send(command::Disconnect{});
    wait_final();
}

// An update of Tight JPEG rectangles (four tiles, one image over two of them
// and one over that) and the pixels a decoder leaves when it decodes it on
// its own, in place.
Bytes jpeg_update(std::uint16_t w, std::uint16_t h) {
    const std::uint16_t hw = w / 2, hh = h / 2;
    Bytes out = concat({{0, 0}, u16(6)});
    auto add = [&](std::uint16_t x, std::uint16_t y, std::uint16_t rw, std::uint16_t rh,
                   unsigned seed) {
        const Bytes r = vnc_test::tight_jpeg_rect(x, y, rw, rh, vnc_test::make_jpeg(rw, rh, seed));
        out.insert(out.end(), r.begin(), r.end());
    };
    add(0, 0, hw, hh, 1);
    add(hw, 0, hw, hh, 2);
    add(0, hh, hw, hh, 3);
    add(hw, hh, hw, hh, 4);
    add(hw / 2, hh / 2, hw, hh, 5);
    add(hw / 2 + 3, hh / 2 + 5, hw / 2, hh / 2, 6);
    return out;
}

Bytes decoded_in_place(const Bytes& update, std::uint16_t w, std::uint16_t h) {
    auto fb = framebuffer::Framebuffer::with_allocator(
        std::make_shared<framebuffer::HeapPixelAllocator>(), w, h);
    auto shared = std::make_shared<framebuffer::SharedFramebuffer>(std::move(*fb));
    sink::FramebufferSink sink(shared, std::make_shared<framebuffer::SurfaceMailbox>());
    auto decoder = rfb_protocol::decoder::ServerDecoder::create({}, w, h, {});
    rfb_protocol::decoder::DecodeScratch scratch(w);
    std::span<const std::uint8_t> in = update;
    sink.begin_pass();
    for (;;) {
        auto budget = rfb_protocol::decoder::DecodeBudget::unlimited();
        auto step = decoder->step(in, sink, scratch, budget);
        sink.end_step();
        if (!step || step->message) break;
        in = in.subspan(step->input);
    }
    sink.end_pass();
    return framebuffer_bytes(*shared);
}

TEST_F(Running, JpegImagesAreInTheFramebufferBeforeTheNextRequest) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    constexpr std::uint16_t kW = 96, kH = 64;
    const Bytes update = jpeg_update(kW, kH);
    std::promise<void> done;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, kW, kH)) return;
        for (int n = 0; n < 3; ++n) {
            peer.send(update);
            if (!peer.expect(update_request(true, kW, kH))) return;
        }
        done.set_value();
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(framebuffer_bytes(*surface->framebuffer) == decoded_in_place(update, kW, kH));
    send(command::Disconnect{});
    wait_final();
}

TEST_F(Running, AJpegImageThatCannotBeDecodedEndsTheSession) {
    if (!vnc_test::can_make_jpeg()) GTEST_SKIP() << "built without TurboJPEG";
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, 64, 32)) return;
        Bytes update =
            concat({{0, 0},
                    u16(3),
                    vnc_test::tight_jpeg_rect(0, 0, 32, 32, vnc_test::make_jpeg(32, 32, 1)),
                    vnc_test::tight_jpeg_rect(
                        32, 0, 32, 32, vnc_test::undecodable(vnc_test::make_jpeg(32, 32, 2))),
                    vnc_test::tight_jpeg_rect(8, 8, 16, 16, vnc_test::make_jpeg(16, 16, 3))});
        peer.send(update);
        peer.drain();
    }});
    spawn(server.address());
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Decode);
    EXPECT_EQ(end->last_error->message, "malformed Tight JPEG encoding");
}

// ---------------------------------------------------------------- endings

// A one-shot signal between the test and a script. It is given at the
// latest when the test ends, so that a script waiting for it never holds
// the server's thread.
class Signal {
  public:
    void give() {
        std::lock_guard lock(mutex_);
        if (!given_) promise_.set_value();
        given_ = true;
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) const {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    ~Signal() { give(); }

  private:
    std::mutex mutex_;
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    bool given_ = false;
};

// Gives signals when it goes: declared after the server whose scripts wait
// for them, it goes first.
struct GiveOnExit {
    std::vector<Signal*> signals;
    ~GiveOnExit() {
        for (auto* s : signals) s->give();
    }
};

viewer_core::input::KeyInput key_event(viewer_core::key::Key key, bool down) {
    viewer_core::input::KeyInput event;
    event.key = key;
    event.down = down;
    return event;
}

// Waits until the session's input path is open (it opens with the running
// phase, just after the state becomes Connected).
bool input_open(const viewer_core::input::InputSender& input) {
    for (int i = 0; i < 5000; ++i) {
        if (input.send_motion({0, 0, 0}).is_ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void expect_failure(const std::shared_ptr<const VncSnapshot>& end, SessionErrorKind kind,
                    const std::string& message) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, kind) << end->last_error->message;
    EXPECT_EQ(end->last_error->message, message);
}

// Waits, within `limit`, until the session has published nothing for
// `silence`; answers the last snapshot, or null after a failure that shows
// what it was still publishing.
std::shared_ptr<const VncSnapshot> still_session(const VncHandle& handle,
                                                 std::chrono::seconds silence,
                                                 std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = handle.snapshot.borrow();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < silence) {
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "the session went on publishing for " << limit.count() << " s: never "
                          << silence.count() << " s without a snapshot; the last had received "
                          << last->receive_rate << " B/s, sent " << last->send_rate
                          << " B/s, decoding " << last->decode_rate << " us/s";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (auto now = handle.snapshot.borrow(); now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
        }
    }
    return last;
}

TEST_F(Running, AStillSessionPublishesNothingUntilTheHostOrTheWindowSendsAgain) {
    // The host answers the first request, then stays quiet until told.
    Signal speak;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.send(raw_update(0, 0, 4, 4, 0x112233));
        if (!speak.wait(std::chrono::minutes(10))) return;
        peer.send(raw_update(0, 0, 4, 4, 0x445566));
        peer.drain();
    }});
    GiveOnExit give{{&speak}};
    spawn(server.address());
    ASSERT_TRUE(wait(
        [](const VncSnapshot& s) { return s.state == SessionState::Connected && s.pixels >= 16; }));
    ASSERT_TRUE(input_open(surface->input));
    // Once every rate has fallen to zero (and been published so), the
    // statistics tick stops: nothing is published any more.
    constexpr auto kSilence = std::chrono::seconds(3);
    constexpr auto kLimit = std::chrono::seconds(60);
    auto quiet = still_session(*handle, kSilence, kLimit);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->receive_rate, 0u);
    EXPECT_EQ(quiet->send_rate, 0u);
    EXPECT_EQ(quiet->decode_rate, 0u);

    // The window's input goes out without the reading loop; its send rate
    // is shown all the same, then falls back to zero and the tick stops.
    ASSERT_TRUE(surface->input.send_motion({2, 2, 0}).is_ok());
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.send_rate > 0; },
                     "a snapshot with the pointer event's send rate"));
    quiet = still_session(*handle, kSilence, kLimit);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->send_rate, 0u) << "the late send rate did not fall to zero";

    // Three more seconds of nothing; then what the host sends starts the
    // tick again, its 80 bytes measured over the second after them (four at
    // most on a loaded machine), not over the quiet spell of six and more.
    std::this_thread::sleep_for(kSilence);
    EXPECT_EQ(handle->snapshot.borrow(), quiet) << "a still session published a snapshot";
    speak.give();
    auto again = wait([&](const VncSnapshot& s) { return s.pixels >= 32 && s.receive_rate > 0; },
                      "a snapshot with the second update's receive rate");
    ASSERT_TRUE(again);
    EXPECT_GE(again->receive_rate, 80u / 4);
    EXPECT_EQ(pixel(0, 0), 0x445566u);
    quiet = still_session(*handle, kSilence, kLimit);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->receive_rate, 0u) << "the late receive rate did not fall to zero";
}

TEST_F(Running, TheHostClosingTheConnectionFailsWithTheClosedHint) {
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.send(raw_update(0, 0, 1, 1, 0x112233));
        // Everything the client sent is read before the close, which is then
        // a clean end of the stream rather than a reset.
        peer.expect(update_request(true, 4, 4));
    }});
    spawn(server.address());
    auto end = wait_final();
    EXPECT_TRUE(server.failures().empty()) << testing::PrintToString(server.failures());
    expect_failure(end, SessionErrorKind::Connect, "server closed the connection");
    ASSERT_TRUE(end && end->last_error && end->last_error->hint);
    EXPECT_EQ(end->last_error->hint->tag(), FailureHint::Tag::Closed);
}

// An update far larger than one read, sent in uneven pieces and followed at
// once by the end of the stream: the passes read on as they decode, and the
// end, found after those bytes, waits until they are all in the framebuffer.
TEST_F(Running, ALargeUpdateThenTheEndIsDecodedWholeBeforeTheSessionEnds) {
    constexpr std::uint16_t kW = 640, kH = 480;
    Bytes update = concat({{0, 0}, u16(2), u16(0), u16(0), u16(kW), u16(kH), u32(0)});
    for (std::uint32_t i = 0; i < std::uint32_t{kW} * kH; ++i)
        update.insert(update.end(),
                      {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i >> 16), 0});
    const Bytes corner = raw_update(kW - 3, kH - 2, 3, 2, 0x123456);
    update.insert(update.end(), corner.begin() + 4, corner.end());
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, kW, kH)) return;
        const std::size_t cuts[] = {0, 100'001, 700'003, update.size()};
        for (std::size_t n = 0; n + 1 < std::size(cuts); ++n)
            if (!peer.send(Bytes(update.begin() + static_cast<std::ptrdiff_t>(cuts[n]),
                                 update.begin() + static_cast<std::ptrdiff_t>(cuts[n + 1]))))
                return;
        peer.close_sending();
        peer.drain();
    }});
    spawn(server.address());
    auto end = wait_final();
    expect_failure(end, SessionErrorKind::Connect, "server closed the connection");
    EXPECT_TRUE(framebuffer_bytes(*surface->framebuffer) == decoded_in_place(update, kW, kH));
}

// Raw pixels of the framebuffer's own layout are read straight into their
// rows: a rectangle narrower than the framebuffer (a piece of memory a row)
// and a full-width one, sent in pieces that cut pixels and rows anywhere,
// end as the pixels sent with an opaque alpha byte, whatever the wire's
// padding byte held.
TEST_F(Running, RawPixelsReadIntoTheirRowsInAnyPiecesAreThePixelsSent) {
    constexpr std::uint16_t kW = 640, kH = 480;
    struct Area {
        std::uint16_t x, y, w, h;
    };
    const Area areas[] = {{17, 31, 301, 203}, {0, 300, kW, 180}};
    auto colour = [](std::uint32_t x, std::uint32_t y) {
        return (x * 2654435761u ^ y * 40503u) & 0xFFFFFFu;
    };
    Bytes update = concat({{0, 0}, u16(std::size(areas))});
    for (const Area& a : areas) {
        update = concat({update, u16(a.x), u16(a.y), u16(a.w), u16(a.h), u32(0)});
        for (std::uint32_t y = a.y; y < a.y + a.h; ++y)
            for (std::uint32_t x = a.x; x < a.x + a.w; ++x) {
                const std::uint32_t c = colour(x, y);
                update.insert(
                    update.end(),
                    {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                     static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(x * 3)});
            }
    }
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, kW, kH)) return;
        // Pieces of odd sizes, each given time to be read on its own.
        std::size_t at = 0;
        for (std::size_t n = 1; at < update.size(); n = n * 3 + 5) {
            const std::size_t end = std::min(update.size(), at + n);
            if (!peer.send(Bytes(update.begin() + static_cast<std::ptrdiff_t>(at),
                                 update.begin() + static_cast<std::ptrdiff_t>(end))))
                return;
            at = end;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        peer.close_sending();
        peer.drain();
    }});
    spawn(server.address());
    expect_failure(wait_final(), SessionErrorKind::Connect, "server closed the connection");
    Bytes want(std::size_t{kW} * kH * 4, 0);
    for (const Area& a : areas)
        for (std::uint32_t y = a.y; y < a.y + a.h; ++y)
            for (std::uint32_t x = a.x; x < a.x + a.w; ++x) {
                const std::uint32_t c = colour(x, y) | 0xFF000000u;
                std::memcpy(&want[(y * std::size_t{kW} + x) * 4], &c, 4);
            }
    const Bytes got = framebuffer_bytes(*surface->framebuffer);
    ASSERT_EQ(got.size(), want.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); i += 4) wrong += std::memcmp(&got[i], &want[i], 4) != 0;
    EXPECT_EQ(wrong, 0u);
}

// The host closes while the writer is still in the middle of a write: the
// write fails, and that failure, not the reading loop's "server closed the
// connection", ends the session.
TEST_F(Running, AWriteFailureWinsOverTheHostClosingTheConnection) {
    Signal queued;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        if (!queued.wait()) return;
        // The clipboard is on its way; the rest stays unread, so that the
        // close after the end of the stream resets the connection.
        if (peer.read(1 << 20).size() != 1 << 20) return;
        peer.close_sending();
    }});
    GiveOnExit give{{&queued}};
    server.limit_receive_buffer(64 * 1024);
    spawn(server.address());
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::Connected; }));
    // Far more than the socket buffers on both sides take.
    send(command::ClipboardText{std::string(16'000'000, 'a')});
    queued.give();
    auto end = wait_final();
    EXPECT_TRUE(server.failures().empty()) << testing::PrintToString(server.failures());
    expect_failure(end, SessionErrorKind::Connect, "the connection was reset");
    ASSERT_TRUE(end && end->last_error && end->last_error->hint);
    EXPECT_EQ(end->last_error->hint->tag(), FailureHint::Tag::Reset);
}

TEST_F(Running, AWriterErrorEndsTheSessionWhileTheReadingLoopWaits) {
    // The host reads on and sends nothing: only the writer can end this.
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        peer.drain();
    }});
    spawn(server.address());
    ASSERT_TRUE(input_open(surface->input));
    // More keys held at once than the input state can track: serialising
    // the one too many fails, and the writer ends with that failure.
    using viewer_core::key::Key;
    struct Range {
        Key first, last;
        char32_t character;  // of the first key; 0: a named key
    };
    bool refused = false;
    for (const Range& r : {Range{Key::KeyA, Key::KeyZ, U'a'}, Range{Key::Digit0, Key::Digit9, U'0'},
                           Range{Key::Delete, Key::ArrowUp, 0},
                           Range{Key::Numpad0, Key::Numpad9, 0}, Range{Key::F1, Key::F12, 0}}) {
        for (int k = static_cast<int>(r.first); k <= static_cast<int>(r.last); ++k) {
            auto event = key_event(static_cast<Key>(k), true);
            if (r.character) event.character = r.character + (k - static_cast<int>(r.first));
            refused |= !surface->input.send(event).is_ok();
        }
    }
    EXPECT_TRUE(refused);
    expect_failure(wait_final(), SessionErrorKind::InputBackpressure,
                   "too many simultaneously pressed keys");
}

// How a connection ends while its writer cannot hand over what is queued
// (the host stopped reading): the writer gets its limit, then it is aborted.
struct StuckCase {
    const char* name;
    enum class End { Disconnect, HostStopsSending, HostSendsGarbage } end;
    SessionErrorKind kind;
    std::string message;
};

void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
}

class StuckWriter : public Running, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckWriter, TheWriterIsAbortedAtItsLimitAndTheRightErrorEndsTheSession) {
    const auto& param = GetParam();
    Signal queued, finished;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        // From here on nothing is read.
        if (!queued.wait()) return;
        if (param.end == StuckCase::End::HostStopsSending) peer.close_sending();
        if (param.end == StuckCase::End::HostSendsGarbage) peer.send({0xEE});
        finished.wait();
    }});
    GiveOnExit give{{&queued, &finished}};
    // A small receive window: the host holds back what the client writes
    // soon after it stops reading.
    server.limit_receive_buffer(64 * 1024);
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    config.automatic_reconnect = false;
    SessionEnvironment env;
    env.writer_join = std::chrono::milliseconds(200);
    spawn_with(std::move(config), std::move(env));
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::Connected; }));

    // Far more than the socket buffers on both sides take.
    send(command::ClipboardText{std::string(16'000'000, 'a')});
    if (param.end == StuckCase::End::Disconnect) send(command::Disconnect{});
    queued.give();
    auto end = wait_final();
    finished.give();
    expect_failure(end, param.kind, param.message);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StuckWriter,
    ::testing::Values(
        // The user's disconnect succeeded, so the writer's error is the result.
        StuckCase{"Disconnect", StuckCase::End::Disconnect, SessionErrorKind::Connect,
                  "socket writer did not finish"},
        // A connection error of the reading loop gives way to the writer's.
        StuckCase{"HostStopsSending", StuckCase::End::HostStopsSending, SessionErrorKind::Connect,
                  "socket writer did not finish"},
        // Any other error of the reading loop stays the result.
        StuckCase{"HostSendsGarbage", StuckCase::End::HostSendsGarbage, SessionErrorKind::Decode,
                  "unsupported server message type 238"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that never stops sending cannot keep a session alive that is
// cancelled or told to disconnect: both are taken before the next read.
// So can one whose updates are JPEG images, with images in flight on the
// JPEG threads.
TEST_F(Running, CancellationAndDisconnectWinOverAHostThatNeverStopsSending) {
    for (bool jpeg : {false, true})
        for (bool cancel : {true, false}) {
            if (jpeg && !vnc_test::can_make_jpeg()) continue;
            Signal flooding;
            ScriptServer server({[&](Peer& peer) {
                if (!open_session(peer)) return;
                Bytes update = raw_update(0, 0, 4, 4, 0x445566);
                if (jpeg) {
                    update = concat({{0, 0}, u16(64)});
                    for (unsigned n = 0; n < 64; ++n) {
                        const Bytes r =
                            vnc_test::tight_jpeg_rect(0, 0, 4, 4, vnc_test::make_jpeg(4, 4, n));
                        update.insert(update.end(), r.begin(), r.end());
                    }
                }
                Bytes burst;
                for (int i = 0; i < 64; ++i)
                    burst.insert(burst.end(), update.begin(), update.end());
                flooding.give();
                while (peer.send(burst)) {
                }
            }});
            spawn(server.address());
            ASSERT_TRUE(flooding.wait());
            ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.rectangles > 0; }));
            if (cancel) {
                handle->cancel.cancel();
            } else {
                send(command::Disconnect{});
            }
            auto end = wait_final();
            ASSERT_TRUE(end) << (cancel ? "cancel" : "disconnect") << (jpeg ? ", JPEG" : "");
            EXPECT_EQ(end->state, SessionState::Closed);
            EXPECT_FALSE(end->last_error);
            handle.reset();
            surface.reset();
        }
}

TEST_F(Running, DisconnectSendsWhatWasQueuedThenTheReleasesThenCloses) {
    std::promise<std::vector<Bytes>> received;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer)) return;
        std::vector<Bytes> messages;
        for (Bytes m = next_message(peer); !m.empty(); m = next_message(peer))
            messages.push_back(std::move(m));
        received.set_value(std::move(messages));
    }});
    spawn(server.address());
    const auto& input = surface->input;
    ASSERT_TRUE(input_open(input));
    auto z = key_event(viewer_core::key::Key::KeyZ, true);
    z.character = U'z';
    ASSERT_TRUE(input.send(z).is_ok());
    viewer_core::input::Button left;
    left.x = 2;
    left.y = 3;
    left.buttons = 1;
    left.pressed = true;
    ASSERT_TRUE(input.send(left).is_ok());
    // Queued together: the disconnect comes right behind the others.
    send(command::Refresh{});
    send(command::ClipboardText{"bye"});
    send(command::Disconnect{});

    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto messages = future.get();
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);

    const Bytes refresh = update_request(false, 4, 4);
    const Bytes cut_text = concat({{6, 0, 0, 0}, u32(3), bytes("bye")});
    const Bytes key_release = {4, 0, 0, 0, 0, 0, 0, 'z'};
    const Bytes button_release = concat({{5, 0}, u16(2), u16(3)});
    auto at = [&](const Bytes& m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto n = static_cast<std::ptrdiff_t>(messages.size());
    ASSERT_GE(n, 4) << testing::PrintToString(messages);
    EXPECT_LT(at(refresh), n) << "the refresh request";
    EXPECT_LT(at(cut_text), n) << "the cut text";
    // The releases are the last things sent, after everything queued.
    EXPECT_EQ(messages[n - 2], key_release) << testing::PrintToString(messages);
    EXPECT_EQ(messages[n - 1], button_release) << testing::PrintToString(messages);
    EXPECT_LT(at(cut_text), n - 2);
    EXPECT_LT(at(refresh), n - 2);
}

// A host message that needs more bytes at once than the receive buffer
// holds can never be decoded: the session ends rather than waiting with no
// room to read into.
TEST_F(Running, AMessageThatDoesNotFitTheReceiveBufferEndsTheSession) {
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, 16, 16)) return;
        // One Hextile tile of raw pixels: 1 + 16 x 16 x 4 bytes, decoded
        // only once all of them are there.
        Bytes tile(1 + 16 * 16 * 4, 0x5A);
        tile[0] = 1;
        peer.send(concat({{0, 0}, u16(1), u16(0), u16(0), u16(16), u16(16), u32(5), tile}));
        peer.drain();
    }});
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    config.automatic_reconnect = false;
    SessionEnvironment env;
    env.receive_buffer = 1024;
    spawn_with(std::move(config), std::move(env));
    expect_failure(wait_final(), SessionErrorKind::Protocol,
                   "incremental decoder requested input while the fixed receive buffer was full");
}

// The engine's update requests carry 16-bit sizes: a framebuffer beyond them
// ends the session at the next update rather than asking for a cut-off
// picture.
TEST_F(Running, AFramebufferBeyondTheRfbRangeEndsTheSessionAtTheNextUpdate) {
    struct Case {
        std::uint32_t width, height;
        const char* message;
    };
    for (const Case& c : {Case{65536, 1, "framebuffer width exceeds RFB range"},
                          Case{1, 65536, "framebuffer height exceeds RFB range"}}) {
        Signal resized;
        ScriptServer server({[&](Peer& peer) {
            if (!open_session(peer)) return;
            if (!resized.wait()) return;
            peer.send(kEmptyUpdate);
            peer.drain();
        }});
        GiveOnExit give{{&resized}};
        spawn(server.address());
        ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::Connected; }));
        {
            auto guard = surface->framebuffer->write();
            ASSERT_TRUE(guard->resize(c.width, c.height).is_ok());
        }
        resized.give();
        expect_failure(wait_final(), SessionErrorKind::Protocol, c.message);
        handle.reset();
        surface.reset();
    }
}

}  // namespace
