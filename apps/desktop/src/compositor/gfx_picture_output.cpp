/*
 * Adapts a GfxOutput to the picture's ComposedOutput interface, forwarding both calls to the
 * shared output.
 */
#include "compositor/gfx_picture_output.hpp"

#include <utility>

namespace vellicast::gfx {

// Without a current texture this gives nullopt, so the handle and size are read only from a
// texture that exists.
std::optional<picture::ComposedOutput::Current> GfxPictureOutput::current() {
    const std::optional<GfxOutput::Current> current = output_->current();
    if (!current || !current->texture) return std::nullopt;
    const TextureRef& texture = current->texture;
    return Current{texture, output_->rhi_texture(*texture), texture->width(), texture->height()};
}

void GfxPictureOutput::set_submitted_hook(std::function<void()> hook) {
    output_->set_submitted_hook(std::move(hook));
}

}  // namespace vellicast::gfx
