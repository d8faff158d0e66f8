// The Bonjour backend against real Avahi daemons. Two network namespaces
// made by the test are joined by a veth pair, each with its own D-Bus and
// avahi-daemon; a service published with avahi-publish in one namespace
// must appear, with its addresses and TXT entries, through the backend that
// talks to the daemon of the other, and disappear when it is withdrawn.
// Nothing here multicasts outside those namespaces.

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bonjour_discovery/bonjour.hpp"
#include "bonjour_discovery/service.hpp"
#include "logging/capture.hpp"
#include "test_support/avahi.hpp"
#include "test_support/netns.hpp"
#include "test_support/peers.hpp"

namespace bonjour_discovery {
namespace {

using namespace std::chrono_literals;
using test_support::AvahiPeer;
using test_support::eventually;
using test_support::NetNamespace;
using test_support::Process;

std::string text_of(const std::filesystem::path& log) {
    return test_support::tail_of(log, 1 << 20);
}

struct Recorder {
    std::mutex mutex;
    std::vector<DiscoveryDelta> deltas;
    service::DiscoveryListener listener() {
        return [this](std::span<const DiscoveryDelta> batch) {
            std::lock_guard lock(mutex);
            deltas.insert(deltas.end(), batch.begin(), batch.end());
        };
    }
    // The latest record held for the identity (nullopt once removed).
    std::optional<DiscoveredHost> latest(const std::string& identity) {
        std::lock_guard lock(mutex);
        std::optional<DiscoveredHost> held;
        for (const auto& d : deltas) {
            if (d.identity() != identity) continue;
            if (const DiscoveredHost* h = d.host()) {
                held = *h;
            } else {
                held.reset();
            }
        }
        return held;
    }
    bool removed(const std::string& identity) {
        std::lock_guard lock(mutex);
        for (const auto& d : deltas)
            if (std::holds_alternative<DiscoveryDelta::Removed>(d.value) &&
                d.identity() == identity)
                return true;
        return false;
    }
};

// The two namespaces with their daemons, made once per test process: the
// D-Bus library keeps the first system bus address it reads, so every test
// of a process must use the same bus.
struct Network {
    test_support::AvahiLink link{"bj", "vc-browser", "vc-studio"};
    unsigned interface_index = 0;
    std::string failure = link.failure;

    Network() {
        if (!failure.empty()) return;
        auto inside = link.near_ns->enter();
        interface_index = if_nametoindex(link.near_interface.c_str());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", link.near->address().c_str(), 1);
    }
};

class BonjourPeer : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { network_.reset(); }

    void SetUp() override {
        VC_REQUIRE_NETNS();
        VC_REQUIRE_PROGRAM("dbus-daemon");
        VC_REQUIRE_PROGRAM("avahi-daemon");
        VC_REQUIRE_PROGRAM("avahi-publish");
        if (!network_) network_ = std::make_unique<Network>();
        ASSERT_TRUE(network_->failure.empty()) << network_->failure;
        ASSERT_NE(network_->interface_index, 0u);
        // The backend runs in the browser's namespace and reaches its daemon
        // through that namespace's bus.
        entered_.emplace(network_->link.near_ns->enter());
        ASSERT_TRUE(entered_->ok());
    }

    void TearDown() override {
        service_.reset();
        entered_.reset();
    }

    void start_browsing() {
        auto backend = bonjour::BonjourBackend::start();
        ASSERT_TRUE(backend);
        auto started = service::DiscoveryService::start(std::move(*backend), recorder_.listener());
        ASSERT_TRUE(started);
        service_.emplace(std::move(*started));
    }

    const std::filesystem::path& dir() const { return network_->link.dir; }
    AvahiPeer& studio() { return *network_->link.far; }
    AvahiPeer& browser() { return *network_->link.near; }

    static std::string lines_of(const logging::testing::Capture& capture) {
        std::string text;
        for (const auto& line : capture.lines()) text += line + "\n";
        return text;
    }

    static std::string describe(const std::optional<DiscoveredHost>& host) {
        if (!host) return "no record\n";
        std::string text = "record with addresses:";
        for (const auto& a : host->addresses) text += " " + a.host_for_endpoint();
        return text + "\n";
    }

    static inline std::unique_ptr<Network> network_;
    std::optional<NetNamespace::Entered> entered_;
    Recorder recorder_;
    std::optional<service::DiscoveryService> service_;
};

TEST_F(BonjourPeer, APublishedServiceAppearsWithItsAddressesAndTxtAndGoesWhenWithdrawn) {
    logging::testing::Capture capture("info,bonjour_discovery=debug");
    start_browsing();
    const auto log = dir() / "publish.log";
    Process publisher;
    ASSERT_TRUE(studio().publish(publisher, "Studio \x01One", 5901,
                                 {"model=Test", "bare", "model=ignored", "bad=\xFF"}, log));

    const std::string identity = "Studio One._rfb._tcp.local.";
    // Both instances (IPv4 and IPv6 on the one link) resolve; their
    // addresses end up in one record.
    const bool merged = eventually(
        [&] {
            auto host = recorder_.latest(identity);
            return host && host->addresses.size() >= 2;
        },
        20s);
    ASSERT_TRUE(merged) << describe(recorder_.latest(identity)) << lines_of(capture) << text_of(log)
                        << studio().logs() << browser().logs();

    const auto host = *recorder_.latest(identity);
    EXPECT_EQ(host.name, "Studio One");
    EXPECT_EQ(host.host_name, "vc-studio.local");
    EXPECT_EQ(host.port, 5901);
    EXPECT_EQ(host.source, DiscoverySource::Bonjour);
    EXPECT_EQ(host.txt, (TxtMap{{"bare", ""}, {"model", "Test"}}));
    EXPECT_EQ(host.endpoint(), "vc-studio.local:5901");
    bool have_v4 = false;
    bool have_link_local = false;
    for (const auto& a : host.addresses) {
        if (a.ip == *IpAddress::parse("198.51.100.2")) {
            have_v4 = true;
            EXPECT_FALSE(a.scope_id);
        }
        if (a.ip.is_v6_link_local()) {
            have_link_local = true;
            EXPECT_EQ(a.scope_id, network_->interface_index);
        }
    }
    EXPECT_TRUE(have_v4);
    EXPECT_TRUE(have_link_local);
    EXPECT_EQ(host.interface_index, network_->interface_index);
    EXPECT_TRUE(capture.contains(logging::Level::Info, "bonjour_discovery::bonjour",
                                 "browsing with Avahi"));

    // Withdrawn: the daemon says goodbye and the record goes.
    publisher.stop();
    ASSERT_TRUE(eventually([&] { return recorder_.removed(identity); }, 20s)) << studio().logs();
    EXPECT_FALSE(recorder_.latest(identity));

    const auto stopped_at = std::chrono::steady_clock::now();
    service_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    EXPECT_EQ(capture.count("bonjour_discovery::service", "discovery healthy again"), 0u);
}

TEST_F(BonjourPeer, TwoServicesAreTwoHosts) {
    start_browsing();
    Process one;
    Process two;
    ASSERT_TRUE(studio().publish(one, "One", 5900, {}, dir() / "one.log"));
    ASSERT_TRUE(studio().publish(two, "Two", 5902, {"k=v"}, dir() / "two.log"));
    ASSERT_TRUE(eventually(
        [&] {
            return recorder_.latest("One._rfb._tcp.local.") &&
                   recorder_.latest("Two._rfb._tcp.local.");
        },
        20s))
        << studio().logs();
    EXPECT_EQ(recorder_.latest("Two._rfb._tcp.local.")->port, 5902);
    two.stop();
    ASSERT_TRUE(eventually([&] { return recorder_.removed("Two._rfb._tcp.local."); }, 20s));
    EXPECT_TRUE(recorder_.latest("One._rfb._tcp.local."));
}

}  // namespace
}  // namespace bonjour_discovery
