// The Bonjour backend when no Avahi daemon can be reached: starting still
// succeeds, the failure is reported once and logged by the service, and
// shutting down is quick. The bus address points at a socket that does not
// exist, and the backend runs in a network namespace of the test's own all
// the same.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bonjour_discovery/bonjour.hpp"
#include "bonjour_discovery/service.hpp"
#include "logging/capture.hpp"
#include "test_support/netns.hpp"

namespace bonjour_discovery::bonjour {
namespace {

using namespace std::chrono_literals;

class NoDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_NETNS();
        ns_ = test_support::NetNamespace::create("bjc");
        if (!ns_) VC_PEER_MISSING("network namespaces");
        entered_.emplace(ns_->enter());
        ASSERT_TRUE(entered_->ok());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vellicast-test-bus", 1);
    }
    std::optional<test_support::NetNamespace> ns_;
    std::optional<test_support::NetNamespace::Entered> entered_;
};

TEST_F(NoDaemon, AnUnreachableDaemonIsOneBrowseFailure) {
    auto backend = BonjourBackend::start();
    ASSERT_TRUE(backend);
    std::optional<DiscoveryError> failure;
    for (int i = 0; i < 40 && !failure; ++i) {
        auto next = (*backend)->next_event(50ms);
        if (next.is_err())
            failure = next.error();
        else
            ASSERT_FALSE(next->has_value());
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, DiscoveryError::Kind::Failed);
    EXPECT_TRUE(failure->to_string().starts_with(
        "discovery failure: the system could not browse for screen sharing services: error -"))
        << failure->to_string();
    // Reported once; the thread keeps running, so no Stopped either.
    auto next = (*backend)->next_event(50ms);
    ASSERT_TRUE(next.is_ok());
    EXPECT_FALSE(next->has_value());

    const auto before = std::chrono::steady_clock::now();
    (*backend)->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    auto after = (*backend)->next_event(10ms);
    ASSERT_TRUE(after.is_err());
    EXPECT_EQ(after.error().kind, DiscoveryError::Kind::Stopped);
    (*backend)->shutdown();  // again: nothing happens
}

TEST_F(NoDaemon, TheServiceLogsTheFailureThenHealthyAgain) {
    logging::testing::Capture capture;
    auto backend = BonjourBackend::start();
    ASSERT_TRUE(backend);
    auto service = service::DiscoveryService::start(std::move(*backend), nullptr);
    ASSERT_TRUE(service);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until &&
           capture.count("bonjour_discovery::service", "discovery healthy again") == 0) {
        std::this_thread::sleep_for(10ms);
    }
    service->stop();
    const auto events = capture.events();
    int unhealthy = 0;
    for (const auto& e : events) {
        if (e.target == "bonjour_discovery::service" &&
            e.message.starts_with(
                "discovery unhealthy: discovery failure: the system could not browse "
                "for screen sharing services: error -")) {
            ++unhealthy;
            EXPECT_EQ(e.level, logging::Level::Warn);
        }
    }
    EXPECT_EQ(unhealthy, 1);
    EXPECT_EQ(capture.count("bonjour_discovery::service", "discovery healthy again"), 1u);
    const auto browse_warning = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.target == "bonjour_discovery::bonjour" && e.level == logging::Level::Warn;
    });
    ASSERT_NE(browse_warning, events.end());
    EXPECT_TRUE(browse_warning->text_field("reason").has_value());
    EXPECT_TRUE(
        capture.contains(logging::Level::Debug, "bonjour_discovery::bonjour", "browse stopped"));
}

}  // namespace
}  // namespace bonjour_discovery::bonjour
