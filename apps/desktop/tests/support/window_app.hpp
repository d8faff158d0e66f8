// The App on the real main window (offscreen), with the UI's globals in one
// language and sessions the test drives itself.
#pragma once

#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "runtime/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/helpers.hpp"
#include "support/test_window.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/i18n.hpp"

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

    vellicast_ui::AppWindowFacade& facade() { return window_->facade(); }
    QQuickWindow* window() const { return window_->window(); }

    // Changes the App's parts before the App is made (a real engine, a GPU).
    std::function<void(app::AppParts&)> adjust_parts_;

    std::unique_ptr<vellicast_ui::i18n::Translator> translator_;
    std::unique_ptr<vellicast_ui::Hosts> hosts_;
    std::unique_ptr<runtime::Runtime> rt_;
    // The window goes before the App's globals it reads.
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<TempFolder> data_;
    FakeEngine sessions_;
    std::shared_ptr<app::App> app_;
    // Update checks the App started (none reaches a server).
    int checks_ = 0;
};

}  // namespace vellicast::testing
