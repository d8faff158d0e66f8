// The App on the real main window (offscreen), with the UI's globals in one
// language and sessions the test drives itself.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/helpers.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::testing {

class WindowAppFixture : public ::testing::Test {
  protected:
    void SetUp() override { make(vellicast_ui::i18n::Language::English); }
    void TearDown() override { destroy(); }

    // A new window and App in that language, started and shown 1100 x 700.
    void make(vellicast_ui::i18n::Language language);
    void destroy();

    static bool until(const std::function<bool()>& done);
    // By objectName through the object tree and the visual tree.
    QObject* find(const QString& name) const;

    vellicast_ui::AppWindowFacade& facade() { return *facade_; }
    QQuickWindow* window() const { return facade_->window(); }

    struct Globals;
    std::unique_ptr<Globals> globals_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade_;
    std::unique_ptr<TempFolder> data_;
    FakeEngine sessions_;
    std::shared_ptr<app::App> app_;
    // Update checks the App started (none reaches a server).
    int checks_ = 0;
};

struct WindowAppFixture::Globals {
    explicit Globals(vellicast_ui::i18n::Language language);
    ~Globals();
    vellicast_ui::i18n::Translator translator;
    vellicast_ui::Texts texts;
    vellicast_ui::Hosts hosts;
    vellicast_ui::Updates updates;
    vellicast_ui::EditMenu edit_menu;
    vellicast_ui::Theme theme;
    vellicast_ui::MenuText menu_text;
};

}  // namespace vellicast::testing
