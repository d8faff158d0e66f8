#include "picture/upload_texture.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <utility>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace vellicast::gpu {

using framebuffer::Rect;

namespace {

// The current context of an OpenGL QRhi, when it can take uploads straight
// from framebuffer rows: a row length other than the width (desktop GL, or
// ES 3.0) and B, G, R, A source bytes (desktop GL, or a BGRA texture on ES).
// The fourth byte lands as the host left it: the picture's node draws the
// texture as opaque.
QOpenGLContext* direct_context(QRhi& rhi, bool bgra) {
    if (rhi.backend() != QRhi::OpenGLES2 || !rhi.makeThreadLocalNativeContextCurrent()) {
        return nullptr;
    }
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) return nullptr;
    const auto version = context->format().version();
    if (context->isOpenGLES()) {
        return bgra && version >= qMakePair(3, 0) ? context : nullptr;
    }
    return context;
}

GLuint gl_name(QRhiTexture& texture) {
    return static_cast<GLuint>(texture.nativeTexture().object);
}

// Binds `texture` to the current unit's 2D target for the scope, and puts
// back what was bound and the unpack state, which the QRhi expects at their
// defaults.
class BoundTexture {
  public:
    BoundTexture(QOpenGLFunctions& gl, GLuint texture) : gl_(gl) {
        gl_.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
        gl_.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
        gl_.glBindTexture(GL_TEXTURE_2D, texture);
    }
    ~BoundTexture() {
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
        gl_.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_));
    }
    BoundTexture(const BoundTexture&) = delete;
    BoundTexture& operator=(const BoundTexture&) = delete;

  private:
    QOpenGLFunctions& gl_;
    GLint previous_ = 0;
    GLint alignment_ = 4;
};

}  // namespace

std::unique_ptr<UploadTexture> UploadTexture::create(QRhi& rhi, QSize size, const char* label,
                                                     Path path) {
    if (size.isEmpty()) return nullptr;
    const int limit = rhi.resourceLimit(QRhi::TextureSizeMax);
    if (size.width() > limit || size.height() > limit) return nullptr;
    // BGRA keeps the framebuffer's bytes as they are; a device without it
    // gets red and blue swapped on the way.
    const bool bgra = rhi.isTextureFormatSupported(QRhiTexture::BGRA8);
    QRhiTexture* texture = rhi.newTexture(bgra ? QRhiTexture::BGRA8 : QRhiTexture::RGBA8, size, 1,
                                          QRhiTexture::UsedAsTransferSource);
    texture->setName(label);
    if (!texture->create()) {
        delete texture;
        return nullptr;
    }
    QOpenGLContext* context = path == Path::Best ? direct_context(rhi, bgra) : nullptr;
    return std::unique_ptr<UploadTexture>(new UploadTexture(
        rhi, texture, size, bgra ? PixelOrder::Bgra : PixelOrder::Rgba, context != nullptr));
}

UploadTexture::~UploadTexture() {
    // Frames already recorded may still sample it.
    texture_->deleteLater();
}

bool UploadTexture::write(const Source& source, std::span<const Rect> rects, bool whole) {
    return direct_ ? write_direct(source, rects) : write_copied(source, rects, whole);
}

bool UploadTexture::write_direct(const Source& source, std::span<const Rect> rects) {
    if (!source.framebuffer || !rhi_->makeThreadLocalNativeContextCurrent()) return false;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) return false;
    QOpenGLFunctions& gl = *context->functions();
    const auto width = static_cast<std::uint32_t>(size_.width());
    const auto height = static_cast<std::uint32_t>(size_.height());
    const BoundTexture bound(gl, gl_name(*texture_));
    // The driver copies each rectangle out of the rows before
    // glTexSubImage2D returns, so the lock is held for those copies alone.
    const auto fb = source.framebuffer->read();
    if (fb->generation() != source.generation || fb->width() != source.width ||
        fb->height() != source.height || fb->stride() % 4 != 0) {
        return false;
    }
    // Rows start on multiples of four bytes and are stride / 4 pixels apart.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(fb->stride() / 4));
    const std::uint8_t* pixels = fb->pixels().data();
    for (const Rect& r : rects) {
        const Rect c = clip(clip(r, source.width, source.height), width, height);
        if (c.is_empty()) continue;
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(c.x), static_cast<GLint>(c.y),
                           static_cast<GLsizei>(c.width), static_cast<GLsizei>(c.height), GL_BGRA,
                           GL_UNSIGNED_BYTE,
                           pixels + std::uint64_t{c.y} * fb->stride() + std::uint64_t{c.x} * 4);
    }
    return true;
}

bool UploadTexture::write_copied(const Source& source, std::span<const Rect> rects, bool whole) {
    const Rect all{0, 0, static_cast<std::uint32_t>(size_.width()),
                   static_cast<std::uint32_t>(size_.height())};
    const std::uint64_t all_bytes = std::uint64_t{all.width} * all.height * 4;
    std::uint64_t incoming = 0;
    for (const Rect& r : rects) {
        const Rect c = clip(r, all.width, all.height);
        incoming += std::uint64_t{c.width} * c.height * 4;
    }
    // Copies that pile up while no frame draws the texture give way to one
    // of the whole picture.
    if (!whole && queued_bytes_ + incoming > all_bytes) {
        whole = true;
        rects = std::span<const Rect>(&all, 1);
    }
    std::vector<Upload> uploads;
    if (!copy_out(source, rects, order_, pool_, uploads)) return false;
    if (whole) clear_queue();
    queue(std::move(uploads));
    return true;
}

void UploadTexture::queue(std::vector<Upload> uploads) {
    for (Upload& u : uploads) {
        queued_bytes_ += static_cast<std::uint64_t>(u.bytes.size());
        queued_.push_back(std::move(u));
    }
}

void UploadTexture::clear_queue() {
    queued_.clear();
    queued_bytes_ = 0;
}

qint64 UploadTexture::comparisonKey() const {
    return static_cast<qint64>(reinterpret_cast<quintptr>(texture_));
}

void UploadTexture::commitTextureOperations(QRhi*, QRhiResourceUpdateBatch* batch) {
    if (queued_.empty() || batch == nullptr) return;
    QVarLengthArray<QRhiTextureUploadEntry, 32> entries;
    entries.reserve(static_cast<qsizetype>(queued_.size()));
    for (const Upload& u : queued_) {
        QRhiTextureSubresourceUploadDescription desc(u.bytes);
        desc.setDestinationTopLeft(QPoint(static_cast<int>(u.rect.x), static_cast<int>(u.rect.y)));
        desc.setSourceSize(QSize(static_cast<int>(u.rect.width), static_cast<int>(u.rect.height)));
        entries.append(QRhiTextureUploadEntry(0, 0, desc));
    }
    QRhiTextureUploadDescription description;
    description.setEntries(entries.cbegin(), entries.cend());
    batch->uploadTexture(texture_, description);
    clear_queue();
}

}  // namespace vellicast::gpu
