#pragma once
// FramebufferSink: the decoder's output for one connection. Each decoder
// step writes pixels straight into the shared framebuffer under its write
// lock and collects the damage; at the end of a pass the damage (or the
// resize) is published once through the mailbox for the UI thread, and what
// else the host set (cursor, display layout, console user, pointer
// position) is handed to the session.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "framebuffer/framebuffer.hpp"
#include "rfb_protocol/decoder.hpp"
#include "session/decode_workers.hpp"

namespace vnc_engine::session::sink {

using rfb_protocol::decoder::DecodeSink;
using rfb_protocol::decoder::VoidResult;

// When and how the next framebuffer update is asked for; lives for one
// connection's running phase.
struct UpdateRequests {
    // The next request is incremental (pixels arrived since the last resize
    // or layout change).
    bool incremental = false;
    // A decoded rectangle changed pixels since the last completed update.
    bool pixels_changed = false;
    // Another source (High Performance) carries the picture: ask for nothing.
    bool suppressed = false;
    // Send the pixel format again before switching automatic updates on.
    bool pixel_format_again = false;
    // Where the host's automatic updates stand.
    enum class Automatic : std::uint8_t {
        // Not offered: ask after every update.
        Unused,
        // Switched on at the next completed update.
        ToStart,
        // On: the host sends without being asked.
        Running,
    };
    Automatic automatic_phase = Automatic::Unused;
};

class FramebufferSink final : public DecodeSink {
  public:
    FramebufferSink(std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                    UpdateRequests* requests = nullptr)
        : framebuffer_(std::move(framebuffer)),
          mailbox_(std::move(mailbox)),
          requests_(requests ? requests : &own_requests_) {}
    // Joins the threads (after letting go of the write lock they may wait
    // for): JPEG images not begun are dropped, tile rows taken are painted.
    ~FramebufferSink() override;
    FramebufferSink(const FramebufferSink&) = delete;
    FramebufferSink& operator=(const FramebufferSink&) = delete;

    // Decodes Tight JPEG images and paints Hextile tile rows on `threads`
    // threads of the connection's own (none: in place, the default);
    // `finished` is called on a worker thread whenever the threads have
    // done all the images handed to them.
    // Beyond `max_in_flight` jobs taken and not yet in, the next one waits
    // for the oldest.
    void decode_on_threads(unsigned threads, std::function<void()> finished,
                           std::size_t max_in_flight = kMaxJobsInFlight);

    static constexpr std::size_t kMaxJobsInFlight = 256;
    // Handing an image to a thread costs CPU that decoding it in place does
    // not: the thread is woken, the image's bytes and pixels go through
    // another processor's cache, and the session task is woken when it is
    // done. It pays only when the session task has more to decode
    // meanwhile. So an image goes to a thread only when it has at least
    // this many pixels (bench-vnc-engine-images measures both ways) and at
    // least as many bytes as its own wait behind it in the step's input
    // (what the session last noted; unnoted, any may go). A host that sends
    // faster than one thread decodes fills the receive buffer, and the
    // threads take the images; one that sends an image at a time has each
    // decoded as it comes.
    static constexpr std::uint64_t kHandOffPixels = 16384;
    // Another size from which images are handed to the threads (0: all).
    void hand_off_images_from(std::uint64_t pixels) { hand_off_pixels_ = pixels; }
    // The bytes given to the decoder's next step.
    void note_step_input(std::size_t bytes) { step_input_ = bytes; }
    // The decoder hands Hextile tile rows over in pieces of about this many
    // bytes (an Xvnc update's strips of 34 rows are a piece each); pieces
    // gather into jobs of about kHextileJobBytes, so that a thread is woken
    // for a few of them (an update of a changing 1920x1080 screen holds
    // about a megabyte), and a whole screen in one rectangle is still split
    // among the threads.
    static constexpr std::size_t kHextileRowsBytes = 32u << 10;
    static constexpr std::size_t kHextileJobBytes = 128u << 10;
    // Jobs taken and not yet in the framebuffer.
    bool decoding_in_flight() const { return !in_flight_.empty(); }
    // Images handed to the threads so far.
    std::uint64_t images_handed_off() const { return images_handed_off_; }
    // Waits for the tile rows taken and adds the damage of the images that
    // are done (they are in the framebuffer): the end of a pass, whose
    // damage then goes out as painting in place would have left it.
    // Releases the lock.
    VoidResult collect_decoded();
    // Waits for every job taken, with its damage (the end of an update);
    // releases the lock.
    VoidResult settle_decoding();

    // Starts a pass: the damage and the pending values are empty.
    void begin_pass();
    // Releases the framebuffer lock taken by the last step (the next sink
    // call takes it again).
    void end_step() { guard_.reset(); }
    // The pass reached the end of a framebuffer update. Damage of a pass
    // that did not goes out as in progress, so that the window can wait for
    // the rest of the picture.
    void update_done() { update_done_ = true; }
    // Publishes the pass's resize or damage and releases the lock. Answers
    // whether any pixel changed during the pass.
    bool end_pass();

    VoidResult set_cursor(const std::optional<rfb_protocol::decoder::CursorImage>& cursor) override;
    VoidResult write_bgra(rfb_protocol::types::Rect rect, const std::uint8_t* bgra,
                          std::size_t stride) override;
    VoidResult fill_bgra(rfb_protocol::types::Rect rect,
                         rfb_protocol::decoder::BgraWord pixel) override;
    VoidResult copy_rect(rfb_protocol::types::Rect dest, std::uint16_t src_x,
                         std::uint16_t src_y) override;
    rfb_protocol::decoder::Result<rfb_protocol::decoder::LentRows> lend_rows(
        rfb_protocol::types::Rect rect) override;
    // The rows of `rect` under the write lock, for bytes received straight
    // into them; their damage is noted when the decoder lends them.
    rfb_protocol::decoder::Result<rfb_protocol::decoder::LentRows> rows_to_receive(
        rfb_protocol::types::Rect rect);
    VoidResult resize(std::uint32_t width, std::uint32_t height) override;
    VoidResult set_displays(const rfb_protocol::decoder::DisplayLayout& layout) override;
    VoidResult set_remote_user(const rfb_protocol::decoder::RemoteUserUpdate& user) override;
    rfb_protocol::decoder::Result<bool> defer_jpeg(rfb_protocol::types::Rect rect,
                                                   std::vector<std::uint8_t>& jpeg,
                                                   std::uint64_t max_decoded_bytes) override;
    std::size_t hextile_rows_bytes() const override {
        return decode_threads_ != 0 ? kHextileRowsBytes : 0;
    }
    rfb_protocol::decoder::Result<bool> defer_hextile(
        const rfb_protocol::hextile::TileRows& rows, rfb_protocol::types::Bytes bytes,
        const rfb_protocol::types::WirePixelFormat& format) override;

    // What the pass set besides pixels, each taken once.
    std::optional<rfb_protocol::decoder::DisplayLayout> take_layout() {
        return std::exchange(layout_, std::nullopt);
    }
    // Outer optional: whether the host set the cursor; inner: none = hidden.
    std::optional<std::optional<rfb_protocol::decoder::CursorImage>> take_cursor() {
        return std::exchange(cursor_, std::nullopt);
    }
    std::optional<rfb_protocol::decoder::RemoteUserUpdate> take_remote_user() {
        return std::exchange(user_, std::nullopt);
    }
    // The new size when the pass resized the framebuffer.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resized() const { return resized_; }
    // Work done for the host that wrote no pixels (storage for a new size,
    // a copy of the console user's icon), in bytes, since the last call: it
    // counts against a pass's budget as pixels written do.
    std::uint64_t take_charge() { return std::exchange(charge_, 0); }

  private:
    // The pixel writers' side of the framebuffer lock, taken at the first
    // write of a step: the decoding threads write beside it.
    framebuffer::SharedFramebuffer::PixelsGuard& fb();
    VoidResult damaged(rfb_protocol::types::Rect rect);
    // Starts the threads at the first job; false when none could be had
    // (the decoder then decodes in place from now on).
    bool have_workers();
    // Makes room for `bytes` bytes of work over `rect` among the jobs in
    // flight: it must not overlap them, nor pass the limits.
    VoidResult make_room(rfb_protocol::types::Rect rect, std::size_t bytes);
    std::shared_ptr<decoding::Job> spare_job();
    // Hands the tile rows gathered so far to the threads.
    void send_gathered();
    // Waits for the jobs in flight that overlap `rect` (a write there
    // must follow them), but `except`, and takes them in.
    VoidResult settle_overlapping(rfb_protocol::types::Rect rect,
                                  const decoding::Job* except = nullptr);
    // Waits for the tile rows in flight (painting those not sent here).
    VoidResult settle_tile_rows();
    // Waits for the image in flight at `index`, then takes it in.
    VoidResult settle(std::size_t index);
    // Takes in the done job at `index`: an image's damage (tile rows noted
    // theirs when they were taken), or its error.
    VoidResult finish(std::size_t index);

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    UpdateRequests own_requests_;
    UpdateRequests* requests_;
    std::optional<framebuffer::SharedFramebuffer::PixelsGuard> guard_;
    framebuffer::DamageAccumulator damage_;
    bool changed_ = false;
    bool update_done_ = false;
    // Damage went out as in progress and its update has not ended since.
    bool published_in_progress_ = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resized_;
    std::optional<rfb_protocol::decoder::DisplayLayout> layout_;
    std::optional<std::optional<rfb_protocol::decoder::CursorImage>> cursor_;
    std::optional<rfb_protocol::decoder::RemoteUserUpdate> user_;
    std::uint64_t charge_ = 0;

    // Jobs done elsewhere: the workers (made at the first job), the jobs in
    // flight (never overlapping), oldest first, with their bytes, and
    // finished jobs kept for reuse.
    unsigned decode_threads_ = 0;
    std::size_t max_jobs_in_flight_ = kMaxJobsInFlight;
    std::uint64_t hand_off_pixels_ = kHandOffPixels;
    std::size_t step_input_ = SIZE_MAX;
    std::uint64_t images_handed_off_ = 0;
    std::function<void()> image_finished_;
    std::deque<std::shared_ptr<decoding::Job>> in_flight_;
    std::size_t bytes_in_flight_ = 0;
    std::vector<std::shared_ptr<decoding::Job>> spare_jobs_;
    // Tile rows in flight that gather for a job not sent to the threads yet.
    std::shared_ptr<decoding::Job> gathering_;
    std::unique_ptr<decoding::Workers> workers_;
};

// The protocol error a framebuffer refusal becomes inside the decoder.
rfb_protocol::ProtocolError framebuffer_refusal(framebuffer::FramebufferError error);

}  // namespace vnc_engine::session::sink
