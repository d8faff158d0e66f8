/*
 * Assembles a running App around a TestWindow and takes it apart again. make() builds the pieces
 * in the order they depend on each other, hands the App pointers into the fixture's own objects,
 * and then creates, installs and starts it before showing the window. A failed ASSERT leaves
 * make() early, so destroy() also has to work on a half-built fixture.
 */
#include "logging/log.hpp"

#include "support/window_app.hpp"

#include <QTest>

#include "../../ui/tests/support/find_item.hpp"
#include "app/ui_thread.hpp"
#include "picture/gpu.hpp"

namespace vellicast::testing {

void WindowAppFixture::make(vellicast_ui::i18n::Language language) {
    // A test may call make() again for another language, so what SetUp built goes first.
    destroy();
    checks_ = 0;
    translator_ = std::make_unique<vellicast_ui::i18n::Translator>(language);
    hosts_ = std::make_unique<vellicast_ui::Hosts>(*translator_);
    window_ = std::make_unique<TestWindow>(*hosts_, language);
    ASSERT_TRUE(window_->made());
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    rt_ = std::make_unique<runtime::Runtime>(options);
    data_ = std::make_unique<TempFolder>();
    app::event_loop::open();

    app::AppParts parts;
    parts.spawn_vnc = sessions_.spawner<vnc_engine::SessionConfig>();
    // Each lookup finds nothing, which keeps the developer's environment out of the tests.
    parts.environment = [](const char*) -> const char* { return nullptr; };
    parts.window = window_->window();
    parts.facade = &window_->facade();
    parts.updates = &window_->updates();
    parts.hosts = hosts_.get();
    parts.menu_text = &window_->menu_text();
    parts.edit_menu = &window_->edit_menu();
    parts.data_folder = data_->path();
    parts.runtime = rt_.get();
    // No update server: a check fails at once and asks nothing of the network.
    parts.update_hooks.check = [this](updater::Settings, updater::EventSink) { ++checks_; };
    parts.discovery = refused_discovery();
    // Runs after the defaults are filled in, so a test can replace any of them.
    if (adjust_parts_) adjust_parts_(parts);
    auto app = app::App::create(std::move(parts));
    ASSERT_TRUE(app);
    app_ = *app;
    app::install(app_);
    app_->start();
    // Set up as the program sets up its main window.
    gpu::prepare_window(*window());
    window()->resize(1100, 700);
    window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), 30000));
}

void WindowAppFixture::destroy() {
    // The sessions and the App end before the window whose parts they were given; hosts_ outlives
    // the window that has it installed as a global, and the translator outlives hosts_.
    sessions_.end_all();
    app_.reset();
    (void)app::uninstall();
    app::event_loop::close();
    window_.reset();
    rt_.reset();
    data_.reset();
    hosts_.reset();
    translator_.reset();
}

QObject* WindowAppFixture::find(const QString& name) const {
    return vellicast_ui::testing::find_by_name(window()->contentItem(), name);
}

bool WindowAppFixture::until(const std::function<bool()>& done) {
    // qWaitFor runs the event loop between checks, so queued work gets done while the test waits.
    return QTest::qWaitFor(done, 30000);
}

}  // namespace vellicast::testing
