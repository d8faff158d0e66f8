// The App with its Hosts global, for the sidebar, editor and settings
// tests: stores in a temporary folder, passwords in a credential store the
// test can hold or make fail, and discovery backends the test drives.
#pragma once

#include <QTimer>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host_actions.hpp"
#include "app/host_editor.hpp"
#include "app/settings_panel.hpp"
#include "app/sidebar.hpp"
#include "app/sidebar_panel.hpp"
#include "support/app_fixture.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::testing {

// Passwords in memory; `hold` makes every later call wait until `release`.
class HeldCredentialStore final : public connection_store::CredentialStore {
  public:
    runtime::Result<void, connection_store::CredentialError> store(
        const connection_store::CredentialRef& reference,
        const connection_store::Secret& secret) override;
    runtime::Result<std::optional<connection_store::Secret>, connection_store::CredentialError>
    retrieve(const connection_store::CredentialRef& reference) override;
    runtime::Result<bool, connection_store::CredentialError> remove(
        const connection_store::CredentialRef& reference) override;

    void hold();
    void release();
    // A call is waiting in `hold`.
    bool waiting() const;
    connection_store::MemoryCredentialStore& memory() { return memory_; }

  private:
    void gate();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    connection_store::MemoryCredentialStore memory_;
};

// What the fake backends of one test saw and do.
struct FakeDiscovery {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<bonjour_discovery::BackendEvent> bonjour_events;
    std::optional<bonjour_discovery::DiscoveryError> bonjour_fails;
    std::optional<bonjour_discovery::DiscoveryError> lan_fails;
    int bonjour_started = 0;
    int lan_started = 0;
    int running = 0;  // backends not yet shut down

    // Hands an event to the running Bonjour backend.
    void announce(bonjour_discovery::BackendEvent event);
    int started() {
        std::lock_guard lock(mutex);
        return bonjour_started + lan_started;
    }
    int alive() {
        std::lock_guard lock(mutex);
        return running;
    }
    app::sidebar::DiscoveryBackends backends(std::shared_ptr<FakeDiscovery> self);
};

// Another process (another copy of the program, a tool) that holds a data
// folder's lock until it is told to let go.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& folder);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Waits until the other process holds the lock; false if it could not.
    bool holding();
    void release();

  private:
    int held_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The UI thread's longest pause between two turns of its event loop while
// the meter runs (a 5 ms timer): how long the window could not answer.
class StallMeter {
  public:
    StallMeter();
    std::chrono::milliseconds longest();

  private:
    void tick();
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

class SidebarFixture : public AppFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the App with discovery switched `discovery` in settings.json and
    // waits for the load.
    std::shared_ptr<app::App> start(bool discovery = false, app::AppParts parts = {});
    bool loaded() const;
    QStringList row_keys() const;
    vellicast_ui::EditorData editor() const;
    bool editor_open() const;
    // Saves a host with a name of its own.
    connection_store::ConnectionProfile save_named(
        const std::string& name, const std::string& address,
        connection_store::Protocol protocol = connection_store::Protocol::Vnc);
    void type(const QString& text);
    void write_settings(bool discovery);

    std::shared_ptr<HeldCredentialStore> held_;
    std::shared_ptr<FakeDiscovery> discovery_ = std::make_shared<FakeDiscovery>();
    std::unique_ptr<vellicast_ui::Hosts> hosts_;
    // What the panels ask, carried out by the installed App as in the
    // program; installed for QML too.
    app::HostActions actions_{nullptr};
};

}  // namespace vellicast::testing
