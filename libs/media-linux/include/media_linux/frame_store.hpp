#pragma once
// The hand-over of decoded High Performance tiles from the decoder's threads
// to the UI thread's renderer. The presenter puts the newest picture of each
// tile into its slot and wakes the tab; the renderer takes a `MediaScene` of
// all tiles whenever it draws.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apple_media/decoder.hpp"
#include "media_linux/yuv_picture.hpp"

namespace media_linux {

using apple_media::decoder::CanvasGeometry;

// One decoded tile picture, shared by the store and the scenes taken of it.
using MediaFrame = std::shared_ptr<const YuvPicture>;

inline constexpr std::size_t kMaxTiles = 8;

struct MediaScene {
    std::array<MediaFrame, kMaxTiles> frames;
    // Raised by every accepted picture and by `clear`: a renderer that drew
    // this number has nothing new to draw.
    std::uint64_t presented = 0;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint32_t backing_width = 0;
    std::uint32_t backing_height = 0;
    std::uint32_t tiles = 0;
    // The measured height of a tile that is not the last, else the canvas
    // height over the tile count.
    std::uint32_t tile_height = 0;
};

// Follows what a store holds, for a renderer that converts each decoded
// tile on the thread it arrives on instead of at every frame.
class TileSink {
  public:
    virtual ~TileSink() = default;
    // Under the store's lock, whenever what it holds changes and when the
    // sink is installed: the scene the store now holds, none once cleared.
    // Must only take note (no pixel work, no lock but the sink's own).
    virtual void hold(const std::optional<MediaScene>& scene) = 0;
    // After the `hold` of a picture the store took, outside the store's
    // lock and before its wake, on the decoder's thread that presented
    // `tile`.
    virtual void presented(std::uint8_t tile) = 0;
};

class MediaFrameStore {
  public:
    using Wake = std::function<void()>;

    static std::shared_ptr<MediaFrameStore> create();

    // Installs or replaces the wake, and wakes at once when the store holds
    // a geometry already (so that a wake installed after the first tile
    // still draws).
    void set_wake(std::shared_ptr<const Wake> wake);
    // Calls the wake at most once until the next `scene`.
    void wake();
    // Forgets every picture and the geometry, and wakes, so that the screen
    // goes back to the session's other picture.
    void clear();
    // Installs or removes the sink; it hears at once what the store holds.
    void set_sink(std::shared_ptr<TileSink> sink);
    // None while the store has no geometry; re-arms the wake.
    std::optional<MediaScene> scene();
    // Stores one decoded tile; on the decoder's thread. A tile past the last
    // slot, or a picture whose width does not fit the canvas, is dropped.
    void present_tile(std::uint8_t tile, MediaFrame picture, const CanvasGeometry& geometry);

  private:
    MediaFrameStore() = default;
    // The scene of `inner_`, with the store's lock held.
    std::optional<MediaScene> held() const;

    struct Inner {
        std::optional<CanvasGeometry> geometry;
        std::optional<std::uint32_t> tile_height;
        std::array<MediaFrame, kMaxTiles> tiles;
        std::uint64_t presented = 0;
    };
    std::mutex mutex_;
    Inner inner_;
    std::shared_ptr<TileSink> sink_;
    std::mutex wake_mutex_;
    std::shared_ptr<const Wake> wake_;
    std::atomic<bool> wake_pending_{false};
};

// The decoder's presenter over one shared store.
class StorePresenter final : public apple_media::decoder::MediaPresenter {
  public:
    explicit StorePresenter(std::shared_ptr<MediaFrameStore> store) : store_(std::move(store)) {}
    // Pictures other than `YuvPicture`s are dropped.
    void present_tile(std::uint8_t tile,
                      std::unique_ptr<apple_media::decoder::DecodedPicture> picture,
                      const CanvasGeometry& geometry) override;
    const std::shared_ptr<MediaFrameStore>& store() const { return store_; }

  private:
    std::shared_ptr<MediaFrameStore> store_;
};

}  // namespace media_linux
