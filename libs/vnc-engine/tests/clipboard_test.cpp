// Clipboard exchange and drag-and-drop: which protocol carries local
// contents, the one waiting message, the host's pasteboard in eager and
// lazy mode, the extended clipboard, and both drag directions, checked on
// the exact bytes that would reach the host.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>

#include "logging/capture.hpp"
#include "rfb_protocol/extclip.hpp"
#include "rfb_protocol/scrap.hpp"
#include "session/clipboard.hpp"
#include "session/outbox.hpp"

namespace {

using namespace vnc_engine::session::clipboard;
using session_core::session::SharedClipboard;
using session_core::session::SharedOffer;
using vnc_engine::SessionConfig;
using vnc_engine::session::AppleCapabilities;
using vnc_engine::session::DragContents;
using vnc_engine::session::VncDetails;
using vnc_engine::session::outbox::Outbox;
namespace scrap = rfb_protocol::scrap;
namespace extclip = rfb_protocol::extclip;
namespace dec = rfb_protocol::decoder;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Reads four bytes big-endian without a bounds check of its own; the caller has to make sure that
// at + 4 does not pass the end.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

enum class Host {
    Plain,              // no Apple capabilities, no extended clipboard
    ExtendedText,       // announced the extended clipboard with text
    ExtendedNoText,     // announced it with rich text only
    AppleNoPasteboard,  // Apple host without pasteboard send or request
    ApplePasteboard,    // Apple host with pasteboard send and request
};

// A random source that hands out a script of bytes, then fails.
class ScriptedRandom final : public runtime::RandomSource {
  public:
    explicit ScriptedRandom(std::initializer_list<std::uint8_t> b) : bytes_(b) {}
    runtime::Result<void, runtime::RandomError> fill(std::span<std::uint8_t> out) override {
        // A draw larger than what is left fails without using up any bytes. Eight scripted bytes
        // therefore serve two 4-byte ids, and the third request gets the error.
        if (bytes_.size() < out.size()) return runtime::Err{runtime::RandomError::Unavailable};
        for (auto& o : out) {
            o = bytes_.front();
            bytes_.pop_front();
        }
        return {};
    }

  private:
    std::deque<std::uint8_t> bytes_;
};

// Owns everything a ClipboardContext works on: settings, the staging buffer of bytes for the host,
// the single waiting slot, and the channels towards the application. Tests call the state through
// ctx() and then read the effects from these members, so the fixture has to outlive its contexts.
struct Fixture {
    Fixture() { config.protocol_limits.max_clipboard_bytes = 1024; }

    // The outbox pointer and the random source are looked up at the moment of this call. A test
    // that replaces either has to do so before it takes a context; changes to config, pending or
    // publish are seen through a context taken earlier.
    ClipboardContext ctx() {
        return ClipboardContext{config,       capabilities, details,     staging,
                                pending,      clip.first,   offer.first, demand.first,
                                outbox.get(), *random,      span,        publish};
    }

    // Selects what the host can do. Capabilities start from nothing, so Plain and the extended
    // kinds have none at all, while AppleNoPasteboard has a set with no pasteboard bits. The
    // extended kinds go through a real announcement instead of setting state by hand.
    void host(Host kind) {
        capabilities.reset();
        if (kind == Host::AppleNoPasteboard || kind == Host::ApplePasteboard) {
            capabilities.emplace();
            if (kind == Host::ApplePasteboard) {
                // These two bits stand for pasteboard send and pasteboard request. They are set
                // together, so no host kind here has one without the other.
                capabilities->bytes[3] |= 0x01;
                capabilities->bytes[1] |= 0x10;
            }
        }
        if (kind == Host::ExtendedText || kind == Host::ExtendedNoText)
            announce_extended(kind == Host::ExtendedText ? extclip::kText : extclip::kRichText);
    }

    // By default the actions of a host that asks for what it is told of.
    void announce_extended(std::uint32_t formats, std::uint32_t actions = extclip::kRequest |
                                                                          extclip::kNotify |
                                                                          extclip::kProvide) {
        // A capability message carries one 4-byte size for each announced format, so the payload
        // has to match the number of format bits: text alone needs 4 bytes, two formats need 8.
        // The sizes are left at zero.
        const std::uint32_t n = __builtin_popcount(formats & extclip::kFormatMask);
        Bytes payload(4 * n, 0);
        auto c = ctx();
        ASSERT_TRUE(state.on_extended_clipboard(c, {extclip::kCaps | actions | formats, payload}));
        // The announcement is answered in the staging buffer. Throwing the answer away lets a test
        // compare later output from an empty start.
        take_staging();
    }

    // Dragging needs the availability flag in the details on top of the Apple capabilities; a
    // pasteboard host without the flag serves as the negative case.
    void drag_host() {
        host(Host::ApplePasteboard);
        details.drag_available = true;
    }
    // Adds an outbox for the tests that follow the pointer press and release. With the plain
    // drag_host() the context carries a null outbox pointer.
    void drag_host_with_outbox() {
        drag_host();
        outbox = std::make_shared<Outbox>(vnc_engine::session::input::InputState(std::nullopt, {}),
                                          false);
    }

    Status queue(const ClipboardContents& contents) {
        auto c = ctx();
        return state.queue_clipboard(c, contents);
    }

    // Copies the readable bytes and consumes them, so a call returns what was written since the
    // previous one. Tests use it both to compare output and to clear it.
    Bytes take_staging() {
        auto r = staging.readable();
        Bytes out(r.begin(), r.end());
        (void)staging.consume(r.size());
        return out;
    }

    // The bytes of the waiting clipboard message (none: nothing waits).
    std::optional<Bytes> pending_message() const {
        // A waiting drop also gives no value here, so a test that cares about drops has to look at
        // pending itself. The bytes are a copy and stay comparable after the slot changes.
        if (!pending) return std::nullopt;
        const auto* m = std::get_if<PendingClipboard::Message>(&pending->value);
        if (!m) return std::nullopt;
        return m->bytes;
    }

    SessionConfig config = SessionConfig::new_for("host:5900");
    std::optional<AppleCapabilities> capabilities;
    VncDetails details;
    // Bytes written straight towards the host land here. Clipboard messages and drops wait in
    // pending instead, so the tests can tell the two routes apart.
    FixedIoBuffer staging{4096};
    std::optional<PendingClipboard> pending;
    // In these pairs first is the sending end given to the context and second the receiving end
    // read by the test. has_changed() reports a value published since the last
    // borrow_and_update(), which is how tests prove that nothing new arrived.
    std::pair<runtime::WatchSender<SharedClipboard>, runtime::WatchReceiver<SharedClipboard>> clip =
        runtime::watch(SharedClipboard{});
    std::pair<runtime::WatchSender<SharedOffer>, runtime::WatchReceiver<SharedOffer>> offer =
        runtime::watch(SharedOffer{});
    std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>> demand =
        runtime::watch(std::uint64_t{0});
    std::shared_ptr<Outbox> outbox;
    // The fixed seed makes drag ids repeatable from run to run; tests that need particular ids put
    // a ScriptedRandom here.
    std::unique_ptr<runtime::RandomSource> random = std::make_unique<runtime::SeededRandom>(7);
    logging::Span span;
    // Raised by the state when the details shown to the application have changed. Nothing in the
    // fixture lowers it, so a test resets it before the step it wants to observe.
    bool publish = false;
    ClipboardState state;
};

// A pasteboard send message taken apart: its offer flag and its scrap.
struct Sent {
    bool offer = false;
    std::vector<scrap::ScrapFlavor> flavors;
};

// Byte 0 is the message type 31, byte 2 the offer flag, bytes 8 to 11 the inflated length and
// bytes 12 to 15 the compressed length, with the zlib data from byte 16. The checks are EXPECT
// because a gtest ASSERT cannot be used in a function that returns a value.
Sent open_pasteboard_send(const Bytes& m) {
    EXPECT_GE(m.size(), 16u);
    EXPECT_EQ(m[0], 31);
    const auto length = be32(m, 8);
    const auto compressed = be32(m, 12);
    EXPECT_EQ(m.size(), 16u + compressed);
    auto scrap_bytes = scrap::inflate_zlib_exact(std::span(m).subspan(16), length, "test");
    EXPECT_TRUE(scrap_bytes);
    auto flavors = scrap::parse_apple_scrap(*scrap_bytes);
    EXPECT_TRUE(flavors);
    return {m[2] == 1, *flavors};
}

// Keeps the order of the scrap, so comparing the list also checks the order in which flavours are
// sent. A flavour without a name shows as "?".
std::vector<std::string> names(const std::vector<scrap::ScrapFlavor>& flavors) {
    std::vector<std::string> out;
    for (const auto& f : flavors) out.push_back(f.type_name.value_or("?"));
    return out;
}

// A scrap as a host would send it, from (name, data) pairs; empty data is a
// promise.
Bytes host_scrap(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
    std::vector<scrap::ScrapBuildFlavor> flavors;
    for (const auto& [name, data] : items)
        flavors.push_back(
            {name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}});
    return scrap::apple_scrap(flavors);
}

ClipboardContents png_only() {
    ClipboardContents c;
    c.png = Bytes{0x89, 'P', 'N', 'G'};
    return c;
}

// ---------------------------------------------------------------- local contents

TEST(ClipboardLocal, EachHostGetsTextInItsOwnProtocol) {
    const auto text = std::string("a\nb");
    // The expected protocol for each host kind. An extended host that announced no text falls back
    // to classic cut text, as does an Apple host without pasteboard support.
    struct Case {
        Host host;
        const char* what;
    };
    for (const auto& [kind, what] :
         {Case{Host::Plain, "classic"}, Case{Host::ExtendedText, "extended"},
          Case{Host::ExtendedNoText, "classic"}, Case{Host::AppleNoPasteboard, "classic"},
          Case{Host::ApplePasteboard, "pasteboard"}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Fixture f;
        f.host(kind);
        ASSERT_TRUE(f.queue(ClipboardContents::from_text(text)));
        auto m = f.pending_message();
        ASSERT_TRUE(m);
        if (std::string_view(what) == "classic") {
            // Classic cut text is type 6, three padding bytes, a big-endian length and the text.
            // "a\nb" has length 3 and its line feed stays as it is.
            Bytes expected{6, 0, 0, 0, 0, 0, 0, 3, 'a', '\n', 'b'};
            EXPECT_EQ(*m, expected);
        } else if (std::string_view(what) == "extended") {
            // Announced first; the text goes out when the host asks.
            EXPECT_EQ(*m, (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x08, 0, 0, 1}));
            // Emptying the slot stands for the announcement having been sent, so that the provide
            // message answering the host's request has somewhere to wait.
            f.pending.reset();
            auto c = f.ctx();
            ASSERT_TRUE(
                f.state.on_extended_clipboard(c, rfb_protocol::decoder::ExtendedClipboard{
                                                     extclip::kRequest | extclip::kText, Bytes{}}));
            m = f.pending_message();
            ASSERT_TRUE(m);
            ASSERT_GE(m->size(), 12u);
            EXPECT_EQ(m->at(0), 6);
            // A negative length marks the extended form, and its size counts what follows the
            // 8-byte header. The 12-byte announcement above carries -4, written FF FF FF FC, for
            // its flags alone.
            EXPECT_EQ(static_cast<std::int32_t>(be32(*m, 4)),
                      -static_cast<std::int32_t>(m->size() - 8));
            EXPECT_EQ(be32(*m, 8), extclip::kProvide | extclip::kText);
            // The flags sit at bytes 8 to 11 and the compressed payload starts at byte 12. Parsing
            // it back compares the text without depending on the exact compressed bytes.
            auto parsed =
                extclip::parse_extended_clipboard(be32(*m, 8), std::span(*m).subspan(12), 1 << 20);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(std::get<extclip::Provide>(*parsed).text, text);
        } else {
            // A pasteboard host gets the data at once, so the offer flag is off and the one
            // flavour holds the text.
            auto sent = open_pasteboard_send(*m);
            EXPECT_FALSE(sent.offer);
            ASSERT_EQ(sent.flavors.size(), 1u);
            EXPECT_EQ(scrap::scrap_text(sent.flavors), text);
        }
        // No other bytes bypass the slot.
        EXPECT_TRUE(f.staging.empty());
    }
}

TEST(ClipboardLocal, ExtendedHostsThatCannotBeNotifiedGetClassicText) {
    // A host that takes provides but no notifications (it would never ask)
    // gets cut text, which it applies.
    Fixture f;
    // Text is announced, but the notify action is left out. That missing action alone sends the
    // text down the classic route.
    f.announce_extended(extclip::kText, extclip::kRequest | extclip::kProvide);
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("caf\xC3\xA9")));
    auto m = f.pending_message();
    ASSERT_TRUE(m);
    // The two UTF-8 bytes C3 A9 become the single Latin-1 byte E9, so the length is 4 although the
    // input had 5 bytes.
    EXPECT_EQ(*m, (Bytes{6, 0, 0, 0, 0, 0, 0, 4, 'c', 'a', 'f', 0xE9}));
    // A request without announced text provides nothing.
    f.pending.reset();
    auto c = f.ctx();
    ASSERT_TRUE(f.state.on_extended_clipboard(
        c, rfb_protocol::decoder::ExtendedClipboard{extclip::kRequest | extclip::kText, Bytes{}}));
    // The text went out as cut text and was not kept for a later request, so the host's request
    // finds nothing to provide and the slot stays empty.
    EXPECT_FALSE(f.pending);
}

TEST(ClipboardLocal, ImagesAndRichTextReachOnlyPasteboardHosts) {
    for (auto kind : {Host::Plain, Host::ExtendedText, Host::AppleNoPasteboard}) {
        Fixture f;
        f.host(kind);
        // An image that the host cannot take is a success with nothing queued, not an error,
        // because a failed status would be reported for an ordinary copy.
        EXPECT_TRUE(f.queue(png_only()));
        EXPECT_FALSE(f.pending);
    }
    Fixture f;
    f.host(Host::ApplePasteboard);
    // The fields are filled with the image first, yet the scrap comes out as text, PNG, TIFF and
    // RTF. The order belongs to the sender and not to how the contents were assembled.
    ClipboardContents all = png_only();
    all.text = "t";
    all.tiff = Bytes{'I', 'I'};
    all.rtf = Bytes{'{', '}'};
    ASSERT_TRUE(f.queue(all));
    auto sent = open_pasteboard_send(*f.pending_message());
    EXPECT_EQ(names(sent.flavors), (std::vector<std::string>{"public.utf8-plain-text", "public.png",
                                                             "public.tiff", "public.rtf"}));
    EXPECT_EQ(scrap::scrap_data(sent.flavors, "public.png"), all.png);
    EXPECT_EQ(scrap::scrap_data(sent.flavors, "public.rtf"), all.rtf);
}

TEST(ClipboardLocal, EmptyClipboardIsAnEmptyScrapOnlyForPasteboardHosts) {
    for (auto kind : {Host::Plain, Host::ExtendedText, Host::AppleNoPasteboard}) {
        Fixture f;
        f.host(kind);
        // These hosts have no message for an emptied clipboard, so the call succeeds and leaves
        // the slot free.
        EXPECT_TRUE(f.queue(ClipboardContents{}));
        EXPECT_FALSE(f.pending);
    }
    Fixture f;
    f.host(Host::ApplePasteboard);
    ASSERT_TRUE(f.queue(ClipboardContents{}));
    auto m = f.pending_message();
    ASSERT_TRUE(m);
    // An inflated length of 4 is just the flavour count of zero. The message is still sent, and
    // with the offer flag off it is real contents and not a list of promises.
    EXPECT_EQ(be32(*m, 8), 4u);  // the scrap 00 00 00 00
    auto sent = open_pasteboard_send(*m);
    EXPECT_FALSE(sent.offer);
    EXPECT_TRUE(sent.flavors.empty());
}

TEST(ClipboardLocal, LimitIsInclusiveAndLargerContentsAreDroppedWithAWarning) {
    // The capture is set up before any work is done, so it sees each log line the test asks about,
    // including the check that no warning came at the limit.
    logging::testing::Capture capture;
    Fixture f;
    f.host(Host::ApplePasteboard);
    f.config.protocol_limits.max_clipboard_bytes = 10;
    ClipboardContents at_limit;
    // The sum over all flavours is compared with the limit: 4 + 6 = 10 equals it and passes, and
    // the extra PNG byte added later makes 11, which is dropped.
    at_limit.text = "abcd";  // 4 bytes of text and 6 of PNG: all flavours count
    at_limit.png = Bytes(6, 1);
    ASSERT_TRUE(f.queue(at_limit));
    EXPECT_TRUE(f.pending_message());
    EXPECT_FALSE(capture.contains(logging::Level::Warn, kClipboardTarget,
                                  "local clipboard exceeds configured limit"));

    // The accepted message is removed first. Otherwise it would still be waiting and the drop of
    // the larger contents could not be seen.
    f.pending.reset();
    auto over = at_limit;
    over.png->push_back(2);
    // An ordinary copy of something large must not end the session.
    ASSERT_TRUE(f.queue(over));
    EXPECT_FALSE(f.pending);
    auto e = capture.find(kClipboardTarget, "local clipboard exceeds configured limit");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, logging::Level::Warn);
    EXPECT_EQ(e->field("bytes"), "11");
    EXPECT_EQ(e->field("limit"), "10");
}

TEST(ClipboardLocal, NewerContentsReplaceAWaitingMessageButNotAWaitingDrop) {
    logging::testing::Capture capture;
    Fixture f;
    f.host(Host::Plain);
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("first")));
    // A second copy within the same pass: the host gets the newest one.
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("second")));
    // The length and letters are those of "second" alone, so the waiting message was replaced and
    // nothing was appended to it.
    Bytes expected{6, 0, 0, 0, 0, 0, 0, 6, 's', 'e', 'c', 'o', 'n', 'd'};
    EXPECT_EQ(f.pending_message(), expected);
    EXPECT_TRUE(capture.contains(logging::Level::Debug, kClipboardTarget,
                                 "pending clipboard message replaced by newer contents"));

    // An Apple host's empty clipboard replaces a waiting message too.
    Fixture a;
    a.host(Host::ApplePasteboard);
    ASSERT_TRUE(a.queue(ClipboardContents::from_text("old")));
    // Empty contents still produce a message for this host, so they follow the same rule and push
    // the older text out of the slot.
    ASSERT_TRUE(a.queue(ClipboardContents{}));
    EXPECT_TRUE(open_pasteboard_send(*a.pending_message()).flavors.empty());

    // A waiting drop is kept whole; the contents are dropped.
    Fixture d;
    d.host(Host::Plain);
    // The drop is put into the slot by hand, since this plain host could not start one. Its fields
    // are the position 1, 2, the message bytes and a release position that is not set.
    d.pending = PendingClipboard{PendingClipboard::Drop{1, 2, Bytes{32, 0, 0, 0}, std::nullopt}};
    ASSERT_TRUE(d.queue(ClipboardContents::from_text("x")));
    ASSERT_TRUE(d.pending);
    // Looking for the Drop alternative proves that the slot was left alone; a replaced slot would
    // hold a Message here.
    const auto* drop = std::get_if<PendingClipboard::Drop>(&d.pending->value);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->bytes, (Bytes{32, 0, 0, 0}));
    EXPECT_TRUE(capture.contains(logging::Level::Debug, kClipboardTarget,
                                 "clipboard contents dropped: a drop is pending"));
}

TEST(ClipboardLocal, ClassicTextIsLatin1ExceptForAppleHosts) {
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";  // "café €"
    Fixture plain;
    plain.host(Host::Plain);
    ASSERT_TRUE(plain.queue(ClipboardContents::from_text(text)));
    // The accented letter fits in one Latin-1 byte, while the euro sign lies outside Latin-1 and
    // becomes one "?". The 9 UTF-8 bytes shrink to 6.
    Bytes latin1{6, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'f', 0xE9, ' ', '?'};
    EXPECT_EQ(plain.pending_message(), latin1);

    Fixture apple;
    apple.host(Host::AppleNoPasteboard);
    ASSERT_TRUE(apple.queue(ClipboardContents::from_text(text)));
    auto m = apple.pending_message();
    ASSERT_TRUE(m);
    // Apple hosts get the UTF-8 bytes unchanged, so the length counts bytes and not characters: 9
    // for these 6 characters.
    EXPECT_EQ(be32(*m, 4), text.size());
    EXPECT_EQ(std::string(m->begin() + 8, m->end()), text);
}

TEST(ClipboardLocal, Latin1ConversionDecodesCodePoints) {
    struct Case {
        std::string_view utf8;
        std::string_view latin1;
    };
    // A valid code point above U+00FF gives one "?" however many bytes it has, and so does a
    // sequence cut short after a good start, such as E2 82. Where the second byte can never follow
    // the first, as in C0 AF or ED A0 80, every byte gives its own "?". The literal before "A" is
    // split because A would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"plain ASCII\r\n", "plain ASCII\r\n"},
        {"\xC2\xA0\xC3\xBF", "\xA0\xFF"},  // U+00A0, U+00FF: kept
        {"\xC4\x80", "?"},                 // U+0100
        {"\xF0\x9F\x98\x80!", "?!"},       // one code point, one "?"
        {"\x80x", "?x"},                   // stray continuation byte
        {"\xC3", "?"},                     // cut off at the end
        {"\xE2\x82"
         "A",
         "?A"},                        // cut off before ASCII
        {"\xC0\xAF", "??"},            // overlong "/"
        {"\xE0\x80\xAF", "???"},       // overlong, three bytes
        {"\xED\xA0\x80", "???"},       // a surrogate
        {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
        {"\xFF\xFE", "??"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_text_latin1(c.utf8), c.latin1) << "input size " << c.utf8.size();
    }
}

// ---------------------------------------------------------------- offers

TEST(ClipboardOffer, PromisesGoOnlyToAFreeSlotOfAPasteboardHost) {
    Fixture f;
    f.host(Host::ApplePasteboard);
    auto c = f.ctx();
    // The four flags stand for text, PNG, TIFF and RTF in that order, so this offers text and
    // TIFF. The names below confirm it.
    ASSERT_TRUE(f.state.queue_clipboard_offer(c, {true, false, true, false}));
    auto sent = open_pasteboard_send(*f.pending_message());
    EXPECT_TRUE(sent.offer);
    EXPECT_EQ(names(sent.flavors),
              (std::vector<std::string>{"public.utf8-plain-text", "public.tiff"}));
    // A promise is a flavour with a name and no data; the host has to ask before it gets the
    // contents.
    for (const auto& fl : sent.flavors) EXPECT_FALSE(fl.data);

    // Busy slot: the offer is dropped and the waiting message stays.
    const auto before = f.pending_message();
    // Offers give way to whatever is waiting, even to another offer. This differs from
    // queue_clipboard(), where newer contents replace a waiting message.
    ASSERT_TRUE(f.state.queue_clipboard_offer(c, {false, true, false, false}));
    EXPECT_EQ(f.pending_message(), before);

    // No flavour at all: an empty scrap of promises.
    Fixture e;
    e.host(Host::ApplePasteboard);
    auto ec = e.ctx();
    // An offer without flavours still makes a message, with the flag set and a count of zero.
    ASSERT_TRUE(e.state.queue_clipboard_offer(ec, {}));
    auto empty = open_pasteboard_send(*e.pending_message());
    EXPECT_TRUE(empty.offer);
    EXPECT_TRUE(empty.flavors.empty());

    for (auto kind : {Host::Plain, Host::ExtendedText, Host::AppleNoPasteboard}) {
        Fixture n;
        n.host(kind);
        auto nc = n.ctx();
        // Even with all four flavours on offer, a host without pasteboard support gets nothing and
        // the call succeeds.
        ASSERT_TRUE(n.state.queue_clipboard_offer(nc, {true, true, true, true}));
        EXPECT_FALSE(n.pending);
    }
}

// ---------------------------------------------------------------- host pasteboard

TEST(ClipboardPasteboard, SequenceNeverUsesZero) {
    EXPECT_EQ(next_pasteboard_sequence(0), 1u);
    EXPECT_EQ(next_pasteboard_sequence(41), 42u);
    // The number after FFFFFFFF would wrap to 0, so it skips on to 1. Zero remains the value seen
    // before any change and the one sent by a fetch after a lazy request.
    EXPECT_EQ(next_pasteboard_sequence(0xFFFFFFFFu), 1u);
}

TEST(ClipboardPasteboard, EagerChangeRequestsAndPublishesTheData) {
    Fixture f;
    f.host(Host::ApplePasteboard);
    auto c = f.ctx();
    ASSERT_TRUE(f.state.on_pasteboard_changed(c));
    ASSERT_TRUE(f.state.on_pasteboard_changed(c));
    // Both changes send a request of type 11 with the next sequence number in the last four bytes.
    // Byte 1 is 0, which asks for the data itself; the lazy mode puts 1 there.
    EXPECT_EQ(f.take_staging(), (Bytes{11, 0, 0, 0, 0, 0, 0, 1, 11, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(f.state.pasteboard_sequence(), 2u);

    // The answer carries the latest sequence. Text and RTF are taken from it, while the HTML
    // flavour has no place in the contents and is passed over.
    f.state.on_pasteboard(c, {2, host_scrap({{"public.utf8-plain-text", "hi"},
                                             {"public.rtf", "{\\rtf1}"},
                                             {"public.html", "<b>"}})});
    // Reading the value also marks it as seen, so the later has_changed() check reports only what
    // the unusable scraps might have published.
    auto got = f.clip.second.borrow_and_update();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->text, "hi");
    EXPECT_EQ((*got)->rtf, bytes_of("{\\rtf1}"));
    EXPECT_FALSE((*got)->png);
    // In eager mode host data goes to the clipboard channel, and the offer channel stays unused.
    EXPECT_FALSE(f.offer.second.has_changed().value());

    // Nothing to publish: a skipped scrap, a malformed one, promises only.
    f.state.on_pasteboard(c, {3, std::nullopt});
    // The count promises one flavour but a single byte follows, so the scrap cannot be parsed. It
    // is dropped without an error and nothing is published.
    f.state.on_pasteboard(c, {3, Bytes{0, 0, 0, 1, 0xFF}});
    f.state.on_pasteboard(c, {3, host_scrap({{"public.utf8-plain-text", ""}})});
    EXPECT_FALSE(f.clip.second.has_changed().value());

    // Without pasteboard request the change is only logged.
    Fixture n;
    n.host(Host::AppleNoPasteboard);
    auto nc = n.ctx();
    ASSERT_TRUE(n.state.on_pasteboard_changed(nc));
    EXPECT_TRUE(n.staging.empty());
    // The sequence stays at 0 too, so a change that cannot be followed by a request does not use
    // up a number.
    EXPECT_EQ(n.state.pasteboard_sequence(), 0u);
}

TEST(ClipboardPasteboard, LazyOfferIsReadyOnlyOnceFetched) {
    Fixture f;
    f.host(Host::ApplePasteboard);
    // From here host contents arrive as offers: first a list of promises, then the data after
    // fetch() asks for it.
    f.config.lazy_clipboard = true;
    auto c = f.ctx();

    // A fetch with nothing awaited sends the fixed value.
    ASSERT_TRUE(f.state.fetch(c));
    // Byte 1 is 0 because a fetch asks for real data. The value 0x12345678 is what fetch() sends
    // when no lazy request is open.
    EXPECT_EQ(f.take_staging(), (Bytes{11, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));

    ASSERT_TRUE(f.state.on_pasteboard_changed(c));
    // Byte 1 is now 1, which asks for promises only, and sequence 1 becomes the one awaited.
    EXPECT_EQ(f.take_staging(), (Bytes{11, 1, 0, 0, 0, 0, 0, 1}));

    const auto promises = host_scrap({{"public.utf8-plain-text", ""}, {"public.png", ""}});
    f.state.on_pasteboard(c, {1, promises});
    {
        auto offer = f.offer.second.borrow_and_update();
        ASSERT_TRUE(*offer);
        // The answer carries the awaited sequence 1, so the offer is published as not ready, and
        // the flags say that text and PNG can be fetched.
        EXPECT_FALSE((*offer)->ready);
        EXPECT_EQ((*offer)->flavors, (ClipboardFlavors{true, true, false, false}));
    }

    // The fetch answers our lazy request: value 0, and nothing is awaited.
    ASSERT_TRUE(f.state.fetch(c));
    EXPECT_EQ(f.take_staging(), (Bytes{11, 0, 0, 0, 0, 0, 0, 0}));

    // The sequence is 1 again, but the fetch cleared the awaited number, so this answer no longer
    // matches it and the offer counts as ready.
    f.state.on_pasteboard(c, {1, host_scrap({{"public.utf8-plain-text", "data"}})});
    auto offer = f.offer.second.borrow_and_update();
    ASSERT_TRUE(*offer);
    EXPECT_TRUE((*offer)->ready);
    EXPECT_EQ((*offer)->contents.text, "data");
    // The data is part of the offer in lazy mode and is not published a second time on the
    // clipboard channel.
    EXPECT_FALSE(f.clip.second.has_changed().value());

    // While sequence 3 is awaited, an answer to an older one is ready.
    ASSERT_TRUE(f.state.on_pasteboard_changed(c));
    ASSERT_TRUE(f.state.on_pasteboard_changed(c));
    EXPECT_EQ(f.take_staging(), (Bytes{11, 1, 0, 0, 0, 0, 0, 2, 11, 1, 0, 0, 0, 0, 0, 3}));
    // Readiness comes from comparing sequences and not from the scrap. The same promises are ready
    // as answer 2, because 3 is awaited, and not ready as answer 3.
    f.state.on_pasteboard(c, {2, promises});
    EXPECT_TRUE((*f.offer.second.borrow_and_update())->ready);
    f.state.on_pasteboard(c, {3, promises});
    EXPECT_FALSE((*f.offer.second.borrow_and_update())->ready);

    // A host without pasteboard request is never asked.
    Fixture n;
    n.host(Host::AppleNoPasteboard);
    auto nc = n.ctx();
    ASSERT_TRUE(n.state.fetch(nc));
    EXPECT_TRUE(n.staging.empty());
}

TEST(ClipboardPasteboard, OfferFromScrap) {
    // Data only, promises only, both, neither.
    auto data = remote_offer_from_scrap(host_scrap({{"public.tiff", "II*"}}));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->contents.tiff, bytes_of("II*"));
    // Contents and flavours are kept apart: data fills the contents, and the flags name only what
    // is merely promised. A scrap with data alone therefore leaves all flags off.
    EXPECT_EQ(data->flavors, ClipboardFlavors{});
    // The function leaves ready off even for complete data, because it does not know the sequence;
    // on_pasteboard() decides that afterwards.
    EXPECT_FALSE(data->ready);

    auto mixed =
        remote_offer_from_scrap(host_scrap({{"public.utf8-plain-text", "t"}, {"public.rtf", ""}}));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->contents.text, "t");
    // Text arrived with data and RTF without, so the contents hold the text and only the last flag
    // is set.
    EXPECT_EQ(mixed->flavors, (ClipboardFlavors{false, false, false, true}));

    // A flavour that is not supported leaves neither data nor a promise, which gives no offer at
    // all, just as an empty scrap does.
    EXPECT_FALSE(remote_offer_from_scrap(host_scrap({{"public.html", ""}})));
    EXPECT_FALSE(remote_offer_from_scrap(Bytes{0, 0, 0, 0}));
    EXPECT_FALSE(remote_offer_from_scrap(Bytes{0, 0, 0, 65}));  // too many flavours
}

TEST(ClipboardPasteboard, HostTextAndDemandArePublished) {
    Fixture f;
    auto c = f.ctx();
    f.state.on_cut_text(c, "from host");
    EXPECT_EQ((*f.clip.second.borrow_and_update())->text, "from host");

    f.state.on_pasteboard_wanted(c);
    f.state.on_pasteboard_wanted(c);
    // The demand channel carries a running count. A channel like this keeps just its latest value,
    // so two requests before a read would look like one if a plain flag were sent.
    EXPECT_EQ(*f.demand.second.borrow_and_update(), 2u);
}

TEST(ClipboardSwitch, OffNothingCrossesEitherWay) {
    for (Host kind : {Host::Plain, Host::ExtendedText, Host::ApplePasteboard}) {
        Fixture f;
        f.host(kind);
        // The switch goes off after the host has announced itself, so the state already knows the
        // host's formats. Silence below is therefore due to the switch and not to an unsupported
        // host.
        f.config.clipboard = false;
        f.config.lazy_clipboard = true;
        auto c = f.ctx();
        // Every local action still reports success. Being switched off is a setting, and callers
        // do not have to treat it as a failure.
        EXPECT_TRUE(f.queue(ClipboardContents::from_text("local")));
        EXPECT_TRUE(f.state.queue_clipboard_offer(c, {true, false, false, false}));
        EXPECT_TRUE(f.state.fetch(c));
        EXPECT_TRUE(f.state.on_pasteboard_changed(c));
        EXPECT_FALSE(f.pending) << static_cast<int>(kind);
        EXPECT_TRUE(f.take_staging().empty()) << static_cast<int>(kind);

        f.state.on_cut_text(c, "from host");
        f.state.on_pasteboard(c, {0, host_scrap({{scrap::kUtf8PlainText, "board"}})});
        f.state.on_pasteboard_wanted(c);
        // One format bit needs one 4-byte size, so the message is well formed and its lack of an
        // answer can only come from the switch.
        const Bytes caps(4, 0);
        EXPECT_TRUE(f.state.on_extended_clipboard(
            c, {extclip::kCaps | extclip::kRequest | extclip::kText, caps}));
        EXPECT_TRUE(f.take_staging().empty()) << "the host's caps are not answered";
        EXPECT_FALSE(f.clip.second.has_changed().value());
        EXPECT_FALSE(f.offer.second.has_changed().value());
        EXPECT_FALSE(f.demand.second.has_changed().value());
    }
}

// ---------------------------------------------------------------- extended clipboard

TEST(ClipboardExtended, CapsAreAnsweredWithTheLimitCappedToThirtyTwoBits) {
    Fixture f;
    // One mebibyte is 00 10 00 00 in the answer, the size limit we tell the host for text.
    f.config.protocol_limits.max_clipboard_bytes = 1 << 20;
    auto c = f.ctx();
    // Two formats are announced, so the payload holds two 4-byte sizes, 8 bytes in all.
    ASSERT_TRUE(f.state.on_extended_clipboard(
        c, {extclip::kCaps | extclip::kText | extclip::kHtml, Bytes(8, 0)}));
    // The format bits are remembered without the action bits that came in the same word.
    EXPECT_EQ(f.state.extended_formats(), extclip::kText | extclip::kHtml);
    // The length is -8, written FF FF FF F8, for 4 bytes of flags and 4 bytes of limit. The format
    // bit is text alone, even though the host also announced HTML.
    EXPECT_EQ(f.take_staging(),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x1B, 0, 0, 1, 0, 0x10, 0, 0}));

    // 2^33 does not fit in the 32-bit field. It is capped at FFFFFFFF; plain truncation would have
    // announced a limit of 0.
    f.config.protocol_limits.max_clipboard_bytes = std::uint64_t{1} << 33;
    ASSERT_TRUE(f.state.on_extended_clipboard(c, {extclip::kCaps | extclip::kText, Bytes(4, 0)}));
    auto caps = f.take_staging();
    EXPECT_EQ(be32(caps, 12), 0xFFFFFFFFu);

    // A new connection must announce it again.
    f.state.reset_for_reconnect();
    EXPECT_FALSE(f.state.extended_formats());
    // With the announced formats forgotten, the same host gets classic cut text until it announces
    // the extended clipboard again.
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("x")));
    EXPECT_EQ(f.pending_message(), (Bytes{6, 0, 0, 0, 0, 0, 0, 1, 'x'}));
}

TEST(ClipboardExtended, NotifyProvideAndTheRest) {
    Fixture f;
    auto c = f.ctx();
    ASSERT_TRUE(f.state.on_extended_clipboard(c, {extclip::kNotify | extclip::kText, Bytes{}}));
    // The notification of text is answered at once with a request for text, again with the length
    // -4 for the flags alone. It works even though this host sent no capabilities first.
    EXPECT_EQ(f.take_staging(), (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 2, 0, 0, 1}));

    // Ignored: notify without text, request, peek.
    for (std::uint32_t flags : {extclip::kNotify | extclip::kRichText,
                                extclip::kRequest | extclip::kText, extclip::kPeek}) {
        // These messages are valid but need no answer: rich text is not requested, and there is no
        // announced local text that a request could fetch.
        ASSERT_TRUE(f.state.on_extended_clipboard(c, {flags, Bytes{}}));
    }
    EXPECT_TRUE(f.staging.empty());

    // The encoder returns a whole message. The decoder hands over flags and payload separately, so
    // the 8-byte header and the 4 flag bytes are cut off before it is fed back as if it came from
    // the host.
    auto provide = extclip::encode_extended_clipboard_provide_text("line1\nline2");
    ASSERT_TRUE(provide);
    const Bytes payload(provide->begin() + 12, provide->end());
    ASSERT_TRUE(f.state.on_extended_clipboard(c, {be32(*provide, 8), payload}));
    EXPECT_EQ((*f.clip.second.borrow_and_update())->text, "line1\nline2");

    // Past the limit (the decoder skipped it): dropped, not an error.
    ASSERT_TRUE(
        f.state.on_extended_clipboard(c, {extclip::kProvide | extclip::kText, std::nullopt}));
    // The text read above was marked as seen, so no change here means that the skipped payload
    // published nothing.
    EXPECT_FALSE(f.clip.second.has_changed().value());
}

TEST(ClipboardExtended, MalformedPayloadIsAProtocolError) {
    Fixture f;
    auto c = f.ctx();
    // Two formats need 8 bytes of sizes and only 4 are given, so the message contradicts itself.
    // Unlike a payload that was skipped for its size, this is reported as an error.
    auto caps = f.state.on_extended_clipboard(
        c, {extclip::kCaps | extclip::kText | extclip::kRichText, Bytes(4, 0)});
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().kind, session_core::error::SessionErrorKind::Protocol);
    EXPECT_EQ(caps.error().message,
              rfb_protocol::ProtocolError::malformed("extended clipboard capabilities").text());
    // Nothing is stored from a refused announcement, so the host still counts as one without the
    // extended clipboard.
    EXPECT_FALSE(f.state.extended_formats());

    auto zlib =
        f.state.on_extended_clipboard(c, {extclip::kProvide | extclip::kText, Bytes{1, 2, 3, 4}});
    ASSERT_FALSE(zlib);
    // Four bytes that are no zlib stream are an error of the same kind as a wrong capability
    // message.
    EXPECT_EQ(zlib.error().kind, session_core::error::SessionErrorKind::Protocol);
}

// ---------------------------------------------------------------- drags out of the host

TEST(ClipboardDrag, RequestSendsAFreshNonZeroId) {
    Fixture f;
    f.drag_host();
    // The first four bytes read as id 0, which is not allowed, so a second id is drawn from the
    // next four: CA FE 00 01.
    f.random = std::make_unique<ScriptedRandom>(
        std::initializer_list<std::uint8_t>{0, 0, 0, 0, 0xCA, 0xFE, 0, 1});
    // A leftover drag is put in place so that its removal can be seen. A new request has to clear
    // the old result and publish that change.
    f.details.remote_drag = std::make_shared<const vnc_engine::session::RemoteDrag>();
    auto c = f.ctx();
    ASSERT_TRUE(f.state.request_drag(c));
    EXPECT_EQ(f.take_staging(), (Bytes{14, 0, 0, 0, 0xCA, 0xFE, 0, 1}));
    EXPECT_FALSE(f.details.remote_drag);
    EXPECT_TRUE(f.publish);

    // The source is exhausted now.
    auto failed = f.state.request_drag(c);
    // All eight bytes were used by the two draws above, so this request cannot get an id and
    // returns the failure to its caller.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "OS random source failed for a drag id");
    EXPECT_EQ(failed.error().kind, session_core::error::SessionErrorKind::Protocol);
}

TEST(ClipboardDrag, NothingWithoutDragSupportOrInViewOnly) {
    // Two separate reasons to refuse: the first host has the pasteboard but no drag support, and
    // the second could drag but the session is view only.
    Fixture off;
    off.host(Host::ApplePasteboard);
    Fixture view;
    view.drag_host();
    view.config.view_only = true;
    for (Fixture* f : {&off, &view}) {
        auto c = f->ctx();
        // Both directions return success and leave no trace in the staging buffer, the slot or the
        // publish flag.
        ASSERT_TRUE(f->state.request_drag(c));
        ASSERT_TRUE(f->state.drop_on_server(c, DragContents{{"/tmp/a"}, {}, {}}, 1, 1));
        EXPECT_TRUE(f->staging.empty());
        EXPECT_FALSE(f->pending);
        EXPECT_FALSE(f->publish);
    }
}

TEST(ClipboardDrag, ScrapDuringARequestBecomesTheRemoteDrag) {
    Fixture f;
    f.drag_host();
    auto c = f.ctx();

    // Two spellings of a file URL, one plain text flavour and the picture shown under the pointer,
    // so that one scrap fills every part of a remote drag.
    const auto scrap_bytes = host_scrap({{"public.file-url", "file:///Users/a/x%20y.txt"},
                                         {"public.file-url", "file://localhost/tmp/z"},
                                         {"public.utf8-plain-text", "x y.txt"},
                                         {"com.apple.remotedesktop.dragimage-png", "PNG"}});
    // Before any request it is dropped.
    f.state.on_drag_scrap(c, {5, scrap_bytes});
    EXPECT_FALSE(f.details.remote_drag);
    EXPECT_FALSE(f.publish);

    ASSERT_TRUE(f.state.request_drag(c));
    // The request itself raised the flag, so it is lowered to see whether the scrap raises it
    // again.
    f.publish = false;
    // The id is in bytes 4 to 7 of the request, right after the type and its padding.
    const auto ours = be32(f.take_staging(), 4);
    // The message's id is not compared with ours.
    f.state.on_drag_scrap(c, {ours + 1, scrap_bytes});
    ASSERT_TRUE(f.details.remote_drag);
    EXPECT_TRUE(f.publish);
    const auto& drag = *f.details.remote_drag;
    // The paths come out decoded: %20 is a space again, and both the empty host and "localhost"
    // are removed.
    EXPECT_EQ(drag.items, (std::vector<std::string>{"/Users/a/x y.txt", "/tmp/z"}));
    EXPECT_EQ(drag.contents.text, "x y.txt");
    EXPECT_EQ(drag.image, bytes_of("PNG"));
    // The message carried ours + 1, yet the drag is stored under the id we sent. What counts is
    // that a request is open.
    EXPECT_EQ(drag.id, ours);

    // A skipped or unusable scrap changes nothing.
    f.publish = false;
    f.state.on_drag_scrap(c, {ours, std::nullopt});
    // A picture without paths or contents leaves nothing to drag, so this scrap is treated like
    // one that cannot be parsed and the previous drag stays.
    f.state.on_drag_scrap(c, {ours, host_scrap({{"com.apple.remotedesktop.dragimage-png", "P"}})});
    f.state.on_drag_scrap(c, {ours, Bytes{1, 2}});
    EXPECT_FALSE(f.publish);
    EXPECT_EQ(f.details.remote_drag->id, ours);

    // An empty scrap: the drag on the console ended.
    f.state.on_drag_scrap(c, {ours, Bytes{}});
    EXPECT_FALSE(f.details.remote_drag);
    EXPECT_TRUE(f.publish);
    // The empty scrap also closed the request. A full scrap after it is ignored, as it would be
    // before the first request.
    f.state.on_drag_scrap(c, {ours, scrap_bytes});
    EXPECT_FALSE(f.details.remote_drag);
}

TEST(ClipboardDrag, EndDragClearsOnlyARequestedDrag) {
    Fixture f;
    f.drag_host();
    auto c = f.ctx();
    ASSERT_TRUE(f.state.request_drag(c));
    // Text alone is enough for a remote drag; file paths are not required.
    f.state.on_drag_scrap(c, {1, host_scrap({{"public.utf8-plain-text", "t"}})});
    ASSERT_TRUE(f.details.remote_drag);
    f.publish = false;
    f.state.end_drag(c);
    EXPECT_FALSE(f.details.remote_drag);
    EXPECT_TRUE(f.publish);

    // A drop in progress is not ended by EndDrag; its session stays open,
    // so a drag scrap is still refused as not ours.
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/a"}, {}, {}}, 1, 1));
    // Lowered again so that the check after end_drag() shows that a drop in progress is not
    // touched.
    f.publish = false;
    f.state.end_drag(c);
    EXPECT_FALSE(f.publish);
    f.state.on_drag_scrap(c, {1, host_scrap({{"public.utf8-plain-text", "t"}})});
    // A dropping session is open rather than a request, so the host's scrap does not become a
    // remote drag.
    EXPECT_FALSE(f.details.remote_drag);
}

TEST(ClipboardDrag, DragContentsFromScrap) {
    // Paths without data: empty contents. Data without paths: no items.
    auto paths = drag_contents_from_scrap(host_scrap({{"public.file-url", "file:///a"}}));
    ASSERT_TRUE(paths);
    // File URLs end up as items and leave the contents at their default, so a caller can tell
    // files from data by which part is filled.
    EXPECT_EQ(paths->items, std::vector<std::string>{"/a"});
    EXPECT_EQ(paths->contents, ClipboardContents{});

    auto data = drag_contents_from_scrap(host_scrap({{"public.png", "P"}}));
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->items.empty());
    EXPECT_EQ(data->contents.png, bytes_of("P"));

    // URLs that name no path do not count as items.
    EXPECT_FALSE(drag_contents_from_scrap(
        host_scrap({{"public.file-url", "file://host"}, {"public.file-url", "http://x/y"}})));
    // A scrap with neither usable paths nor known data gives no result, in place of an empty drag.
    EXPECT_FALSE(drag_contents_from_scrap(Bytes{0, 0, 0, 0}));

    // The description lists name and data size in scrap order, separated by spaces. A promise
    // shows as size 0.
    EXPECT_EQ(describe_scrap_flavors(host_scrap({{"public.png", "abc"}, {"x", ""}})),
              "public.png:3 x:0");
    EXPECT_EQ(describe_scrap_flavors(
                  Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}),
              "?:2");
    // The count claims nine flavours and the bytes end there. The description is then empty and no
    // error is raised.
    EXPECT_EQ(describe_scrap_flavors(Bytes{0, 0, 0, 9}), "");
}

// ---------------------------------------------------------------- drops onto the host

TEST(ClipboardDrop, FilesTravelAsFileUrlsAndTextIsIgnored) {
    Fixture f;
    f.drag_host();
    auto c = f.ctx();
    // Paths and text are given together on purpose: as soon as there are files, only they are
    // sent.
    DragContents drop{{"/Users/a b/ü.txt", "/tmp/x"}, ClipboardContents::from_text("ignored"), {}};
    ASSERT_TRUE(f.state.drop_on_server(c, drop, 12.5, 40));
    ASSERT_TRUE(f.pending);
    const auto* d = std::get_if<PendingClipboard::Drop>(&f.pending->value);
    ASSERT_TRUE(d);
    // The position is kept as given, fraction included, because it waits in the slot next to the
    // message and is not part of its bytes.
    EXPECT_EQ(d->x, 12.5);
    EXPECT_EQ(d->y, 40);
    const auto& m = d->bytes;
    ASSERT_GE(m.size(), 16u);
    EXPECT_EQ((Bytes{m.begin(), m.begin() + 4}), (Bytes{32, 0, 0, 0}));
    // Zero is refused as a drag id, here as in request_drag().
    EXPECT_NE(be32(m, 4), 0u);
    // Bytes 8 to 11 hold the inflated length and the zlib data starts at byte 16, the same places
    // as in a pasteboard send message.
    auto scrap_bytes = scrap::inflate_zlib_exact(std::span(m).subspan(16), be32(m, 8), "test");
    ASSERT_TRUE(scrap_bytes);
    auto flavors = scrap::parse_apple_scrap(*scrap_bytes);
    ASSERT_TRUE(flavors);
    EXPECT_EQ(names(*flavors), (std::vector<std::string>{"public.file-url", "public.file-url"}));
    // The path is encoded byte by byte: the space becomes %20 and the letter ü, which is C3 BC in
    // UTF-8, becomes %C3%BC. The slashes stay as they are.
    EXPECT_EQ(flavors->at(0).data, bytes_of("file://localhost/Users/a%20b/%C3%BC.txt"));
    EXPECT_EQ(scrap::scrap_file_paths(*flavors),
              (std::vector<std::string>{"/Users/a b/ü.txt", "/tmp/x"}));
    EXPECT_TRUE(f.staging.empty());

    // Data alone travels as data flavours.
    Fixture g;
    g.drag_host();
    auto gc = g.ctx();
    ASSERT_TRUE(g.state.drop_on_server(gc, DragContents{{}, png_only(), {}}, 0, 0));
    // std::get throws if the slot holds a clipboard message, so it also checks that the data was
    // queued as a drop.
    const auto& gm = std::get<PendingClipboard::Drop>(g.pending->value).bytes;
    auto gs = scrap::inflate_zlib_exact(std::span(gm).subspan(16), be32(gm, 8), "test");
    EXPECT_EQ(names(*scrap::parse_apple_scrap(*gs)), std::vector<std::string>{"public.png"});

    // Nothing to drop: nothing happens.
    Fixture e;
    e.drag_host();
    auto ec = e.ctx();
    ASSERT_TRUE(e.state.drop_on_server(ec, DragContents{}, 0, 0));
    EXPECT_FALSE(e.pending);
}

TEST(ClipboardDrop, BusySlotOrOversizeDropIsSkippedWithoutError) {
    logging::testing::Capture capture;
    Fixture f;
    f.drag_host();
    auto c = f.ctx();
    // Ordinary text takes the single slot first. A drop does not push it out, whereas newer
    // clipboard contents would.
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("waiting")));
    const auto waiting = f.pending_message();
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/a"}, {}, {}}, 1, 1));
    EXPECT_EQ(f.pending_message(), waiting);
    EXPECT_TRUE(capture.contains(logging::Level::Debug, kClipboardTarget,
                                 "drop skipped: a clipboard transfer is pending"));

    Fixture big;
    big.drag_host();
    // The path is 101 bytes long and so exceeds 64 even before the URL prefix is added. The
    // clipboard limit applies to drops as well.
    big.config.protocol_limits.max_clipboard_bytes = 64;
    auto bc = big.ctx();
    ASSERT_TRUE(
        big.state.drop_on_server(bc, DragContents{{"/" + std::string(100, 'a')}, {}, {}}, 1, 1));
    EXPECT_FALSE(big.pending);
    EXPECT_TRUE(
        capture.contains(logging::Level::Warn, kClipboardTarget, "drop exceeds configured limit"));
    // Nothing was dropped, so nothing may be uploaded.
    ASSERT_TRUE(big.state.finish_drop(bc, 1, 1));
    // finish_drop() has no files to move, because the refused drop did not leave its paths behind.
    EXPECT_TRUE(big.state.dropped().empty());
}

// Only a finished drop offers its files to the host's file request.
TEST(ClipboardDrop, FilesCountAsDroppedOnlyAfterFinishDrop) {
    const std::vector<std::filesystem::path> paths{"/tmp/one", "/tmp/two"};
    using Step = std::function<void(Fixture&, ClipboardContext&)>;
    // Each step abandons a drop in its own way. All of them have to lead to the same result,
    // whether they come before or after the drop is finished.
    struct Case {
        const char* what;
        Step after_drop;
    };
    const Case cases[] = {
        {"cancel", [](Fixture& f, ClipboardContext& c) { ASSERT_TRUE(f.state.cancel_drop(c)); }},
        {"drag request",
         [](Fixture& f, ClipboardContext& c) { ASSERT_TRUE(f.state.request_drag(c)); }},
        {"new drop",
         [](Fixture& f, ClipboardContext& c) {
             // The first drop still sits in the slot, and a second would be skipped as busy.
             // Emptying the slot lets the new drop, which has no contents, take over and clear the
             // old files.
             f.pending.reset();
             ASSERT_TRUE(f.state.drop_on_server(c, DragContents{}, 0, 0));
         }},
        {"reconnect", [](Fixture& f, ClipboardContext&) { f.state.reset_for_reconnect(); }},
    };
    for (const auto& [what, step] : cases) {
        SCOPED_TRACE(what);
        // Entered but never dropped: nothing to upload, and a finish after
        // the abandoning step has nothing to move either.
        {
            Fixture f;
            f.drag_host();
            auto c = f.ctx();
            ASSERT_TRUE(f.state.drop_on_server(c, DragContents{paths, {}, {}}, 1, 1));
            // Dragging files over the host is not enough; the paths are held back until
            // finish_drop() moves them to the dropped list.
            EXPECT_TRUE(f.state.dropped().empty());
            step(f, c);
            // A late finish after the abandoning step still succeeds, but there are no held paths
            // left for it to move.
            ASSERT_TRUE(f.state.finish_drop(c, 1, 1));
            EXPECT_TRUE(f.state.dropped().empty());
        }
        // Dropped, then the step: the finished drop is forgotten.
        {
            Fixture f;
            f.drag_host();
            auto c = f.ctx();
            ASSERT_TRUE(f.state.drop_on_server(c, DragContents{paths, {}, {}}, 1, 1));
            ASSERT_TRUE(f.state.finish_drop(c, 2, 2));
            // The list holds the same paths in the same order as the drop. It has to exist here,
            // or the check after the step would prove nothing.
            EXPECT_EQ(f.state.dropped().paths(), paths);
            step(f, c);
            EXPECT_TRUE(f.state.dropped().empty());
        }
    }
}

TEST(ClipboardDrop, FinishBeforeTheOutboxTookTheDropTravelsWithIt) {
    Fixture f;
    f.drag_host_with_outbox();
    auto c = f.ctx();
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/a"}, {}, {}}, 10, 20));
    // The outbox had no room for the drop yet: the release must not be
    // tried now (nothing is pressed) but remembered for after the press.
    ASSERT_TRUE(f.state.finish_drop(c, 30, 40));
    EXPECT_TRUE(f.staging.empty());
    ASSERT_TRUE(f.pending);
    // The drop is still in the slot with its message; finishing adds the release position to it
    // and sends nothing itself.
    const auto& drop = std::get<PendingClipboard::Drop>(f.pending->value);
    ASSERT_TRUE(drop.release);
    EXPECT_EQ(*drop.release, (std::pair<double, double>{30, 40}));
    // The files count as dropped all the same.
    EXPECT_FALSE(f.state.dropped().empty());
}

TEST(ClipboardDrop, PressFinishAndCancelOnTheWire) {
    Fixture f;
    f.drag_host_with_outbox();
    auto c = f.ctx();
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/a"}, {}, {}}, 10, 20));
    // What the reading loop does with the slot: message, then the press.
    auto drop = std::get<PendingClipboard::Drop>(std::move(f.pending->value));
    // Taking the drop out and clearing the slot tells the state that the outbox now has it. Later
    // calls then act on the press itself and no longer on the slot.
    f.pending.reset();
    // Kept to check that the cancel message names the same drag as the drop message did.
    const auto id = be32(drop.bytes, 4);
    auto handed = f.outbox->send_drop(drop.bytes, viewer_core::input::Point{drop.x, drop.y});
    ASSERT_TRUE(handed && !handed->has_value());

    // Finish: the pointer moves to the drop position with the button up.
    ASSERT_TRUE(f.state.finish_drop(c, 30, 40));
    // A pointer message is type 5, the button mask and two 16-bit positions. Mask 0 at 30, 40
    // moves and releases in one message.
    EXPECT_EQ(f.take_staging(), (Bytes{5, 0, 0, 30, 0, 40}));
    ASSERT_TRUE(f.state.finish_drop(c, 30, 40));
    // The button is already up, so a second finish has nothing to release and writes no bytes.
    EXPECT_TRUE(f.staging.empty());

    // Cancel of the still open dropping session: the empty drop message.
    ASSERT_TRUE(f.state.cancel_drop(c));
    // The cancel repeats the drop's type and id with both lengths at zero, 16 bytes with no scrap
    // behind them.
    EXPECT_EQ(f.take_staging(),
              (Bytes{32, 0, 0, 0, static_cast<std::uint8_t>(id >> 24),
                     static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(id), 0, 0, 0, 0, 0, 0, 0, 0}));
    // The session ended with it.
    ASSERT_TRUE(f.state.cancel_drop(c));
    // Cancelling twice is harmless for the host: the first call closed the session, so the second
    // one writes nothing.
    EXPECT_TRUE(f.staging.empty());

    // A cancel while the press is held releases it where the pointer is.
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/b"}, {}, {}}, 7, 8));
    // The same hand-over as before with a new drop, but this time the press is still held when the
    // cancel comes.
    auto second = std::get<PendingClipboard::Drop>(std::move(f.pending->value));
    f.pending.reset();
    ASSERT_TRUE(f.outbox->send_drop(second.bytes, viewer_core::input::Point{7, 8}));
    ASSERT_TRUE(f.state.cancel_drop(c));
    auto out = f.take_staging();
    // The 6-byte pointer message comes first and the 16-byte empty drop message second, so both
    // parts can be checked at fixed places.
    ASSERT_EQ(out.size(), 6u + 16u);
    // A cancel carries no position of its own, so the button is released where it was pressed, at
    // 7, 8.
    EXPECT_EQ((Bytes{out.begin(), out.begin() + 6}), (Bytes{5, 0, 0, 7, 0, 8}));
    EXPECT_EQ(out[6], 32);

    // A drop the outbox has not taken yet is withdrawn by the cancel, so it
    // cannot follow the cancel message; a waiting clipboard message stays.
    ASSERT_TRUE(f.state.drop_on_server(c, DragContents{{"/tmp/c"}, {}, {}}, 5, 5));
    ASSERT_TRUE(f.state.cancel_drop(c));
    // The slot has to be empty. The drop message would otherwise go out after the cancel and start
    // the drag on the host again.
    EXPECT_FALSE(f.pending);
    // The cancel message is still sent, although the outbox never took this drop.
    EXPECT_EQ(f.take_staging().at(0), 32);
    ASSERT_TRUE(f.queue(ClipboardContents::from_text("keep")));
    ASSERT_TRUE(f.state.cancel_drop(c));
    // Only a waiting drop may be withdrawn. The text belongs to an ordinary copy and still has to
    // reach the host.
    EXPECT_TRUE(f.pending_message());

    // Without drag support a cancel does nothing at all.
    Fixture off;
    off.host(Host::ApplePasteboard);
    auto oc = off.ctx();
    ASSERT_TRUE(off.state.cancel_drop(oc));
    EXPECT_TRUE(off.staging.empty());
}

}  // namespace
