// The graphics adapter the window will render with: on Linux an OpenGL
// context through the platform (Mesa, a vendor driver, or llvmpipe).
#pragma once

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

}  // namespace vellicast::gpu_probe
