// Session initialisation: ClientInit, ServerInit with the Apple prefix, the
// session selection and the client's opening messages, against scripted
// servers; and its pure rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "session/negotiate.hpp"
#include "vnc_engine_testing/script_server.hpp"
#include "vnc_engine_testing/stage_harness.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using namespace vnc_engine::session::negotiate;
using session_core::session::SessionState;
using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::Peer;
using vnc_test::ScriptServer;
using vnc_test::u32;
namespace asio = boost::asio;

// Drives initialize_session as a harness stage, while the test thread plays the user: it reads
// offered choices from published snapshots and answers them with commands.
class Init : public vnc_test::StageHarness<NegotiatedSession> {
  public:
    explicit Init(SessionConfig config) : StageHarness(std::move(config), "initialisation") {}
    // The connection is kept in a member because the stage's lambda holds only this and moves it
    // out when it runs. That leaves nothing for a second run, so each object is started once.
    void start(std::uint16_t port, SecuredConnection secured) {
        secured_ = std::move(secured);
        run_stage(port, [this](Socket& socket) {
            return initialize_session(socket, config(), cancel, prompt(), std::move(secured_));
        });
    }
    // Returns on any snapshot that carries a choice, even one already answered. After a refusal
    // the caller has to check refused_before to tell the new request from the old.
    std::shared_ptr<const VncSnapshot> wait_for_choice() {
        return wait_until(
            [](const VncSnapshot& s) { return s.details.session_choice.has_value(); });
    }
    void choose(SessionChoice c) {
        send(VncSessionCommand{
            session_core::session::command::Engine<VncCommand>{vnc_command::ChooseSession{c}}});
    }

  private:
    SecuredConnection secured_;
};

// 32 bits per pixel, depth 24, little-endian, true colour, maxima of 255 and shifts 16, 8 and 0,
// then three bytes of padding. It is both what the scripted servers announce and what the client
// is expected to ask for.
const Bytes kFormat = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};

// Numbers go out high byte first, so a width of 1024 becomes 4, 0. The length counts all of name,
// including an Apple prefix the caller put in front of the text.
Bytes server_init(std::uint16_t w, std::uint16_t h, const Bytes& name) {
    return concat({{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                    static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)},
                   kFormat,
                   u32(static_cast<std::uint32_t>(name.size())),
                   name});
}

// 2 + 4 + 16 = 22 bytes, sent inside the name field ahead of the name itself.
Bytes apple_prefix(std::uint32_t flags, Bytes caps = Bytes(16, 0)) {
    return concat({{0, 0}, u32(flags), caps});
}

// A 76-byte record whose second byte, 0x4A, is 74: the bytes after the first two. Only the top and
// bottom bytes of allowed are written, so bits 8 to 23 are dropped. The user name starts at offset
// 12 and is copied unchecked, so it must fit in the remaining 64 bytes.
Bytes session_info(std::uint32_t allowed, std::string_view user) {
    Bytes rec(76, 0);
    rec[1] = 0x4A;
    rec[4] = static_cast<std::uint8_t>(allowed >> 24);
    rec[7] = static_cast<std::uint8_t>(allowed);
    std::copy(user.begin(), user.end(), rec.begin() + 12);
    return rec;
}

// The agreed version stays 3.8 even when the server announced 3.889; tests pick the Apple path
// through server_version alone.
SecuredConnection secured(RfbVersion server, ConnectionSecurity security) {
    SecuredConnection s;
    s.server_version = server;
    s.version = RfbVersion{3, 8};
    s.security = security;
    return s;
}

SessionConfig config() {
    auto c = SessionConfig::new_for("127.0.0.1:1");
    return c;
}

TEST(SessionInit, PlainHostGetsFormatEncodingsAndFullRequest) {
    std::promise<Bytes> sent;
    // The script hands its bytes over through the promise. A wrong client init sets an empty
    // result, so the test fails on the size check instead of waiting out the ten seconds.
    ScriptServer server({[&](Peer& peer) {
        if (!peer.expect({0x00}, "client init")) return sent.set_value({});
        peer.send(server_init(1024, 768, bytes("desk")));
        // 126 bytes: the pixel format message (20), the encodings header (4), 23 encodings of 4
        // bytes each and the update request (10).
        sent.set_value(peer.read(20 + 4 + 4 * 23 + 10));
        peer.drain();
    }});
    auto cfg = config();
    cfg.encodings = {7, 2, 7, 0};
    Init init(std::move(cfg));
    init.start(server.port(), secured({3, 8}, ConnectionSecurity::None));
    auto r = init.finish();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->server_name, "desk");
    EXPECT_EQ(r->width, 1024);
    EXPECT_FALSE(r->apple);
    EXPECT_FALSE(r->input_cipher);
    auto future = sent.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Bytes got = future.get();
    server.stop();
    ASSERT_EQ(got.size(), 126u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 20), kFormat);
    // Adaptive quality: 21 encodings plus a JPEG quality and a compression level.
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{2, 0, 0, 23}));
    // The configured 7, 2, 7, 0 goes out as 7, 0: the repeated 7 and the 2 are dropped, the order
    // is kept.
    EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 32), (Bytes{0, 0, 0, 7, 0, 0, 0, 0}));
    // A non-incremental request from 0, 0 for the whole screen: 4, 0 is 1024 and 3, 0 is 768.
    EXPECT_EQ(Bytes(got.end() - 10, got.end()), (Bytes{3, 0, 0, 0, 0, 0, 4, 0, 3, 0}));
}

TEST(SessionInit, AppleNameCountsThePrefixAndSelectionRetriesAfterRefusal) {
    // Written by the server's script and read by the test only after the selected future is ready,
    // which orders the two accesses.
    Bytes select1, select2;
    std::promise<void> selected;
    ScriptServer server({[&](Peer& peer) {
        if (!peer.expect({0xC0}, "client init")) return selected.set_value();
        peer.send(concat({server_init(800, 600, concat({apple_prefix(4), bytes("Mac")})),
                          session_info(3, "anna")}));
        select1 = peer.read(74);
        // The refusal: a length of 80 covers the 4-byte result and a fresh 76-byte record, whose
        // choices replace the first ones.
        peer.send(concat({{0, 80}, {0, 0, 1, 0}, session_info(5, "bob")}));
        select2 = peer.read(74);
        selected.set_value();
        // A length of 4 covers a zero result and no record: the selection is accepted and
        // initialisation goes on.
        peer.send({0, 4, 0, 0, 0, 0});
        peer.read(20);
        peer.drain();
    }});
    auto cfg = config();
    // Exactly the 22 bytes of prefix plus the 3 of "Mac": a name field right at the limit is still
    // accepted.
    cfg.protocol_limits.max_name_length = 25;
    Init init(std::move(cfg));
    init.start(server.port(), secured({3, 889}, ConnectionSecurity::None));
    auto first = init.wait_for_choice();
    ASSERT_TRUE(first);
    const auto& req = *first->details.session_choice;
    EXPECT_EQ(req.console_user, "anna");
    // Allowed is 3 here, bits 1 and 2, which gives both ways of sharing the console. The later 5
    // has bit 4 in place of bit 2: a virtual display is offered, and sharing is left with asking
    // only.
    EXPECT_TRUE(req.share_asking && req.share_without_asking);
    EXPECT_FALSE(req.virtual_display);
    EXPECT_FALSE(req.asking_only);
    init.choose(SessionChoice::VirtualDisplay);  // not offered: ignored
    init.choose(SessionChoice::ShareConsoleWithoutAsking);
    // The refusal republishes the record's new choices.
    std::shared_ptr<const VncSnapshot> second;
    // The wait can return at once with the first request still published, so this polls until
    // refused_before shows, sleeping 2 ms between at most 500 tries.
    for (int i = 0; i < 500 && !second; ++i) {
        auto s = init.wait_for_choice();
        if (s && s->details.session_choice->refused_before)
            second = s;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(second->details.session_choice->console_user, "bob");
    EXPECT_TRUE(second->details.session_choice->virtual_display);
    EXPECT_TRUE(second->details.session_choice->asking_only);
    init.choose(SessionChoice::VirtualDisplay);
    auto r = init.finish();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->server_name, "Mac");
    ASSERT_TRUE(r->apple);
    ASSERT_EQ(selected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server.stop();
    ASSERT_EQ(select1.size(), 74u);
    // 1 stands for sharing without asking and 2 for the virtual display. A 1 here also shows that
    // the virtual display chosen first, when it was not offered, never reached the host.
    EXPECT_EQ(select1[8], 1);
    EXPECT_EQ(select2[8], 2);
    EXPECT_NE(select1[10], 0);  // a client name
}

TEST(SessionInit, ServerInitErrors) {
    struct Case {
        Bytes init;
        RfbVersion version;
        std::string message;
    };
    // Each case breaks one rule: a zero width, a width one past 16384, a name over the default
    // limit, 0xC3 followed by a byte that cannot continue it, a 5-byte name too short for the
    // 22-byte Apple prefix, and a true-colour format with depth 0.
    const std::vector<Case> cases = {
        {server_init(0, 10, bytes("x")), {3, 8}, "framebuffer dimensions"},
        {server_init(16385, 10, bytes("x")), {3, 8}, "framebuffer dimensions"},
        {server_init(10, 10, Bytes(65537, 'a')), {3, 8}, "server name exceeds configured limit"},
        {server_init(10, 10, Bytes{0xC3, 0x28}), {3, 8}, "server name is not valid UTF-8"},
        {server_init(10, 10, bytes("short")), {3, 889}, ""},
        // A colour map is fine (the client asks for true colour), a broken
        // true-colour format is not.
        {concat({{0, 10, 0, 10, 32, 0, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                 u32(1),
                 bytes("x")}),
         {3, 8},
         "invalid true-color pixel format"},
    };
    for (const auto& c : cases) {
        ScriptServer server({[&](Peer& peer) {
            // The client init is taken without checking it, since its value differs between the
            // plain and the Apple cases.
            peer.read(1);
            peer.send(c.init);
            peer.drain();
        }});
        Init init(config());
        init.start(server.port(), secured(c.version, ConnectionSecurity::None));
        auto r = init.finish();
        ASSERT_FALSE(r);
        if (!c.message.empty()) {
            EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
        } else {
            // A case without a message is held to its error kind only.
            EXPECT_EQ(r.error().kind, session_core::error::SessionErrorKind::Decode);
        }
        server.stop();
    }
}

TEST(SessionInitRules, EncodingsTable) {
    auto cfg = config();
    cfg.encodings = {7, 2, 7, 0};
    auto plain = advertised_encodings(cfg, false);
    const std::vector<std::int32_t> head = {7, 0, 1011, 16, 6, 1002, 1001, 1000, 5, 1};
    EXPECT_EQ(std::vector<std::int32_t>(plain.begin(), plain.begin() + 10), head);
    EXPECT_EQ(plain.back(), static_cast<std::int32_t>(0xC0A1E5CEu));
    // Non-Apple hosts learn the quality from a JPEG quality level and a
    // compression level; Highest asks for no JPEG at all.
    auto levels = [&](SessionQuality q) {
        // Changes the shared cfg, so the quality of the last call stays set until the test assigns
        // another.
        cfg.quality = q;
        std::vector<std::int32_t> found;
        for (std::int32_t e : advertised_encodings(cfg, false))
            if (e <= -1 && e >= -32)
                found.push_back(e);  // JPEG quality
            else if (e <= -247 && e >= -256)
                found.push_back(e);  // compression
        return found;
    };
    // JPEG quality levels count up from -32 and compression levels from -256, so -24 is quality 8
    // and -254 is compression 2.
    EXPECT_EQ(levels(SessionQuality::Adaptive), (std::vector<std::int32_t>{-24, -254}));
    EXPECT_EQ(levels(SessionQuality::Highest), (std::vector<std::int32_t>{-254}));
    EXPECT_EQ(levels(SessionQuality::Grayscale), (std::vector<std::int32_t>{}));
    cfg.quality = SessionQuality::Adaptive;
    // The same 23 that the plain host test reads from the wire; a change to the list has to update
    // both.
    EXPECT_EQ(advertised_encodings(cfg, false).size(), 23u);
    // The Apple list carries neither.
    for (const auto q : {SessionQuality::Adaptive, SessionQuality::Highest}) {
        cfg.quality = q;
        for (std::int32_t e : advertised_encodings(cfg, true)) {
            EXPECT_FALSE(e >= -32 && e <= -1) << e;
            EXPECT_FALSE(e >= -256 && e <= -247) << e;
        }
    }
    cfg.quality = SessionQuality::Highest;
    auto apple = advertised_encodings(cfg, true);
    // The configured 7, 2, 7, 0 is still set, yet the Apple list opens with its own order.
    EXPECT_EQ(std::vector<std::int32_t>(apple.begin(), apple.begin() + 4),
              (std::vector<std::int32_t>{6, 16, 1011, 1104}));
    const auto with_clipboard = advertised_encodings(cfg, false);
    cfg.clipboard = false;
    const auto without_clipboard = advertised_encodings(cfg, false);
    // Quality is Highest for both lists, so the clipboard setting alone accounts for the one entry
    // of difference.
    EXPECT_EQ(without_clipboard.size() + 1, with_clipboard.size());
    const std::int32_t extended_clipboard = static_cast<std::int32_t>(0xC0A1E5CEu);
    EXPECT_NE(std::find(with_clipboard.begin(), with_clipboard.end(), extended_clipboard),
              with_clipboard.end());
    EXPECT_EQ(std::find(without_clipboard.begin(), without_clipboard.end(), extended_clipboard),
              without_clipboard.end())
        << "no extended clipboard";
    cfg.drag_and_drop = false;
    // Clipboard is still off from above as well. Whole vectors are compared, so the order of the
    // messages counts too.
    EXPECT_EQ(handled_server_messages(cfg),
              (std::vector<std::uint8_t>{0, 1, 2, 3, 20, 31, 30, 34}));
}

TEST(SessionInitRules, ClientNameAndInputCipher) {
    auto name = [](std::string_view s) {
        return session_select_client_name(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(name("studio.local"), "studio");
    // The .local suffix is removed as often as it repeats. With a trailing dot, as in the next
    // case, only the dot goes and .local stays.
    EXPECT_EQ(name("studio.local.local"), "studio");
    EXPECT_EQ(name("studio.local."), "studio.local");
    // Nothing is left once the dots are trimmed, so the fixed fallback name is used; bytes that
    // are not valid UTF-8 get it too.
    EXPECT_EQ(name("..."), "Vellicast");
    EXPECT_EQ(name("\xff"), "Vellicast");
    EXPECT_FALSE(session_select_client_name().empty());

    std::array<std::uint8_t, 16> key{1};
    std::optional<auth::AppleInputCipher> cipher(std::in_place, key);
    rfb_protocol::types::AppleServerInitCapabilities caps;
    caps.capabilities[2] = 0x80;
    // A cipher is present in all three calls, so the other arguments decide: it takes both the
    // Diffie-Hellman sign-in and bit 0x80 of the third capability byte. SRP with the same bit, or
    // 0x04 in its place, yields none.
    EXPECT_TRUE(enabled_input_cipher(ConnectionSecurity::AppleDiffieHellman, caps, cipher));
    EXPECT_FALSE(enabled_input_cipher(ConnectionSecurity::AppleSrp, caps, cipher));
    caps.capabilities[2] = 0x04;
    EXPECT_FALSE(enabled_input_cipher(ConnectionSecurity::AppleDiffieHellman, caps, cipher));
}

}  // namespace
