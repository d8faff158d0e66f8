// The compositor's UI side as the remote picture shows it: the current
// output's texture, once a replay has made it on the window's device.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "compositor/gfx_compositor.hpp"
#include "picture/composed_output.hpp"

namespace vellicast::gfx {

class GfxPictureOutput final : public picture::ComposedOutput {
  public:
    explicit GfxPictureOutput(std::shared_ptr<GfxOutput> output) : output_(std::move(output)) {}

    std::optional<Current> current() override;
    void set_submitted_hook(std::function<void()> hook) override;

  private:
    // Kept alive with the picture's reference: its textures belong to it.
    std::shared_ptr<GfxOutput> output_;
};

}  // namespace vellicast::gfx
