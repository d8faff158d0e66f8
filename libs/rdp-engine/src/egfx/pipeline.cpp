// The Graphics Pipeline's commands against the compositor: the surface and
// cache tables under the memory ceiling, the routing of bitmap data to its
// codec, frames and their acknowledgements.

#include "egfx/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.hpp"

namespace rdp_engine::egfx {

namespace {

constexpr const char* kTarget = "rdp_engine::egfx";
// Capacity that message_ and bgra_ may keep between uses, 4,194,304 bytes. A 1024 × 1024 BGRA
// picture just fits; a larger buffer is given back after use.
constexpr std::size_t kMessageKeep = 4 * 1024 * 1024;
// Limit for each side of the output in ResetGraphics. The product of the sides is tested against
// the memory ceiling as well.
constexpr std::uint32_t kMaxOutputSide = 32766;

using compositor::SurfaceCopy;

// Widened before the multiplication so that callers can go on to multiply by 4 bytes a pixel:
// 65535 × 65535 still fits 32 bits, but four times that does not.
std::uint64_t area(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height;
}

std::string rect_text(const Rect16& r) {
    return fmt::format("{},{}-{},{}", r.left, r.top, r.right, r.bottom);
}

// The rectangle cut to a surface of width × height; empty when nothing
// of it is left.
std::optional<SurfaceRect> clip(const Rect16& r, std::uint16_t width, std::uint16_t height) {
    // Only the right and bottom edges need cutting, as the coordinates are unsigned. On a 100 × 50
    // surface, 90,40-120,60 becomes 90,40-100,50, while 100,0-120,10 ends with left equal to right
    // and yields nothing. A reversed rectangle is caught by the same test.
    const SurfaceRect c{r.left, r.top, std::min(r.right, width), std::min(r.bottom, height)};
    if (c.left >= c.right || c.top >= c.bottom) return std::nullopt;
    return c;
}

PduError compositor_error(const char* context, std::string description,
                          const compositor::CompositorError& e) {
    return PduError{context, std::move(description), e.text()};
}

}  // namespace

// Counts what a codec decodes and writes each piece that lies inside its
// surface.
class GraphicsPipeline::Sink final : public PieceSink {
  public:
    // Keeps references to the compositor and to the surface's table entry, so a sink must not
    // outlive the command it is built for, and surfaces_ must not change meanwhile.
    Sink(Compositor& c, std::uint16_t surface, const SurfaceEntry& entry)
        : c_(c), surface_(surface), entry_(entry) {}
    void piece(SurfaceRect rect, std::span<const std::uint8_t> pixels,
               std::size_t stride) override {
        const std::uint32_t w = rect.width(), h = rect.height();
        // inside comes first because it rules out a height of 0, for which h - 1 would wrap. The
        // last row may end without padding: 10 × 2 pixels at a stride of 64 need 64 + 40 = 104
        // bytes, not 128.
        if (!inside(rect) || stride < std::size_t{w} * 4 ||
            pixels.size() < (std::size_t{h} - 1) * stride + std::size_t{w} * 4) {
            logging::debug(kTarget, "codec piece outside its surface dropped",
                           logging::field("surface", surface_));
            return;
        }
        c_.write_bgra(surface_, rect, pixels, stride);
        pixels_ += area(w, h);
    }
    // A piece outside the surface is lent nothing: it comes to `piece`,
    // which drops it.
    compositor::LentPixels lend(SurfaceRect rect) override {
        // Forgets an earlier loan first, so that a commit after a refused lend finds nothing to
        // commit.
        lent_.reset();
        if (!inside(rect)) return {};
        compositor::LentPixels storage = c_.lend_bgra(surface_, rect);
        // Remembered only when the compositor really lent storage; otherwise the codec falls back
        // to piece, which does its own counting.
        if (storage) lent_ = rect;
        return storage;
    }
    void commit() override {
        // Without an outstanding loan this does nothing, so a repeated commit neither reaches the
        // compositor nor counts the piece twice.
        if (!lent_) return;
        c_.commit_bgra();
        // Lent pixels are counted here and not in lend: a piece that was lent but not finished
        // must not appear in the statistics.
        pixels_ += area(lent_->width(), lent_->height());
        lent_.reset();
    }
    std::uint64_t pixels() const { return pixels_; }

  private:
    // The right and bottom edges are exclusive, so they may equal the surface's size. Empty
    // rectangles are refused too, which piece relies on for its length check.
    bool inside(const SurfaceRect& rect) const {
        return rect.width() != 0 && rect.height() != 0 && rect.right <= entry_.width &&
               rect.bottom <= entry_.height;
    }

    Compositor& c_;
    std::uint16_t surface_;
    const SurfaceEntry& entry_;
    std::uint64_t pixels_ = 0;
    std::optional<SurfaceRect> lent_;
};

// Absent parts get defaults: without codecs the engine's own decoders run on the calling thread,
// and without frames the pipeline makes its own acknowledgement state. That one is built from the
// member compositor_, since the parameter of the same role has been moved from by then. A null
// planar stays null, and planar rectangles are then logged and skipped.
GraphicsPipeline::GraphicsPipeline(std::shared_ptr<CompositorHolder> compositor,
                                   std::shared_ptr<FrameAcknowledgements> frames,
                                   std::unique_ptr<SurfaceCodecs> codecs,
                                   std::optional<std::uint32_t> version_limit,
                                   std::unique_ptr<PlanarCodec> planar)
    : compositor_(std::move(compositor)),
      codecs_(codecs ? std::move(codecs) : decoding_codecs()),
      version_limit_(version_limit),
      planar_(std::move(planar)),
      frames_(frames ? std::move(frames) : std::make_shared<FrameAcknowledgements>(compositor_)) {}

GraphicsPipeline::~GraphicsPipeline() = default;

// Answers the opening of the channel with one message that lists the capability sets. Whether AVC
// is among them depends on the compositor, which is asked under its lock.
std::vector<Bytes> GraphicsPipeline::start(std::uint32_t) {
    {
        std::lock_guard lock(compositor_->mutex);
        // The tests stop before the pointer is used when the compositor is poisoned or gone. The
        // answer is kept because wire_to_surface_1 later accepts AVC only if it was offered here.
        avc_offered_ = !compositor_->poisoned && compositor_->compositor &&
                       compositor_->compositor->supports_avc();
    }
    logging::debug(kTarget,
                   "graphics pipeline channel open; advertising V8 and, with AVC, V8.1 and V10",
                   logging::field("avc", avc_offered_));
    auto caps = [](std::uint32_t version, std::uint32_t flags) {
        CapabilitySet set{version, {}};
        // Writes the flags as four bytes, lowest first: 0x12 becomes 12 00 00 00.
        for (int i = 0; i < 4; ++i) set.data.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
        return set;
    };
    pdu::CapabilitiesAdvertise advertise;
    advertise.caps_sets.push_back(caps(capversion::V8, kCapsFlagSmallCache));
    if (avc_offered_) {
        advertise.caps_sets.push_back(
            caps(capversion::V81, kCapsFlagSmallCache | kCapsFlagAvc420Enabled));
        // No limit counts as V10 and so passes. A lower limit removes just this set; V8 and V8.1
        // are offered regardless of it.
        if (version_limit_.value_or(capversion::V10) >= capversion::V10) {
            advertise.caps_sets.push_back(caps(capversion::V10, 0));
        }
    }
    return {encode_pdu(Pdu{std::move(advertise)})};
}

void GraphicsPipeline::close(std::uint32_t) {
    logging::info(kTarget, "graphics pipeline channel closed");
}

// Handles one channel message: inflates it, then decodes and carries out its commands in order,
// collecting the replies. The first command that fails ends the message. What earlier commands did
// to the surfaces stays, but their replies are not returned, since the caller gets the error
// instead.
runtime::Result<std::vector<Bytes>, PduError> GraphicsPipeline::process(
    std::uint32_t, std::span<const std::uint8_t> payload) {
    message_.clear();
    auto inflated = inflater_.decompress(payload, message_);
    if (!inflated) {
        return runtime::Err{
            PduError{"egfx", "the message did not decompress", inflated.error().text()}};
    }
    // Recording is optional and must not disturb the session: after the first record that fails,
    // the dump is dropped and the message is processed as usual.
    if (dump_ && !dump_->record(message_)) dump_.reset();

    std::vector<Bytes> responses;
    runtime::Result<void, PduError> outcome{runtime::OkVoid{}};
    {
        // Held for the whole message, decoding included. FrameAcknowledgements::end_frame counts
        // on its caller having this lock, so it cannot be released between commands without
        // changing that contract.
        std::unique_lock lock(compositor_->mutex);
        if (compositor_->poisoned || !compositor_->compositor) {
            return runtime::Err{PduError{"egfx", "the compositor lock is poisoned", std::nullopt}};
        }
        Compositor& c = *compositor_->compositor;
        // A view into message_, which therefore must not be changed until the loop is done.
        std::span<const std::uint8_t> rest(message_);
        try {
            while (!rest.empty()) {
                auto pdu = decode_pdu(rest);
                if (!pdu) {
                    // A confirmation the client cannot read changes nothing:
                    // it is skipped when its frame is sound.
                    if (rest.size() >= 8 && (rest[0] | rest[1] << 8) == cmd::CapabilitiesConfirm) {
                        // The length is read lowest byte first, so 10 00 00 00 means 16. The top
                        // byte is widened before its shift because a value of 0x80 or more would
                        // not fit a signed int. The skip relies on rest still standing at the
                        // start of the command after the failed decode.
                        const std::size_t length = static_cast<std::size_t>(
                            rest[4] | rest[5] << 8 | rest[6] << 16 | std::uint32_t{rest[7]} << 24);
                        // The lower bound guarantees progress: a length of 0 would read the same
                        // command for ever. The upper bound keeps subspan within the message.
                        if (length >= 8 && length <= rest.size()) {
                            logging::warn(kTarget,
                                          "the host's capability confirmation did not parse",
                                          logging::field("error", pdu.error().text()));
                            rest = rest.subspan(length);
                            continue;
                        }
                    }
                    outcome = runtime::Err{std::move(pdu).error()};
                    break;
                }
                // Only EndFrame and ResetGraphics can fail here. Trouble with other commands is
                // logged inside their handlers and the loop goes on.
                outcome = handle(*pdu, c, responses);
                if (!outcome) break;
            }
        } catch (...) {
            // A compositor or codec call that failed abnormally leaves the
            // compositor in a state nobody knows.
            compositor_->poisoned = true;
            // The exception stops here and becomes an ordinary error. The poisoned flag lives in
            // the shared holder and is set while the lock is still held, so the next process,
            // start or frame retry that takes the lock sees it and keeps away from the compositor.
            outcome =
                runtime::Err{PduError{"egfx", "the compositor lock is poisoned", std::nullopt}};
        }
    }
    {
        // Handlers count into drawn_ without this mutex, and the sums are published once per
        // message. This runs for a failed message too, because what was drawn before the failure
        // is on the surfaces.
        std::lock_guard lock(tally_mutex_);
        tallies_.rectangles += drawn_.rectangles;
        tallies_.pixels += drawn_.pixels;
        tallies_.codecs.add(drawn_.codecs);
        // Replaced only when this message reset the output; otherwise a size not yet collected by
        // take_tallies would be lost.
        if (drawn_.output_size) tallies_.output_size = drawn_.output_size;
    }
    drawn_ = Tallies{};
    // One huge message must not hold its memory for the rest of the connection. The buffer is
    // freed and set up again at the usual size, so that ordinary messages need not grow it anew.
    if (message_.capacity() > kMessageKeep) {
        message_.clear();
        message_.shrink_to_fit();
        message_.reserve(kMessageKeep);
    }
    if (!outcome) return runtime::Err{std::move(outcome).error()};
    return responses;
}

// Hands over the counts since the last call and starts again from zero, in one step under the
// mutex, so that no message is counted twice or missed.
Tallies GraphicsPipeline::take_tallies() {
    std::lock_guard lock(tally_mutex_);
    Tallies t = std::move(tallies_);
    tallies_ = Tallies{};
    return t;
}

bool GraphicsPipeline::holds_frames() const {
    return frames_->holding();
}

// Tries again to end the newest held frame and encodes the acknowledgements this frees. The retry
// takes the compositor's lock itself, so the caller must not hold it.
runtime::Result<std::vector<Bytes>, PduError> GraphicsPipeline::retry_held_frames() {
    auto acks = frames_->retry();
    if (!acks)
        return runtime::Err{
            compositor_error("EndFrame", "the compositor refused the frame", acks.error())};
    std::vector<Bytes> out;
    // An empty list means that nothing was held or that the backlog persists. Once frames are
    // released the note is cleared, so that a later backlog is logged again.
    if (!acks->empty()) {
        logging::debug(kTarget, "held frame acknowledgements released",
                       logging::field("frames", acks->size()));
        backlog_noted_ = false;
    }
    acknowledge(*acks, out);
    return out;
}

// Looks up the surface for a drawing command, or returns null after logging. A refused surface
// stays in the table but counts as unknown here, since the compositor has no such surface. The
// pointer is good only while surfaces_ is left unchanged.
const SurfaceEntry* GraphicsPipeline::usable_entry(std::uint16_t surface,
                                                   const char* command) const {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end() || it->second.refused) {
        logging::debug(kTarget, "command on an unknown surface", logging::field("id", surface),
                       logging::field("command", command));
        return nullptr;
    }
    return &it->second;
}

// A picture as large as its surface is not kept for the rest of the
// connection once the compositor has it.
void GraphicsPipeline::release_picture() {
    // Smaller buffers stay for the next picture. A 1920 × 1080 picture takes 8,294,400 bytes,
    // above the 4 MiB kept, so its buffer is freed.
    if (bgra_.capacity() > kMessageKeep) {
        bgra_.clear();
        bgra_.shrink_to_fit();
    }
}

// Limited to what is counted, because the unsigned total would otherwise wrap to a huge value and
// every later allocation would be refused.
void GraphicsPipeline::release(std::uint64_t bytes) {
    allocated_ -= std::min(allocated_, bytes);
}

// Adds to the message's own counts, which process publishes when the message ends; no lock is
// needed for that reason.
void GraphicsPipeline::tally(stats::Codec codec, std::uint64_t rectangles, std::uint64_t pixels) {
    drawn_.rectangles += rectangles;
    drawn_.pixels += pixels;
    drawn_.codecs.add(codec, pixels);
}

// Passes one decoded command to its handler. The compositor's lock must be held. The out list
// receives replies from EndFrame alone; the other commands are not answered.
runtime::Result<void, PduError> GraphicsPipeline::handle(const Pdu& pdu, Compositor& c,
                                                         std::vector<Bytes>& out) {
    if (const auto* p = std::get_if<pdu::WireToSurface1>(&pdu)) {
        wire_to_surface_1(*p, c);
    } else if (const auto* p = std::get_if<pdu::WireToSurface2>(&pdu)) {
        wire_to_surface_2(*p, c);
    } else if (const auto* p = std::get_if<pdu::SolidFill>(&pdu)) {
        solid_fill(*p, c);
    } else if (const auto* p = std::get_if<pdu::SurfaceToSurface>(&pdu)) {
        surface_to_surface(*p, c);
    } else if (const auto* p = std::get_if<pdu::SurfaceToCache>(&pdu)) {
        surface_to_cache(*p, c);
    } else if (const auto* p = std::get_if<pdu::CacheToSurface>(&pdu)) {
        cache_to_surface(*p, c);
    } else if (const auto* p = std::get_if<pdu::EvictCacheEntry>(&pdu)) {
        evict_cache_entry(*p, c);
    } else if (const auto* p = std::get_if<pdu::CreateSurface>(&pdu)) {
        create_surface(*p, c);
    } else if (const auto* p = std::get_if<pdu::DeleteSurface>(&pdu)) {
        // The check serves the log message; remove_surface copes with unknown ids itself. A
        // refused surface is still in the table and is removed like the others.
        if (!surfaces_.count(p->surface_id)) {
            logging::debug(kTarget, "DeleteSurface for an unknown surface",
                           logging::field("id", p->surface_id));
        } else {
            remove_surface(p->surface_id, c);
        }
    } else if (const auto* p = std::get_if<pdu::StartFrame>(&pdu)) {
        logging::trace(kTarget, "start frame", logging::field("frame", p->frame_id));
        // Opens the codecs' frame; end_frame closes it before the compositor is told that the
        // frame is over.
        codecs_->begin_frame();
    } else if (const auto* p = std::get_if<pdu::EndFrame>(&pdu)) {
        return end_frame(*p, c, out);
    } else if (const auto* p = std::get_if<pdu::ResetGraphics>(&pdu)) {
        return reset_graphics(*p, c);
    } else if (const auto* p = std::get_if<pdu::MapSurfaceToOutput>(&pdu)) {
        if (usable_entry(p->surface_id, "MapSurfaceToOutput")) {
            c.map_to_output(p->surface_id, p->output_origin_x, p->output_origin_y);
        }
    } else if (const auto* p = std::get_if<pdu::MapSurfaceToScaledOutput>(&pdu)) {
        // Logged once per pipeline, as the host may map surfaces often.
        if (!scaled_warned_) {
            scaled_warned_ = true;
            logging::warn(kTarget, "the host mapped a surface with scaling, which was not offered");
        }
        // Just the origin is passed on, so the surface is placed there exactly as
        // MapSurfaceToOutput would place it.
        if (usable_entry(p->surface_id, "MapSurfaceToScaledOutput")) {
            c.map_to_output(p->surface_id, p->output_origin_x, p->output_origin_y);
        }
    } else if (const auto* p = std::get_if<pdu::DeleteEncodingContext>(&pdu)) {
        logging::trace(kTarget, "encoding context deleted",
                       logging::field("surface", p->surface_id),
                       logging::field("context", p->codec_context_id));
    } else if (const auto* p = std::get_if<pdu::CapabilitiesConfirm>(&pdu)) {
        capabilities_confirm(*p);
    } else {
        logging::debug(kTarget, "graphics pipeline PDU ignored",
                       logging::field("pdu", pdu_name(cmd_id(pdu))));
    }
    return {};
}

// Takes a surface out of the table, the codecs and the compositor and gives back its share of the
// memory ceiling. An unknown id is ignored, which lets create_surface call this without asking
// first.
void GraphicsPipeline::remove_surface(std::uint16_t surface, Compositor& c) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    // A copy, because erasing the entry ends the life of what the iterator points to, and the size
    // is needed afterwards.
    const SurfaceEntry entry = it->second;
    surfaces_.erase(it);
    codecs_->forget_surface(surface);
    // A refused surface was not charged and does not exist in the compositor, so there is nothing
    // to give back or delete.
    if (!entry.refused) {
        release(area(entry.width, entry.height) * 4);
        c.delete_surface(surface);
    }
}

void GraphicsPipeline::create_surface(const pdu::CreateSurface& p, Compositor& c) {
    // Tested before the old surface is removed: an empty size leaves an existing surface with the
    // same id as it was.
    if (p.width == 0 || p.height == 0) {
        logging::warn(kTarget, "CreateSurface with an empty size ignored",
                      logging::field("id", p.surface_id), logging::field("width", p.width),
                      logging::field("height", p.height));
        return;
    }
    // A reused id replaces its surface. Removing the old one first also frees its bytes, so that
    // they do not count against the new size.
    remove_surface(p.surface_id, c);
    const std::uint64_t bytes = area(p.width, p.height) * 4;
    bool refused = true;
    // The bytes are charged before the compositor is asked and given back if it refuses. A 1920 ×
    // 1080 surface costs 8,294,400 bytes. Cached tiles draw on the same total.
    if (allocated_ + bytes <= kMemoryCeiling) {
        allocated_ += bytes;
        auto created = c.create_surface(p.surface_id, p.width, p.height);
        if (created) {
            refused = false;
        } else {
            release(bytes);
            logging::warn(kTarget, "surface refused by the compositor",
                          logging::field("id", p.surface_id), logging::field("width", p.width),
                          logging::field("height", p.height),
                          logging::field("error", created.error().debug_text()));
        }
    } else {
        logging::warn(kTarget, "surface refused: the session's memory ceiling",
                      logging::field("id", p.surface_id), logging::field("width", p.width),
                      logging::field("height", p.height), logging::field("allocated", allocated_));
    }
    logging::debug(kTarget, "surface", logging::field("id", p.surface_id),
                   logging::field("width", p.width), logging::field("height", p.height),
                   logging::field("refused", refused));
    // Refused surfaces are entered too. The flag makes usable_entry turn away later commands for
    // them and tells remove_surface that no memory was charged.
    surfaces_[p.surface_id] = SurfaceEntry{p.width, p.height, refused};
}

runtime::Result<void, PduError> GraphicsPipeline::reset_graphics(const pdu::ResetGraphics& p,
                                                                 Compositor& c) {
    // Checked before anything is torn down, so a size that is refused leaves the surfaces in
    // place. Both tests are needed: each side can be within its limit while the picture as a whole
    // exceeds the ceiling.
    if (p.width < 1 || p.width > kMaxOutputSide || p.height < 1 || p.height > kMaxOutputSide ||
        area(p.width, p.height) * 4 > kMemoryCeiling) {
        return runtime::Err{PduError{
            "ResetGraphics", "the output size is outside what this client holds", std::nullopt}};
    }
    // Surfaces do not survive a reset: their bytes are given back and the codecs drop what they
    // keep for them. The compositor is not told surface by surface, as c.reset follows. Cache
    // tiles are left in cache_ and stay charged.
    for (const auto& [id, entry] : surfaces_) {
        if (!entry.refused) release(area(entry.width, entry.height) * 4);
        codecs_->forget_surface(id);
    }
    surfaces_.clear();
    auto reset = c.reset(p.width, p.height);
    if (!reset) {
        return runtime::Err{
            compositor_error("ResetGraphics", "the compositor refused the output", reset.error())};
    }
    logging::info(kTarget, "graphics pipeline output", logging::field("width", p.width),
                  logging::field("height", p.height));
    drawn_.output_size = std::pair{p.width, p.height};
    return {};
}

// Encodes the records in the order given, which is the order in which the frames ended.
void GraphicsPipeline::acknowledge(const Acknowledgements& acks, std::vector<Bytes>& out) {
    for (const auto& a : acks) {
        out.push_back(
            encode_pdu(Pdu{pdu::FrameAcknowledge{a.queue_depth, a.frame_id, a.frames_decoded}}));
    }
}

// Closes a frame in the codecs and the compositor, then either sends the acknowledgements that are
// due or leaves them held. A backlog is not an error here.
runtime::Result<void, PduError> GraphicsPipeline::end_frame(const pdu::EndFrame& p, Compositor& c,
                                                            std::vector<Bytes>& out) {
    codecs_->end_frame();
    // Counted before the call, so the first frame is acknowledged with a decoded count of 1. Held
    // frames keep the count they had at their own end.
    ++frames_decoded_;
    auto acks = frames_->end_frame(c, p.frame_id, frames_decoded_);
    if (!acks) {
        return runtime::Err{
            compositor_error("EndFrame", "the compositor refused the frame", acks.error())};
    }
    // A successful end of frame yields at least this frame's acknowledgement, so an empty list can
    // only mean a backlog.
    if (acks->empty()) {
        // The surfaces keep the frame's work and a later end of frame
        // shows it; only the acknowledgement waits, which also slows the
        // host down until the shell draws again.
        if (!backlog_noted_) {
            backlog_noted_ = true;
            logging::warn(kTarget, "frame acknowledgement held: the compositor has a backlog",
                          logging::field("frame", p.frame_id));
        }
        return {};
    }
    logging::trace(kTarget, "end frame", logging::field("frame", p.frame_id));
    // The backlog is over; the next one gets its own warning.
    backlog_noted_ = false;
    acknowledge(*acks, out);
    return {};
}

// Fills the parts of the rectangles that lie on the surface, in one compositor call.
void GraphicsPipeline::solid_fill(const pdu::SolidFill& p, Compositor& c) {
    const SurfaceEntry* s = usable_entry(p.surface_id, "SolidFill");
    if (!s) return;
    // rects_ is a member so that its storage is reused from command to command. Other handlers
    // fill it as well, so each use has to start by clearing it.
    rects_.clear();
    for (const auto& r : p.fill_rects) {
        if (auto clipped = clip(r, s->width, s->height)) rects_.push_back(*clipped);
    }
    if (rects_.empty()) return;
    // Packs the colour with red above green above blue and full alpha: r 0x12, g 0x34, b 0x56
    // gives 0xFF123456. Alpha is fixed because the surface is to stay opaque whatever the command
    // carries.
    const std::uint32_t color = 0xFF000000u | std::uint32_t{p.fill_pixel.r} << 16 |
                                std::uint32_t{p.fill_pixel.g} << 8 | p.fill_pixel.b;
    c.solid_fill(p.surface_id, color, rects_);
}

// Copies one source rectangle to several points. The source is cut to its surface once, then each
// copy is cut again to the room left at its point.
void GraphicsPipeline::surface_to_surface(const pdu::SurfaceToSurface& p, Compositor& c) {
    const SurfaceEntry* src = usable_entry(p.surface_id_src, "SurfaceToSurface");
    if (!src) return;
    const auto source = clip(p.rect_src, src->width, src->height);
    if (!source) return;
    const SurfaceEntry* dst = usable_entry(p.surface_id_dest, "SurfaceToSurface");
    if (!dst) return;
    copies_.clear();
    for (const auto& pt : p.dest_pts) {
        // Points on or past the far edge are left out first, so that the subtractions below stay
        // positive.
        if (pt.x >= dst->width || pt.y >= dst->height) continue;
        const auto w =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(source->width(), dst->width - pt.x));
        const auto h = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(source->height(), dst->height - pt.y));
        if (w == 0 || h == 0) continue;
        // Cutting keeps the top left corner and shortens the right and bottom. A source 10 wide
        // starting at 90, copied to x = 95 of a surface 100 wide, becomes the columns 90 to 95.
        copies_.push_back(SurfaceCopy{
            SurfaceRect{source->left, source->top, static_cast<std::uint16_t>(source->left + w),
                        static_cast<std::uint16_t>(source->top + h)},
            pt.x, pt.y});
    }
    if (!copies_.empty()) c.surface_to_surface(p.surface_id_src, p.surface_id_dest, copies_);
}

// Stores part of a surface in a cache slot and charges its size. A rectangle with nothing on the
// surface returns early and leaves the slot's present tile alone.
void GraphicsPipeline::surface_to_cache(const pdu::SurfaceToCache& p, Compositor& c) {
    const SurfaceEntry* s = usable_entry(p.surface_id, "SurfaceToCache");
    if (!s) return;
    const auto rect = clip(p.rect_src, s->width, s->height);
    if (!rect) return;
    // The slot's old tile is given back before the ceiling is tested, so replacing a tile by one
    // of the same size cannot fail for lack of room.
    if (const auto it = cache_.find(p.cache_slot); it != cache_.end()) {
        release(area(it->second.width, it->second.height) * 4);
        cache_.erase(it);
    }
    const std::uint64_t bytes = area(rect->width(), rect->height()) * 4;
    if (allocated_ + bytes <= kMemoryCeiling) {
        allocated_ += bytes;
        c.surface_to_cache(p.surface_id, *rect, p.cache_slot);
        // The size after cutting is recorded, because cache_to_surface limits its copies by it and
        // the same number of bytes must be given back on eviction.
        cache_[p.cache_slot] = CacheEntry{static_cast<std::uint16_t>(rect->width()),
                                          static_cast<std::uint16_t>(rect->height())};
    } else {
        logging::warn(kTarget, "cache tile refused: the session's memory ceiling",
                      logging::field("slot", p.cache_slot), logging::field("bytes", bytes),
                      logging::field("allocated", allocated_));
        // The old tile has already left cache_, so the compositor must drop it as well; otherwise
        // it would hold memory that is no longer counted.
        c.evict_cache_entry(p.cache_slot);
    }
}

// Draws a cached tile at several points. The size comes from cache_, so a slot missing there is
// not asked of the compositor.
void GraphicsPipeline::cache_to_surface(const pdu::CacheToSurface& p, Compositor& c) {
    const auto tile = cache_.find(p.cache_slot);
    if (tile == cache_.end()) {
        logging::debug(kTarget, "CacheToSurface from an empty slot",
                       logging::field("slot", p.cache_slot));
        return;
    }
    const SurfaceEntry* s = usable_entry(p.surface_id, "CacheToSurface");
    if (!s) return;
    copies_.clear();
    for (const auto& pt : p.dest_pts) {
        if (pt.x >= s->width || pt.y >= s->height) continue;
        const auto w = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(tile->second.width, s->width - pt.x));
        const auto h = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(tile->second.height, s->height - pt.y));
        if (w == 0 || h == 0) continue;
        // Tiles have their own coordinates starting at 0,0. A 64 × 64 tile placed at x = 1900 on a
        // surface 1920 wide is copied with its first 20 columns.
        copies_.push_back(SurfaceCopy{SurfaceRect{0, 0, w, h}, pt.x, pt.y});
    }
    if (!copies_.empty()) c.cache_to_surface(p.cache_slot, p.surface_id, copies_);
}

// Gives back the tile's bytes if the slot is in the table, and passes the eviction on in either
// case.
void GraphicsPipeline::evict_cache_entry(const pdu::EvictCacheEntry& p, Compositor& c) {
    if (const auto it = cache_.find(p.cache_slot); it != cache_.end()) {
        release(area(it->second.width, it->second.height) * 4);
        cache_.erase(it);
    }
    c.evict_cache_entry(p.cache_slot);
}

// Checks the destination, then sends the bitmap data to the decoder its codec id names. Data that
// does not decode is logged and dropped, so one bad rectangle does not end the session.
void GraphicsPipeline::wire_to_surface_1(const pdu::WireToSurface1& p, Compositor& c) {
    const SurfaceEntry* s = usable_entry(p.surface_id, "WireToSurface1");
    if (!s) return;
    const Rect16& r = p.dest_rect;
    // Fills are cut to the surface, but this rectangle is refused as a whole: its pixel data is
    // laid out for the full size. Right and bottom may equal the surface's size.
    if (r.right < r.left || r.bottom < r.top || r.right > s->width || r.bottom > s->height) {
        logging::warn(kTarget, "WireToSurface1 rectangle outside its surface",
                      logging::field("id", p.surface_id), logging::field("rect", rect_text(r)),
                      logging::field("width", s->width), logging::field("height", s->height));
        return;
    }
    if (r.left == r.right || r.top == r.bottom) return;
    const SurfaceRect dest{r.left, r.top, r.right, r.bottom};
    const std::uint32_t w = dest.width(), h = dest.height();
    const std::uint64_t pixels = area(w, h);

    switch (p.codec_id) {
        case codec::Uncompressed: {
            const std::uint64_t need = pixels * 4;
            // Rows are packed without padding, so 10 × 4 pixels need 160 bytes. Surplus bytes are
            // tolerated and cut off by first below.
            if (p.bitmap_data.size() < need) {
                logging::warn(kTarget, "uncompressed rectangle shorter than its size",
                              logging::field("have", p.bitmap_data.size()),
                              logging::field("need", need));
                return;
            }
            c.write_bgra(p.surface_id, dest, p.bitmap_data.first(need), std::size_t{w} * 4);
            tally(stats::Codec::Uncompressed, 1, pixels);
            return;
        }
        case codec::Planar: {
            if (!planar_) {
                logging::warn(kTarget, "planar rectangle not decoded",
                              logging::field("error", "no planar decoder"));
                return;
            }
            // Decoded where the compositor keeps the pixels when it lends
            // them; a stream that does not decode leaves the surface alone.
            const compositor::LentPixels lent = c.lend_bgra(p.surface_id, dest);
            // A loan that does not fit the rectangle is passed over like no loan at all, and the
            // picture is decoded into bgra_ and copied.
            const bool into_lent = lent.fits(w, h);
            if (!into_lent) bgra_.resize(pixels * 4);
            if (!planar_->decode(
                    p.bitmap_data, w, h,
                    into_lent ? lent : compositor::LentPixels{bgra_, std::size_t{w} * 4})) {
                logging::warn(kTarget, "planar rectangle not decoded",
                              logging::field("error", "the planar stream did not decode"));
                release_picture();
                return;
            }
            // Committed only after the whole stream has decoded, because a failing decoder may
            // already have written part of the picture.
            if (into_lent) {
                c.commit_bgra();
            } else {
                c.write_bgra(p.surface_id, dest, bgra_, std::size_t{w} * 4);
            }
            tally(stats::Codec::Planar, 1, pixels);
            release_picture();
            return;
        }
        case codec::CaVideo: {
            // The sink writes pieces as they are decoded. If the codec then reports an error, the
            // pieces already delivered stay on the surface but are not tallied.
            Sink sink(c, p.surface_id, *s);
            auto pieces = codecs_->remotefx(p.bitmap_data, dest, s->width, s->height, sink);
            if (!pieces) {
                logging::warn(kTarget, "RemoteFX rectangle not decoded",
                              logging::field("error", pieces.error()));
                return;
            }
            // The pixel count comes from the sink, which leaves out the pieces it dropped, and not
            // from the destination rectangle.
            tally(stats::Codec::RemoteFx, *pieces, sink.pixels());
            return;
        }
        case codec::ClearCodec: {
            bgra_.clear();
            auto decoded = codecs_->clearcodec(p.bitmap_data, w, h, bgra_);
            if (!decoded) {
                logging::warn(kTarget, "ClearCodec rectangle not decoded",
                              logging::field("error", decoded.error()));
                release_picture();
                return;
            }
            // Tested because write_bgra is told to expect full rows for the whole rectangle,
            // whatever length the decoder produced.
            if (bgra_.size() < pixels * 4) {
                logging::warn(kTarget, "ClearCodec decoded fewer pixels than its rectangle",
                              logging::field("have", bgra_.size()),
                              logging::field("need", pixels * 4));
                return;
            }
            c.write_bgra(p.surface_id, dest, bgra_, std::size_t{w} * 4);
            tally(stats::Codec::ClearCodec, 1, pixels);
            release_picture();
            return;
        }
        case codec::Avc420:
        case codec::Avc444:
            // The answer given in start decides, not the codec id alone. The flag avc_warned_ is
            // shared with the AVC444v2 case, so a pipeline logs at most one such warning.
            if (avc_offered_) {
                write_avc(p, *s, c);
            } else if (!avc_warned_) {
                avc_warned_ = true;
                logging::warn(kTarget, "the host sent AVC, which was not offered",
                              logging::field("codec", p.codec_id));
            }
            return;
        case codec::Avc444v2:
            // Offering AVC is not enough here: the host must also have confirmed V10 or later.
            // Until a known version is confirmed the value counts as 0 and the data is skipped.
            if (avc_offered_ && confirmed_version_.value_or(0) >= capversion::V10) {
                write_avc(p, *s, c);
            } else if (!avc_warned_) {
                avc_warned_ = true;
                logging::warn(kTarget,
                              "the host sent AVC444v2, which needs V10 and was not offered");
            }
            return;
        case codec::Alpha:
            if (!alpha_noted_) {
                alpha_noted_ = true;
                logging::debug(kTarget, "alpha codec rectangles are ignored");
            }
            return;
        default:
            logging::debug(kTarget, "WireToSurface1 with a codec this client does not know",
                           logging::field("codec", p.codec_id));
            return;
    }
}

// Turns one AVC rectangle into an update with a luma view, a chroma view or both, and hands it to
// the compositor for decoding. The areas drawn are the regions in the stream, cut to the surface.
void GraphicsPipeline::write_avc(const pdu::WireToSurface1& p, const SurfaceEntry& s,
                                 Compositor& c) {
    const bool is420 = p.codec_id == codec::Avc420;
    // Both lists are cleared even when one stays unused, since the tally at the end walks both and
    // would count leftovers from an earlier command.
    rects_.clear();
    chroma_rects_.clear();
    auto regions = [&](const Avc420Stream& stream, std::vector<SurfaceRect>& into) {
        for (const auto& r : stream.regions) {
            if (auto clipped = clip(r, s.width, s.height)) into.push_back(*clipped);
        }
    };
    auto view = [](const std::vector<SurfaceRect>& rects, const Avc420Stream& stream) {
        return compositor::AvcView{rects, {stream.bitstream.begin(), stream.bitstream.end()}};
    };
    compositor::AvcUpdate update;
    if (is420) {
        auto stream = parse_avc420(p.bitmap_data);
        if (!stream) {
            logging::warn(kTarget, "AVC420 stream not parsed",
                          logging::field("error", stream.error()));
            return;
        }
        regions(*stream, rects_);
        update.luma = view(rects_, *stream);
    } else {
        if (p.codec_id == codec::Avc444v2) update.layout = compositor::ChromaLayout::Avc444v2;
        auto stream = parse_avc444(p.bitmap_data);
        if (!stream) {
            logging::warn(kTarget, "AVC444 stream not parsed",
                          logging::field("error", stream.error()));
            return;
        }
        // With lc at 2 the first stream is the chroma part and there is no luma. Otherwise the
        // first stream is luma and the second, when present, is chroma.
        if (stream->lc == 2) {
            regions(stream->first, chroma_rects_);
            update.chroma = view(chroma_rects_, stream->first);
        } else {
            regions(stream->first, rects_);
            update.luma = view(rects_, stream->first);
            if (stream->second) {
                regions(*stream->second, chroma_rects_);
                update.chroma = view(chroma_rects_, *stream->second);
            }
        }
    }
    auto written = c.write_avc(p.surface_id, update);
    if (!written) {
        logging::warn(kTarget, "AVC rectangle not decoded",
                      logging::field("error", written.error().debug_text()),
                      logging::field("codec", p.codec_id));
        return;
    }
    ++avc_writes_;
    // True when the count is a power of two, so the log shows writes 1, 2, 4, 8 and so on: 1000
    // writes leave ten lines.
    if (std::has_single_bit(avc_writes_)) {
        logging::debug(
            kTarget, "AVC rectangle decoded", logging::field("codec", p.codec_id),
            logging::field("luma", update.luma ? update.luma->bitstream.size() : 0),
            logging::field("chroma", update.chroma ? update.chroma->bitstream.size() : 0),
            logging::field("luma_regions", rects_.size()),
            logging::field("chroma_regions", chroma_rects_.size()),
            logging::field("total", avc_writes_));
    }
    const stats::Codec codec = is420 ? stats::Codec::Avc420 : stats::Codec::Avc444;
    // Luma and chroma regions are counted separately. A 100 × 100 region present in both adds 2
    // rectangles and 20,000 pixels.
    for (const auto* list : {&rects_, &chroma_rects_}) {
        for (const auto& r : *list) tally(codec, 1, area(r.width(), r.height()));
    }
}

// This command has no destination rectangle: the codec places its own tiles. It gets the surface
// id as well, because progressive tiles are refined over several messages and kept per surface.
void GraphicsPipeline::wire_to_surface_2(const pdu::WireToSurface2& p, Compositor& c) {
    const SurfaceEntry* s = usable_entry(p.surface_id, "WireToSurface2");
    if (!s) return;
    if (p.codec_id != codec::CaProgressive) {
        logging::debug(kTarget, "WireToSurface2 with a codec this client does not know",
                       logging::field("codec", p.codec_id));
        return;
    }
    Sink sink(c, p.surface_id, *s);
    auto pieces = codecs_->progressive(p.surface_id, p.bitmap_data, s->width, s->height, sink);
    if (!pieces) {
        logging::warn(kTarget, "progressive bitmap not decoded",
                      logging::field("error", pieces.error()));
        return;
    }
    tally(stats::Codec::Progressive, *pieces, sink.pixels());
}

// Records the version the host chose. An unknown version is logged and leaves the earlier value,
// so it cannot unlock AVC444v2.
void GraphicsPipeline::capabilities_confirm(const pdu::CapabilitiesConfirm& p) {
    const char* version = capability_version_name(p.caps_set.version);
    if (!version) {
        logging::warn(kTarget, "the host confirmed an unknown graphics pipeline version",
                      logging::field("version", p.caps_set.version));
        return;
    }
    confirmed_version_ = p.caps_set.version;
    // Absent flags are shown as 0. The format pads to ten characters with the prefix, so 2 appears
    // as 0x00000002.
    logging::info(kTarget, "graphics pipeline capabilities",
                  logging::field("set", fmt::format("{} flags {:#010x}", version,
                                                    p.caps_set.flags().value_or(0))));
}

}  // namespace rdp_engine::egfx
