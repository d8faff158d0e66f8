// App: the single owner of the application's state, on the UI thread.
#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <QSize>
#include <QStringListModel>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/shell_settings.hpp"
#include "app/stores.hpp"
#include "connection_store/settings.hpp"
#include "runtime/result.hpp"
#include "vellicast_ui/models.hpp"

namespace runtime {
class Runtime;
}
namespace vellicast_ui {
class AppWindowFacade;
class Updates;
}  // namespace vellicast_ui

namespace vellicast::app {

// The session area's size sent to sessions that follow the window.
struct AreaSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const AreaSize&) const = default;
};

// Width with its lowest bit cleared, both clamped to 200..8192.
AreaSize settled_area_size(std::uint32_t width_px, std::uint32_t height_px) noexcept;

// What `run` hands the App.
struct AppParts {
    QQuickWindow* window = nullptr;  // the main window (none in some tests)
    std::shared_ptr<stores::Stores> stores;
    std::filesystem::path data_folder;
    runtime::Runtime* runtime = nullptr;  // outlives the App
    shell_settings::ShellSettings shell_settings;
    vellicast_ui::Updates* updates = nullptr;
    // The main window's typed door; none while the program shows a stand-in.
    vellicast_ui::AppWindowFacade* facade = nullptr;
};

class App {
  public:
    // A burst of area changes reaches the sessions this long after the last.
    static constexpr std::chrono::milliseconds kAreaDebounce{250};

    static runtime::Result<std::shared_ptr<App>, std::string> create(AppParts parts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Wires the window and the globals. Once, right after install().
    void start();

    // The session area changed size: refresh the active tab and restart the
    // debounce; the settled size goes out when it fires.
    void area_resized();
    // The debounce fired: the session area in physical pixels goes to the
    // sessions that follow the window.
    void area_settled();
    // The settled size for an area in physical pixels (no size: nothing).
    void settle_area(QSize area_px);

    // The sidebar was shown, hidden or resized: keep the new state and save it
    // on a blocking job.
    void sidebar_changed(bool visible, double width);

    // Handles a close request of the main window: sessions end, the loop quits.
    void close_requested();

    const std::filesystem::path& data_folder() const { return data_folder_; }
    const std::shared_ptr<stores::Stores>& stores() const { return stores_; }
    std::thread::id ui_thread() const { return ui_thread_; }
    QQuickWindow* window() const { return window_.data(); }
    shell_settings::ShellSettings shell_settings() const;
    const QTimer& resize_timer() const { return resize_timer_; }
    // The last size sent to the sessions that follow the window.
    std::optional<AreaSize> settled_area() const { return settled_area_; }
    std::uint64_t next_tab_id() const { return next_tab_id_; }
    vellicast_ui::TabDataModel& tab_rows() { return tab_rows_; }

  private:
    explicit App(AppParts parts);
    // The session area in physical pixels, if it has a size.
    std::optional<QSize> area_in_pixels() const;

    class CloseFilter final : public QObject {
      protected:
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

    runtime::Runtime* runtime_;
    std::filesystem::path data_folder_;
    std::thread::id ui_thread_;
    QPointer<QQuickWindow> window_;
    std::shared_ptr<stores::Stores> stores_;
    // Read by the save job on the blocking pool.
    struct SharedShell {
        std::mutex mutex;  // value and generation
        shell_settings::ShellSettings value;
        std::uint64_t generation = 0;
        std::mutex write_mutex;  // one write at a time
        std::uint64_t written_generation = 0;
    };
    std::shared_ptr<SharedShell> shell_;
    connection_store::AppSettings settings_;
    std::uint64_t next_tab_id_ = 1;
    QTimer resize_timer_;
    std::optional<AreaSize> settled_area_;
    QPointer<vellicast_ui::Updates> updates_;
    QPointer<vellicast_ui::AppWindowFacade> facade_;
    // The window's list models, set once on the window.
    vellicast_ui::TabDataModel tab_rows_;
    QStringListModel display_names_;
    vellicast_ui::TransferRowModel transfer_rows_;
    CloseFilter close_filter_;
    bool started_ = false;
};

}  // namespace vellicast::app
