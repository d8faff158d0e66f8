// The host editor's model: what it shows for a profile, the drop-down and
// switch edits, and the checks of the typed texts on Save.

#include "hosts/editor.hpp"

#include <gtest/gtest.h>

#include "support/host_builders.hpp"

namespace vellicast::hosts {
namespace {

using connection_store::AppleResolution;
using connection_store::AppleSessionPreference;
using connection_store::ConnectionProfile;
using connection_store::DateTime;
using connection_store::Protocol;
using connection_store::RdpResolution;
using connection_store::RdpScale;
using vellicast::testing::saved_host;

// A fixed "now" handed to EditorView::of(), so the relative times come out the same whenever the
// test runs.
const DateTime kNow = DateTime::from_unix(1'700'000'000);

TEST(EditorView, ShowsTheProfile) {
    auto profile = saved_host(1, "Studio", "fe80::1%4", 5901, Protocol::Rdp);
    profile.username = "ann";
    // Only the reference is set, with no password stored anywhere: password_saved follows from the
    // reference being present.
    profile.credential_ref = connection_store::CredentialRef::for_bookmark(profile.id);
    // The last four of the 64 digits, positions 60 to 63, are replaced. The shown text is
    // therefore fifteen groups of AAAA and a final 09FE, which also shows the upper-casing.
    profile.certificate_fingerprint = std::string(64, 'a').replace(60, 4, "09fe");
    profile.vnc.apple.session = AppleSessionPreference::ShareConsoleWithoutAsking;
    profile.vnc.apple.resolution = AppleResolution::fixed(1920, 1080);
    // A resolution that follows the window has no size of its own, so the width text below is
    // expected to be empty rather than "0".
    profile.rdp.resolution = RdpResolution{RdpResolution::Window, 0, 0};
    profile.rdp.color_depth = connection_store::RdpColorDepth::Bits16;
    profile.rdp.sound = connection_store::RdpSound::Off;
    profile.rdp.program = connection_store::RdpProgram{"notepad.exe", "C:\\"};
    // 7200 seconds before kNow reads as 2 hours, and the 60 seconds on the next line as 1 minute.
    profile.created_at = DateTime::from_unix(kNow.unix_seconds() - 7200);
    profile.last_connected_at = DateTime::from_unix(kNow.unix_seconds() - 60);

    const EditorView view = EditorView::of(profile, kNow);
    EXPECT_EQ(view.name, "Studio");
    EXPECT_EQ(view.host, "fe80::1%4");
    EXPECT_EQ(view.port, "5901");
    EXPECT_EQ(view.account, "ann");
    EXPECT_EQ(view.protocol, 1);
    EXPECT_TRUE(view.password_saved);
    // The drop-downs are given as list positions. These numbers must agree with the ones
    // Change::index() accepts, or the editor would show one entry and store another.
    EXPECT_EQ(view.apple_session, 3u);
    EXPECT_EQ(view.apple_resolution, 2u);
    EXPECT_EQ(view.apple_width, "1920");
    EXPECT_EQ(view.apple_height, "1080");
    EXPECT_EQ(view.rdp_resolution, 1u);
    EXPECT_EQ(view.rdp_width, "");
    EXPECT_EQ(view.colors, 2u);
    EXPECT_EQ(view.sound, 1u);
    EXPECT_EQ(view.program, "notepad.exe");
    EXPECT_EQ(view.folder, "C:\\");
    EXPECT_EQ(view.certificate,
              "AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA 09FE");
    EXPECT_EQ(view.last_connected, (RelativeTime{"", 1, RelativeTime::Minutes}));
    EXPECT_EQ(view.saved, (RelativeTime{"", 2, RelativeTime::Hours}));
    // The defaults of a new profile.
    const EditorView fresh = EditorView::of(saved_host(2, "", "", 5900), kNow);
    EXPECT_EQ(fresh.account, "");
    EXPECT_FALSE(fresh.password_saved);
    EXPECT_EQ(fresh.certificate, "");
    EXPECT_EQ(fresh.last_connected.kind, RelativeTime::Never);
    EXPECT_TRUE(fresh.shared);
    EXPECT_TRUE(fresh.clipboard);
    EXPECT_TRUE(fresh.reconnect);
    EXPECT_EQ(fresh.scale, 0u);
}

// Index 0 stands for no chosen percentage, and the listed ones start at 1 with 100. Halfway values
// go to the lower entry: 225 lies between 200 and 250 and gives index 5, while 226 gives 6. Below
// 100 the first percentage is shown and above 300 the last, up to the largest 16-bit value.
TEST(EditorView, ScaleShowsTheNearestListedPercentage) {
    const struct {
        std::uint16_t percent;
        std::uint32_t index;
    } cases[] = {{1, 1},   {100, 1}, {112, 1}, {113, 2}, {125, 2}, {212, 5},  {225, 5},
                 {226, 6}, {275, 6}, {276, 7}, {300, 7}, {500, 7}, {65535, 7}};
    for (const auto& c : cases) {
        auto profile = saved_host(1, "a", "b", 1);
        profile.rdp.scale = RdpScale::percent_of(c.percent);
        EXPECT_EQ(EditorView::of(profile, kNow).scale, c.index) << c.percent;
    }
}

TEST(Change, IndexesWithinTheirLists) {
    const struct {
        Change::Kind kind;
        // Also the length of the list, since the valid indexes run from 0 to one below it.
        std::uint32_t first_bad;
    } lists[] = {{Change::AppleSession, 4},  {Change::AppleResolution, 3},
                 {Change::RdpResolution, 3}, {Change::Scale, 8},
                 {Change::Colors, 4},        {Change::Sound, 2}};
    for (const auto& l : lists) {
        auto profile = saved_host(1, "a", "b", 1);
        for (std::uint32_t i = 0; i < l.first_bad; ++i) {
            EXPECT_TRUE(Change::index(l.kind, i).apply(profile)) << int{l.kind} << " " << i;
        }
        // Copied after the valid edits, so the comparison below shows that a refused index leaves
        // the last accepted state untouched.
        const ConnectionProfile before = profile;
        EXPECT_FALSE(Change::index(l.kind, l.first_bad).apply(profile)) << int{l.kind};
        EXPECT_FALSE(Change::index(l.kind, 0xFFFFFFFF).apply(profile)) << int{l.kind};
        EXPECT_EQ(profile, before) << int{l.kind};
    }
}

TEST(Change, WhatEachEditSets) {
    auto profile = saved_host(1, "a", "b", 1);
    ASSERT_TRUE(Change::index(Change::AppleSession, 1).apply(profile));
    EXPECT_EQ(profile.vnc.apple.session, AppleSessionPreference::VirtualDisplay);
    ASSERT_TRUE(Change::index(Change::AppleSession, 2).apply(profile));
    EXPECT_EQ(profile.vnc.apple.session, AppleSessionPreference::ShareConsoleAsking);
    // Index 6 is 250 percent, matching what EditorView shows for 226 to 275. Index 0 below goes
    // back to the default scale without a percentage.
    ASSERT_TRUE(Change::index(Change::Scale, 6).apply(profile));
    EXPECT_EQ(profile.rdp.scale, RdpScale::percent_of(250));
    ASSERT_TRUE(Change::index(Change::Scale, 0).apply(profile));
    EXPECT_EQ(profile.rdp.scale, RdpScale{});
    ASSERT_TRUE(Change::index(Change::Colors, 3).apply(profile));
    EXPECT_EQ(profile.rdp.color_depth, connection_store::RdpColorDepth::Bits15);
    ASSERT_TRUE(Change::index(Change::Sound, 1).apply(profile));
    EXPECT_EQ(profile.rdp.sound, connection_store::RdpSound::Off);
    profile.certificate_fingerprint = std::string(64, 'b');
    // This kind needs no index or switch value: applying it clears the pinned fingerprint.
    ASSERT_TRUE(Change{Change::ForgetCertificate}.apply(profile));
    EXPECT_FALSE(profile.certificate_fingerprint);

    // Every switch key reaches its own field, on and off.
    const struct {
        const char* key;
        bool ConnectionProfile::*top;
        bool connection_store::RdpExperience::*experience;
    } switches[] = {
        {"view-only", &ConnectionProfile::view_only, nullptr},
        {"clipboard", &ConnectionProfile::clipboard, nullptr},
        {"reconnect", &ConnectionProfile::automatic_reconnect, nullptr},
        {"wallpaper", nullptr, &connection_store::RdpExperience::wallpaper},
        {"font-smoothing", nullptr, &connection_store::RdpExperience::font_smoothing},
        {"visual-styles", nullptr, &connection_store::RdpExperience::visual_styles},
        {"composition", nullptr, &connection_store::RdpExperience::desktop_composition},
        {"window-drag", nullptr, &connection_store::RdpExperience::window_drag},
        {"animations", nullptr, &connection_store::RdpExperience::animations},
    };
    // Both values are tried, because a change that ignored its argument would pass with one of
    // them.
    for (bool on : {true, false}) {
        for (const auto& s : switches) {
            auto change = Change::for_switch(s.key, on);
            ASSERT_TRUE(change) << s.key;
            ConnectionProfile p = saved_host(1, "a", "b", 1);
            // The switches start at the opposite of the value to be set, and the expected profile
            // has just one of them flipped. A key that writes the wrong field, or a second one,
            // makes the whole-profile comparison fail.
            p.view_only = p.clipboard = p.automatic_reconnect = !on;
            p.rdp.experience = {!on, !on, !on, !on, !on, !on};
            ASSERT_TRUE(change->apply(p));
            ConnectionProfile expected = saved_host(1, "a", "b", 1);
            expected.view_only = expected.clipboard = expected.automatic_reconnect = !on;
            expected.rdp.experience = {!on, !on, !on, !on, !on, !on};
            if (s.top) expected.*(s.top) = on;
            if (s.experience) expected.rdp.experience.*(s.experience) = on;
            EXPECT_EQ(p, expected) << s.key << " " << on;
        }
        // These two fields live under vnc, which neither pointer type in the table can reach, so
        // they are checked separately.
        auto shared = Change::for_switch("shared", on);
        ASSERT_TRUE(shared);
        ASSERT_TRUE(shared->apply(profile));
        EXPECT_EQ(profile.vnc.shared, on);
        ASSERT_TRUE(Change::for_switch("high-performance", on)->apply(profile));
        EXPECT_EQ(profile.vnc.apple.high_performance, on);
    }
    // An unknown key yields no change at all. Keys are matched with their case, and the empty key
    // is unknown too.
    EXPECT_FALSE(Change::for_switch("session", true));
    EXPECT_FALSE(Change::for_switch("View-Only", true));
    EXPECT_FALSE(Change::for_switch("", true));
}

TEST(Change, FixedResolutionKeepsATypedSize) {
    auto profile = saved_host(1, "a", "b", 1);
    // The profile had no fixed size yet, so choosing "fixed" fills in 2560 by 1600. When the
    // resolution is already fixed, choosing it again keeps the size, as the 1024 by 768 below
    // shows.
    ASSERT_TRUE(Change::index(Change::AppleResolution, 2).apply(profile));
    EXPECT_EQ(profile.vnc.apple.resolution, AppleResolution::fixed(2560, 1600));
    profile.vnc.apple.resolution = AppleResolution::fixed(1024, 768);
    ASSERT_TRUE(Change::index(Change::AppleResolution, 2).apply(profile));
    EXPECT_EQ(profile.vnc.apple.resolution, AppleResolution::fixed(1024, 768));
    // Leaving "fixed" drops the size to 0 by 0. Coming back therefore gives 2560 by 1600 again,
    // not the earlier 1024 by 768.
    ASSERT_TRUE(Change::index(Change::AppleResolution, 1).apply(profile));
    EXPECT_EQ(profile.vnc.apple.resolution, (AppleResolution{AppleResolution::Window, 0, 0}));
    ASSERT_TRUE(Change::index(Change::AppleResolution, 2).apply(profile));
    EXPECT_EQ(profile.vnc.apple.resolution, AppleResolution::fixed(2560, 1600));

    // The same rule for RDP, with a starting size of 1280 by 800.
    ASSERT_TRUE(Change::index(Change::RdpResolution, 2).apply(profile));
    EXPECT_EQ(profile.rdp.resolution, RdpResolution::fixed(1280, 800));
    profile.rdp.resolution = RdpResolution::fixed(1600, 900);
    ASSERT_TRUE(Change::index(Change::RdpResolution, 2).apply(profile));
    EXPECT_EQ(profile.rdp.resolution, RdpResolution::fixed(1600, 900));
    ASSERT_TRUE(Change::index(Change::RdpResolution, 0).apply(profile));
    EXPECT_EQ(profile.rdp.resolution, RdpResolution{});
}

// The blanks and the tab are there on purpose: each accepted case also shows that name and host
// are trimmed and that an account of blanks becomes no username. The size texts stay empty unless
// a test sets them.
TypedHost typed(std::string port, Protocol protocol = Protocol::Vnc) {
    TypedHost t;
    t.name = "  Studio ";
    t.host = " mac.local\t";
    t.port = std::move(port);
    t.account = "  ";
    t.protocol = protocol;
    return t;
}

// Outer blanks and one leading plus sign are accepted, while a blank inside the number is not. The
// limits are 1 and 65535, so 0 and 65536 are the nearest refused values.
TEST(TypedHost, PortTexts) {
    const struct {
        std::string port;
        std::optional<std::uint16_t> accepted;
    } cases[] = {{" 5901 ", 5901}, {"+5901", 5901}, {"1", 1},     {"65535", 65535},
                 {"0", {}},        {"65536", {}},   {"59o1", {}}, {"", {}},
                 {"+", {}},        {"-1", {}},      {"-", {}},    {"5 901", {}}};
    for (const auto& c : cases) {
        auto profile = saved_host(1, "Old", "old", 22);
        const ConnectionProfile before = profile;
        const auto error = typed(c.port).apply(profile);
        if (c.accepted) {
            EXPECT_EQ(error, std::nullopt) << c.port;
            EXPECT_EQ(profile.port, *c.accepted);
            EXPECT_EQ(profile.name, "Studio");
            EXPECT_EQ(profile.host, "mac.local");
            EXPECT_EQ(profile.username, std::nullopt);
        } else {
            EXPECT_EQ(error, std::string(kPortRule)) << c.port;
            // A refused port leaves the whole profile as it was, the name and host included, so
            // the port has to be checked before anything is written. A refused size behaves
            // differently, as the next test shows.
            EXPECT_EQ(profile, before) << c.port;
        }
    }
}

TEST(TypedHost, FixedSizesAreCheckedForTheTypedProtocolAndWhereShown) {
    // Both limits, 200 and 8192, are allowed, and their neighbours 199 and 8193 are refused. 99999
    // does not even fit the 16-bit field, so it must be refused rather than cut down to a smaller
    // number.
    const struct {
        std::string width, height;
        std::uint16_t w, h;  // 0: refused
    } sizes[] = {{"200", "8192", 200, 8192}, {" +1024 ", "768", 1024, 768},
                 {"199", "800", 0, 0},       {"800", "8193", 0, 0},
                 {"", "800", 0, 0},          {"8x0", "800", 0, 0},
                 {"800", "99999", 0, 0}};
    // None of the accepted sizes is 1000 by 1000, so finding this value afterwards means that
    // nothing was written.
    const auto kept = AppleResolution::fixed(1000, 1000);
    const auto kept_rdp = RdpResolution::fixed(1000, 1000);
    for (const auto& s : sizes) {
        for (Protocol protocol : {Protocol::Vnc, Protocol::Rdp}) {
            auto profile = saved_host(1, "Old", "old", 22);
            profile.vnc.apple.resolution = kept;
            // With high performance off the Apple size would not be checked, and the refused VNC
            // cases would pass without an error.
            profile.vnc.apple.high_performance = true;
            profile.rdp.resolution = kept_rdp;
            TypedHost t = typed("5900", protocol);
            // The other protocol's texts are never looked at.
            const bool vnc = protocol == Protocol::Vnc;
            // "junk" would bring up the size rule if it were read, so an accepted case proves that
            // the other protocol's texts were ignored.
            t.apple_width = vnc ? s.width : "junk";
            t.apple_height = vnc ? s.height : "junk";
            t.rdp_width = vnc ? "junk" : s.width;
            t.rdp_height = vnc ? "junk" : s.height;
            const auto error = t.apply(profile);
            const bool ok = s.w != 0;
            EXPECT_EQ(error, ok ? std::nullopt : std::optional<std::string>(kSizeRule))
                << s.width << "x" << s.height;
            EXPECT_EQ(profile.vnc.apple.resolution,
                      ok && vnc ? AppleResolution::fixed(s.w, s.h) : kept);
            EXPECT_EQ(profile.rdp.resolution,
                      ok && !vnc ? RdpResolution::fixed(s.w, s.h) : kept_rdp);
            // What comes before the sizes has been moved in either way.
            EXPECT_EQ(profile.name, "Studio");
            EXPECT_EQ(profile.protocol, protocol);
        }
    }
    // Sizes of a resolution that is not fixed are not read.
    auto profile = saved_host(1, "Old", "old", 22);
    TypedHost t = typed("5900");
    // Far below the limit and with no height beside it, yet accepted, because this profile's
    // resolution is not fixed.
    t.apple_width = "1";
    EXPECT_EQ(t.apply(profile), std::nullopt);
    // High performance off hides the Apple size: it is not checked, a
    // usable size is taken, anything else keeps the profile's size.
    profile.vnc.apple.resolution = kept;
    profile.vnc.apple.high_performance = false;
    EXPECT_EQ(t.apply(profile), std::nullopt);
    EXPECT_EQ(profile.vnc.apple.resolution, kept);
    t.apple_width = "800";
    t.apple_height = "600";
    EXPECT_EQ(t.apply(profile), std::nullopt);
    EXPECT_EQ(profile.vnc.apple.resolution, AppleResolution::fixed(800, 600));
}

TEST(TypedHost, ProgramOnlyForRdp) {
    auto profile = saved_host(1, "Old", "old", 22);
    TypedHost t = typed("3389", Protocol::Rdp);
    t.program = "  cmd.exe ";
    t.folder = " C:\\Work ";
    t.account = " DOMAIN\\ann ";
    ASSERT_EQ(t.apply(profile), std::nullopt);
    EXPECT_EQ(profile.rdp.program, (connection_store::RdpProgram{"cmd.exe", "C:\\Work"}));
    // Only the outer blanks go. The domain and its backslash stay part of the username.
    EXPECT_EQ(profile.username, "DOMAIN\\ann");
    // Blanks only remove the program, and its folder with it.
    t.program = " \t ";
    ASSERT_EQ(t.apply(profile), std::nullopt);
    EXPECT_EQ(profile.rdp.program, std::nullopt);
    // VNC leaves the program alone.
    profile.rdp.program = connection_store::RdpProgram{"keep", ""};
    TypedHost vnc = typed("5900");
    ASSERT_EQ(vnc.apply(profile), std::nullopt);
    EXPECT_EQ(profile.rdp.program, (connection_store::RdpProgram{"keep", ""}));
}

// The stored profile carries values the editor does not own, and the edited one lacks them.
// Copying the edited profile over whole would lose the fingerprint, the credential reference, the
// last connection time and the encodings.
TEST(TakeEditorFields, LeavesWhatOthersWrite) {
    auto stored = saved_host(1, "Old", "old", 22, Protocol::Rdp);
    stored.certificate_fingerprint = std::string(64, 'c');
    stored.credential_ref = connection_store::CredentialRef::for_bookmark(stored.id);
    stored.last_connected_at = DateTime::from_unix(1'650'000'000);
    stored.vnc.preferred_encodings = {connection_store::EncodingPreference::Zrle};
    auto edited = saved_host(1, "New", "new", 5900, Protocol::Vnc);
    edited.username = "bob";
    edited.view_only = true;
    edited.vnc.shared = false;
    edited.vnc.apple.high_performance = true;
    edited.rdp.sound = connection_store::RdpSound::Off;

    auto merged = stored;
    take_editor_fields(edited, merged);
    // Built the other way round: start from the edited profile and put back the four stored
    // values. Comparing whole profiles also catches an edited field that was forgotten in the
    // merge.
    auto expected = edited;
    expected.certificate_fingerprint = stored.certificate_fingerprint;
    expected.credential_ref = stored.credential_ref;
    expected.last_connected_at = stored.last_connected_at;
    expected.vnc.preferred_encodings = stored.vnc.preferred_encodings;
    EXPECT_EQ(merged, expected);
}

TEST(CertificateText, GroupsOfFourUpperCase) {
    EXPECT_EQ(certificate_text(""), "");
    // Six digits leave a short last group. Eight, on the next line, end exactly on a group and get
    // no trailing space.
    EXPECT_EQ(certificate_text("abcdef"), "ABCD EF");
    EXPECT_EQ(certificate_text("0a1b2c3d"), "0A1B 2C3D");
    // Text outside ASCII comes back unchanged: its bytes are neither upper-cased nor split.
    EXPECT_EQ(certificate_text("é"), "é");
}

}  // namespace
}  // namespace vellicast::hosts
