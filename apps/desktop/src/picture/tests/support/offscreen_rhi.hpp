// A QRhi of its own on OpenGL, without a window, for uploads and read-backs
// under the tests' control (frames begun and ended one by one).
#pragma once

#include <QtGui/private/qrhi_p.h>
#include <QOffscreenSurface>

#include <memory>

namespace vellicast::testing {

class OffscreenRhi {
  public:
    // Null when no OpenGL context can be had (no display).
    static std::unique_ptr<OffscreenRhi> create();
    ~OffscreenRhi();

    QRhi& rhi() { return *rhi_; }

    // One offscreen frame: `record` fills the frame's resource batch; the
    // frame is submitted and finished before this returns.
    template <class Record>
    bool frame(Record record) {
        QRhiCommandBuffer* cb = nullptr;
        if (rhi_->beginOffscreenFrame(&cb) != QRhi::FrameOpSuccess) return false;
        QRhiResourceUpdateBatch* batch = rhi_->nextResourceUpdateBatch();
        record(*batch);
        cb->resourceUpdate(batch);
        return rhi_->endOffscreenFrame() == QRhi::FrameOpSuccess;
    }

    // The same with the frame's command buffer, outside any pass.
    template <class Record>
    bool commands(Record record) {
        QRhiCommandBuffer* cb = nullptr;
        if (rhi_->beginOffscreenFrame(&cb) != QRhi::FrameOpSuccess) return false;
        record(*cb);
        return rhi_->endOffscreenFrame() == QRhi::FrameOpSuccess;
    }

  private:
    OffscreenRhi() = default;
    // Made first and destroyed last: the context may need it to the end.
    std::unique_ptr<QOffscreenSurface> fallback_;
    std::unique_ptr<QRhi> rhi_;
};

}  // namespace vellicast::testing
