/*
 * Decodes one access unit and hands the picture to the caller only once its format and planes have
 * been checked, turning each failure into text.
 */
#include "compositor/avc_decode.hpp"

#include <utility>

namespace vellicast::gfx {

runtime::Result<std::unique_ptr<media_linux::YuvPicture>, std::string> decode_avc420(
    media_linux::H264Decoder& decoder, const rdp_engine::compositor::AvcView& view) {
    auto decoded = decoder.decode(view.bitstream);
    if (!decoded) return runtime::Err{decoded.error().text()};
    std::unique_ptr<media_linux::YuvPicture> yuv = std::move(decoded).value();
    if (yuv->chroma() != media_linux::Chroma::Yuv420) {
        return runtime::Err{std::string("the H.264 picture is not 4:2:0")};
    }
    // Readers clamp coordinates to width - 1 and height - 1, which needs at least one sample in
    // every plane.
    for (std::size_t i = 0; i < 3; ++i) {
        const media_linux::Plane plane = yuv->plane(i);
        if (plane.width == 0 || plane.height == 0 || plane.data == nullptr) {
            return runtime::Err{std::string("the H.264 picture has an empty plane")};
        }
    }
    return yuv;
}

}  // namespace vellicast::gfx
