#pragma once
// Internal interface between the decoder's frame (decoder.cpp) and the
// sub-steps of each state. A `Step` is the context of one call: the input,
// sink, scratch and budget, plus the decoder operations every sub-step uses
// (rectangle completion, resize, budget rules).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "decoder/pixels.hpp"
#include "rfb_protocol/decoder.hpp"

namespace rfb_protocol::decoder::detail {

class Step {
  public:
    Step(ServerDecoder& dec, Bytes in, DecodeSink& sink, DecodeScratch& scratch,
         DecodeBudget& budget)
        : in(in), sink(sink), scratch(scratch), budget(budget), dec_(dec) {}

    Bytes in;
    DecodeSink& sink;
    DecodeScratch& scratch;
    DecodeBudget& budget;

    const WirePixelFormat& format() const { return dec_.format_; }
    const ProtocolLimits& limits() const { return dec_.limits_; }
    std::uint32_t fb_width() const { return dec_.width_; }
    std::uint32_t fb_height() const { return dec_.height_; }
    const PixelConverter& pixel() const { return *dec_.pixel_; }
    const PixelConverter& cpixel() const { return *dec_.cpixel_; }
    // Rectangles of the current update: announced, and completed so far.
    std::uint16_t announced() const { return dec_.announced_; }
    std::uint16_t completed() const {
        return static_cast<std::uint16_t>(dec_.announced_ - dec_.remaining_);
    }

    // FramebufferUpdate bookkeeping.
    void begin_update(std::uint16_t count);
    bool until_last_rect() const { return dec_.until_last_rect_; }
    // LastRect: UpdateDone with the rectangles completed before it.
    StepResult last_rect(std::size_t input);

    // Replaces the state. References to the old state die here.
    template <class S>
    void set_state(S&& s) {
        dec_.state_ = std::forward<S>(s);
    }

    // Rectangle completion: the step that finished the rectangle consumed
    // `input` bytes and produced `output`.
    StepResult complete_rect(std::size_t input, std::uint64_t output);
    // Completion of a pseudo-rectangle that answers a message of its own; an
    // UpdateDone for the last rectangle follows on the next step.
    StepResult complete_rect_with(ServerMessage message, std::size_t input);

    // The Apple cursor image defined last in the update and not shown yet.
    std::optional<CachedCursor>& unshown_cursor() { return dec_.unshown_cursor_; }

    // A framebuffer size change (DesktopSize, display layout): limits, then
    // the sink's resize, the scratch's width and the decoder's size.
    VoidResult resize_framebuffer(std::uint32_t width, std::uint32_t height);

    // Fixed-size header rule: NeedBytes while the header is incomplete, then
    // BudgetSpent without a step or `n` input bytes of budget; otherwise the
    // budget is spent and nullopt answers "go on".
    std::optional<DecodeStep> take_header(std::size_t n);

    // Chunk rule of a payload with `left` bytes to go. Answers the chunk size
    // (budget already spent), or the NeedBytes / BudgetSpent step.
    struct Chunk {
        std::size_t size = 0;
        std::optional<DecodeStep> stop;
    };
    Chunk take_chunk(std::uint64_t left);

  private:
    ServerDecoder& dec_;
};

// Sub-steps, one overload per decoder state.
StepResult step_state(Step& s, state::MessageType&);
StepResult step_state(Step& s, state::UpdateHeader&);
StepResult step_state(Step& s, state::RectangleHeader&);
StepResult step_state(Step& s, state::Raw&);
StepResult step_state(Step& s, state::CopyRect&);
StepResult step_state(Step& s, state::Hextile&);
StepResult step_state(Step& s, state::Compressed&);
StepResult step_state(Step& s, state::MultiVariant&);
StepResult step_state(Step& s, state::Tight&);
StepResult step_state(Step& s, state::RichCursor&);
StepResult step_state(Step& s, state::AppleCursor&);
StepResult step_state(Step& s, state::DisplayInfo&);
StepResult step_state(Step& s, state::UserInfo&);
StepResult step_state(Step& s, state::EncryptionInfo&);
StepResult step_state(Step& s, state::MediaInfoHeader&);
StepResult step_state(Step& s, state::MediaInfoBody&);
StepResult step_state(Step& s, state::MiscStatusHeader&);
StepResult step_state(Step& s, state::MiscStatusBody&);
StepResult step_state(Step& s, state::PasteboardHeader&);
StepResult step_state(Step& s, state::PasteboardPayload&);
StepResult step_state(Step& s, state::PasteboardSkip&);
StepResult step_state(Step& s, state::FileRequestHeader&);
StepResult step_state(Step& s, state::FileRequestPath&);
StepResult step_state(Step& s, state::FileCopyHeader&);
StepResult step_state(Step& s, state::FileCopyBody&);
StepResult step_state(Step& s, state::ColourMapHeader&);
StepResult step_state(Step& s, state::ColourMapSkip&);
StepResult step_state(Step& s, state::CutTextHeader&);
StepResult step_state(Step& s, state::CutText&);
StepResult step_state(Step& s, state::ExtendedClipboardFlags&);
StepResult step_state(Step& s, state::ExtendedClipboardBody&);
StepResult step_state(Step& s, state::ExtendedClipboardSkip&);

// Entries from the rectangle header, after the 12 header bytes were consumed
// and the rectangle noted. Each either sets its state and answers
// Consumed(12, 0), or completes the rectangle with input 12.
StepResult begin_tight(Step& s, Rect rect);
StepResult begin_multi_variant(Step& s, Rect rect);
StepResult begin_rich_cursor(Step& s, Rect rect, std::uint64_t payload_size);
StepResult begin_apple_cursor(Step& s, Rect rect);
StepResult begin_display_info(Step& s, Rect rect, bool version2);
StepResult begin_user_info(Step& s, Rect rect);

// Shows the Apple cursor image held for the update's end, converting it
// (and its cache entry) first; answers the bytes converted.
Result<std::uint64_t> show_unshown_cursor(Step& s);

// Rectangle entries of this file set.
StepResult begin_raw(Step& s, Rect rect);
StepResult begin_compressed(Step& s, Rect rect, state::Compressed::Kind kind);

// True when the Tight state can move without new input.
inline bool tight_can_progress(const state::Tight& t) {
    using P = state::Tight::Phase;
    return t.phase == P::Fill || t.phase == P::FilterOutput ||
           (t.phase == P::BasicData && t.compressed && t.data_left == 0);
}

// True when the Compressed state can move without new input.
inline bool compressed_can_progress(const state::Compressed& c) {
    return c.data_phase;
}

}  // namespace rfb_protocol::decoder::detail
