// Where an RDP session's Graphics Pipeline draws, on the real main window: on
// the GPU when the window draws with OpenGL, and into the tab's framebuffer
// (which the picture shows as it shows classic bitmaps) when it draws with
// the software renderer.

#include "logging/log.hpp"

#include "app/app.hpp"

#include <gtest/gtest.h>

#include "compositor/cpu_compositor.hpp"
#include "compositor/gfx_compositor.hpp"
#include "picture/gpu.hpp"
#include "support/fake_engine.hpp"
#include "support/window_app.hpp"

namespace vellicast::app {
namespace {

using rdp_engine::compositor::SurfaceRect;

class RdpWindowCompositor : public vellicast::testing::WindowAppFixture {
  protected:
    void SetUp() override {
        adjust_parts_ = [this](AppParts& parts) {
            parts.spawn_rdp = rdp_.spawner<rdp_engine::SessionConfig>();
        };
        WindowAppFixture::SetUp();
    }
    void TearDown() override {
        if (app_) app_->disconnect_all();
        rdp_.end_all();
        WindowAppFixture::TearDown();
    }
    vellicast::testing::FakeRdpEngine rdp_;
};

TEST_F(RdpWindowCompositor, TheGraphicsPipelineDrawsWhereTheWindowDraws) {
    app_->connect_ad_hoc("win.example:3389", std::nullopt, session::Protocol::Rdp);
    ASSERT_TRUE(until([&] { return rdp_.count() == 1; }));
    const auto session = rdp_.last();
    const auto& holder = session->config().compositor;
    ASSERT_TRUE(holder && holder->compositor) << "the Graphics Pipeline is offered";
    if (!gpu::draws_in_software(*window())) {
        EXPECT_NE(dynamic_cast<gfx::GfxCompositor*>(holder->compositor.get()), nullptr);
        return;
    }
    auto* cpu = dynamic_cast<gfx::CpuCompositor*>(holder->compositor.get());
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(cpu->supports_avc());
    // What the host composes reaches the tab's framebuffer, at the
    // output's size.
    {
        std::lock_guard lock(holder->mutex);
        ASSERT_TRUE(cpu->reset(64, 32).is_ok());
        ASSERT_TRUE(cpu->create_surface(1, 64, 32).is_ok());
        cpu->map_to_output(1, 0, 0);
        const SurfaceRect all[] = {{0, 0, 64, 32}};
        cpu->solid_fill(1, 0xFF3366CC, all);
        ASSERT_TRUE(cpu->end_frame(1).is_ok());
    }
    auto framebuffer = session->spawned().surface.framebuffer->read();
    ASSERT_EQ(framebuffer->width(), 64u);
    ASSERT_EQ(framebuffer->height(), 32u);
    const std::uint8_t* pixel = framebuffer->pixels().data() + 31 * framebuffer->stride() + 63 * 4;
    EXPECT_EQ(pixel[0], 0xCC);
    EXPECT_EQ(pixel[1], 0x66);
    EXPECT_EQ(pixel[2], 0x33);
}

}  // namespace
}  // namespace vellicast::app
