// A picture drawn on the GPU by someone else (an RDP session's Graphics
// Pipeline compositor), as the remote picture shows it in place of the
// framebuffer. The compositor's side implements it; the application hands
// it to the `Picture`. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QRhiTexture;

namespace vellicast::picture {

class ComposedOutput {
  public:
    virtual ~ComposedOutput() = default;

    struct Current {
        // Keeps the output texture alive while the presenter draws it; a
        // different owner is a different texture.
        std::shared_ptr<const void> owner;
        // The QRhi texture behind it: none until the compositor's first
        // replay on this device made it.
        QRhiTexture* texture = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // The output to show; none before the compositor announced one.
    virtual std::optional<Current> current() = 0;
    // Called after a submission that gave the current output another QRhi
    // texture; an empty function removes it.
    virtual void set_submitted_hook(std::function<void()> hook) = 0;
};

}  // namespace vellicast::picture
