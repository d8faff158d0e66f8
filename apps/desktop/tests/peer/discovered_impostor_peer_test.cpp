// A neighbour on the link that announces a saved host's DNS name with its
// own address: "Office NAS" with the SRV target nas.example.com, as any host
// that speaks multicast DNS can announce it. Two network namespaces of the
// test are joined by a veth pair; in the near one run the App (browsing
// through its own avahi-daemon) and the real host, where the test's resolver
// says nas.example.com lives; in the far one the impostor's daemon and a VNC
// host that would take any password response. Nothing here leaves those
// namespaces, and no name is asked of a real DNS server.

#include "logging/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/sidebar.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "hosts/host_list.hpp"
#include "support/app_fixture.hpp"
#include "support/vnc_host.hpp"
#include "test_support/avahi.hpp"
#include "test_support/netns.hpp"
#include "test_support/peers.hpp"

namespace vellicast::app {
namespace {

using namespace std::chrono_literals;
using connection_store::Protocol;
using test_support::AvahiLink;
using vellicast::testing::VncHost;

constexpr std::uint16_t kPort = 5931;
constexpr const char* kSavedName = "nas.example.com";
constexpr const char* kImpostorRow = "d:Office NAS._rfb._tcp.local.";

// The test's own answers: nas.example.com is the real host in the near
// namespace; address literals are themselves; any other name is unknown.
class TestResolver final : public session_core::transport::Resolver {
  public:
    runtime::Result<std::vector<session_core::transport::tcp::endpoint>, std::string> resolve(
        const std::string& endpoint) override {
        const auto [host, port] = hosts::split_endpoint(endpoint);
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(host, ec);
        if (hosts::same_host(host, kSavedName)) {
            address = boost::asio::ip::make_address(AvahiLink::kNearAddress);
        } else if (ec) {
            return runtime::Err{std::string("not a name this test knows")};
        }
        return std::vector<session_core::transport::tcp::endpoint>{{address, port}};
    }
};

// The link, the impostor's announcements and its host, made once per test
// process: the D-Bus library keeps the first system bus address it reads.
struct Neighbourhood {
    AvahiLink link{"im", "vc-client", "vc-impostor"};
    std::optional<VncHost> impostor;
    test_support::Process address_record;
    test_support::Process service;
    std::string failure = link.failure;

    Neighbourhood() {
        if (!failure.empty()) return;
        {
            auto inside = link.far_ns->enter();
            impostor.emplace("anything", AvahiLink::kFarAddress, kPort);
        }
        const bool published =
            link.far->publish_address(address_record, kSavedName, AvahiLink::kFarAddress,
                                      link.dir / "address.log") &&
            link.far->publish(service, "Office NAS", kPort, {}, link.dir / "service.log",
                              kSavedName);
        if (!published) failure = "avahi-publish did not start";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", link.near->address().c_str(), 1);
    }
};

// Enters the near namespace before the App fixture's runtime starts its
// threads, so that every socket of the App and its sessions lives there.
class InNearNamespace {
  protected:
    InNearNamespace() {
        if (!test_support::have_program("ip") || !test_support::can_create_netns()) return;
        if (!neighbourhood_) neighbourhood_ = std::make_unique<Neighbourhood>();
        if (neighbourhood_->failure.empty())
            entered_.emplace(neighbourhood_->link.near_ns->enter());
    }
    static inline std::unique_ptr<Neighbourhood> neighbourhood_;
    std::optional<test_support::NetNamespace::Entered> entered_;
};

class DiscoveredImpostor : protected InNearNamespace, public vellicast::testing::AppFixture {
  protected:
    static void TearDownTestSuite() { neighbourhood_.reset(); }

    void SetUp() override {
        VC_REQUIRE_NETNS();
        VC_REQUIRE_PROGRAM("dbus-daemon");
        VC_REQUIRE_PROGRAM("avahi-daemon");
        VC_REQUIRE_PROGRAM("avahi-publish");
        ASSERT_TRUE(neighbourhood_ && neighbourhood_->failure.empty())
            << (neighbourhood_ ? neighbourhood_->failure : "no network");
        ASSERT_TRUE(entered_ && entered_->ok());
        AppFixture::SetUp();
    }

    VncHost& impostor() { return *neighbourhood_->impostor; }

    // The App with Bonjour over the near daemon (no LAN probe) and the
    // test's resolver.
    void start_app() {
        AppParts parts;
        parts.discovery = sidebar::DiscoveryBackends{sidebar::DiscoveryBackends::system().bonjour,
                                                     vellicast::testing::refused_discovery().lan};
        parts.resolver = std::make_shared<TestResolver>();
        make_app(false, std::move(parts));
    }

    bool connected() {
        return until(
            [&] {
                return row(0).status == 0 &&
                       row(0).tone == static_cast<int>(vellicast_ui::codes::Tone::Connected);
            },
            20s);
    }
    void close_all() {
        while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
    }
};

TEST_F(DiscoveredImpostor, OnlyTheSavedHostsOwnAddressGetsItsPassword) {
    VncHost real("secret", AvahiLink::kNearAddress, kPort);
    const auto saved = save_host(std::string(kSavedName) + ":" + std::to_string(kPort), "secret");
    start_app();
    const hosts::HostList& list = app_->sidebar().host_list();
    ASSERT_TRUE(until(
        [&] {
            const auto* seen = list.discovered_for_key(kImpostorRow);
            return seen != nullptr && !seen->addresses.empty();
        },
        40s))
        << neighbourhood_->link.near->logs() << neighbourhood_->link.far->logs();
    const auto& seen = *list.discovered_for_key(kImpostorRow);
    EXPECT_EQ(seen.host_name, kSavedName);
    EXPECT_EQ(seen.endpoint(), std::string(AvahiLink::kFarAddress) + ":" + std::to_string(kPort))
        << "the row connects to the address it announced, never to the name it claims";

    // The saved host and its name typed: where the resolver says, and
    // nothing at all reaches the neighbour.
    const struct {
        const char* what;
        hosts::Target target;
    } saved_ways[] = {
        {"the saved host", hosts::ProfileTarget{saved.id.text()}},
        {"its name typed",
         hosts::EndpointTarget{std::string(kSavedName) + ":" + std::to_string(kPort), std::nullopt,
                               Protocol::Vnc}},
    };
    int signed_in = 0;
    for (const auto& way : saved_ways) {
        SCOPED_TRACE(way.what);
        app_->sessions().connect_target(way.target);
        ASSERT_TRUE(connected());
        EXPECT_EQ(real.accepted(), ++signed_in) << "the stored password, at the real host";
        EXPECT_EQ(app_->tabs().tab_at(0)->profile_id, saved.id);
        close_all();
        ASSERT_TRUE(until([&] { return real.running() == 0; }));
    }
    EXPECT_EQ(impostor().connections(), 0) << "not even raced against the real host";

    // The neighbour's own row: the user picked it, so it is reached, but as
    // an unsaved endpoint that asks, never with the saved host's password.
    app_->sidebar().activate_host(kImpostorRow);
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1 && row(0).prompt == 1; }, 20s));
    EXPECT_EQ(app_->tabs().tab_at(0)->address, seen.endpoint());
    EXPECT_FALSE(app_->tabs().tab_at(0)->profile_id);
    EXPECT_EQ(impostor().connections(), 1);
    EXPECT_EQ(impostor().answers(), 0) << "no password response reached the neighbour";
    EXPECT_EQ(real.connections(), signed_in);
    close_all();
}

}  // namespace
}  // namespace vellicast::app
