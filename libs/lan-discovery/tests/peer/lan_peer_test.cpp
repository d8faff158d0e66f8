// The LAN probe in network namespaces made by the test: the backend (and
// the runtime that runs its port checks) lives in one namespace, the
// answering machines in another, joined by a veth pair with documentation
// addresses. Broadcasts, multicasts and port checks stay inside.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "answerers.hpp"
#include "bonjour_discovery/service.hpp"
#include "lan_discovery/lan.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "test_support/netns.hpp"

namespace lan_discovery {
namespace {

using namespace std::chrono_literals;
using bonjour_discovery::DiscoveredHost;
using bonjour_discovery::DiscoveryDelta;
using bonjour_discovery::service::DiscoveryService;
using test_support::eventually;
using test_support::NetNamespace;
using testing::Answerers;
using testing::MachineSpec;
using testing::RdpListener;

LanBackend::Options rounds_every(std::chrono::milliseconds interval) {
    LanBackend::Options options;
    options.round_interval = interval;
    return options;
}

runtime::RuntimeOptions workers(std::size_t n) {
    runtime::RuntimeOptions options;
    options.worker_threads = n;
    return options;
}

std::string identity(const std::string& address) {
    return address + "._rdp._lan";
}

struct Recorder {
    std::mutex mutex;
    std::vector<DiscoveryDelta> deltas;
    bonjour_discovery::service::DiscoveryListener listener() {
        return [this](std::span<const DiscoveryDelta> batch) {
            std::lock_guard lock(mutex);
            deltas.insert(deltas.end(), batch.begin(), batch.end());
        };
    }
    std::vector<DiscoveryDelta> of(const std::string& id) {
        std::lock_guard lock(mutex);
        std::vector<DiscoveryDelta> out;
        for (const auto& d : deltas)
            if (d.identity() == id) out.push_back(d);
        return out;
    }
    // Listed now: the last change of the identity is Added or Updated.
    std::optional<DiscoveredHost> listed(const std::string& id) {
        auto changes = of(id);
        if (changes.empty() || changes.back().host() == nullptr) return std::nullopt;
        return *changes.back().host();
    }
    std::size_t count(const std::string& id) { return of(id).size(); }
};

template <class V>
bool is(const DiscoveryDelta& d) {
    return std::holds_alternative<V>(d.value);
}

class LanPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_NETNS();
        probe_ns_ = NetNamespace::create("lana");
        machines_ns_ = NetNamespace::create("lanb");
        if (!probe_ns_ || !machines_ns_) VC_PEER_MISSING("network namespaces");
        ASSERT_TRUE(test_support::veth_pair(*probe_ns_, "vclana", *machines_ns_, "vclanb"));
        ASSERT_EQ(
            probe_ns_->exec({"ip", "addr", "add", "198.51.100.1/24", "brd", "+", "dev", "vclana"}),
            0);
        for (const char* a : {"198.51.100.7", "198.51.100.8", "198.51.100.9", "198.51.100.10",
                              "198.51.100.11", "198.51.100.12"}) {
            ASSERT_EQ(machines_ns_->exec({"ip", "addr", "add", std::string(a) + "/24", "brd", "+",
                                          "dev", "vclanb"}),
                      0);
        }
    }

    void TearDown() override {
        service_.reset();
        if (runtime_) runtime_->shutdown(2s);
        runtime_.reset();
        listeners_.clear();
        answerers_.reset();
        probe_ns_.reset();
        machines_ns_.reset();
    }

    // The machines answer from the second namespace; listeners on 3389 for
    // the addresses given.
    void start_machines(std::vector<MachineSpec> machines,
                        const std::vector<std::string>& rdp = {}) {
        auto inside = machines_ns_->enter();
        ASSERT_TRUE(inside.ok());
        answerers_ = std::make_unique<Answerers>(std::move(machines));
        ASSERT_TRUE(answerers_->ok());
        for (const auto& a : rdp) {
            listeners_.emplace(a, std::make_unique<RdpListener>(a));
            ASSERT_TRUE(listeners_[a]->ok());
        }
    }

    // The backend, its runtime and its service in the first namespace.
    void start_probe(LanBackend::Options options = {}) {
        auto inside = probe_ns_->enter();
        ASSERT_TRUE(inside.ok());
        runtime_ = std::make_unique<runtime::Runtime>(workers(2));
        auto backend = LanBackend::start_with(*runtime_, checks_, options);
        ASSERT_TRUE(backend) << backend.error().to_string();
        auto started = DiscoveryService::start(std::move(*backend), recorder_.listener());
        ASSERT_TRUE(started);
        service_.emplace(std::move(*started));
    }

    std::optional<NetNamespace> probe_ns_;
    std::optional<NetNamespace> machines_ns_;
    std::unique_ptr<Answerers> answerers_;
    std::map<std::string, std::unique_ptr<RdpListener>> listeners_;
    std::shared_ptr<std::atomic<bool>> checks_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<runtime::Runtime> runtime_;
    Recorder recorder_;
    std::optional<DiscoveryService> service_;
};

TEST_F(LanPeer, WithChecksOffMachinesThatAnswerAreListedAtOnce) {
    logging::testing::Capture capture;
    start_machines({
        MachineSpec("198.51.100.7").named("PC-SEVEN").in_workgroup("WORKGROUP"),
        // Answers only WS-Discovery at first; its name comes from the direct query.
        MachineSpec("198.51.100.8")
            .named("PC-EIGHT")
            .only_direct_queries()
            .probe_types("wsdp:Device pub:Computer"),
        // A printer: WS-Discovery, but not a computer.
        MachineSpec("198.51.100.9").probe_types("wsdp:Device"),
        // A computer that never answers NetBIOS, and answers WS-Discovery three times.
        MachineSpec("198.51.100.10").probe_types("pub:Computer", 3),
        // A computer whose match lies past the 16 KB the probe reads.
        MachineSpec("198.51.100.11").probe_types("pub:Computer").padded(20000),
        // A NetBIOS answer to some other query.
        MachineSpec("198.51.100.12").named("STALE").with_wrong_transaction(),
    });
    start_probe();

    ASSERT_TRUE(eventually(
        [&] {
            auto eight = recorder_.listed(identity("198.51.100.8"));
            return recorder_.listed(identity("198.51.100.7")) && eight &&
                   eight->name == "PC-EIGHT" && recorder_.listed(identity("198.51.100.10"));
        },
        30s));

    const auto seven = *recorder_.listed(identity("198.51.100.7"));
    EXPECT_EQ(seven.name, "PC-SEVEN");
    EXPECT_EQ(seven.txt.at("workgroup"), "WORKGROUP");
    EXPECT_EQ(seven.port, 3389);
    EXPECT_EQ(seven.endpoint(), "198.51.100.7:3389");
    EXPECT_EQ(seven.source, bonjour_discovery::DiscoverySource::LanProbe);
    EXPECT_TRUE(is<DiscoveryDelta::Added>(recorder_.of(identity("198.51.100.7")).front()));

    // First listed under its address, then updated with its name.
    const auto eight = recorder_.of(identity("198.51.100.8"));
    ASSERT_EQ(eight.size(), 2u);
    EXPECT_TRUE(is<DiscoveryDelta::Added>(eight[0]));
    EXPECT_EQ(eight[0].host()->name, "198.51.100.8");
    EXPECT_TRUE(is<DiscoveryDelta::Updated>(eight[1]));
    EXPECT_EQ(eight[1].host()->name, "PC-EIGHT");

    EXPECT_EQ(recorder_.listed(identity("198.51.100.10"))->name, "198.51.100.10");
    // One direct query per address and round, however often it answered.
    ASSERT_TRUE(eventually([&] { return answerers_->direct_queries("198.51.100.10") >= 1; }, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answerers_->direct_queries("198.51.100.10"), 1);
    EXPECT_EQ(answerers_->direct_queries("198.51.100.8"), 1);
    EXPECT_EQ(answerers_->direct_queries("198.51.100.7"), 0);  // named by the broadcast
    EXPECT_EQ(answerers_->broadcasts(), 1);
    EXPECT_EQ(answerers_->probes(), 1);

    EXPECT_EQ(recorder_.count(identity("198.51.100.9")), 0u);
    EXPECT_EQ(recorder_.count(identity("198.51.100.11")), 0u);
    EXPECT_EQ(recorder_.count(identity("198.51.100.12")), 0u);

    const auto round = capture.find("lan_discovery", "LAN probe");
    ASSERT_TRUE(round);
    EXPECT_EQ(round->field("networks"), "1");
    EXPECT_EQ(round->field("sent"), "2");
}

TEST_F(LanPeer, WithChecksOnOnlyOpenPortsAreListedAndTheSwitchWorksWhileRunning) {
    logging::testing::Capture capture;
    checks_->store(true);
    start_machines(
        {MachineSpec("198.51.100.7").named("OPEN"), MachineSpec("198.51.100.8").named("SHUT")},
        {"198.51.100.7"});
    // Short rounds, so that re-checks (every third round) come quickly.
    start_probe(rounds_every(300ms));

    ASSERT_TRUE(
        eventually([&] { return recorder_.listed(identity("198.51.100.7")).has_value(); }, 30s));
    EXPECT_EQ(recorder_.listed(identity("198.51.100.7"))->name, "OPEN");
    EXPECT_GE(listeners_["198.51.100.7"]->accepted(), 1);
    // The closed port is checked too, and never listed.
    ASSERT_TRUE(eventually(
        [&] { return capture.count("lan_discovery", "Remote Desktop port checked") >= 2; }, 30s));
    EXPECT_EQ(recorder_.count(identity("198.51.100.8")), 0u);

    // Off: the closed machine is listed at once.
    checks_->store(false);
    ASSERT_TRUE(
        eventually([&] { return recorder_.listed(identity("198.51.100.8")).has_value(); }, 30s));
    EXPECT_TRUE(capture.contains(logging::Level::Info, "lan_discovery",
                                 "Remote Desktop port checks switched"));

    // On again: only the closed one is withdrawn.
    checks_->store(true);
    ASSERT_TRUE(eventually(
        [&] {
            auto changes = recorder_.of(identity("198.51.100.8"));
            return !changes.empty() && is<DiscoveryDelta::Removed>(changes.back());
        },
        30s));
    EXPECT_TRUE(recorder_.listed(identity("198.51.100.7")));

    // The open port closes: a later re-check withdraws that machine too.
    listeners_["198.51.100.7"]->close();
    ASSERT_TRUE(eventually([&] { return !recorder_.listed(identity("198.51.100.7")); }, 30s));
}

TEST_F(LanPeer, AMachineThatFallsSilentIsRemovedInTheFourthRound) {
    start_machines({MachineSpec("198.51.100.7").named("PC")});
    start_probe(rounds_every(200ms));
    ASSERT_TRUE(
        eventually([&] { return recorder_.listed(identity("198.51.100.7")).has_value(); }, 30s));
    answerers_->silence("198.51.100.7");
    const auto silent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !recorder_.listed(identity("198.51.100.7")); }, 30s));
    // More than three rounds after the last answer (about 0.6 to 0.8 s).
    EXPECT_GE(std::chrono::steady_clock::now() - silent_at, 500ms);
    const auto changes = recorder_.of(identity("198.51.100.7"));
    EXPECT_TRUE(is<DiscoveryDelta::Removed>(changes.back()));
}

// Namespaces with no usable network for the probe: it must report exactly
// what the rounds did, and nothing reaches any other namespace.
class LanAlone : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_NETNS();
        ns_ = NetNamespace::create("lanc");
        if (!ns_) VC_PEER_MISSING("network namespaces");
    }
    std::optional<NetNamespace> ns_;
};

TEST_F(LanAlone, WithNoBroadcastNetworkARoundSendsNothingAndReportsNoFailure) {
    logging::testing::Capture capture;
    auto inside = ns_->enter();
    ASSERT_TRUE(inside.ok());
    runtime::Runtime rt(workers(1));
    auto backend = LanBackend::start_with(rt, nullptr, rounds_every(100ms));
    ASSERT_TRUE(backend);
    for (int i = 0; i < 6; ++i) {
        auto next = (*backend)->next_event(50ms);
        ASSERT_TRUE(next.is_ok()) << next.error().to_string();
        EXPECT_FALSE(next->has_value());
    }
    (*backend)->shutdown();
    const auto round = capture.find("lan_discovery", "LAN probe");
    ASSERT_TRUE(round);
    EXPECT_EQ(round->field("networks"), "0");
    EXPECT_EQ(round->field("sent"), "0");
    auto after = (*backend)->next_event(10ms);
    ASSERT_TRUE(after.is_err());
    EXPECT_EQ(after.error().kind, bonjour_discovery::DiscoveryError::Kind::Stopped);
}

TEST_F(LanAlone, WhenEverySendFailsTheLastFailureIsReportedOnce) {
    // An interface with an address and a broadcast address but its link
    // down: no route, so every send of a round fails.
    ASSERT_EQ(ns_->exec({"ip", "link", "add", "vcdown", "type", "veth", "peer", "name", "vcdown2"}),
              0);
    ASSERT_EQ(ns_->exec({"ip", "addr", "add", "198.51.100.1/24", "brd", "+", "dev", "vcdown"}), 0);
    auto inside = ns_->enter();
    ASSERT_TRUE(inside.ok());
    runtime::Runtime rt(workers(1));
    auto backend = LanBackend::start_with(rt, nullptr, rounds_every(10s));
    ASSERT_TRUE(backend);
    std::vector<std::string> failures;
    for (int i = 0; i < 8; ++i) {
        auto next = (*backend)->next_event(50ms);
        if (next.is_err()) failures.push_back(next.error().to_string());
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("discovery failure: WS-Discovery on 198.51.100.1: "))
        << failures[0];
}

}  // namespace
}  // namespace lan_discovery
