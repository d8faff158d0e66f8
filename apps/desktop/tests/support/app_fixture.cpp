/*
 * Gives a test an App built on temporary stores, and takes it apart again afterwards. SetUp opens
 * the event loop and the stores, make_app fills in the parts the test left open and starts the
 * App, and TearDown disconnects the sessions before it drops the App and stops the runtime. The
 * saved-host helpers work directly on the same stores_ the App is given, so a test can prepare or
 * check saved data without going through the App.
 */
#include "support/app_fixture.hpp"

#include <QCoreApplication>
#include <QTest>

#include "hosts/target.hpp"

namespace vellicast::testing {

app::sidebar::DiscoveryBackends refused_discovery() {
    using Started = app::sidebar::DiscoveryBackends::Started;
    auto refuse = [] {
        return Started(
            runtime::Err{bonjour_discovery::DiscoveryError::start_failed("no discovery in tests")});
    };
    return app::sidebar::DiscoveryBackends{
        refuse,
        [refuse](runtime::Runtime&, std::shared_ptr<const std::atomic<bool>>) { return refuse(); }};
}

// Static because rt_ is initialised from it while the fixture is still being constructed, before
// the members after rt_ exist.
runtime::RuntimeOptions AppFixture::runtime_options() {
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_keep_alive = std::chrono::milliseconds(100);
    return options;
}

void AppFixture::SetUp() {
    ensure_application();
    app::event_loop::open();
    // A store already placed in credentials_ before this call is kept; only an empty pointer gets
    // the in-memory one.
    if (!credentials_) credentials_ = std::make_shared<connection_store::MemoryCredentialStore>();
    auto opened = stores::Stores::open(data_.path(), credentials_);
    // A fatal failure here makes GoogleTest skip the test body, so no body runs with a null
    // stores_; TearDown still runs.
    ASSERT_TRUE(opened) << opened.error().to_string();
    stores_ = std::move(opened).value();
}

void AppFixture::TearDown() {
    // Comes before the end_all calls, so the App disconnects before the fixture closes the engine
    // ends. app_ is null when the test made no App.
    if (app_) app_->tabs().disconnect_all();
    engine_.end_all();
    rdp_engine_.end_all();
    app::uninstall();
    app_.reset();
    app::event_loop::close();
    // The App was given a pointer to rt_, so the runtime stops only after app_ has been released.
    rt_.shutdown(std::chrono::seconds(2));
}

std::shared_ptr<app::App> AppFixture::make_app(bool fake, app::AppParts parts) {
    // These three replace whatever the caller put in parts, and `fake` replaces both spawners too;
    // discovery and environment are filled in only when empty.
    parts.stores = stores_;
    parts.data_folder = data_.path();
    parts.runtime = &rt_;
    if (fake) {
        parts.spawn_vnc = engine_.spawner<vnc_engine::SessionConfig>();
        parts.spawn_rdp = rdp_engine_.spawner<rdp_engine::SessionConfig>();
    }
    // Discovery never reaches a real network from these tests: unless the
    // test brings backends of its own, none can start.
    if (!parts.discovery) parts.discovery = refused_discovery();
    // The developer overrides come only from the test, never from the
    // environment the tests happen to run in.
    if (!parts.environment) {
        parts.environment = [](const char*) -> const char* { return nullptr; };
    }
    app_ = app::App::create(std::move(parts));
    app::install(app_);
    app_->start();
    return app_;
}

bool AppFixture::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The clock is read only after `done` has failed, so even a limit of 0 gets one check.
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qWait(2);
    }
    return true;
}

connection_store::ConnectionProfile AppFixture::save_host(const std::string& address,
                                                          std::optional<std::string> password,
                                                          connection_store::Protocol protocol) {
    const auto [host, port] = hosts::split_endpoint(address);
    auto profile = connection_store::ConnectionProfile::create(
        "Saved " + host, host, port, connection_store::DateTime::now_utc());
    profile.protocol = protocol;
    if (password) {
        // Stored before the profile is saved, because the saved profile has to carry the
        // reference.
        auto reference = stores_->bookmarks().store_credential(
            profile.id, runtime::SecretBuffer::from_text(*password), *credentials_);
        EXPECT_TRUE(reference);
        profile.credential_ref = *reference;
    }
    EXPECT_TRUE(stores_->bookmarks().save(profile, connection_store::DateTime::now_utc()));
    return profile;
}

connection_store::ConnectionProfile AppFixture::load_host(const connection_store::ProfileId& id) {
    auto loaded = stores_->bookmarks().load(id);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : connection_store::ConnectionProfile{};
}

std::optional<std::string> AppFixture::stored_password(const connection_store::ProfileId& id) {
    auto got = credentials_->retrieve(connection_store::CredentialRef::for_bookmark(id));
    // A failed lookup and a lookup that finds nothing both come back as no password.
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
}

std::size_t AppFixture::saved_hosts() {
    auto all = stores_->bookmarks().load_all();
    // A failed load counts as 0, the same as an empty store.
    return all ? all->profiles.size() : 0;
}

vellicast_ui::TabData AppFixture::row(std::size_t index) const {
    if (!app_ || index >= app_->tabs().tab_rows().rows().size()) return {};
    return app_->tabs().tab_rows().row(static_cast<int>(index));
}

}  // namespace vellicast::testing
