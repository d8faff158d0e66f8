// A session tab's presentation of the remote screen.
//
// The engine publishes damage, size and pointer changes into the session's
// mailbox and wakes the UI thread (at most once per drain). There the owner
// of the picture (the App) drives it:
//
//     show(gpu, wake)     when the tab becomes the selected one;
//     take_updates(gpu)   after each wake: drains the mailbox and answers
//                         Nothing, Pointer (only the remote pointer moved),
//                         Damage, or Replaced (a new display texture: the
//                         framebuffer changed size);
//     render(gpu)         after Damage or Replaced: hands the damaged
//                         rectangles to the presenter and signals
//                         `frame_ready`; answers Idle or Drawn;
//     hide()              when the tab loses the selection.
//
// The presenter is a `RemotePicture` item (picture_item.hpp) whose
// `picture` property is set to this object: at its next frame it copies the
// rectangles out of the framebuffer under the read lock and uploads them
// into its display texture. Everything here runs on the UI thread.
//
// Damage of an update the engine has not finished is handed over but not
// signalled: `frame_ready` waits for the update's end, or for the hold
// deadline, so that a slow update still shows its progress. One window frame
// per update, not one per decoding pass: on a software renderer each frame
// composes the whole window.
//
// A High Performance tab also has the store its media decoder presents
// into (`attach_media`). While the store has a canvas, `render` takes its
// scene and the presenter draws the decoded tiles instead of the
// framebuffer; when the stream ends the framebuffer comes back in full.
// With the software renderer the tiles are converted where they are
// decoded, into a framebuffer of the canvas's own (media_canvas.hpp), and
// the presenter repaints the bands that changed from it.
//
// Typical use by the App, for a tab with the engine's SessionSurface
// `surface`:
//
//     auto picture = std::make_unique<Picture>(surface.framebuffer, surface.mailbox);
//     picture->show(gpu, wake_that_posts_the_tab_id);   // on selection
//     // posted wake: picture->take_updates(gpu), then picture->render(gpu)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "media_linux/frame_store.hpp"
#include "picture/composed_output.hpp"
#include "picture/framebuffer_copy.hpp"
#include "runtime/result.hpp"

namespace vellicast::gpu {
class Gpu;
}
namespace vellicast::media {
class MediaCanvas;
}

namespace vellicast::picture {

// What taking the mailbox's updates found.
enum class Update : std::uint8_t {
    Nothing = 0,
    Pointer = 1,   // only the remote pointer moved
    Damage = 2,    // pixels to copy
    Replaced = 3,  // a new display texture was made
};

// What rendering did.
enum class Frame : std::uint8_t {
    Idle,      // nothing to draw
    Drawn,     // the shown picture changes at the next frame; a redraw suffices
    Replaced,  // the picture to show is a different one
};

// The decoded media the presenter shows instead of the framebuffer.
struct MediaCopy {
    // Identifies the canvas; a new number for every canvas size, which asks
    // for a new canvas texture.
    std::uint64_t canvas = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A scene to draw; none when the last one drawn is still current.
    std::optional<media_linux::MediaScene> scene;
    // With the software renderer, instead of scenes: the framebuffer the
    // tiles are converted into, and what changed in it since the last copy
    // (all of it when `full`; else clipped rectangles, none empty).
    std::optional<gpu::Source> pixels;
    bool full = false;
    std::vector<framebuffer::Rect> rects;
};

// The presenter's share of one or more renders: what to copy into the
// display texture at its next frame.
struct FrameCopy {
    // Identifies the display texture among every picture's; a new number
    // after every rebuild, which asks for a new texture with the whole
    // framebuffer in it.
    std::uint64_t display = 0;
    gpu::Source source;
    bool full = false;
    // Clipped to the display's size, none empty; unused when `full`.
    std::vector<framebuffer::Rect> rects;
    // While set, the presenter shows the media canvas.
    std::optional<MediaCopy> media;
};

// How long the damage of an unfinished update waits for the rest of it.
inline constexpr std::chrono::milliseconds kHoldDeadline{100};

class Picture : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a picture belongs to a session tab")

  public:
    Picture(std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer,
            std::shared_ptr<framebuffer::SurfaceMailbox> mailbox, QObject* parent = nullptr);
    // Removes the wake while shown, so that it cannot outlive the picture.
    ~Picture() override;

    // The store of a High Performance tab's decoded tiles; its wake stays
    // the App's (the media wake posts a render of the tab). With the
    // software renderer the picture becomes the store's sink when first
    // shown.
    void attach_media(std::shared_ptr<media_linux::MediaFrameStore> store);
    bool has_media() const { return media_store_ != nullptr; }
    // The canvas size while decoded media is shown.
    std::optional<framebuffer::SurfaceSize> media_canvas() const;

    // Makes this the shown picture: drains the mailbox, rebuilds the
    // display and installs `wake`, which fires at once when something is
    // pending. The wake is installed even when the rebuild fails, so that a
    // later resize can bring the picture back; the rebuild's error is then
    // returned.
    runtime::Result<void, std::string> show(const gpu::Gpu& gpu,
                                            std::shared_ptr<framebuffer::SurfaceWake> wake);
    // Removes the wake and drops the display; the next `show` rebuilds it.
    void hide();

    // Everything pending in the mailbox since the last drain.
    framebuffer::PendingSurface drain();
    runtime::Result<Update, std::string> take_updates(const gpu::Gpu& gpu);
    // A new display for the framebuffer's current size, copied in full at
    // the next frame. Fails, leaving no display, when the size exceeds the
    // device's largest texture; decoded media is still shown then.
    runtime::Result<void, std::string> rebuild(const gpu::Gpu& gpu);
    Frame render(const gpu::Gpu& gpu);

    bool visible() const { return visible_; }
    // The size of the last resize the mailbox reported.
    std::optional<framebuffer::SurfaceSize> resized() const { return resized_; }
    // The last remote pointer position the mailbox reported.
    std::optional<framebuffer::PointerPosition> pointer() const { return pointer_; }
    // The same over the picture shown: while decoded media is shown, the
    // position (reported over the framebuffer) taken onto the canvas, and
    // `image_scale` the canvas pixels one framebuffer pixel spans across
    // (the pointer's shape is in framebuffer pixels); else the position as
    // reported, at a scale of 1.
    struct ShownPointer {
        framebuffer::PointerPosition at;
        double image_scale = 1.0;
        bool operator==(const ShownPointer&) const = default;
    };
    std::optional<ShownPointer> shown_pointer() const;
    // The display's size while there is one.
    std::optional<framebuffer::SurfaceSize> display_size() const;

    // The presenter's side, at its frame: takes what the renders since the
    // last call left to copy. None while there is no display.
    std::optional<FrameCopy> take_frame();
    // The presenter could not make a canvas texture of this number: the
    // picture stops drawing media until the canvas size changes.
    void refuse_canvas(std::uint64_t canvas);
    // How many presenter frames took new pixels: the frames that showed a
    // change of the remote screen. Logged when the picture goes.
    std::uint64_t frames_shown() const { return frames_shown_; }

    // An RDP session's Graphics Pipeline output: once it has a current
    // output the presenter shows that instead of the framebuffer (which
    // holds what the host drew before the pipeline started), and a
    // submission that gives it another output texture signals
    // `frame_ready` (new pictures in the same texture show in the window
    // frame that submitted them).
    void set_gfx(std::shared_ptr<ComposedOutput> output);
    const std::shared_ptr<ComposedOutput>& gfx() const { return gfx_; }

    // The hold deadline (kHoldDeadline unless a test sets another).
    void set_hold_deadline(std::chrono::milliseconds deadline) { hold_deadline_ = deadline; }
    // Rendered damage waits for its update's end or the deadline.
    bool holding() const { return holding_; }

  signals:
    // A render left rectangles for the presenter.
    void frame_ready();
    // The display was made anew or dropped.
    void display_changed();

  private:
    struct MediaShown {
        std::uint64_t canvas = 0;
        framebuffer::SurfaceSize size;
        std::optional<std::uint64_t> drawn;
        // Rendered and not yet taken by the presenter.
        std::optional<media_linux::MediaScene> pending;
        // The software renderer's converted canvas as bound, and its damage
        // rendered and not yet taken; `rebind`: the whole canvas is to be
        // shown again from its current size.
        gpu::Source pixels;
        framebuffer::DamageAccumulator copy;
        bool copy_full = false;
        bool rebind = true;
    };
    struct Shown {
        gpu::Source source;
        framebuffer::SurfaceSize size;
        std::uint64_t display = 0;
        // Drained and not yet rendered.
        framebuffer::DamageAccumulator damage;
        bool full = true;
        // Rendered and not yet taken by the presenter.
        framebuffer::DamageAccumulator copy;
        bool copy_full = false;
        std::optional<MediaShown> media;
        // A canvas size that could not be shown; not tried again until the
        // size changes.
        std::optional<framebuffer::SurfaceSize> failed_canvas;
        // False when the framebuffer exceeds the device's largest texture:
        // none of it is shown, but decoded media still is.
        bool displayable = true;
    };

    // The media source of `render`: Idle when it drew nothing new, none when
    // the framebuffer is to be drawn.
    std::optional<Frame> render_media(const gpu::Gpu& gpu, Shown& shown, bool& replaced);
    // The software renderer's side of `render_media`: the converted
    // canvas's damage.
    Frame render_canvas(MediaShown& media, bool replaced);
    // Signals the held frame, if any.
    void release_frame();
    void drop_hold();

    std::shared_ptr<const framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    std::shared_ptr<media_linux::MediaFrameStore> media_store_;
    // The store's sink, with the software renderer.
    std::shared_ptr<media::MediaCanvas> media_canvas_;
    std::shared_ptr<ComposedOutput> gfx_;
    std::optional<Shown> shown_;
    std::optional<framebuffer::SurfaceSize> resized_;
    std::optional<framebuffer::PointerPosition> pointer_;
    bool visible_ = false;
    std::uint64_t frames_shown_ = 0;
    // The damage drained last belongs to an update still arriving.
    bool update_open_ = false;
    bool holding_ = false;
    std::chrono::milliseconds hold_deadline_ = kHoldDeadline;
    QTimer hold_timer_;
};

}  // namespace vellicast::picture
