// One H.264 access unit of an AVC surface decoded for either compositor.
#pragma once

#include <memory>
#include <string>

#include "media_linux/h264_decoder.hpp"
#include "rdp_engine/compositor.hpp"
#include "runtime/result.hpp"

namespace vellicast::gfx {

// The access unit's picture: 4:2:0 with no empty plane, else why not.
runtime::Result<std::unique_ptr<media_linux::YuvPicture>, std::string> decode_avc420(
    media_linux::H264Decoder& decoder, const rdp_engine::compositor::AvcView& view);

}  // namespace vellicast::gfx
