/*
 * Holds a GPU texture and a queue of pending uploads, so that pixels can be handed over before a
 * frame is being prepared. The format chosen at creation fixes the byte order that callers must
 * deliver. Uploads gather in the queue in call order until the scene graph asks for texture
 * operations; then they all go into that frame's batch and the queue and its byte count are
 * emptied together.
 */
#include "platform/upload_texture.hpp"

#include <QtGui/private/qrhi_p.h>

#include <utility>

namespace vellicast::gpu {

std::unique_ptr<UploadTexture> UploadTexture::create(QRhi& rhi, QSize size, const char* label) {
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
        // No frame has used this texture yet, so it can be deleted at once, unlike in the
        // destructor.
        delete texture;
        return nullptr;
    }
    return std::unique_ptr<UploadTexture>(
        new UploadTexture(texture, size, bgra ? PixelOrder::Bgra : PixelOrder::Rgba));
}

UploadTexture::~UploadTexture() {
    // Frames already recorded may still sample it.
    texture_->deleteLater();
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
    // The key is the texture's address, so two wrappers compare equal only if they share one GPU
    // texture.
    return static_cast<qint64>(reinterpret_cast<quintptr>(texture_));
}

void UploadTexture::commitTextureOperations(QRhi*, QRhiResourceUpdateBatch* batch) {
    // Without a batch the queue is kept, so the uploads wait for a later call.
    if (queued_.empty() || batch == nullptr) return;
    QVarLengthArray<QRhiTextureUploadEntry, 32> entries;
    entries.reserve(static_cast<qsizetype>(queued_.size()));
    // Entries keep the queue's order, which lets a later upload win where rectangles overlap.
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
