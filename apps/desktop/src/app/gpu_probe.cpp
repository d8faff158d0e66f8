/*
 * Finds out which OpenGL renderer this computer offers by making a throwaway context current on an
 * offscreen surface, so no window is needed. probe returns the adapter or a reason for the
 * failure, and window_failure later uses that adapter to explain why a window could not be built.
 */
#include "app/gpu_probe.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vellicast::gpu_probe {

bool is_software_renderer(std::string_view renderer) {
    // Lowercased so that "LLVMpipe (256 bits)" is found by "llvmpipe". The characters pass as
    // unsigned char because tolower is undefined for negative values.
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                           "software rasterizer", "swiftshader"};
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

runtime::Result<Adapter, std::string> probe() {
    QOpenGLContext context;
    if (!context.create()) {
        return runtime::Err{
            std::string("no GPU adapter is available: no OpenGL context could be created")};
    }
    QOffscreenSurface surface;
    // The surface takes the format the context really got, since makeCurrent needs the two to be
    // compatible.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) {
        return runtime::Err{std::string(
            "the GPU device could not be created: the OpenGL context cannot be made current")};
    }
    const auto* renderer =
        reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    Adapter adapter;
    // A missing name becomes "unknown", which matches no software renderer and so counts as "Gpu".
    adapter.name = renderer != nullptr ? renderer : "unknown";
    adapter.backend = context.isOpenGLES() ? "OpenGLES" : "OpenGL";
    adapter.kind = is_software_renderer(adapter.name) ? "Cpu" : "Gpu";
    context.doneCurrent();
    return adapter;
}

std::string window_failure(const Adapter& adapter, const std::string& error) {
    // A software adapter is taken as the cause, and the error text is then left out of the
    // message.
    if (adapter.software()) {
        return fmt::format("Vellicast needs {}. This computer offers only the software one ({}).",
                           "a hardware graphics adapter", adapter.name);
    }
    return fmt::format("the window could not be built: {}", error);
}

}  // namespace vellicast::gpu_probe
