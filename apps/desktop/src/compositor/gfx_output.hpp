// The Graphics Pipeline compositor's UI side: replays the frames the
// engine's side handed over on the window's QRhi, making each texture on
// first use, and keeps the current output for the picture. UI thread only,
// but for the wake, which the engine's thread calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "compositor/gfx_handover.hpp"

class QRhi;
class QRhiBuffer;
class QRhiCommandBuffer;
class QRhiGraphicsPipeline;
class QRhiRenderPassDescriptor;
class QRhiResourceUpdateBatch;
class QRhiSampler;
class QRhiShaderResourceBindings;
class QRhiTexture;
class QRhiTextureRenderTarget;

namespace vellicast::gfx {

// The UI thread's side.
class GfxOutput {
  public:
    explicit GfxOutput(std::shared_ptr<Shared> shared, bool bgra)
        : shared_(std::move(shared)), bgra_(bgra) {}
    // Releases every QRhi texture it made: the QRhi must still exist.
    ~GfxOutput();
    GfxOutput(const GfxOutput&) = delete;
    GfxOutput& operator=(const GfxOutput&) = delete;

    // Replays every waiting frame on `cb` (outside any pass), oldest first,
    // and makes the newest announced output current. The number of frames
    // taken.
    std::uint64_t submit_pending(QRhi& rhi, QRhiCommandBuffer& cb);

    using Current = CurrentOutput;
    // The output to show, after `submit_pending` made its texture.
    std::optional<Current> current();
    // Called (on the engine's thread, or here) when frames start waiting;
    // it must only post to the UI thread. An empty function removes it.
    void set_wake(std::function<void()> wake);
    // Whether frames wait for `submit_pending`.
    bool has_pending();
    // The QRhi texture behind a texture of this output, once replayed.
    QRhiTexture* rhi_texture(const Texture& texture) const { return texture.rhi_; }
    // The QRhi textures alive, for tests.
    std::size_t live_textures() const { return made_.size(); }
    // Called after a submission that gave the current output another QRhi
    // texture (a new output, or the first replay on a new device): the
    // picture must take it. Frames that only drew into the shown texture
    // need no call: the window frame that submitted them shows them, and
    // asking the picture to redraw from inside that frame would draw the
    // window a second time.
    void set_submitted_hook(std::function<void()> hook) { submitted_hook_ = std::move(hook); }
    void notify_submitted() {
        if (!output_changed_) return;
        output_changed_ = false;
        if (submitted_hook_) submitted_hook_();
    }
    // The device went away with every texture on it: forget them without
    // releasing; what is replayed later makes them anew.
    void forget_device();

  private:
    QRhiTexture* realize(QRhi& rhi, const TextureRef& texture);
    // Records one AVC draw: the batch so far goes first.
    void draw_avc(QRhi& rhi, QRhiCommandBuffer& cb, QRhiResourceUpdateBatch*& batch,
                  const AvcDraw& draw);
    // The pipeline of the regions of one mode.
    QRhiGraphicsPipeline* make_avc_pipeline(QRhi& rhi, QRhiRenderPassDescriptor& pass,
                                            QRhiShaderResourceBindings& layout, AvcDraw::Mode mode);
    void release_avc_pipeline();
    // Drops the AVC pass's objects without releasing them (the device that
    // made them is gone).
    void forget_avc_pipeline();
    // Releases the QRhi textures whose Texture is gone.
    void sweep();

    std::shared_ptr<Shared> shared_;
    bool bgra_;
    // Every QRhi texture made, with the texture it belongs to.
    struct Made {
        std::weak_ptr<Texture> owner;
        QRhiTexture* texture = nullptr;
        QRhiTextureRenderTarget* target = nullptr;
        QRhiRenderPassDescriptor* pass = nullptr;
    };
    std::vector<Made> made_;
    std::function<void()> submitted_hook_;
    // The current output's QRhi texture at the last submission, and whether
    // the hook is owed a call for a change of it.
    QRhiTexture* shown_output_ = nullptr;
    bool output_changed_ = false;
    // The "gfx avc" pipelines (4:2:0 and 4:4:4), made at the first AVC
    // draw.
    std::array<QRhiGraphicsPipeline*, 2> avc_pipelines_{};
    QRhiShaderResourceBindings* avc_layout_ = nullptr;
    QRhiRenderPassDescriptor* avc_pass_ = nullptr;
    // Bilinear for the main chroma planes, nearest for every other plane.
    QRhiSampler* avc_sampler_ = nullptr;
    QRhiSampler* avc_nearest_ = nullptr;
    QRhiBuffer* avc_layout_sizes_ = nullptr;
    bool avc_failed_ = false;
};

}  // namespace vellicast::gfx
