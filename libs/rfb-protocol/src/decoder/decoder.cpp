// The decoder's frame: creation, the step loop, message-type dispatch, the
// FramebufferUpdate and rectangle headers, rectangle completion and the
// pseudo-rectangles handled without a state of their own.

#include <algorithm>

#include "decoder/inflate.hpp"
#include "decoder/steps.hpp"
#include "rfb_protocol/decoder.hpp"
#include "rfb_protocol/mvs.hpp"
#include "wire.hpp"

namespace rfb_protocol::decoder {

using runtime::Err;
using wire::be16;
using wire::be32;

// ---- Scratch ----------------------------------------------------------------

DecodeScratch::DecodeScratch(std::uint32_t width)
    : row(std::max<std::size_t>(kMinRowBytes, std::size_t{width} * 4), 0),
      inflated(new std::uint8_t[kInflateBytes]) {}

// The special members are defined here, where the include of decoder/inflate.hpp makes Inflater
// complete; destroying the objects held in streams_ needs its full definition.
DecodeScratch::~DecodeScratch() = default;
DecodeScratch::DecodeScratch(DecodeScratch&&) noexcept = default;
DecodeScratch& DecodeScratch::operator=(DecodeScratch&&) noexcept = default;

// The row buffer grows but does not shrink. The limit is tested before the allocation, so a
// refused width costs no memory.
VoidResult DecodeScratch::ensure_width(std::uint32_t width, const ProtocolLimits& limits) {
    if (width > limits.max_width) return Err{ProtocolError::limit("decode scratch width")};
    const std::size_t want = std::size_t{width} * 4;
    if (row.size() < want) row.resize(want, 0);
    return {};
}

// Creates an inflater on the first use of its stream and returns the same one afterwards, which is
// what lets a stream continue from one rectangle to the next.
detail::Inflater& DecodeScratch::stream(StreamId id) {
    auto& slot = streams_[static_cast<std::size_t>(id)];
    if (!slot) slot.reset(new detail::Inflater());
    return *slot;
}

// Puts a fresh inflater without history in the slot. The old one is destroyed, so a reference
// obtained earlier from stream() must not be used again.
void DecodeScratch::reset_stream(StreamId id) {
    streams_[static_cast<std::size_t>(id)].reset(new detail::Inflater());
}

// Kept in this file because mvs.hpp supplies the full type that delete needs.
void detail::MvsDelete::operator()(mvs::MvsDecoder* p) const noexcept {
    delete p;
}

// ---- Decoder ----------------------------------------------------------------

namespace {

ProtocolError dims_limit() {
    return ProtocolError::limit("framebuffer dimensions");
}

VoidResult check_framebuffer_size(std::uint32_t w, std::uint32_t h, const ProtocolLimits& l) {
    // Rejecting zero first also makes the division by h below valid.
    if (w == 0 || h == 0 || w > l.max_width || h > l.max_height) return Err{dims_limit()};
    const std::uint64_t row = std::uint64_t{w} * 4;
    if (row > UINT64_MAX / h) return Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    // Counts 4 bytes per pixel: 1920 x 1080 comes to 8294400 bytes.
    if (row * h > l.max_framebuffer_bytes) return Err{ProtocolError::limit("framebuffer bytes")};
    return {};
}

}  // namespace

Result<ServerDecoder> ServerDecoder::create(const WirePixelFormat& format, std::uint32_t width,
                                            std::uint32_t height, const ProtocolLimits& limits) {
    // Format and size are checked before the decoder is built, so a failed call leaves nothing
    // half set up.
    if (!format.is_acceptable())
        return Err{ProtocolError::of(ProtocolErrorKind::InvalidPixelFormat)};
    VC_TRY(check_framebuffer_size(width, height, limits));
    ServerDecoder d;
    d.format_ = format;
    d.width_ = width;
    d.height_ = height;
    d.limits_ = limits;
    d.state_ = state::MessageType{};
    const std::size_t b = format.bytes_per_pixel();
    d.pixel_ = std::make_shared<detail::PixelConverter>(format, b);
    // ZRLE sends a 32-bit pixel of depth 24 or less as 3 bytes, without the unused one. Other
    // formats keep their normal size, so a 16-bit pixel stays at 2.
    const bool three = format.bits_per_pixel == 32 && format.depth <= 24;
    d.cpixel_ = std::make_shared<detail::PixelConverter>(format, three ? 3 : b);
    return d;
}

StepResult ServerDecoder::step(Bytes input, DecodeSink& sink, DecodeScratch& scratch,
                               DecodeBudget& budget) {
    // Later code relies on this check: convert_unit, for one, subtracts a step without testing for
    // zero.
    if (budget.steps == 0) return DecodeStep::budget_spent();
    detail::Step s(*this, input, sink, scratch, budget);
    // A postponed end of update goes out before any new input is read, so the caller sees it ahead
    // of the next message. It uses no input.
    if (pending_update_done_) {
        std::uint64_t converted = 0;
        if (unshown_cursor_) {
            VC_TRY_ASSIGN(converted, detail::show_unshown_cursor(s));
        }
        // Copied first, because the reset empties the optional.
        const std::uint16_t n = *pending_update_done_;
        pending_update_done_.reset();
        DecodeStep r = DecodeStep::msg(UpdateDone{n}, 0);
        r.output = converted;
        return r;
    }
    // The overload of step_state is chosen by the type of the current state. The handler gets a
    // reference into state_ itself, so once it calls set_state or completes the rectangle that
    // reference no longer denotes its state; values needed later must be copied or moved out
    // before.
    return std::visit([&](auto& st) { return detail::step_state(s, st); }, state_);
}

// Tells a caller with no new bytes whether another step is still worthwhile. A postponed
// UpdateDone is one such case; a compressed rectangle is another, as expanded bytes may wait in
// the scratch.
bool ServerDecoder::can_progress_without_input() const {
    if (pending_update_done_) return true;
    if (const auto* c = std::get_if<state::Compressed>(&state_))
        return detail::compressed_can_progress(*c);
    if (const auto* t = std::get_if<state::Tight>(&state_)) return detail::tight_can_progress(*t);
    if (const auto* m = std::get_if<state::MultiVariant>(&state_))
        return m->phase == state::MultiVariant::Phase::Tiles;
    return false;
}

StepResult ServerDecoder::complete_rect(std::size_t input, std::uint64_t output) {
    // Without this test the decrement would wrap from 0.
    if (remaining_ == 0) return Err{ProtocolError::malformed("FramebufferUpdate")};
    --remaining_;
    if (remaining_ == 0) {
        until_last_rect_ = false;
        state_ = state::MessageType{};
        if (unshown_cursor_) {
            // The cursor is shown, and the end reported, by the next step.
            pending_update_done_ = announced_;
            return DecodeStep::consumed(input, output);
        }
        // The last rectangle's bytes and the end of the update are reported in the same step.
        DecodeStep r = DecodeStep::msg(UpdateDone{announced_}, input);
        r.output = output;
        return r;
    }
    state_ = state::RectangleHeader{};
    return DecodeStep::consumed(input, output);
}

namespace detail {

// ---- Step helpers -----------------------------------------------------------

StepResult Step::complete_rect(std::size_t input, std::uint64_t output) {
    return dec_.complete_rect(input, output);
}

// For rectangles that yield a message. A step carries one message, so after the last rectangle
// UpdateDone has to wait in pending_update_done_ for the next step, unlike in complete_rect.
StepResult Step::complete_rect_with(ServerMessage message, std::size_t input) {
    if (dec_.remaining_ == 0) return Err{ProtocolError::malformed("FramebufferUpdate")};
    --dec_.remaining_;
    if (dec_.remaining_ == 0) {
        dec_.until_last_rect_ = false;
        dec_.state_ = state::MessageType{};
        dec_.pending_update_done_ = dec_.announced_;
    } else {
        dec_.state_ = state::RectangleHeader{};
    }
    return DecodeStep::msg(std::move(message), input);
}

// The new size is stored last: if the check, the sink or the scratch refuses it, the decoder keeps
// its old width and height.
VoidResult Step::resize_framebuffer(std::uint32_t width, std::uint32_t height) {
    VC_TRY(check_framebuffer_size(width, height, dec_.limits_));
    VC_TRY(sink.resize(width, height));
    VC_TRY(scratch.ensure_width(width, dec_.limits_));
    dec_.width_ = width;
    dec_.height_ = height;
    return {};
}

// Answers nullopt when the n bytes are present and paid for. It does not advance the input, so the
// caller reads them from the start of in and must report n as consumed. With 5 of 12 bytes present
// it asks for 7 and charges nothing.
std::optional<DecodeStep> Step::take_header(std::size_t n) {
    if (in.size() < n) return DecodeStep::need_bytes(n - in.size());
    if (budget.steps < 1 || budget.input_bytes < n) return DecodeStep::budget_spent();
    budget.steps -= 1;
    budget.input_bytes -= n;
    return std::nullopt;
}

// Takes part of a payload, whatever the input, the rest of the payload and the budget allow.
// Either stop is set and nothing is charged, or size is above zero and already charged. Callers
// pass a left above zero, otherwise 0 would be taken for a spent budget.
Step::Chunk Step::take_chunk(std::uint64_t left) {
    Chunk c;
    if (in.empty()) {
        c.stop = DecodeStep::need_bytes(1);
        return c;
    }
    const std::uint64_t n = std::min<std::uint64_t>({in.size(), left, budget.input_bytes});
    if (budget.steps == 0 || n == 0) {
        c.stop = DecodeStep::budget_spent();
        return c;
    }
    budget.steps -= 1;
    budget.input_bytes -= n;
    c.size = static_cast<std::size_t>(n);
    return c;
}

// ---- Message type -----------------------------------------------------------

StepResult step_state(Step& s, state::MessageType&) {
    // One byte selects the next state; the rest of the message is read by that state's own
    // handler.
    if (auto stop = s.take_header(1)) return *stop;
    const std::uint8_t type = s.in[0];
    switch (type) {
        case 0:
            s.set_state(state::UpdateHeader{});
            break;
        case 1:
            s.set_state(state::ColourMapHeader{});
            break;
        case 2:
            // Bell has no body, so the state stays as it is and the next byte is a new message
            // type.
            return DecodeStep::msg(Bell{}, 1);
        case 3:
            s.set_state(state::CutTextHeader{});
            break;
        case 20:
            s.set_state(state::MiscStatusHeader{});
            break;
        case 30:
            s.set_state(state::FileRequestHeader{});
            break;
        case 31:
            // Types 31 and 32 share a header state, which carries the type to tell them apart.
            s.set_state(state::PasteboardHeader{31});
            break;
        case 32:
            s.set_state(state::PasteboardHeader{32});
            break;
        case 34:
            s.set_state(state::FileCopyHeader{});
            break;
        default: {
            // The length of an unknown message cannot be known, so there is no way to skip to the
            // next one; the type is passed on in the error.
            ProtocolError e = ProtocolError::of(ProtocolErrorKind::UnsupportedMessageType);
            e.code = type;
            return Err{e};
        }
    }
    return DecodeStep::consumed(1, 0);
}

// ---- FramebufferUpdate ------------------------------------------------------

void Step::begin_update(std::uint16_t count) {
    dec_.remaining_ = count;
    dec_.announced_ = count;
    // A count of 65535 says that the number of rectangles is not known beforehand and that a
    // LastRect marker ends the update.
    dec_.until_last_rect_ = count == 65535;
}

StepResult Step::last_rect(std::size_t input) {
    // Read before remaining_ is cleared, so that UpdateDone reports the rectangles finished so far
    // instead of the announced 65535.
    const std::uint16_t n = completed();
    dec_.remaining_ = 0;
    dec_.until_last_rect_ = false;
    dec_.state_ = state::MessageType{};
    if (dec_.unshown_cursor_) {
        dec_.pending_update_done_ = n;
        return DecodeStep::consumed(input, 0);
    }
    return DecodeStep::msg(UpdateDone{n}, input);
}

StepResult step_state(Step& s, state::UpdateHeader&) {
    if (auto stop = s.take_header(3)) return *stop;
    // The byte before the count is padding.
    const std::uint16_t count = be16(&s.in[1]);
    // The special count 65535 may pass here whatever the limit is; the rectangle header then
    // applies the limit as rectangles arrive.
    if (count > s.limits().max_rectangles && count != 65535)
        return Err{ProtocolError::limit("rectangles per update")};
    s.begin_update(count);
    // With no rectangle to complete, nothing later would report the end, so it is done here.
    if (count == 0) {
        s.set_state(state::MessageType{});
        return DecodeStep::msg(UpdateDone{0}, 3);
    }
    s.set_state(state::RectangleHeader{});
    return DecodeStep::consumed(3, 0);
}

namespace {

ProtocolError outside(Step& s, Rect r, std::int32_t enc) {
    ProtocolError e = ProtocolError::of(ProtocolErrorKind::FramebufferRectOutside);
    // Counted from 1: after two finished rectangles the offending one has index 3.
    e.rect_index = static_cast<std::uint16_t>(s.completed() + 1);
    e.rect_count = s.announced();
    e.code = enc;
    e.x = r.x;
    e.y = r.y;
    e.width = r.width;
    e.height = r.height;
    e.fb_width = s.fb_width();
    e.fb_height = s.fb_height();
    return e;
}

// The 12 bytes are the rectangle header, which the caller has already charged through take_header.
StepResult enter(Step& s, auto st) {
    s.set_state(std::move(st));
    return DecodeStep::consumed(12, 0);
}

}  // namespace

// Reads position, size and encoding, then routes the rectangle. Pseudo-encodings come first, since
// their fields need not describe an area of the framebuffer. The others must lie inside it and
// then go to the state that reads their payload.
StepResult step_state(Step& s, state::RectangleHeader&) {
    if (auto stop = s.take_header(12)) return *stop;
    const std::uint8_t* p = s.in.data();
    const Rect r{be16(p), be16(p + 2), be16(p + 4), be16(p + 6)};
    const auto enc = static_cast<std::int32_t>(be32(p + 8));
    // Stands in for the check of the count when that was 65535. LastRect is exempt, so an update
    // with exactly the permitted number can still end.
    if (s.until_last_rect() && enc != encoding::kLastRect &&
        s.completed() >= s.limits().max_rectangles)
        return Err{ProtocolError::limit("rectangles per update")};
    s.sink.note_rectangle(enc, r.width, r.height);

    switch (enc) {
        case encoding::kLastRect:
            return s.last_rect(12);
        case encoding::kPointerPos:
        case encoding::kApplePointerPos:
            // The position travels in the header's x and y; no payload follows.
            s.sink.set_pointer_position(r.x, r.y);
            return s.complete_rect(12, 0);
        case encoding::kDesktopSize:
            // The new size is in the width and height fields. Later rectangles of the same update
            // are checked against it.
            VC_TRY(s.resize_framebuffer(r.width, r.height));
            return s.complete_rect(12, 0);
        case encoding::kRichCursor: {
            // An empty cursor has no payload, so the rectangle is complete with its header.
            if (r.width == 0 || r.height == 0) return s.complete_rect(12, 0);
            const std::uint32_t max = s.limits().max_cursor_dimension;
            if (r.width > max || r.height > max)
                return Err{ProtocolError::limit("RichCursor dimension")};
            const std::uint64_t w = r.width;
            // Pixels plus a mask of one bit per pixel, each mask row padded to a byte: 16 x 16 at
            // 4 bytes per pixel is 16 * (64 + 2) = 1056.
            const std::uint64_t size = r.height * (w * s.format().bytes_per_pixel() + (w + 7) / 8);
            return begin_rich_cursor(s, r, size);
        }
        case encoding::kAppleUserInfo: {
            // Tested before begin_user_info, so an oversized icon is refused on its header alone.
            const std::uint32_t max = s.limits().max_cursor_dimension;
            if (r.width > max || r.height > max)
                return Err{ProtocolError::limit("Apple UserInfo icon dimension")};
            return begin_user_info(s, r);
        }
        case encoding::kAppleDisplayInfo:
            return begin_display_info(s, r, false);
        case encoding::kAppleDisplayInfo2:
            return begin_display_info(s, r, true);
        case encoding::kAppleEncryptionInfo:
            return enter(s, state::EncryptionInfo{});
        case encoding::kAppleCursor:
            return begin_apple_cursor(s, r);
        case encoding::kMediaInfo:
        case encoding::kOtherMediaInfo1:
        case encoding::kOtherMediaInfo2:
        case encoding::kOtherMediaInfo3:
            // Four encodings share this state; the stored number later decides which message is
            // produced.
            return enter(s, state::MediaInfoHeader{enc});
        default:
            break;
    }

    // A framebuffer encoding: refused, never clipped, when it leaves the
    // framebuffer (16-bit sums cannot overflow 32 bits).
    if (std::uint32_t{r.x} + r.width > s.fb_width() ||
        std::uint32_t{r.y} + r.height > s.fb_height())
        return Err{outside(s, r, enc)};
    // Placed ahead of the test for empty rectangles, so begin_multi_variant also receives those.
    if (enc == encoding::kMultiVariant) return begin_multi_variant(s, r);
    // Past this point width and height are at least 1, which the Raw and Zlib steps need when they
    // divide by the width.
    if (r.width == 0 || r.height == 0) return s.complete_rect(12, 0);
    using Kind = state::Compressed::Kind;
    switch (enc) {
        case encoding::kRaw:
            return begin_raw(s, r);
        case encoding::kCopyRect:
            return enter(s, state::CopyRect{r});
        case encoding::kHextile:
            return enter(s, state::Hextile{r});
        case encoding::kZlib:
            return begin_compressed(s, r, Kind::Zlib);
        case encoding::kZrle:
            return begin_compressed(s, r, Kind::Zrle);
        case encoding::kZlibMono:
            return begin_compressed(s, r, Kind::ZlibMono);
        case encoding::kZlibGray:
            return begin_compressed(s, r, Kind::ZlibGray);
        case encoding::kZlibRgb555:
            return begin_compressed(s, r, Kind::ZlibRgb555);
        case encoding::kTight:
            return begin_tight(s, r);
        default: {
            ProtocolError e = ProtocolError::of(ProtocolErrorKind::UnsupportedEncoding);
            e.code = enc;
            return Err{e};
        }
    }
}

// ---- Pseudo-rectangles with a message of their own --------------------------

StepResult step_state(Step& s, state::EncryptionInfo&) {
    if (auto stop = s.take_header(36)) return *stop;
    EncryptionInfo info;
    std::copy_n(s.in.data(), 36, info.bytes.begin());
    // The fixed 36 bytes need no length field and are taken in one step once all are present.
    return s.complete_rect_with(std::move(info), 36);
}

namespace {
StepResult finish_media(Step& s, std::int32_t enc, std::vector<std::uint8_t> payload,
                        std::size_t input) {
    if (enc == encoding::kMediaInfo)
        return s.complete_rect_with(MediaInfo{enc, std::move(payload)}, input);
    return s.complete_rect_with(OtherMediaInfo{enc, std::move(payload)}, input);
}
}  // namespace

StepResult step_state(Step& s, state::MediaInfoHeader& h) {
    if (auto stop = s.take_header(2)) return *stop;
    const std::uint16_t len = be16(s.in.data());
    // Copied out because set_state below replaces the state that h refers to.
    const std::int32_t enc = h.encoding;
    if (len > s.limits().max_media_info_bytes)
        return Err{ProtocolError::limit("media info payload")};
    // An empty payload is finished at once; the body state would otherwise wait for input that is
    // not coming.
    if (len == 0) return finish_media(s, enc, {}, 2);
    state::MediaInfoBody body{enc, {}, len};
    // The size has passed the limit above, so the sender cannot make this reserve more than that.
    body.payload.reserve(len);
    s.set_state(std::move(body));
    return DecodeStep::consumed(2, 0);
}

StepResult step_state(Step& s, state::MediaInfoBody& b) {
    // The payload may arrive in pieces. take_chunk holds back at left, so bytes of the next
    // rectangle stay in the input.
    auto c = s.take_chunk(b.left);
    if (c.stop) return *c.stop;
    b.payload.insert(b.payload.end(), s.in.begin(), s.in.begin() + c.size);
    b.left -= static_cast<std::uint32_t>(c.size);
    // The payload is moved into the message before the rectangle's completion replaces this state.
    if (b.left == 0) return finish_media(s, b.encoding, std::move(b.payload), c.size);
    return DecodeStep::consumed(c.size, 0);
}

}  // namespace detail

}  // namespace rfb_protocol::decoder
