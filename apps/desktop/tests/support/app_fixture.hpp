// The App under test without a window: its stores in a temporary folder with
// passwords kept in memory, a small runtime, and a way to let the event loop
// run until something holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "connection_store/credential.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/helpers.hpp"

namespace vellicast::testing {

// Discovery backends that refuse to start: the App's tests never reach a
// real network.
app::sidebar::DiscoveryBackends refused_discovery();

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // An installed, started App; `fake` makes its sessions the test's own.
    std::shared_ptr<app::App> make_app(bool fake = true, app::AppParts parts = {});
    // Lets the event loop run until `done` holds; false after `limit` (by
    // default far above what a loaded machine takes for what comes at once).
    static bool until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Saves a saved host (with a password in the credential store when given).
    connection_store::ConnectionProfile save_host(
        const std::string& address, std::optional<std::string> password = std::nullopt,
        connection_store::Protocol protocol = connection_store::Protocol::Vnc);
    connection_store::ConnectionProfile load_host(const connection_store::ProfileId& id);
    std::optional<std::string> stored_password(const connection_store::ProfileId& id);
    std::size_t saved_hosts();
    // The row of a tab; an empty row outside the model.
    vellicast_ui::TabData row(std::size_t index) const;

    static runtime::RuntimeOptions runtime_options();

    runtime::Runtime rt_{runtime_options()};
    TempFolder data_;
    std::shared_ptr<connection_store::CredentialStore> credentials_;
    std::shared_ptr<stores::Stores> stores_;
    FakeEngine engine_;
    FakeRdpEngine rdp_engine_;
    std::shared_ptr<app::App> app_;
};

}  // namespace vellicast::testing
