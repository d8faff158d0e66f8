// The High Performance state machine on a fake clock, with fake ports and
// a fake media task: negotiation, warm-up, timers, refusals, restarts,
// stalls and display requests.

#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/capture.hpp"
#include "session/media_control.hpp"
#include "vnc_engine_testing/apple_media_host.hpp"
#include "vnc_engine_testing/media_fakes.hpp"

using namespace vnc_engine;
using namespace vnc_engine::session;
using namespace vnc_engine::session::media_control;
using session_core::error::FailureHint;
using session_core::error::SessionError;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
using Tag = FailureHint::Tag;
using vnc_test::apple::media_answer;

namespace {

using Ms = std::chrono::milliseconds;

// Takes the place of the port binding and the media task: it opens no socket and starts no thread,
// records what it was asked for, and keeps the task's ends of the shared channels so that a test
// can act as the running task.
class FakeRuntime final : public media::MediaRuntime {
  public:
    // When set, the matching call fails with this error.
    std::optional<SessionError> bind_error, spawn_error;
    std::vector<boost::asio::ip::tcp::endpoint> bound;
    std::optional<media::MediaTaskParams> spawned;
    // The task's end of the statistics. Sending through it reports progress; resetting it closes
    // the channel, which drive() takes as the end of the stream.
    std::optional<runtime::WatchSender<MediaStats>> stats;
    // A copy of what spawn() answered. Its flags and restart slot are shared pointers, so a test
    // raises a stall or reads a request on the same objects the controller uses.
    std::optional<media::MediaTaskHandle> handle;
    // Handed out with the sockets. Copies share one cancellation state, so a test sees here that
    // the controller let the ports go.
    runtime::CancelToken pinhole;

    runtime::Result<media::MediaSockets, SessionError> bind(
        const boost::asio::ip::tcp::endpoint& host) override {
        // Recorded before the error is considered: an empty `bound` means that binding was never
        // tried, not that it failed.
        bound.push_back(host);
        if (bind_error) return runtime::Err{*bind_error};
        media::MediaSockets s;
        s.token = pinhole;
        return s;
    }
    runtime::Result<media::MediaTaskHandle, SessionError> spawn(
        media::MediaTaskParams params) override {
        // Fails before anything is recorded, so `spawned` stays empty when no task was started.
        if (spawn_error) return runtime::Err{*spawn_error};
        MediaStats initial;
        // Seeds the statistics with the canvas width, which lets a test see that the first summary
        // came from this task.
        initial.backing_width = params.geometry.canvas_width;
        auto [tx, rx] = runtime::watch(initial);
        stats.emplace(std::move(tx));
        // The handle carries on the token of the sockets: cancelling it ends the task and the
        // ports together.
        handle = media::MediaTaskHandle{
            params.sockets.token, rx, std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<bool>>(false), std::make_shared<media::RestartSlot>()};
        // Moved last, since the geometry and the token are read from params above.
        spawned.emplace(std::move(params));
        return *handle;
    }
};

Bytes bytes_of(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

// Owns all that a MediaContext refers to, with the controller beside it. A test changes the
// fields, calls drive() or resize(), and then looks at the state, the queued bytes and what the
// runtime recorded.
struct Machine {
    SessionConfig config;
    std::shared_ptr<vnc_test::media::FakeDecoderFactory> factory =
        std::make_shared<vnc_test::media::FakeDecoderFactory>();
    session_core::buffer::FixedIoBuffer staging{256 * 1024};
    // Moved by advance() alone, so a deadline can be tested to the millisecond.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    // The fixed seed gives the same offer in every run. The controller draws through the pointer
    // below, which a test can turn to a failing source.
    runtime::SeededRandom seeded{42};
    runtime::RandomSource* random = &seeded;
    logging::Span span;
    FakeRuntime rt;
    DisplayState display;
    std::optional<boost::asio::ip::tcp::endpoint> host =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5900);
    std::optional<AppleCapabilities> caps = AppleCapabilities{};
    bool record_layer = true;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop;
    // 1440 is 0x05A0 and 900 is 0x0384, the bytes to look for in the picture requests.
    std::pair<std::uint32_t, std::uint32_t> framebuffer{1440, 900};
    std::vector<SessionState> states;
    std::optional<MediaStats> summary;
    MediaControl mc;

    Machine() {
        config = SessionConfig::new_for("h:5900").with_media_decoder_factory(factory);
        config.audio = true;
        // Both bits of 0x0C are needed; with either alone enter() refuses.
        caps->bytes[3] = 0x0C;
        caps->bytes[1] = 0x40;
    }
    // Built anew for each call so that it has the current clock and settings. The controller also
    // writes through it: staging, display and summary are read back by the tests.
    MediaContext ctx() {
        return MediaContext{config,
                            staging,
                            now,
                            *random,
                            span,
                            rt,
                            display,
                            host,
                            caps,
                            record_layer,
                            desktop,
                            framebuffer,
                            [this](SessionState s) { states.push_back(s); },
                            summary,
                            nullptr};
    }
    Status enter() { return mc.enter(config, caps); }
    Status drive() {
        auto c = ctx();
        return mc.drive(c);
    }
    Status resize(std::uint32_t w, std::uint32_t h, std::uint16_t s = 100) {
        auto c = ctx();
        return mc.set_desktop_size(c, w, h, s);
    }
    // Only hands the payload over. What it leads to, an error included, shows at the next drive().
    void host_sends(const Bytes& payload) { mc.on_media_info(payload, span); }
    void advance(Clock::duration d) { now += d; }
    // What was queued since the last call.
    Bytes output() {
        // Copied before consume(), because readable() is a view into the staging buffer.
        Bytes out = bytes_of(staging.readable());
        (void)staging.consume(staging.len());
        return out;
    }
    // The client messages of an output, by their type bytes.
    static std::vector<std::uint8_t> types(const Bytes& out) {
        // Steps over each message by its own length rule. Type 2 has a count of four-byte
        // encodings in bytes 2 and 3, so sixteen of them make 4 + 64 = 68 bytes; types 3 and 9
        // have fixed sizes; the rest give the length of their body in bytes 2 and 3.
        std::vector<std::uint8_t> t;
        std::size_t i = 0;
        while (i < out.size()) {
            t.push_back(out[i]);
            switch (out[i]) {
                case 2:
                    i += 4 + 4 * ((out[i + 2] << 8) | out[i + 3]);
                    break;
                case 3:
                    i += 10;
                    break;
                case 9:
                    i += 16;
                    break;
                default:
                    i += 4 + ((out[i + 2] << 8) | out[i + 3]);
                    break;  // 28, 29
            }
        }
        return t;
    }
    // The offer held by the current state, or nothing in a state without one. Tests compare it
    // with the output to see that the very same bytes were sent again.
    Bytes offer() const {
        if (auto* s = std::get_if<MediaControl::AwaitingStart>(&mc.state()))
            return bytes_of(s->offer.message.bytes());
        if (auto* s = std::get_if<MediaControl::AwaitingAnswer>(&mc.state()))
            return bytes_of(s->offer.message.bytes());
        if (auto* s = std::get_if<MediaControl::Active>(&mc.state()))
            return bytes_of(s->offer.message.bytes());
        return {};
    }
    // Requested -> AwaitingAnswer: preface, announcement, offer.
    void to_answer() {
        // The first drive() binds the ports and queues the preface, which is thrown away here; {0,
        // 1} is the host's announcement, and the second drive() queues the offer. A failed ASSERT
        // leaves only this helper, not the test that called it.
        ASSERT_TRUE(enter());
        ASSERT_TRUE(drive());
        output();
        host_sends({0, 1});
        ASSERT_TRUE(drive());
        ASSERT_EQ(output(), offer());
    }
    void to_active(std::uint32_t tiles = 2) {
        // The picture request that follows the answer is discarded at the end, so a test sees only
        // the output it causes itself.
        to_answer();
        host_sends(media_answer(1920, 1080, tiles));
        ASSERT_TRUE(drive());
        ASSERT_TRUE(mc.is_active());
        output();
    }
    // Gives access to the restart count. std::get throws unless media is active.
    MediaControl::Active& active() {
        return std::get<MediaControl::Active>(const_cast<MediaControl::State&>(mc.state()));
    }
};

// Holds for failures of the controller, which are of kind Media. The first ASSERT guards the rest,
// since error() has a meaning only for a failed status.
void expect_failure(const Status& s, const char* message, FailureHint hint, bool detail = false) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, SessionErrorKind::Media);
    EXPECT_EQ(s.error().message, message);
    EXPECT_EQ(s.error().hint, hint);
    EXPECT_EQ(s.error().show_detail, detail);
}

}  // namespace

// A request is the width and height in pixels followed by the same in points. The limits are
// 800x600 and 3840x2160.
TEST(MediaDisplay, SizeRule) {
    struct Case {
        std::uint32_t w, h;
        std::uint16_t s;
        DisplayRequest want;
    };
    // Odd sizes go down to even ones: 1919 becomes 1918 and 801 becomes 800. At scale 200 the
    // points are half the pixels, 1918 to 959, while 199 still leaves them equal. A height of 1090
    // becomes 1088, although 1122, even as well, is kept.
    const Case cases[] = {
        {1919, 1079, 200, {1918, 1078, 959, 539}},   {5000, 3000, 100, {3840, 2160, 3840, 2160}},
        {640, 400, 100, {800, 600, 800, 600}},       {801, 601, 100, {800, 600, 800, 600}},
        {802, 602, 100, {802, 602, 802, 602}},       {1280, 1090, 100, {1280, 1088, 1280, 1088}},
        {1280, 1122, 100, {1280, 1122, 1280, 1122}}, {2000, 1000, 199, {2000, 1000, 2000, 1000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_request(c.w, c.h, c.s), c.want) << c.w << "x" << c.h;
}

TEST(MediaDisplay, ConfigurationMessage) {
    // The framebuffer size of 100x100 has no effect here, because a wanted size is given.
    auto m = media_display_configuration(DesiredSize{1919, 1079, 200}, 100, 100);
    ASSERT_TRUE(m);
    // A head of 168 bytes and five display modes of 28 bytes each, 308 in all.
    ASSERT_EQ(m->size(), 168u + 5 * 28);
    EXPECT_EQ((*m)[0], 29);
    EXPECT_EQ(std::string(m->begin() + 14, m->begin() + 26), "SharedScreen");
    auto u32 = [&](std::size_t at) {
        return (std::uint32_t{(*m)[at]} << 24) | ((*m)[at + 1] << 16) | ((*m)[at + 2] << 8) |
               (*m)[at + 3];
    };
    // The largest size in pixels, the same limit the size rule stops at.
    EXPECT_EQ(u32(150), 3840u);
    EXPECT_EQ(u32(154), 2160u);
    // The first mode is the wanted size after the size rule; the other four follow it, each with
    // twice as many pixels as points. Mode i starts at 168 + 28 * i, so the second one's width is
    // at 196.
    const std::uint32_t modes[5][4] = {{1918, 1078, 959, 539},
                                       {2880, 1800, 1440, 900},
                                       {3840, 2160, 1920, 1080},
                                       {2880, 1620, 1440, 810},
                                       {2624, 1696, 1312, 848}};
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(u32(168 + 28 * i + 4 * k), modes[i][k]) << i << "," << k;
    // Without a wanted size: the framebuffer's, points equal to pixels.
    auto fb = media_display_configuration(std::nullopt, 1440, 900);
    // Offset 8 in a mode is its width in points, after the two pixel sizes.
    EXPECT_EQ(
        ((*fb)[168 + 8] << 24 | (*fb)[168 + 9] << 16 | (*fb)[168 + 10] << 8 | (*fb)[168 + 11]),
        1440);
}

TEST(MediaOfferSwitches, CodecAndAFailingRandomSource) {
    SessionConfig config;
    EXPECT_EQ(effective_media_codec(config), OfferedCodec::Hevc);
    config.h264 = true;
    EXPECT_EQ(effective_media_codec(config), OfferedCodec::H264Only);
    config.h264 = false;

    // The offer needs random bytes for its keys, so a source that fails makes the whole offer
    // fail. The error is of kind Protocol here; the controller wraps it into a Media failure of
    // its own.
    runtime::FailingRandom failing;
    auto built = build_media_offer(config, failing);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, SessionErrorKind::Protocol);
    EXPECT_EQ(built.error().message, "media offer: media decoder: csprng unavailable");
}

TEST(MediaRefusal, BusyAndStatus) {
    logging::Span span;
    // A refusal starts with {0, 3} and the status follows. This one is told apart as busy and
    // shows no detail, unlike the refusals below.
    const Bytes busy = {0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    auto e = media_refusal(busy, span);
    EXPECT_EQ(e.hint, Tag::MediaBusy);
    EXPECT_FALSE(e.show_detail);
    // Twenty status bytes, of which the message prints the first sixteen in hex, a0 to af. An
    // empty status leaves nothing after the word.
    Bytes long_status = {0, 3};
    for (std::uint8_t i = 0; i < 20; ++i)
        long_status.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const std::pair<Bytes, const char*> cases[] = {
        {{0, 3}, "the host refused High Performance (status )"},
        {{0, 3, 0x0F, 0xAB}, "the host refused High Performance (status 0fab)"},
        {long_status,
         "the host refused High Performance (status a0a1a2a3a4a5a6a7a8a9aaabacadaeaf)"},
    };
    for (const auto& [payload, text] : cases) {
        auto r = media_refusal(payload, span);
        EXPECT_EQ(r.message, text);
        EXPECT_EQ(r.hint, Tag::MediaRefused);
        EXPECT_TRUE(r.show_detail);
    }
}

// Only both capability bits together let enter() reach Requested. A host without them, or without
// any capabilities, is an error and not a silent fallback.
TEST(MediaControlStart, CapabilityAndFlags) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> byte3;
        bool ok;
    };
    const Case cases[] = {{"both bits", 0x0C, true},
                          {"only 0x08", 0x08, false},
                          {"only 0x04", 0x04, false},
                          {"no capabilities", std::nullopt, false}};
    for (const auto& c : cases) {
        Machine m;
        if (c.byte3)
            m.caps->bytes[3] = *c.byte3;
        else
            m.caps.reset();
        auto r = m.enter();
        if (c.ok) {
            EXPECT_TRUE(r) << c.name;
            EXPECT_STREQ(m.mc.state_name(), "requested");
        } else {
            expect_failure(r, "the host does not offer High Performance", Tag::MediaNotOffered);
        }
    }
    // Switched off in the settings, enter() succeeds and stays idle, and enable() does nothing
    // either until the setting is on.
    Machine off;
    off.config.high_performance = false;
    EXPECT_TRUE(off.enter());
    EXPECT_TRUE(off.mc.is_idle());
    off.mc.enable(off.config);
    EXPECT_TRUE(off.mc.is_idle());
    off.config.high_performance = true;
    off.mc.enable(off.config);
    EXPECT_STREQ(off.mc.state_name(), "requested");
}

// Until the record layer is there the controller stays in Requested: no port is bound, nothing is
// queued, and 150 seconds pass without a timeout because no deadline runs yet.
TEST(MediaControlStart, NothingHappensWithoutTheRecordLayer) {
    Machine m;
    m.record_layer = false;
    ASSERT_TRUE(m.enter());
    m.host_sends({0, 1});  // dropped in Requested
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m.drive());
        m.advance(std::chrono::seconds(30));
    }
    EXPECT_STREQ(m.mc.state_name(), "requested");
    EXPECT_TRUE(m.rt.bound.empty());
    EXPECT_TRUE(m.output().empty());
    EXPECT_FALSE(m.mc.next_wake());
    m.mc.request_keyframe();  // outside Active: nothing
}

TEST(MediaControlStart, Failures) {
    {
        Machine m;
        m.host.reset();
        ASSERT_TRUE(m.enter());
        expect_failure(m.drive(), "the host's address is unknown", Tag::AddressUnknown);
        // A failed start goes back to idle rather than staying in Requested.
        EXPECT_TRUE(m.mc.is_idle());
    }
    {
        Machine m;
        // The media ports are counted up from the host's port, so 65535 leaves no room. This is
        // found before binding, hence the empty `bound`.
        m.host->port(65535);
        ASSERT_TRUE(m.enter());
        expect_failure(m.drive(),
                       "the High Performance media ports are unavailable: media port overflow",
                       Tag::MediaPortsUnavailable, true);
        EXPECT_TRUE(m.rt.bound.empty());
    }
    {
        Machine m;
        // The text of the bind error ends up in the message, and show_detail is set so that it is
        // shown.
        m.rt.bind_error = SessionError(SessionErrorKind::Connect, "address already in use");
        ASSERT_TRUE(m.enter());
        expect_failure(m.drive(),
                       "the High Performance media ports are unavailable: address already in use",
                       Tag::MediaPortsUnavailable, true);
    }
    {
        Machine m;
        // The offer is built in the first drive(), although it is sent only after the
        // announcement. A failing random source is therefore reported at once, before the host has
        // been asked for anything.
        runtime::FailingRandom failing;
        m.random = &failing;
        ASSERT_TRUE(m.enter());
        expect_failure(
            m.drive(),
            "the High Performance offer could not be built: protocol error: media offer: media "
            "decoder: csprng unavailable",
            Tag::MediaRequestUnprepared, true);
    }
}

TEST(MediaControlNegotiation, PrefaceOfferAnswerAndThePicture) {
    Machine m;
    // Set before the start, so the preface already asks for this size, after the size rule:
    // 1918x1078.
    m.display.wanted = DesiredSize{1919, 1079, 200};
    ASSERT_TRUE(m.enter());
    ASSERT_TRUE(m.drive());
    EXPECT_STREQ(m.mc.state_name(), "awaiting start");
    EXPECT_EQ(m.states, (std::vector<SessionState>{SessionState::NegotiatingMedia}));
    ASSERT_EQ(m.rt.bound.size(), 1u);
    EXPECT_EQ(m.rt.bound[0].port(), 5900);
    const Bytes preface = m.output();
    // The display configuration goes first, then the encodings.
    EXPECT_EQ(Machine::types(preface), (std::vector<std::uint8_t>{29, 2}));
    EXPECT_EQ(m.display.asked, (std::pair<std::uint32_t, std::uint32_t>{1918, 1078}));
    // The SetEncodings of the preface: 16 encodings, media info first.
    const std::size_t se = 168 + 5 * 28;
    EXPECT_EQ(preface[se + 3], 16);
    EXPECT_EQ(Bytes(preface.begin() + se + 4, preface.begin() + se + 8), (Bytes{0, 0, 0x03, 0xF2}));
    EXPECT_EQ(Bytes(preface.end() - 4, preface.end()), (Bytes{0xC0, 0xA1, 0xE5, 0xCE}));
    // The host has ten seconds to announce its display.
    EXPECT_EQ(m.mc.next_wake(), m.now + std::chrono::seconds(10));

    // An answer before the announcement is dropped.
    m.host_sends(media_answer(1, 1, 1));
    ASSERT_TRUE(m.drive());
    EXPECT_STREQ(m.mc.state_name(), "awaiting start");
    EXPECT_TRUE(m.output().empty());

    m.host_sends({0, 1});
    ASSERT_TRUE(m.drive());
    EXPECT_STREQ(m.mc.state_name(), "awaiting answer");
    const Bytes offer = m.output();
    // Built earlier and held in the state, the offer is sent only now that the host has announced
    // the display.
    EXPECT_EQ(offer, m.offer());
    EXPECT_EQ(offer[0], 28);
    // The wait for an answer is shorter than the one for the announcement: five seconds from the
    // offer.
    EXPECT_EQ(m.mc.next_wake(), m.now + std::chrono::seconds(5));

    // Tile count 0 starts the task with one tile.
    m.desktop = std::pair<std::uint32_t, std::uint32_t>{2880, 1800};
    m.host_sends(media_answer(1920, 1080, 0));
    ASSERT_TRUE(m.drive());
    ASSERT_TRUE(m.mc.is_active());
    EXPECT_EQ(m.states.back(), SessionState::MediaActive);
    ASSERT_TRUE(m.rt.spawned);
    // At the start both sizes come from the answer, even with a desktop of 2880x1800 known; the
    // tile count of 0 has become 1.
    EXPECT_EQ(m.rt.spawned->geometry,
              (apple_media::decoder::CanvasGeometry{1920, 1080, 1920, 1080, 1}));
    EXPECT_TRUE(m.rt.spawned->audio);
    EXPECT_FALSE(m.rt.spawned->h264);
    // The task must listen for the SSRC that the offer named to the host, or it would not
    // recognise the video.
    EXPECT_EQ(m.rt.spawned->keys.video_ssrc,
              std::get<MediaControl::Active>(m.mc.state()).offer.video_ssrc);
    ASSERT_TRUE(m.summary);
    EXPECT_EQ(m.summary->backing_width, 1920u);
    // A whole picture: the non-incremental request and the automatic updates.
    const Bytes picture = m.output();
    EXPECT_EQ(Machine::types(picture), (std::vector<std::uint8_t>{3, 9}));
    // Type 3 with incremental 0 asks for everything from 0,0 to 1440x900. Both messages take the
    // size of the framebuffer, not of the desktop set above.
    EXPECT_EQ(picture, (Bytes{3, 0, 0, 0, 0, 0, 0x05, 0xA0, 0x03, 0x84, 9,    0,    0,
                              1, 0, 0, 0, 0, 0, 0,    0,    0,    0x05, 0xA0, 0x03, 0x84}));
}

// An answer with an empty canvas means the encoder is still warming up. The offer is then sent
// again after 200 ms, at most fifteen times; the sixteenth such answer ends the attempt.
TEST(MediaControlNegotiation, WarmUpAnswers) {
    Machine m;
    m.to_answer();
    const Bytes offer = m.offer();
    for (int i = 1; i <= 15; ++i) {
        m.host_sends(media_answer(0, 0, 0));
        ASSERT_TRUE(m.drive()) << i;
        EXPECT_TRUE(m.output().empty());
        EXPECT_EQ(m.mc.next_wake(), m.now + Ms(200));
        // One millisecond early nothing may go out; the next one sends the offer.
        m.advance(Ms(199));
        ASSERT_TRUE(m.drive());
        EXPECT_TRUE(m.output().empty());
        m.advance(Ms(1));
        ASSERT_TRUE(m.drive());
        EXPECT_EQ(m.output(), offer) << i;  // the same bytes: keys and SSRCs stay
        // Another drive() at the same moment must not send it twice.
        ASSERT_TRUE(m.drive());
        EXPECT_TRUE(m.output().empty());
    }
    m.host_sends(media_answer(0, 0, 0));
    expect_failure(m.drive(), "the host's High Performance encoder never left warm-up",
                   Tag::EncoderFailed);
    EXPECT_TRUE(m.mc.is_idle());
}

TEST(MediaControlNegotiation, TimersAndUnreadableAnswers) {
    {
        Machine m;
        ASSERT_TRUE(m.enter());
        ASSERT_TRUE(m.drive());
        // One millisecond before the deadline drive() still succeeds; at ten seconds exactly it
        // fails.
        m.advance(std::chrono::seconds(10) - Ms(1));
        ASSERT_TRUE(m.drive());
        m.advance(Ms(1));
        expect_failure(m.drive(), "the host did not start a High Performance display in time",
                       Tag::MediaDisplayTimeout);
    }
    {
        Machine m;
        m.to_answer();
        // A message that is no answer keeps the deadline.
        m.host_sends({0, 2, 0, 0, 1, 2, 3});
        ASSERT_TRUE(m.drive());
        // Counted from the offer. Had the stray message started the wait afresh, a host could put
        // off the timeout by sending such messages.
        m.advance(std::chrono::seconds(5));
        expect_failure(m.drive(), "the host did not answer the High Performance offer in time",
                       Tag::MediaRequestTimeout);
    }
    {
        Machine m;
        m.to_answer();
        // One byte more than 64 KiB. Unlike the short stray message above, which is ignored, it
        // ends the negotiation as unreadable.
        m.host_sends(Bytes(65'537, 0));
        expect_failure(m.drive(), "the host's High Performance answer could not be read",
                       Tag::MediaAnswerUnreadable);
    }
    {
        Machine m;
        m.to_answer();
        // The answer was good, but the task could not start. The runtime's own text is appended
        // and shown.
        m.rt.spawn_error = SessionError::media("the decoder is busy");
        m.host_sends(media_answer(1920, 1080, 1));
        expect_failure(m.drive(),
                       "the High Performance decoder could not start: the decoder is busy",
                       Tag::DecoderFailed, true);
    }
}

// A refusal counts in both waiting states, before the announcement and after the offer, and each
// time the ports bound for the attempt are given up.
TEST(MediaControlNegotiation, Refusals) {
    for (bool at_start : {true, false}) {
        Machine m;
        if (at_start) {
            ASSERT_TRUE(m.enter());
            ASSERT_TRUE(m.drive());
        } else {
            m.to_answer();
        }
        m.host_sends({0, 3});
        expect_failure(m.drive(), "the host refused High Performance (status )", Tag::MediaRefused,
                       true);
        EXPECT_TRUE(m.rt.pinhole.is_cancelled()) << at_start;
    }
}

// While media runs, a new announcement means the host's encoder restarted. The controller sends
// the same offer again and passes the new canvas to the running task instead of starting another.
TEST(MediaControlActive, RestartsAnnouncedByTheHost) {
    Machine m;
    m.to_active();
    const Bytes offer = m.offer();
    m.desktop = std::pair<std::uint32_t, std::uint32_t>{2880, 1800};
    m.host_sends({0, 1});
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(m.output(), offer);
    EXPECT_EQ(m.mc.next_wake(), m.now + std::chrono::seconds(5));
    // A second announcement while the re-offer is out sends nothing.
    m.host_sends({0, 1});
    ASSERT_TRUE(m.drive());
    EXPECT_TRUE(m.output().empty());
    // A stall raised meanwhile waits for the answer.
    m.rt.handle->stall->store(true);
    ASSERT_TRUE(m.drive());
    EXPECT_TRUE(m.rt.handle->stall->load());
    // A warm-up answer to the restart, then the new canvas.
    m.host_sends(media_answer(0, 0, 0));
    ASSERT_TRUE(m.drive());
    m.advance(Ms(200));
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(m.output(), offer);
    m.host_sends(media_answer(2560, 1440, 3));
    // The stall flag is consumed in the same step, now that nothing is out.
    ASSERT_TRUE(m.drive());
    // Here the second size is the desktop's, 2880x1800, unlike at the start. take() empties the
    // slot, as the task does when it picks up a restart.
    EXPECT_EQ(m.rt.handle->restart->take(),
              (apple_media::decoder::CanvasGeometry{2560, 1440, 2880, 1800, 3}));
    EXPECT_FALSE(m.rt.handle->stall->load());
    // This offer belongs to the stall, not to the announcement, which has been answered.
    EXPECT_EQ(m.output(), offer);
}

TEST(MediaControlActive, RestartTimeoutAndEndOfStream) {
    {
        Machine m;
        m.to_active();
        m.host_sends({0, 1});
        ASSERT_TRUE(m.drive());
        // The same five seconds as for the first answer, but with a message and hint of their own.
        m.advance(std::chrono::seconds(5));
        expect_failure(m.drive(), "the host did not answer the High Performance restart in time",
                       Tag::MediaRestartTimeout);
        // The timeout also stops the running task.
        EXPECT_TRUE(m.rt.handle->token.is_cancelled());
    }
    {
        Machine m;
        m.to_active();
        // Dropping the sender is how a task that has ended looks to the controller.
        m.rt.stats.reset();
        expect_failure(m.drive(), "the High Performance stream ended", Tag::MediaStreamEnded);
    }
    {
        Machine m;
        m.to_active();
        m.host_sends({0, 3, 1});
        expect_failure(m.drive(), "the host refused High Performance (status 01)",
                       Tag::MediaRefused, true);
    }
}

// Each stall sends the offer again. Three restarts in a row are allowed, and frames shown in
// between start the count afresh.
TEST(MediaControlActive, StallRestartsAndRecovery) {
    Machine m;
    m.to_active();
    // One full restart: the flag makes drive() send the offer, and the answer leaves the
    // controller ready for the next stall. It uses EXPECT because ASSERT returns without a value
    // and would not compile in a lambda that answers a Status.
    auto stall_and_answer = [&] {
        m.rt.handle->stall->store(true);
        auto r = m.drive();
        if (!r) return r;
        EXPECT_EQ(m.output(), m.offer());
        m.host_sends(media_answer(1920, 1080, 2));
        return m.drive();
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stall_and_answer()) << i;
    EXPECT_EQ(m.active().restarts, 3u);
    // Frames presented since the last restart reset the count.
    m.rt.stats->send_modify([](MediaStats& s) { s.frames_presented = 5; });
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(m.active().restarts, 0u);
    // Three more succeed, which they could not if the count had gone on from three.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stall_and_answer()) << i;
    // The fourth in a row is refused before any offer is sent.
    m.rt.handle->stall->store(true);
    auto r = m.drive();
    expect_failure(r, "the High Performance stream did not recover after 3 restarts in a row",
                   FailureHint::media_not_recovered(3));
}

// One size request is in flight at a time and holds the next back for two seconds. Sizes that come
// meanwhile replace each other, so dragging a window edge sends the last size and not each one on
// the way.
TEST(MediaControlActive, DisplayRequestsArePaced) {
    Machine m;
    // Before media runs the size is kept for the preface.
    ASSERT_TRUE(m.resize(1919, 1079, 200));
    EXPECT_TRUE(m.output().empty());
    m.to_active();
    // The remembered size is the one after the size rule. Comparing it with another 1919x1079
    // therefore finds nothing new to send.
    EXPECT_EQ(m.display.asked, (std::pair<std::uint32_t, std::uint32_t>{1918, 1078}));
    // The size already asked for is not sent again.
    ASSERT_TRUE(m.resize(1919, 1079, 200));
    EXPECT_TRUE(m.output().empty());
    ASSERT_TRUE(m.resize(1280, 800));
    EXPECT_EQ(Machine::types(m.output()), (std::vector<std::uint8_t>{29}));
    EXPECT_EQ(m.mc.next_wake(), m.now + std::chrono::seconds(2));
    // Two more while that one is in flight: only the second goes, after
    // the first is dropped.
    ASSERT_TRUE(m.resize(1000, 700));
    ASSERT_TRUE(m.resize(1600, 1000));
    EXPECT_TRUE(m.output().empty());
    // One millisecond before the two seconds are over the size is still held back.
    m.advance(Ms(1999));
    ASSERT_TRUE(m.drive());
    EXPECT_TRUE(m.output().empty());
    m.advance(Ms(1));
    ASSERT_TRUE(m.drive());
    const Bytes sent = m.output();
    ASSERT_EQ(Machine::types(sent), (std::vector<std::uint8_t>{29}));
    // 1600x1000 was asked for; 1000x700 was replaced before its turn.
    EXPECT_EQ(m.display.asked, (std::pair<std::uint32_t, std::uint32_t>{1600, 1000}));
    // A restart clears the request in flight; a resize then waits for the
    // restart's answer.
    m.host_sends({0, 1});
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(m.output(), m.offer());
    ASSERT_TRUE(m.resize(1024, 768));
    EXPECT_TRUE(m.output().empty());
    // The clock has not moved since 1600x1000 was sent, so its two seconds would still hold this
    // size back had the restart not cleared them.
    m.host_sends(media_answer(1600, 1000, 1));
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(Machine::types(m.output()), (std::vector<std::uint8_t>{29}));
}

TEST(MediaControlActive, KeyframesSummaryAndTeardown) {
    Machine m;
    m.to_active();
    m.mc.request_keyframe();
    // The request reaches the task through the shared flag, without a drive().
    EXPECT_TRUE(m.rt.handle->keyframe_request->load());
    m.rt.stats->send_modify([](MediaStats& s) { s.video_packets = 9; });
    // New statistics reach the summary at the next drive().
    ASSERT_TRUE(m.drive());
    EXPECT_EQ(m.summary->video_packets, 9u);
    const auto token = m.rt.handle->token;
    m.mc.teardown();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(m.mc.is_idle());
    // Back in idle no timer is left that could wake the session.
    EXPECT_FALSE(m.mc.next_wake());
}

// A host's answer may not ask for a canvas beyond the framebuffer limits or
// for more tiles than the picture has slots: negotiating or restarting, it
// is refused as unreadable before any task starts.
TEST(MediaControlHostile, CanvasesAndTilesBeyondTheLimitsAreRefused) {
    struct Case {
        std::uint32_t width, height, tiles;
        bool taken;
    };
    // A side may be 16384 at most, and the area is limited too: 16384x8192 is taken, while
    // 16384x16384 is refused although neither side is too long. The tile counts try the limit, one
    // more, and the largest 32-bit value.
    const Case cases[] = {
        {16384, 8192, kMaxMediaTiles, true},
        {16385, 1080, 1, false},
        {1920, 16385, 1, false},
        {16384, 16384, 1, false},  // a gibibyte of pixels
        {1920, 1080, kMaxMediaTiles + 1, false},
        {1920, 1080, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "/" +
                     std::to_string(c.tiles));
        Machine m;
        m.to_answer();
        m.host_sends(media_answer(c.width, c.height, c.tiles));
        if (c.taken) {
            ASSERT_TRUE(m.drive());
            EXPECT_TRUE(m.mc.is_active());
        } else {
            expect_failure(m.drive(), "the host's High Performance answer could not be read",
                           Tag::MediaAnswerUnreadable);
            EXPECT_FALSE(m.rt.spawned.has_value());
        }

        // The same answer again, now to a restart of running media, where it has to pass the same
        // limits.
        Machine r;
        r.to_active();
        r.host_sends({0, 1});
        ASSERT_TRUE(r.drive());
        r.output();
        r.host_sends(media_answer(c.width, c.height, c.tiles));
        if (c.taken) {
            ASSERT_TRUE(r.drive());
            // The accepted canvas goes to the running task through its slot.
            EXPECT_TRUE(r.rt.handle->restart->take().has_value());
        } else {
            expect_failure(r.drive(), "the host's High Performance answer could not be read",
                           Tag::MediaAnswerUnreadable);
            // A refused restart ends the task that was running; it does not go on with the old
            // canvas.
            EXPECT_TRUE(r.rt.handle->token.is_cancelled());
        }
    }
}

// A host that announces restart after restart, each answered at once,
// is taken to loop once it needed more offers within a minute than any
// restarting encoder does; at a slower pace the restarts go on.
TEST(MediaControlHostile, OffersSentAgainAreCappedPerMinute) {
    // One restart as the host announces it, answered at once. It stops at the first failure so
    // that the caller gets that error.
    auto restart = [](Machine& m) {
        m.host_sends({0, 1});
        auto announced = m.drive();
        if (!announced) return announced;
        m.host_sends(media_answer(1920, 1080, 2));
        return m.drive();
    };
    {
        Machine m;
        m.to_active();
        Status last;
        std::size_t sent = 0;
        // `sent` grows only after a restart that succeeded, so it ends as the number allowed. The
        // bound of ten times the cap keeps the loop finite if no restart ever fails.
        for (; sent < 10 * kMaxReoffersPerMinute && (last = restart(m)); ++sent) m.advance(Ms(10));
        EXPECT_EQ(sent, kMaxReoffersPerMinute);
        expect_failure(last, "the host's High Performance encoder keeps restarting",
                       Tag::EncoderFailed);
        EXPECT_TRUE(m.rt.handle->token.is_cancelled());
    }
    {
        Machine m;
        m.to_active();
        // Three times the cap goes through at two seconds apart, at most about thirty in any
        // minute. So the cap counts recent offers and not those of the whole connection.
        for (std::size_t i = 0; i < 3 * kMaxReoffersPerMinute; ++i) {
            ASSERT_TRUE(restart(m)) << i;
            m.advance(std::chrono::seconds(2));
        }
        EXPECT_TRUE(m.mc.is_active());
    }
    {
        // Warm-up answers count too: each sends the offer again.
        Machine m;
        m.to_active();
        Status last;
        for (std::size_t i = 0; i < 10 * kMaxReoffersPerMinute && last; ++i) {
            m.host_sends({0, 1});
            if (!(last = m.drive())) break;
            // Ten warm-up answers stay below the fifteen that are allowed, so it is the cap per
            // minute that ends this and not the warm-up limit. A round sends up to eleven offers
            // in two seconds: one for the announcement and ten for the warm-up.
            for (int w = 0; w < 10 && last; ++w) {
                m.host_sends(media_answer(0, 0, 0));
                if (!(last = m.drive())) break;
                m.advance(Ms(200));
                last = m.drive();
            }
            if (!last) break;
            m.host_sends(media_answer(1920, 1080, 2));
            last = m.drive();
        }
        expect_failure(last, "the host's High Performance encoder keeps restarting",
                       Tag::EncoderFailed);
    }
}
