// The compositor's engine side: records commands on textures it describes
// and hands each frame over at its end; it never touches the QRhi.

#include "compositor/gfx_compositor.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "compositor/avc_chroma.hpp"
#include "compositor/avc_convert.hpp"
#include "compositor/avc_decode.hpp"
#include "logging/log.hpp"

namespace vellicast::gfx {

namespace {

// Each drawing call looks its surface up by id, does nothing if the id is unknown, and otherwise
// appends uploads, texture copies or an AVC draw to one list, in call order. That order is what
// makes a later command see the result of an earlier one. The end of a frame adds the copies that
// place mapped surfaces on the output and offers the whole to the record shared with the UI side;
// if it is refused, the list stays and later calls append to it. Nothing is composed until a reset
// has made an output. H.264 is decoded during the call, with a decoder and kept planes per surface
// id.
constexpr const char* kTarget = "vellicast::gfx";

using rdp_engine::compositor::TooLarge;
using rdp_engine::compositor::Unavailable;

// The test subtracts from the maximum rather than adding first, so it cannot itself overflow. The
// running byte count can span several refused frames; a wrapped sum would make a large backlog
// look small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Plane textures are made a multiple of 4 pixels wide, so that their rows
// meet any unpack alignment; the extra columns repeat the last one.
std::uint32_t padded(std::uint32_t width) {
    // Rounds up to the next multiple of 4: 5 gives 8, while 8 gives 11 & ~3, which is 8 again.
    return (width + 3u) & ~3u;
}

}  // namespace

std::pair<std::unique_ptr<GfxCompositor>, std::unique_ptr<GfxOutput>> GfxCompositor::create(
    Options options) {
    auto shared = std::make_shared<Shared>();
    logging::debug(kTarget, "gfx compositor",
                   logging::field("max_texture_size", options.max_texture_size),
                   logging::field("avc_on_cpu", options.convert_avc_on_cpu));
    // The constructor is private, so make_unique cannot reach it. Both halves hold the same shared
    // record, which is the one link between them.
    std::unique_ptr<GfxCompositor> compositor(new GfxCompositor(options, shared));
    auto output = std::make_unique<GfxOutput>(shared, options.order == gpu::PixelOrder::Bgra);
    return {std::move(compositor), std::move(output)};
}

// Makes a shared description. Recorded commands hold their own reference, so a surface, tile or
// plane may be deleted or replaced before the frame ends and the commands on its old texture still
// have their target.
TextureRef GfxCompositor::texture(std::uint32_t width, std::uint32_t height, const char* label) {
    return std::make_shared<Texture>(width, height, label);
}

// The array comes by value and is implicitly shared: a caller that keeps its own handle, as the
// plane buffers do, shares the bytes with the command instead of copying them. That shared hold is
// also what marks such a buffer as in use.
void GfxCompositor::upload(const TextureRef& target, std::uint32_t x, std::uint32_t y,
                           std::uint32_t w, std::uint32_t h, QByteArray pixels) {
    if (w == 0 || h == 0) return;
    bytes_ = add_saturating(bytes_, static_cast<std::uint64_t>(pixels.size()));
    commands_.push_back(
        Command{Upload{target, x, y, w, h, std::move(pixels)}, std::nullopt, std::nullopt});
}

// Each side is tested before it is subtracted, because the values are unsigned and would wrap. For
// example, 20 columns from x = 90 of a texture 100 wide leave 10; written at x = 60 of one 64
// wide, 4 remain. Source and target corners stay put, so just the right and bottom are cut.
void GfxCompositor::copy(const TextureRef& from, const TextureRef& to, std::uint32_t fx,
                         std::uint32_t fy, std::uint32_t w, std::uint32_t h, std::uint32_t tx,
                         std::uint32_t ty) {
    // The device refuses copies that leave either texture: clip them.
    w = std::min({w, from->width() > fx ? from->width() - fx : 0u,
                  to->width() > tx ? to->width() - tx : 0u});
    h = std::min({h, from->height() > fy ? from->height() - fy : 0u,
                  to->height() > ty ? to->height() - ty : 0u});
    if (w == 0 || h == 0) return;
    commands_.push_back(Command{std::nullopt, Copy{from, to, fx, fy, w, h, tx, ty}, std::nullopt});
}

// The colour is read as 0xRRGGBB: the casts keep the low eight bits of each shift, and the top
// byte is ignored in favour of an opaque alpha. 0x112233 becomes the bytes 33 22 11 FF in BGRA
// order and 11 22 33 FF otherwise.
QByteArray GfxCompositor::solid(std::uint32_t w, std::uint32_t h, std::uint32_t color) const {
    const auto r = static_cast<char>(color >> 16), g = static_cast<char>(color >> 8),
               b = static_cast<char>(color);
    const char px[4] = {options_.order == gpu::PixelOrder::Bgra ? b : r, g,
                        options_.order == gpu::PixelOrder::Bgra ? r : b, static_cast<char>(0xFF)};
    QByteArray bytes(static_cast<qsizetype>(std::size_t{w} * h * 4), Qt::Uninitialized);
    char* out = bytes.data();
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::memcpy(out + i * 4, px, 4);
    return bytes;
}

Status GfxCompositor::reset(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > options_.max_texture_size ||
        height > options_.max_texture_size) {
        return runtime::Err{CompositorError{TooLarge{width, height}}};
    }
    // The size is checked before this point, so a refused reset leaves the old state whole. Cache
    // tiles survive a reset, and so do commands already recorded, which replay ahead of the new
    // output's clear.
    surfaces_.clear();
    avc_.clear();
    map_counter_ = 0;
    output_ = texture(width, height, "gfx output");
    // A new output starts black; later it only ever changes where a mapped
    // surface is drawn over it.
    upload(output_, 0, 0, width, height, solid(width, height, 0));
    // The number tells successive outputs apart, even ones of equal size. A second reset before a
    // frame is accepted overwrites the pending announcement, so the newest output is the one
    // announced.
    ++generation_;
    pending_output_ = OutputAnnouncement{generation_, output_};
    logging::debug(kTarget, "gfx output", logging::field("width", width),
                   logging::field("height", height), logging::field("generation", generation_));
    return {};
}

Status GfxCompositor::create_surface(std::uint16_t surface, std::uint16_t width,
                                     std::uint16_t height) {
    if (width == 0 || height == 0 || width > options_.max_texture_size ||
        height > options_.max_texture_size) {
        return runtime::Err{CompositorError{TooLarge{width, height}}};
    }
    Surface s;
    s.texture = texture(width, height, "gfx surface");
    // A new surface reads as black until something is written into it.
    upload(s.texture, 0, 0, width, height, solid(width, height, 0));
    // Creating an id that exists replaces its entry. The new one has no stamp, so it stays off the
    // output until it is mapped again.
    surfaces_[surface] = std::move(s);
    return {};
}

void GfxCompositor::delete_surface(std::uint16_t surface) {
    // The decoder goes with the surface, so that a later surface under the same id starts a fresh
    // H.264 stream. Erasing an id that has none is harmless.
    avc_.erase(surface);
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    // What it showed stays on the output until another surface is drawn
    // there.
    surfaces_.erase(it);
}

void GfxCompositor::map_to_output(std::uint16_t surface, std::uint32_t x, std::uint32_t y) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    // Mapping again takes a new, higher stamp and so raises the surface: map A (1), B (2), then A
    // (3), and A is drawn over B. Positions beyond the output are accepted here and dealt with in
    // the composition.
    it->second.stamp = ++map_counter_;
    it->second.x = x;
    it->second.y = y;
}

void GfxCompositor::write_bgra(std::uint16_t surface, SurfaceRect rect,
                               std::span<const std::uint8_t> pixels, std::size_t stride) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    const std::uint32_t w = rect.width(), h = rect.height();
    if (w == 0 || h == 0) return;
    stride = std::max<std::size_t>(stride, 1);
    // A row needs its pixels but not the padding after them. With w = 10 and a stride of 48, three
    // rows need 2 * 48 + 40 = 136 bytes; with 135 two rows are written and the third is left out.
    const std::size_t row_bytes = std::size_t{w} * 4;
    // Only whole rows that the data holds are written.
    std::uint32_t rows = 0;
    while (rows < h && std::size_t{rows} * stride + row_bytes <= pixels.size()) ++rows;
    if (rows == 0) return;
    QByteArray packed(static_cast<qsizetype>(row_bytes * rows), Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(packed.data());
    for (std::uint32_t r = 0; r < rows; ++r) {
        gpu::copy_row_opaque(pixels.data() + std::size_t{r} * stride,
                             out + std::size_t{r} * row_bytes, w, options_.order);
    }
    upload(it->second.texture, rect.left, rect.top, w, rows, std::move(packed));
}

// Hands out memory inside the pending upload, so the pointer holds until the commit or the next
// lend, which discards a piece not committed. An unknown surface or an empty rectangle gives an
// empty loan, and a commit after that does nothing.
rdp_engine::compositor::LentPixels GfxCompositor::lend_bgra(std::uint16_t surface,
                                                            SurfaceRect rect) {
    lent_.reset();
    const auto it = surfaces_.find(surface);
    const std::uint32_t w = rect.width(), h = rect.height();
    if (it == surfaces_.end() || w == 0 || h == 0) return {};
    Upload& lent = lent_.emplace(Upload{it->second.texture, rect.left, rect.top, w, h, {}});
    lent.pixels = QByteArray(static_cast<qsizetype>(std::size_t{w} * h * 4), Qt::Uninitialized);
    return {{reinterpret_cast<std::uint8_t*>(lent.pixels.data()),
             static_cast<std::size_t>(lent.pixels.size())},
            std::size_t{w} * 4};
}

void GfxCompositor::commit_bgra() {
    if (!lent_) return;
    Upload lent = std::move(*lent_);
    // A moved-from optional still counts as filled; without the reset a second commit would record
    // an upload again.
    lent_.reset();
    gpu::make_opaque(reinterpret_cast<std::uint8_t*>(lent.pixels.data()),
                     std::size_t{lent.width} * lent.height, options_.order);
    upload(lent.target, lent.x, lent.y, lent.width, lent.height, std::move(lent.pixels));
}

void GfxCompositor::solid_fill(std::uint16_t surface, std::uint32_t color,
                               std::span<const SurfaceRect> rects) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    const Texture& t = *it->second.texture;
    for (const SurfaceRect& r : rects) {
        // On a texture 100 wide, a rectangle from 90 to 120 is filled for 10 columns, and one
        // starting at 100 is skipped. The comparison below also drops inverted rectangles, whose
        // unsigned width would otherwise wrap.
        const std::uint32_t right = std::min<std::uint32_t>(r.right, t.width());
        const std::uint32_t bottom = std::min<std::uint32_t>(r.bottom, t.height());
        if (r.left >= right || r.top >= bottom) continue;
        upload(it->second.texture, r.left, r.top, right - r.left, bottom - r.top,
               solid(right - r.left, bottom - r.top, color));
    }
}

void GfxCompositor::surface_to_surface(std::uint16_t source, std::uint16_t destination,
                                       std::span<const SurfaceCopy> copies) {
    const auto src = surfaces_.find(source);
    const auto dst = surfaces_.find(destination);
    if (src == surfaces_.end() || dst == surfaces_.end() || copies.empty()) return;
    // Two surfaces have separate textures, so reading and writing cannot overlap and the copies go
    // direct.
    if (source != destination) {
        for (const SurfaceCopy& c : copies) {
            copy(src->second.texture, dst->second.texture, c.source.left, c.source.top,
                 c.source.width(), c.source.height(), c.x, c.y);
        }
        return;
    }
    // Within one surface each copy goes through the scratch texture, so
    // that it reads its source as it was before it writes.
    std::uint32_t need_w = 0, need_h = 0;
    for (const SurfaceCopy& c : copies) {
        need_w = std::max(need_w, c.source.width());
        need_h = std::max(need_h, c.source.height());
    }
    if (need_w == 0 || need_h == 0) return;
    // The scratch grows per side and does not shrink: 64 × 10 with a need of 20 × 40 becomes 64 ×
    // 40. Copies recorded earlier keep the texture they were given.
    if (!scratch_ || scratch_->width() < need_w || scratch_->height() < need_h) {
        const std::uint32_t w = std::max(need_w, scratch_ ? scratch_->width() : 0u);
        const std::uint32_t h = std::max(need_h, scratch_ ? scratch_->height() : 0u);
        scratch_ = texture(w, h, "gfx scratch");
    }
    const TextureRef& s = src->second.texture;
    for (const SurfaceCopy& c : copies) {
        // The two copies must stay paired and in this order, since the next pair reuses the same
        // corner of the scratch. A later copy therefore sees what the earlier ones wrote to the
        // surface.
        copy(s, scratch_, c.source.left, c.source.top, c.source.width(), c.source.height(), 0, 0);
        copy(scratch_, s, 0, 0, c.source.width(), c.source.height(), c.x, c.y);
    }
}

void GfxCompositor::surface_to_cache(std::uint16_t surface, SurfaceRect rect, std::uint16_t slot) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end() || rect.width() == 0 || rect.height() == 0) return;
    TextureRef tile = texture(rect.width(), rect.height(), "gfx cache");
    copy(it->second.texture, tile, rect.left, rect.top, rect.width(), rect.height(), 0, 0);
    // The tile is a copy with its own texture, so later drawing on the surface, or its deletion,
    // does not change what the slot holds. A filled slot is simply replaced.
    cache_[slot] = std::move(tile);
}

void GfxCompositor::cache_to_surface(std::uint16_t slot, std::uint16_t surface,
                                     std::span<const SurfaceCopy> copies) {
    const auto tile = cache_.find(slot);
    const auto it = surfaces_.find(surface);
    if (tile == cache_.end() || it == surfaces_.end()) return;
    for (const SurfaceCopy& c : copies) {
        // The source rectangle is measured from the tile's own corner, not from where the tile
        // once lay on its surface.
        copy(tile->second, it->second.texture, c.source.left, c.source.top, c.source.width(),
             c.source.height(), c.x, c.y);
    }
}

void GfxCompositor::evict_cache_entry(std::uint16_t slot) {
    cache_.erase(slot);
}

// Places the mapped surfaces anew, changed or not, without altering any state; the caller may
// therefore throw the result away and ask again.
std::vector<Command> GfxCompositor::composition() const {
    std::vector<Command> out;
    if (!output_) return out;
    std::vector<std::pair<std::uint64_t, const Surface*>> mapped;
    for (const auto& [id, s] : surfaces_) {
        if (s.stamp) mapped.emplace_back(*s.stamp, &s);
    }
    std::sort(mapped.begin(), mapped.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Surfaces are opaque: the one mapped last lands on top. What lies
    // outside the output is cut off.
    for (const auto& [stamp, s] : mapped) {
        const std::uint32_t ow = output_->width(), oh = output_->height();
        // Skipping these first keeps the subtractions below from wrapping. On an output 1920 wide,
        // a surface 300 wide at x = 1800 shows 120 columns, and one at x = 1920 shows none.
        if (s->x >= ow || s->y >= oh) continue;
        const std::uint32_t w = std::min(s->texture->width(), ow - s->x);
        const std::uint32_t h = std::min(s->texture->height(), oh - s->y);
        out.push_back(
            Command{std::nullopt, Copy{s->texture, output_, 0, 0, w, h, s->x, s->y}, std::nullopt});
    }
    return out;
}

runtime::Result<std::optional<std::uint32_t>, CompositorError> GfxCompositor::end_frame(
    std::uint32_t frame) {
    std::vector<Command> composed = composition();
    if (commands_.empty() && composed.empty() && !pending_output_)
        return std::optional<std::uint32_t>{};
    Frame f;
    f.commands = std::move(commands_);
    // Marks where the host's commands end and the composition begins. On refusal the composition
    // is cut off again, because the next frame builds its own from the mapping as it is then;
    // keeping it would replay a stale one.
    const std::size_t recorded = f.commands.size();
    f.commands.insert(f.commands.end(), std::make_move_iterator(composed.begin()),
                      std::make_move_iterator(composed.end()));
    f.output = std::move(pending_output_);
    // The count is cleared on acceptance alone, so after a refusal the next frame reports the
    // bytes of both.
    f.bytes = bytes_;
    if (const auto backlog = shared_->hand_over(f)) {
        // The frame's commands stay recorded and go with the next frame
        // that is taken: nothing the host drew is lost.
        f.commands.resize(recorded);
        commands_ = std::move(f.commands);
        pending_output_ = std::move(f.output);
        return runtime::Err{CompositorError{*backlog}};
    }
    commands_.clear();
    // Moving from the optional left it filled; without this, later frames would announce the
    // output again and idle ones would not count as empty.
    pending_output_.reset();
    bytes_ = 0;
    logging::trace(kTarget, "gfx frame recorded", logging::field("frame_id", frame));
    return std::optional<std::uint32_t>{};
}

bool GfxCompositor::supports_avc() {
    return options_.avc;
}

QByteArray& GfxCompositor::PlaneBytes::next(qsizetype bytes) {
    // Starts at the buffer after the latest, the one written longest ago, and tries the latest
    // itself last: with latest = 0 the order is 1, 2, 0. A detached array has no other holder, so
    // writing into it cannot change bytes that a recorded upload still refers to.
    for (std::size_t k = 1; k <= buffers.size(); ++k) {
        const std::size_t i = (latest + k) % buffers.size();
        if (buffers[i].size() == bytes && buffers[i].isDetached()) {
            latest = i;
            // Orders the writes that follow after the UI side's last read,
            // which came before it let go.
            std::atomic_thread_fence(std::memory_order_acquire);
            return buffers[i];
        }
    }
    // All held (the UI side lags) or of another size: the oldest makes way.
    latest = (latest + 1) % buffers.size();
    // This drops just our own hold; a command that still shares the old bytes keeps them alive and
    // unchanged.
    buffers[latest] = QByteArray(bytes, Qt::Uninitialized);
    return buffers[latest];
}

void GfxCompositor::keep_main(AvcPicture& picture, const media_linux::YuvPicture& yuv) {
    if (!picture.planes) picture.planes.emplace();
    for (std::size_t i = 0; i < 3; ++i) {
        const media_linux::Plane plane = yuv.plane(i);
        const std::uint32_t width = padded(plane.width);
        TextureRef& texture = (*picture.planes)[i];
        // A change of size makes a new texture instead of altering the old one, which recorded
        // draws may still refer to.
        if (!texture || texture->width() != width || texture->height() != plane.height) {
            texture = std::make_shared<Texture>(width, plane.height, "gfx avc plane", true);
        }
        QByteArray& rows =
            picture.bytes[i].next(static_cast<qsizetype>(std::size_t{width} * plane.height));
        char* out = rows.data();
        for (std::uint32_t y = 0; y < plane.height; ++y) {
            const std::uint8_t* from = plane.data + std::size_t{y} * plane.stride;
            char* to = out + std::size_t{y} * width;
            std::memcpy(to, from, plane.width);
            std::memset(to + plane.width, from[plane.width - 1], width - plane.width);
        }
        // Passing the array shares it with the command, so the buffer is not reused until that
        // hold is gone, yet it stays readable here as the main picture for a later chroma rebuild.
        if (!options_.convert_avc_on_cpu) upload(texture, 0, 0, width, plane.height, rows);
    }
}

// Needs a main picture to have been kept, which the caller checks. The main chroma is read from
// the kept bytes rather than from a decoded picture, since it may date from an earlier update that
// carried luma alone.
void GfxCompositor::rebuild(AvcSurface& avc, const media_linux::YuvPicture& aux,
                            const rdp_engine::compositor::AvcUpdate& update) {
    const Planes& main = *avc.main.planes;
    const std::uint32_t width = main[0]->width(), height = main[0]->height();
    auto view = [](const media_linux::Plane& p) {
        return ChromaPlane{p.data, p.stride, p.width, p.height};
    };
    auto kept = [&](std::size_t i) {
        const auto* data =
            reinterpret_cast<const std::uint8_t*>(avc.main.bytes[i].last().constData());
        return ChromaPlane{data, main[i]->width(), main[i]->width(), main[i]->height()};
    };
    ChromaSources sources;
    sources.main_u = kept(1);
    sources.main_v = kept(2);
    sources.aux_y = view(aux.plane(0));
    sources.aux_u = view(aux.plane(1));
    sources.aux_v = view(aux.plane(2));
    sources.layout = update.layout;
    // The halves come from the decoded widths, not the padded ones: an auxiliary picture 1920 wide
    // gives 960 for luma and, its chroma being 960 wide, 480.
    sources.luma_half = aux.plane(0).width / 2;
    sources.chroma_half = aux.plane(1).width / 2;
    std::array<std::uint8_t*, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        TextureRef& texture = avc.full.planes[i];
        if (!texture || texture->width() != width || texture->height() != height) {
            texture = std::make_shared<Texture>(width, height, "gfx avc chroma", true);
        }
        // Only the regions are written: the 4:4:4 draw of this update reads
        // no other part of the plane, and later ones rebuild their own.
        out[i] = reinterpret_cast<std::uint8_t*>(
            avc.full.bytes[i].next(static_cast<qsizetype>(std::size_t{width} * height)).data());
    }
    for (const SurfaceRect& r : update.chroma->regions)
        rebuild_chroma(sources, r, out[0], out[1], width, width, height);
    // The conversion on this thread reads the rebuilt planes straight from their buffers.
    if (options_.convert_avc_on_cpu) return;
    for (std::size_t i = 0; i < 2; ++i)
        upload(avc.full.planes[i], 0, 0, width, height, avc.full.bytes[i].last());
}

void GfxCompositor::convert(AvcSurface& avc, const AvcDraw& draw) {
    const Planes& main = *avc.main.planes;
    auto kept = [](const PlaneBytes& bytes, const TextureRef& texture) {
        return ChromaPlane{reinterpret_cast<const std::uint8_t*>(bytes.last().constData()),
                           texture->width(), texture->width(), texture->height()};
    };
    const ChromaPlane y = kept(avc.main.bytes[0], main[0]);
    for (const AvcDraw::Region& r : draw.regions) {
        const std::uint32_t w = r.rect.width(), h = r.rect.height();
        // The upload below shares this buffer with its command, so the next region of the same
        // frame gets another one instead of overwriting pixels still waiting to be replayed.
        QByteArray& pixels = avc.converted.next(static_cast<qsizetype>(std::size_t{w} * h * 4));
        const BgraOut out{reinterpret_cast<std::uint8_t*>(pixels.data()), std::size_t{w} * 4,
                          options_.order};
        if (r.mode == AvcDraw::Mode::Yuv444) {
            convert_yuv444(y, kept(avc.full.bytes[0], avc.full.planes[0]),
                           kept(avc.full.bytes[1], avc.full.planes[1]), r.rect, out);
        } else {
            convert_yuv420(y, kept(avc.main.bytes[1], main[1]), kept(avc.main.bytes[2], main[2]),
                           r.rect, out);
        }
        upload(draw.target, r.rect.left, r.rect.top, w, h, pixels);
    }
}

namespace {

// Shared edges count as inside. One rectangle must do the covering by itself: a region covered
// just by two neighbours together is still drawn, and then drawn over.
bool inside(const SurfaceRect& inner, const SurfaceRect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

}  // namespace

Status GfxCompositor::write_avc(std::uint16_t surface,
                                const rdp_engine::compositor::AvcUpdate& update) {
    const auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return {};
    // The first update for a surface creates its entry and decoder here.
    AvcSurface& avc = avc_[surface];
    if (update.luma) {
        auto decoded = decode_avc420(*avc.decoder, *update.luma);
        if (!decoded) return runtime::Err{CompositorError{Unavailable{std::move(decoded).error()}}};
        // Must come before the chroma part, which rebuilds from whatever main picture is kept.
        // Luma also has to be decoded first because both subframes pass through one decoder as a
        // single stream.
        keep_main(avc.main, **decoded);
    }
    bool rebuilt = false;
    if (update.chroma) {
        auto decoded = decode_avc420(*avc.decoder, *update.chroma);
        if (!decoded) return runtime::Err{CompositorError{Unavailable{std::move(decoded).error()}}};
        // With no main picture yet, the auxiliary one has still been decoded, which moves the
        // stream on, but there is nothing to combine it with and the check below reports the
        // error.
        if (avc.main.planes) {
            rebuild(avc, **decoded, update);
            rebuilt = true;
        }
    }
    if (!avc.main.planes) {
        return runtime::Err{
            CompositorError{Unavailable{"an AVC444 chroma subframe before any luma subframe"}}};
    }
    AvcDraw draw;
    draw.target = it->second.texture;
    const Planes& main = *avc.main.planes;
    for (std::size_t i = 0; i < 3; ++i) draw.planes[i] = main[i];
    for (std::size_t i = 0; i < 2; ++i) {
        // Without full chroma no region reads these; the main luma stands
        // in, being read with the same sampler.
        draw.planes[i + 3] = rebuilt ? avc.full.planes[i] : main[0];
    }
    // An auxiliary region over a main one replaces its 4:2:0 result with
    // the 4:4:4 one: main regions that one covers whole are not drawn.
    std::span<const SurfaceRect> full_regions;
    if (rebuilt) full_regions = update.chroma->regions;
    if (update.luma) {
        for (const SurfaceRect& r : update.luma->regions) {
            const bool covered = std::any_of(full_regions.begin(), full_regions.end(),
                                             [&](const SurfaceRect& f) { return inside(r, f); });
            if (!covered) draw.regions.push_back({r, AvcDraw::Mode::Yuv420});
        }
    }
    // These follow the main regions so that they land on top. With main regions 64 × 64 and 128 ×
    // 128 and an auxiliary one of 64 × 64, all at the origin, the small main region is dropped,
    // the large one is drawn in 4:2:0, and the auxiliary one then replaces its corner.
    for (const SurfaceRect& r : full_regions) draw.regions.push_back({r, AvcDraw::Mode::Yuv444});
    // The decoded planes stay kept, so an update without regions can still serve a later auxiliary
    // picture.
    if (draw.regions.empty()) return {};
    if (options_.convert_avc_on_cpu) {
        convert(avc, draw);
        return {};
    }
    // The plane uploads this draw reads were recorded before it, so replay in list order fills the
    // textures first.
    commands_.push_back(Command{std::nullopt, std::nullopt, std::move(draw)});
    return {};
}

}  // namespace vellicast::gfx
