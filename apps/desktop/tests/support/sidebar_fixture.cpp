#include "support/sidebar_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "connection_store/folder_lock.hpp"
#include "connection_store/settings.hpp"
#include "hosts/target.hpp"

namespace vellicast::testing {

namespace {

using bonjour_discovery::BackendEvent;
using bonjour_discovery::DiscoveryError;

// Serves as both kinds of backend: with `bonjour` false it delivers no events and just waits out
// its timeouts until it is stopped. The factories in FakeDiscovery::backends count it as running;
// shutdown takes it off again.
class FakeBackend final : public bonjour_discovery::DiscoveryBackend {
  public:
    FakeBackend(std::shared_ptr<FakeDiscovery> state, bool bonjour)
        : state_(std::move(state)), bonjour_(bonjour) {}
    ~FakeBackend() override { shutdown(); }

    runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_event(
        std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        auto& events = state_->bonjour_events;
        state_->ready.wait_for(lock, timeout,
                               [&] { return stopped_ || (bonjour_ && !events.empty()); });
        // Stopping wins over events still in the queue.
        if (stopped_) return runtime::Err{DiscoveryError::stopped()};
        // An empty optional means that the time passed without an event, unlike the error for a
        // stopped backend.
        if (!bonjour_ || events.empty()) return std::optional<BackendEvent>();
        BackendEvent event = std::move(events.front());
        events.pop_front();
        return std::optional<BackendEvent>(std::move(event));
    }

    void shutdown() override {
        std::lock_guard lock(state_->mutex);
        // The destructor calls this again after an explicit shutdown; without the check `running`
        // would drop twice.
        if (stopped_) return;
        stopped_ = true;
        --state_->running;
        state_->ready.notify_all();
    }

  private:
    std::shared_ptr<FakeDiscovery> state_;
    bool bonjour_;
    bool stopped_ = false;  // under the state's mutex
};

}  // namespace

runtime::Result<void, connection_store::CredentialError> HeldCredentialStore::store(
    const connection_store::CredentialRef& reference, const connection_store::Secret& secret) {
    // The gate comes before the memory store is touched, so a held call has no effect until the
    // release.
    gate();
    return memory_.store(reference, secret);
}

runtime::Result<std::optional<connection_store::Secret>, connection_store::CredentialError>
HeldCredentialStore::retrieve(const connection_store::CredentialRef& reference) {
    gate();
    return memory_.retrieve(reference);
}

runtime::Result<bool, connection_store::CredentialError> HeldCredentialStore::remove(
    const connection_store::CredentialRef& reference) {
    gate();
    return memory_.remove(reference);
}

void HeldCredentialStore::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void HeldCredentialStore::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool HeldCredentialStore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

// The count changes under the same lock as the wait. With the gate open it rises and falls without
// the mutex being let go, so waiting() sees only calls that are really blocked or just waking.
void HeldCredentialStore::gate() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
}

void FakeDiscovery::announce(BackendEvent event) {
    {
        std::lock_guard lock(mutex);
        bonjour_events.push_back(std::move(event));
    }
    // Bonjour and LAN backends wait on the same condition; waking only one could pick a LAN
    // backend, which ignores the event.
    ready.notify_all();
}

// The factories keep `self` alive, and so does each backend, so the state lasts as long as
// anything that uses it.
app::sidebar::DiscoveryBackends FakeDiscovery::backends(std::shared_ptr<FakeDiscovery> self) {
    using Started = app::sidebar::DiscoveryBackends::Started;
    app::sidebar::DiscoveryBackends b;
    b.bonjour = [self]() -> Started {
        std::lock_guard lock(self->mutex);
        // A start that is made to fail is not counted, so started() tells only of backends really
        // handed out.
        if (self->bonjour_fails) return runtime::Err{*self->bonjour_fails};
        ++self->bonjour_started;
        ++self->running;
        return std::unique_ptr<bonjour_discovery::DiscoveryBackend>(
            std::make_unique<FakeBackend>(self, true));
    };
    b.lan = [self](runtime::Runtime&, std::shared_ptr<const std::atomic<bool>>) -> Started {
        std::lock_guard lock(self->mutex);
        if (self->lan_fails) return runtime::Err{*self->lan_fails};
        ++self->lan_started;
        ++self->running;
        return std::unique_ptr<bonjour_discovery::DiscoveryBackend>(
            std::make_unique<FakeBackend>(self, false));
    };
    return b;
}

void SidebarFixture::SetUp() {
    held_ = std::make_shared<HeldCredentialStore>();
    // Both pointers name one store: holding `held_` blocks calls made through `credentials_` as
    // well.
    credentials_ = held_;
    AppFixture::SetUp();
    hosts_ = std::make_unique<vellicast_ui::Hosts>(vellicast_ui::i18n::Translator());
    vellicast_ui::HostActions::set_instance(&actions_);
}

void SidebarFixture::TearDown() {
    // A test that ends while holding would otherwise leave its callers waiting in gate().
    held_->release();
    if (stores_) stores_->close_browses();
    AppFixture::TearDown();
    // The global points at a member of this fixture, so it is cleared before the fixture goes.
    vellicast_ui::HostActions::set_instance(nullptr);
    hosts_.reset();
}

void SidebarFixture::write_settings(bool discovery) {
    connection_store::AppSettings settings;
    settings.discovery_enabled = discovery;
    // A failed assertion leaves only this function; start carries on, with the test marked as
    // failed.
    ASSERT_TRUE(stores_->settings().save(settings));
}

std::shared_ptr<app::App> SidebarFixture::start(bool discovery, app::AppParts parts) {
    write_settings(discovery);
    // Replaces any hosts and discovery the caller put in `parts`; its other fields go through as
    // given.
    parts.hosts = hosts_.get();
    parts.discovery = discovery_->backends(discovery_);
    auto app = make_app(true, std::move(parts));
    EXPECT_TRUE(until([&] { return loaded(); }));
    return app;
}

bool SidebarFixture::loaded() const {
    // The load ends with the rows written; the filter goes out with them.
    return app_ && app_->sidebar().loaded();
}

QStringList SidebarFixture::row_keys() const {
    QStringList keys;
    for (const auto& row : app_->sidebar().rows().rows()) keys << row.key;
    return keys;
}

vellicast_ui::EditorData SidebarFixture::editor() const {
    const auto& model = app_->editor().rows();
    // Anything but exactly one row gives a default EditorData, so check editor_open first where
    // the difference matters.
    return model.rowCount() == 1 ? model.row(0) : vellicast_ui::EditorData{};
}

bool SidebarFixture::editor_open() const {
    return app_->editor().current().has_value() && app_->editor().rows().rowCount() == 1;
}

LockHolder::LockHolder(const std::filesystem::path& folder) {
    // The child reports over `held_` and waits on `release_`. If a pipe fails, `pid_` stays -1,
    // holding() is false and release() does nothing.
    if (::pipe(held_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // `lock` stays in scope while the child blocks in read below. _exit then ends the child
        // without running the exit handlers it inherited from the test process.
        auto lock = connection_store::FolderLock::acquire(folder);
        char c = lock && lock->held() ? 'y' : 'n';
        (void)!::write(held_[1], &c, 1);
        (void)!::read(release_[0], &c, 1);
        ::_exit(0);
    }
}

LockHolder::~LockHolder() {
    release();
    for (int fd : {held_[0], held_[1], release_[0], release_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

bool LockHolder::holding() {
    char c = 0;
    // Blocks until the child has reported. Call it once: the byte is used up, and this process
    // keeps a write end open, so a second read would not see an end of file.
    return pid_ > 0 && ::read(held_[0], &c, 1) == 1 && c == 'y';
}

void LockHolder::release() {
    if (pid_ <= 0) return;
    (void)!::write(release_[1], "x", 1);
    ::waitpid(pid_, nullptr, 0);
    // The child is reaped by now; -1 turns the destructor's call after an explicit release into a
    // no-op.
    pid_ = -1;
}

StallMeter::StallMeter() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(); });
    last_ = std::chrono::steady_clock::now();
    timer_.start();
}

std::chrono::milliseconds StallMeter::longest() {
    // Counts the pause still under way: after 200 ms of blocking work the timer has not yet fired,
    // but this tick records the 200 ms.
    tick();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
}

void StallMeter::tick() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
}

connection_store::ConnectionProfile SidebarFixture::save_named(
    const std::string& name, const std::string& address, connection_store::Protocol protocol) {
    // save_host is not given the name, so it is set on the returned profile, which is then saved
    // with it.
    auto profile = save_host(address, std::nullopt, protocol);
    profile.name = name;
    EXPECT_TRUE(stores_->bookmarks().save(profile, connection_store::DateTime::now_utc()));
    return profile;
}

void SidebarFixture::type(const QString& text) {
    // Typing has two effects, and both are needed here: the query text changes in Hosts, and the
    // actions are told of the edit.
    hosts_->write_query(text);
    actions_.edited(text);
}

}  // namespace vellicast::testing
