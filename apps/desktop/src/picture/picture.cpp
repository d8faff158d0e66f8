/*
 * Tracks what one remote picture has to show and hands it to a presenter as frame copies. show()
 * binds the framebuffer and installs the wake, take_updates() drains the mailbox into a damage
 * list, render() turns that damage, or decoded media in its place, into a pending copy and emits
 * frame_ready, and take_frame() gives the copy away and clears it. While a framebuffer update is
 * still open, render() holds the signal back until the update ends or a timer fires. A resize goes
 * through rebuild(), which numbers the display anew.
 */
#include "logging/log.hpp"

#include "picture/picture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "picture/gpu.hpp"
#include "picture/media_canvas.hpp"

namespace vellicast::picture {

using framebuffer::Rect;

namespace {

constexpr std::string_view kTarget = "vellicast::picture";

// Display numbers are unique in the process, so that a presenter switched
// to another picture never takes its texture for the new one's.
std::uint64_t next_display() {
    // Relaxed order is enough because only uniqueness counts. Numbering starts at 1, which leaves
    // 0 free for MediaNode to mean that it has no canvas.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Picture::Picture(std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer,
                 std::shared_ptr<framebuffer::SurfaceMailbox> mailbox, QObject* parent)
    : QObject(parent), framebuffer_(std::move(framebuffer)), mailbox_(std::move(mailbox)) {
    // Bounds a hold: if the end of an update does not arrive before the deadline, the pixels
    // gathered so far are shown anyway.
    hold_timer_.setSingleShot(true);
    connect(&hold_timer_, &QTimer::timeout, this, &Picture::release_frame);
}

Picture::~Picture() {
    logging::debug("vellicast::gpu", "picture closed",
                   logging::field("frames_shown", frames_shown_));
    // The mailbox, output and store are shared and can outlive the picture, so whatever was
    // installed in them is taken out again; the output's hook captures `this`. A media canvas
    // exists only if show() found a store, so the store needs no check of its own.
    if (visible_) mailbox_->remove_wake();
    if (gfx_) gfx_->set_submitted_hook(nullptr);
    if (media_canvas_) media_store_->set_sink(nullptr);
}

void Picture::set_gfx(std::shared_ptr<ComposedOutput> output) {
    // Unhooked before the swap, since another holder may keep the old output alive and it would go
    // on signalling through this picture.
    if (gfx_) gfx_->set_submitted_hook(nullptr);
    gfx_ = std::move(output);
    if (gfx_) gfx_->set_submitted_hook([this] { emit frame_ready(); });
    emit display_changed();
}

void Picture::attach_media(std::shared_ptr<media_linux::MediaFrameStore> store) {
    // The converted canvas was fed by the old store, so it is detached and dropped with it. Only
    // show() makes another, so a store attached while the picture is visible gets no converted
    // canvas until the next show().
    if (media_canvas_) {
        media_store_->set_sink(nullptr);
        media_canvas_.reset();
    }
    media_store_ = std::move(store);
}

std::optional<framebuffer::SurfaceSize> Picture::media_canvas() const {
    if (!shown_ || !shown_->media) return std::nullopt;
    return shown_->media->size;
}

runtime::Result<void, std::string> Picture::show(const gpu::Gpu& gpu,
                                                 std::shared_ptr<framebuffer::SurfaceWake> wake) {
    visible_ = true;
    if (media_store_ && gpu.renderer() == gpu_probe::Renderer::Software && !media_canvas_) {
        // Tiles are converted as they are decoded from now on; the canvas
        // hears at once what the store holds.
        media_canvas_ = media::MediaCanvas::create(
            gpu.pixel_allocator(), static_cast<std::uint32_t>(std::max(gpu.max_texture_size(), 0)));
        if (media_canvas_) media_store_->set_sink(media_canvas_);
    }
    if (media_canvas_) media_canvas_->start();
    // Takes what gathered while nobody was draining. The resize and pointer are kept; the damage
    // is not read, because rebuild() starts a new display anyway.
    const framebuffer::PendingSurface pending = drain();
    if (pending.resize) resized_ = pending.resize;
    if (pending.pointer) pointer_ = pending.pointer;
    auto rebuilt = rebuild(gpu);
    // Installed even when rebuild() failed, so that a later resize to a size that fits can still
    // wake the presenter.
    mailbox_->install_wake(std::move(wake));
    return rebuilt;
}

void Picture::release_frame() {
    if (!holding_) return;
    drop_hold();
    emit frame_ready();
}

// Ends the hold without a signal. A caller that still has pixels to show must emit frame_ready
// itself, as release_frame() and render() do.
void Picture::drop_hold() {
    holding_ = false;
    hold_timer_.stop();
}

void Picture::hide() {
    mailbox_->remove_wake();
    // A hidden tab converts nothing; `show` draws the canvas again.
    if (media_canvas_) media_canvas_->stop();
    visible_ = false;
    update_open_ = false;
    drop_hold();
    // The media state goes with the display, so after the next show() a running stream gets a new
    // canvas number. The signal is sent only if there was a display to lose.
    if (shown_) {
        shown_.reset();
        emit display_changed();
    }
}

framebuffer::PendingSurface Picture::drain() {
    return mailbox_->drain();
}

// Reports the weightiest thing the drain brought: a replaced display, then damage, then a pointer
// move. A move that comes with damage is stored and reported as Damage, so callers should read the
// pointer in that case too.
runtime::Result<Update, std::string> Picture::take_updates(const gpu::Gpu& gpu) {
    if (!visible_) return Update::Nothing;
    const framebuffer::PendingSurface pending = drain();
    bool pointer_moved = false;
    if (pending.pointer) {
        pointer_moved = !pointer_ || *pointer_ != *pending.pointer;
        pointer_ = pending.pointer;
    }
    const bool damaged = pending.full || pending.damage_count > 0;
    // An update that finished shows now, even when the next one began
    // before this drain.
    if (damaged || pending.completed) update_open_ = pending.in_progress && !pending.completed;
    // Damage of a generation the display was not made for means the
    // framebuffer was replaced without its resize reaching us; the display
    // would otherwise wait for it forever.
    const bool replaced = damaged && shown_ && pending.generation != shown_->source.generation;
    if (pending.resize || replaced) {
        if (pending.resize) resized_ = pending.resize;
        VC_TRY(rebuild(gpu));
        return Update::Replaced;
    }
    if (!shown_ || !shown_->displayable) return pointer_moved ? Update::Pointer : Update::Nothing;
    // The end of an update whose pixels were all drained before.
    if (!update_open_ && !damaged) release_frame();
    Shown& shown = *shown_;
    // Damage adds up over several drains until render() takes it. When the list refuses a
    // rectangle, the whole display is marked instead, which copies more but loses no pixels; once
    // that is set, single rectangles add nothing.
    if (pending.full) {
        shown.full = true;
        shown.damage.clear();
    } else if (!shown.full) {
        for (const Rect& r : pending.damage_rects()) {
            if (!shown.damage.push(r)) {
                shown.full = true;
                shown.damage.clear();
                break;
            }
        }
    }
    // This also counts damage left by earlier drains, so Damage can be returned for a drain that
    // brought only a pointer move.
    if (shown.full || shown.damage.count() > 0) return Update::Damage;
    return pointer_moved ? Update::Pointer : Update::Nothing;
}

runtime::Result<void, std::string> Picture::rebuild(const gpu::Gpu& gpu) {
    const bool had = shown_.has_value();
    // The media canvas does not depend on the framebuffer's size.
    std::optional<MediaShown> media;
    std::optional<framebuffer::SurfaceSize> failed_canvas;
    // Carried over so that the canvas keeps its number, and so that a canvas size already refused
    // is not tried again after a framebuffer resize.
    if (shown_) {
        media = std::move(shown_->media);
        failed_canvas = shown_->failed_canvas;
    }
    shown_.reset();
    // The new display is drawn at once.
    update_open_ = false;
    drop_hold();
    gpu::Source source = gpu::bind_framebuffer(framebuffer_);
    // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
    // one. With a limit of 4096, a 5000x1000 framebuffer does not fit.
    const auto limit = static_cast<std::uint32_t>(std::max(gpu.max_texture_size(), 0));
    const bool fits = source.width <= limit && source.height <= limit;
    Shown shown;
    shown.size = framebuffer::SurfaceSize{source.width, source.height};
    shown.source = std::move(source);
    shown.display = next_display();
    shown.media = std::move(media);
    shown.failed_canvas = failed_canvas;
    shown.displayable = fits;
    if (shown.media) {
        // The new presenter state has to draw the canvas again.
        shown.media->drawn.reset();
        shown.media->pending.reset();
        // Makes render_canvas() bind and copy the whole converted canvas on its next pass, even if
        // no tile has changed.
        shown.media->rebind = true;
    }
    // Kept even when it does not fit: media can still be shown in its place, and shown_pointer()
    // needs the framebuffer's size to scale from.
    shown_ = std::move(shown);
    if (fits || had) emit display_changed();
    if (!fits) {
        return runtime::Err{fmt::format(
            "the UI toolkit refused the display texture: {}x{} exceeds the largest texture the "
            "device makes ({}x{})",
            shown_->size.width, shown_->size.height, limit, limit)};
    }
    return {};
}

// An empty result means that there is no media and render() goes on with the framebuffer; a value
// ends the pass. `replaced` is set when a canvas is made or when the stream has ended.
std::optional<Frame> Picture::render_media(const gpu::Gpu& gpu, Shown& shown, bool& replaced) {
    if (!media_store_) return std::nullopt;
    std::optional<media_linux::MediaScene> scene = media_store_->scene();
    if (!scene) {
        if (shown.media) {
            // The stream ended: the framebuffer comes back in full.
            shown.media.reset();
            shown.full = true;
            shown.damage.clear();
            replaced = true;
            logging::debug(kTarget, "picture: back to the framebuffer");
        }
        return std::nullopt;
    }
    // Framebuffer damage is not copied while media is shown; the
    // framebuffer is copied in full when it comes back.
    shown.full = false;
    shown.damage.clear();
    const framebuffer::SurfaceSize size{scene->canvas_width, scene->canvas_height};
    if (!shown.media || shown.media->size != size) {
        // A refused size stays quiet here, so its warning is not repeated on each pass while the
        // stream keeps that size.
        if (shown.failed_canvas == size) return Frame::Idle;
        const auto limit = static_cast<std::uint32_t>(std::max(gpu.max_texture_size(), 0));
        if (size.width == 0 || size.height == 0 || size.width > limit || size.height > limit) {
            logging::warn(
                kTarget, fmt::format("the decoded media cannot be shown: a {}x{} media canvas does "
                                     "not fit in one texture",
                                     size.width, size.height));
            shown.failed_canvas = size;
            return Frame::Idle;
        }
        shown.media = MediaShown{};
        // The number comes from the same counter as the displays. MediaNode compares it to tell a
        // new canvas from the one it holds.
        shown.media->canvas = next_display();
        shown.media->size = size;
        shown.failed_canvas.reset();
        logging::debug(kTarget, "picture: decoded media", logging::field("width", size.width),
                       logging::field("height", size.height));
        replaced = true;
    }
    MediaShown& media = *shown.media;
    if (media_canvas_) return render_canvas(media, replaced);
    // A scene already handed over is recognised by its `presented` value. `drawn` is empty for a
    // new canvas and after rebuild(), so the current scene then goes out once more.
    if (media.drawn == scene->presented) return replaced ? Frame::Replaced : Frame::Idle;
    media.drawn = scene->presented;
    // Waits here for take_frame(). A newer scene takes the place of one that was not fetched.
    media.pending = std::move(scene);
    emit frame_ready();
    return replaced ? Frame::Replaced : Frame::Drawn;
}

// The path for the software renderer: the canvas has a mailbox and framebuffer of its own, and its
// damage is gathered for take_frame() much as the remote framebuffer's is, but without a hold.
Frame Picture::render_canvas(MediaShown& media, bool replaced) {
    const framebuffer::PendingSurface pending = media_canvas_->mailbox()->drain();
    const bool damaged = pending.full || pending.damage_count > 0;
    // Damage of another generation than the one bound belongs to a resize
    // that came with it.
    if (media.rebind || pending.resize || !media.pixels.framebuffer ||
        (damaged && pending.generation != media.pixels.generation)) {
        media.pixels = gpu::bind_framebuffer(media_canvas_->framebuffer());
        media.rebind = false;
        // Rectangles gathered for the previous binding say nothing about the new one, so they are
        // dropped and everything is copied.
        media.copy_full = true;
        media.copy.clear();
    } else if (!damaged) {
        // No new tile: nothing to show.
        return replaced ? Frame::Replaced : Frame::Idle;
    } else if (pending.full) {
        media.copy_full = true;
        media.copy.clear();
    } else if (!media.copy_full) {
        for (const Rect& r : pending.damage_rects()) {
            const Rect clipped = gpu::clip(r, media.pixels.width, media.pixels.height);
            if (clipped.is_empty()) continue;
            if (!media.copy.push(clipped)) {
                media.copy_full = true;
                media.copy.clear();
                break;
            }
        }
    }
    emit frame_ready();
    return replaced ? Frame::Replaced : Frame::Drawn;
}

void Picture::refuse_canvas(std::uint64_t canvas) {
    // The number is checked because a refusal can arrive after its canvas was replaced, and must
    // not take down the new one.
    if (!shown_ || !shown_->media || shown_->media->canvas != canvas) return;
    logging::warn(kTarget,
                  fmt::format("the decoded media cannot be shown: the UI toolkit refused the {}x{} "
                              "media texture",
                              shown_->media->size.width, shown_->media->size.height));
    // Remembered so that render_media() does not make a canvas of the same size on the next pass,
    // only to have it refused again.
    shown_->failed_canvas = shown_->media->size;
    shown_->media.reset();
    shown_->full = true;
    emit display_changed();
}

Frame Picture::render(const gpu::Gpu& gpu) {
    if (!shown_) return Frame::Idle;
    Shown& shown = *shown_;
    bool replaced = false;
    if (const auto media = render_media(gpu, shown, replaced)) return *media;
    // Reached with `replaced` set only when the stream has just ended, as the other cases returned
    // above.
    if (replaced) emit display_changed();
    if (!shown.displayable) {
        shown.full = false;
        shown.damage.clear();
        return replaced ? Frame::Replaced : Frame::Idle;
    }
    const bool full = shown.full;
    bool any = false;
    if (full) {
        // A framebuffer with an empty side, such as 0x600, has nothing to copy and counts as
        // undamaged.
        any = shown.size.width > 0 && shown.size.height > 0;
        if (any) {
            shown.copy_full = true;
            shown.copy.clear();
        }
    } else {
        for (const Rect& r : shown.damage.rects()) {
            const Rect clipped = gpu::clip(r, shown.size.width, shown.size.height);
            if (clipped.is_empty()) continue;
            // Set before the check below: a pending full copy already covers this rectangle, but
            // the pass still has new pixels to show.
            any = true;
            if (shown.copy_full) continue;
            // Edges inside the display always fit in 32 bits.
            (void)shown.copy.push(clipped);
        }
    }
    shown.full = false;
    shown.damage.clear();
    if (!any) return replaced ? Frame::Replaced : Frame::Idle;
    // The pixels are already in `copy`, so a hold delays only the signal, and later passes add to
    // the same copy. It ends when take_updates() sees the update finish, when the timer fires, or
    // when take_frame() runs for another reason. A display that was just replaced is not held.
    if (update_open_ && !replaced) {
        // The deadline runs from the first held pass, not the latest.
        if (!holding_) {
            holding_ = true;
            hold_timer_.start(hold_deadline_);
        }
        return Frame::Drawn;
    }
    drop_hold();
    emit frame_ready();
    return replaced ? Frame::Replaced : Frame::Drawn;
}

std::optional<Picture::ShownPointer> Picture::shown_pointer() const {
    if (!pointer_) return std::nullopt;
    // Without media the position is already in shown coordinates. The zero checks also guard the
    // divisions below.
    if (!shown_ || !shown_->media || shown_->size.width == 0 || shown_->size.height == 0) {
        return ShownPointer{*pointer_, 1.0};
    }
    const framebuffer::SurfaceSize from = shown_->size;
    const framebuffer::SurfaceSize to = shown_->media->size;
    auto onto = [](std::uint32_t v, std::uint32_t from_side, std::uint32_t to_side) {
        // The product is taken in 64 bits so that it cannot overflow, and the division rounds
        // down. From 1920x1080 onto a 1280x720 canvas, 960,540 becomes 640,360, with a scale of
        // 1280 / 1920, about 0.67.
        return static_cast<std::uint32_t>(std::uint64_t{v} * to_side / from_side);
    };
    return ShownPointer{framebuffer::PointerPosition{onto(pointer_->x, from.width, to.width),
                                                     onto(pointer_->y, from.height, to.height)},
                        static_cast<double>(to.width) / from.width};
}

std::optional<framebuffer::SurfaceSize> Picture::display_size() const {
    if (!shown_ || !shown_->displayable) return std::nullopt;
    return shown_->size;
}

// Hands each pending copy out once: the lists and flags are cleared here, so a caller that drops
// the frame loses those pixels until they are damaged again.
std::optional<FrameCopy> Picture::take_frame() {
    if (!shown_ || (!shown_->displayable && !shown_->media)) return std::nullopt;
    Shown& shown = *shown_;
    FrameCopy frame;
    frame.display = shown.display;
    frame.source = shown.source;
    frame.full = shown.copy_full;
    if (!frame.full) {
        const auto rects = shown.copy.rects();
        frame.rects.assign(rects.begin(), rects.end());
    }
    // Counts frames that carry framebuffer pixels; one with only media does not add to it.
    if (frame.full || !frame.rects.empty()) ++frames_shown_;
    // A frame drawn for another reason took the held pixels along.
    drop_hold();
    shown.copy_full = false;
    shown.copy.clear();
    if (shown.media) {
        MediaShown& media = *shown.media;
        frame.media = MediaCopy{};
        frame.media->canvas = media.canvas;
        frame.media->width = media.size.width;
        frame.media->height = media.size.height;
        frame.media->scene = std::move(media.pending);
        // An optional that was moved from still holds a value, so without this the next frame
        // would hand over an emptied scene as if it were new.
        media.pending.reset();
        // Filled in only once render_canvas() has bound the converted canvas; until then the frame
        // names the canvas and its size without pixels.
        if (media_canvas_ && media.pixels.framebuffer) {
            frame.media->pixels = media.pixels;
            frame.media->full = media.copy_full;
            if (!media.copy_full) {
                const auto rects = media.copy.rects();
                frame.media->rects.assign(rects.begin(), rects.end());
            }
            media.copy_full = false;
            media.copy.clear();
        }
    }
    return frame;
}

}  // namespace vellicast::picture
