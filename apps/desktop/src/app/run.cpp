#include "logging/log.hpp"

#include "app/run.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/area_reports.hpp"
#include "app/display.hpp"
#include "app/host_actions.hpp"
#include "app/process_logging.hpp"
#include "app/prompt_answers.hpp"
#include "app/quit_signals.hpp"
#include "app/session_controls.hpp"
#include "app/shell_settings.hpp"
#include "app/single_instance.hpp"
#include "app/stores.hpp"
#include "app/ui_thread.hpp"
#include "app/update_actions.hpp"
#include "app/version.hpp"
#include "app/window_commands.hpp"
#include "keyboard/linux_app.hpp"
#include "logging/setup.hpp"
#include "picture/gpu.hpp"
#include "picture/gpu_probe.hpp"
#include "runtime/runtime.hpp"
#include "session/connect.hpp"
#include "updater/update.hpp"
#include "vellicast_ui/accessibility.hpp"
#include "vellicast_ui/app_icon.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/caret_blink.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/globals.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/system_appearance.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"
#include "vnc_engine/transfer.hpp"

Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast {

namespace {

constexpr std::string_view kTarget = "vellicast";
// How long quitting waits for given-up downloads to be removed.
constexpr std::chrono::seconds kDownloadCleanUpWait{5};

// The UI globals, owned by the program for as long as the QML engine.
struct Globals {
    explicit Globals(vellicast_ui::i18n::Translator translator)
        : texts(translator),
          hosts(translator),
          updates(translator),
          edit_menu(nullptr),
          theme(nullptr),
          menu_text(translator),
          appearance(&theme) {}
    ~Globals() { vellicast_ui::uninstall_globals(); }
    void install() {
        vellicast_ui::install_globals({.texts = &texts,
                                       .hosts = &hosts,
                                       .updates = &updates,
                                       .edit_menu = &edit_menu,
                                       .theme = &theme,
                                       .menu_text = &menu_text,
                                       .session_controls = &session_controls,
                                       .prompt_answers = &prompt_answers,
                                       .window_commands = &window_commands,
                                       .area_reports = &area_reports,
                                       .host_actions = &host_actions,
                                       .update_actions = &update_actions});
    }

    vellicast_ui::Texts texts;
    vellicast_ui::Hosts hosts;
    vellicast_ui::Updates updates;
    vellicast_ui::EditMenu edit_menu;
    vellicast_ui::Theme theme;
    vellicast_ui::MenuText menu_text;
    vellicast_ui::SystemAppearance appearance;
    // What QML asks of the App, carried out on the installed one.
    app::SessionControls session_controls{nullptr};
    app::PromptAnswers prompt_answers{nullptr};
    app::WindowCommands window_commands{nullptr};
    app::AreaReports area_reports{nullptr};
    app::HostActions host_actions{nullptr};
    app::UpdateActions update_actions{nullptr};
};

// The main window as the program holds it: the engine and the window made
// from the UI module's root component.
struct MainWindow {
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade;
    QQuickWindow* window = nullptr;
};

runtime::Result<MainWindow, std::string> build_window(Globals& globals) {
    MainWindow main;
    main.engine = std::make_unique<QQmlApplicationEngine>();
    vellicast_ui::prepare_engine(*main.engine);
    auto facade =
        vellicast_ui::AppWindowFacade::create(*main.engine, globals.hosts, globals.updates);
    if (!facade) return runtime::Err{facade.error().message.trimmed().toStdString()};
    main.facade = std::move(facade).value();
    main.window = main.facade->window();
    if (main.window == nullptr)
        return runtime::Err{std::string("the root component is not a window")};
    main.facade->attach_window_system();
    gpu::prepare_window(*main.window);
    return main;
}

// The start-up failure of a window that could not be built. OpenGL over a
// software rasteriser (only when forced) gets the adapter's own message,
// with the underlying error in the log.
std::string window_failure(const runtime::Result<gpu_probe::Adapter, std::string>& adapter,
                           bool software, const std::string& error) {
    if (software || !adapter) return fmt::format("the window could not be built: {}", error);
    if (adapter->software()) {
        logging::error(kTarget, fmt::format("the window could not be built: {}", error));
    }
    return gpu_probe::window_failure(*adapter, error);
}

}  // namespace

int main_entry(int argc, char** argv) {
    // stderr gets colours exactly when it is a terminal.
    logging::Options options;
    options.honour_no_color = false;
    logging::init(options);
    process_logging::install_qt_handler();
    process_logging::install_terminate_handler();
    if (auto handlers = quit_signals::install(); !handlers)
        logging::warn(kTarget, handlers.error());
    logging::info(kTarget, "Vellicast starting", logging::field("version", kVersion),
                  logging::field("os", kOs), logging::field("arch", kArch),
                  logging::field("debug", kDebugBuild));
    auto result = run(argc, argv);
    int status = 0;
    if (!result) {
        logging::error(kTarget, result.error());
        status = 1;
    }
    logging::flush();
    logging::detach_log_folder();
    return status;
}

runtime::Result<void, std::string> run(int argc, char** argv) {
    process_logging::set_starting(true);

    // Data folder, with the temporary directory as the fallback.
    const stores::FolderEnvironment folders = stores::FolderEnvironment::current();
    // Looked for before the stores open: only the first start in the new
    // place says it.
    const std::optional<std::filesystem::path> earlier = stores::earlier_data_folder(folders);
    std::filesystem::path data_folder;
    if (auto data = stores::data_directory_in(folders)) {
        data_folder = std::move(data).value();
    } else {
        logging::error(kTarget, fmt::format("the application data directory is unavailable: {}",
                                            data.error()));
        auto fallback = stores::fallback_data_directory();
        if (!fallback) return runtime::Err{std::move(fallback).error()};
        data_folder = std::move(fallback).value();
    }

    // Daily log files; without them the program goes on with stderr only.
    if (auto logs = stores::log_directory_in(folders)) {
        if (auto attached = logging::attach_log_folder(*logs)) {
            logging::info(kTarget, "logging to file", logging::field("directory", logs->string()));
        } else {
            logging::warn(kTarget,
                          fmt::format("the log file could not be opened: {}",
                                      fmt::format("{}: {}", logs->string(), attached.error())));
        }
    } else {
        logging::warn(kTarget, fmt::format("the log file could not be opened: {}", logs.error()));
    }
    logging::info(kTarget, "data directory", logging::field("directory", data_folder.string()));
    if (earlier) {
        // The saved hosts and settings of an earlier version are not read
        // from there; the user decides whether to move them.
        logging::warn(kTarget,
                      "the data of an earlier version was left where it is; move its contents "
                      "into the data directory to keep them",
                      logging::field("earlier", earlier->string()),
                      logging::field("directory", data_folder.string()));
    }

    // One copy per data folder: a later start hands over to the running one.
    auto claimed = single_instance::claim(data_folder);
    if (!claimed) return runtime::Err{std::move(claimed).error()};
    std::unique_ptr<single_instance::Instance> instance = std::move(claimed).value();
    if (!instance) return {};

    auto opened = stores::Stores::open(data_folder);
    if (!opened) {
        return runtime::Err{
            fmt::format("the bookmark store could not be opened: {}", opened.error().to_string())};
    }
    std::shared_ptr<stores::Stores> stores = std::move(opened).value();
    logging::set_verbose(stores->settings().load().settings.verbose_logging);

    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception& e) {
        return runtime::Err{fmt::format("the async runtime could not start: {}", e.what())};
    }

    // Only the UI thread touches the GPU: the basic render loop (the graphics
    // API is chosen once the probe has seen the adapter, before the window).
    qputenv("QSG_RENDER_LOOP", "basic");
    // Both hooks must be in place before the application object exists.
    if (auto grab = keyboard::linux_app::install_application(); !grab) {
        logging::error(kTarget, "the keyboard grab is unavailable: " + grab.error().to_string());
    }
    vellicast_ui::install_accessibility_guards();
    vellicast_ui::configure_style();
    // Without a display the toolkit would end the process with advice about
    // its plugins; the user hears what is missing instead.
    if (auto missing = display::missing_display(display::DisplayEnvironment::current(),
                                                std::vector<std::string>(argv, argv + argc),
                                                display::system_probe())) {
        return runtime::Err{std::move(*missing)};
    }
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vellicast"));
    // The icon of every window, and the desktop entry the desktop matches the
    // window with (both installed with the program).
    QGuiApplication::setWindowIcon(vellicast_ui::app_icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("vellicast"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    app::event_loop::open();
    // A window left alone draws nothing, not even a caret's blinking.
    const vellicast_ui::CaretBlink caret_blink;

    std::optional<std::string> failure;
    auto adapter = gpu_probe::probe();
    // A software rasteriser, or no usable GPU at all, draws the window with
    // Qt Quick's software adaptation: its renderer repaints and flushes only
    // what changed, where OpenGL over a rasteriser redraws every pixel of
    // every frame.
    const gpu_probe::RendererChoice choice = gpu_probe::choose_renderer(
        adapter, session::process_environment()(gpu_probe::kRendererVariable));
    if (choice.ignored_switch) {
        logging::warn("vellicast::gpu", "unknown renderer switch ignored",
                      logging::field("variable", gpu_probe::kRendererVariable),
                      logging::field("value", *choice.ignored_switch));
    }
    const bool software = choice.renderer == gpu_probe::Renderer::Software;
    if (adapter) {
        logging::info("vellicast::gpu", "GPU adapter", logging::field("adapter", adapter->name),
                      logging::field("backend", adapter->backend),
                      logging::field("kind", adapter->kind));
    } else if (software) {
        logging::info("vellicast::gpu", "no usable GPU", logging::field("error", adapter.error()));
    } else {
        failure = adapter.error();
    }
    logging::info("vellicast::gpu", "window renderer",
                  logging::field("renderer", software ? "software" : "opengl"),
                  logging::field("reason", choice.reason));
    QQuickWindow::setGraphicsApi(software ? QSGRendererInterface::Software
                                          : QSGRendererInterface::OpenGL);
    std::unique_ptr<Globals> globals;
    MainWindow main;
    std::optional<std::string> loop_error;
    bool frame_shown = false;
    if (!failure) {
        if (auto fonts = vellicast_ui::register_fonts(); !fonts) {
            failure = fonts.error().message().toStdString();
        }
    }
    if (!failure) {
        globals = std::make_unique<Globals>(vellicast_ui::i18n::Translator::from_preferred(
            vellicast_ui::i18n::system_preferred_languages()));
        globals->install();
        globals->appearance.start();
        auto built = build_window(*globals);
        if (!built) {
            failure = window_failure(adapter, software, built.error());
        } else {
            main = std::move(built).value();
        }
    }
    std::shared_ptr<gpu::Gpu> gpu;
    if (!failure) {
        auto made = gpu::Gpu::create(choice.renderer);
        if (made) {
            gpu = std::move(made).value();
        } else {
            failure = made.error();
        }
    }
    if (!failure) {
        app::AppParts parts;
        parts.gpu = gpu;
        parts.window = main.window;
        parts.stores = stores;
        parts.data_folder = data_folder;
        parts.runtime = rt.get();
        parts.shell_settings = shell_settings::ShellSettings::load(data_folder);
        parts.updates = &globals->updates;
        parts.hosts = &globals->hosts;
        parts.facade = main.facade.get();
        parts.menu_text = &globals->menu_text;
        parts.edit_menu = &globals->edit_menu;
        app::install(app::App::create(std::move(parts)));
        app::with_app([](app::App& a) { a.start(); });
        instance->answer(main.window);
        // A signal ends the run as closing the window does.
        quit_signals::watch(&application, [](int signal) {
            logging::info(kTarget, "quitting on a signal",
                          logging::field("signal", quit_signals::name(signal)));
            bool handled = false;
            app::with_app([&handled](app::App& a) {
                handled = true;
                a.close_requested();
            });
            if (!handled) QCoreApplication::quit();
        });

        QQuickWindow* window = main.window;
        QObject::connect(window, &QQuickWindow::sceneGraphError, window,
                         [&loop_error](QQuickWindow::SceneGraphError, const QString& message) {
                             if (!loop_error) loop_error = message.toStdString();
                             QCoreApplication::exit(1);
                         });
        const bool quit_after_start = qEnvironmentVariableIsSet(kQuitAfterStartVariable);
        QObject::connect(window, &QQuickWindow::frameSwapped, window,
                         [&frame_shown, quit_after_start] {
                             if (frame_shown) return;
                             frame_shown = true;
                             logging::debug(kTarget, "first frame shown");
                             if (quit_after_start) {
                                 QTimer::singleShot(0, [] { QCoreApplication::quit(); });
                             }
                         });
        process_logging::set_starting(false);
        const int code = main.facade->run();
        if (code != 0 && !loop_error) loop_error = fmt::format("exit code {}", code);
    }

    // Shutdown, in this order whatever happened: jobs still queued for the
    // UI are dropped, the App goes, then the window, then the runtime.
    app::event_loop::close();
    if (std::shared_ptr<app::App> app = app::uninstall()) app.reset();
    // Discovery's LAN probe runs on the runtime: it ends before the runtime.
    stores->close_browses();
    main.facade.reset();
    main.engine.reset();
    globals.reset();
    // Downloads the sessions gave up are removed on the blocking pool after
    // their sessions ended: the program waits for that, for a while.
    (void)vnc_engine::transfer::wait_for_download_cleanups(kDownloadCleanUpWait);
    rt->shutdown(std::chrono::seconds(2));
    // The relaunched program must find the data folder free.
    instance.reset();
    updater::relaunch();

    if (failure) return runtime::Err{std::move(*failure)};
    if (loop_error) {
        // A scene graph that never showed a frame means the window could not
        // be built on this adapter.
        if (!frame_shown) return runtime::Err{window_failure(adapter, software, *loop_error)};
        return runtime::Err{fmt::format("the event loop failed: {}", *loop_error)};
    }
    return {};
}

}  // namespace vellicast
