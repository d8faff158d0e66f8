/*
 * Draws the YUV pictures of a media scene onto one RGB canvas, each tile as a full-width band,
 * stacked in tile order. `layout_strips` places the bands for both routes: `convert` computes an
 * image on the CPU, and `MediaDisplay` draws through QRhi. A display comes from `create`; each
 * `encode` then uploads the pictures that changed, compares the new layout with the staged one and
 * redraws only the bands that need it. Textures and bindings are kept per tile in slots, and
 * recent scenes are retained because uploads point into their memory.
 */
#include "platform/media_display.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QFile>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellicast::media {

using media_linux::kMaxTiles;
using media_linux::MediaScene;
using media_linux::YuvPicture;

// Only the range comes from the picture; the other two settings are fixed at false.
TileFormat format_of(const YuvPicture& picture) {
    return TileFormat{false, picture.full_range(), false};
}

// Tile i starts at row i * tile_height and gets the smallest of its picture height, the tile
// height and the rows left. On a canvas 1080 high with tiles of 512, tile 2 starts at row 1024 and
// has 56 rows; if its picture is 512 high, crop_v is 56 / 512 = 0.109375.
StripLayout layout_strips(std::uint32_t width, std::uint32_t height, std::uint32_t tile_height,
                          const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles>& planes,
                          bool y_up) {
    StripLayout layout;
    if (width == 0 || height == 0) return layout;
    const double h = height;
    // Clip-space y of a canvas row: row 0 is the first row of the texture,
    // which OpenGL puts at the bottom of clip space.
    auto clip_y = [&](std::uint64_t row) {
        const double at = 2.0 * static_cast<double>(row) / h;
        return static_cast<float>(y_up ? at - 1.0 : 1.0 - at);
    };
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!planes[i]) continue;
        const auto [pw, ph] = *planes[i];
        // A skipped tile keeps its default strip and its `drawable` bit stays clear, which is what
        // callers test.
        if (pw == 0 || ph == 0) continue;
        // Multiplied in 64 bits and capped, so that a huge tile height cannot wrap round to a row
        // inside the canvas.
        const std::uint64_t top = std::min<std::uint64_t>(std::uint64_t{tile_height} * i, 0xFFFFFFFFu);
        // Unsigned, so a band starting below the canvas must be caught before the subtraction.
        const std::uint64_t remaining = top > height ? 0 : height - top;
        const std::uint64_t rows = std::min<std::uint64_t>({ph, tile_height, remaining});
        if (top >= height || rows == 0) continue;
        Strip& s = layout.strips[i];
        s.x0 = -1.0f;
        s.x1 = 1.0f;
        s.y0 = clip_y(top);
        s.y1 = clip_y(top + rows);
        // A plane wider than the canvas is cropped: 1920 over 2048 gives 0.9375. For a narrower
        // one the value stops at 1, which stretches the plane across the canvas.
        s.crop_u = static_cast<float>(std::min(static_cast<double>(width) / pw, 1.0));
        s.crop_v = static_cast<float>(static_cast<double>(rows) / ph);
        layout.drawable.set(i);
    }
    return layout;
}

namespace {

// The sRGB transfer curve, straight near zero and a power curve above; `srgb_encode` is its
// inverse.
float srgb_decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float srgb_encode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

}  // namespace

// Takes samples scaled to 0 to 1 and applies the BT.709 matrix. Without the display_p3 step the
// result may lie outside 0 to 1, so callers have to clamp it, as `convert` does through `unorm8`.
std::array<float, 3> to_rgb(float y, float cb, float cr, TileFormat format) {
    if (format.full_range) {
        cb -= 0.5f;
        cr -= 0.5f;
    } else {
        // Limited range: luma 16 becomes 0 and 235 becomes 1, while chroma 128 becomes 0 and 240
        // becomes 0.5.
        y = (y * 255.0f - 16.0f) / 219.0f;
        cb = (cb * 255.0f - 128.0f) / 224.0f;
        cr = (cr * 255.0f - 128.0f) / 224.0f;
    }
    std::array<float, 3> rgb = {y + 1.5748f * cr, y - 0.1873f * cb - 0.4681f * cr, y + 1.8556f * cb};
    if (format.display_p3) {
        std::array<float, 3> lin;
        // The matrix below holds for linear light only, hence the decoding before it and the
        // encoding after it. Each of its rows adds up to about 1, so greys and white keep their
        // value.
        for (std::size_t i = 0; i < 3; ++i) lin[i] = srgb_decode(std::clamp(rgb[i], 0.0f, 1.0f));
        const std::array<float, 3> srgb = {
            1.2249401f * lin[0] - 0.2249404f * lin[1],
            -0.0420569f * lin[0] + 1.0420571f * lin[1],
            -0.0196376f * lin[0] - 0.0786361f * lin[1] + 1.0982735f * lin[2],
        };
        // P3 colours that sRGB cannot show are cut off at its limits here.
        for (std::size_t i = 0; i < 3; ++i) rgb[i] = srgb_encode(std::clamp(srgb[i], 0.0f, 1.0f));
    }
    return rgb;
}

namespace {

// A plane sampled at (u, v) with linear filtering and clamped edges, as the
// "media" sampler does; 0 to 1.
float sample(const media_linux::Plane& p, double u, double v) {
    // Texel centres lie at half positions, hence the 0.5. In a plane 4 wide, u = 0.375 gives x =
    // 1, exactly texel 1, and u = 0.5 gives 1.5, an even mix of texels 1 and 2.
    const double x = u * p.width - 0.5;
    const double y = v * p.height - 0.5;
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const double ax = x - fx;
    const double ay = y - fy;
    auto at = [&](double cx, double cy) {
        // At the borders a neighbour can be -1 or one past the end; clamping repeats the edge
        // texel. The plane needs at least one column and one row.
        const auto ix = static_cast<std::size_t>(std::clamp(cx, 0.0, static_cast<double>(p.width - 1)));
        const auto iy = static_cast<std::size_t>(std::clamp(cy, 0.0, static_cast<double>(p.height - 1)));
        return static_cast<double>(p.data[iy * p.stride + ix]);
    };
    const double top = at(fx, fy) * (1 - ax) + at(fx + 1, fy) * ax;
    const double bottom = at(fx, fy + 1) * (1 - ax) + at(fx + 1, fy + 1) * ax;
    return static_cast<float>((top * (1 - ay) + bottom * ay) / 255.0);
}

// Clamps, then rounds to the nearest step: 0.5 becomes 127.5 and so 128.
int unorm8(float c) { return static_cast<int>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

QImage convert(const MediaScene& scene) {
    // An empty or oversized canvas gives a null image before any memory is taken.
    if (scene.canvas_width == 0 || scene.canvas_height == 0 || scene.canvas_width > 16384 ||
        scene.canvas_height > 16384)
        return {};
    QImage image(static_cast<int>(scene.canvas_width), static_cast<int>(scene.canvas_height), QImage::Format_RGB32);
    // A new QImage is not initialised, and rows that no band covers are not written below.
    image.fill(Qt::black);
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles> planes;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (scene.frames[i]) planes[i] = std::pair{scene.frames[i]->width(), scene.frames[i]->height()};
    }
    // Only the `drawable` bits are used here, so the y direction passed in has no effect on the
    // image.
    const StripLayout layout =
        layout_strips(scene.canvas_width, scene.canvas_height, scene.tile_height, planes, false);
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!layout.drawable[i]) continue;
        const YuvPicture& picture = *scene.frames[i];
        const TileFormat format = format_of(picture);
        const media_linux::Plane y = picture.plane(0), cb = picture.plane(1), cr = picture.plane(2);
        // A drawable band starts inside the canvas, so neither this product nor the subtraction
        // below can wrap.
        const std::uint32_t top = scene.tile_height * static_cast<std::uint32_t>(i);
        const std::uint32_t rows =
            std::min({picture.height(), scene.tile_height, scene.canvas_height - top});
        // A tile narrower than the canvas is stretched over it, as the
        // strip's plane coordinates do on the GPU.
        const double w = std::max(picture.width(), scene.canvas_width);
        const double h = picture.height();
        for (std::uint32_t r = 0; r < rows; ++r) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(top + r)));
            // The 0.5 aims at the pixel's centre. Coordinates are fractions of the picture, so the
            // same pair serves all three planes, and smaller chroma planes are interpolated.
            const double v = (r + 0.5) / h;
            for (std::uint32_t x = 0; x < scene.canvas_width; ++x) {
                const double u = (x + 0.5) / w;
                const float luma = sample(y, u, v);
                const float blue = sample(cb, u, v);
                const float red = sample(cr, u, v);
                const auto rgb = to_rgb(luma, blue, red, format);
                line[x] = qRgb(unorm8(rgb[0]), unorm8(rgb[1]), unorm8(rgb[2]));
            }
        }
    }
    return image;
}

// ---------------------------------------------------------------- GPU

namespace {

QShader load_shader(const QString& name) {
    QFile file(QStringLiteral(":/vellicast/shaders/") + name);
    // A missing resource gives a default QShader, which is not valid; `pipeline` checks for that.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QShader::fromSerialized(file.readAll());
}

const QShader& vertex_shader() {
    static const QShader shader = load_shader(QStringLiteral("media.vert.qsb"));
    return shader;
}

const QShader& fragment_shader(std::size_t index) {
    // The first call loads all the variants, whichever one is asked for. The number in the file
    // name has to match `TileFormat::pipeline_index`.
    static const std::array<QShader, kPipelines> shaders = [] {
        std::array<QShader, kPipelines> s;
        for (std::size_t i = 0; i < kPipelines; ++i)
            s[i] = load_shader(QStringLiteral("media-%1.frag.qsb").arg(i));
        return s;
    }();
    return shaders[index];
}

// The vertices of one strip: OpenGL here has neither instancing nor a
// vertex index in its oldest shading language, so every strip is drawn from
// four vertices of its own.
struct Corner {
    // The vertex layout in `pipeline` relies on this order and packing: position at byte 0, plane
    // coordinates at byte 8, 16 bytes in all.
    float x, y, u, v;
};
using StripCorners = std::array<Corner, 4>;

std::array<StripCorners, kMaxTiles> corners_of(const StripLayout& layout) {
    std::array<StripCorners, kMaxTiles> out{};
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        const Strip& s = layout.strips[i];
        // The order suits a triangle strip: both corners of the band's first row, then both of its
        // last edge. Tiles without a band keep their place too, so tile i's vertices can be found
        // by offset alone.
        out[i] = {Corner{s.x0, s.y0, 0, 0}, Corner{s.x1, s.y0, s.crop_u, 0}, Corner{s.x0, s.y1, 0, s.crop_v},
                  Corner{s.x1, s.y1, s.crop_u, s.crop_v}};
    }
    return out;
}

template <class T>
void release(T*& resource) {
    // `deleteLater` lets QRhi put off the deletion while a frame being recorded may still use the
    // resource. Clearing the pointer makes a second release harmless.
    if (resource) resource->deleteLater();
    resource = nullptr;
}

}  // namespace

runtime::Result<std::unique_ptr<MediaDisplay>, std::string> MediaDisplay::create(QRhi& rhi, std::uint32_t width,
                                                                                 std::uint32_t height) {
    // The limit is signed, so a negative value is raised to 0 before the cast and every canvas is
    // then refused.
    const auto limit = static_cast<std::uint32_t>(std::max(rhi.resourceLimit(QRhi::TextureSizeMax), 0));
    if (width == 0 || height == 0 || width > limit || height > limit)
        return runtime::Err{fmt::format("a {}x{} media canvas does not fit in one texture", width, height)};
    std::unique_ptr<MediaDisplay> display(new MediaDisplay(width, height));
    // When `make` stops half way, the display is destroyed on return and its destructor releases
    // what was already made.
    if (!display->make(rhi)) return runtime::Err{std::string("the GPU refused the media canvas")};
    return display;
}

bool MediaDisplay::make(QRhi& rhi) {
    canvas_ = rhi.newTexture(QRhiTexture::RGBA8, QSize(static_cast<int>(width_), static_cast<int>(height_)), 1,
                             QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource);
    canvas_->setName("display");
    if (!canvas_->create()) return false;
    // Passes on this target start by clearing the canvas; `encode` uses it when the layout
    // changes.
    target_ = rhi.newTextureRenderTarget({QRhiColorAttachment(canvas_)});
    target_->setName("media");
    pass_ = target_->newCompatibleRenderPassDescriptor();
    target_->setRenderPassDescriptor(pass_);
    if (!target_->create()) return false;
    // The second target draws on the same texture but keeps its contents, so that single bands can
    // be replaced. Pipelines are built against `pass_` alone and used with both targets, so the
    // two must keep the same attachment format.
    keep_target_ =
        rhi.newTextureRenderTarget({QRhiColorAttachment(canvas_)}, QRhiTextureRenderTarget::PreserveColorContents);
    keep_target_->setName("media");
    keep_pass_ = keep_target_->newCompatibleRenderPassDescriptor();
    keep_target_->setRenderPassDescriptor(keep_pass_);
    if (!keep_target_->create()) return false;
    // Room for four vertices per tile, so the buffer never has to grow.
    strips_ = rhi.newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer, sizeof(StripCorners) * kMaxTiles);
    strips_->setName("media strips");
    if (!strips_->create()) return false;
    sampler_ = rhi.newSampler(QRhiSampler::Linear, QRhiSampler::Linear, QRhiSampler::None,
                              QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
    sampler_->setName("media");
    if (!sampler_->create()) return false;
    nearest_sampler_ = rhi.newSampler(QRhiSampler::Nearest, QRhiSampler::Nearest, QRhiSampler::None,
                                      QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
    nearest_sampler_->setName("media");
    if (!nearest_sampler_->create()) return false;
    // Only fills the bindings of `layout_`; no picture is ever uploaded to it.
    blank_ = rhi.newTexture(QRhiTexture::R8, QSize(1, 1));
    blank_->setName("media plane");
    if (!blank_->create()) return false;
    // Pipelines are created against these bindings but drawn with a slot's own. The binding
    // numbers, types and stage here must therefore match those in `prepare_slot`.
    layout_ = rhi.newShaderResourceBindings();
    layout_->setName("media tile");
    const auto stage = QRhiShaderResourceBinding::FragmentStage;
    layout_->setBindings({QRhiShaderResourceBinding::sampledTexture(0, stage, blank_, sampler_),
                          QRhiShaderResourceBinding::sampledTexture(1, stage, blank_, sampler_),
                          QRhiShaderResourceBinding::sampledTexture(2, stage, blank_, sampler_)});
    return layout_->create();
}

// Users go before what they use: slots and pipelines before samplers and buffer, render targets
// before their pass descriptors and the canvas.
MediaDisplay::~MediaDisplay() {
    for (Slot& s : slots_) release_slot(s);
    for (auto*& p : pipelines_) release(p);
    release(layout_);
    release(blank_);
    release(nearest_sampler_);
    release(sampler_);
    release(strips_);
    release(keep_target_);
    release(keep_pass_);
    release(target_);
    release(pass_);
    release(canvas_);
}

void MediaDisplay::release_slot(Slot& slot) {
    for (auto*& p : slot.planes) release(p);
    release(slot.bindings);
    // The reset also forgets the picture, so the next `encode` uploads again even if the frame has
    // not changed.
    slot = Slot{};
}

QRhiGraphicsPipeline* MediaDisplay::pipeline(QRhi& rhi, TileFormat format) {
    QRhiGraphicsPipeline*& made = pipelines_[format.pipeline_index()];
    // One pipeline is kept per format. A failure is not stored, so a later frame tries again.
    if (made) return made;
    const QShader& vs = vertex_shader();
    const QShader& fs = fragment_shader(format.pipeline_index());
    if (!vs.isValid() || !fs.isValid()) return nullptr;
    auto* p = rhi.newGraphicsPipeline();
    p->setName("media");
    p->setTopology(QRhiGraphicsPipeline::TriangleStrip);
    p->setShaderStages({{QRhiShaderStage::Vertex, vs}, {QRhiShaderStage::Fragment, fs}});
    QRhiVertexInputLayout input;
    input.setBindings({QRhiVertexInputBinding(sizeof(Corner))});
    input.setAttributes({QRhiVertexInputAttribute(0, 0, QRhiVertexInputAttribute::Float2, 0),
                         QRhiVertexInputAttribute(0, 1, QRhiVertexInputAttribute::Float2, 8)});
    p->setVertexInputLayout(input);
    p->setShaderResourceBindings(layout_);
    p->setRenderPassDescriptor(pass_);
    if (!p->create()) {
        // No pass has used this pipeline yet, so it can be deleted at once.
        delete p;
        return nullptr;
    }
    made = p;
    return made;
}

bool MediaDisplay::prepare_slot(QRhi& rhi, Slot& slot, const YuvPicture& picture) {
    std::array<std::pair<std::uint32_t, std::uint32_t>, 3> sizes;
    for (std::size_t i = 0; i < 3; ++i) sizes[i] = {picture.plane(i).width, picture.plane(i).height};
    // Textures are rebuilt only when a plane changes size. `bindings` is null in a new slot and
    // after a failure, which forces the build.
    if (slot.bindings && slot.sizes == sizes) return true;
    release_slot(slot);
    for (std::size_t i = 0; i < 3; ++i) {
        QRhiTexture* t = rhi.newTexture(
            QRhiTexture::R8, QSize(static_cast<int>(sizes[i].first), static_cast<int>(sizes[i].second)));
        t->setName("media plane");
        // Stored before `create`, so that `release_slot` also frees a texture that failed.
        slot.planes[i] = t;
        if (!t->create()) {
            release_slot(slot);
            return false;
        }
    }
    // A plane as large as the luma plane, with the luma plane at least as
    // wide as the canvas, is one texel per canvas pixel (bands are never
    // scaled vertically): sampled at texel centres, nearest gives what linear
    // filtering gives, for a fraction of the work on a software rasteriser.
    QRhiSampler* samplers[3];
    // With a canvas 1920 wide, a luma plane of 2048x512 is read with the nearest sampler, and its
    // 1024x256 chroma planes with the linear one.
    for (std::size_t i = 0; i < 3; ++i)
        samplers[i] = sizes[i] == sizes[0] && sizes[0].first >= width_ ? nearest_sampler_ : sampler_;
    slot.bindings = rhi.newShaderResourceBindings();
    slot.bindings->setName("media tile");
    const auto stage = QRhiShaderResourceBinding::FragmentStage;
    slot.bindings->setBindings({QRhiShaderResourceBinding::sampledTexture(0, stage, slot.planes[0], samplers[0]),
                                QRhiShaderResourceBinding::sampledTexture(1, stage, slot.planes[1], samplers[1]),
                                QRhiShaderResourceBinding::sampledTexture(2, stage, slot.planes[2], samplers[2])});
    if (!slot.bindings->create()) {
        release_slot(slot);
        return false;
    }
    // Set last, since `release_slot` above cleared the sizes and only a finished slot may match
    // next time.
    slot.sizes = sizes;
    return true;
}

bool MediaDisplay::encode(QRhi& rhi, QRhiCommandBuffer& cb, const MediaScene& scene) {
    // The batch has to be handed over on either way out: through `resourceUpdate` when nothing is
    // drawn, otherwise through `beginPass`.
    QRhiResourceUpdateBatch* batch = rhi.nextResourceUpdateBatch();
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles> planes;
    bool ok = true;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        const media_linux::MediaFrame& frame = scene.frames[i];
        if (!frame) continue;
        Slot& slot = slots_[i];
        // A tile that fails here or at its pipeline gets no entry in `planes` and so no band. The
        // others are still drawn, and the caller gets false.
        if (!prepare_slot(rhi, slot, *frame)) {
            ok = false;
            continue;
        }
        slot.format = format_of(*frame);
        if (!pipeline(rhi, slot.format)) {
            ok = false;
            continue;
        }
        planes[i] = std::pair{frame->width(), frame->height()};
        // The textures already hold this frame, so there is no upload and `drawn` keeps its value.
        if (slot.picture == frame) continue;
        slot.picture = frame;
        slot.drawn = false;
        // The bytes are read when the frame is submitted; the retained
        // scenes keep the picture alive until then.
        for (std::size_t p = 0; p < 3; ++p) {
            const media_linux::Plane plane = frame->plane(p);
            // The last row counts without its padding, as the buffer may end there: stride 2048,
            // width 1920 and 1080 rows make 2048 * 1079 + 1920 = 2211712 bytes. `fromRawData` does
            // not copy them.
            const auto bytes = static_cast<qsizetype>(plane.stride * (plane.height - 1) + plane.width);
            QRhiTextureSubresourceUploadDescription desc(
                QByteArray::fromRawData(reinterpret_cast<const char*>(plane.data), bytes));
            desc.setDataStride(static_cast<quint32>(plane.stride));
            desc.setSourceSize(QSize(static_cast<int>(plane.width), static_cast<int>(plane.height)));
            batch->uploadTexture(slot.planes[p], QRhiTextureUploadDescription({0, 0, desc}));
        }
    }
    const StripLayout layout = layout_strips(width_, height_, scene.tile_height, planes, rhi.isYUpInFramebuffer());
    // Bands that moved, appeared or went leave parts of the canvas that no
    // band covers any more: those start from black again.
    const bool clear = !staged_valid_ || layout.strips != staged_.strips || layout.drawable != staged_.drawable;
    // The vertices depend on nothing but the layout, so they are written only when it changed.
    if (clear) {
        const auto corners = corners_of(layout);
        batch->updateDynamicBuffer(strips_, 0, sizeof corners, corners.data());
    }
    staged_ = layout;
    staged_valid_ = true;

    Drawn drawing{clear, {}};
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        // A clear wipes every band, so all drawable ones are drawn again; otherwise only those
        // whose picture is new.
        if (layout.drawable[i] && (clear || !slots_[i].drawn)) drawing.bands.set(i);
    }
    drawn_ = scene.presented;
    last_drawn_ = drawing;
    // The list is cut to the last three scenes, this one included, and it must hold this scene
    // before the frame is submitted.
    retained_.push_back(scene);
    while (retained_.size() > 3) retained_.pop_front();
    if (drawing.bands.none() && !clear) {
        // The canvas shows this scene already; uploads for bands outside
        // the canvas still go, so that the textures match their pictures.
        cb.resourceUpdate(batch);
        return ok;
    }

    // The batch runs before the pass begins, so textures and vertices are up to date for the
    // draws. The black clear colour matters for `target_` only.
    cb.beginPass(clear ? target_ : keep_target_, QColor(0, 0, 0, 255), {1.0f, 0}, batch);
    cb.setViewport(QRhiViewport(0, 0, static_cast<float>(width_), static_cast<float>(height_)));
    QRhiGraphicsPipeline* bound = nullptr;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!drawing.bands[i]) continue;
        // Not null: a band is drawable only if its tile got past the `pipeline` call above.
        QRhiGraphicsPipeline* p = pipelines_[slots_[i].format.pipeline_index()];
        if (p != bound) {
            cb.setGraphicsPipeline(p);
            cb.setViewport(QRhiViewport(0, 0, static_cast<float>(width_), static_cast<float>(height_)));
            bound = p;
        }
        cb.setShaderResources(slots_[i].bindings);
        // Each strip takes 64 bytes, so band 2 starts at byte 128.
        const QRhiCommandBuffer::VertexInput strip(strips_, static_cast<quint32>(i * sizeof(StripCorners)));
        cb.setVertexInput(0, 1, &strip);
        cb.draw(4);
        // Until a new picture or a clear, later calls leave this band as it is on the canvas.
        slots_[i].drawn = true;
    }
    cb.endPass();
    return ok;
}

}  // namespace vellicast::media
