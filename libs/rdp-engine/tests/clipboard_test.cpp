// The clipboard channel: the host's PDUs read into values, the client's
// built, the text forms, and the clipboard's exchange driven by host PDUs
// with everything it sends read back from the outbox.

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>

#include "cliprdr/clipboard.hpp"
#include "logging/capture.hpp"

namespace {

using namespace rdp_engine::clipboard;
using rdp_engine::KeyboardMode;
using rdp_engine::input::InputState;
using rdp_engine::outbound::OutboundWriter;
using rdp_engine::outbound::Outbox;
using rdp_engine::outbound::Record;
using rdp_engine::outbound::RecordSink;
using session_core::session::RemoteClipboardOffer;
namespace rec = rdp_engine::outbound::record;

// Lays out one message: a two-byte type, two-byte flags and a four-byte payload length, low byte
// first, then the payload. pdu(4, 0, le32(13)) is 04 00 00 00, 04 00 00 00, 0D 00 00 00. The
// length is taken from data, so a test that needs a wrong length has to build its header by hand.
Bytes pdu(std::uint16_t type, std::uint16_t flags, const Bytes& data) {
    Bytes b = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8)};
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// Writes each code unit low byte first and adds no terminator; callers append {0, 0} where the
// message needs one, and the tests for unterminated names rely on its absence.
Bytes utf16(std::u16string_view s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A long-name format list entry.
Bytes entry(std::uint32_t id, std::u16string_view name) {
    // With an empty name this is six bytes: the id and the two-byte terminator, which has to be
    // there even when a format has no name.
    return cat({le32(id), utf16(name), {0, 0}});
}

TEST(ClipboardPdu, TheHostsMessages) {
    auto read = [](const Bytes& b, bool long_names = true) { return read_message(b, long_names); };
    EXPECT_TRUE(std::holds_alternative<host::MonitorReady>(*read(pdu(1, 0, {}))));
    // One capability set of type 1 and length 12, which counts its own four-byte header, followed
    // by a version and the flags. Bit 0x02 announces long format names. The second payload sets
    // another bit instead, so a reader that merely tested for non-zero flags would fail here.
    const Bytes caps_long = cat({{1, 0, 0, 0}, {1, 0, 12, 0}, le32(2), le32(0x02)});
    const Bytes caps_short = cat({{1, 0, 0, 0}, {1, 0, 12, 0}, le32(2), le32(0x10)});
    EXPECT_TRUE(std::get<host::Capabilities>(*read(pdu(7, 0, caps_long))).long_names);
    EXPECT_FALSE(std::get<host::Capabilities>(*read(pdu(7, 0, caps_short))).long_names);

    const auto list = read(pdu(
        2, 0, cat({entry(13, u""), entry(0xC004, u"PNG"), entry(0xC009, u"Rich Text Format")})));
    EXPECT_EQ(std::get<host::FormatList>(*list).formats,
              (std::vector<HostFormat>{{13, ""}, {0xC004, "PNG"}, {0xC009, "Rich Text Format"}}));
    // Short names: 32 bytes, UTF-16 or ASCII.
    Bytes short_unicode = cat({le32(0xC001), utf16(u"HTML Format")});
    // A short-name entry has a fixed size of 36 bytes, 4 for the id and 32 for the name. "HTML
    // Format" takes 22 bytes in UTF-16, so 10 zero bytes fill the rest.
    short_unicode.resize(36, 0);
    Bytes short_ascii = cat({le32(0xC002), {'p', 'n', 'g'}});
    short_ascii.resize(36, 0);
    EXPECT_EQ(std::get<host::FormatList>(*read(pdu(2, 0, short_unicode), false)).formats,
              (std::vector<HostFormat>{{0xC001, "HTML Format"}}));
    // Flag 4 marks the names as ASCII. The list above has the same layout with flags 0 and is read
    // as UTF-16.
    EXPECT_EQ(std::get<host::FormatList>(*read(pdu(2, 4, short_ascii), false)).formats,
              (std::vector<HostFormat>{{0xC002, "png"}}));

    EXPECT_EQ(std::get<host::DataRequest>(*read(pdu(4, 0, le32(17)))).format, 17u);
    EXPECT_EQ(std::get<host::DataResponse>(*read(pdu(5, 1, {9, 8}))).data, (Bytes{9, 8}));
    // Flag 2 reports failure, so the payload is discarded and data stays empty, even though two
    // bytes came along.
    EXPECT_FALSE(std::get<host::DataResponse>(*read(pdu(5, 2, {9, 8}))).data);
    EXPECT_EQ(std::get<host::Ignored>(*read(pdu(10, 0, le32(1)))).type, 10);

    // Each of these must be rejected as a whole rather than read in part. The short list has 35
    // bytes, one less than an entry; the last capability set claims 40 bytes while 8 remain,
    // counting its own header.
    const struct {
        const char* name;
        Bytes bytes;
        bool long_names;
    } broken[] = {
        {"shorter than a header", {1, 0, 0, 0, 0}, true},
        {"length past the end", cat({{2, 0, 0, 0}, le32(10), {1, 2}}), true},
        {"a name without its end", pdu(2, 0, cat({le32(13), utf16(u"abc")})), true},
        {"an entry cut off", pdu(2, 0, {13, 0, 0}), true},
        {"a short list of a broken length", pdu(2, 0, Bytes(35, 0)), false},
        {"a request without its format", pdu(4, 0, {13, 0}), true},
        {"capabilities cut off", pdu(7, 0, {1, 0}), true},
        {"a capability set past the end", pdu(7, 0, cat({{1, 0, 0, 0}, {1, 0, 40, 0}, le32(2)})),
         true},
    };
    for (const auto& b : broken) EXPECT_FALSE(read(b.bytes, b.long_names)) << b.name;
}

TEST(ClipboardPdu, WhatTheHostsListOffers) {
    // Formats are chosen by preference, not by their place in the list: a PNG beats a bitmap
    // listed before it, and 17 beats 8. Registered names match in any letter case, as their ids
    // vary between hosts. Formats 1 and 7 select nothing, since text is taken from 13.
    const struct {
        const char* name;
        std::vector<HostFormat> formats;
        Selection selection;
    } cases[] = {
        {"plain text only", {{1, ""}, {7, ""}}, {}},
        {"Unicode text", {{1, ""}, {13, ""}}, {.text = true}},
        {"png in lower case before the bitmap",
         {{17, ""}, {0xC123, "png"}},
         {.image = Selection::Image::Png, .image_format = 0xC123}},
        {"DIBV5 before DIB",
         {{8, ""}, {17, ""}},
         {.image = Selection::Image::Bitmap, .image_format = 17}},
        {"DIB alone", {{8, ""}}, {.image = Selection::Image::Bitmap, .image_format = 8}},
        {"rich text by name",
         {{0xC0AA, "rich text format"}, {0xC0AB, "HTML Format"}},
         {.rtf_format = 0xC0AA}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.formats), c.selection) << c.name;
}

TEST(ClipboardPdu, TextBothWays) {
    // A lone LF passes through unchanged while CRLF shrinks to LF, so mixed input ends up with one
    // kind of line end.
    EXPECT_EQ(local_text(utf16(u"one\r\ntwo\nthree\r\n")), "one\ntwo\nthree\n");
    EXPECT_EQ(local_text(cat({utf16(u"cut"), {0, 0}, utf16(u"after")})), "cut");
    // Seven bytes make three code units and a half; the leftover byte is dropped instead of
    // failing the whole text.
    EXPECT_EQ(local_text(cat({utf16(u"odd"), {'x'}})), "odd");
    EXPECT_EQ(local_text(utf16(u"a\xD800z")), "a\xEF\xBF\xBDz");  // a lone surrogate
    EXPECT_EQ(local_text(utf16(u"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
    // Going to the host, LF becomes CRLF, but an LF that already follows a CR is not given a
    // second one. The terminator is part of the data, so even empty text yields two bytes.
    EXPECT_EQ(host_text("a\nb\r\nc"), cat({utf16(u"a\r\nb\r\nc"), {0, 0}}));
    EXPECT_EQ(host_text("\xF0\x9F\x98\x80"), cat({utf16(u"\xD83D\xDE00"), {0, 0}}));
    EXPECT_EQ(host_text("\xFF!"), cat({utf16(u"\xFFFD!"), {0, 0}}));
    EXPECT_EQ(host_text(""), (Bytes{0, 0}));
}

TEST(ClipboardPdu, TheClientsMessages) {
    EXPECT_EQ(capabilities_pdu(true),
              pdu(7, 0, cat({{1, 0, 0, 0}, {1, 0, 12, 0}, le32(2), le32(2)})));
    EXPECT_EQ(format_list_pdu({{13, ""}, {0xC0D0, "PNG"}}, true),
              pdu(2, 0, cat({entry(13, u""), entry(0xC0D0, u"PNG")})));
    // The name's 16 characters fill the 32-byte field exactly, leaving no room for a terminator or
    // padding.
    Bytes rtf = cat({le32(0xC0D1), utf16(u"Rich Text Format")});
    EXPECT_EQ(format_list_pdu({{0xC0D1, "Rich Text Format"}}, false), pdu(2, 0, rtf));
    EXPECT_EQ(format_list_pdu({}, true), pdu(2, 0, {}));
    EXPECT_EQ(format_list_response_pdu(true), pdu(3, 1, {}));
    EXPECT_EQ(data_request_pdu(13), pdu(4, 0, le32(13)));
    EXPECT_EQ(data_response_pdu(Bytes{1, 2}), pdu(5, 1, {1, 2}));
    EXPECT_EQ(data_response_pdu(std::nullopt), pdu(5, 2, {}));
}

// ---------------------------------------------------------------- exchange

struct Sink final : RecordSink {
    rdp_engine::outbound::Status send(const Record& r) override {
        // Keeps a copy of the bytes of Bulk records and passes over other kinds, so the tests
        // compare just those messages. The copy is needed because the vectors outlive the call.
        if (const auto* bulk = std::get_if<rec::Bulk>(&r))
            sent.emplace_back(bulk->bytes.begin(), bulk->bytes.end());
        return {};
    }
    std::vector<Bytes> sent;
};

// Runs a Clipboard without a connection. Tests play the host through host(), read the client's
// messages with sent(), and watch the published offer and the demand counter through the receiving
// ends of two watch channels.
class ClipboardExchange : public ::testing::Test {
  protected:
    // The clipboard gets the sending ends and the fixture keeps the receiving ones. The members
    // are optionals because these ends first exist inside the constructor's body.
    ClipboardExchange() {
        auto [offer_tx, offer_rx] = runtime::watch(session_core::session::SharedOffer{});
        auto [demand_tx, demand_rx] = runtime::watch(std::uint64_t{0});
        clipboard.emplace(std::move(offer_tx), std::move(demand_tx));
        offer.emplace(std::move(offer_rx));
        demand.emplace(std::move(demand_rx));
    }
    // What the clipboard sent since the last call.
    std::vector<Bytes> sent() {
        // A new sink for each call keeps earlier messages out of the result. Tests therefore call
        // sent() and ignore its result to clear what the setup produced.
        Sink sink;
        OutboundWriter writer(box, sink);
        EXPECT_TRUE(writer.pump());
        return sink.sent;
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test's later
    // lines still run.
    void host(const Bytes& p) { ASSERT_TRUE(clipboard->receive(p, *box)); }
    // Capabilities go before the monitor's ready message, because the client's first format list
    // follows the latter and must already know whether to use long names.
    void connect(bool long_names = true) {
        host(pdu(7, 0, cat({{1, 0, 0, 0}, {1, 0, 12, 0}, le32(2), le32(long_names ? 2 : 0)})));
        host(pdu(1, 0, {}));
    }
    RemoteClipboardOffer latest() {
        return offer->borrow() ? **offer->borrow() : RemoteClipboardOffer{};
    }

    std::shared_ptr<Outbox> box =
        std::make_shared<Outbox>(InputState(0x0139, KeyboardMode::Remote, {0, 1, 2}), false);
    std::optional<Clipboard> clipboard;
    std::optional<runtime::WatchReceiver<session_core::session::SharedOffer>> offer;
    std::optional<runtime::WatchReceiver<std::uint64_t>> demand;
};

TEST_F(ClipboardExchange, TheChannelsStartAnnouncesTheLocalOffer) {
    // An offer before the channel's start goes with its first format list.
    ASSERT_TRUE(clipboard->offer({.text = true, .png = true, .rtf = true}, *box));
    EXPECT_TRUE(sent().empty());
    connect();
    EXPECT_TRUE(clipboard->ready());
    // The capabilities precede the format list. One png flavour is announced as two formats, the
    // registered "PNG" and bitmap format 17, so that hosts without PNG support can paste the image
    // too.
    EXPECT_EQ(sent(),
              (std::vector<Bytes>{
                  capabilities_pdu(true),
                  format_list_pdu(
                      {{13, ""}, {0xC0D0, "PNG"}, {17, ""}, {0xC0D1, "Rich Text Format"}}, true)}));
    // Later offers go at once; TIFF is never offered.
    ASSERT_TRUE(clipboard->offer({.tiff = true}, *box));
    // An offer with no format to announce still sends a list, an empty one, which replaces the
    // earlier announcement.
    EXPECT_EQ(sent(), (std::vector<Bytes>{format_list_pdu({}, true)}));
}

TEST_F(ClipboardExchange, AnOfferWhileNotReadyWaitsWhenSomethingWasAnnounced) {
    connect(false);
    (void)sent();
    clipboard->disconnected();
    ASSERT_TRUE(clipboard->offer({.text = true}, *box));
    EXPECT_TRUE(sent().empty());
    // The next connection's first format list carries the kept offer.
    connect(false);
    // Both messages follow the host's missing long-name flag: the reply declares short names and
    // the list uses the 36-byte entries.
    EXPECT_EQ(sent(),
              (std::vector<Bytes>{capabilities_pdu(false), format_list_pdu({{13, ""}}, false)}));
}

TEST_F(ClipboardExchange, TheHostsCopyIsOfferedAndFetched) {
    connect();
    (void)sent();
    host(pdu(2, 0,
             cat({entry(1, u""), entry(13, u""), entry(17, u""), entry(0xC200, u"png"),
                  entry(0xC201, u"Rich Text Format")})));
    EXPECT_EQ(sent(), (std::vector<Bytes>{format_list_response_pdu(true)}));
    // Formats 17 and "png" count as a single png flavour, and format 1 adds nothing. The offer is
    // published with empty contents and not ready, as no data has been asked for yet.
    EXPECT_EQ(latest(),
              (RemoteClipboardOffer{{}, {.text = true, .png = true, .rtf = true}, false}));

    ASSERT_TRUE(clipboard->fetch(*box));
    // One request per flavour, and for the image it is the PNG's id rather than 17.
    EXPECT_EQ(sent(), (std::vector<Bytes>{data_request_pdu(13), data_request_pdu(0xC200),
                                          data_request_pdu(0xC201)}));
    // A second fetch while one is under way asks nothing.
    ASSERT_TRUE(clipboard->fetch(*box));
    EXPECT_TRUE(sent().empty());
    // Data responses carry no format id, so they are given in the order of the requests: text,
    // image, rich text.
    host(pdu(5, 1, cat({utf16(u"a\r\nb"), {0, 0}})));
    host(pdu(5, 1, {0x89, 'P', 'N', 'G'}));
    EXPECT_FALSE(latest().ready);
    // The last answer makes the offer ready. Its two trailing zero bytes are not part of the RTF
    // and are gone from the contents below.
    host(pdu(5, 1, {'{', '\\', 'r', 't', 'f', '}', 0, 0}));
    const auto fetched = latest();
    EXPECT_TRUE(fetched.ready);
    EXPECT_EQ(fetched.contents.text, "a\nb");
    EXPECT_EQ(fetched.contents.png, (Bytes{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(fetched.contents.rtf, (Bytes{'{', '\\', 'r', 't', 'f', '}'}));
    // An answer nobody asked for is dropped.
    host(pdu(5, 1, {1}));
    EXPECT_EQ(latest(), fetched);
}

TEST_F(ClipboardExchange, AHostBitmapArrivesAsPngAndFailedAnswersLeaveTheirFlavourEmpty) {
    connect();
    host(pdu(2, 0, cat({entry(13, u""), entry(8, u"")})));
    (void)sent();
    ASSERT_TRUE(clipboard->fetch(*box));
    EXPECT_EQ(sent(), (std::vector<Bytes>{data_request_pdu(13), data_request_pdu(8)}));
    host(pdu(5, 2, {}));  // the text failed
    // A 1 x 1 bottom-up 24-bit DIB, blue.
    Bytes dib(40, 0);
    // Header size 40, width 1, height 1, one plane, 24 bits per pixel; a positive height means
    // bottom-up rows. The pixel is stored blue, green, red, and a fourth byte pads the row to a
    // multiple of four.
    dib[0] = 40, dib[4] = 1, dib[8] = 1, dib[12] = 1, dib[14] = 24;
    dib.insert(dib.end(), {0xFF, 0, 0, 0});
    host(pdu(5, 1, dib));
    const auto fetched = latest();
    ASSERT_TRUE(fetched.ready);
    // A failed answer still counts as an answer: text stays empty, but the fetch completes and the
    // offer becomes ready with the image alone.
    EXPECT_FALSE(fetched.contents.text);
    ASSERT_TRUE(fetched.contents.png);
    EXPECT_EQ(Bytes(fetched.contents.png->begin(), fetched.contents.png->begin() + 4),
              (Bytes{0x89, 'P', 'N', 'G'}));
}

TEST_F(ClipboardExchange, FetchesThatCannotAskAreAnsweredAtOnce) {
    // Not ready yet.
    ASSERT_TRUE(clipboard->fetch(*box));
    // A fetch that cannot ask the host still publishes a ready, empty offer, so whoever waits for
    // the result is not left hanging.
    EXPECT_TRUE(latest().ready);
    EXPECT_EQ(latest().contents, session_core::session::ClipboardContents{});
    // A host offering only CF_TEXT: nothing is offered, nothing fetched.
    connect();
    host(pdu(2, 0, entry(1, u"")));
    (void)sent();
    offer->borrow_and_update();
    ASSERT_TRUE(clipboard->fetch(*box));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(latest().ready);
    EXPECT_TRUE(latest().flavors == session_core::session::ClipboardFlavors{});
}

TEST_F(ClipboardExchange, HostRequestsWaitForTheLocalContents) {
    connect();
    ASSERT_TRUE(clipboard->offer({.png = true}, *box));
    (void)sent();
    // Text was not announced: refused at once.
    host(pdu(4, 0, le32(13)));
    EXPECT_EQ(sent(), (std::vector<Bytes>{data_response_pdu(std::nullopt)}));
    // A refused request does not raise the demand counter, so nobody is asked for contents that
    // were never announced.
    EXPECT_EQ(*demand->borrow(), 0u);

    ASSERT_TRUE(clipboard->offer({.text = true, .png = true}, *box));
    (void)sent();
    // Even turns ask for text and odd ones for the PNG, which fixes the order of the answers
    // checked below.
    for (int i = 0; i < 8; ++i) host(pdu(4, 0, le32(i % 2 ? 0xC0D0 : 13)));
    EXPECT_EQ(clipboard->waiting_requests(), 8u);
    EXPECT_EQ(*demand->borrow(), 8u);
    // A ninth is refused while eight wait.
    host(pdu(4, 0, le32(13)));
    EXPECT_EQ(sent(), (std::vector<Bytes>{data_response_pdu(std::nullopt)}));
    EXPECT_EQ(*demand->borrow(), 8u);

    session_core::session::ClipboardContents contents;
    contents.text = "line\nnext\r\nlast";
    contents.png = Bytes{1, 2, 3};
    // A single send answers all eight waiting requests, each in the format it asked for and in the
    // order of arrival.
    ASSERT_TRUE(clipboard->send(contents, *box));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0], data_response_pdu(cat({utf16(u"line\r\nnext\r\nlast"), {0, 0}})));
    EXPECT_EQ(answers[1], data_response_pdu(Bytes{1, 2, 3}));
    EXPECT_EQ(clipboard->waiting_requests(), 0u);
    // With no request waiting, contents are an offer.
    ASSERT_TRUE(clipboard->send(session_core::session::ClipboardContents::from_text("x"), *box));
    EXPECT_EQ(sent(), (std::vector<Bytes>{format_list_pdu({{13, ""}}, true)}));
}

TEST_F(ClipboardExchange, ADibV5RequestGetsThePngAsABitmap) {
    connect();
    ASSERT_TRUE(clipboard->offer({.png = true}, *box));
    host(pdu(4, 0, le32(17)));
    host(pdu(4, 0, le32(17)));
    (void)sent();
    // A 1 x 1 red PNG, and then contents that are not a PNG.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{1, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    const std::uint8_t red[3] = {255, 0, 0};
    // SPNG_FMT_PNG takes the pixels in the layout the header declares, here three bytes, and the
    // finalize flag writes the end of the file, without which the buffer would be no complete PNG.
    spng_encode_image(ctx, red, 3, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    int err = 0;
    // The buffer now belongs to the caller, which is why it is copied into contents and then
    // released with free, apart from the context.
    auto* png = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    session_core::session::ClipboardContents contents;
    contents.png = Bytes(png, png + size);
    std::free(png);
    spng_ctx_free(ctx);
    ASSERT_TRUE(clipboard->send(contents, *box));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 2u) << "one answer per waiting request";
    for (const auto& a : answers) {
        // After the 8-byte message header come 128 bytes: a 124-byte V5 bitmap header and one
        // 32-bit pixel. Red is stored as blue 0, green 0, red 255, alpha 255.
        ASSERT_EQ(a.size(), 8u + 128u);
        EXPECT_EQ(Bytes(a.end() - 4, a.end()), (Bytes{0, 0, 0xFF, 0xFF}));
    }
}

TEST_F(ClipboardExchange, AMalformedMessageIsDroppedAndTheChannelGoesOn) {
    // Has to exist before the bad message arrives, or the warning would go unrecorded.
    logging::testing::Capture capture;
    connect();
    (void)sent();
    // The name has no terminator. host() still expects receive to succeed: a malformed message is
    // logged and skipped, not reported as an error that would end the channel, and it gets no
    // format list response.
    host(pdu(2, 0, cat({le32(13), utf16(u"no end")})));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "rdp_engine::clipboard",
                                 "a clipboard message from the host was dropped"));
    EXPECT_TRUE(sent().empty());
    host(pdu(2, 0, entry(13, u"")));
    EXPECT_EQ(latest().flavors.text, true);
}

TEST_F(ClipboardExchange, TheEndOfAConnectionAnswersAWaitingFetch) {
    connect();
    host(pdu(2, 0, entry(13, u"")));
    ASSERT_TRUE(clipboard->fetch(*box));
    EXPECT_FALSE(latest().ready);
    // The host's answer can no longer come, so the pending fetch is completed here without
    // contents, and the channel counts as not ready until the next start.
    clipboard->disconnected();
    EXPECT_TRUE(latest().ready);
    EXPECT_FALSE(clipboard->ready());
    EXPECT_EQ(clipboard->waiting_requests(), 0u);
}

}  // namespace
