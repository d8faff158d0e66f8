/*
 * Turns decoded Y'CbCr tiles into a picture, once in plain CPU arithmetic (`convert`) and once on
 * the GPU through QRhi (`MediaDisplay`), with `layout_strips` placing the bands for both. On the
 * GPU, `take` uploads changed planes and stages the layout, and `fill_canvas` converts bands into
 * a canvas texture that keeps them between frames. `encode` stops there, while `prepare` also
 * splits the view into pieces, drawn either straight from a tile's planes or from the canvas.
 * `prepare` records a pass of its own and so has to run before the caller's pass begins; `draw`
 * then replays the pieces inside that pass. The two share `pieces_`, `slots_` and the vertex
 * buffer, so they must see the same order of pieces.
 */
#include "picture/media_display.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QFile>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vellicast::media {

using media_linux::kMaxTiles;
using media_linux::MediaScene;
using media_linux::YuvPicture;

// Only the range is taken from the picture; the other two flags are off, so a picture's own format
// always uses the plain matrix in `to_rgb`.
TileFormat format_of(const YuvPicture& picture) {
    return TileFormat{false, picture.full_range(), false};
}

// Tile i starts at row i x tile_height and is cut by its picture's height, the tile height and the
// canvas's end. With a 1920x500 canvas, a tile height of 272 and 1920x272 pictures, tile 1 covers
// rows 272 to 500: 228 rows, so crop_v is 228/272. Tile 2 would start at 544 and is left out. A
// tile height of 0 gives no bands at all.
StripLayout layout_strips(
    std::uint32_t width, std::uint32_t height, std::uint32_t tile_height,
    const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles>& planes) {
    StripLayout layout;
    if (width == 0 || height == 0) return layout;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!planes[i]) continue;
        const auto [pw, ph] = *planes[i];
        if (pw == 0 || ph == 0) continue;
        // Multiplied in 64 bits and capped, because a 32-bit product could wrap and put a far tile
        // back near the top of the canvas.
        const std::uint64_t top =
            std::min<std::uint64_t>(std::uint64_t{tile_height} * i, 0xFFFFFFFFu);
        const std::uint64_t remaining = top > height ? 0 : height - top;
        const std::uint64_t rows = std::min<std::uint64_t>({ph, tile_height, remaining});
        if (top >= height || rows == 0) continue;
        Strip& s = layout.strips[i];
        s.top = static_cast<std::uint32_t>(top);
        s.bottom = static_cast<std::uint32_t>(top + rows);
        // A picture wider than the canvas is cropped on its right: 1920 of 1928 columns gives
        // about 0.996. A narrower one stops at 1 and is stretched instead.
        s.crop_u = static_cast<float>(std::min(static_cast<double>(width) / pw, 1.0));
        s.crop_v = static_cast<float>(static_cast<double>(rows) / ph);
        layout.drawable.set(i);
    }
    return layout;
}

namespace {

// The two pieces meet the encoder's: 0.04045 / 12.92 is about 0.0031308, the threshold in
// `srgb_encode`.
float srgb_decode(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
float srgb_encode(float c) {
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

}  // namespace

// Takes samples as fractions of 255 and may return channels outside 0 to 1 when no P3 step
// follows, so the caller has to clamp. In limited range, Y' 235 with both chroma bytes at 128
// gives (235 - 16) / 219 = 1 and no chroma, which is white.
std::array<float, 3> to_rgb(float y, float cb, float cr, TileFormat format) {
    if (format.full_range) {
        // Zero chroma lies at 127.5 of 255 here, between two bytes. A Cb byte of 128 therefore
        // still adds 0.5 x 1.8556, about 0.93 of a step, to blue.
        cb -= 0.5f;
        cr -= 0.5f;
    } else {
        y = (y * 255.0f - 16.0f) / 219.0f;
        cb = (cb * 255.0f - 128.0f) / 224.0f;
        cr = (cr * 255.0f - 128.0f) / 224.0f;
    }
    std::array<float, 3> rgb = {y + 1.5748f * cr, y - 0.1873f * cb - 0.4681f * cr,
                                y + 1.8556f * cb};
    if (format.display_p3) {
        std::array<float, 3> lin;
        for (std::size_t i = 0; i < 3; ++i) lin[i] = srgb_decode(std::clamp(rgb[i], 0.0f, 1.0f));
        // Each row sums to 1 within rounding, so greys and white pass through unchanged. Saturated
        // colours can leave the range, which is why the result is clamped again before it is
        // encoded.
        const std::array<float, 3> srgb = {
            1.2249401f * lin[0] - 0.2249404f * lin[1],
            -0.0420569f * lin[0] + 1.0420571f * lin[1],
            -0.0196376f * lin[0] - 0.0786361f * lin[1] + 1.0982735f * lin[2],
        };
        for (std::size_t i = 0; i < 3; ++i) rgb[i] = srgb_encode(std::clamp(srgb[i], 0.0f, 1.0f));
    }
    return rgb;
}

namespace {

// A plane sampled at (u, v) with linear filtering and clamped edges, as the
// "media" sampler does; 0 to 1.
float sample(const media_linux::Plane& p, double u, double v) {
    // Texel centres lie at half positions. For a chroma plane half as wide as a 1920 canvas, pixel
    // 1 has u = 1.5/1920, so x = 0.75 - 0.5 = 0.25: three quarters of sample 0 and one quarter of
    // sample 1. Pixel 0 gives x = -0.25, and both its neighbours clamp to sample 0.
    const double x = u * p.width - 0.5;
    const double y = v * p.height - 0.5;
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const double ax = x - fx;
    const double ay = y - fy;
    auto at = [&](double cx, double cy) {
        // Clamped while still a double: the left or upper neighbour can be -1, which has no valid
        // conversion to an unsigned index.
        const auto ix =
            static_cast<std::size_t>(std::clamp(cx, 0.0, static_cast<double>(p.width - 1)));
        const auto iy =
            static_cast<std::size_t>(std::clamp(cy, 0.0, static_cast<double>(p.height - 1)));
        return static_cast<double>(p.data[iy * p.stride + ix]);
    };
    const double top = at(fx, fy) * (1 - ax) + at(fx + 1, fy) * ax;
    const double bottom = at(fx, fy + 1) * (1 - ax) + at(fx + 1, fy + 1) * ax;
    return static_cast<float>((top * (1 - ay) + bottom * ay) / 255.0);
}

int unorm8(float c) {
    return static_cast<int>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

// Samples every plane at the same relative position, so chroma of any size works without a case of
// its own. The caller must provide `rows` lines of `width` four-byte pixels at `out`; nothing is
// written when a plane is missing or empty.
void convert_band_reference(const YuvPicture& picture, TileFormat format, std::uint32_t width,
                            std::uint32_t rows, const BandOut& out) {
    const media_linux::Plane y = picture.plane(0), cb = picture.plane(1), cr = picture.plane(2);
    if (y.data == nullptr || cb.data == nullptr || cr.data == nullptr || y.width == 0 ||
        y.height == 0 || cb.width == 0 || cb.height == 0 || cr.width == 0 || cr.height == 0)
        return;
    rows = std::min(rows, picture.height());
    // A tile narrower than the canvas is stretched over it, as the strip's
    // plane coordinates do on the GPU.
    const double w = std::max(picture.width(), width);
    // The picture's full height, not `rows`: a band cut short by the canvas shows the top of its
    // picture at full scale instead of squeezing all of it in.
    const double h = picture.height();
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* line = out.pixels + std::size_t{r} * out.stride;
        const double v = (r + 0.5) / h;
        for (std::uint32_t x = 0; x < width; ++x) {
            // With a picture wider than the canvas, `w` is the picture's width, so u ends before 1
            // and the right columns are cropped, just as `crop_u` does for the GPU.
            const double u = (x + 0.5) / w;
            const auto rgb = to_rgb(sample(y, u, v), sample(cb, u, v), sample(cr, u, v), format);
            const QRgb pixel = qRgb(unorm8(rgb[0]), unorm8(rgb[1]), unorm8(rgb[2]));
            // QRgb is a 32-bit 0xAARRGGBB value, stored as B, G, R, A on a little-endian machine.
            // Copying its bytes puts no alignment demand on the output row.
            std::memcpy(line + std::size_t{x} * 4, &pixel, 4);
        }
    }
}

QImage convert(const MediaScene& scene) {
    // Gives a null image for an empty or oversized canvas; the bound also keeps both sizes within
    // the int that QImage takes.
    if (scene.canvas_width == 0 || scene.canvas_height == 0 || scene.canvas_width > 16384 ||
        scene.canvas_height > 16384)
        return {};
    QImage image(static_cast<int>(scene.canvas_width), static_cast<int>(scene.canvas_height),
                 QImage::Format_RGB32);
    image.fill(Qt::black);
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles> planes;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (scene.frames[i])
            planes[i] = std::pair{scene.frames[i]->width(), scene.frames[i]->height()};
    }
    const StripLayout layout =
        layout_strips(scene.canvas_width, scene.canvas_height, scene.tile_height, planes);
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!layout.drawable[i]) continue;
        const YuvPicture& picture = *scene.frames[i];
        const Strip& strip = layout.strips[i];
        // The band is written straight into the image: the pointer starts at its first row, and
        // the image's own line length serves as the stride.
        convert_band_reference(picture, format_of(picture), scene.canvas_width,
                               strip.bottom - strip.top,
                               BandOut{image.scanLine(static_cast<int>(strip.top)),
                                       static_cast<std::size_t>(image.bytesPerLine())});
    }
    return image;
}

// ---------------------------------------------------------------- GPU

namespace {

// A missing resource gives a default QShader, which is not valid. `make_pipeline` tests for that
// and returns null instead of building a pipeline.
QShader load_shader(const QString& name) {
    QFile file(QStringLiteral(":/vellicast/shaders/") + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QShader::fromSerialized(file.readAll());
}

const QShader& vertex_shader() {
    static const QShader shader = load_shader(QStringLiteral("media.vert.qsb"));
    return shader;
}

// The conversions by pipeline index, then the canvas sampled as it is.
constexpr std::size_t kSampleShader = kPipelines;

const QShader& fragment_shader(std::size_t index) {
    // Loaded together at the first use and then shared by all displays. A shader that failed to
    // load stays invalid for the life of the process.
    static const std::array<QShader, kPipelines + 1> shaders = [] {
        std::array<QShader, kPipelines + 1> s;
        for (std::size_t i = 0; i < kPipelines; ++i)
            s[i] = load_shader(QStringLiteral("media-%1.frag.qsb").arg(i));
        s[kSampleShader] = load_shader(QStringLiteral("media_canvas.frag.qsb"));
        return s;
    }();
    return shaders[index];
}

// The vertices of one strip: OpenGL here has neither instancing nor a
// vertex index in its oldest shading language, so every strip is drawn from
// four vertices of its own. Positions are in canvas space.
struct Corner {
    float x, y, u, v;
};
using StripCorners = std::array<Corner, 4>;

// Ordered top left, top right, bottom left, bottom right, which a triangle strip turns into the
// two halves of a rectangle. Positions run from 0 to 1 over the canvas with y downwards; the left
// edge always has u = 0.
StripCorners corners(float top, float bottom, float u, float v0, float v1) {
    return {Corner{0, top, 0, v0}, Corner{1, top, u, v0}, Corner{0, bottom, 0, v1},
            Corner{1, bottom, u, v1}};
}

// The vertex buffer: the bands, then the pieces of the view sampled from
// the canvas (at most one between two bands, one above and one below).
constexpr std::size_t kCanvasPieces = kMaxTiles + 1;
// Pieces have their own range behind the bands, because they can change with each `prepare` while
// the bands' corners are rewritten only when `take` finds a new layout.
constexpr std::size_t kPieceOffset = sizeof(StripCorners) * kMaxTiles;
constexpr int kTransformBinding = 3;
// The frames a moving band stays converted into the view after its last new
// picture (a video of half the window's rate keeps its way).
constexpr std::uint32_t kStillFrames = 3;

// Canvas space to the canvas's own clip space: row 0 is the texture's first
// row, which OpenGL puts at the bottom of clip space.
QMatrix4x4 canvas_to_clip(bool y_up) {
    const float sy = y_up ? 2.0f : -2.0f;
    return QMatrix4x4(2, 0, 0, -1, 0, sy, 0, -sy / 2, 0, 0, 1, 0, 0, 0, 0, 1);
}

// Deferred deletion, since a frame being recorded may still use the resource. Null is accepted,
// and the pointer is cleared so that a second call does nothing.
template <class T>
void release(T*& resource) {
    if (resource) resource->deleteLater();
    resource = nullptr;
}

}  // namespace

runtime::Result<std::unique_ptr<MediaDisplay>, std::string> MediaDisplay::create(
    QRhi& rhi, std::uint32_t width, std::uint32_t height) {
    const auto limit =
        static_cast<std::uint32_t>(std::max(rhi.resourceLimit(QRhi::TextureSizeMax), 0));
    if (width == 0 || height == 0 || width > limit || height > limit)
        return runtime::Err{
            fmt::format("a {}x{} media canvas does not fit in one texture", width, height)};
    // Owned before `make` runs, so when a step fails the destructor releases whatever had been
    // created up to then.
    std::unique_ptr<MediaDisplay> display(new MediaDisplay(width, height));
    if (!display->make(rhi)) return runtime::Err{std::string("the GPU refused the media canvas")};
    return display;
}

// Each resource is stored in its member before `create` is tried, so a partly built display can
// still be destroyed properly. Pipelines are not made here but on first use, as their formats and
// the view's render pass are not known yet.
bool MediaDisplay::make(QRhi& rhi) {
    canvas_ = rhi.newTexture(QRhiTexture::RGBA8,
                             QSize(static_cast<int>(width_), static_cast<int>(height_)), 1,
                             QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource);
    canvas_->setName("display");
    if (!canvas_->create()) return false;
    target_ = rhi.newTextureRenderTarget({QRhiColorAttachment(canvas_)});
    target_->setName("media");
    pass_ = target_->newCompatibleRenderPassDescriptor();
    target_->setRenderPassDescriptor(pass_);
    if (!target_->create()) return false;
    // A second target on the same texture that keeps its pixels, for frames that replace only some
    // bands; `target_` clears them when the layout has changed.
    keep_target_ = rhi.newTextureRenderTarget({QRhiColorAttachment(canvas_)},
                                              QRhiTextureRenderTarget::PreserveColorContents);
    keep_target_->setName("media");
    keep_pass_ = keep_target_->newCompatibleRenderPassDescriptor();
    keep_target_->setRenderPassDescriptor(keep_pass_);
    if (!keep_target_->create()) return false;
    strips_ = rhi.newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer,
                            sizeof(StripCorners) * (kMaxTiles + kCanvasPieces));
    strips_->setName("media strips");
    if (!strips_->create()) return false;
    // Two buffers of one 4x4 float matrix each, because a single frame can convert bands into the
    // canvas with one transform and draw the view with another.
    for (QRhiBuffer** place : {&canvas_place_, &view_place_}) {
        *place = rhi.newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, 64);
        (*place)->setName("media place");
        if (!(*place)->create()) return false;
    }
    sampler_ = rhi.newSampler(QRhiSampler::Linear, QRhiSampler::Linear, QRhiSampler::None,
                              QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
    sampler_->setName("media");
    if (!sampler_->create()) return false;
    nearest_sampler_ = rhi.newSampler(QRhiSampler::Nearest, QRhiSampler::Nearest, QRhiSampler::None,
                                      QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge);
    nearest_sampler_->setName("media");
    if (!nearest_sampler_->create()) return false;
    // Fills the three plane bindings of `layout_`, which serves only to describe the layout to the
    // pipelines. Real draws bind a slot's own textures in the same places.
    blank_ = rhi.newTexture(QRhiTexture::R8, QSize(1, 1));
    blank_->setName("media plane");
    if (!blank_->create()) return false;
    const auto stage = QRhiShaderResourceBinding::FragmentStage;
    const auto vertex = QRhiShaderResourceBinding::VertexStage;
    layout_ = rhi.newShaderResourceBindings();
    layout_->setName("media tile");
    layout_->setBindings(
        {QRhiShaderResourceBinding::uniformBuffer(kTransformBinding, vertex, canvas_place_),
         QRhiShaderResourceBinding::sampledTexture(0, stage, blank_, sampler_),
         QRhiShaderResourceBinding::sampledTexture(1, stage, blank_, sampler_),
         QRhiShaderResourceBinding::sampledTexture(2, stage, blank_, sampler_)});
    if (!layout_->create()) return false;
    for (std::size_t nearest = 0; nearest < 2; ++nearest) {
        QRhiShaderResourceBindings*& b = sample_bindings_[nearest];
        b = rhi.newShaderResourceBindings();
        b->setName("media canvas");
        b->setBindings(
            {QRhiShaderResourceBinding::uniformBuffer(kTransformBinding, vertex, view_place_),
             QRhiShaderResourceBinding::sampledTexture(0, stage, canvas_,
                                                       nearest ? nearest_sampler_ : sampler_)});
        if (!b->create()) return false;
    }
    return true;
}

// Users go before what they use: pipelines before their layouts and passes, bindings before
// samplers and buffers, and targets before the canvas texture.
MediaDisplay::~MediaDisplay() {
    for (Slot& s : slots_) release_slot(s);
    for (auto*& p : pipelines_) release(p);
    for (auto*& p : view_pipelines_) release(p);
    release(sample_pipeline_);
    release(view_pass_);
    for (auto*& b : sample_bindings_) release(b);
    release(layout_);
    release(blank_);
    release(nearest_sampler_);
    release(sampler_);
    release(view_place_);
    release(canvas_place_);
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
    for (auto*& b : slot.view_bindings) release(b);
    slot = Slot{};
}

// Returns null when a shader is invalid or creation fails, and the caller owns the result
// otherwise. A failure is not remembered, so the next frame that needs the pipeline tries again.
// With `scissor` set, the drawing code must also set a scissor rectangle, as `draw` does.
QRhiGraphicsPipeline* MediaDisplay::make_pipeline(QRhi& rhi, std::size_t fragment,
                                                  QRhiShaderResourceBindings* layout,
                                                  QRhiRenderPassDescriptor* pass, bool scissor) {
    const QShader& vs = vertex_shader();
    const QShader& fs = fragment_shader(fragment);
    if (!vs.isValid() || !fs.isValid()) return nullptr;
    auto* p = rhi.newGraphicsPipeline();
    p->setName("media");
    if (scissor) p->setFlags(QRhiGraphicsPipeline::UsesScissor);
    p->setTopology(QRhiGraphicsPipeline::TriangleStrip);
    p->setShaderStages({{QRhiShaderStage::Vertex, vs}, {QRhiShaderStage::Fragment, fs}});
    QRhiVertexInputLayout input;
    input.setBindings({QRhiVertexInputBinding(sizeof(Corner))});
    input.setAttributes({QRhiVertexInputAttribute(0, 0, QRhiVertexInputAttribute::Float2, 0),
                         QRhiVertexInputAttribute(0, 1, QRhiVertexInputAttribute::Float2, 8)});
    p->setVertexInputLayout(input);
    p->setShaderResourceBindings(layout);
    p->setRenderPassDescriptor(pass);
    if (!p->create()) {
        delete p;
        return nullptr;
    }
    return p;
}

// Leaves the slot either complete or entirely empty, so a non-null `bindings` means that the
// textures and all three binding sets exist.
bool MediaDisplay::prepare_slot(QRhi& rhi, Slot& slot, const YuvPicture& picture) {
    std::array<std::pair<std::uint32_t, std::uint32_t>, 3> sizes;
    for (std::size_t i = 0; i < 3; ++i)
        sizes[i] = {picture.plane(i).width, picture.plane(i).height};
    if (slot.bindings && slot.sizes == sizes) return true;
    // Also forgets the slot's picture, so `take` sees the frame as new and uploads it into the new
    // textures.
    release_slot(slot);
    for (std::size_t i = 0; i < 3; ++i) {
        QRhiTexture* t = rhi.newTexture(QRhiTexture::R8, QSize(static_cast<int>(sizes[i].first),
                                                               static_cast<int>(sizes[i].second)));
        t->setName("media plane");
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
    // The same holds in a view that shows the canvas one to one.
    std::array<QRhiSampler*, 3> samplers;
    // With a 1920-wide canvas, a 1920x1088 luma plane gets nearest sampling while its 960x544
    // chroma planes stay linear. With full-size chroma all three are nearest.
    for (std::size_t i = 0; i < 3; ++i)
        samplers[i] =
            sizes[i] == sizes[0] && sizes[0].first >= width_ ? nearest_sampler_ : sampler_;
    const std::array<QRhiSampler*, 3> scaled = {sampler_, sampler_, sampler_};
    const auto stage = QRhiShaderResourceBinding::FragmentStage;
    auto bind = [&](QRhiBuffer* place, const std::array<QRhiSampler*, 3>& with) {
        QRhiShaderResourceBindings* b = rhi.newShaderResourceBindings();
        b->setName("media tile");
        b->setBindings(
            {QRhiShaderResourceBinding::uniformBuffer(
                 kTransformBinding, QRhiShaderResourceBinding::VertexStage, place),
             QRhiShaderResourceBinding::sampledTexture(0, stage, slot.planes[0], with[0]),
             QRhiShaderResourceBinding::sampledTexture(1, stage, slot.planes[1], with[1]),
             QRhiShaderResourceBinding::sampledTexture(2, stage, slot.planes[2], with[2])});
        if (b->create()) return b;
        delete b;
        return static_cast<QRhiShaderResourceBindings*>(nullptr);
    };
    // The canvas is always filled one to one and needs a single set. The view has two, indexed by
    // `one_to_one`: all linear for a scaled view, the mixed choice for an unscaled one.
    slot.bindings = bind(canvas_place_, samplers);
    slot.view_bindings[0] = bind(view_place_, scaled);
    slot.view_bindings[1] = bind(view_place_, samplers);
    if (!slot.bindings || !slot.view_bindings[0] || !slot.view_bindings[1]) {
        release_slot(slot);
        return false;
    }
    slot.sizes = sizes;
    return true;
}

// Stages a scene without drawing it: uploads the planes of new pictures, writes the bands' corners
// if the layout moved, and returns whether the canvas must be cleared. `changed` receives the
// tiles with a new picture. `ok` turns false when a tile's objects could not be made; its entry in
// `planes` then stays empty, so it gets no band.
bool MediaDisplay::take(QRhi& rhi, QRhiResourceUpdateBatch& batch, const MediaScene& scene,
                        std::bitset<kMaxTiles>& changed, bool& ok) {
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, kMaxTiles> planes;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        const media_linux::MediaFrame& frame = scene.frames[i];
        if (!frame) continue;
        Slot& slot = slots_[i];
        if (!prepare_slot(rhi, slot, *frame)) {
            ok = false;
            continue;
        }
        slot.format = format_of(*frame);
        QRhiGraphicsPipeline*& pipeline = pipelines_[slot.format.pipeline_index()];
        if (!pipeline)
            pipeline = make_pipeline(rhi, slot.format.pipeline_index(), layout_, pass_, false);
        if (!pipeline) {
            ok = false;
            continue;
        }
        planes[i] = std::pair{frame->width(), frame->height()};
        // Tested after the size is noted, so an unchanged tile keeps its band while its upload is
        // skipped.
        if (slot.picture == frame) continue;
        slot.picture = frame;
        slot.drawn = false;
        slot.still = 0;
        changed.set(i);
        // The bytes are read when the frame is submitted; the retained
        // scenes keep the picture alive until then.
        for (std::size_t p = 0; p < 3; ++p) {
            const media_linux::Plane plane = frame->plane(p);
            // The last row counts only its width, as the memory may end before that row's padding.
            // A 1920x272 plane with a stride of 1984 gives 1984 x 271 + 1920 = 539584 bytes.
            const auto bytes =
                static_cast<qsizetype>(plane.stride * (plane.height - 1) + plane.width);
            QRhiTextureSubresourceUploadDescription desc(
                QByteArray::fromRawData(reinterpret_cast<const char*>(plane.data), bytes));
            desc.setDataStride(static_cast<quint32>(plane.stride));
            desc.setSourceSize(
                QSize(static_cast<int>(plane.width), static_cast<int>(plane.height)));
            batch.uploadTexture(slot.planes[p], QRhiTextureUploadDescription({0, 0, desc}));
        }
    }
    // One bit per staged scene, the newest lowest: a picture, none, then a picture again gives
    // 101. `prepare` reads the low three bits.
    for (std::size_t i = 0; i < kMaxTiles; ++i)
        slots_[i].recent =
            static_cast<std::uint8_t>((slots_[i].recent << 1) | (changed[i] ? 1 : 0));
    const StripLayout layout = layout_strips(width_, height_, scene.tile_height, planes);
    if (!staged_valid_) {
        const QMatrix4x4 place = canvas_to_clip(rhi.isYUpInFramebuffer());
        batch.updateDynamicBuffer(canvas_place_, 0, 64, place.constData());
    }
    // Bands that moved, appeared or went leave parts of the canvas that no
    // band covers any more: those start from black again.
    const bool clear =
        !staged_valid_ || layout.strips != staged_.strips || layout.drawable != staged_.drawable;
    if (clear) {
        std::array<StripCorners, kMaxTiles> strips{};
        const auto h = static_cast<float>(height_);
        for (std::size_t i = 0; i < kMaxTiles; ++i) {
            const Strip& s = layout.strips[i];
            strips[i] = corners(static_cast<float>(s.top) / h, static_cast<float>(s.bottom) / h,
                                s.crop_u, 0, s.crop_v);
        }
        batch.updateDynamicBuffer(strips_, 0, sizeof strips, strips.data());
        // The clear wipes every band, including those whose picture did not change. They are
        // converted again from the textures they still hold, without a new upload.
        for (Slot& slot : slots_) slot.drawn = false;
    }
    staged_ = layout;
    staged_valid_ = true;
    drawn_ = scene.presented;
    retained_.push_back(scene);
    while (retained_.size() > 3) retained_.pop_front();
    return clear;
}

// Records a whole render pass, so no other pass may be open. The batch is submitted on both paths,
// with the pass or alone. Every tile in `bands` must be drawable in the staged layout, which
// ensures that its pipeline and bindings exist.
void MediaDisplay::fill_canvas(QRhiCommandBuffer& cb, QRhiResourceUpdateBatch* batch, bool clear,
                               std::bitset<kMaxTiles> bands) {
    last_drawn_ = Drawn{clear, bands};
    if (bands.none() && !clear) {
        // The canvas shows this scene already; uploads for bands outside
        // the canvas still go, so that the textures match their pictures.
        cb.resourceUpdate(batch);
        return;
    }
    // The pipelines were made for `pass_` but serve both targets: the two differ only in whether
    // old contents are loaded, which does not affect compatibility.
    cb.beginPass(clear ? target_ : keep_target_, QColor(0, 0, 0, 255), {1.0f, 0}, batch);
    QRhiGraphicsPipeline* bound = nullptr;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!bands[i]) continue;
        QRhiGraphicsPipeline* p = pipelines_[slots_[i].format.pipeline_index()];
        if (p != bound) {
            cb.setGraphicsPipeline(p);
            cb.setViewport(
                QRhiViewport(0, 0, static_cast<float>(width_), static_cast<float>(height_)));
            bound = p;
        }
        cb.setShaderResources(slots_[i].bindings);
        const QRhiCommandBuffer::VertexInput strip(strips_,
                                                   static_cast<quint32>(i * sizeof(StripCorners)));
        cb.setVertexInput(0, 1, &strip);
        cb.draw(4);
        // Keeps later frames from converting this picture again, until a new picture or a new
        // layout resets the flag.
        slots_[i].drawn = true;
    }
    cb.endPass();
}

bool MediaDisplay::encode(QRhi& rhi, QRhiCommandBuffer& cb, const MediaScene& scene) {
    QRhiResourceUpdateBatch* batch = rhi.nextResourceUpdateBatch();
    bool ok = true;
    std::bitset<kMaxTiles> changed;
    const bool clear = take(rhi, *batch, scene, changed, ok);
    std::bitset<kMaxTiles> bands;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        // No band bypasses the canvas here, unlike in `prepare`, so afterwards the canvas holds
        // the complete scene.
        if (staged_.drawable[i] && !slots_[i].drawn) bands.set(i);
    }
    fill_canvas(cb, batch, clear, bands);
    return ok;
}

bool MediaDisplay::prepare_view(QRhi& rhi, QRhiRenderPassDescriptor& pass) {
    // Pipelines are tied to the kind of pass they were built for, so a view with another format or
    // sample count needs them all anew.
    if (view_pass_ && !pass.isCompatible(view_pass_)) {
        for (auto*& p : view_pipelines_) release(p);
        release(sample_pipeline_);
        release(view_pass_);
    }
    // A copy of its own, because the pass handed in belongs to the caller and may be gone by the
    // next frame.
    if (!view_pass_) view_pass_ = pass.newCompatibleRenderPassDescriptor();
    if (!view_pass_) return false;
    // Built with the first binding set but used with both, as they differ only in the sampler and
    // not in the layout.
    if (!sample_pipeline_)
        sample_pipeline_ = make_pipeline(rhi, kSampleShader, sample_bindings_[0], view_pass_, true);
    bool ok = sample_pipeline_ != nullptr;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!staged_.drawable[i]) continue;
        QRhiGraphicsPipeline*& p = view_pipelines_[slots_[i].format.pipeline_index()];
        if (!p)
            p = make_pipeline(rhi, slots_[i].format.pipeline_index(), layout_, view_pass_, true);
        ok = ok && p != nullptr;
    }
    return ok;
}

// A null scene means that nothing new was staged: the last layout and textures are shown again,
// perhaps with another transform. False reports that some object could not be made, though the
// rest may still be drawable.
bool MediaDisplay::prepare(QRhi& rhi, QRhiCommandBuffer& cb, const MediaScene* scene,
                           QRhiRenderPassDescriptor& pass, const View& view) {
    QRhiResourceUpdateBatch* batch = rhi.nextResourceUpdateBatch();
    bool ok = true;
    std::bitset<kMaxTiles> changed;
    // A canvas that never had a scene shows black.
    const MediaScene none;
    bool clear = false;
    if (scene != nullptr)
        clear = take(rhi, *batch, *scene, changed, ok);
    else if (!staged_valid_)
        clear = take(rhi, *batch, none, changed, ok);
    // A tile whose GPU objects could not be made is left out; the others
    // still show.
    ok = prepare_view(rhi, pass) && ok;

    // A moving band is converted into the view directly; any other goes
    // into the canvas (once for each picture) and is sampled from there.
    std::bitset<kMaxTiles> to_canvas;
    direct_.reset();
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        Slot& slot = slots_[i];
        if (!changed[i]) ++slot.still;
        if (!staged_.drawable[i]) continue;
        // A first picture (001) goes into the canvas; a second in a row (011) makes the band
        // direct. With a null scene `take` does not run and the bits stand still, so `still` ends
        // it: direct for two such frames, into the canvas on the third. A direct band is not
        // marked drawn, which is why that last conversion happens.
        if (std::popcount(static_cast<unsigned>(slot.recent & 0b111u)) >= 2 &&
            slot.still < kStillFrames)
            direct_.set(i);
        else if (!slot.drawn)
            to_canvas.set(i);
    }
    // The view's pieces top to bottom: the bands, and the canvas (black)
    // where no band is; neighbouring pieces from the canvas are drawn as one.
    pieces_.clear();
    // Joining neighbours is what keeps the canvas pieces within `kCanvasPieces`: two of them
    // always have a direct band between them. Empty ranges are dropped, so callers need not test
    // for gaps.
    auto add = [&](std::uint32_t top, std::uint32_t bottom, int tile) {
        if (bottom <= top) return;
        if (tile < 0 && !pieces_.empty() && pieces_.back().tile < 0 && pieces_.back().bottom == top)
            pieces_.back().bottom = bottom;
        else
            pieces_.push_back(Piece{top, bottom, tile});
    };
    // With a height of 600, band 0 direct over rows 0 to 272 and band 1 still over 272 to 544, the
    // result is two pieces: tile 0, then canvas rows 272 to 600, which join band 1 with the black
    // rest.
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < kMaxTiles; ++i) {
        if (!staged_.drawable[i]) continue;
        const Strip& s = staged_.strips[i];
        add(row, s.top, -1);
        add(s.top, s.bottom, direct_[i] ? static_cast<int>(i) : -1);
        row = std::max(row, s.bottom);
    }
    add(row, height_, -1);
    std::array<StripCorners, kCanvasPieces> from_canvas{};
    std::size_t n = 0;
    const auto h = static_cast<float>(height_);
    for (const Piece& piece : pieces_) {
        if (piece.tile >= 0 || n == kCanvasPieces) continue;
        const float top = static_cast<float>(piece.top) / h;
        const float bottom = static_cast<float>(piece.bottom) / h;
        // Position and texture coordinate are the same, so each piece shows exactly the canvas
        // rows it covers.
        from_canvas[n++] = corners(top, bottom, 1, top, bottom);
    }
    if (n > 0)
        batch->updateDynamicBuffer(strips_, kPieceOffset,
                                   static_cast<quint32>(n * sizeof(StripCorners)),
                                   from_canvas.data());
    batch->updateDynamicBuffer(view_place_, 0, 64, view.transform.constData());
    // Has to follow all the buffer updates above, since it submits the batch that carries them.
    fill_canvas(cb, batch, clear, to_canvas);
    // Needs only the sampling pipeline: a direct band whose own pipeline is missing is skipped in
    // `draw` and does not hold back the others.
    view_ready_ = sample_pipeline_ != nullptr;
    return ok;
}

// Records into the pass the caller has opened, which must be compatible with the one given to
// `prepare`. It uploads nothing; the transform is the one `prepare` wrote, and only the target
// size, scissor and sampling choice are read from `view` here.
void MediaDisplay::draw(QRhiCommandBuffer& cb, const View& view) {
    if (!view_ready_) return;
    const QRhiViewport viewport(0, 0, static_cast<float>(view.target.width()),
                                static_cast<float>(view.target.height()));
    const QRhiScissor scissor = view.scissor
                                    ? QRhiScissor((*view.scissor)[0], (*view.scissor)[1],
                                                  (*view.scissor)[2], (*view.scissor)[3])
                                    : QRhiScissor(0, 0, view.target.width(), view.target.height());
    QRhiGraphicsPipeline* bound = nullptr;
    std::size_t canvas_piece = 0;
    for (const Piece& piece : pieces_) {
        QRhiGraphicsPipeline* p = nullptr;
        QRhiShaderResourceBindings* bindings = nullptr;
        quint32 offset = 0;
        if (piece.tile < 0) {
            if (canvas_piece == kCanvasPieces) continue;
            p = sample_pipeline_;
            bindings = sample_bindings_[view.one_to_one ? 1 : 0];
            // Counts canvas pieces in the order in which `prepare` stored their corners. It
            // advances before the null test below, so a skipped piece cannot shift the ones after
            // it.
            offset = static_cast<quint32>(kPieceOffset + canvas_piece++ * sizeof(StripCorners));
        } else {
            const auto i = static_cast<std::size_t>(piece.tile);
            p = view_pipelines_[slots_[i].format.pipeline_index()];
            bindings = slots_[i].view_bindings[view.one_to_one ? 1 : 0];
            offset = static_cast<quint32>(i * sizeof(StripCorners));
        }
        if (p == nullptr || bindings == nullptr) continue;
        // Viewport and scissor are set again with each new pipeline; neighbouring pieces that
        // share one skip all three calls.
        if (p != bound) {
            cb.setGraphicsPipeline(p);
            cb.setViewport(viewport);
            cb.setScissor(scissor);
            bound = p;
        }
        cb.setShaderResources(bindings);
        const QRhiCommandBuffer::VertexInput input(strips_, offset);
        cb.setVertexInput(0, 1, &input);
        cb.draw(4);
    }
}

}  // namespace vellicast::media
