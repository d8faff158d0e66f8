/*
 * Builds an OpenGL QRhi over a fallback surface it owns, and releases the two in reverse order.
 */
#include "support/offscreen_rhi.hpp"

#include <QtGui/private/qrhigles2_p.h>

namespace vellicast::testing {

std::unique_ptr<OffscreenRhi> OffscreenRhi::create() {
    std::unique_ptr<OffscreenRhi> made(new OffscreenRhi);
    made->fallback_.reset(QRhiGles2InitParams::newFallbackSurface());
    QRhiGles2InitParams params;
    params.fallbackSurface = made->fallback_.get();
    made->rhi_.reset(QRhi::create(QRhi::OpenGLES2, &params));
    // `made` already owns the fallback surface, so this return frees it.
    if (!made->rhi_) return nullptr;
    return made;
}

OffscreenRhi::~OffscreenRhi() {
    rhi_.reset();
    fallback_.reset();
}

}  // namespace vellicast::testing
