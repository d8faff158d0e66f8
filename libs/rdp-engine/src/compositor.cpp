#include "rdp_engine/compositor.hpp"

#include <fmt/format.h>

namespace rdp_engine::compositor {

std::string CompositorError::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TooLarge>) {
                return fmt::format("a {}x{} texture is more than the GPU holds", v.width, v.height);
            } else if constexpr (std::is_same_v<V, Unavailable>) {
                return v.text;
            } else {
                return fmt::format("{} frames ({} bytes) await submission: the shell is not drawing",
                                   v.frames, v.bytes);
            }
        },
        value);
}

std::string CompositorError::debug_text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TooLarge>) {
                return fmt::format("TooLarge {{ width: {}, height: {} }}", v.width, v.height);
            } else if constexpr (std::is_same_v<V, Unavailable>) {
                return "Unavailable(\"" + v.text + "\")";
            } else {
                return fmt::format("Backlog {{ frames: {}, bytes: {} }}", v.frames, v.bytes);
            }
        },
        value);
}

}  // namespace rdp_engine::compositor
