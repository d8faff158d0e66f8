// The decoder factory a High Performance VNC session is given: tile
// decoders presenting into the tab's frame store, and the AAC-ELD player.
#pragma once

#include <memory>
#include <string>

#include "apple_media/decoder.hpp"
#include "media_linux/frame_store.hpp"

namespace vellicast::platform::linux_media {

// Shared by the session's configuration; called on the session's task.
class Decoders final : public apple_media::decoder::MediaDecoderFactory {
  public:
    // `log_audio_teardown`: the audio output logs its underruns when it
    // closes (a developer switch).
    explicit Decoders(std::shared_ptr<media_linux::MediaFrameStore> store,
                      bool log_audio_teardown = false)
        : store_(std::move(store)), log_audio_teardown_(log_audio_teardown) {}

    // Never fail: each decoder takes its own share of the store.
    runtime::Result<std::unique_ptr<apple_media::decoder::HevcTileDecoder>, std::string> create(
        const apple_media::decoder::CanvasGeometry& geometry) override;
    runtime::Result<std::unique_ptr<apple_media::decoder::HevcTileDecoder>, std::string>
    create_video(const apple_media::decoder::CanvasGeometry& geometry, bool h264) override;
    // None when this computer cannot decode or play the audio.
    std::unique_ptr<apple_media::decoder::AudioDecoder> create_audio() override;

    const std::shared_ptr<media_linux::MediaFrameStore>& store() const { return store_; }

  private:
    std::shared_ptr<media_linux::MediaFrameStore> store_;
    bool log_audio_teardown_;
};

}  // namespace vellicast::platform::linux_media
