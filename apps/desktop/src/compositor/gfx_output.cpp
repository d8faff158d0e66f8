// The compositor's UI side: the frames the engine's side handed over are
// replayed here, on the window's QRhi, inside the window's frame.

#include "compositor/gfx_output.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QFile>

#include <algorithm>

#include "logging/log.hpp"

namespace vellicast::gfx {

namespace {

constexpr const char* kTarget = "vellicast::gfx";

// The "gfx avc" shaders' Sizes block: the luma and chroma plane sizes.
constexpr quint32 kAvcSizesBytes = 16;

// Gives an invalid QShader when the file cannot be opened; make_avc_pipeline tests isValid before
// it uses the result.
QShader load_shader(const char* name) {
    QFile file(QStringLiteral(":/vellicast/shaders/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QShader::fromSerialized(file.readAll());
}

// Accepts null, so objects that were never made, or only partly made, can be passed without a
// test.
void release(QRhiResource* resource) {
    if (resource) resource->deleteLater();
}

}  // namespace

GfxOutput::~GfxOutput() {
    // Closing also takes the wake out, so a hand-over that starts after this finds nothing to
    // call.
    shared_->close();
    // Every texture goes back to the device while it is there, those the
    // engine still holds too: nothing replays them any more.
    for (Made& m : made_) {
        release(m.target);
        release(m.pass);
        release(m.texture);
    }
    made_.clear();
    release_avc_pipeline();
}

// The pointers are cleared after the release, so that a later draw would make the objects anew
// instead of using released ones.
void GfxOutput::release_avc_pipeline() {
    for (QRhiGraphicsPipeline* pipeline : avc_pipelines_) release(pipeline);
    release(avc_layout_);
    release(avc_pass_);
    release(avc_sampler_);
    release(avc_nearest_);
    release(avc_layout_sizes_);
    forget_avc_pipeline();
}

// Clearing avc_failed_ as well gives a new device its own try after the old one refused something.
void GfxOutput::forget_avc_pipeline() {
    avc_pipelines_ = {};
    avc_layout_ = nullptr;
    avc_pass_ = nullptr;
    avc_sampler_ = nullptr;
    avc_nearest_ = nullptr;
    avc_layout_sizes_ = nullptr;
    avc_failed_ = false;
}

// Makes the QRhi texture on first use and remembers the outcome either way. After a refusal it
// returns null without asking the device again, so the warning is logged once per texture, until
// forget_device clears failed_.
QRhiTexture* GfxOutput::realize(QRhi& rhi, const TextureRef& texture) {
    Texture& t = *texture;
    if (t.rhi_ || t.failed_) return t.rhi_;
    const QRhiTexture::Format format = t.plane_ ? QRhiTexture::R8
                                       : bgra_  ? QRhiTexture::BGRA8
                                                : QRhiTexture::RGBA8;
    // A plane can be uploaded to and sampled, but not be the source of a copy or the target of a
    // draw. The four-channel textures need both flags, for copyTexture and for the render target
    // in draw_avc.
    const QRhiTexture::Flags flags =
        t.plane_ ? QRhiTexture::Flags()
                 : QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource;
    QRhiTexture* made = rhi.newTexture(
        format, QSize(static_cast<int>(t.width_), static_cast<int>(t.height_)), 1, flags);
    made->setName(t.label_);
    if (!made->create()) {
        delete made;
        t.failed_ = true;
        logging::warn(kTarget, "the device refused a texture", logging::field("label", t.label_),
                      logging::field("width", t.width_), logging::field("height", t.height_));
        return nullptr;
    }
    t.rhi_ = made;
    // The entry holds a weak reference: a strong one would keep each Texture alive for ever and
    // sweep would never find it expired.
    made_.push_back(Made{texture, made, nullptr, nullptr});
    return made;
}

// The last TextureRef may be dropped on any thread, and Texture has no destructor that touches
// QRhi. The QRhi objects are therefore released here, on the UI thread, once their owner has
// expired.
void GfxOutput::sweep() {
    // Frames already recorded into earlier batches may still read a
    // released texture: deleteLater waits for them.
    std::erase_if(made_, [](const Made& m) {
        if (!m.owner.expired()) return false;
        release(m.target);
        release(m.pass);
        release(m.texture);
        return true;
    });
}

// Textures still held elsewhere lose their pointers and their failed_ mark, so realize makes new
// ones on the next device. Those have new storage: what the old ones showed is not restored here.
void GfxOutput::forget_device() {
    for (const Made& m : made_) {
        if (const TextureRef t = m.owner.lock()) {
            t->rhi_ = nullptr;
            t->target_ = nullptr;
            t->pass_ = nullptr;
            t->failed_ = false;
        }
    }
    made_.clear();
    // The flag is set outright because comparing pointers is not enough: a texture on the new
    // device could get the old one's address, and the picture would then not be told.
    shown_output_ = nullptr;
    output_changed_ = true;
    forget_avc_pipeline();
}

bool GfxOutput::has_pending() {
    return shared_->has_pending();
}

// Replays commands in the order they were recorded. Uploads and copies gather in one update batch,
// which an AVC draw submits with its pass before going on with a fresh one; what is left at the
// end is submitted on its own.
std::uint64_t GfxOutput::submit_pending(QRhi& rhi, QRhiCommandBuffer& cb) {
    std::vector<Frame> frames = shared_->take();
    // Textures can lose their last holder without a new frame arriving, so the sweep runs here
    // too. Returning before nextResourceUpdateBatch avoids taking a batch that would not be
    // submitted.
    if (frames.empty()) {
        sweep();
        return 0;
    }
    QRhiResourceUpdateBatch* batch = rhi.nextResourceUpdateBatch();
    for (const Frame& frame : frames) {
        for (const Command& c : frame.commands) {
            if (c.upload) {
                const Upload& u = *c.upload;
                QRhiTexture* target = realize(rhi, u.target);
                // A refused texture costs only the commands that use it; the rest of the frame is
                // still replayed.
                if (!target) continue;
                // QByteArray is implicitly shared, so the description keeps the pixels alive
                // without copying them, even after frames.clear() below.
                QRhiTextureSubresourceUploadDescription description(u.pixels);
                description.setDestinationTopLeft(
                    QPoint(static_cast<int>(u.x), static_cast<int>(u.y)));
                description.setSourceSize(
                    QSize(static_cast<int>(u.width), static_cast<int>(u.height)));
                batch->uploadTexture(target, QRhiTextureUploadEntry(0, 0, description));
            } else if (c.copy) {
                const Copy& k = *c.copy;
                QRhiTexture* source = realize(rhi, k.source);
                QRhiTexture* target = realize(rhi, k.target);
                if (!source || !target) continue;
                QRhiTextureCopyDescription description;
                description.setPixelSize(
                    QSize(static_cast<int>(k.width), static_cast<int>(k.height)));
                description.setSourceTopLeft(
                    QPoint(static_cast<int>(k.from_x), static_cast<int>(k.from_y)));
                description.setDestinationTopLeft(
                    QPoint(static_cast<int>(k.to_x), static_cast<int>(k.to_y)));
                batch->copyTexture(target, source, description);
            } else if (c.avc) {
                // The batch goes by reference because draw_avc replaces it once its pass has
                // consumed it.
                draw_avc(rhi, cb, batch, *c.avc);
            }
        }
    }
    cb.resourceUpdate(batch);
    const std::uint64_t taken = frames.size();
    // Dropping the frames before the sweep lets textures that only these frames still held be
    // released in this call. The count is read first, as it would be 0 afterwards.
    frames.clear();
    QRhiTexture* output = nullptr;
    // The current output changes only in take and close, so this is the one the frames just
    // replayed left behind. Its pointer is null if no command has realized the texture or the
    // device refused it.
    if (const auto now = shared_->current()) output = now->texture->rhi_;
    if (output != shown_output_) {
        shown_output_ = output;
        output_changed_ = true;
    }
    sweep();
    return taken;
}

// Returns null on failure, with nothing left to release. The mode picks the fragment shader by its
// number, so the order of kFragments must follow AvcDraw::Mode.
QRhiGraphicsPipeline* GfxOutput::make_avc_pipeline(QRhi& rhi, QRhiRenderPassDescriptor& pass,
                                                   QRhiShaderResourceBindings& layout,
                                                   AvcDraw::Mode mode) {
    static constexpr std::array<const char*, 2> kFragments{"gfx_avc-0.frag.qsb",
                                                           "gfx_avc-1.frag.qsb"};
    const QShader vertex = load_shader("gfx_avc.vert.qsb");
    const QShader fragment = load_shader(kFragments[static_cast<std::size_t>(mode)]);
    if (!vertex.isValid() || !fragment.isValid()) {
        logging::error(kTarget, "the gfx avc shaders are missing");
        return nullptr;
    }
    QRhiGraphicsPipeline* pipeline = rhi.newGraphicsPipeline();
    pipeline->setName("gfx avc");
    pipeline->setTopology(QRhiGraphicsPipeline::Triangles);
    pipeline->setShaderStages(
        {{QRhiShaderStage::Vertex, vertex}, {QRhiShaderStage::Fragment, fragment}});
    QRhiVertexInputLayout input;
    // Each vertex is 12 bytes: clip-space x and y at offset 0, then the mode as a float at offset
    // 8. This must match the triples draw_avc puts together.
    input.setBindings({QRhiVertexInputBinding(3 * sizeof(float))});
    input.setAttributes(
        {QRhiVertexInputAttribute(0, 0, QRhiVertexInputAttribute::Float2, 0),
         QRhiVertexInputAttribute(0, 1, QRhiVertexInputAttribute::Float, 2 * sizeof(float))});
    pipeline->setVertexInputLayout(input);
    pipeline->setShaderResourceBindings(&layout);
    pipeline->setRenderPassDescriptor(&pass);
    if (!pipeline->create()) {
        delete pipeline;
        logging::error(kTarget, "the gfx avc pipeline could not be made");
        return nullptr;
    }
    return pipeline;
}

// Converts one picture's planes into regions of a surface, in a render pass of its own. Failing to
// make the shared samplers, layout or pipelines sets avc_failed_ and ends AVC drawing until
// forget_device; a refused texture, render target or per-draw buffer skips just this draw. The
// early returns all come before beginPass, so the batch stays usable and earlier uploads are not
// lost.
void GfxOutput::draw_avc(QRhi& rhi, QRhiCommandBuffer& cb, QRhiResourceUpdateBatch*& batch,
                         const AvcDraw& draw) {
    if (avc_failed_ || draw.regions.empty()) return;
    Texture& target = *draw.target;
    if (!realize(rhi, draw.target)) return;
    std::array<QRhiTexture*, 5> planes{};
    // All five bindings need a texture. Where the main chroma planes stand in for the full ones,
    // realize simply returns the textures it already made.
    for (std::size_t i = 0; i < planes.size(); ++i) {
        planes[i] = realize(rhi, draw.planes[i]);
        if (!planes[i]) return;
    }
    // The two samplers and the layout's buffer are made together, so a null avc_sampler_ stands
    // for all three.
    if (!avc_sampler_) {
        avc_sampler_ = rhi.newSampler(QRhiSampler::Linear, QRhiSampler::Linear, QRhiSampler::None,
                                      QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
        avc_sampler_->setName("gfx avc");
        avc_nearest_ = rhi.newSampler(QRhiSampler::Nearest, QRhiSampler::Nearest, QRhiSampler::None,
                                      QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
        avc_nearest_->setName("gfx avc nearest");
        // This buffer only gives avc_layout_ something to bind; no sizes are written to it, as
        // each draw brings its own.
        avc_layout_sizes_ =
            rhi.newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, kAvcSizesBytes);
        if (!avc_sampler_->create() || !avc_nearest_->create() || !avc_layout_sizes_->create()) {
            avc_failed_ = true;
            return;
        }
    }
    // Made at the first AVC draw into a surface and kept with it. PreserveColorContents matters
    // because the regions may cover only part of the surface: without it, beginPass would clear
    // the rest.
    if (!target.target_) {
        QRhiTextureRenderTarget* rt = rhi.newTextureRenderTarget(
            {QRhiColorAttachment(target.rhi_)}, QRhiTextureRenderTarget::PreserveColorContents);
        QRhiRenderPassDescriptor* pass = rt->newCompatibleRenderPassDescriptor();
        rt->setRenderPassDescriptor(pass);
        if (!rt->create()) {
            // Nothing has been recorded with these two yet, so they can be deleted at once.
            // Nothing is stored either, so the next draw into this surface tries again.
            delete rt;
            delete pass;
            logging::warn(kTarget, "the device refused a surface as a render target");
            return;
        }
        target.target_ = rt;
        target.pass_ = pass;
        // The made_ entry needs both pointers too: sweep and the destructor release through it, at
        // a time when the Texture itself may be gone.
        for (Made& m : made_) {
            if (m.texture == target.rhi_) {
                m.target = rt;
                m.pass = pass;
            }
        }
    }
    // Binding 0 the plane sizes; then main Y', Cb, Cr and the full Cb and
    // Cr: the main chroma planes bilinear, the others nearest.
    auto bindings = [&](QRhiBuffer* sizes) {
        QRhiShaderResourceBindings* srb = rhi.newShaderResourceBindings();
        const auto stage = QRhiShaderResourceBinding::FragmentStage;
        QVarLengthArray<QRhiShaderResourceBinding, 6> list;
        list.append(QRhiShaderResourceBinding::uniformBuffer(0, stage, sizes));
        for (int i = 0; i < 5; ++i) {
            QRhiSampler* sampler = i == 1 || i == 2 ? avc_sampler_ : avc_nearest_;
            list.append(QRhiShaderResourceBinding::sampledTexture(
                i + 1, stage, planes[static_cast<std::size_t>(i)], sampler));
        }
        srb->setBindings(list.cbegin(), list.cend());
        return srb;
    };
    // Both pipelines are made in one go, so the first stands for the pair. They need a layout only
    // for its shape: the bindings set at each draw come from the same lambda and are therefore
    // compatible with it.
    if (!avc_pipelines_[0]) {
        // The layout and the pass stay with the pipelines; every surface's
        // pass is compatible with them (one format).
        avc_layout_ = bindings(avc_layout_sizes_);
        // A descriptor of its own, since the surface's one is released with the surface while the
        // pipelines live on.
        avc_pass_ = target.target_->newCompatibleRenderPassDescriptor();
        if (!avc_layout_->create()) {
            avc_failed_ = true;
            return;
        }
        for (std::size_t i = 0; i < avc_pipelines_.size(); ++i) {
            avc_pipelines_[i] =
                make_avc_pipeline(rhi, *avc_pass_, *avc_layout_, static_cast<AvcDraw::Mode>(i));
            if (!avc_pipelines_[i]) {
                avc_failed_ = true;
                return;
            }
        }
    }
    // A dynamic buffer holds one set of contents per frame, so several AVC draws in one frame,
    // perhaps with different plane sizes, each need their own.
    QRhiBuffer* sizes =
        rhi.newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, kAvcSizesBytes);
    if (!sizes->create()) {
        delete sizes;
        return;
    }
    QRhiShaderResourceBindings* srb = bindings(sizes);
    if (!srb->create()) {
        delete srb;
        sizes->deleteLater();
        return;
    }
    // The full chroma planes are of the luma's size.
    const float size_values[kAvcSizesBytes / sizeof(float)]{
        static_cast<float>(draw.planes[0]->width_), static_cast<float>(draw.planes[0]->height_),
        static_cast<float>(draw.planes[1]->width_), static_cast<float>(draw.planes[1]->height_)};
    // Goes into the batch that beginPass takes below, so the sizes are in place before the draw
    // reads them.
    batch->updateDynamicBuffer(sizes, 0, sizeof size_values, size_values);
    // The regions in the surface's clip space; row 0 is the top of the
    // surface in memory, which OpenGL's framebuffers put at y = -1.
    const float w = static_cast<float>(std::max(target.width_, 1u));
    // At least 1, so that an empty surface does not lead to a division by zero.
    const float h = static_cast<float>(std::max(target.height_, 1u));
    const bool y_up = rhi.isYUpInFramebuffer();
    auto clip_y = [&](std::uint32_t y) {
        // For a surface 1080 high, row 270 gives v = 0.5, which becomes -0.5 where y points up and
        // 0.5 otherwise; row 0 becomes -1 or 1.
        const float v = 2.0f * static_cast<float>(y) / h;
        return y_up ? v - 1.0f : 1.0f - v;
    };
    // The 4:2:0 regions first, then the 4:4:4 ones, which replace the
    // 4:2:0 result where they overlap it.
    std::vector<float> instances;
    // Two triangles of three vertices, with three floats each, make 18 floats per region.
    instances.reserve(draw.regions.size() * 18);
    std::array<quint32, 2> counts{};
    // One walk over the regions per mode keeps each mode's vertices together, so a single draw
    // call per pipeline is enough; counts holds the vertices of each.
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        for (const AvcDraw::Region& r : draw.regions) {
            if (static_cast<std::size_t>(r.mode) != mode) continue;
            // Pixel edges become clip coordinates: on a surface 800 wide, left 200 gives -0.5 and
            // right 600 gives 0.5. Right and bottom are exclusive, so a right edge of 800 lands
            // exactly on 1.
            const float l = 2.0f * r.rect.left / w - 1.0f, t = clip_y(r.rect.top);
            const float rt = 2.0f * r.rect.right / w - 1.0f, b = clip_y(r.rect.bottom);
            const float m = static_cast<float>(mode);
            // The triangles are top-left, top-right, bottom-left and top-right, bottom-right,
            // bottom-left. All six vertices carry the same mode, so it stays constant across the
            // region.
            instances.insert(instances.end(),
                             {l, t, m, rt, t, m, l, b, m, rt, t, m, rt, b, m, l, b, m});
            counts[mode] += 6;
        }
    }
    const auto bytes = static_cast<quint32>(instances.size() * sizeof(float));
    QRhiBuffer* buffer = rhi.newBuffer(QRhiBuffer::Immutable, QRhiBuffer::VertexBuffer, bytes);
    if (!buffer->create()) {
        delete buffer;
        srb->deleteLater();
        sizes->deleteLater();
        return;
    }
    batch->uploadStaticBuffer(buffer, instances.data());
    // Submits the batch ahead of the pass, so plane uploads and copies recorded earlier are done
    // before the shader samples them. The black clear colour has no effect, as the target
    // preserves its contents.
    cb.beginPass(target.target_, Qt::black, {1.0f, 0}, batch);
    // beginPass took the old batch over, and it must not be filled again; the commands after this
    // draw go into a new one.
    batch = rhi.nextResourceUpdateBatch();
    quint32 first = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // A mode without regions has nothing to draw, and first needs no change for it.
        if (counts[i] == 0) continue;
        cb.setGraphicsPipeline(avc_pipelines_[i]);
        cb.setViewport(QRhiViewport(0, 0, w, h));
        cb.setShaderResources(srb);
        const QRhiCommandBuffer::VertexInput input(buffer, 0);
        cb.setVertexInput(0, 1, &input);
        // With two 4:2:0 regions and one 4:4:4 region, counts is 12 and 6: the first call draws 12
        // vertices from 0, the second 6 from 12.
        cb.draw(counts[i], 1, first);
        first += counts[i];
    }
    cb.endPass();
    // Released once the frame that uses them is done.
    srb->deleteLater();
    sizes->deleteLater();
    buffer->deleteLater();
}

std::optional<GfxOutput::Current> GfxOutput::current() {
    return shared_->current();
}

void GfxOutput::set_wake(std::function<void()> wake) {
    shared_->set_wake(std::move(wake));
}

}  // namespace vellicast::gfx
