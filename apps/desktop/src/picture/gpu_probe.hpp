// The graphics adapter the window will render with: on Linux an OpenGL
// context through the platform (Mesa, a vendor driver, or llvmpipe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace vellicast::gpu_probe {

struct Adapter {
    std::string name;     // the renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)")
    std::string backend;  // "OpenGL"
    std::string kind;     // "Cpu" for a software renderer, else "Gpu"
    bool software() const { return kind == "Cpu"; }
};

// What the device can hold, read with the adapter.
struct Limits {
    // The largest width and height of one texture, in pixels.
    int max_texture_size = 0;
};

struct Device {
    Adapter adapter;
    Limits limits;
};

// Whether a renderer string names a software rasteriser.
bool is_software_renderer(std::string_view renderer);

// Opens a context on an offscreen surface and reads what it runs on. The
// QGuiApplication must exist. Errors are the full start-up failure texts.
runtime::Result<Adapter, std::string> probe();
// The same, with the device's limits.
runtime::Result<Device, std::string> probe_device();

// The start-up failure text for a main window that could not be built,
// given what it runs on; a software adapter gets its own message.
std::string window_failure(const Adapter& adapter, const std::string& error);

// How the window draws: Qt Quick on OpenGL through the RHI, or Qt Quick's
// software adaptation (QPainter into the window's backing store).
enum class Renderer : std::uint8_t { OpenGl, Software };

// The developer switch that forces either renderer: "software" or
// "opengl"; unset or empty, the probe decides.
inline constexpr const char* kRendererVariable = "VELLICAST_RENDERER";

struct RendererChoice {
    Renderer renderer = Renderer::OpenGl;
    // Why, for the log: "software adapter", "no usable GPU", "forced",
    // "hardware adapter".
    std::string reason;
    // Set when the switch held a value it does not know (and was ignored).
    std::optional<std::string> ignored_switch;
};

// The renderer for a probe's outcome and the switch's value (null when the
// variable is unset). A software rasteriser or a failed probe draws on the
// CPU without going through OpenGL; a hardware adapter keeps OpenGL.
RendererChoice choose_renderer(const runtime::Result<Adapter, std::string>& probed,
                               const char* forced);

// The limits of the software renderer, which has no texture: a picture is
// painted from the framebuffer's rows, as large as the painter can address.
Limits software_limits();

}  // namespace vellicast::gpu_probe
