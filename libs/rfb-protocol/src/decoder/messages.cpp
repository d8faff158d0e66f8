// Server messages outside framebuffer updates: colour map, cut text and the
// Extended Clipboard form of it, and the Apple misc status, pasteboard, file
// request and file copy messages. Headers are read whole, payloads in chunks.

#include <algorithm>

#include "decoder/steps.hpp"
#include "rfb_protocol/filecopy.hpp"
#include "rfb_protocol/scrap.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder::detail {

using runtime::Err;
using wire::be16;
using wire::be32;

namespace {

// Appends the chunk the budget allows; answers the step to return when the
// payload is not finished, or nullopt when its last byte arrived (the
// chunk's size is then in `taken`).
template <class Bytes>
std::optional<DecodeStep> collect(Step& s, Bytes& into, std::uint32_t& left, std::size_t& taken) {
    // On a stop neither the buffer nor `left` has changed, so a later call resumes at the same
    // byte.
    auto c = s.take_chunk(left);
    if (c.stop) return c.stop;
    into.insert(into.end(), s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(c.size));
    // `left` refers into the state, so it carries over between steps: with 10 left, a chunk of 6
    // answers consumed(6), and a following chunk of 4 answers nullopt with `taken` at 4.
    left -= static_cast<std::uint32_t>(c.size);
    taken = c.size;
    if (left == 0) return std::nullopt;
    return DecodeStep::consumed(c.size, 0);
}

// Same contract as collect, but the bytes are dropped: an unwanted payload costs no memory, yet is
// still counted through so that the next message starts at the right byte.
std::optional<DecodeStep> skip(Step& s, std::uint32_t& left, std::size_t& taken) {
    auto c = s.take_chunk(left);
    if (c.stop) return c.stop;
    left -= static_cast<std::uint32_t>(c.size);
    taken = c.size;
    if (left == 0) return std::nullopt;
    return DecodeStep::consumed(c.size, 0);
}

// Ends a message and makes the decoder expect a message type next. `input` must cover just the
// bytes of this last step, since earlier chunks were already reported as consumed. The message is
// built before the state is replaced, so callers may move out of their state in the call.
StepResult finish(Step& s, ServerMessage m, std::size_t input) {
    s.set_state(state::MessageType{});
    return DecodeStep::msg(std::move(m), input);
}

// A payload of nullopt means the contents were not delivered, while an empty vector means they are
// known to be empty; callers must keep the two apart.
ServerMessage pasteboard_message(std::uint8_t kind, std::uint32_t value,
                                 std::optional<std::vector<std::uint8_t>> payload) {
    if (kind == 32) return DropPasteboard{value, std::move(payload)};
    return Pasteboard{value, std::move(payload)};
}

}  // namespace

// ---- SetColourMapEntries ----------------------------------------------------

StepResult step_state(Step& s, state::ColourMapHeader&) {
    if (auto stop = s.take_header(5)) return *stop;
    // The message type byte is already gone, so the count sits at offset 3, after one padding byte
    // and the two-byte first colour.
    const std::uint32_t count = be16(&s.in[3]);
    if (count == 0) return finish(s, ColourMap{}, 5);
    // Each entry is three 16-bit values; the largest count, 65535, gives 393210 bytes, well within
    // 32 bits.
    s.set_state(state::ColourMapSkip{count * 6});
    return DecodeStep::consumed(5, 0);
}

StepResult step_state(Step& s, state::ColourMapSkip& c) {
    std::size_t taken = 0;
    if (auto r = skip(s, c.left, taken)) return *r;
    return finish(s, ColourMap{}, taken);
}

// ---- ServerCutText and Extended Clipboard -----------------------------------

StepResult step_state(Step& s, state::CutTextHeader&) {
    if (auto stop = s.take_header(7)) return *stop;
    // The sign picks the form: zero or more is the length of classic text, a negative value
    // announces an Extended Clipboard message of that magnitude.
    const auto length = static_cast<std::int32_t>(be32(&s.in[3]));
    if (length < 0) {
        // Negating as unsigned keeps the most negative length defined. The magnitude includes the
        // four flag bytes: -20 gives 20, which leaves a payload of 16.
        const std::uint32_t n = 0u - static_cast<std::uint32_t>(length);
        if (n < 4) return Err{ProtocolError::malformed("extended clipboard length")};
        s.set_state(state::ExtendedClipboardFlags{n - 4});
        return DecodeStep::consumed(7, 0);
    }
    const auto len = static_cast<std::uint32_t>(length);
    // Checked before the reserve below, so the peer's length can't force a large allocation.
    // Unlike the extended form, which skips an oversized payload, this is an error.
    if (len > s.limits().max_clipboard_bytes) return Err{ProtocolError::limit("clipboard bytes")};
    if (len == 0) return finish(s, CutText{}, 7);
    state::CutText t;
    t.text.reserve(len);
    t.left = len;
    s.set_state(std::move(t));
    return DecodeStep::consumed(7, 0);
}

StepResult step_state(Step& s, state::CutText& t) {
    std::size_t taken = 0;
    if (auto r = collect(s, t.text, t.left, taken)) return *r;
    // Classic cut text is Latin-1; hosts that send UTF-8 are taken at their
    // word when the bytes are valid UTF-8. Neither form ends the connection.
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(t.text.data()),
                                            t.text.size());
    // Tested on the whole text, because a chunk may end inside a multi-byte character. The test
    // runs before the move, while `raw` still views the text. A lone byte E9 is not valid UTF-8
    // and becomes C3 A9.
    std::string text = text::is_valid_utf8(raw) ? std::move(t.text) : text::latin1_to_utf8(raw);
    return finish(s, CutText{std::move(text)}, taken);
}

StepResult step_state(Step& s, state::ExtendedClipboardFlags& f) {
    if (auto stop = s.take_header(4)) return *stop;
    const std::uint32_t flags = be32(s.in.data());
    const std::uint32_t len = f.payload_length;
    if (len == 0) return finish(s, ExtendedClipboard{flags, std::vector<std::uint8_t>{}}, 4);
    // An oversized payload is not an error here: it is skipped and the message still goes out with
    // its flags, but with nullopt for the payload.
    if (len <= s.limits().max_clipboard_bytes) {
        state::ExtendedClipboardBody b{flags, {}, len};
        b.payload.reserve(len);
        s.set_state(std::move(b));
    } else {
        s.set_state(state::ExtendedClipboardSkip{flags, len});
    }
    return DecodeStep::consumed(4, 0);
}

StepResult step_state(Step& s, state::ExtendedClipboardBody& b) {
    std::size_t taken = 0;
    if (auto r = collect(s, b.payload, b.left, taken)) return *r;
    return finish(s, ExtendedClipboard{b.flags, std::move(b.payload)}, taken);
}

StepResult step_state(Step& s, state::ExtendedClipboardSkip& b) {
    std::size_t taken = 0;
    if (auto r = skip(s, b.left, taken)) return *r;
    return finish(s, ExtendedClipboard{b.flags, std::nullopt}, taken);
}

// ---- Apple misc status --------------------------------------------------------

StepResult step_state(Step& s, state::MiscStatusHeader&) {
    if (auto stop = s.take_header(3)) return *stop;
    const std::uint16_t len = be16(&s.in[1]);
    // The body step reads two 16-bit values, so anything shorter than four bytes could not hold
    // them.
    if (len < 4) return Err{ProtocolError::malformed("AppleMiscStatus")};
    if (len > 1024) return Err{ProtocolError::limit("Apple status message")};
    s.set_state(state::MiscStatusBody{len});
    return DecodeStep::consumed(3, 0);
}

StepResult step_state(Step& s, state::MiscStatusBody& b) {
    const std::size_t len = b.length;
    // The body is awaited whole, not in chunks, which the 1024-byte cap keeps small. Bytes after
    // the first four are ignored but still consumed: a length of 10 reads 4 and consumes 10.
    if (auto stop = s.take_header(len)) return *stop;
    return finish(s, MiscStatus{be16(s.in.data()), be16(s.in.data() + 2)}, len);
}

// ---- Apple pasteboard (31) and drop pasteboard (32) ---------------------------

StepResult step_state(Step& s, state::PasteboardHeader& h) {
    if (auto stop = s.take_header(15)) return *stop;
    const std::uint8_t kind = h.kind;
    const std::uint32_t value = be32(&s.in[3]);
    const std::uint32_t uncompressed = be32(&s.in[7]);
    const std::uint32_t compressed = be32(&s.in[11]);
    // No compressed bytes follow, so the uncompressed size decides: 0 means an empty pasteboard,
    // while 500, say, announces contents that were not sent and yields nullopt.
    if (compressed == 0) {
        std::optional<std::vector<std::uint8_t>> payload;
        if (uncompressed == 0) payload.emplace();
        return finish(s, pasteboard_message(kind, value, std::move(payload)), 15);
    }
    const std::uint64_t limit = s.limits().max_clipboard_bytes;
    // Both sizes must pass, since a small compressed payload may claim a huge inflated size. If
    // either is too large, the compressed bytes are skipped and the message reports no payload.
    if (compressed <= limit && uncompressed <= limit) {
        state::PasteboardPayload p{kind, value, uncompressed, {}, compressed};
        p.compressed.reserve(compressed);
        s.set_state(std::move(p));
    } else {
        s.set_state(state::PasteboardSkip{kind, value, compressed});
    }
    return DecodeStep::consumed(15, 0);
}

StepResult step_state(Step& s, state::PasteboardPayload& p) {
    std::size_t taken = 0;
    if (auto r = collect(s, p.compressed, p.left, taken)) return *r;
    // Inflation waits until the last compressed byte is in, and the announced size goes along with
    // the data. A failure is returned in place of a message.
    VC_TRY_ASSIGN(auto scrap,
                  scrap::inflate_zlib_exact(p.compressed, p.uncompressed, "clipboard zlib"));
    return finish(s, pasteboard_message(p.kind, p.value, std::move(scrap)), taken);
}

StepResult step_state(Step& s, state::PasteboardSkip& p) {
    std::size_t taken = 0;
    if (auto r = skip(s, p.left, taken)) return *r;
    return finish(s, pasteboard_message(p.kind, p.value, std::nullopt), taken);
}

// ---- Apple file request (30) ------------------------------------------------------

StepResult step_state(Step& s, state::FileRequestHeader&) {
    if (auto stop = s.take_header(11)) return *stop;
    const std::uint32_t id = be32(&s.in[3]);
    const std::uint32_t len = be32(&s.in[7]);
    // A fixed cap, independent of the clipboard limit, applied before the path buffer is reserved.
    if (len > 65536) return Err{ProtocolError::limit("file-request path")};
    if (len == 0) return finish(s, FileRequest{id, {}}, 11);
    state::FileRequestPath p{id, {}, len};
    p.path.reserve(len);
    s.set_state(std::move(p));
    return DecodeStep::consumed(11, 0);
}

StepResult step_state(Step& s, state::FileRequestPath& p) {
    std::size_t taken = 0;
    if (auto r = collect(s, p.path, p.left, taken)) return *r;
    // The collected bytes are parsed only once complete; the message takes both its id and its
    // path from the parsed result.
    VC_TRY_ASSIGN(auto request, filecopy::parse_apple_file_request(p.request_id, p.path));
    return finish(s, FileRequest{request.request_id, std::move(request.path)}, taken);
}

// ---- Apple file copy (34) -----------------------------------------------------------

StepResult step_state(Step& s, state::FileCopyHeader&) {
    if (auto stop = s.take_header(13)) return *stop;
    const std::uint32_t len = be32(&s.in[1]);
    const std::uint16_t command = be16(&s.in[7]);
    const std::uint32_t transfer = be32(&s.in[9]);
    // The length counts the 8 header bytes after the length field, up to the end of the transfer
    // id, so 8 means no payload and 108 means 100 bytes. Smaller values would wrap in the
    // subtraction below.
    if (len < 8) return Err{ProtocolError::malformed("file-copy header")};
    // The extra 8 makes the cap apply to the payload alone: exactly 16 MiB still passes.
    if (len > 16u * 1024 * 1024 + 8) return Err{ProtocolError::limit("file-copy payload")};
    if (len == 8) return finish(s, FileCopy{command, transfer, {}}, 13);
    state::FileCopyBody b{command, transfer, {}, len - 8};
    b.payload.reserve(len - 8);
    s.set_state(std::move(b));
    return DecodeStep::consumed(13, 0);
}

// One message carries one payload, handed over whole with its command and transfer id; nothing is
// kept here between messages of the same transfer.
StepResult step_state(Step& s, state::FileCopyBody& b) {
    std::size_t taken = 0;
    if (auto r = collect(s, b.payload, b.left, taken)) return *r;
    return finish(s, FileCopy{b.command, b.transfer_id, std::move(b.payload)}, taken);
}

}  // namespace rfb_protocol::decoder::detail
