// The window area: the session area's size and its debounce towards the
// sessions that follow the window, the rectangles of the window that lie
// over the picture, the full-screen chrome, and the sidebar's shell settings
// with their save job.
#pragma once

#include <QSize>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/pointer.hpp"
#include "app/shell_settings.hpp"
#include "app/tabs.hpp"
#include "app/window_geometry.hpp"
#include "input/router.hpp"

namespace runtime {
class Runtime;
}

namespace vellicast::app {

// The session area's size sent to sessions that follow the window.
struct AreaSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const AreaSize&) const = default;
};

// Width with its lowest bit cleared, both clamped to 200..8192.
AreaSize settled_area_size(std::uint32_t width_px, std::uint32_t height_px) noexcept;

class WindowArea {
  public:
    // A burst of area changes reaches the sessions this long after the last.
    static constexpr std::chrono::milliseconds kAreaDebounce{250};

    // A sheet that lies over the whole window while it is shown.
    enum class Sheet : std::uint8_t { Settings, Editor, UpdateCard };

    // Follows the active tab and sends the settled size to the tabs; keeps
    // the router's covers; the pointer follows a change of hands. The shell
    // settings are saved into `data_folder` on the runtime's blocking pool
    // (no runtime: not saved).
    WindowArea(Tabs& tabs, input::Router& router, const WindowGeometry& window,
               RemotePointer& pointer, runtime::Runtime* runtime, std::filesystem::path data_folder,
               shell_settings::ShellSettings shell);
    WindowArea(const WindowArea&) = delete;
    WindowArea& operator=(const WindowArea&) = delete;

    // The session area changed size: refresh the active tab and restart the
    // debounce; the settled size goes out when it fires.
    void area_resized();
    // The debounce fired: the session area in physical pixels goes to the
    // sessions that follow the window.
    void area_settled();
    // The settled size for an area in physical pixels (no size: nothing).
    void settle_area(QSize area_px, std::uint16_t scale_percent = 100);

    // A sheet was shown or hidden: the covers follow.
    void set_sheet(Sheet sheet, bool shown);
    // Recomputes the rectangles lying over the picture.
    void sync_cover();
    // The same, and the cursor follows when the pointer changed hands.
    void covers_changed();
    void set_chrome(bool full_screen, float inset);
    void strip_changed();
    // The session toolbar moved or changed size (area logical pixels).
    void toolbar_changed(float x, float y, float width, float height);
    void transfers_rect(float x, float y, float width, float height);
    void transfers_closed();

    // The sidebar was shown, hidden or resized: keep the new state and save it
    // on a blocking job.
    void sidebar_changed(bool visible, double width);
    shell_settings::ShellSettings shell_settings() const;

    const QTimer& resize_timer() const { return resize_timer_; }
    // The last size sent to the sessions that follow the window.
    std::optional<AreaSize> settled_area() const { return settled_area_; }
    float chrome_inset() const { return chrome_inset_; }

  private:
    Tabs& tabs_;
    input::Router& router_;
    const WindowGeometry& window_;
    RemotePointer& pointer_;
    runtime::Runtime* runtime_;
    std::filesystem::path data_folder_;
    bool settings_shown_ = false;
    bool editor_shown_ = false;
    bool update_card_shown_ = false;
    // Read by the save job on the blocking pool.
    struct SharedShell {
        std::mutex mutex;  // value and generation
        shell_settings::ShellSettings value;
        std::uint64_t generation = 0;
        std::mutex write_mutex;  // one write at a time
        std::uint64_t written_generation = 0;
    };
    std::shared_ptr<SharedShell> shell_;
    // The session toolbar's rectangle (the window's toolbar_changed).
    std::optional<input::Rect> toolbar_;
    std::optional<input::Rect> transfers_card_;
    float chrome_inset_ = 0;
    float chrome_inset_written_ = 0;
    QTimer resize_timer_;
    std::optional<AreaSize> settled_area_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
