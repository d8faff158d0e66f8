// Opening sessions: every kind of target against a scripted host, what each
// is configured with, the rule for a second tab, the stored session choice,
// passwords saved only once the host took them, and the saved host's
// changes that must not undo each other.

#include "logging/capture.hpp"
#include "logging/log.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/profile_jobs.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/watcher.hpp"
#include "hosts/host_list.hpp"
#include "support/app_fixture.hpp"
#include "support/host_builders.hpp"
#include "support/vnc_host.hpp"

namespace vellicast::app {
namespace {

using connection_store::ConnectionProfile;
using connection_store::DateTime;
using connection_store::Protocol;
using session_core::session::CredentialKind;
using session_core::session::CredentialRequest;
using session_core::session::SessionState;
using vellicast::testing::VncHost;
using vellicast_ui::codes::Tone;
using vnc_engine::session::SessionChoice;
using vnc_engine::session::VncSnapshot;
namespace command = session_core::session::command;
namespace vnc_command = vnc_engine::session::vnc_command;

// The log target of the app's own messages; the lookups in the captured log compare it exactly.
constexpr std::string_view kTarget = "vellicast::app";

// Tests that call make_app(false) talk to a VncHost, a scripted server on this machine, through
// the real engine. The others use the fake engines engine_ and rdp_engine_: they publish snapshots
// themselves and read the commands the app sent. Both look at the result in the tab's row, in the
// stores and in the captured log.
class Sessions : public vellicast::testing::AppFixture {
  protected:
    // Looks at the status and the tone in the same poll, since status 0 by itself is not taken as
    // proof of a connection.
    bool connected(std::size_t index = 0) {
        return until([&] {
            return row(index).status == 0 && row(index).tone == static_cast<int>(Tone::Connected);
        });
    }
    // Prompt 1 is the sign-in card. The other numbers used below are 2 for the session choice, 3
    // for a failure and 0 for no card.
    bool prompting(std::size_t index = 0) {
        return until([&] { return row(index).prompt == 1; });
    }
    // The recent sessions as written to recent.json.
    std::vector<connection_store::RecentSession> recents() {
        return stores_->recent().load().sessions.entries;
    }
    // Saved hosts are changed by jobs in the background. Call this before checking that a change
    // was not made, and before removing something that a late job could write again.
    bool jobs_done() {
        return until([&] { return app_->keepers().profile_jobs()->busy() == 0; });
    }
    // Closes the first tab until none is left, which relies on close_tab taking the tab out before
    // it returns. The sessions behind the tabs may end later, so tests with a VncHost also wait
    // for running() to reach 0.
    void close_all() {
        while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
    }
    // Compares only the beginning of the message, because some messages go on with the text of an
    // error.
    bool logged(logging::Level level, std::string_view prefix) const {
        for (const auto& e : capture_.events()) {
            if (e.level == level && e.target == kTarget && e.message.starts_with(prefix))
                return true;
        }
        return false;
    }
    // Has to let Info through: the test of the discovered hosts looks for a message of that level.
    logging::testing::Capture capture_{"info"};
};

// ---------------------------------------------------------------- every target

TEST_F(Sessions, EveryKindOfTargetOpensATabThatFollowsItsSession) {
    // Lives in the test body and is destroyed before the fixture, so the sessions have to be
    // closed and waited for before the test ends.
    VncHost host;
    make_app(false);
    // Saved once to get a profile with an id, then removed at once. Each case puts it back only if
    // it needs it, so the typed and the recent target find no saved host at the same address.
    const auto saved = save_host(host.address());
    (void)stores_->bookmarks().remove(saved.id);
    // The discovered row announces "Mac mini" but belongs to a saved host, so its tab carries the
    // saved name. Without a saved host the title is the target's name, or the address if it has
    // none.
    const struct {
        const char* what;
        hosts::Target target;
        bool saved_host;  // the saved host exists
        std::string title;
    } cases[] = {
        {"typed", hosts::EndpointTarget{host.address(), std::nullopt, Protocol::Vnc}, false,
         host.address()},
        {"recent", hosts::EndpointTarget{host.address(), "Recent one", Protocol::Vnc}, false,
         "Recent one"},
        {"discovered, of a saved host",
         hosts::EndpointTarget{host.address(), "Mac mini", Protocol::Vnc,
                               std::vector<std::string>{"127.0.0.1"}},
         true, "Saved 127.0.0.1"},
        {"saved", hosts::ProfileTarget{saved.id.text()}, true, "Saved 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.saved_host) {
            ASSERT_TRUE(stores_->bookmarks().save(saved, DateTime::now_utc()));
            // The saved host goes into the store and into the sidebar's list: an endpoint is
            // matched against the list, while the profile itself is read from the store.
            app_->sidebar().host_list().upsert_profile(saved);
        }
        app_->sessions().connect_target(c.target);
        ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
        EXPECT_EQ(row(0).title.toStdString(), c.title);
        EXPECT_EQ(row(0).id, static_cast<int>(app_->tabs().tab_at(0)->id));
        ASSERT_TRUE(connected());
        const auto r = row(0);
        EXPECT_TRUE(r.controls_enabled);
        EXPECT_TRUE(r.is_mac);
        EXPECT_EQ(r.security, 1) << "no security: not encrypted";
        EXPECT_EQ(r.prompt, 0);
        // The tab is tied to a saved host in the last two cases only, also where the target was an
        // endpoint and not a profile.
        EXPECT_EQ(app_->tabs().tab_at(0)->profile_id.has_value(), c.saved_host);
        EXPECT_EQ(app_->tabs().selected(), 0u);
        // Connected is recorded: a recent entry, and the saved host's time.
        ASSERT_TRUE(until([&] { return !recents().empty(); }));
        EXPECT_EQ(recents().front().profile_id.has_value(), c.saved_host);
        EXPECT_EQ(recents().front().name, c.title);
        if (c.saved_host) {
            // The recent entry and the saved host's time are separate writes, so seeing the first
            // says nothing about the second.
            ASSERT_TRUE(until([&] { return load_host(saved.id).last_connected_at.has_value(); }));
        }
        // The order matters. The session has to end and the jobs have to finish before the stores
        // are cleared; a late write could otherwise bring back an entry and spoil the next case.
        close_all();
        ASSERT_TRUE(until([&] { return host.running() == 0; }));
        ASSERT_TRUE(jobs_done());
        ASSERT_TRUE(stores_->recent().clear());
        (void)stores_->bookmarks().remove(saved.id);
        app_->sidebar().host_list().remove_profile(saved.id);
    }
    // One session for each of the four cases; a retry or an additional connection would raise the
    // count.
    EXPECT_EQ(host.ended(), 4);
    EXPECT_TRUE(host.failures().empty());
}

TEST_F(Sessions, AnEndpointOfASavedHostOpensTheSavedHostOfItsProtocol) {
    make_app();
    const auto vnc = save_host("mac.local:5901");
    // Makes the list know the host now, so that the endpoint below can be matched to it without
    // waiting for a reload.
    app_->sidebar().host_list().upsert_profile(vnc);
    // The match ignores case and the dot at the end of the name: "MAC.local." is found as
    // "mac.local". The tab then uses the address as it was saved.
    app_->sessions().connect_target(hosts::EndpointTarget{"MAC.local.:5901", "Mac", Protocol::Vnc});
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
    EXPECT_EQ(app_->tabs().tab_at(0)->profile_id, vnc.id);
    EXPECT_EQ(app_->tabs().tab_at(0)->address, "mac.local:5901");
    // The same host and port under another protocol is not that saved host.
    engine_.last()->publish([](VncSnapshot& s) { s.state = SessionState::Connected; });
    app_->sessions().connect_target(hosts::EndpointTarget{"mac.local:5901", "Mac", Protocol::Rdp});
    // An endpoint that is no saved host needs no loading, so its session is there when the call
    // returns.
    ASSERT_EQ(rdp_engine_.count(), 1u);
    EXPECT_FALSE(app_->tabs().tab_at(1)->profile_id);
    EXPECT_EQ(app_->tabs().tab_count(), 2u);
    // A saved host that is gone: the load failure is logged, nothing opens.
    (void)stores_->bookmarks().remove(vnc.id);
    app_->sessions().connect_profile(vnc.id.text());
    // The failure comes after connect_profile has returned. Waiting for its message makes the tab
    // count below meaningful, as by then the attempt is over.
    ASSERT_TRUE(until(
        [&] { return logged(logging::Level::Error, "the saved host could not be opened: "); }));
    EXPECT_EQ(app_->tabs().tab_count(), 2u);
}

TEST_F(Sessions, ADiscoveredRowIsTheSavedHostOfItsNameOnlyWhereThatNameLeads) {
    // Saved under a name the system's resolver answers from the hosts file.
    const auto saved = save_host("localhost:5931", "stored");
    make_app();
    // The app reads the saved hosts in the background. Until the list has this one, a discovered
    // row could not be matched to it.
    ASSERT_TRUE(until([&] { return app_->sidebar().host_list().bookmarks().size() == 1; }));
    const std::string identity = "Office NAS._rfb._tcp.local.";
    const struct {
        const char* what;
        std::string announced;
        bool as_saved;
    } cases[] = {
        {"a neighbour announcing the saved name at its own address", "127.0.0.66", false},
        {"the host announcing itself where its name resolves", "127.0.0.1", true},
    };
    // The neighbour's case runs first and leaves a second saved host behind, so the second case
    // also shows that the row still leads to the first saved host and its password.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases announce the same identity; clearing the list first keeps the address of the
        // earlier one from staying with the row.
        app_->sidebar().host_list().clear_discovered();
        const std::vector<bonjour_discovery::DiscoveryDelta> found{
            {bonjour_discovery::DiscoveryDelta::Added{vellicast::testing::found_host(
                identity, "Office NAS", "localhost", 5931, {c.announced})}}};
        app_->sidebar().host_list().apply_deltas(found);
        // The fake engine keeps counting over both cases, so the new session is recognised by the
        // count going up by one.
        const std::size_t before = engine_.count();
        app_->sidebar().activate_host("d:" + identity);
        ASSERT_TRUE(until([&] { return engine_.count() == before + 1; }));
        const auto& config = engine_.last()->config();
        const Tab& tab = *app_->tabs().tab_at(0);
        EXPECT_TRUE(config.fallback_addresses.empty()) << "a DNS name is never raced";
        if (c.as_saved) {
            EXPECT_EQ(config.address, "localhost:5931");
            ASSERT_TRUE(config.password);
            EXPECT_EQ(config.password->view(), "stored");
            EXPECT_EQ(tab.profile_id, saved.id);
        } else {
            // The row's own address, asking for a password.
            EXPECT_EQ(config.address, c.announced + ":5931");
            // Announcing a name is not enough to be given the password saved under it. Otherwise
            // any machine on the network could ask for it by using that name.
            EXPECT_FALSE(config.password);
            EXPECT_FALSE(tab.profile_id);
            EXPECT_TRUE(logged(logging::Level::Info, "the discovered host does not live where"));
            // What this host takes is kept as a host of its own, never over
            // the saved host's password.
            ASSERT_TRUE(tab.credential_keeper);
            (*tab.credential_keeper)("", runtime::SecretBuffer::from_text("typed"));
            // Two hosts mean that the typed password made a new profile beside the saved one.
            ASSERT_TRUE(until([&] { return saved_hosts() == 2; }));
            ASSERT_TRUE(jobs_done());
            EXPECT_EQ(stored_password(saved.id), "stored");
        }
        close_all();
        ASSERT_TRUE(jobs_done());
    }
}

// ---------------------------------------------------------------- configuration

TEST_F(Sessions, DeveloperOverridesReachTypedAddressesOnly) {
    std::map<std::string, std::string> env{{"RFB_VNC_PASSWORD", "from-env"}};
    AppParts parts;
    // Reads the map by reference, so the test can change the environment after the app is built.
    // The returned pointer belongs to the map's string and is valid until that entry changes.
    parts.environment = [&](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    };
    make_app(true, std::move(parts));
    app_->sessions().connect_target(
        hosts::EndpointTarget{"10.0.0.5:5900", std::nullopt, Protocol::Vnc});
    ASSERT_EQ(engine_.count(), 1u);
    ASSERT_TRUE(engine_.session(0)->config().password);
    EXPECT_EQ(engine_.session(0)->config().password->view(), "from-env");
    // A host that announces itself, or a recent session, never gets them.
    app_->sessions().connect_target(hosts::EndpointTarget{"10.0.0.6:5900", "Rogue", Protocol::Vnc});
    // This endpoint differs from the one before in its address and in having a name. The name
    // marks it as coming from an announcement or from the recent sessions, so the password in the
    // environment is withheld.
    ASSERT_EQ(engine_.count(), 2u);
    EXPECT_FALSE(engine_.session(1)->config().password);
    // A half-set pair is refused.
    env = {{"RFB_APPLE_USERNAME", "ann"}};
    // Replaces the whole map, so the VNC password is gone too, and only the user name of the Apple
    // pair is left.
    app_->sessions().connect_target(
        hosts::EndpointTarget{"10.0.0.7:5900", std::nullopt, Protocol::Vnc});
    // The refusal comes before an engine session is made: the count stays at the two started
    // above.
    EXPECT_EQ(engine_.count(), 2u);
    EXPECT_TRUE(capture_.contains(logging::Level::Error, kTarget,
                                  "the session cannot start: RFB_APPLE_USERNAME and "
                                  "RFB_APPLE_PASSWORD must be set together"));
    // Goes through the captured lines as a whole, so a password in a field is found as well as one
    // in a message.
    for (const auto& line : capture_.lines()) {
        EXPECT_EQ(line.find("from-env"), std::string::npos) << "a password reached the log";
    }
}

TEST_F(Sessions, ASavedHostStartsWithItsPasswordAndSwitches) {
    make_app();
    auto saved = save_host("mac.local:5901", "stored-pw");
    saved.clipboard = false;
    saved.view_only = true;
    saved.username = "ann";
    // save_host has stored the profile already; the switches set since then reach the session only
    // through this second save.
    ASSERT_TRUE(stores_->bookmarks().save(saved, DateTime::now_utc()));
    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return engine_.count() == 1; }));
    const auto& config = engine_.session(0)->config();
    ASSERT_TRUE(config.password);
    EXPECT_EQ(config.password->view(), "stored-pw");
    ASSERT_TRUE(config.apple_username);
    EXPECT_EQ(config.apple_username->view(), "ann");
    EXPECT_FALSE(config.clipboard) << "the engine is told to keep the clipboard to itself";
    EXPECT_TRUE(config.view_only);
    EXPECT_EQ(config.address, "mac.local:5901");
    EXPECT_TRUE(app_->tabs().tab_at(0)->view_only);
    // The router holds its own copy of the switch for the selected tab. If it did not follow, the
    // window would still pass input on.
    EXPECT_TRUE(app_->router().view_only) << "the router refuses input to a view-only tab";
    const auto logged = capture_.find(kTarget, "connecting");
    ASSERT_TRUE(logged);
    // The log says that a saved password was used, as a plain true, and the loop below checks that
    // the password itself is not there.
    EXPECT_EQ(logged->field("saved_password"), "true");
    for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("stored-pw"), std::string::npos);
}

TEST_F(Sessions, ClipboardFollowsTheSavedHostsSwitch) {
    VncHost host;
    make_app(false);
    int copies = 0;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        auto saved = save_host(host.address());
        saved.clipboard = on;
        ASSERT_TRUE(stores_->bookmarks().save(saved, DateTime::now_utc()));
        // The host keeps the encodings of both sessions. Waiting for the list to grow past this
        // count makes sure that back() is what the new session sent.
        const auto before = host.encodings().size();
        app_->sessions().connect_profile(saved.id.text());
        ASSERT_TRUE(connected(0));
        ASSERT_TRUE(until([&] { return host.encodings().size() > before; }));
        const auto list = host.encodings().back();
        // The encodings are signed 32-bit numbers and this one has its top bit set, so it is cast
        // to the negative value that stands in the list.
        const bool extended = std::find(list.begin(), list.end(),
                                        static_cast<std::int32_t>(0xC0A1E5CEu)) != list.end();
        EXPECT_EQ(extended, on);
        // A local copy while the session runs. The earlier session may have
        // sent its copy more than once; only what arrives now counts.
        const std::size_t cuts_before = host.cut_texts().size();
        // The first run copies "copy 1" and the second "copy 2". The different texts make the
        // second a real change of the clipboard and show which run a text came from.
        QGuiApplication::clipboard()->setText(QStringLiteral("copy %1").arg(++copies));
        if (on) {
            ASSERT_TRUE(until([&] { return !host.cut_texts().empty(); }));
            EXPECT_EQ(host.cut_texts().back(), "copy 1");
        } else {
            // The bridge looks every half second.
            QTest::qWait(1200);
            const auto cuts = host.cut_texts();
            EXPECT_EQ(cuts.size(), cuts_before) << "nothing more reached the host";
            EXPECT_EQ(std::count(cuts.begin(), cuts.end(), std::string("copy 2")), 0);
        }
        close_all();
        ASSERT_TRUE(until([&] { return host.running() == 0; }));
    }
}

// ---------------------------------------------------------------- second tab

TEST_F(Sessions, ASecondTabToAnAddressWaitsForTheFirstToConnect) {
    // Goes through the raw values 0 to 17, so a state inserted among them shifts the numbers and
    // fails here until somebody decides whether it allows a second tab.
    for (std::uint8_t n = 0; n <= 17; ++n) {
        const auto state = static_cast<SessionState>(n);
        const bool allowed = n == 11 || n == 12 || n == 13 || n == 16 || n == 17;
        EXPECT_EQ(session::allows_second_tab(state), allowed) << int(n);
    }
    make_app();
    const std::string address = "10.0.0.9:5900";
    // Three states that refuse a second tab and one, MediaActive, that allows it. Reconnecting is
    // among the refusals although that session was connected before.
    for (const auto state : {SessionState::Connecting, SessionState::AwaitingCredentials,
                             SessionState::Reconnecting, SessionState::MediaActive}) {
        SCOPED_TRACE(session_core::session::debug_name(state));
        app_->sessions().connect_ad_hoc(address, std::nullopt, Protocol::Vnc);
        ASSERT_EQ(app_->tabs().tab_count(), 1u);
        engine_.last()->publish([&](VncSnapshot& s) { s.state = state; });
        // Another tab is selected: the refused attempt selects the first.
        app_->sessions().connect_ad_hoc("10.0.0.10:5900", std::nullopt, Protocol::Vnc);
        EXPECT_EQ(app_->tabs().selected(), 1u);
        const bool allowed = state == SessionState::MediaActive;
        // The spaces around the address must not get past the rule: it has to see the same host as
        // the first tab. The return value tells whether a session was opened.
        EXPECT_EQ(app_->sessions().open_session(
                      session::endpoint_parameters(" " + address + " ", address, Protocol::Vnc)),
                  allowed);
        // Two tabs are open already, the one under test and the one to 10.0.0.10. An allowed
        // attempt adds a third; a refused one only selects tab 0.
        EXPECT_EQ(app_->tabs().tab_count(), allowed ? 3u : 2u);
        if (!allowed) {
            EXPECT_EQ(app_->tabs().selected(), 0u);
        }
        close_all();
    }
    // One message for each of the three refusing states.
    EXPECT_EQ(capture_.count(kTarget, "already connecting; second attempt refused"), 3u);
}

// ---------------------------------------------------------------- watcher

TEST_F(Sessions, TheStoredChoiceAnswersOnceAndADeclinedOneAsksTheUser) {
    make_app();
    // Saves a host with the given preference, opens it and returns its session. It waits for
    // exactly one tab, so the tabs of the round before must be closed first.
    const auto choose = [&](connection_store::AppleSessionPreference preference) {
        auto saved = save_host("10.0.0.20:5900");
        saved.vnc.apple.session = preference;
        EXPECT_TRUE(stores_->bookmarks().save(saved, DateTime::now_utc()));
        app_->sessions().connect_profile(saved.id.text());
        EXPECT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
        return engine_.last();
    };
    // Builds the change that puts the host's question into a snapshot. The inner lambda copies
    // both flags, because it is used after this call has returned and its parameters are gone.
    const auto ask = [](bool refused, bool virtual_display) {
        return [=](VncSnapshot& s) {
            s.state = SessionState::SelectingSession;
            s.details.session_choice = vnc_engine::session::SessionChoiceRequest{
                "ann", true, true, virtual_display, false, refused};
        };
    };
    // Picks the session choices out of the commands: the outer variant has to hold an engine
    // command, and that one a ChooseSession. Other commands are skipped, so they do not disturb
    // the comparison.
    const auto choices_sent = [](const std::vector<vnc_engine::session::VncSessionCommand>& cmds) {
        std::vector<SessionChoice> out;
        for (const auto& c : cmds) {
            if (const auto* e = std::get_if<command::Engine<vnc_engine::session::VncCommand>>(&c)) {
                if (const auto* ch = std::get_if<vnc_command::ChooseSession>(&e->command)) {
                    out.push_back(ch->choice);
                }
            }
        }
        return out;
    };

    auto session = choose(connection_store::AppleSessionPreference::VirtualDisplay);
    session->publish(ask(false, true));
    ASSERT_TRUE(until([&] { return row(0).status == 9; }));
    std::vector<SessionChoice> sent;
    // Taking the commands empties the queue, so what each poll finds is added to sent. An answer
    // given twice then shows as two entries, whichever poll it came in.
    const auto collect = [&] {
        const auto more = choices_sent(session->take_commands());
        sent.insert(sent.end(), more.begin(), more.end());
        return !sent.empty();
    };
    ASSERT_TRUE(until(collect)) << "the stored choice was never sent";
    // Changing the byte count gives a new snapshot with the same question in it. A watcher that
    // answered per snapshot instead of per question would send the choice again.
    session->publish([](VncSnapshot& s) { s.bytes_received += 1; });  // the same question again
    QTest::qWait(50);
    // Fetches what was sent during the wait; without this a second answer would go unnoticed.
    collect();
    EXPECT_EQ(sent, std::vector<SessionChoice>{SessionChoice::VirtualDisplay});
    EXPECT_NE(row(0).prompt, 2) << "the stored choice answers; no card";
    // The host declined it: the user decides.
    session->publish(ask(true, true));
    // The question now says that the choice was refused. Sending the stored choice again could
    // repeat this without end, so the card comes up instead.
    ASSERT_TRUE(until([&] { return row(0).prompt == 2; }));
    EXPECT_TRUE(row(0).choice_declined);
    EXPECT_TRUE(choices_sent(session->take_commands()).empty());
    app_->tabs().answer_join_choice(0, "share_console_asking");
    EXPECT_EQ(choices_sent(session->take_commands()),
              std::vector<SessionChoice>{SessionChoice::ShareConsoleAsking});
    EXPECT_EQ(row(0).prompt, 0) << "answered: the card hides while the host still asks";
    close_all();

    // "Ask", and a stored choice this host does not offer: the card at once.
    for (auto preference : {connection_store::AppleSessionPreference::Ask,
                            connection_store::AppleSessionPreference::VirtualDisplay}) {
        // The question offers no virtual display in either round. "Ask" has nothing stored to
        // send, and for VirtualDisplay the stored choice is not among those offered, so in both
        // the user gets the card and no command goes out.
        session = choose(preference);
        session->publish(ask(false, false));
        ASSERT_TRUE(until([&] { return row(0).prompt == 2; }));
        EXPECT_FALSE(row(0).offers_virtual_display);
        EXPECT_TRUE(choices_sent(session->take_commands()).empty());
        close_all();
    }
}

TEST_F(Sessions, FailuresAndEndsReachTheTab) {
    make_app();
    app_->sessions().connect_ad_hoc("10.0.0.30:5900", std::nullopt, Protocol::Vnc);
    auto session = engine_.last();
    session->publish([](VncSnapshot& s) { s.state = SessionState::Failed; });
    ASSERT_TRUE(until([&] { return row(0).prompt == 3; }));
    EXPECT_EQ(row(0).failure_kind, 0) << "without an error: \"The session failed\"";
    EXPECT_EQ(row(0).status, 13);
    EXPECT_EQ(row(0).tone, static_cast<int>(Tone::Trouble));
    // The failed tab stays open with its card, but the watcher of its session has ended.
    ASSERT_TRUE(until([] { return live_watchers() == 0; }));

    // An engine that goes away without saying Closed: its tab closes.
    app_->sessions().connect_ad_hoc("10.0.0.31:5900", std::nullopt, Protocol::Vnc);
    ASSERT_EQ(app_->tabs().tab_count(), 2u);
    // Ends the session with no final state published. The watcher has to take the end itself as
    // the reason to close the tab; the failed tab beside it stays.
    engine_.last()->end();
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
    EXPECT_EQ(app_->tabs().tab_at(0)->address, "10.0.0.30:5900");
    EXPECT_TRUE(recents().empty()) << "only a connection is recorded";
}

// ---------------------------------------------------------------- passwords

TEST_F(Sessions, APasswordIsKeptOnlyOnceTheHostTookIt) {
    // Accepts only the password "right" and counts the refused and the accepted attempts.
    VncHost host("right");
    make_app(false);
    const auto saved = save_host(host.address(), "old");
    app_->sessions().connect_profile(saved.id.text());
    // The stored password is refused: the host is asked again.
    ASSERT_TRUE(prompting());
    auto r = row(0);
    EXPECT_TRUE(r.offers_password);
    EXPECT_EQ(r.sign_in_method, 1);
    EXPECT_TRUE(r.sign_in_fields) << "a saved host can keep the sign-in";
    EXPECT_EQ(r.sign_in_error.toStdString(), "wrong password");
    EXPECT_EQ(r.tone, static_cast<int>(Tone::Waiting));

    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("typo"), true);
    EXPECT_EQ(row(0).prompt, 0) << "answered: the card hides";
    // Two refusals are "old" and "typo". The prompt is checked too, because the card is hidden by
    // the answer and comes back when the host asks again.
    ASSERT_TRUE(until([&] { return host.refused() == 2 && row(0).prompt == 1; }));
    // The typed password was to be saved. Only with the jobs finished does the unchanged "old"
    // show that it was held back.
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(stored_password(saved.id), "old") << "a refused password replaces nothing";

    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("right"), true);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(until([&] { return stored_password(saved.id) == "right"; }));
    ASSERT_TRUE(jobs_done());
    const auto after = load_host(saved.id);
    EXPECT_EQ(after.credential_ref, connection_store::CredentialRef::for_bookmark(saved.id));
    // The connection's time and the reference to the password are written to the same profile by
    // separate changes. If one wrote back an older copy, the other's field would be missing here.
    EXPECT_TRUE(after.last_connected_at) << "the connection's record and the password both stay";
    EXPECT_EQ(host.accepted(), 1);
    close_all();
    ASSERT_TRUE(until([&] { return host.running() == 0; }));
}

TEST_F(Sessions, ARefusedSignInOnATypedAddressSavesNoHost) {
    VncHost host("right");
    make_app(false);
    app_->sessions().connect_ad_hoc(host.address(), std::nullopt, Protocol::Vnc);
    ASSERT_TRUE(prompting());
    EXPECT_TRUE(row(0).sign_in_fields);
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("wrong"), true);
    // There was no stored password to try, so the one refusal is the typed "wrong".
    ASSERT_TRUE(until([&] { return host.refused() == 1 && row(0).prompt == 1; }));
    app_->tabs().cancel_prompt(0, "sign-in");
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 0; }));
    // A host saved by mistake would come from a job, so the jobs finish before the hosts and the
    // credentials are counted.
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(saved_hosts(), 0u);
    EXPECT_EQ(
        std::static_pointer_cast<connection_store::MemoryCredentialStore>(credentials_)->size(),
        0u);

    // The right password, with "save": the typed address becomes a saved
    // host once the host took it.
    app_->sessions().connect_ad_hoc(host.address(), std::nullopt, Protocol::Vnc);
    ASSERT_TRUE(prompting());
    // The spaces around the user name are cut off before it is stored: " ann " is saved as "ann".
    app_->tabs().submit_sign_in(0, 1, " ann ", runtime::SecretBuffer::from_text("right"), true);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(until([&] { return saved_hosts() == 1; }));
    ASSERT_TRUE(jobs_done());
    const auto created = stores_->bookmarks().load_all()->profiles.front();
    // The session had no name of its own, so the new host is called by its address.
    EXPECT_EQ(created.name, host.address());
    EXPECT_EQ(created.username, "ann");
    EXPECT_EQ(stored_password(created.id), "right");
    // The new host also has to appear in the running sidebar and not just in the store.
    ASSERT_TRUE(until([&] { return app_->sidebar().host_list().bookmarks().size() == 1; }));
    close_all();
    ASSERT_TRUE(until([&] { return host.running() == 0; }));
}

TEST_F(Sessions, SignInAnswersAreCheckedAgainstTheOffer) {
    make_app();
    app_->sessions().connect_ad_hoc("10.0.0.40:5900", std::nullopt, Protocol::Vnc);
    auto session = engine_.last();
    session->publish([](VncSnapshot& s) {
        s.state = SessionState::AwaitingCredentials;
        // Offers an account and asking for permission, but no password. The sign-in below with
        // method 1, the password, is therefore an answer to something the host did not ask.
        s.credential_request =
            CredentialRequest{{CredentialKind::AppleAccount, CredentialKind::AskPermission},
                              CredentialKind::AppleAccount,
                              "10.0.0.40:5900",
                              std::nullopt};
    });
    ASSERT_TRUE(prompting());
    EXPECT_TRUE(row(0).offers_account && row(0).offers_ask);
    EXPECT_FALSE(row(0).offers_password);
    // A method not offered sends nothing.
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("x"), false);
    EXPECT_TRUE(capture_.contains(logging::Level::Warn, kTarget,
                                  "sign-in answered with a method not offered"));
    EXPECT_TRUE(session->take_commands().empty());
    // The refused answer leaves the card open, so the user can still choose a method that is
    // offered.
    EXPECT_EQ(row(0).prompt, 1);
    // Method 0 is the account. The sign-in is to be saved, which is why the tab holds on to it
    // until the host accepts.
    app_->tabs().submit_sign_in(0, 0, "ann", runtime::SecretBuffer::from_text("pw"), true);
    auto cmds = session->take_commands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* answer = std::get_if<command::Credentials>(&cmds.front());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->credentials.kind(), CredentialKind::AppleAccount);
    EXPECT_TRUE(app_->tabs().tab_at(0)->pending_credentials) << "held until the host accepts";
    // Cancelling the card ends the session and forgets the answer.
    app_->tabs().cancel_prompt(0, "sign-in");
    // Both effects are there when cancel_prompt returns: the session is told to stop, and the tab
    // no longer holds the password.
    EXPECT_TRUE(session->cancelled());
    EXPECT_FALSE(app_->tabs().tab_at(0)->pending_credentials);
}

TEST_F(Sessions, ChangesToOneSavedHostDoNotUndoEachOther) {
    make_app();
    session::Fingerprint fingerprint{};
    fingerprint[0] = 0x0a;
    std::vector<ConnectionProfile> hosts;
    // Eight hosts with three changes each put 24 changes on their way without a wait between them,
    // which gives lost updates a chance to show.
    for (int i = 0; i < 8; ++i) hosts.push_back(save_host("10.0.1." + std::to_string(i) + ":5900"));
    for (const auto& h : hosts) {
        // A sign-in, a certificate and the connection's record at once.
        (*app_->keepers().credential_keeper(h.id))("ann", runtime::SecretBuffer::from_text("pw"));
        (*app_->keepers().certificate_keeper(h.id))(fingerprint);
        (*app_->keepers().outcome_observer(h.id, h.name, h.host, h.port, Protocol::Vnc))(
            session::SessionOutcome::connected());
    }
    // Each change touches other fields of the profile. All of them survive only if each starts
    // from the profile as the change before left it.
    ASSERT_TRUE(jobs_done());
    for (const auto& h : hosts) {
        const auto after = load_host(h.id);
        EXPECT_TRUE(after.credential_ref) << h.host;
        EXPECT_EQ(after.username, "ann");
        ASSERT_TRUE(after.certificate_fingerprint) << h.host;
        // The byte 0x0a is written with its leading zero, as "0a".
        EXPECT_EQ(after.certificate_fingerprint->substr(0, 2), "0a");
        EXPECT_TRUE(after.last_connected_at) << h.host;
    }
    // The certificate already remembered is not written again (a write
    // would replace the file).
    const auto file = stores_->bookmarks().folder() / (hosts[0].id.text() + ".json");
    // A save puts a new file in the place of the old one, which gives it another inode. An equal
    // number afterwards means that nothing was written.
    const long inode_before = vellicast::testing::inode_of(file);
    (*app_->keepers().certificate_keeper(hosts[0].id))(fingerprint);
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(vellicast::testing::inode_of(file), inode_before);
    // Changes the second byte only, so the whole fingerprint must be compared and not just its
    // beginning; this time the file is replaced.
    fingerprint[1] = 1;
    (*app_->keepers().certificate_keeper(hosts[0].id))(fingerprint);
    ASSERT_TRUE(jobs_done());
    EXPECT_NE(vellicast::testing::inode_of(file), inode_before);
    // An empty password is not saved; a refused store leaves the host as it was.
    (*app_->keepers().credential_keeper(hosts[1].id))("bob", runtime::SecretBuffer{});
    // From here on the credential store refuses access, so "new" cannot be stored.
    std::static_pointer_cast<connection_store::MemoryCredentialStore>(credentials_)
        ->fail_with(connection_store::CredentialError::access_denied());
    (*app_->keepers().credential_keeper(hosts[1].id))("bob",
                                                      runtime::SecretBuffer::from_text("new"));
    ASSERT_TRUE(jobs_done());
    // Exactly one message: the refused store is reported, while the empty password is skipped
    // without an error.
    ASSERT_TRUE(until([&] {
        return capture_.count(kTarget,
                              "the password could not be saved: " +
                                  connection_store::CredentialError::access_denied().to_string()) ==
               1;
    }));
    // Both calls named "bob". The name stays "ann" because the user name is not changed when its
    // password was empty or could not be stored.
    EXPECT_EQ(load_host(hosts[1].id).username, "ann");
}

}  // namespace
}  // namespace vellicast::app
