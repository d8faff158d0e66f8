/*
 * Checks how the settings of a session turn into the values the connector is given. The first
 * tests cover the text the settings start from, an account name split into user and domain and a
 * host string cut down to the server name. The later ones build a SessionConfig, pass it through
 * connector_config or performance_flags and compare the resulting fields, so a changed default or
 * mapping shows up here. The last covers the size rule for monitors.
 */
#include <gtest/gtest.h>

#include "rdp_engine/compositor.hpp"
#include "rdp_engine/config.hpp"
#include "session/connector.hpp"

namespace {

using rdp_engine::SessionConfig;
using rdp_engine::UserAndDomain;

// A backslash is looked for before an at sign, so "CORP\a@b" gives user "a@b" in domain "CORP".
// Without a backslash the last at sign splits: "a@b@corp" is user "a@b" in "corp". An empty domain
// becomes nullopt and not an empty string.
TEST(SplitAccount, DomainsAndUsers) {
    struct Case {
        const char* text;
        UserAndDomain want;
    };
    const Case cases[] = {
        {"CORP\\alice", {"alice", "CORP"}},   {"alice@corp.example", {"alice", "corp.example"}},
        {"a@b@corp", {"a@b", "corp"}},        {"alice@", {"alice", std::nullopt}},
        {"\\alice", {"alice", std::nullopt}}, {"\\", {"", std::nullopt}},
        {"alice", {"alice", std::nullopt}},   {"CORP\\a@b", {"a@b", "CORP"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rdp_engine::split_account(c.text), c.want) << c.text;
}

// A suffix counts as a port only if it is a number that fits 16 bits: 3389 is cut off, while
// 65536, "rdp" and an empty port leave the text whole. An IPv6 address without brackets also stays
// whole, although its last colon is followed by digits. Trimming covers Unicode spaces as well as
// ASCII ones.
TEST(HostName, TheServerNamePart) {
    struct Case {
        const char* host;
        const char* want;
    };
    const Case cases[] = {
        {"  192.0.2.7:3389 \t", "192.0.2.7"},
        {"[2001:db8::1]:3390", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"host.example:65536", "host.example:65536"},
        {"host.example:+3389", "host.example"},
        {"host.example:", "host.example:"},
        {"host.example:rdp", "host.example:rdp"},
        {"\xE2\x80\x83host\xC2\xA0", "host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionConfig::new_for(c.host).host_name(), c.want) << c.host;
}

TEST(SessionConfig, DefaultsConnectWithoutAudioOrGraphicsPipeline) {
    auto config = SessionConfig::new_for("h");
    const auto s =
        rdp_engine::session::connector_config(config, nullptr, "127.0.0.1", std::nullopt);
    EXPECT_EQ(s.desktop_width, 1280);
    EXPECT_EQ(s.desktop_height, 800);
    EXPECT_EQ(s.color_depth, 32u);
    EXPECT_EQ(s.keyboard_layout, 0x0409u);
    EXPECT_EQ(config.keyboard_mode, rdp_engine::KeyboardMode::Remote);
    EXPECT_TRUE(s.clipboard);
    EXPECT_FALSE(s.audio_playback);
    EXPECT_FALSE(s.graphics_pipeline);
    EXPECT_EQ(s.requested_protocols, 0x0Bu);
    // 0x86 lies between the two extremes tested below, 0x180 with every switch on and 0x0F with
    // every switch off, so the defaults are a mix.
    EXPECT_EQ(s.performance_flags, 0x86u);
    EXPECT_EQ(s.client_name, "Vellicast");
    EXPECT_EQ(s.rdp_version, 0x00080004u);
}

// Nothing of the first account may survive: the domain must be "x" and not "CORP".
TEST(SessionConfig, ASecondAccountReplacesTheFirst) {
    auto config =
        SessionConfig::new_for("h").with_account("CORP\\a", "one").with_account("b@x", "two");
    ASSERT_TRUE(config.account);
    EXPECT_EQ(config.account->user, "b");
    EXPECT_EQ(config.account->domain, "x");
    EXPECT_EQ(config.account->password.view(), "two");
}

TEST(ConnectorConfig, PerformanceFlagsFromTheExperienceSwitches) {
    auto config = SessionConfig::new_for("h");
    config.wallpaper = config.font_smoothing = config.visual_styles = true;
    config.desktop_composition = config.window_drag = config.menu_animations = true;
    // 0x180 and 0x0F have no bit in common: some bits report a switch that is on, others one that
    // is off.
    EXPECT_EQ(rdp_engine::session::performance_flags(config), 0x180u);
    config.wallpaper = config.font_smoothing = config.visual_styles = false;
    config.desktop_composition = config.window_drag = config.menu_animations = false;
    EXPECT_EQ(rdp_engine::session::performance_flags(config), 0x0Fu);
}

TEST(ConnectorConfig, AccountScaleProgramAndFeatures) {
    class NoSurfaces : public rdp_engine::compositor::SurfaceCompositor {};
    auto config = SessionConfig::new_for("[::1]:3390").with_account("CORP\\alice", "pw");
    config.desktop_scale = 150;
    config.program = rdp_engine::Program{"notepad.exe", "C:\\"};
    config.clipboard = false;
    // The account goes in as a pointer into the config's optional, so it must be set before this
    // call.
    const auto s = rdp_engine::session::connector_config(config, &*config.account, "10.0.0.5",
                                                         rdp_engine::link::ReconnectCookie{7, {}});
    EXPECT_TRUE(s.has_account);
    EXPECT_TRUE(s.autologon);
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.domain, "CORP");
    EXPECT_EQ(s.password.view(), "pw");
    EXPECT_EQ(s.server_name, "::1");
    EXPECT_EQ(s.desktop_scale, 150u);
    EXPECT_EQ(s.device_scale, 100u);
    EXPECT_EQ(s.alternate_shell, "notepad.exe");
    EXPECT_EQ(s.working_dir, "C:\\");
    EXPECT_FALSE(s.clipboard);
    EXPECT_EQ(s.client_address, "10.0.0.5");
    ASSERT_TRUE(s.cookie);
    EXPECT_EQ(s.cookie->logon_id, 7u);

    // The config still holds its account here, but the null pointer decides: no user, no password
    // and no autologon. A desktop scale of 600 gives device scale 0, where 150 gave 100.
    config.desktop_scale = 600;
    const auto none = rdp_engine::session::connector_config(config, nullptr, "", std::nullopt);
    EXPECT_FALSE(none.has_account);
    EXPECT_FALSE(none.autologon);
    EXPECT_TRUE(none.user.empty());
    EXPECT_TRUE(none.password.empty());
    EXPECT_EQ(none.device_scale, 0u);
}

// An odd width is rounded down, 1001 to 1000, and each side is held between 200 and 8192.
TEST(MonitorRule, EvenWidthAndBothSidesWithinLimits) {
    EXPECT_EQ(rdp_engine::adjust_monitor_size(1001, 700), std::pair(1000u, 700u));
    EXPECT_EQ(rdp_engine::adjust_monitor_size(10, 10), std::pair(200u, 200u));
    EXPECT_EQ(rdp_engine::adjust_monitor_size(9000, 70000), std::pair(8192u, 8192u));
}

}  // namespace
