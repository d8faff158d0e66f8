// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "support/window_app.hpp"

#include <QTest>

#include "app/ui_thread.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"

namespace vellicast::testing {

WindowAppFixture::Globals::Globals(vellicast_ui::i18n::Language language)
    : translator(language),
      texts(translator),
      hosts(translator),
      updates(translator),
      edit_menu(nullptr),
      theme(nullptr),
      menu_text(translator) {
    vellicast_ui::Texts::set_instance(&texts);
    vellicast_ui::Hosts::set_instance(&hosts);
    vellicast_ui::Updates::set_instance(&updates);
    vellicast_ui::EditMenu::set_instance(&edit_menu);
    vellicast_ui::Theme::set_instance(&theme);
    vellicast_ui::MenuText::set_instance(&menu_text);
}

WindowAppFixture::Globals::~Globals() {
    vellicast_ui::Texts::set_instance(nullptr);
    vellicast_ui::Hosts::set_instance(nullptr);
    vellicast_ui::Updates::set_instance(nullptr);
    vellicast_ui::EditMenu::set_instance(nullptr);
    vellicast_ui::Theme::set_instance(nullptr);
    vellicast_ui::MenuText::set_instance(nullptr);
}

void WindowAppFixture::make(vellicast_ui::i18n::Language language) {
    destroy();
    checks_ = 0;
    ensure_application();
    static bool styled = [] {
        vellicast_ui::configure_style();
        return vellicast_ui::register_fonts().is_ok();
    }();
    ASSERT_TRUE(styled);
    globals_ = std::make_unique<Globals>(language);
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    rt_ = std::make_unique<runtime::Runtime>(options);
    data_ = std::make_unique<TempFolder>();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    vellicast_ui::prepare_engine(*engine_);
    auto facade = vellicast_ui::AppWindowFacade::create(*engine_, globals_->hosts, globals_->updates);
    ASSERT_TRUE(facade) << facade.error().message.toStdString();
    facade_ = std::move(facade).value();
    app::event_loop::open();

    app::AppParts parts;
    parts.spawn_vnc = sessions_.spawner<vnc_engine::SessionConfig>();
    parts.environment = [](const char*) -> const char* { return nullptr; };
    parts.window = facade_->window();
    parts.facade = facade_.get();
    parts.updates = &globals_->updates;
    parts.hosts = &globals_->hosts;
    parts.menu_text = &globals_->menu_text;
    parts.edit_menu = &globals_->edit_menu;
    parts.data_folder = data_->path();
    parts.runtime = rt_.get();
    // No update server: a check fails at once and asks nothing of the network.
    parts.update_hooks.check = [this](updater::Settings, updater::EventSink) { ++checks_; };
    auto app = app::App::create(std::move(parts));
    ASSERT_TRUE(app);
    app_ = *app;
    app::install(app_);
    app_->start();
    facade_->window()->resize(1100, 700);
    facade_->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(facade_->window()));
}

void WindowAppFixture::destroy() {
    sessions_.end_all();
    app_.reset();
    (void)app::uninstall();
    app::event_loop::close();
    facade_.reset();
    engine_.reset();
    rt_.reset();
    data_.reset();
    globals_.reset();
}

bool WindowAppFixture::until(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 10000);
}

QObject* WindowAppFixture::find(const QString& name) const {
    std::function<QObject*(QQuickItem*)> in = [&](QQuickItem* from) -> QObject* {
        if (from == nullptr) return nullptr;
        if (from->objectName() == name) return from;
        if (QObject* o = from->findChild<QObject*>(name)) return o;
        for (QQuickItem* child : from->childItems()) {
            if (QObject* o = in(child)) return o;
        }
        return nullptr;
    };
    return in(window()->contentItem());
}

}  // namespace vellicast::testing
