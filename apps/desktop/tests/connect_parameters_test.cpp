// What each kind of target is opened with: a saved host's parameters, the
// developer overrides of typed addresses and the VNC engine's configuration.
#include <gtest/gtest.h>

#include <map>

#include "session/connect.hpp"

namespace vellicast::session {
namespace {

using connection_store::AppleResolution;
using connection_store::AppleSessionPreference;
using connection_store::ConnectionProfile;
using connection_store::DateTime;
using connection_store::EncodingPreference;

ConnectionProfile profile(std::string host = "mac.local", std::uint16_t port = 5901) {
    return ConnectionProfile::create("Studio", std::move(host), port, DateTime::now_utc());
}

TEST(ProfileParameters, TheSavedHostsFieldsInTheirEngineForm) {
    ConnectionProfile p = profile("[fe80::1]", 5901);
    p.host = "fe80::1";
    p.username = "ann";
    p.view_only = true;
    p.clipboard = false;
    p.automatic_reconnect = false;
    p.vnc.shared = false;
    p.vnc.preferred_encodings = {EncodingPreference::Zrle, EncodingPreference::AppleMultiVariant,
                                 EncodingPreference::Raw, EncodingPreference::CopyRect};
    p.vnc.apple.session = AppleSessionPreference::VirtualDisplay;
    p.vnc.apple.high_performance = true;
    p.vnc.apple.resolution = AppleResolution::fixed(1440, 900);
    auto params = profile_parameters(p, runtime::SecretBuffer::from_text("pw"));
    EXPECT_EQ(params.address, "[fe80::1]:5901");
    EXPECT_EQ(params.name, "Studio");
    EXPECT_EQ(params.profile_id, p.id);
    ASSERT_TRUE(params.account);
    EXPECT_EQ(params.account->view(), "ann");
    ASSERT_TRUE(params.password);
    EXPECT_EQ(params.password->view(), "pw");
    EXPECT_TRUE(params.view_only);
    EXPECT_FALSE(params.clipboard);
    EXPECT_FALSE(params.automatic_reconnect);
    EXPECT_FALSE(params.shared);
    EXPECT_TRUE(params.high_performance);
    EXPECT_EQ(params.session_choice, 2);
    EXPECT_EQ(params.encodings, (std::vector<std::int32_t>{16, 1011, 0, 1}));
    EXPECT_EQ(params.apple_resolution, (Resolution{Resolution::Fixed, 1440, 900}));
    EXPECT_FALSE(params.typed_address);

    // "ask" has no choice; an RDP saved host does not start view only.
    p.vnc.apple.session = AppleSessionPreference::Ask;
    p.protocol = Protocol::Rdp;
    params = profile_parameters(p, std::nullopt);
    EXPECT_EQ(params.session_choice, kAskForChoice);
    EXPECT_FALSE(params.view_only);
    EXPECT_FALSE(params.password);
}

TEST(ProfileParameters, OnlyAReadableFingerprintIsRemembered) {
    const std::string good =
        "0a" + std::string(60, 'f') + "B1";  // upper case pairs decode too
    const struct {
        std::string text;
        bool remembered;
    } cases[] = {
        {good, true},
        {good.substr(0, 63), false},
        {good + "0", false},
        {"zz" + good.substr(2), false},
    };
    for (const auto& c : cases) {
        ConnectionProfile p = profile();
        p.certificate_fingerprint = c.text;
        const auto params = profile_parameters(p, std::nullopt);
        EXPECT_EQ(params.remembered_fingerprint.has_value(), c.remembered) << c.text;
        // Unreadable is not "none": the certificate must be confirmed again.
        EXPECT_EQ(params.fingerprint_unreadable, !c.remembered) << c.text;
    }
    const auto decoded = parse_fingerprint(good);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0], 0x0a);
    EXPECT_EQ((*decoded)[31], 0xb1);
    EXPECT_EQ(fingerprint_hex(*decoded), "0a" + std::string(60, 'f') + "b1");
    EXPECT_FALSE(profile_parameters(profile(), std::nullopt).fingerprint_unreadable);
}

class Environment {
  public:
    explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    EnvironmentReader reader() const {
        return [this](const char* name) -> const char* {
            auto found = values_.find(name);
            return found == values_.end() ? nullptr : found->second.c_str();
        };
    }

  private:
    std::map<std::string, std::string> values_;
};

TEST(DeveloperOverrides, PasswordsAccountAndHighPerformance) {
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> error;
        std::optional<std::string> password;
        std::optional<std::string> account;
        bool high_performance;
    } cases[] = {
        {{}, {}, {}, {}, false},
        {{{"RFB_VNC_PASSWORD", "vnc"}}, {}, "vnc", {}, false},
        {{{"RFB_VNC_PASSWORD", "vnc"}, {"RFB_APPLE_USERNAME", "ann"}, {"RFB_APPLE_PASSWORD", "apple"}},
         {}, "apple", "ann", false},
        {{{"RFB_APPLE_USERNAME", "ann"}},
         "RFB_APPLE_USERNAME and RFB_APPLE_PASSWORD must be set together", {}, {}, false},
        {{{"RFB_APPLE_PASSWORD", "apple"}},
         "RFB_APPLE_USERNAME and RFB_APPLE_PASSWORD must be set together", {}, {}, false},
        {{{"RFB_VNC_PASSWORD", "bad\xff"}}, "RFB_VNC_PASSWORD is not valid Unicode", {}, {}, false},
        {{{"RFB_HIGH_PERFORMANCE", ""}}, {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        Environment env(c.env);
        auto params = endpoint_parameters("10.0.0.5:5900", "10.0.0.5:5900", Protocol::Vnc);
        auto applied = with_environment(params, env.reader());
        if (c.error) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(params.password ? std::optional<std::string>(params.password->view()) : std::nullopt,
                  c.password);
        EXPECT_EQ(params.account ? std::optional<std::string>(params.account->view()) : std::nullopt,
                  c.account);
        EXPECT_EQ(params.high_performance, c.high_performance);
    }
}

TEST(VncConfig, AddressRuleCredentialsSizeAndSwitches) {
    auto params = endpoint_parameters("h:1", "h", Protocol::Vnc);
    const std::string long_host(1019, 'a');
    EXPECT_TRUE(vnc_config(params, long_host + ":5900", {}));  // 1024 bytes
    auto too_long = vnc_config(params, long_host + ":59000", {});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), kAddressRule);
    EXPECT_FALSE(vnc_config(params, "", {}));

    params.password = runtime::SecretBuffer::from_text("pw");
    params.account = runtime::SecretBuffer::from_text("ann");
    params.clipboard = false;
    params.view_only = true;
    params.window_area = {true, 1600, 1000};
    params.window_scale = 200;
    auto config = vnc_config(params, "h:1", {});
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->password && config->apple_username && config->apple_password);
    EXPECT_EQ(config->password->view(), "pw");
    EXPECT_EQ(config->apple_username->view(), "ann");
    EXPECT_FALSE(config->clipboard);
    EXPECT_TRUE(config->view_only);
    EXPECT_TRUE(config->prompt_for_credentials);
    EXPECT_TRUE(config->allow_no_security);
    EXPECT_FALSE(config->high_performance) << "only a decoder factory turns it on";
    EXPECT_EQ(config->desired_size, (vnc_engine::DesiredSize{1600, 1000, 200}));
    EXPECT_EQ(config->protocol_limits.max_framebuffer_bytes, 512u * 1024 * 1024);

    // A fixed resolution wins over the measured area.
    params.apple_resolution = {Resolution::Fixed, 1280, 720};
    EXPECT_EQ(vnc_config(params, "h:1", {})->desired_size, (vnc_engine::DesiredSize{1280, 720, 200}));
    params.apple_resolution = {};
    params.window_area = {};
    EXPECT_FALSE(vnc_config(params, "h:1", {})->desired_size);
}

}  // namespace
}  // namespace vellicast::session
