// The hand-over between the Graphics Pipeline compositor's two sides: the
// engine's thread records commands on textures that only the UI thread
// makes and touches (see gfx_compositor.hpp), and hands each frame's
// commands over to the UI side (gfx_output.hpp) through `Shared`, the one
// place where both meet under a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>

#include "rdp_engine/compositor.hpp"

class QRhiRenderPassDescriptor;
class QRhiTexture;
class QRhiTextureRenderTarget;

namespace vellicast::gfx {

using rdp_engine::compositor::CompositorError;
using rdp_engine::compositor::Status;
using rdp_engine::compositor::SurfaceCopy;
using rdp_engine::compositor::SurfaceRect;

// Frames waiting for the UI beyond these make `end_frame` answer Backlog.
inline constexpr std::size_t kMaxWaitingFrames = 64;
inline constexpr std::uint64_t kMaxWaitingBytes = 268'435'456;

// A texture as both sides know it: its size, and the QRhi texture that the
// UI side makes on first use and releases once no one holds this any more.
// Only the UI thread touches the QRhi texture; any thread may drop the last
// reference.
class Texture {
  public:
    // `plane`: one 8-bit channel (a decoded picture's plane) instead of
    // four.
    Texture(std::uint32_t width, std::uint32_t height, const char* label, bool plane = false)
        : width_(width), height_(height), label_(label), plane_(plane) {}
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const char* label() const { return label_; }

  private:
    friend class GfxOutput;
    std::uint32_t width_;
    std::uint32_t height_;
    const char* label_;
    bool plane_;
    // UI thread only.
    QRhiTexture* rhi_ = nullptr;
    QRhiTextureRenderTarget* target_ = nullptr;
    QRhiRenderPassDescriptor* pass_ = nullptr;
    bool failed_ = false;
};
using TextureRef = std::shared_ptr<Texture>;

// One recorded command.
struct Upload {
    TextureRef target;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    // width × height pixels, 4 bytes each in the textures' order, opaque.
    QByteArray pixels;
};
struct Copy {
    TextureRef source;
    TextureRef target;
    std::uint32_t from_x = 0, from_y = 0, width = 0, height = 0, to_x = 0, to_y = 0;
};
// Decoded H.264 pictures converted into regions of a surface.
struct AvcDraw {
    TextureRef target;
    // Main Y', Cb, Cr, then the full-resolution Cb and Cr (the main
    // chroma again while there are none).
    std::array<TextureRef, 5> planes;
    // How a region is converted: the index of its shader variant.
    enum class Mode : std::uint8_t { Yuv420 = 0, Yuv444 = 1 };
    struct Region {
        SurfaceRect rect;
        Mode mode = Mode::Yuv420;
    };
    std::vector<Region> regions;
};
struct Command {
    std::optional<Upload> upload;
    std::optional<Copy> copy;
    std::optional<AvcDraw> avc;
};

// A new output, announced with the frame that cleared it.
struct OutputAnnouncement {
    std::uint64_t generation = 0;
    TextureRef texture;
};

struct Frame {
    std::vector<Command> commands;
    std::optional<OutputAnnouncement> output;
    // The bytes of the frame's uploads.
    std::uint64_t bytes = 0;
};

// The output a frame made current, as the UI side shows it.
struct CurrentOutput {
    std::uint64_t generation = 0;
    TextureRef texture;
    // Frames taken by the UI side so far.
    std::uint64_t submitted = 0;
};

// The hand-over between the engine's thread, which records frames, and the
// UI thread, which replays them: the frames waiting, the output they make
// current, the count taken and the wake. Its lock is held only to move
// these in or out; the wake is called outside it.
class Shared {
  public:
    // Engine side. Appends the frame and, when it is the first to wait
    // since the UI side last took frames, calls the wake. When frames
    // already wait beyond the limits it leaves the frame as it was and
    // gives the frames and bytes waiting.
    std::optional<rdp_engine::compositor::Backlog> hand_over(Frame& frame);

    // UI side. Every waiting frame, oldest first; the newest output they
    // announce becomes current, and the next hand-over wakes again.
    std::vector<Frame> take();
    std::optional<CurrentOutput> current();
    bool has_pending();
    // Called when frames start waiting; called at once when some wait.
    void set_wake(std::function<void()> wake);
    // The UI side goes: what waits and the current output are dropped.
    void close();

  private:
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::optional<OutputAnnouncement> current_;
    std::uint64_t submitted_ = 0;
    std::uint64_t pending_bytes_ = 0;
    std::function<void()> wake_;
    bool wake_outstanding_ = false;
};

}  // namespace vellicast::gfx
