// The High Performance state machine: start, negotiation, supervision of a
// running stream, display requests and teardown.

#include "session/media_control.hpp"

#include "rfb_protocol/client.hpp"
#include "session/sink.hpp"

namespace vnc_engine::session::media_control {

namespace {

using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
using Tag = FailureHint::Tag;

// Gives the failures of this state machine one kind, Media, so callers choose just the hint.
// `detail` is passed as true where the message carries text from elsewhere, such as a socket error
// or the host's status bytes.
SessionError failure(std::string message, FailureHint hint, bool detail = false) {
    return SessionError(SessionErrorKind::Media, std::move(message), hint, detail);
}

// The first two bytes of a media message, big-endian, are its kind: 00 03 gives 3. A payload under
// two bytes gives nullopt, which compares unequal to 1, 2 and 3, so the callers' branches pass
// over it.
std::optional<std::uint16_t> kind_of(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

// The staging buffer has a fixed size, so appending can fail; the error is turned into a
// SessionError here so that VC_TRY can pass it on from any step.
Status append(session_core::buffer::FixedIoBuffer& staging, std::span<const std::uint8_t> bytes) {
    if (auto r = staging.append(bytes); !r) return runtime::Err{SessionError::from(r.error())};
    return {};
}

void log_display_request(const logging::Span& span, const DisplayRequest& r, const char* occasion) {
    logging::debug(span, kMediaControlTarget, "display asked for",
                   logging::field("occasion", occasion), logging::field("width", r.width),
                   logging::field("height", r.height),
                   logging::field("points_width", r.points_width),
                   logging::field("points_height", r.points_height));
}

// With no size wanted yet, the host's framebuffer is asked for at scale 100, which makes points
// equal to pixels.
DisplayRequest request_for(const std::optional<DesiredSize>& wanted, std::uint32_t fb_width,
                           std::uint32_t fb_height) {
    return wanted ? display_request(wanted->width, wanted->height, wanted->scale)
                  : display_request(fb_width, fb_height, 100);
}

// This pair is what `ctx.display.asked` holds, so two requests are compared by their pixels after
// rounding and clamping; points are not part of the comparison.
std::pair<std::uint32_t, std::uint32_t> size_of(const DisplayRequest& r) {
    return {r.width, r.height};
}

// The order here is the order sent. The sixteen entries take 68 bytes as an RFB SetEncodings
// message (4 of header, 4 for each entry), well inside the 512-byte scratch array of
// `append_preface`, which has to be kept in mind when the list grows.
constexpr std::int32_t kMediaEncodings[] = {1010, 1011, 1002, 6,    16,   1104, -239, 1100,
                                            -232, 1102, 1103, 1105, 1101, -223, -224, -1063131698};

}  // namespace

// ---------------------------------------------------------------- display requests

DisplayRequest display_request(std::uint32_t w, std::uint32_t h, std::uint16_t scale) {
    // Width is capped at 3840 and otherwise rounded down to an even number, so 1367 becomes 1366.
    std::uint32_t width = w >= 3840 ? 3840 : w & ~1u;
    // Rounding has already happened, so this catches 800 and everything below it: 640 and 801 both
    // end as 800, while 802 stays.
    if (width < 802) width = 800;
    std::uint32_t height = h >= 2160 ? 2160 : h & ~1u;
    if (height < 602) height = 600;
    // A height two above a multiple of 64 drops back to that multiple: 1090 is 17 * 64 + 2 and
    // becomes 1088. Neither bound is affected, as 2160 leaves 48 and 600 leaves 24.
    if (height % 64 == 2) height -= 2;
    // From scale 200 up, the points are half the pixels: 2560 x 1600 at 200 gives 1280 x 800
    // points. Anything lower, 150 included, keeps points equal to pixels. Both dimensions are even
    // by now, so the halves are exact.
    if (scale >= 200) return {width, height, width / 2, height / 2};
    return {width, height, width, height};
}

// Builds the message without sending it or recording anything: the caller stages it and updates
// `ctx.display.asked`. The framebuffer size matters just when `wanted` is empty.
runtime::Result<Bytes, SessionError> media_display_configuration(
    const std::optional<DesiredSize>& wanted, std::uint32_t fb_width, std::uint32_t fb_height) {
    const DisplayRequest r = request_for(wanted, fb_width, fb_height);
    using rfb_protocol::client::AppleDisplayMode;
    // The wanted display comes first, followed by fixed modes whose points are half their pixels.
    // A request for 3840 x 2160 at scale 200 therefore appears twice, as the first and the third
    // entry.
    const AppleDisplayMode modes[] = {
        {60.0, r.width, r.height, r.points_width, r.points_height, 0},
        {60.0, 2880, 1800, 1440, 900, 0},
        {60.0, 3840, 2160, 1920, 1080, 0},
        {60.0, 2880, 1620, 1440, 810, 0},
        {60.0, 2624, 1696, 1312, 848, 0},
    };
    // The 3840 x 2160 passed here is the same ceiling `display_request` clamps to, so the first
    // mode cannot exceed it; the two places have to change together.
    auto encoded = rfb_protocol::client::encode_apple_set_display_configuration(
        "SharedScreen", 3840, 2160, 0, 0, modes);
    if (!encoded) return runtime::Err{SessionError::protocol(encoded.error().text())};
    return std::move(*encoded);
}

std::span<const std::int32_t> media_encodings() {
    return kMediaEncodings;
}

// ---------------------------------------------------------------- offer and refusal

OfferedCodec effective_media_codec(const SessionConfig& config) {
    // Both the offer and the log line in `start` take the codec from here, so what is logged is
    // what was offered.
    return config.h264 ? OfferedCodec::H264Only : OfferedCodec::Hevc;
}

// The offer holds the stream's keys as well as the message bytes. It is built once in `start` and
// moved from state to state, so a re-offer repeats the same bytes and the keys given to the task
// stay the ones the host was sent.
runtime::Result<MediaOffer, SessionError> build_media_offer(const SessionConfig& config,
                                                            runtime::RandomSource& random) {
    apple_media::offer::OfferParams params;
    params.video_field4 = config.media_switches.video_field4;
    params.resolution = config.media_switches.resolution_field3;
    params.audio = config.audio;
    params.long_term_references = true;
    params.codec = effective_media_codec(config);
    auto built = apple_media::offer::build_offer(params, random);
    if (!built) return runtime::Err{SessionError::protocol("media offer: " + built.error().text())};
    return std::move(*built);
}

// Turns a kind 3 message into the error to report. It changes no state: the negotiation steps pass
// the result to `fail`, while `drive_active` keeps it until its queued bytes are staged.
SessionError media_refusal(std::span<const std::uint8_t> payload, const logging::Span& span) {
    static constexpr std::uint8_t kBusy[] = {0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    SessionError error;
    // The busy answer has to match in length and in all 16 bytes; a refusal differing in one byte
    // is reported with its status instead.
    if (payload.size() == sizeof kBusy && std::equal(payload.begin(), payload.end(), kBusy)) {
        error = failure("the host already has a High Performance session and allows one at a time",
                        Tag::MediaBusy);
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string status;
        // The status starts after the two kind bytes and is cut at 16 bytes, or 32 hex digits. A
        // payload of 00 03 00 05 gives "0005"; one with nothing after the kind gives an empty
        // status.
        for (std::size_t i = 2; i < payload.size() && i < 18; ++i) {
            status += kHex[payload[i] >> 4];
            status += kHex[payload[i] & 15];
        }
        error = failure("the host refused High Performance (status " + status + ")",
                        Tag::MediaRefused, true);
    }
    logging::info(span, kMediaControlTarget, "the host refused High Performance",
                  logging::field("error", error.message));
    return error;
}

// ---------------------------------------------------------------- the machine

const char* MediaControl::state_name() const {
    // Indexed by the variant's position, so the names have to stay in the order of the state
    // variant's alternatives.
    static constexpr const char* kNames[] = {"disabled", "requested", "awaiting start",
                                             "awaiting answer", "active"};
    return kNames[state_.index()];
}

// Starts from a clean state whatever was running before. It sends nothing: it leaves the machine
// in Requested, and the next `drive` call does the work in `start`. With High Performance off or
// no decoder factory, it succeeds and stays Disabled.
Status MediaControl::enter(const SessionConfig& config,
                           const std::optional<AppleCapabilities>& caps) {
    teardown();
    if (!(config.high_performance && config.media_decoder_factory)) return {};
    state_ = Requested{};
    // Both bits of byte 3 are required: 0x0C passes, 0x04 or 0x08 alone does not. Absent
    // capabilities count as not offered.
    if (!caps || (caps->bytes[3] & 0x04) == 0 || (caps->bytes[3] & 0x08) == 0) {
        state_ = Disabled{};
        return runtime::Err{
            failure("the host does not offer High Performance", Tag::MediaNotOffered)};
    }
    return {};
}

// Arms a request without a teardown, and has no effect unless the machine is idle, so a running
// negotiation or stream is left alone.
void MediaControl::enable(const SessionConfig& config) {
    if (is_idle() && config.high_performance && config.media_decoder_factory) state_ = Requested{};
}

// Sets a flag shared with the media task and returns at once. Outside Active there is no task to
// tell, and the request is dropped rather than remembered.
void MediaControl::request_keyframe() {
    if (auto* a = std::get_if<Active>(&state_)) a->task.keyframe_request->store(true);
}

// Only files the message; the next `drive` call acts on it. The bytes are copied because the span
// belongs to the caller.
void MediaControl::on_media_info(std::span<const std::uint8_t> payload, const logging::Span& span) {
    const auto kind = kind_of(payload);
    logging::debug(span, kMediaControlTarget, "media-init message from the host",
                   logging::field("kind", kind ? std::to_string(*kind) : std::string("none")),
                   logging::field("bytes", payload.size()), logging::field("state", state_name()));
    std::visit(
        [&](auto& s) {
            // States with a `pending` slot keep one message, and a later one replaces one that
            // `drive` has not taken yet. States without the slot ignore the message.
            if constexpr (requires { s.pending; })
                s.pending = Bytes(payload.begin(), payload.end());
        },
        state_);
}

// The earliest moment at which `drive` has something to do without a message from the host. It
// mirrors the timers in `answer_timers` and `drive_active`: a timer added there needs its
// counterpart here, or the step runs late. States without a timer give nullopt.
std::optional<Clock::time_point> MediaControl::next_wake() const {
    if (const auto* s = std::get_if<AwaitingStart>(&state_)) return s->deadline;
    if (const auto* s = std::get_if<AwaitingAnswer>(&state_))
        return s->reoffer_at ? std::min(s->deadline, *s->reoffer_at) : s->deadline;
    if (const auto* s = std::get_if<Active>(&state_)) {
        // A scheduled re-offer takes the place of the restart deadline, just as step 4 of
        // `drive_active` does not test that deadline while `reoffer_again_at` is set.
        std::optional<Clock::time_point> restart;
        if (s->reoffer_again_at)
            restart = s->reoffer_again_at;
        else if (s->reoffer_sent_at)
            restart = *s->reoffer_sent_at + kRestartDeadline;
        std::optional<Clock::time_point> display;
        if (s->display_asked_at) display = *s->display_asked_at + kDisplayRequestDeadline;
        if (restart && display) return std::min(*restart, *display);
        return restart ? restart : display;
    }
    return std::nullopt;
}

// Can be called in any state, and repeatedly. Assigning `state_` destroys the current alternative,
// so a reference such as the `s` handed to the step methods dangles afterwards.
void MediaControl::teardown() {
    // The task is told to stop before its handle is destroyed with the state.
    if (auto* a = std::get_if<Active>(&state_)) a->task.token.cancel();
    // The sockets' own destructor cancels the pinhole; the offer's buffers
    // wipe its keys.
    state_ = Disabled{};
    // The count of re-offers belongs to one session; a new attempt starts with an empty minute.
    reoffers_.clear();
}

// Checks the host's numbers before a decoder is set up for them; nullopt means the canvas is
// accepted. Used for the first answer and for those after a restart.
std::optional<SessionError> MediaControl::refuse_canvas(
    const MediaContext& ctx, const apple_media::offer::MediaAnswer& answer) const {
    const auto& limits = ctx.config.protocol_limits;
    // Four bytes a pixel, worked out in 64 bits: 65536 x 65536 x 4 would wrap to 0 in 32 bits and
    // pass the limit. A 3840 x 2160 canvas comes to 33,177,600 bytes.
    const std::uint64_t bytes = std::uint64_t{answer.canvas_width} * answer.canvas_height * 4;
    if (answer.canvas_width <= limits.max_width && answer.canvas_height <= limits.max_height &&
        bytes <= limits.max_framebuffer_bytes && answer.tiles <= kMaxMediaTiles)
        return std::nullopt;
    logging::warn(
        ctx.span, kMediaControlTarget, "the host's answer asks for more than a picture may hold",
        logging::field("canvas_width", answer.canvas_width),
        logging::field("canvas_height", answer.canvas_height),
        logging::field("tiles", answer.tiles), logging::field("max_tiles", kMaxMediaTiles));
    return failure("the host's High Performance answer could not be read",
                   Tag::MediaAnswerUnreadable);
}

// Counts a re-offer in a sliding minute and returns an error once there are too many. Because the
// call itself counts, it belongs right before an offer is sent again and must run once for each.
// Re-offers for warm-ups, announced restarts and stalls share the one budget; the first offer is
// not counted.
std::optional<SessionError> MediaControl::note_reoffer(const MediaContext& ctx) {
    // Entries are in time order, so dropping from the front is enough. One exactly a minute old no
    // longer counts.
    while (!reoffers_.empty() && ctx.now - reoffers_.front() >= std::chrono::minutes(1))
        reoffers_.pop_front();
    reoffers_.push_back(ctx.now);
    // The new entry is already included, so the re-offer that reaches the limit still passes and
    // the next one within the minute fails.
    if (reoffers_.size() <= kMaxReoffersPerMinute) return std::nullopt;
    logging::warn(ctx.span, kMediaControlTarget, "the host keeps asking for the offer again",
                  logging::field("reoffers", reoffers_.size()),
                  logging::field("limit", kMaxReoffersPerMinute));
    return failure("the host's High Performance encoder keeps restarting", Tag::EncoderFailed);
}

// Ends the session and hands the error back. The state the caller was working on is destroyed
// here, so the error has to be complete beforehand and the caller has to return at once.
Status MediaControl::fail(SessionError error) {
    teardown();
    return runtime::Err{std::move(error)};
}

// Runs one step of the current state; a state entered during the call gets its own step on the
// next one. Any error tears the machine down, so a failed step never leaves a half-finished state
// behind.
Status MediaControl::drive(MediaContext& ctx) {
    Status result{};
    if (std::holds_alternative<Requested>(state_)) {
        result = start(ctx);
    } else if (auto* s = std::get_if<AwaitingStart>(&state_)) {
        result = advance_start(ctx, *s);
    } else if (auto* s = std::get_if<AwaitingAnswer>(&state_)) {
        // A waiting message goes before the timers, so an answer that arrived is still handled
        // when its deadline passed in the meantime.
        result = s->pending ? handle_answer(ctx, *s) : answer_timers(ctx, *s);
    } else if (auto* s = std::get_if<Active>(&state_)) {
        result = drive_active(ctx, *s);
    }
    if (!result) {
        // Errors made by `fail` have been through this already, and a second pass does no harm.
        // Those from VC_TRY and from `drive_active` have not.
        teardown();
        return result;
    }
    // The state is looked up again because the step may have replaced it. The summary is written
    // only when the numbers differ.
    if (auto* a = std::get_if<Active>(&state_)) {
        const MediaStats now = *a->task.stats.borrow();
        if (!ctx.summary || !(*ctx.summary == now)) ctx.summary = now;
    }
    return result;
}

// Stages the display configuration, then the encodings. The size is recorded as asked, so a later
// `set_desktop_size` that rounds to the same pixels sends nothing.
Status MediaControl::append_preface(MediaContext& ctx) {
    const auto [fb_width, fb_height] = ctx.framebuffer;
    const DisplayRequest r = request_for(ctx.display.wanted, fb_width, fb_height);
    log_display_request(ctx.span, r, "connect");
    ctx.display.asked = size_of(r);
    VC_TRY_ASSIGN(Bytes message,
                  media_display_configuration(ctx.display.wanted, fb_width, fb_height));
    VC_TRY(append(ctx.staging, message));
    std::array<std::uint8_t, 512> scratch{};
    auto n = rfb_protocol::client::encode_set_encodings(media_encodings(), scratch);
    if (!n) return runtime::Err{SessionError::protocol(n.error().text())};
    return append(ctx.staging, std::span<const std::uint8_t>(scratch).first(*n));
}

// Leaves Requested. The offer is built and the sockets are bound before the preface is staged, so
// a local failure in either leaves nothing for the host. The offer itself is held back until the
// host's announcement reaches `advance_start`.
Status MediaControl::start(MediaContext& ctx) {
    // The offer carries the SRTP keys: it only ever travels inside the
    // record layer of an Apple account sign-in.
    if (!ctx.record_layer_installed) return {};
    if (!ctx.config.media_decoder_factory)
        return runtime::Err{failure("no High Performance decoder on this system", Tag::NoDecoder)};
    if (!ctx.host)
        return runtime::Err{failure("the host's address is unknown", Tag::AddressUnknown)};
    auto offer = build_media_offer(ctx.config, ctx.random);
    if (!offer)
        return runtime::Err{
            failure("the High Performance offer could not be built: " + offer.error().text(),
                    Tag::MediaRequestUnprepared, true)};
    auto ports_failure = [](const std::string& what) {
        return failure("the High Performance media ports are unavailable: " + what,
                       Tag::MediaPortsUnavailable, true);
    };
    // 65535 is the highest port number, so a host on it leaves none above it for media.
    if (ctx.host->port() == 65535) return runtime::Err{ports_failure("media port overflow")};
    auto sockets = ctx.runtime.bind(*ctx.host);
    if (!sockets) return runtime::Err{ports_failure(sockets.error().message)};
    VC_TRY(append_preface(ctx));
    logging::info(
        ctx.span, kMediaControlTarget,
        "High Performance asked for; waiting for the host's announcement",
        logging::field("codec", apple_media::offer::to_string(effective_media_codec(ctx.config))),
        logging::field("audio", ctx.config.audio));
    ctx.set_state(SessionState::NegotiatingMedia);
    state_ = AwaitingStart{std::nullopt, ctx.now + kStartDeadline, std::move(*sockets),
                           std::move(*offer)};
    return {};
}

// Waits for kind 1, which releases the offer, or kind 3, a refusal. Other messages are dropped and
// the deadline keeps running.
Status MediaControl::advance_start(MediaContext& ctx, AwaitingStart& s) {
    // Taking the message out of the state makes sure it is handled once, and keeps the bytes alive
    // in a local when `fail` destroys `s`.
    auto payload = std::exchange(s.pending, std::nullopt);
    const auto kind = payload ? kind_of(*payload) : std::nullopt;
    if (kind == 1) {
        VC_TRY(append(ctx.staging, s.offer.message.bytes()));
        logging::debug(ctx.span, kMediaControlTarget,
                       "the host announced a stream; media offer sent");
        // The new state is built completely from the parts of `s` before the assignment destroys
        // `s`; nothing may touch `s` after this line.
        state_ = AwaitingAnswer{std::nullopt,         ctx.now + kAnswerDeadline, std::nullopt,
                                std::move(s.sockets), std::move(s.offer),        0};
        return {};
    }
    if (kind == 3) return fail(media_refusal(*payload, ctx.span));
    if (ctx.now >= s.deadline)
        return fail(failure("the host did not start a High Performance display in time",
                            Tag::MediaDisplayTimeout));
    return {};
}

// Runs when no message is waiting. Without a scheduled re-offer the answer deadline counts; with
// one, the method just waits for its moment.
Status MediaControl::answer_timers(MediaContext& ctx, AwaitingAnswer& s) {
    if (!s.reoffer_at) {
        if (ctx.now >= s.deadline)
            return fail(failure("the host did not answer the High Performance offer in time",
                                Tag::MediaRequestTimeout));
        return {};
    }
    if (ctx.now >= *s.reoffer_at) {
        // Clearing the schedule and renewing the deadline gives the repeated offer a full wait of
        // its own; otherwise it would go out again on the next step.
        s.reoffer_at.reset();
        s.deadline = ctx.now + kAnswerDeadline;
        if (auto refused = note_reoffer(ctx)) return fail(std::move(*refused));
        VC_TRY(append(ctx.staging, s.offer.message.bytes()));
        logging::debug(ctx.span, kMediaControlTarget,
                       "media offer sent again after a warm-up answer");
    }
    return {};
}

// Sorts the host's message into five cases: refusal, unreadable, not a video answer, warm-up and a
// real canvas. Only the last leads to Active.
Status MediaControl::handle_answer(MediaContext& ctx, AwaitingAnswer& s) {
    const Bytes payload = std::move(*s.pending);
    s.pending.reset();
    if (payload.size() > 1 && payload[0] == 0 && payload[1] == 3)
        return fail(media_refusal(payload, ctx.span));
    auto parsed = apple_media::offer::parse_answer(payload, ctx.config.media_limits);
    if (!parsed)
        return fail(failure("the host's High Performance answer could not be read",
                            Tag::MediaAnswerUnreadable));
    // Parsing succeeded but found no video answer. A scheduled re-offer is dropped, and the
    // deadline already running decides how much longer to wait.
    if (!*parsed) {
        logging::debug(ctx.span, kMediaControlTarget,
                       "media-init message is not a video answer; still waiting");
        s.reoffer_at.reset();
        return {};
    }
    const auto answer = **parsed;
    // An empty canvas means the encoder is not ready. The offer is scheduled again rather than
    // sent now, and `answer_timers` sends and counts it.
    if (answer.canvas_width == 0 || answer.canvas_height == 0) {
        ++s.warm_ups;
        // The count is raised first, so `kWarmUpAnswers` empty answers are tolerated and the one
        // after that fails.
        if (s.warm_ups > kWarmUpAnswers)
            return fail(failure("the host's High Performance encoder never left warm-up",
                                Tag::EncoderFailed));
        logging::debug(ctx.span, kMediaControlTarget,
                       "the encoder is still warming up; the offer goes again",
                       logging::field("attempt", s.warm_ups));
        s.deadline = ctx.now + kAnswerDeadline;
        s.reoffer_at = ctx.now + kReofferDelay;
        return {};
    }
    if (auto refused = refuse_canvas(ctx, answer)) return fail(std::move(*refused));
    if (!s.sockets)
        return fail(failure("the High Performance media ports were lost", Tag::MediaPortsLost));
    const auto& factory = ctx.config.media_decoder_factory;
    if (!factory)
        return fail(failure("no High Performance decoder on this system", Tag::NoDecoder));

    // For the first answer the backing size equals the canvas; after a restart `drive_active` uses
    // the host's desktop size for it when known. An answer with 0 tiles is treated as one tile.
    const apple_media::decoder::CanvasGeometry geometry{answer.canvas_width, answer.canvas_height,
                                                        answer.canvas_width, answer.canvas_height,
                                                        std::max<std::uint32_t>(answer.tiles, 1)};
    media::MediaTaskParams params;
    // The keys are taken from the offer the host received, which has to be the same one whose
    // bytes were staged.
    params.keys = media::MediaKeys::from_offer(s.offer);
    if (ctx.config.audio) params.audio = factory->create_audio();
    params.h264 = ctx.config.h264;
    params.switches = ctx.config.media_switches;
    params.sockets = std::move(*s.sockets);
    // Moving out of an optional leaves it engaged, so it is emptied explicitly; the check for lost
    // ports above relies on that.
    s.sockets.reset();
    params.geometry = geometry;
    params.limits = ctx.config.media_limits;
    params.factory = factory;
    // Noted before `params` is moved into the task, for the log line below.
    const bool audio = params.audio != nullptr;
    auto task = ctx.runtime.spawn(std::move(params));
    if (!task)
        return fail(failure("the High Performance decoder could not start: " + task.error().message,
                            Tag::DecoderFailed, true));
    logging::info(ctx.span, kMediaControlTarget, "media active",
                  logging::field("canvas_width", geometry.canvas_width),
                  logging::field("canvas_height", geometry.canvas_height),
                  logging::field("tiles", geometry.tiles), logging::field("audio", audio));
    ctx.summary = *task->stats.borrow();
    // The offer moves along because restarts send it again. The assignment ends the life of `s`,
    // so the rest of the method works from `ctx` alone.
    state_ = Active{std::nullopt,       std::nullopt,
                    std::nullopt,       std::nullopt,
                    std::nullopt,       0,
                    std::nullopt,       std::move(*task),
                    std::move(s.offer), 0};
    ctx.set_state(SessionState::MediaActive);

    // A whole picture to start from.
    const std::uint16_t w =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(ctx.framebuffer.first, 65535));
    const std::uint16_t h =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(ctx.framebuffer.second, 65535));
    const rfb_protocol::types::Rect whole{0, 0, w, h};
    VC_TRY(
        append(ctx.staging, rfb_protocol::client::encode_framebuffer_update_request(whole, false)));
    // Automatic updates are asked for on top of the single full request, and only when the host's
    // capability bit is set; missing capabilities count as no.
    const bool automatic = ctx.capabilities && (ctx.capabilities->bytes[1] & 0x40) != 0;
    if (automatic)
        VC_TRY(append(ctx.staging,
                      rfb_protocol::client::encode_apple_auto_framebuffer_update(whole, true)));
    if (ctx.requests) {
        ctx.requests->suppressed = false;
        ctx.requests->incremental = false;
        ctx.requests->pixels_changed = false;
        if (automatic) ctx.requests->automatic_phase = sink::UpdateRequests::Automatic::Running;
    }
    return {};
}

// One step of a running stream. Failures are collected in `failed` instead of going through
// `fail`, since a teardown here would destroy `s` and the offer bytes that `out` points to. The
// numbered parts run in order, and a failure in one skips most of the later ones; `drive` does the
// teardown after the return.
Status MediaControl::drive_active(MediaContext& ctx, Active& s) {
    // `out` holds views, not copies. The offer's bytes live in `s.offer`, and `owned` keeps a
    // display message alive until it is staged at the end.
    std::vector<std::span<const std::uint8_t>> out;
    std::vector<Bytes> owned;
    owned.reserve(1);
    std::optional<SessionError> failed;
    bool restart_timeout = false;
    std::optional<apple_media::decoder::CanvasGeometry> restarted;
    const auto offer_bytes = s.offer.message.bytes();

    // 1, 2: the task's statistics, and whether it still runs.
    const MediaStats stats = *s.task.stats.borrow_and_update();
    // A `has_changed` that tests false is taken as the end of the task, not as a lack of news.
    const bool ended = !s.task.stats.has_changed();
    // Recovery is judged by pictures shown: if the mark was set at 500 frames, frame 501 clears
    // the restart count. An answer from the host alone does not.
    if (s.progress_mark && stats.frames_presented > *s.progress_mark) {
        s.restarts = 0;
        s.progress_mark.reset();
    }
    if (ended) failed = failure("the High Performance stream ended", Tag::MediaStreamEnded);

    // 3: a message of the host.
    if (!failed && s.pending) {
        const Bytes payload = std::move(*s.pending);
        s.pending.reset();
        const auto kind = kind_of(payload);
        if (kind == 1) {
            // The order of the test matters: `note_reoffer` counts as it is called, so it must not
            // run while a re-offer is already out. The assignment leaves `failed` set only when
            // the budget is used up.
            if (!s.reoffer_sent_at && (failed = note_reoffer(ctx))) {
                // The host restarts without end.
            } else if (!s.reoffer_sent_at) {
                logging::debug(
                    ctx.span, kMediaControlTarget, "the host announced a restart; re-offering",
                    logging::field("after_display_request", s.display_asked_at.has_value()));
                out.push_back(offer_bytes);
                s.reoffer_sent_at = ctx.now;
                s.reoffer_again_at.reset();
                // The restart is taken as the host's response to a display request, so that
                // request no longer counts as in flight.
                s.display_asked_at.reset();
                s.restart_warm_ups = 0;
            } else {
                logging::debug(
                    ctx.span, kMediaControlTarget,
                    "the host announced a restart while a re-offer is out; nothing sent");
            }
        } else if (kind == 2) {
            auto parsed = apple_media::offer::parse_answer(payload, ctx.config.media_limits);
            // A message that parses but holds no video answer falls through both branches and
            // changes nothing.
            if (!parsed) {
                failed = failure("the host's High Performance answer could not be read",
                                 Tag::MediaAnswerUnreadable);
            } else if (*parsed) {
                const auto a = **parsed;
                if (a.canvas_width != 0 && a.canvas_height != 0 &&
                    (failed = refuse_canvas(ctx, a))) {
                    // Beyond what a picture may hold.
                } else if (a.canvas_width != 0 && a.canvas_height != 0) {
                    logging::debug(
                        ctx.span, kMediaControlTarget, "media answer while active",
                        logging::field("canvas_width", a.canvas_width),
                        logging::field("canvas_height", a.canvas_height),
                        logging::field("tiles", a.tiles),
                        logging::raw_field("desktop",
                                           ctx.host_desktop
                                               ? std::to_string(ctx.host_desktop->first) + "x" +
                                                     std::to_string(ctx.host_desktop->second)
                                               : std::string("unknown")),
                        logging::field("reoffer_out", s.reoffer_sent_at.has_value()));
                    // A canvas changes the stream only as the reply to a re-offer. Without one
                    // out, the answer is logged and left at that.
                    if (s.reoffer_sent_at) {
                        s.reoffer_sent_at.reset();
                        s.reoffer_again_at.reset();
                        const auto backing =
                            ctx.host_desktop.value_or(std::pair{a.canvas_width, a.canvas_height});
                        restarted = apple_media::decoder::CanvasGeometry{
                            a.canvas_width, a.canvas_height, backing.first, backing.second,
                            std::max<std::uint32_t>(a.tiles, 1)};
                    }
                } else if (s.reoffer_sent_at) {
                    ++s.restart_warm_ups;
                    if (s.restart_warm_ups > kWarmUpAnswers) {
                        failed = failure(
                            "the host's High Performance encoder never left warm-up after a "
                            "restart",
                            Tag::EncoderFailed);
                    } else {
                        // While this is set, step 4 waits for it and does not apply the restart
                        // deadline.
                        s.reoffer_again_at = ctx.now + kReofferDelay;
                        logging::debug(
                            ctx.span, kMediaControlTarget,
                            "the restarted encoder is still warming up; re-offering again",
                            logging::field("attempt", s.restart_warm_ups));
                    }
                }
            }
        } else if (kind == 3) {
            failed = media_refusal(payload, ctx.span);
        }
    }

    // 4: the restart's own timers.
    if (!failed && s.reoffer_sent_at) {
        if (!s.reoffer_again_at) {
            if (ctx.now >= *s.reoffer_sent_at + kRestartDeadline) {
                failed = failure("the host did not answer the High Performance restart in time",
                                 Tag::MediaRestartTimeout);
                // Lets step 5 still drop and log an overdue display request, although the step has
                // already failed.
                restart_timeout = true;
            }
        } else if (ctx.now >= *s.reoffer_again_at && (failed = note_reoffer(ctx))) {
            // Warm-ups after restarts without end.
        } else if (ctx.now >= *s.reoffer_again_at) {
            s.reoffer_again_at.reset();
            s.reoffer_sent_at = ctx.now;
            out.push_back(offer_bytes);
            logging::debug(ctx.span, kMediaControlTarget, "media re-offer sent again");
        }
    }

    // 5: the display request in flight, then the queued one.
    if (!failed || restart_timeout) {
        // The host is expected to restart for a new display; if it does not, the slot is freed so
        // a queued request can go out in this same step. `ctx.display.asked` keeps its value.
        if (s.display_asked_at && ctx.now - *s.display_asked_at >= kDisplayRequestDeadline) {
            s.display_asked_at.reset();
            const auto asked =
                ctx.display.asked.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
            logging::debug(ctx.span, kMediaControlTarget,
                           "the host did not restart for the display asked; request dropped",
                           logging::raw_field("asked", std::to_string(asked.first) + "x" +
                                                           std::to_string(asked.second)));
        }
    }
    // One change at a time: a queued size waits until neither a restart nor a display request is
    // open.
    if (!failed && !s.reoffer_sent_at && !s.display_asked_at && s.queued_display) {
        const DesiredSize queued = *s.queued_display;
        s.queued_display.reset();
        const DisplayRequest r = display_request(queued.width, queued.height, queued.scale);
        // Compared after rounding: 1921 x 1081 becomes 1920 x 1080, and is not sent again if that
        // was the last size asked for.
        if (ctx.display.asked == size_of(r)) {
            logging::debug(ctx.span, kMediaControlTarget,
                           "queued display request is the display already asked for; not sent",
                           logging::field("width", r.width), logging::field("height", r.height));
        } else {
            auto message =
                media_display_configuration(queued, ctx.framebuffer.first, ctx.framebuffer.second);
            if (!message) {
                failed = std::move(message.error());
            } else {
                owned.push_back(std::move(*message));
                out.push_back(owned.back());
                log_display_request(ctx.span, r, "queued resize");
                ctx.display.asked = size_of(r);
                s.display_asked_at = ctx.now;
            }
        }
    }

    // 6: a stall the task reported.
    if (!failed && !s.reoffer_sent_at && s.task.stall->exchange(false)) {
        // Only a stall that will lead to a re-offer is counted against the minute's budget; with
        // the restarts used up, the next branch reports the failure instead.
        if (s.restarts < kStallRestarts && (failed = note_reoffer(ctx))) {
            // Stalls without end are counted by the restarts in a row.
        } else if (s.restarts >= kStallRestarts) {
            failed = failure("the High Performance stream did not recover after " +
                                 std::to_string(kStallRestarts) + " restarts in a row",
                             FailureHint::media_not_recovered(kStallRestarts));
        } else {
            ++s.restarts;
            // The frame count at the stall is the mark that step 1 compares with. Until it is
            // passed, further stalls add to `restarts`.
            s.progress_mark = stats.frames_presented;
            logging::warn(
                ctx.span, kMediaControlTarget,
                "media stream stalled; re-offering to restart the encoder",
                logging::field("reoffer", s.restarts), logging::field("limit", kStallRestarts),
                logging::field(
                    "stall",
                    stats.stall
                        ? (*stats.stall == apple_media::stats::MediaStall::Dead ? "Dead" : "Decode")
                        : "none"),
                logging::field("frames_presented", stats.frames_presented),
                logging::field("video_packets", stats.video_packets));
            out.push_back(offer_bytes);
            s.reoffer_sent_at = ctx.now;
            s.reoffer_again_at.reset();
            s.restart_warm_ups = 0;
        }
    }

    // 7: the new canvas goes to the task.
    if (!failed && restarted) {
        logging::info(ctx.span, kMediaControlTarget, "media stream restarted; new canvas",
                      logging::field("canvas_width", restarted->canvas_width),
                      logging::field("canvas_height", restarted->canvas_height),
                      logging::field("tiles", restarted->tiles));
        s.task.restart->put(*restarted);
    }

    // 8: what was queued goes out even when the step failed.
    for (const auto& bytes : out) VC_TRY(append(ctx.staging, bytes));
    if (failed) return runtime::Err{std::move(*failed)};
    return {};
}

// Asks for a new desktop size now, queues it, or merely remembers it, depending on the state. An
// error is returned without a teardown here, unlike one inside `drive`.
Status MediaControl::set_desktop_size(MediaContext& ctx, std::uint32_t w, std::uint32_t h,
                                      std::uint16_t scale) {
    // Recorded before any early return, so the next preface uses the latest size even when nothing
    // is sent now.
    ctx.display.wanted = DesiredSize{w, h, scale};
    const DisplayRequest r = display_request(w, h, scale);
    logging::debug(ctx.span, kMediaControlTarget, "desktop size wanted", logging::field("width", w),
                   logging::field("height", h), logging::field("scale", scale));
    auto* s = std::get_if<Active>(&state_);
    if (!s) {
        logging::debug(ctx.span, kMediaControlTarget,
                       "media is not active; the size waits for the next preface");
        return {};
    }
    // The queue holds one size and a later one replaces it: if 1700 x 950 and then 1800 x 1000
    // arrive while a request is open, only 1800 x 1000 is tried afterwards, by step 5 of
    // `drive_active`.
    if (s->reoffer_sent_at || s->display_asked_at) {
        logging::debug(ctx.span, kMediaControlTarget,
                       "display request queued behind the one in flight",
                       logging::field("restart_out", s->reoffer_sent_at.has_value()),
                       logging::field("display_request_out", s->display_asked_at.has_value()));
        s->queued_display = DesiredSize{w, h, scale};
        return {};
    }
    if (ctx.display.asked == size_of(r)) {
        logging::debug(ctx.span, kMediaControlTarget,
                       "display request unchanged after the ceiling; not sent",
                       logging::field("width", r.width), logging::field("height", r.height));
        return {};
    }
    VC_TRY_ASSIGN(Bytes message,
                  media_display_configuration(ctx.display.wanted, ctx.framebuffer.first,
                                              ctx.framebuffer.second));
    VC_TRY(append(ctx.staging, message));
    log_display_request(ctx.span, r, "resize");
    // Set once the message is staged, so a failed append does not leave a size marked as asked
    // for. The time set next starts the request's deadline and makes further sizes queue.
    ctx.display.asked = size_of(r);
    s->display_asked_at = ctx.now;
    return {};
}

}  // namespace vnc_engine::session::media_control
