#pragma once
// The High Performance tile decoder: every tile is its own stream with its
// own FFmpeg decoder, decoded on a thread of its own, and each decoded
// picture goes to the tab's frame store from that thread. HEVC mode takes
// its parameter sets through `configure`; H.264 mode follows the SPS and PPS
// found in the access units.

#include <memory>

#include "apple_media/decoder.hpp"
#include "media_linux/frame_store.hpp"

namespace media_linux {

// Neither can fail: the decoder starts without a session, with the given
// geometry and an empty presented queue. Destroying it stops its threads and
// then clears the store, so that the tab stops showing the stream.
std::unique_ptr<apple_media::decoder::HevcTileDecoder> create_media_decoder(
    std::shared_ptr<MediaFrameStore> store, const CanvasGeometry& geometry);
std::unique_ptr<apple_media::decoder::HevcTileDecoder> create_h264_media_decoder(
    std::shared_ptr<MediaFrameStore> store, const CanvasGeometry& geometry);

}  // namespace media_linux
