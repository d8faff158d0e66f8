#pragma once
// Synchronous decoding of one H.264 stream in Annex B form: one call takes
// the bytes of one access unit and gives its picture. The decoder follows
// the SPS and PPS the stream carries and rebuilds itself when they change.

#include <cstdint>
#include <memory>
#include <span>

#include "apple_media/error.hpp"
#include "media_linux/yuv_picture.hpp"
#include "runtime/result.hpp"

namespace media_linux {

class H264Decoder {
  public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    runtime::Result<std::unique_ptr<YuvPicture>, apple_media::MediaError> decode(
        std::span<const std::uint8_t> bytes);
    // Forgets the decoding session; the next access unit needs an SPS and a PPS.
    void invalidate();
    bool has_session() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media_linux
