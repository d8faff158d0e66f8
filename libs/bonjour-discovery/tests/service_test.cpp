// The discovery service against a scripted backend: changes to the
// listener, the health log, and stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "bonjour_discovery/service.hpp"
#include "logging/capture.hpp"

namespace bonjour_discovery::service {
namespace {

using namespace std::chrono_literals;
using Next = runtime::Result<std::optional<BackendEvent>, DiscoveryError>;
// The checks filter captured lines by this target. It must match the one the service logs under,
// or the check that a healthy run logs nothing would pass without testing anything.
constexpr std::string_view kTarget = "bonjour_discovery::service";

// Plays its script one step per call, then stays quiet (waiting out the
// timeout, briefly) until shut down.
struct Script {
    // Guards all the fields below once the service runs: its thread takes steps and counts calls
    // while the test polls. Tests fill the steps before start(), when no other thread knows the
    // script.
    std::mutex mutex;
    std::deque<Next> steps;
    int calls = 0;
    int shutdowns = 0;
    bool destroyed = false;
    // Means something only once destroyed is true; both are set under the same lock.
    std::thread::id destroyed_on;
};

// The service owns the backend and destroys it, so everything a test wants to look at later lives
// in the shared Script, which the test keeps alive through its own pointer.
class ScriptedBackend final : public DiscoveryBackend {
  public:
    explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedBackend() override {
        std::lock_guard lock(script_->mutex);
        script_->destroyed = true;
        script_->destroyed_on = std::this_thread::get_id();
    }
    Next next_event(std::chrono::milliseconds) override {
        {
            // The lock covers only the taking of a step. It is released before the sleep below, so
            // that a polling test or shutdown() does not have to wait for the pause.
            std::lock_guard lock(script_->mutex);
            ++script_->calls;
            if (!script_->steps.empty()) {
                Next step = std::move(script_->steps.front());
                script_->steps.pop_front();
                return step;
            }
        }
        // Keeps a quiet backend from spinning. The timeout asked for is ignored in favour of 5 ms,
        // so the service gets control back quickly and the time bounds on stop() can hold.
        std::this_thread::sleep_for(5ms);
        return std::optional<BackendEvent>();
    }
    // Only counts. It need not wake next_event(), which returns by itself after its short sleep.
    void shutdown() override {
        std::lock_guard lock(script_->mutex);
        ++script_->shutdowns;
    }

  private:
    std::shared_ptr<Script> script_;
};

Next event(BackendEvent e) {
    return std::optional<BackendEvent>(std::move(e));
}
// A success that holds no event, which is different from a failure: the service takes it as a sign
// of health.
Next quiet() {
    return std::optional<BackendEvent>();
}
Next failure(std::string text) {
    return runtime::Err{DiscoveryError::failed(std::move(text))};
}

// Equal arguments give equal reports, so host("a") twice is an unchanged report, while host("a",
// 5901) differs in the port alone.
ResolvedService host(std::string identity, std::uint16_t port = 5900) {
    ResolvedService s;
    s.identity = std::move(identity);
    s.name = "n";
    s.port = port;
    s.addresses = {{std::nullopt, IpAddress::v4({198, 51, 100, 1})}};
    return s;
}

// The listener keeps a pointer to this object, so the recorder must outlive the service. The tests
// declare it first, which means it is destroyed last. Counting calls apart from deltas shows
// whether changes were handed over in batches.
struct Recorder {
    std::mutex mutex;
    std::vector<DiscoveryDelta> deltas;
    int calls = 0;
    DiscoveryListener listener() {
        return [this](std::span<const DiscoveryDelta> batch) {
            std::lock_guard lock(mutex);
            ++calls;
            deltas.insert(deltas.end(), batch.begin(), batch.end());
        };
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, so that a condition which came true during the final sleep
    // still counts.
    return done();
}

// An empty script means that the last step was handed out, not that the service has finished with
// it. Tests therefore call stop() before they check what came of it.
bool script_done(Script& script) {
    std::lock_guard lock(script.mutex);
    return script.steps.empty();
}

TEST(DiscoveryService, HandsEachChangeToTheListenerAndDropsUnchangedReports) {
    logging::testing::Capture capture;
    auto script = std::make_shared<Script>();
    // The five steps give three changes: an addition, nothing for the repeat, an update for the
    // new port, a removal, and nothing for an identity that was never held.
    script->steps = {event(BackendEvent::resolved(host("a"))),
                     event(BackendEvent::resolved(host("a"))),
                     event(BackendEvent::resolved(host("a", 5901))),
                     event(BackendEvent::removed("a")), event(BackendEvent::removed("never"))};
    Recorder recorder;
    auto service =
        DiscoveryService::start(std::make_unique<ScriptedBackend>(script), recorder.listener());
    ASSERT_TRUE(service);
    ASSERT_TRUE(wait_for([&] { return script_done(*script); }));
    service->stop();

    // Fatal, because the lines below index the deltas. They are read without the lock, which is
    // why stop() has to come first.
    ASSERT_EQ(recorder.deltas.size(), 3u);
    EXPECT_EQ(recorder.calls, 3);  // one delta per call
    EXPECT_TRUE(std::holds_alternative<DiscoveryDelta::Added>(recorder.deltas[0].value));
    EXPECT_TRUE(std::holds_alternative<DiscoveryDelta::Updated>(recorder.deltas[1].value));
    EXPECT_EQ(recorder.deltas[1].host()->port, 5901);
    EXPECT_EQ(recorder.deltas[2], (DiscoveryDelta{DiscoveryDelta::Removed{"a"}}));
    // A backend that never fails causes no log line at all.
    const auto events = capture.events();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const auto& e) { return e.target == kTarget; }));
}

TEST(DiscoveryService, LogsEachChangeOfHealthOnce) {
    logging::testing::Capture capture;
    auto script = std::make_shared<Script>();
    // Ten equal failures in a row must produce a single warning.
    for (int i = 0; i < 10; ++i) script->steps.push_back(failure("probe failed"));
    // A new reason is logged at once, without a healthy report in between.
    script->steps.push_back(failure("another reason"));
    // The first quiet step brings the "healthy again" line; the second finds the service healthy
    // already and adds none.
    script->steps.push_back(quiet());
    script->steps.push_back(quiet());
    // An event that changes nothing still counts as healthy.
    script->steps.push_back(failure("probe failed"));
    script->steps.push_back(event(BackendEvent::removed("unknown")));
    Recorder recorder;
    auto service =
        DiscoveryService::start(std::make_unique<ScriptedBackend>(script), recorder.listener());
    ASSERT_TRUE(service);
    // Each failure is followed by a 250 ms pause: 12 of them take about 3 s.
    ASSERT_TRUE(wait_for([&] { return script_done(*script); }, 10s));
    service->stop();

    // The first reason is counted twice because a healthy spell lies between its two runs: ten
    // failures give one line and the later single failure gives the other. Each of the two
    // recoveries adds one "healthy again" line.
    EXPECT_EQ(capture.count(kTarget, "discovery unhealthy: discovery failure: probe failed"), 2u);
    EXPECT_EQ(capture.count(kTarget, "discovery unhealthy: discovery failure: another reason"), 1u);
    EXPECT_EQ(capture.count(kTarget, "discovery healthy again"), 2u);
    const auto unhealthy =
        capture.find(kTarget, "discovery unhealthy: discovery failure: probe failed");
    ASSERT_TRUE(unhealthy);
    EXPECT_EQ(unhealthy->level, logging::Level::Warn);
    EXPECT_EQ(capture.find(kTarget, "discovery healthy again")->level, logging::Level::Info);
    // Neither the failures nor the removal of an unknown identity reaches the listener.
    EXPECT_EQ(recorder.calls, 0);
}

TEST(DiscoveryService, ABackendThatStopsEndsTheThreadAfterOneLine) {
    logging::testing::Capture capture;
    auto script = std::make_shared<Script>();
    script->steps.push_back(runtime::Err{DiscoveryError::stopped()});
    Recorder recorder;
    auto service =
        DiscoveryService::start(std::make_unique<ScriptedBackend>(script), recorder.listener());
    ASSERT_TRUE(service);
    // Waits for the destruction and not for an empty script, since the script is empty as soon as
    // the step is taken, before the service has logged it or shut the backend down.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(script->mutex);
        return script->destroyed;
    }));
    EXPECT_EQ(capture.count(kTarget, "discovery unhealthy: the discovery backend stopped"), 1u);
    {
        std::lock_guard lock(script->mutex);
        // One call only: "stopped" is final, unlike an ordinary failure, after which the service
        // pauses and asks again.
        EXPECT_EQ(script->calls, 1);
        EXPECT_EQ(script->shutdowns, 1);
        EXPECT_NE(script->destroyed_on, std::this_thread::get_id());  // on the service's thread
    }
    // The thread is gone already: nothing to wait for (a machine loaded to
    // several times its cores is still far quicker than the bound).
    const auto before = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(DiscoveryService, StopWaitsOnceAndCanBeRepeated) {
    auto script = std::make_shared<Script>();
    Recorder recorder;
    auto service =
        DiscoveryService::start(std::make_unique<ScriptedBackend>(script), recorder.listener());
    ASSERT_TRUE(service);
    // The script is empty, so the service is circling through quiet calls, and stop() has to
    // interrupt a running thread instead of finding one that has ended.
    const auto before = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(service->stopped());
    {
        std::lock_guard lock(script->mutex);
        // The backend is gone by the time stop() returns, so the caller needs no further waiting.
        EXPECT_TRUE(script->destroyed);
        EXPECT_EQ(script->shutdowns, 1);
    }
    service->stop();
    // Moving a stopped service must neither revive it nor lead to another shutdown. The count
    // checked at the end stays at one after three calls of stop() on two objects.
    DiscoveryService moved = std::move(*service);
    moved.stop();  // and destruction after stop: nothing more happens
    // Declared last, so it is released before the two service objects are destroyed at the end of
    // the scope.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->shutdowns, 1);
}

TEST(DiscoveryErrors, DisplayTexts) {
    // The health lines checked above carry these texts after "discovery unhealthy: ", so a change
    // of wording here breaks those checks too.
    EXPECT_EQ(DiscoveryError::start_failed("no sockets").to_string(),
              "the discovery backend could not be started: no sockets");
    EXPECT_EQ(DiscoveryError::stopped().to_string(), "the discovery backend stopped");
    EXPECT_EQ(DiscoveryError::failed("x").to_string(), "discovery failure: x");
}

}  // namespace
}  // namespace bonjour_discovery::service
