#pragma once
// A decoded picture in planar 8-bit Y'CbCr (4:2:0 or 4:4:4) with its colour
// range, as the video decoders hand it out. The pixel memory belongs to the
// picture; the planes stay valid while it lives. Nothing here needs FFmpeg:
// the decoder's frame is only the memory the picture keeps, so that what
// draws pictures links without the decoders.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "apple_media/decoder.hpp"

namespace media_linux {

enum class Chroma : std::uint8_t { Yuv420 = 0, Yuv444 = 1 };

struct Plane {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;  // bytes from one row to the next
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class YuvPicture final : public apple_media::decoder::DecodedPicture {
  public:
    // What keeps the planes' memory: the decoder's frame, or the picture's
    // own. Released with the picture.
    using Memory = std::shared_ptr<void>;

    // A picture of its own memory (planes zeroed), for producers other than
    // the decoders; none for a size of 0 or one the allocator refuses.
    static std::unique_ptr<YuvPicture> allocate(std::uint32_t width, std::uint32_t height,
                                                Chroma chroma, bool full_range);
    // Planes of `width` x `height` (the chroma ones halved, rounded up, for
    // 4:2:0) at `data` with `strides`, inside `memory`.
    YuvPicture(Memory memory, std::uint32_t width, std::uint32_t height, Chroma chroma,
               bool full_range, const std::array<std::uint8_t*, 3>& data,
               const std::array<std::size_t, 3>& strides);
    ~YuvPicture() override;
    YuvPicture(const YuvPicture&) = delete;
    YuvPicture& operator=(const YuvPicture&) = delete;

    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    Chroma chroma() const noexcept { return chroma_; }
    bool full_range() const noexcept { return full_range_; }
    // 0 Y', 1 Cb, 2 Cr; an index past 2 gives an empty plane.
    Plane plane(std::size_t index) const noexcept;
    // The same plane, writable: only for a picture made by `allocate`.
    std::uint8_t* mutable_data(std::size_t index) noexcept;

  private:
    Memory memory_;
    std::array<std::uint8_t*, 3> data_{};
    std::array<std::size_t, 3> strides_{};
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    Chroma chroma_ = Chroma::Yuv420;
    bool full_range_ = false;
};

}  // namespace media_linux
