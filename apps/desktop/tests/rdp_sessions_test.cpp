// RDP tabs: what a saved host's session is configured with, the certificate
// the user confirms and the one remembered (and the consent to standard RDP
// security), the keyboard choice and the desktop size that follows the
// window.

#include "logging/capture.hpp"
#include "logging/log.hpp"

#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "app/profile_jobs.hpp"
#include "app/rdp_audio.hpp"
#include "app/tabs.hpp"
#include "app/window_area.hpp"
#include "media_linux/pcm_output.hpp"
#include "support/app_fixture.hpp"

namespace vellicast::app {
namespace {

using connection_store::ConnectionProfile;
using connection_store::DateTime;
using connection_store::Protocol;
using rdp_engine::session::RdpCommand;
using rdp_engine::session::RdpSnapshot;
using session_core::session::SessionState;
using vellicast_ui::codes::Tone;
namespace rdp_command = rdp_engine::session::rdp_command;

// Adds to the app fixture a saved RDP host with recognisable options and a wait for the profile
// jobs. The tests play the engine's side through rdp_engine_: they read the config a session was
// started with, publish snapshots as the engine would, and take the commands that the tabs sent.
// What a tab shows is read back through row().
class RdpSessions : public vellicast::testing::AppFixture {
  protected:
    // save_host has already written the profile when the options are set, so it is saved a second
    // time. connect_profile gets only the id and loads the rest from the store; without the second
    // save the session would start with the options of the first.
    ConnectionProfile rdp_host(std::optional<std::string> password = std::nullopt) {
        auto saved = save_host("win.example:3390", std::move(password), Protocol::Rdp);
        saved.username = "CORP\\ann";
        // Set so that the first test can show that it does not carry over: the config of an RDP
        // session still has view_only false.
        saved.view_only = true;
        saved.rdp.resolution = {connection_store::RdpResolution::Window, 0, 0};
        saved.rdp.color_depth = connection_store::RdpColorDepth::Bits16;
        saved.rdp.experience.wallpaper = false;
        saved.rdp.program = connection_store::RdpProgram{"notepad", "C:\\\\"};
        EXPECT_TRUE(stores_->bookmarks().save(saved, DateTime::now_utc()));
        return saved;
    }
    // Waits until no profile job is running or queued. A check that something was not written
    // proves nothing before this returns, because the write could still be on its way.
    bool jobs_done() {
        return until([&] { return app_->keepers().profile_jobs()->busy() == 0; });
    }
};

TEST_F(RdpSessions, ASavedHostStartsWithItsOptionsAndTheWindowsSize) {
    QQuickWindow window;
    // The odd width tells a desktop rounded down to an even width (1001 becomes 1000) from one
    // passed on as it is. The height is 734 - 34 = 700, even already.
    window.resize(1001, 734);  // an area of 1001 x 700 below the title bar
    AppParts parts;
    parts.window = &window;
    make_app(true, std::move(parts));
    const auto saved = rdp_host("pw");
    app_->sessions().connect_profile(saved.id.text());
    // A saved host is loaded before its session starts, so the session is waited for rather than
    // expected on return from connect_profile.
    ASSERT_TRUE(until([&] { return rdp_engine_.count() == 1; }));
    const auto& config = rdp_engine_.session(0)->config();
    EXPECT_EQ(config.host, "win.example:3390");
    EXPECT_EQ(config.desktop_width, 1000) << "the width made even";
    EXPECT_EQ(config.desktop_height, 700);
    EXPECT_EQ(config.desktop_scale, 100);
    EXPECT_EQ(config.color_depth, 16u);
    EXPECT_FALSE(config.wallpaper);
    ASSERT_TRUE(config.program);
    EXPECT_EQ(config.program->command, "notepad");
    ASSERT_TRUE(config.account);
    // The saved user name "CORP\ann" is split at the backslash: the part before it is the domain,
    // the part after it the user.
    EXPECT_EQ(config.account->user, "ann");
    EXPECT_EQ(config.account->domain, "CORP");
    EXPECT_EQ(config.account->password.view(), "pw");
    EXPECT_TRUE(config.ask_for_account);
    EXPECT_FALSE(config.view_only) << "an RDP saved host does not start view only";
    EXPECT_FALSE(config.remembered_fingerprint);
    const auto r = row(0);
    EXPECT_FALSE(r.is_mac);
    EXPECT_TRUE(r.keyboard_offered);
    // The index before any choice is made; index 0 is the one that selects the local keyboard
    // mode.
    EXPECT_EQ(r.keyboard_index, 1);
    EXPECT_FALSE(app_->tabs().tab_at(0)->follow_window)
        << "sized by the window once; only autofit follows";
}

TEST_F(RdpSessions, TheConfirmedCertificateOfTheFirstConnectionIsRemembered) {
    make_app();
    const auto saved = rdp_host();
    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
    auto session = rdp_engine_.last();
    rdp_engine::session::Fingerprint presented{};
    // Only the first and the last byte are set, so that both ends of the displayed text can be
    // told from the zeros between them.
    presented[0] = 0xab;
    presented[31] = 0x01;
    // No fingerprint is remembered: the engine asks about the certificate.
    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::AwaitingTrustDecision;
        // The first member is the remembered fingerprint and the second the presented one. With
        // nothing remembered, the row's known_fingerprint stays empty.
        s.details.certificate_prompt =
            rdp_engine::session::CertificatePrompt{std::nullopt, presented};
    });
    ASSERT_TRUE(until([&] { return row(0).prompt == 4; }));
    EXPECT_TRUE(row(0).known_fingerprint.isEmpty());
    const std::string text = row(0).new_fingerprint.toStdString();
    // 32 bytes give 64 hex digits in 16 groups of four, with 15 spaces between them: 64 + 15 = 79.
    // The last group starts at 75 and holds bytes 30 and 31, hence "0001".
    EXPECT_EQ(text.size(), 79u);
    EXPECT_EQ(text.substr(0, 10), "AB00 0000 ");
    EXPECT_EQ(text.substr(75), "0001");
    EXPECT_EQ(row(0).status, 7);
    EXPECT_EQ(row(0).tone, static_cast<int>(Tone::Waiting));

    app_->tabs().answer_certificate(0, true);
    // Taking the commands also empties the queue, so a later take shows only what was sent since.
    auto commands = session->take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<rdp_command::AnswerTrust>(commands.front()).accept, true);
    EXPECT_EQ(row(0).prompt, 0) << "answered: hidden while the engine still asks";
    ASSERT_TRUE(jobs_done());
    EXPECT_FALSE(load_host(saved.id).certificate_fingerprint) << "nothing before Connected";

    // The keeper acts on this snapshot: Connected together with the fingerprint the connection was
    // made with. The user's answer alone stored nothing.
    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.details.certificate_prompt.reset();
        s.details.presented_fingerprint = presented;
    });
    ASSERT_TRUE(until([&] { return load_host(saved.id).certificate_fingerprint.has_value(); }));
    // The stored form is lower case without spaces, unlike the grouped upper case text on the
    // card, so the first two bytes are "ab00".
    EXPECT_EQ(load_host(saved.id).certificate_fingerprint->substr(0, 4), "ab00");
    // A reconnect to another certificate is the engine's question, not a
    // silent rewrite: the keeper acts once per tab.
    rdp_engine::session::Fingerprint other{};
    // A first byte that differs from the stored 0xab, so that an overwritten fingerprint would
    // show as "cd00" below.
    other[0] = 0xcd;
    session->publish([](RdpSnapshot& s) { s.state = SessionState::Reconnecting; });
    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.details.presented_fingerprint = other;
    });
    ASSERT_TRUE(until([&] { return row(0).status == 0; }));
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(load_host(saved.id).certificate_fingerprint->substr(0, 4), "ab00");
    // The remembered fingerprint starts the next session.
    app_->sessions().connect_profile(saved.id.text());
    // The first tab is still open. Being connected, it does not stand in the way of a second
    // session to the same host.
    ASSERT_TRUE(until([&] { return rdp_engine_.count() == 2; }));
    // Compares all 32 bytes, so the stored text must convert back to exactly the fingerprint that
    // was presented.
    EXPECT_EQ(rdp_engine_.session(1)->config().remembered_fingerprint, presented);
}

// A host that wants standard RDP security is asked about on the certificate
// card, without fingerprints. A saved host remembers the consent once a
// connection over it stood, as it remembers a certificate; a typed address
// asks every time.
TEST_F(RdpSessions, StandardSecurityAgreedToIsRememberedForASavedHostOnly) {
    make_app();
    const auto saved = rdp_host();
    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
    auto session = rdp_engine_.last();
    EXPECT_FALSE(session->config().standard_security_accepted);
    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::AwaitingTrustDecision;
        // No certificate prompt is published with it: this flag alone has to bring up the card.
        s.details.unprotected_prompt = true;
    });
    ASSERT_TRUE(until([&] { return row(0).prompt == 4; }));
    // The card has the same prompt number as for a certificate; this field is what tells the two
    // questions apart.
    EXPECT_TRUE(row(0).unprotected_connection);
    EXPECT_TRUE(row(0).known_fingerprint.isEmpty());
    EXPECT_TRUE(row(0).new_fingerprint.isEmpty());
    EXPECT_EQ(row(0).tone, static_cast<int>(Tone::Waiting));
    app_->tabs().answer_certificate(0, true);
    auto commands = session->take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::get<rdp_command::AnswerTrust>(commands.front()).accept);
    EXPECT_EQ(row(0).prompt, 0);
    ASSERT_TRUE(jobs_done());
    EXPECT_FALSE(load_host(saved.id).standard_security_accepted) << "nothing before Connected";

    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.details.unprotected_prompt = false;
        // The security level says that the connection really runs over standard RDP security. It
        // comes with Connected, and only then is the consent written to the saved host.
        s.security = session_core::session::ConnectionSecurity::RdpPlain;
    });
    ASSERT_TRUE(until([&] { return load_host(saved.id).standard_security_accepted; }));
    EXPECT_FALSE(row(0).unprotected_connection);
    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return rdp_engine_.count() == 2; }));
    EXPECT_TRUE(rdp_engine_.session(1)->config().standard_security_accepted);

    // A typed address has nowhere to keep it.
    app_->sessions().connect_ad_hoc("plain.example:3389", std::nullopt, Protocol::Rdp);
    ASSERT_TRUE(until([&] { return rdp_engine_.count() == 3; }));
    auto typed = rdp_engine_.session(2);
    EXPECT_FALSE(typed->config().standard_security_accepted);
    typed->publish([](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.security = session_core::session::ConnectionSecurity::RdpPlain;
    });
    // Lets any write caused by the connection finish first, so that the next session would pick up
    // a consent that had been kept by mistake.
    ASSERT_TRUE(jobs_done());
    app_->sessions().connect_ad_hoc("plain.example:3389", std::nullopt, Protocol::Rdp);
    ASSERT_TRUE(until([&] { return rdp_engine_.count() == 4; }));
    EXPECT_FALSE(rdp_engine_.session(3)->config().standard_security_accepted);
}

// The host's sound plays through the default audio device (SDL's dummy
// driver here) unless the saved host turns it off or RFB_NO_AUDIO is set,
// whatever its value.
TEST_F(RdpSessions, SoundIsAttachedUnlessTheHostOrTheEnvironmentTurnsItOff) {
    const char* no_audio = nullptr;
    AppParts parts;
    // no_audio is captured by reference: each case changes what the app already built sees when it
    // starts its next session. A null pointer means unset, while "" is set but empty. Other
    // variables read as unset.
    parts.environment = [&](const char* name) -> const char* {
        return std::string_view(name) == "RFB_NO_AUDIO" ? no_audio : nullptr;
    };
    make_app(true, std::move(parts));
    auto muted = rdp_host();
    muted.rdp.sound = connection_store::RdpSound::Off;
    ASSERT_TRUE(stores_->bookmarks().save(muted, DateTime::now_utc()));

    struct Case {
        const char* name;
        const char* environment;
        bool saved_muted;
        bool audio;
    };
    const Case cases[] = {{"local sound", nullptr, false, true},
                          {"sound off", nullptr, true, false},
                          {"RFB_NO_AUDIO=1", "1", false, false},
                          {"RFB_NO_AUDIO empty", "", false, false}};
    // Counts the sessions so far, which is also the index of the next one. It goes into the typed
    // addresses too (host0, host2, host3), so no case meets the rule against a second tab to an
    // address that is still connecting.
    std::size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        no_audio = c.environment;
        if (c.saved_muted) {
            app_->sessions().connect_profile(muted.id.text());
        } else {
            app_->sessions().connect_ad_hoc("host" + std::to_string(started) + ".example:3389",
                                            std::nullopt, Protocol::Rdp);
        }
        ASSERT_TRUE(until([&] { return rdp_engine_.count() == started + 1; }));
        EXPECT_EQ(rdp_engine_.session(started)->config().audio_output != nullptr, c.audio);
        ++started;
    }

    // The output the engine opens for a format plays what it is given.
    const auto factory = rdp_engine_.session(0)->config().audio_output;
    // Session 0 belongs to the "local sound" case, the one case that was given an audio factory.
    ASSERT_TRUE(factory);
    auto output = factory->open(48000, 2);
    ASSERT_TRUE(output);
    // 48000 / 5 = 9600 frames, times 2 channels = 19200 interleaved samples.
    const std::vector<std::int16_t> wave(48000 / 5 * 2, 1000);  // 200 ms
    output->set_volume(0.5f, 0.25f);
    output->play(wave);
    // The cast reaches the device behind the engine's interface and holds only while the factory
    // returns RdpOutput. The counters are read straight after play, while sound is still waiting
    // to be heard.
    const auto counters = static_cast<RdpOutput&>(*output).pcm().counters();
    EXPECT_GT(counters.buffered, 0u);
    // A format no device takes gives none.
    EXPECT_FALSE(factory->open(0, 2));
    output.reset();
    EXPECT_TRUE(factory->open(22050, 1));
}

TEST_F(RdpSessions, KeyboardChoiceAndTheSettledAreaReachTheSession) {
    make_app();
    app_->sessions().connect_ad_hoc("win.example:3389", std::nullopt, Protocol::Rdp);
    // The RDP tab has index 0 and the VNC tab index 1; the calls below address them by these.
    app_->sessions().connect_ad_hoc("mac.example:5900", std::nullopt, Protocol::Vnc);
    ASSERT_EQ(app_->tabs().tab_count(), 2u);
    auto rdp = rdp_engine_.last();
    EXPECT_FALSE(rdp->config().account) << "no account: the engine asks for one";
    app_->tabs().set_keyboard(0, 0);
    auto commands = rdp->take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<rdp_command::SetKeyboard>(commands.front()).mode,
              rdp_engine::KeyboardMode::Local);
    EXPECT_EQ(row(0).keyboard_index, 0);
    app_->tabs().set_keyboard(1, 0);
    EXPECT_EQ(app_->tabs().tab_at(1)->keyboard, 1) << "a VNC tab keeps its keyboard";
    app_->tabs().set_keyboard(0, 2);
    // The choices are 0 and 1. Index 2 is dropped without a command, and the earlier one was
    // already taken, so the queue is empty.
    EXPECT_TRUE(rdp->take_engine_commands().empty()) << "outside the range";

    // The autofit desktop follows the window: the settled size goes once.
    ASSERT_TRUE(app_->tabs().tab_at(0)->follow_window);
    EXPECT_FALSE(app_->tabs().tab_at(1)->follow_window);
    // The VNC tab was opened last and is the selected one, yet the RDP tab behind it gets the new
    // size. The second call repeats the same area and must add no command.
    app_->area().settle_area(QSize(1601, 900), 150);
    app_->area().settle_area(QSize(1601, 900), 150);
    commands = rdp->take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto size = std::get<rdp_command::DesktopSize>(commands.front());
    // The settled width is made even as at the start: 1601 becomes 1600, and 900 stays.
    EXPECT_EQ(size.width, 1600u);
    EXPECT_EQ(size.height, 900u);
    // The VNC session gets no command from the same change of area, as its tab does not follow the
    // window.
    EXPECT_TRUE(engine_.last()->take_engine_commands().empty());
}

}  // namespace
}  // namespace vellicast::app
