// The book-keeping of a DNS-SD browse, driven as Avahi would drive it, with
// resolvers that only record what was asked of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bonjour/browse.hpp"
#include "logging/capture.hpp"

namespace bonjour_discovery::bonjour {
namespace {

constexpr std::int32_t kIpv4 = 0;
constexpr std::int32_t kIpv6 = 1;

// Hands out the address of a heap int as the handle. The cells are kept after a stop, so old
// handles stay distinct and can still be numbered, while live holds just those not yet stopped.
class FakeResolvers final : public Resolvers {
  public:
    Handle start(const FoundService& service, int& error) override {
        // A refused start leaves no trace in started, live or log, like a resolver that never
        // existed.
        if (refuse) {
            error = -3;
            return nullptr;
        }
        started.push_back(service);
        cells.push_back(std::make_unique<int>(0));
        const Handle handle = cells.back().get();
        live.push_back(handle);
        log.push_back("start " + std::to_string(cells.size()));
        return handle;
    }
    void stop(Handle resolver) override {
        const auto it = std::find(live.begin(), live.end(), resolver);
        // Fails the test when a handle is stopped twice, which makes each test here a check on
        // resolver ownership too.
        ASSERT_NE(it, live.end()) << "a resolver stopped twice or never started";
        live.erase(it);
        log.push_back("stop " + std::to_string(index(resolver)));
    }
    // Numbers count from 1 in order of starting, matching handle() and the log; 0 means an unknown
    // handle.
    std::size_t index(Handle h) const {
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (cells[i].get() == h) return i + 1;
        return 0;
    }
    Handle handle(std::size_t n) const { return cells.at(n - 1).get(); }

    bool refuse = false;
    std::vector<FoundService> started;
    std::vector<std::unique_ptr<int>> cells;
    std::vector<Handle> live;
    std::vector<std::string> log;
};

// Type and domain come without closing dots, so the expected identities also show that the dot is
// added.
FoundService studio(std::int32_t interface, std::int32_t protocol, std::string name = "Studio") {
    return {std::move(name), "_rfb._tcp", "local", interface, protocol};
}

// The address must parse, as the optional is dereferenced unchecked.
Resolution at(const char* address, std::uint16_t port = 5900) {
    Resolution r;
    r.host_name = "studio.local";
    r.address = *IpAddress::parse(address);
    r.port = port;
    r.txt = {{"a", "1"}};
    return r;
}

class BrowseTest : public ::testing::Test {
  protected:
    // Takes what is queued now without waiting, so an empty result means that nothing was
    // reported.
    std::vector<BackendEvent> drain() {
        std::vector<BackendEvent> out;
        for (;;) {
            auto r = rx.try_recv();
            if (!r.item) return out;
            out.push_back(std::move(*r.item));
        }
    }
    std::pair<EventQueue<BackendEvent>::Sender, EventQueue<BackendEvent>::Receiver> queue =
        EventQueue<BackendEvent>::make();
    // The order of these members matters: rx is moved out of queue, and browse refers to resolvers
    // and failure. Being last, browse is destroyed first, and its destructor can still stop
    // resolvers through the fake.
    EventQueue<BackendEvent>::Receiver rx = std::move(queue.second);
    FakeResolvers resolvers;
    PendingFailure failure;
    std::unique_ptr<Browse> browse = std::make_unique<Browse>(resolvers, queue.first, failure);
};

TEST(BrowseNames, IdentityAndError) {
    EXPECT_EQ(identity_of("Studio", "_rfb._tcp", "local"), "Studio._rfb._tcp.local.");
    EXPECT_EQ(identity_of("Studio", "_rfb._tcp.", "local."), "Studio._rfb._tcp.local.");
    // A dot inside the instance name is kept as it is, not escaped.
    EXPECT_EQ(identity_of("My.Mac", "_rfb._tcp", "local"), "My.Mac._rfb._tcp.local.");
    EXPECT_EQ(describe_error(std::nullopt), "no error code was reported");
    EXPECT_EQ(describe_error(-26), "error -26");
}

TEST(BrowseNames, AddressesKeepTheirInterfaceOnlyWhenLinkLocal) {
    EXPECT_EQ(scoped_address(*IpAddress::parse("fe80::1"), 4).scope_id, 4u);
    // Interface 0 gives no zone, even for a link-local address.
    EXPECT_EQ(scoped_address(*IpAddress::parse("fe80::1"), 0).scope_id, std::nullopt);
    EXPECT_EQ(scoped_address(*IpAddress::parse("2001:db8::1"), 4).scope_id, std::nullopt);
    EXPECT_EQ(scoped_address(*IpAddress::parse("198.51.100.1"), 4).scope_id, std::nullopt);
}

TEST(BrowseNames, TxtEntries) {
    const std::vector<std::string> entries = {
        "model=X",    "bare",   "=novalue", "model=second",   "bad=\xFF\xFE",
        "\xC3\x28=x", "empty=", "eq=a=b",   "caf\xC3\xA9=ok",
    };
    const TxtMap txt = txt_entries(entries);
    // What is missing shows the rules: the second model loses to the first, =novalue has no key,
    // bad has a value that is not UTF-8, and C3 28 is a broken key. eq=a=b is split at its first
    // equals sign only.
    const TxtMap expected = {
        {"model", "X"}, {"bare", ""}, {"empty", ""}, {"eq", "a=b"}, {"caf\xC3\xA9", "ok"}};
    EXPECT_EQ(txt, expected);
}

TEST_F(BrowseTest, InstancesOfOneServiceAreMergedIntoOneReport) {
    browse->found(studio(2, kIpv4), true);
    browse->found(studio(2, kIpv6), false);
    ASSERT_EQ(resolvers.started.size(), 2u);
    EXPECT_EQ(resolvers.started[1].protocol, kIpv6);

    // The resolvers answer in the opposite order of their start, so the address order checked
    // below cannot come from arrival.
    browse->resolved(resolvers.handle(2), at("fe80::5"));
    browse->resolved(resolvers.handle(1), at("198.51.100.2"));
    auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    const auto first = std::get<BackendEvent::Resolved>(events[0].value).service;
    EXPECT_EQ(first.identity, "Studio._rfb._tcp.local.");
    EXPECT_EQ(first.source, DiscoverySource::Bonjour);
    // The first report holds only the IPv6 address, since the IPv4 instance is known but not
    // resolved yet.
    ASSERT_EQ(first.addresses.size(), 1u);
    EXPECT_EQ(first.interface_index, 2u);

    const auto both = std::get<BackendEvent::Resolved>(events[1].value).service;
    // Fixed order (interface, protocol): IPv4 instance before IPv6.
    ASSERT_EQ(both.addresses.size(), 2u);
    EXPECT_EQ(both.addresses[0].host_for_endpoint(), "198.51.100.2");
    // The zone is the interface of the instance, 2, which is not part of the address that was
    // resolved.
    EXPECT_EQ(both.addresses[1].host_for_endpoint(), "fe80::5%2");
    EXPECT_EQ(both.interface_index, 2u);
    EXPECT_EQ(both.host_name, "studio.local");
    EXPECT_EQ(both.port, 5900);
    EXPECT_EQ(both.txt.at("a"), "1");

    // A second resolution with the same data is reported again (the
    // registry drops it); the same address seen twice is listed once.
    browse->resolved(resolvers.handle(1), at("198.51.100.2"));
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<BackendEvent::Resolved>(events[0].value).service, both);

    // Gone on IPv6 only: still there. Gone on IPv4 too: removed.
    browse->removed(studio(2, kIpv6));
    // The identity still has its IPv4 instance, so no removal is sent; only losing the last
    // instance sends one.
    EXPECT_TRUE(drain().empty());
    browse->removed(studio(2, kIpv4));
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], BackendEvent::removed("Studio._rfb._tcp.local."));
    EXPECT_TRUE(resolvers.live.empty());
}

TEST_F(BrowseTest, FoundAgainStopsTheOldResolverBeforeStartingANewOne) {
    browse->found(studio(3, kIpv4), false);
    browse->found(studio(3, kIpv4), false);
    // The log proves the order, which the live list alone could not: it would look the same if the
    // new resolver were started first.
    EXPECT_EQ(resolvers.log, (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
    ASSERT_EQ(resolvers.live.size(), 1u);
    EXPECT_EQ(browse->pending(), 1u);

    // A late failure of the old resolver (had it fired) touches nothing; the
    // new one still reports.
    browse->resolve_failed(resolvers.handle(1), -1);
    EXPECT_EQ(browse->pending(), 1u);
    browse->resolved(resolvers.handle(2), at("198.51.100.3"));
    ASSERT_EQ(drain().size(), 1u);

    // Another interface is another instance with its own resolver.
    browse->found(studio(4, kIpv4), false);
    EXPECT_EQ(browse->pending(), 2u);
    EXPECT_EQ(resolvers.live.size(), 2u);
}

TEST_F(BrowseTest, FailuresAndUnusablePorts) {
    logging::testing::Capture capture;
    browse->found(studio(2, kIpv4), false);
    // Port 0 cannot be connected to, so nothing is sent, yet the resolver keeps running.
    browse->resolved(resolvers.handle(1), at("198.51.100.2", 0));
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(capture.contains(logging::Level::Debug, "bonjour_discovery::bonjour",
                                 "service resolved without a usable port; ignored"));
    EXPECT_EQ(browse->pending(), 1u);  // kept: a later resolution may carry a port

    // Unlike the unusable port, a failure drops the instance and stops its resolver.
    browse->resolve_failed(resolvers.handle(1), std::nullopt);
    EXPECT_EQ(browse->pending(), 0u);
    EXPECT_TRUE(resolvers.live.empty());
    EXPECT_TRUE(capture.contains(logging::Level::Debug, "bonjour_discovery::bonjour",
                                 "service did not resolve: no error code was reported"));
    EXPECT_FALSE(failure.take());  // not a browse failure

    resolvers.refuse = true;
    browse->found(studio(2, kIpv6), false);
    // When no resolver could be started, the instance is not kept either, so it takes no place
    // among the pending ones.
    EXPECT_EQ(browse->pending(), 0u);
    EXPECT_TRUE(capture.contains(logging::Level::Debug, "bonjour_discovery::bonjour",
                                 "service did not resolve: error -3"));

    // Removal of a service never held still says it is gone.
    browse->removed(studio(9, kIpv4, "Other"));
    EXPECT_EQ(drain(), std::vector<BackendEvent>{BackendEvent::removed("Other._rfb._tcp.local.")});
}

TEST_F(BrowseTest, AtMost512InstancesArePending) {
    logging::testing::Capture capture;
    // The names s0 to s511 make 512 different keys on one interface and protocol, which fills the
    // limit exactly.
    for (int i = 0; i < 512; ++i) browse->found(studio(2, kIpv4, "s" + std::to_string(i)), true);
    EXPECT_EQ(browse->pending(), 512u);
    browse->found(studio(2, kIpv4, "late"), false);
    EXPECT_EQ(browse->pending(), 512u);
    const auto skipped =
        capture.find("bonjour_discovery::bonjour",
                     "service found but too many resolutions are pending; skipped");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->level, logging::Level::Warn);
    EXPECT_EQ(skipped->field("pending"), "512");
    // A held one found again is replaced, not skipped.
    browse->found(studio(2, kIpv4, "s7"), false);
    // Still 512 because the old resolver of s7 was stopped as its successor started.
    EXPECT_EQ(resolvers.live.size(), 512u);
    // late was skipped above and never held, but its removal is passed on all the same; the
    // registry ignores identities it does not know.
    browse->removed(studio(2, kIpv4, "late"));
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(BrowseTest, BrowseFailureIsReportedOnceByNextEvent) {
    logging::testing::Capture capture;
    // Nothing goes into the queue here: the failure waits in the fixture's PendingFailure, which
    // next_backend_event consults along with the queue.
    browse->browse_failed(std::nullopt);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "bonjour_discovery::bonjour",
                                 "the system could not browse for screen sharing services: "
                                 "no error code was reported"));
    auto first = next_backend_event(rx, failure, std::chrono::milliseconds(1));
    ASSERT_TRUE(first.is_err());
    EXPECT_EQ(first.error().to_string(),
              "discovery failure: the system could not browse for screen sharing services: "
              "no error code was reported");
    auto second = next_backend_event(rx, failure, std::chrono::milliseconds(1));
    // The first call took the failure, so this one merely times out. It is no Stopped either,
    // because senders still exist.
    ASSERT_TRUE(second.is_ok());
    EXPECT_FALSE(second->has_value());
}

TEST_F(BrowseTest, StoppingFreesEveryResolverAndClosesTheQueue) {
    browse->found(studio(2, kIpv4), false);
    browse->found(studio(2, kIpv6), false);
    // The fixture holds one sender and browse a copy. Both have to go before the queue counts as
    // closed, so this one is replaced by an empty sender and the other goes with browse.
    queue.first = EventQueue<BackendEvent>::Sender();
    browse.reset();
    // Neither instance was resolved or removed, so it is the destructor that stopped them.
    EXPECT_TRUE(resolvers.live.empty());
    auto next = next_backend_event(rx, failure, std::chrono::milliseconds(1));
    ASSERT_TRUE(next.is_err());
    EXPECT_EQ(next.error().kind, DiscoveryError::Kind::Stopped);
}

}  // namespace
}  // namespace bonjour_discovery::bonjour
