#pragma once
// A gtest environment for Qt tests on a real X server: starts a private
// Xvfb, points DISPLAY and the xcb platform at it and creates the one
// QGuiApplication of the test binary; everything goes at the end.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>
#include <cstdlib>
#include <functional>

#include "test_support/peers.hpp"
#include "test_support/xserver.hpp"

namespace test_support {

class QtXEnvironment final : public ::testing::Environment {
  public:
    // `before_app` runs once the display is set, before the application
    // object exists (for hooks that must be in place by then).
    explicit QtXEnvironment(std::function<void()> before_app = {})
        : before_app_(std::move(before_app)) {}

    // Without Xvfb every test of the binary skips (fails under CI).
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvfb");
        ASSERT_TRUE(server_.start()) << "Xvfb did not start";
        setenv("DISPLAY", server_.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        if (before_app_) before_app_();
        static int argc = 1;
        static char name[] = "peer-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
        server_.stop();
    }

    QGuiApplication* app() const { return app_; }

  private:
    std::function<void()> before_app_;
    XServer server_;
    QGuiApplication* app_ = nullptr;
};

// Processes Qt events until `done` holds or `ms` milliseconds passed (by
// default far above what a loaded machine takes for what comes at once).
inline bool wait_until(const std::function<bool()>& done, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

}  // namespace test_support
