/*
 * Opens a short-lived OpenGL context on an offscreen surface to read the adapter's name, backend
 * and texture limit, and turns the outcome into a renderer choice or a failure text. The
 * adapter-only probe runs the full device probe and passes its error on unchanged. That result,
 * error included, is what the renderer choice weighs against a forced value. Nothing is cached, so
 * a repeated probe creates its context again.
 */
#include "picture/gpu_probe.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vellicast::gpu_probe {

// Matches by substring after lowercasing, so a longer name such as "Mesa LLVMpipe" still counts as
// software.
bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                           "software rasterizer", "swiftshader"};
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

runtime::Result<Device, std::string> probe_device() {
    QOpenGLContext context;
    if (!context.create()) {
        return runtime::Err{
            std::string("no GPU adapter is available: no OpenGL context could be created")};
    }
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // The GL queries below need a current context, so this must succeed before the functions are
    // used.
    if (!surface.isValid() || !context.makeCurrent(&surface)) {
        return runtime::Err{std::string(
            "the GPU device could not be created: the OpenGL context cannot be made current")};
    }
    QOpenGLFunctions* gl = context.functions();
    const auto* renderer = reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER));
    Device device;
    // glGetString can return null, and building a std::string from null is undefined.
    device.adapter.name = renderer != nullptr ? renderer : "unknown";
    device.adapter.backend = context.isOpenGLES() ? "OpenGLES" : "OpenGL";
    device.adapter.kind = is_software_renderer(device.adapter.name) ? "Cpu" : "Gpu";
    // Starting at zero means a query that writes nothing is caught by the check below, after the
    // context has been released.
    GLint max_texture = 0;
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    device.limits.max_texture_size = max_texture;
    context.doneCurrent();
    if (max_texture <= 0) {
        return runtime::Err{std::string(
            "the GPU device could not be created: the OpenGL context reports no texture size")};
    }
    return device;
}

runtime::Result<Adapter, std::string> probe() {
    VC_TRY_ASSIGN(auto device, probe_device());
    return std::move(device.adapter);
}

std::string window_failure(const Adapter& adapter, const std::string& error) {
    // A software adapter gets its own message, which names the adapter and leaves the error text
    // out.
    if (adapter.software()) {
        return fmt::format("Vellicast needs {}. This computer offers only the software one ({}).",
                           "a hardware graphics adapter", adapter.name);
    }
    return fmt::format("the window could not be built: {}", error);
}

// A forced value wins even over a failed probe. The match is exact and case-sensitive: "OpenGL" is
// recorded in ignored_switch and the probe decides, while null and empty both count as not forced.
RendererChoice choose_renderer(const runtime::Result<Adapter, std::string>& probed,
                               const char* forced) {
    RendererChoice choice;
    const std::string_view value =
        forced != nullptr ? std::string_view(forced) : std::string_view();
    if (value == "software") {
        choice.renderer = Renderer::Software;
        choice.reason = "forced";
        return choice;
    }
    if (value == "opengl") {
        choice.renderer = Renderer::OpenGl;
        choice.reason = "forced";
        return choice;
    }
    if (!value.empty()) choice.ignored_switch = std::string(value);
    // The failed probe must be ruled out first, because the next branch reads the adapter inside
    // the result.
    if (!probed) {
        choice.renderer = Renderer::Software;
        choice.reason = "no usable GPU";
    } else if (probed->software()) {
        choice.renderer = Renderer::Software;
        choice.reason = "software adapter";
    } else {
        choice.renderer = Renderer::OpenGl;
        choice.reason = "hardware adapter";
    }
    return choice;
}

Limits software_limits() {
    // The raster engine clips coordinates well beyond this; 16384 is also
    // the largest output the Graphics Pipeline asks for on any device.
    return Limits{16384};
}

}  // namespace vellicast::gpu_probe
