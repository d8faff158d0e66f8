/*
 * Makes a session's decoders by passing each request on to media_linux. Tile decoders are given
 * the factory's frame store, the audio decoder only the teardown logging switch.
 */
#include "platform/linux_media.hpp"

#include "media_linux/audio_decoder.hpp"
#include "media_linux/tile_decoder.hpp"

namespace vellicast::platform::linux_media {

namespace dec = apple_media::decoder;

runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> Decoders::create(
    const dec::CanvasGeometry& geometry) {
    return media_linux::create_media_decoder(store_, geometry);
}

// With `h264` false this makes the same decoder as `create`.
runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> Decoders::create_video(
    const dec::CanvasGeometry& geometry, bool h264) {
    if (h264) return media_linux::create_h264_media_decoder(store_, geometry);
    return media_linux::create_media_decoder(store_, geometry);
}

std::unique_ptr<dec::AudioDecoder> Decoders::create_audio() {
    return media_linux::create_audio_decoder(log_audio_teardown_);
}

}  // namespace vellicast::platform::linux_media
