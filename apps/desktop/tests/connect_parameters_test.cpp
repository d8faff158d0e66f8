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

// The tests below change single fields of this profile, so the name "Studio" and the defaults here
// are what they compare against when they leave a field alone.
ConnectionProfile profile(std::string host = "mac.local", std::uint16_t port = 5901) {
    return ConnectionProfile::create("Studio", std::move(host), port, DateTime::now_utc());
}

TEST(ProfileParameters, TheSavedHostsFieldsInTheirEngineForm) {
    ConnectionProfile p = profile("[fe80::1]", 5901);
    // The stored host has no brackets, and the address must get them back, since the colons of an
    // IPv6 host would otherwise run into the port: fe80::1 with 5901 becomes [fe80::1]:5901.
    p.host = "fe80::1";
    p.username = "ann";
    p.view_only = true;
    p.clipboard = false;
    p.automatic_reconnect = false;
    p.vnc.shared = false;
    // The order is the user's preference and must survive the conversion to numbers: Zrle,
    // AppleMultiVariant, Raw and CopyRect come out as 16, 1011, 0, 1, neither sorted nor completed
    // with others.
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
    // The profile still has view_only set from above, so the false expected below comes from the
    // protocol alone and not from a changed field.
    p.protocol = Protocol::Rdp;
    params = profile_parameters(p, std::nullopt);
    EXPECT_EQ(params.session_choice, kAskForChoice);
    EXPECT_FALSE(params.view_only);
    EXPECT_FALSE(params.password);
}

TEST(ProfileParameters, OnlyAReadableFingerprintIsRemembered) {
    // A fingerprint is 32 bytes written as 64 hex digits: 2 + 60 + 2 here. The cases below break
    // that with 63 digits, 65 digits and a pair that is not hex.
    const std::string good = "0a" + std::string(60, 'f') + "B1";  // upper case pairs decode too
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
    // The first and last bytes are checked to show that the text is read from left to right, and
    // the round trip shows that the hex form is written in lower case whatever the input used.
    const auto decoded = parse_fingerprint(good);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0], 0x0a);
    EXPECT_EQ((*decoded)[31], 0xb1);
    EXPECT_EQ(fingerprint_hex(*decoded), "0a" + std::string(60, 'f') + "b1");
    // A profile without a fingerprint is not an unreadable one. Were the two mixed up, every host
    // that has not been confirmed yet would be reported as having a damaged entry.
    EXPECT_FALSE(profile_parameters(profile(), std::nullopt).fingerprint_unreadable);
}

// Holds made-up environment variables, so that the tests neither read nor change those of the
// process. The reader captures this object and returns pointers into its map, so the object must
// outlive the reader and each pointer obtained through it.
class Environment {
  public:
    explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    EnvironmentReader reader() const {
        return [this](const char* name) -> const char* {
            auto found = values_.find(name);
            // An unset variable gives null and an empty one gives "". The switches that go by
            // presence alone depend on this difference.
            return found == values_.end() ? nullptr : found->second.c_str();
        };
    }

  private:
    std::map<std::string, std::string> values_;
};

// The numbers placed into the offer: blanks around them and one "+" are
// taken; signs, words and values past 64 bits are none.
TEST(DeveloperSwitches, DecimalNumbers) {
    const struct {
        const char* text;
        // An empty optional stands for text that is not taken as a number, which keeps it apart
        // from a valid 0.
        std::optional<std::uint64_t> want;
    } cases[] = {{" 720 ", 720},
                 {"+5", 5},
                 {"-5", {}},
                 {"abc", {}},
                 {"+", {}},
                 {"  ", {}},
                 {"18446744073709551615", ~std::uint64_t{0}},
                 {"18446744073709551616", {}},
                 {"12ab", {}},
                 {nullptr, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(decimal_switch(c.text), c.want) << '"' << (c.text ? c.text : "unset") << '"';
}

// The temporary Environment lives until the end of the full expression, so its reader is good for
// the whole call but not beyond it.
DeveloperSwitches switches_of(std::map<std::string, std::string> values) {
    return developer_switches(Environment(std::move(values)).reader());
}

// Every switch from its variable: presence is enough (the empty value
// too), numbers are read as numbers, and nothing set leaves the defaults.
TEST(DeveloperSwitches, EachVariableSetsItsSwitch) {
    const DeveloperSwitches none = switches_of({});
    EXPECT_FALSE(none.media_h264);
    EXPECT_FALSE(none.media.video_field4);
    EXPECT_FALSE(none.media.resolution_field3);
    EXPECT_FALSE(none.media.keyframe_compound);
    // This is the one media switch that is on by default; its variable turns it off.
    EXPECT_TRUE(none.media.ltr_acks);
    EXPECT_FALSE(none.media.stats_log);
    EXPECT_EQ(none.media.au_trace, 0u);
    EXPECT_EQ(none.media.init_dump_prefix, "");
    EXPECT_FALSE(none.no_audio || none.no_gfx || none.no_avc);

    const DeveloperSwitches all = switches_of({{"RFB_MEDIA_H264", ""},
                                               {"RFB_MEDIA_VIDEO_F4", "7"},
                                               {"RFB_MEDIA_RES_F3", " 720 "},
                                               {"RFB_MEDIA_KEYFRAME_COMPOUND", ""},
                                               {"RFB_MEDIA_NO_LTR", "0"},
                                               {"RFB_MEDIA_STATS", ""},
                                               {"RFB_MEDIA_AU_TRACE", "+3"},
                                               {"RFB_MEDIA_INIT_DUMP", "/tmp/dump"},
                                               {"RFB_NO_AUDIO", ""},
                                               {"RFB_NO_GFX", "no"},
                                               {"RFB_NO_AVC", ""}});
    EXPECT_TRUE(all.media_h264);
    EXPECT_EQ(all.media.video_field4, 7u);
    EXPECT_EQ(all.media.resolution_field3, 720u);
    EXPECT_TRUE(all.media.keyframe_compound);
    // The value "0" still turns the acknowledgements off, because the variable counts by being
    // present and not by what it says. In the same way "no" sets no_gfx below.
    EXPECT_FALSE(all.media.ltr_acks);
    EXPECT_TRUE(all.media.stats_log);
    // The trace count takes a leading "+" but is stricter than the numbers for the offer: " 3"
    // gives 0 below, while " 720 " is read as 720 above.
    EXPECT_EQ(all.media.au_trace, 3u);
    EXPECT_EQ(all.media.init_dump_prefix, "/tmp/dump");
    EXPECT_TRUE(all.no_audio && all.no_gfx && all.no_avc);

    // A trace count that is not a plain number traces nothing.
    for (const char* text : {"abc", " 3", "-1", "", "1234567890"})
        EXPECT_EQ(switches_of({{"RFB_MEDIA_AU_TRACE", text}}).media.au_trace, 0u)
            << '"' << text << '"';
}

TEST(DeveloperOverrides, PasswordsAccountAndHighPerformance) {
    // When both kinds of credentials are set, the Apple pair wins over the VNC password. Half a
    // pair is an error and not a silent fall back, and so is a password that is not valid UTF-8,
    // such as one holding the byte 0xff.
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> error;
        std::optional<std::string> password;
        std::optional<std::string> account;
        bool high_performance;
    } cases[] = {
        {{}, {}, {}, {}, false},
        {{{"RFB_VNC_PASSWORD", "vnc"}}, {}, "vnc", {}, false},
        {{{"RFB_VNC_PASSWORD", "vnc"},
          {"RFB_APPLE_USERNAME", "ann"},
          {"RFB_APPLE_PASSWORD", "apple"}},
         {},
         "apple",
         "ann",
         false},
        {{{"RFB_APPLE_USERNAME", "ann"}},
         "RFB_APPLE_USERNAME and RFB_APPLE_PASSWORD must be set together",
         {},
         {},
         false},
        {{{"RFB_APPLE_PASSWORD", "apple"}},
         "RFB_APPLE_USERNAME and RFB_APPLE_PASSWORD must be set together",
         {},
         {},
         false},
        {{{"RFB_VNC_PASSWORD", "bad\xff"}}, "RFB_VNC_PASSWORD is not valid Unicode", {}, {}, false},
        {{{"RFB_HIGH_PERFORMANCE", ""}}, {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        Environment env(c.env);
        // with_environment changes the parameters in place, so each case starts from new ones;
        // otherwise a password from one case would show up in the next.
        auto params = endpoint_parameters("10.0.0.5:5900", "10.0.0.5:5900", Protocol::Vnc);
        auto applied = with_environment(params, env.reader());
        if (c.error) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error(), *c.error);
            // After an error only the message is compared; the state of the parameters is left
            // unchecked.
            continue;
        }
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(
            params.password ? std::optional<std::string>(params.password->view()) : std::nullopt,
            c.password);
        EXPECT_EQ(
            params.account ? std::optional<std::string>(params.account->view()) : std::nullopt,
            c.account);
        EXPECT_EQ(params.high_performance, c.high_performance);
    }
}

TEST(VncConfig, AddressRuleCredentialsSizeAndSwitches) {
    auto params = endpoint_parameters("h:1", "h", Protocol::Vnc);
    const std::string long_host(1019, 'a');
    EXPECT_TRUE(vnc_config(params, long_host + ":5900", {}));  // 1024 bytes
    // The limit counts the port too: 1019 + 6 = 1025 bytes, one more than the longest address
    // taken above.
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
    // The one password of the parameters fills both the VNC and the Apple field, since which of
    // them is needed depends on the sign-in the host asks for.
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
    // Only the width and height are replaced by the fixed resolution; the scale of 200 still comes
    // from the window.
    EXPECT_EQ(vnc_config(params, "h:1", {})->desired_size,
              (vnc_engine::DesiredSize{1280, 720, 200}));
    params.apple_resolution = {};
    params.window_area = {};
    // With neither a fixed resolution nor a measured area no size is asked for at all, instead of
    // one of 0 x 0.
    EXPECT_FALSE(vnc_config(params, "h:1", {})->desired_size);
}

}  // namespace
}  // namespace vellicast::session
