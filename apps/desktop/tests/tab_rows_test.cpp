// Tab rows and selection: the tabs model through sequences of opening,
// selecting and closing; what a row shows for each session state and card;
// the statistics and transfer rows of the selected tab; and the texts the
// rows are made of (failure cards, shares, byte counts, save cards).

#include "logging/capture.hpp"
#include "logging/log.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/saving.hpp"
#include "app/tabs.hpp"
#include "failure/failure.hpp"
#include "session/stats.hpp"
#include "session/view.hpp"
#include "support/app_fixture.hpp"
#include "vellicast_ui/texts.hpp"

namespace vellicast::app {
namespace {

using connection_store::Protocol;
using rdp_engine::session::RdpSnapshot;
using session_core::error::FailureHint;
using session_core::error::HostDisconnectReason;
using session_core::error::SessionError;
using session_core::error::SessionErrorKind;
using session_core::session::CredentialKind;
using session_core::session::CredentialRequest;
using session_core::session::ReconnectProgress;
using session_core::session::SessionState;
using vnc_engine::session::VncSnapshot;
using vnc_engine::transfer::TransferDirection;
using vnc_engine::transfer::TransferState;
using vnc_engine::transfer::TransferStatus;
namespace vnc_command = vnc_engine::session::vnc_command;
namespace rdp_command = rdp_engine::session::rdp_command;
using vellicast_ui::codes::FailureKind;
using vellicast_ui::codes::FailureSentence;
using vellicast_ui::codes::Tone;

// Gives each number its own address, so a tab can be told by its title alone. The port is part of
// the text, and the same string is compared with titles, status lines and the engine's
// configuration.
std::string address(int n) {
    return "10.0.1." + std::to_string(n) + ":5900";
}

// The tests drive fake sessions by publishing snapshots and read the result from the tab rows. A
// published snapshot reaches its tab only later, through the event loop, so tests wait with
// applied() or row_is() before they compare. Calls on tabs() themselves take effect at once and
// are checked without waiting.
class TabRows : public vellicast::testing::AppFixture {
  protected:
    // No name is given, so the row's title is the address itself, which is what shown() relies on.
    // The new tab also becomes the selected one.
    void open(int n, Protocol protocol = Protocol::Vnc) {
        app_->sessions().connect_ad_hoc(address(n), std::nullopt, protocol);
    }
    // The addresses of the tabs, in order, as the model's rows show them.
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        // Counts the model's rows and not the tabs, so a row too many or too few shows up in the
        // comparison.
        for (std::size_t i = 0; i < app_->tabs().tab_rows().rows().size(); ++i) {
            out.push_back(row(i).title.toStdString());
        }
        return out;
    }
    // The tab's latest applied snapshot is in that state.
    bool applied(std::size_t index, SessionState state) {
        // Polled, so each step has to allow for a tab that doesn't exist at that moment and for
        // one that has had no snapshot yet.
        return until([&] {
            const Tab* tab = app_->tabs().tab_at(index);
            return tab != nullptr && tab->snapshot && tab->snapshot->state() == state;
        });
    }
    // Fetches the row anew at each poll. The reference handed to the test is good for that call
    // only, so a test that needs the values afterwards reads row() again.
    bool row_is(std::size_t index, const std::function<bool(const vellicast_ui::TabData&)>& test) {
        return until([&] { return test(row(index)); });
    }
};

// ---------------------------------------------------------------- sequences

struct Step {
    // The meaning of arg depends on the kind: for Open it is the number given to address(), for
    // Select and Close it is a tab index at that point of the sequence, and SelectNone ignores it.
    enum Kind { Open, Select, SelectNone, Close } kind;
    int arg = 0;
};

struct SequenceCase {
    const char* name;
    // Run on an App with no tabs, which the end of the test's loop restores after each case.
    std::vector<Step> steps;
    std::vector<int> tabs;  // the addresses left, in order
    // An index into the tabs that are left, not an address number; empty when nothing is selected.
    std::optional<std::size_t> selected;
};

TEST_F(TabRows, OpenSelectCloseAndReopenSequences) {
    using S = Step;
    // In the second case tabs 1, 2, 3 stand at indexes 0, 1, 2. Closing index 1 takes address 2
    // away and moves address 3 down to index 1, so the selected index is the same number but a
    // different tab. Closing to the left of the active tab does the reverse: the same tab stays
    // selected and its index drops from 2 to 1.
    const std::vector<SequenceCase> cases = {
        {"a new tab is selected", {{S::Open, 1}, {S::Open, 2}, {S::Open, 3}}, {1, 2, 3}, 2},
        {"closing the active middle tab selects the one to its right",
         {{S::Open, 1}, {S::Open, 2}, {S::Open, 3}, {S::Select, 1}, {S::Close, 1}},
         {1, 3},
         1},
        {"closing the active last tab selects the new last",
         {{S::Open, 1}, {S::Open, 2}, {S::Open, 3}, {S::Close, 2}},
         {1, 2},
         1},
        {"closing the only tab leaves no selection",
         {{S::Open, 1}, {S::Close, 0}},
         {},
         std::nullopt},
        {"closing a tab left of the active one keeps it active one lower",
         {{S::Open, 1}, {S::Open, 2}, {S::Open, 3}, {S::Select, 2}, {S::Close, 0}},
         {2, 3},
         1},
        {"closing a tab right of the active one changes nothing",
         {{S::Open, 1}, {S::Open, 2}, {S::Open, 3}, {S::Select, 0}, {S::Close, 2}},
         {1, 2},
         0},
        {"without a selection closing selects nothing",
         {{S::Open, 1}, {S::Open, 2}, {S::SelectNone}, {S::Close, 0}},
         {2},
         std::nullopt},
        {"an index beyond the tabs selects none",
         {{S::Open, 1}, {S::Open, 2}, {S::Select, 7}},
         {1, 2},
         std::nullopt},
        {"closing beyond the tabs does nothing",
         {{S::Open, 1}, {S::Open, 2}, {S::Select, 0}, {S::Close, 5}},
         {1, 2},
         0},
        {"a reopened address gets a new tab at the end",
         {{S::Open, 1}, {S::Open, 2}, {S::Close, 0}, {S::Open, 1}},
         {2, 1},
         1},
        {"switching back and forth ends where it was sent",
         {{S::Open, 1}, {S::Open, 2}, {S::Select, 0}, {S::Select, 1}, {S::Select, 0}},
         {1, 2},
         0},
    };
    // One App serves all the cases, so that the ids can be compared across them.
    make_app();
    std::uint64_t last_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Open:
                    open(step.arg);
                    break;
                case Step::Select:
                    // The index goes through unchecked on purpose: one case sends 7 with two tabs
                    // open and expects no selection.
                    app_->tabs().select_tab(static_cast<std::size_t>(step.arg));
                    break;
                case Step::SelectNone:
                    app_->tabs().select_tab(std::nullopt);
                    break;
                case Step::Close:
                    app_->tabs().close_tab(static_cast<std::size_t>(step.arg));
                    break;
            }
        }
        std::vector<std::string> expected;
        for (int n : c.tabs) expected.push_back(address(n));
        EXPECT_EQ(shown(), expected);
        // Stops here on a difference, because the loop below indexes expected by tab position.
        ASSERT_EQ(app_->tabs().tab_count(), expected.size());
        EXPECT_EQ(app_->tabs().selected(), c.selected);
        EXPECT_EQ(app_->router().connection.has_value(), c.selected.has_value())
            << "the router sends to the selected tab only";
        for (std::size_t i = 0; i < app_->tabs().tab_count(); ++i) {
            // The tab's id is wider than the row's int, hence the cast.
            EXPECT_EQ(row(i).id, static_cast<int>(app_->tabs().tab_at(i)->id))
                << "rows follow the tabs";
            EXPECT_EQ(app_->tabs().tab_at(i)->address, expected[i]);
        }
        // Tab ids never repeat within a run, whatever was closed before.
        for (std::size_t i = 0; i < app_->tabs().tab_count(); ++i) {
            // Keeps the highest id seen so far, whichever tab has it: after a close and a reopen
            // the ids are not those of the first tabs.
            if (app_->tabs().tab_at(i)->id > last_id) last_id = app_->tabs().tab_at(i)->id;
        }
        while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
        // Opened when no tab is left, which is where ids worked out from the open tabs would start
        // over. The new id must still be above all the earlier ones.
        open(9);
        EXPECT_GT(app_->tabs().tab_at(0)->id, last_id);
        last_id = app_->tabs().tab_at(0)->id;
        app_->tabs().close_tab(0);
    }
}

TEST_F(TabRows, ClosingATabEndsItsSessionAndAClosedSessionClosesItsTab) {
    make_app();
    open(1);
    open(2);
    // The handles are taken while both tabs are open, so the first session can still be examined
    // once its tab is gone.
    auto first = engine_.session(0);
    auto second = engine_.session(1);
    app_->tabs().close_tab(0);
    EXPECT_TRUE(first->cancelled());
    bool disconnect = false;
    // Looks through the whole queue, because the session may have been sent other commands before
    // the one that ends it.
    for (const auto& c : first->take_commands()) {
        disconnect |= std::holds_alternative<session_core::session::command::Disconnect>(c);
    }
    EXPECT_TRUE(disconnect);
    EXPECT_FALSE(second->cancelled());

    // The engine says Closed: the tab goes without a row of its own.
    second->publish([](VncSnapshot& s) { s.state = SessionState::Closed; });
    // This close comes from the engine and arrives with a snapshot, so it has to be waited for,
    // unlike close_tab() above, which acts during the call.
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 0; }));
    EXPECT_EQ(app_->tabs().tab_rows().rowCount(), 0);
    EXPECT_EQ(app_->tabs().selected(), std::nullopt);
}

// ---------------------------------------------------------------- one row

struct StateCase {
    const char* name;
    std::function<void(VncSnapshot&)> change;
    // The number the row carries for its status line: 0 when there is nothing to say, 13 for a
    // failed session.
    int status;
    bool host;  // the status line names the address
    Tone tone;
    bool controls;
    // These three stay 0 except in the cases that publish a ReconnectProgress.
    int retry_seconds = 0;
    int attempt = 0;
    int attempts = 0;
};

TEST_F(TabRows, StatusToneAndControlsFollowTheState) {
    auto state = [](SessionState st) { return [st](VncSnapshot& s) { s.state = st; }; };
    // The cases run in this order on one session, and each change is applied on top of the
    // snapshot the case before it left.
    const std::vector<StateCase> cases = {
        {"resolving", state(SessionState::Resolving), 2, true, Tone::Connecting, false},
        {"connecting", state(SessionState::Connecting), 3, true, Tone::Connecting, false},
        {"negotiating", state(SessionState::NegotiatingSecurity), 4, false, Tone::Connecting,
         false},
        {"signing in", state(SessionState::Authenticating), 6, false, Tone::Connecting, false},
        {"choosing", state(SessionState::SelectingSession), 9, false, Tone::Connecting, false},
        {"preparing", state(SessionState::InitializingFramebuffer), 8, false, Tone::Connecting,
         false},
        {"connected", state(SessionState::Connected), 0, false, Tone::Connected, true},
        {"media", state(SessionState::MediaActive), 0, false, Tone::Connected, true},
        {"retrying in under a second",
         [](VncSnapshot& s) {
             s.state = SessionState::Reconnecting;
             // The row shows whole seconds but no zero while a wait is on: 400 ms becomes 1, while
             // 90,700 ms is cut to 90.
             s.reconnect = ReconnectProgress{std::chrono::milliseconds(400), 2, 5};
         },
         10, false, Tone::Connecting, false, 1, 2, 5},
        {"retrying in a minute and a half",
         [](VncSnapshot& s) {
             s.state = SessionState::Reconnecting;
             s.reconnect = ReconnectProgress{std::chrono::milliseconds(90'700), 3, 5};
         },
         10, false, Tone::Connecting, false, 90, 3, 5},
        {"reconnecting without a delay",
         [](VncSnapshot& s) {
             s.state = SessionState::Reconnecting;
             // The progress of the case before is still in the snapshot. Without this reset the
             // row would go on counting down with status 10 and not change to 11.
             s.reconnect.reset();
         },
         11, false, Tone::Connecting, false},
        {"disconnecting", state(SessionState::Disconnecting), 12, false, Tone::Connecting, false},
        {"failed", state(SessionState::Failed), 13, false, Tone::Trouble, false},
    };
    make_app();
    open(1);
    // Before the first snapshot the row names the address being resolved.
    EXPECT_EQ(row(0).status, 2);
    EXPECT_EQ(row(0).status_host.toStdString(), address(1));
    auto session = engine_.last();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->publish(c.change);
        // Both retry cases have status 10, so the wait also looks at the seconds; on the status
        // alone the second case could be checked against the first one's row.
        ASSERT_TRUE(row_is(0, [&](const auto& r) {
            return r.status == c.status && r.retry_seconds == c.retry_seconds;
        }));
        const auto r = row(0);
        // Only the resolving and connecting lines name the address; for the other states the field
        // has to be empty.
        EXPECT_EQ(r.status_host.toStdString(), c.host ? address(1) : std::string());
        EXPECT_EQ(r.tone, static_cast<int>(c.tone));
        EXPECT_EQ(r.controls_enabled, c.controls);
        EXPECT_EQ(r.attempt, c.attempt);
        EXPECT_EQ(r.attempts, c.attempts);
        // A failed session brings up its card, prompt 3, by the state alone: no error was
        // published here. None of the other states in the table asks anything.
        EXPECT_EQ(r.prompt, c.status == 13 ? 3 : 0);
    }
}

// Weston's RDP backend sends nothing but surface commands, which the session
// does not draw: the connected tab says so on its status line instead of
// showing a black picture, until something is drawn.
TEST_F(TabRows, AnRdpHostThatSendsOnlySurfaceCommandsIsSaidToShowNothing) {
    make_app();
    open(1, Protocol::Rdp);
    auto session = rdp_engine_.last();
    session->publish([](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.width = 1024;
        s.height = 768;
    });
    // First the ordinary connected row, so that the change to status 14 below can come from the
    // flag alone.
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.controls_enabled; }));
    EXPECT_EQ(row(0).status, 0);
    session->publish([](RdpSnapshot& s) { s.details.surface_commands_only = true; });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.status == 14; }));
    EXPECT_FALSE(row(0).live);
    // The note changes neither the tone nor the controls: the session counts as connected and can
    // still be used.
    EXPECT_TRUE(row(0).controls_enabled);
    EXPECT_EQ(row(0).tone, static_cast<int>(Tone::Connected));
    EXPECT_EQ(row(0).prompt, 0);
    // Clearing the flag stands for the first thing drawn. The state was Connected all along, so
    // only the note goes.
    session->publish([](RdpSnapshot& s) { s.details.surface_commands_only = false; });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.status == 0; }));
}

// While a session waits to reconnect, its status line says why the
// connection was lost: the failure sentence of the error's hint, else the
// error's own message; once connected again nothing is left of it.
TEST_F(TabRows, AReconnectingRowSaysWhyTheConnectionWasLost) {
    struct Case {
        const char* name;
        SessionError error;
        int code;
        const char* detail;
    };
    // With a hint the row carries the sentence's code and leaves the detail empty, so the reason
    // isn't given twice. Without one the code is 0 and the error's message takes its place.
    const Case cases[] = {
        {"with a hint",
         {SessionErrorKind::Connect, "the host closed the connection",
          FailureHint(FailureHint::Tag::Closed)},
         8,
         ""},
        {"with a message only",
         {SessionErrorKind::Connect, "sending to the host failed"},
         0,
         "sending to the host failed"},
    };
    make_app();
    open(1, Protocol::Rdp);
    auto session = rdp_engine_.last();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->publish([&](RdpSnapshot& s) {
            s.state = SessionState::Reconnecting;
            s.reconnect = ReconnectProgress{std::chrono::milliseconds(900), 1, 8};
            s.last_error = c.error;
        });
        // The reason is part of the wait, so a row that has the right state but not yet the right
        // reason doesn't end it.
        ASSERT_TRUE(row_is(0,
                           [&](const auto& r) {
                               return r.status == 10 && r.reason_code == c.code &&
                                      r.reason_detail == QString::fromUtf8(c.detail);
                           }))
            << int(row(0).reason_code) << " " << row(0).reason_detail.toStdString();
        // Back to connected between the cases. The snapshot keeps what earlier changes set, so
        // both the progress and the error are cleared by hand.
        session->publish([](RdpSnapshot& s) {
            s.state = SessionState::Connected;
            s.reconnect.reset();
            s.last_error.reset();
        });
        ASSERT_TRUE(row_is(0, [](const auto& r) { return r.status == 0; }));
        EXPECT_EQ(row(0).reason_code, 0);
        EXPECT_TRUE(row(0).reason_detail.isEmpty());
    }
}

TEST_F(TabRows, AnAnsweredCardStaysHiddenUntilItsQuestionComesBack) {
    make_app();
    open(1);
    auto session = engine_.last();
    // The same request is published twice in this test. Its third field is the text above the
    // sign-in fields and its last the error of the attempt before; the row passes both on
    // unchanged.
    const CredentialRequest request{{CredentialKind::VncPassword},
                                    CredentialKind::VncPassword,
                                    "the host wants a password",
                                    std::string("wrong password")};
    session->publish([&](VncSnapshot& s) {
        s.state = SessionState::AwaitingCredentials;
        s.credential_request = request;
    });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 1; }));
    EXPECT_EQ(row(0).tone, static_cast<int>(Tone::Waiting));
    EXPECT_EQ(row(0).sign_in_detail.toStdString(), "the host wants a password");
    EXPECT_EQ(row(0).sign_in_error.toStdString(), "wrong password");
    EXPECT_EQ(row(0).prompt_host.toStdString(), address(1));
    EXPECT_EQ(row(0).status, 5);

    // The answer hides the card during the call, before the engine has reacted, so the row is read
    // without a wait.
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("pw"), false);
    EXPECT_EQ(row(0).prompt, 0);
    // The engine still publishes the request: the card stays hidden.
    session->publish([](VncSnapshot& s) { s.rectangles += 1; });
    // Nothing in the row changes with this snapshot, so its arrival is seen by the rectangle
    // count. Without the wait the next check could pass before the tab had looked at the repeated
    // request.
    ASSERT_TRUE(until([&] {
        return app_->tabs().tab_at(0)->snapshot &&
               app_->tabs().tab_at(0)->snapshot->vnc()->rectangles == 1;
    }));
    EXPECT_EQ(row(0).prompt, 0);
    // Withdrawn, then asked again: the card shows again.
    session->publish([](VncSnapshot& s) {
        s.state = SessionState::Authenticating;
        s.credential_request.reset();
    });
    // The tab has to see a snapshot without a request before the next one counts as a new
    // question. If both changes were published with no wait between them, it might see only the
    // last and keep the card hidden.
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.status == 6; }));
    session->publish([&](VncSnapshot& s) {
        s.state = SessionState::AwaitingCredentials;
        s.credential_request = request;
    });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 1; }));
}

TEST_F(TabRows, AnRdpHostsSignInComesBeforeItsCertificate) {
    make_app();
    open(1, Protocol::Rdp);
    auto session = rdp_engine_.last();
    rdp_engine::session::Fingerprint remembered{};
    rdp_engine::session::Fingerprint presented{};
    // The two patterns can't be mistaken for each other: the remembered bytes run from 00 to 1F,
    // the presented ones from F0 to FF and then over again, so byte 17 is F1. The texts expected
    // below are these 32 bytes in groups of two.
    for (std::size_t i = 0; i < presented.size(); ++i) {
        remembered[i] = static_cast<std::uint8_t>(i);
        presented[i] = static_cast<std::uint8_t>(0xF0 + (i % 16));
    }
    // Both questions arrive in one snapshot, so the order in which they are shown is the tab's own
    // choice.
    session->publish([&](RdpSnapshot& s) {
        s.state = SessionState::AwaitingCredentials;
        s.credential_request = CredentialRequest{{CredentialKind::WindowsAccount},
                                                 CredentialKind::WindowsAccount,
                                                 "sign in",
                                                 std::nullopt};
        s.details.certificate_prompt =
            rdp_engine::session::CertificatePrompt{remembered, presented};
    });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 1; }));
    EXPECT_TRUE(row(0).offers_account);
    EXPECT_EQ(row(0).sign_in_method, 0);
    EXPECT_TRUE(row(0).keyboard_offered);
    EXPECT_FALSE(row(0).is_mac);

    app_->tabs().submit_sign_in(0, 0, "ann", runtime::SecretBuffer::from_text("pw"), false);
    // Read straight after the answer and with no new snapshot: the tab goes on to the second
    // question by itself, since the first now counts as answered.
    const auto r = row(0);
    ASSERT_EQ(r.prompt, 4) << "the certificate question is next";
    EXPECT_EQ(r.certificate_host.toStdString(), address(1));
    EXPECT_EQ(r.known_fingerprint.toStdString(),
              "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F 1011 1213 1415 1617 1819 1A1B 1C1D 1E1F");
    EXPECT_EQ(r.new_fingerprint.toStdString(),
              "F0F1 F2F3 F4F5 F6F7 F8F9 FAFB FCFD FEFF F0F1 F2F3 F4F5 F6F7 F8F9 FAFB FCFD FEFF");
    EXPECT_EQ(r.tone, static_cast<int>(Tone::Waiting));
    (void)session->take_commands();
    // The queue was emptied just before, so the sign-in isn't in it and the only command found
    // below is this answer.
    app_->tabs().answer_certificate(0, true);
    EXPECT_EQ(row(0).prompt, 0);
    const auto sent = session->take_engine_commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto* trust = std::get_if<rdp_command::AnswerTrust>(&sent.front());
    ASSERT_TRUE(trust);
    EXPECT_TRUE(trust->accept);
}

TEST_F(TabRows, ARejectedSignInAsksAgainWithTheAccountAsTyped) {
    make_app();
    open(1, Protocol::Rdp);
    auto session = rdp_engine_.last();
    // Publishes the same question each time; only the error differs, empty at first and set after
    // the refusal.
    const auto ask = [&](std::optional<std::string> error) {
        session->publish([&](RdpSnapshot& s) {
            s.state = SessionState::AwaitingCredentials;
            s.credential_request = CredentialRequest{
                {CredentialKind::WindowsAccount}, CredentialKind::WindowsAccount, "sign in", error};
        });
    };
    ask(std::nullopt);
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 1; }));
    // The engine has named no account, so the field starts empty.
    EXPECT_TRUE(row(0).account.isEmpty());
    app_->tabs().submit_sign_in(0, 0, "ann", runtime::SecretBuffer::from_text("typo"), false);
    ASSERT_EQ(row(0).prompt, 0);
    session->publish([](RdpSnapshot& s) {
        s.state = SessionState::Authenticating;
        s.credential_request.reset();
    });
    // Waits until the withdrawal has been applied, so that the request which follows is taken as a
    // new question and its card is shown.
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 0 && r.status == 6; }));
    ask(std::string("wrong password"));
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 1; }));
    // No snapshot in this test contains the name. It comes from the submit_sign_in() call, so the
    // tab has to keep it through the refused attempt.
    EXPECT_EQ(row(0).account.toStdString(), "ann");
    EXPECT_EQ(row(0).sign_in_error.toStdString(), "wrong password");
}

TEST_F(TabRows, AnAppleHostsDisplaysAndTheChosenOne) {
    make_app();
    open(1);
    auto session = engine_.last();
    // Makes the change for a host with that many displays. The first is the main one, and current
    // is the id of the display being shown, not its position.
    auto apple = [](std::size_t displays, std::optional<std::uint32_t> current) {
        return [=](VncSnapshot& s) {
            s.state = SessionState::Connected;
            vnc_engine::session::AppleCapabilities caps;
            caps.bytes[1] = 0x04;  // display choice
            caps.bytes[2] = 0x08;  // console visibility
            s.details.apple_capabilities = caps;
            rfb_protocol::decoder::DisplayLayout layout;
            for (std::size_t i = 0; i < displays; ++i) {
                rfb_protocol::decoder::RemoteDisplay d;
                // Ids start at 70 so that they can't be confused with list positions: a choice
                // sent without translation would show up as 1 or 2 and not as 71.
                d.id = 70 + static_cast<std::uint32_t>(i);
                d.is_main = i == 0;
                layout.displays.push_back(d);
            }
            layout.current_display = current;
            // This is what turns curtain_on on in the row; that the curtain is offered at all
            // comes from the capability bits above.
            layout.obscured = true;
            s.details.displays = layout;
        };
    };
    session->publish(apple(1, std::nullopt));
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.controls_enabled; }));
    EXPECT_FALSE(row(0).display_offered) << "one display offers no choice";
    EXPECT_TRUE(row(0).curtain_offered);
    EXPECT_TRUE(row(0).curtain_on);
    EXPECT_FALSE(row(0).ctrl_alt_del_offered);
    EXPECT_TRUE(row(0).quality_offered);
    EXPECT_TRUE(app_->tabs().display_names().stringList().isEmpty());

    session->publish(apple(2, 71));
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.display_offered; }));
    // Index 0 stands for all displays, so listed ones start at 1. Id 71 is the second in the list
    // and gives index 2.
    EXPECT_EQ(row(0).display_index, 2);
    EXPECT_EQ(app_->tabs().display_names().stringList(), (QStringList{"1 (main)", "2"}));
    // Id 99 matches neither 70 nor 71. The answer is -1 and not 0, because 0 would claim that all
    // the displays are shown.
    session->publish(apple(2, 99));
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.display_index == -1; }))
        << "a current display that is not listed";

    (void)session->take_commands();
    // With two displays the valid choices are 0, 1 and 2. Choice 3 is dropped before anything is
    // sent.
    app_->tabs().set_display(0, 3);
    EXPECT_TRUE(session->take_commands().empty()) << "beyond the known displays";
    app_->tabs().set_display(0, 2);
    app_->tabs().set_display(0, 0);
    const auto sent = session->take_engine_commands();
    ASSERT_EQ(sent.size(), 2u);
    const auto* second = std::get_if<vnc_command::SetDisplay>(&sent[0]);
    const auto* all = std::get_if<vnc_command::SetDisplay>(&sent[1]);
    ASSERT_TRUE(second && all);
    // Choice 2 is turned back into the id of the second display: mode 1 selects a single one, and
    // 71 is its id. Choice 0 goes out as mode 0, for which the display field isn't compared.
    EXPECT_EQ(second->mode, 1u);
    EXPECT_EQ(second->display, 71u);
    EXPECT_EQ(all->mode, 0u);
}

TEST_F(TabRows, SwitchesAreKeptOnlyWhenTheSessionTookThem) {
    make_app();
    open(1);
    auto session = engine_.last();
    // A session that reads nothing: its command channel fills up.
    for (int i = 0; i < 200; ++i) app_->tabs().set_quality(0, 2);
    app_->tabs().set_view_only(0, true);
    // The command found no room, so the tab, its row and the router all keep the old value. If the
    // switch were stored anyway, the user would see a view-only tab whose session was never told.
    EXPECT_FALSE(app_->tabs().tab_at(0)->view_only);
    EXPECT_FALSE(row(0).view_only);
    EXPECT_TRUE(app_->router().takes_input());

    (void)session->take_commands();
    // The same call as before. The only difference is that the queue has been emptied, so it is
    // taken this time.
    app_->tabs().set_view_only(0, true);
    EXPECT_TRUE(app_->tabs().tab_at(0)->view_only);
    EXPECT_TRUE(row(0).view_only);
    EXPECT_FALSE(app_->router().takes_input()) << "a view-only tab gets no input";
    // Another tab takes input; coming back refuses it again.
    open(2);
    // Opening the second tab selected it, and view-only belongs to a tab, not to the router: the
    // input setting changes with each selection.
    EXPECT_TRUE(app_->router().takes_input());
    app_->tabs().select_tab(0);
    EXPECT_FALSE(app_->router().takes_input());
    // Applies to the selected tab, so the router has to pick it up without another selection.
    app_->tabs().set_view_only(0, false);
    EXPECT_TRUE(app_->router().takes_input());

    // The keyboard choice is an RDP session's: a VNC tab keeps its own.
    (void)session->take_commands();
    app_->tabs().set_keyboard(0, 0);
    // The queue was emptied just above, so nothing here means that nothing was sent, not that
    // there was no room for it.
    EXPECT_TRUE(session->take_commands().empty());
    EXPECT_EQ(app_->tabs().tab_at(0)->keyboard, 1);
    EXPECT_EQ(row(0).keyboard_index, 1);
}

TEST_F(TabRows, ReconnectPressedTwiceConnectsOnce) {
    make_app();
    open(1);
    engine_.last()->publish([](VncSnapshot& s) { s.state = SessionState::Failed; });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 3; }));
    const std::uint64_t old_id = app_->tabs().tab_at(0)->id;
    app_->tabs().reconnect_tab(0);
    // By now index 0 holds the replacement, which hasn't failed, so the second press must do
    // nothing. The two sessions counted below are the first one and its single replacement.
    app_->tabs().reconnect_tab(0);
    EXPECT_EQ(engine_.count(), 2u);
    ASSERT_EQ(app_->tabs().tab_count(), 1u) << "the new session takes the tab's place";
    // A new id although address and position stay the same, so anything that remembered the old id
    // can't take the new session for the failed one.
    EXPECT_NE(app_->tabs().tab_at(0)->id, old_id);
    EXPECT_EQ(app_->tabs().tab_at(0)->address, address(1));
    EXPECT_EQ(engine_.last()->config().address, address(1));
}

// ---------------------------------------------------------------- failure card

struct FailureCase {
    const char* name;
    std::optional<SessionError> error;
    // Decides the title of a Connect error: Connect if the session never came up, ConnectionLost
    // if it did.
    bool was_connected;
    FailureKind kind;
    FailureSentence code;
    // Fills the gap in the sentence; empty for sentences without one. The detail is the error's
    // own message, present when no sentence replaces it or when the error asks for it.
    std::string argument;
    std::string detail;
};

TEST(FailureCard, TitlesSentencesArgumentsAndDetails) {
    // The message is the same for each error, so a detail of "the words" shows that the message
    // was used and an empty one that the hint's sentence took its place.
    auto error = [](SessionErrorKind kind, std::optional<FailureHint> hint = std::nullopt,
                    bool detail = false) { return SessionError(kind, "the words", hint, detail); };
    // The arguments show three ways of writing a number. A sign-in status is padded to eight hex
    // digits, so 5 becomes 0x00000005. A disconnect code has at least four, so 4 becomes 0x0004,
    // but 0x12345 keeps all five of its digits. A count of restarts is decimal.
    const std::vector<FailureCase> cases = {
        {"no error", std::nullopt, false, FailureKind::General, FailureSentence::None, "", ""},
        {"no hint: the message is the detail", error(SessionErrorKind::Protocol), false,
         FailureKind::Protocol, FailureSentence::None, "", "the words"},
        {"connect before the session was up",
         error(SessionErrorKind::Connect, FailureHint::Tag::Refused), false, FailureKind::Connect,
         FailureSentence::Refused, "", ""},
        {"connect after it was up", error(SessionErrorKind::Connect, FailureHint::Tag::Refused),
         true, FailureKind::ConnectionLost, FailureSentence::Refused, "", ""},
        {"a hint with the differing attempts",
         error(SessionErrorKind::Connect, FailureHint::Tag::NoneReachable, true), false,
         FailureKind::Connect, FailureSentence::NoneReachable, "", "the words"},
        {"sign-in status",
         error(SessionErrorKind::AuthenticationRejected, FailureHint::sign_in_status(5)), false,
         FailureKind::SignIn, FailureSentence::SignInStatus, "0x00000005", ""},
        {"media restarts", error(SessionErrorKind::Media, FailureHint::media_not_recovered(4)),
         false, FailureKind::HighPerformance, FailureSentence::MediaNotRecovered, "4", ""},
        {"host component failed",
         error(SessionErrorKind::EndedByHost,
               FailureHint::host_disconnect(HostDisconnectReason::HostComponentFailed, 4)),
         false, FailureKind::Interrupted, FailureSentence::HostComponentFailed, "0x0004", ""},
        {"host ended with a wide code",
         error(SessionErrorKind::EndedByHost,
               FailureHint::host_disconnect(HostDisconnectReason::HostEnded, 0x12345)),
         false, FailureKind::Interrupted, FailureSentence::HostEnded, "0x12345", ""},
        {"host shutting down: no argument",
         error(SessionErrorKind::EndedByHost,
               FailureHint::host_disconnect(HostDisconnectReason::HostShuttingDown, 7)),
         false, FailureKind::Interrupted, FailureSentence::HostShuttingDown, "", ""},
        {"cancelled", error(SessionErrorKind::Cancelled), false, FailureKind::General,
         FailureSentence::None, "", "the words"},
        {"address unknown", error(SessionErrorKind::Connect, FailureHint::Tag::AddressUnknown),
         false, FailureKind::Connect, FailureSentence::AddressUnknown, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works from the error and the flag alone, so no App is needed for this table.
        const auto f = failure::Failure::of(c.error, c.was_connected);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.argument, c.argument);
        EXPECT_EQ(f.detail, c.detail);
    }
}

// The card words every hint, and every reason a host gives, with the
// sentence the hint itself carries: no code lands on a neighbour's sentence.
TEST(FailureCard, EverySentenceIsTheHintsOwn) {
    std::vector<FailureHint> hints;
    // Goes by number up to kTagCount, so a new tag is covered without a change here. Two tags
    // carry a number and are made by their own functions. HostDisconnect is left out because it
    // also needs a reason; the next loop adds it once for each reason.
    for (std::uint8_t t = 0; t < FailureHint::kTagCount; ++t) {
        const auto tag = static_cast<FailureHint::Tag>(t);
        if (tag == FailureHint::Tag::SignInStatus) {
            hints.push_back(FailureHint::sign_in_status(0xc000006d));
        } else if (tag == FailureHint::Tag::MediaNotRecovered) {
            hints.push_back(FailureHint::media_not_recovered(3));
        } else if (tag != FailureHint::Tag::HostDisconnect) {
            hints.emplace_back(tag);
        }
    }
    for (std::uint8_t r = 0; r < session_core::error::kHostDisconnectReasonCount; ++r) {
        hints.push_back(FailureHint::host_disconnect(static_cast<HostDisconnectReason>(r), 0x2a));
    }
    const auto texts = vellicast_ui::Texts::failure_texts();
    for (const FailureHint& hint : hints) {
        SCOPED_TRACE(hint.name());
        const auto f =
            failure::Failure::of(SessionError(SessionErrorKind::Connect, "m", hint), false);
        // These two stop the test before the code is used as an index into texts.
        ASSERT_NE(f.code, FailureSentence::None);
        ASSERT_LT(static_cast<std::size_t>(f.code), texts.size());
        std::string sentence = texts[static_cast<std::size_t>(f.code)];
        // Puts the argument in place of the two characters "{}", as the card does when it is
        // shown. With three media restarts the gap becomes "3". A sentence without a gap is
        // compared as it stands.
        if (const auto gap = sentence.find("{}"); gap != std::string::npos) {
            sentence.replace(gap, 2, f.argument);
        }
        EXPECT_EQ(sentence, hint.text());
    }
}

TEST_F(TabRows, AConnectionLostAfterItWasUpIsTitledSo) {
    make_app();
    open(1);
    auto session = engine_.last();
    session->publish([](VncSnapshot& s) { s.state = SessionState::Connected; });
    // The tab has to have applied the connected snapshot before the next is published. If it never
    // saw one, the failure below would be titled as a connection that was never made.
    ASSERT_TRUE(
        row_is(0, [](const auto& r) { return r.tone == static_cast<int>(Tone::Connected); }));
    session->publish([](VncSnapshot& s) { s.state = SessionState::Reconnecting; });
    // Passing through Reconnecting shows that the tab remembers having been up, and doesn't only
    // look at the state just before the failure.
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.status == 11; }));
    session->publish([](VncSnapshot& s) {
        s.state = SessionState::Failed;
        s.last_error = SessionError(SessionErrorKind::Connect, "refused",
                                    FailureHint(FailureHint::Tag::Refused));
    });
    ASSERT_TRUE(row_is(0, [](const auto& r) { return r.prompt == 3; }));
    // The number for a lost connection. The sentence is the one for Refused in any case; only the
    // title depends on the session having been up.
    EXPECT_EQ(row(0).failure_kind, 3);
    EXPECT_EQ(row(0).failure_code, 4);
    EXPECT_FALSE(row(0).failure_final);
}

// ---------------------------------------------------------------- texts

TEST(RowTexts, SharesOfEncodings) {
    using vnc_engine::session::EncodingTally;
    struct Case {
        std::vector<EncodingTally> tallies;
        std::string text;
    };
    // The first number of a pair is the amount, the second the encoding. In the first case the sum
    // is 400, so 300 is 75%, and an amount of 0 is still listed. Shares are rounded: 2 of 3 is
    // 67%. If the amounts add up to nothing the text is empty, which also avoids a division by
    // zero. An encoding without a name, here -5, is shown by its number.
    const std::vector<Case> cases = {
        {{{300, 7}, {100, 0}, {0, 16}}, "Tight 75%, Raw 25%, ZRLE 0%"},
        {{{1, 0}, {1, 1}}, "Raw 50%, CopyRect 50%"},
        {{{0, 0}, {0, 16}}, ""},
        {{}, ""},
        {{{2, -5}, {1, 1011}}, "-5 67%, MultiVariant 33%"},
        // Sums beyond 64 bits still share correctly.
        {{{~std::uint64_t{0}, 5}, {~std::uint64_t{0}, 6}}, "Hextile 50%, Zlib 50%"},
    };
    for (const auto& c : cases) EXPECT_EQ(session::encoding_shares(c.tallies), c.text);
}

TEST(RowTexts, TransferRows) {
    // Name and id are the same for each status, so the table holds only what affects the text, the
    // progress and whether the transfer is active.
    auto status = [](TransferState state, std::uint64_t done, std::uint64_t total,
                     TransferDirection direction = TransferDirection::ToServer) {
        TransferStatus s;
        s.name = "report.pdf";
        s.state = std::move(state);
        s.bytes_done = done;
        s.total_bytes = total;
        s.transfer_id = 9;
        s.direction = direction;
        return s;
    };
    auto done_as = TransferState::of(TransferState::Kind::Done);
    // The name the file was saved under. It appears in the status text, while the row's name stays
    // the one the transfer began with.
    done_as.final_name = "report 2.pdf";
    auto failed = TransferState::of(TransferState::Kind::Failed);
    failed.code = 3;
    struct Case {
        TransferStatus status;
        std::string text;
        bool active;
        float progress;
    };
    // Units go up in thousands: 1500 bytes are 1.5 KB, and plain bytes have no decimals. TB is the
    // last unit, so 2.5 million GB read 2500.0 TB. Progress is done over total, 1500 of 3,000,000
    // being 0.0005, and a total of 0 gives 0 and no division. A cancelled or failed transfer keeps
    // the 0.1 it had reached.
    const std::vector<Case> cases = {
        {status(TransferState::of(TransferState::Kind::InProgress), 1500, 3'000'000),
         "Sending 1.5 KB of 3.0 MB", true, 0.0005f},
        {status(TransferState::of(TransferState::Kind::InProgress), 999, 0,
                TransferDirection::FromServer),
         "Receiving 999 B of 0 B", true, 0.0f},
        {status(TransferState::of(TransferState::Kind::InProgress), 2'500'000'000'000'000ull,
                5'000'000'000'000'000ull),
         "Sending 2500.0 TB of 5000.0 TB", true, 0.5f},
        {status(TransferState::of(TransferState::Kind::Starting), 0, 10,
                TransferDirection::FromServer),
         "Receiving\u2026", true, 0.0f},
        {status(done_as, 10, 10), "Done, as report 2.pdf", false, 1.0f},
        {status(TransferState::of(TransferState::Kind::Done), 10, 10), "Done", false, 1.0f},
        {status(TransferState::of(TransferState::Kind::Cancelled), 1, 10), "Cancelled", false,
         0.1f},
        {status(failed, 1, 10), "Failed (3)", false, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto row = session::transfer_row(c.status);
        EXPECT_EQ(row.status.toStdString(), c.text);
        EXPECT_EQ(row.name.toStdString(), "report.pdf");
        EXPECT_EQ(row.id, 9);
        EXPECT_EQ(row.active, c.active);
        EXPECT_FLOAT_EQ(row.progress, c.progress);
    }
    auto big = status(TransferState::of(TransferState::Kind::Starting), 0, 0);
    // This id is 4,294,967,280, more than the row's int can hold. It is held at the largest int,
    // where a plain conversion would make it negative.
    big.transfer_id = 0xFFFFFFF0u;
    EXPECT_EQ(session::transfer_row(big).id, 2147483647);
}

TEST(RowTexts, SaveCard) {
    struct Case {
        std::vector<std::string> items;
        std::optional<std::filesystem::path> folder;
        std::string name;
        std::string label;
        std::size_t count;
    };
    // A trailing slash doesn't count, so "/a/b/" is named b, but a path of slashes alone has no
    // last part and stays whole. Several items have no common name, only a count. The label is the
    // folder's last part, at most 24 characters: 30 are cut to 23 and an ellipsis, while exactly
    // 24 stay as they are.
    const std::vector<Case> cases = {
        {{"/a/b/"}, std::nullopt, "b", "", 1},
        {{"///"}, std::nullopt, "///", "", 1},
        {{"x", "y"}, std::filesystem::path("/home/ann/Downloads"), "", "Downloads", 2},
        {{"x"},
         std::filesystem::path("/srv/" + std::string(30, 'f')),
         "x",
         std::string(23, 'f') + "\u2026",
         1},
        {{"x"},
         std::filesystem::path("/srv/" + std::string(24, 'g')),
         "x",
         std::string(24, 'g'),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.label);
        const auto view = saving::SavePrompt{c.items, c.folder}.view();
        EXPECT_EQ(view.name, c.name);
        EXPECT_EQ(view.folder_label, c.label);
        EXPECT_EQ(view.count, c.count);
    }
}

// Every state the engines report, with the status line the state alone
// decides; the lines that need more (connected, reconnecting) come from the
// row tests above.
TEST(RowTexts, EachSessionStateHasItsStatusLine) {
    using vellicast_ui::codes::StatusCode;
    struct Case {
        SessionState state;
        // Empty where the state alone can't decide the line and the row has to look at more of the
        // snapshot.
        std::optional<StatusCode> status;
    };
    // Idle shares the line for resolving, which is also what a tab shows before its first
    // snapshot. Closed has None, an actual answer and not an empty one: there is nothing to say
    // about it.
    const std::vector<Case> cases = {
        {SessionState::Idle, StatusCode::Resolving},
        {SessionState::Resolving, StatusCode::Resolving},
        {SessionState::Connecting, StatusCode::Connecting},
        {SessionState::NegotiatingProtocol, StatusCode::Negotiating},
        {SessionState::NegotiatingSecurity, StatusCode::Negotiating},
        {SessionState::AwaitingCredentials, StatusCode::WaitingForSignIn},
        {SessionState::Authenticating, StatusCode::SigningIn},
        {SessionState::AwaitingTrustDecision, StatusCode::CertificateChanged},
        {SessionState::ReceivingServerInit, StatusCode::PreparingDesktop},
        {SessionState::SelectingSession, StatusCode::ChoosingJoin},
        {SessionState::InitializingFramebuffer, StatusCode::PreparingDesktop},
        {SessionState::Connected, std::nullopt},
        {SessionState::NegotiatingMedia, std::nullopt},
        {SessionState::MediaActive, std::nullopt},
        {SessionState::Reconnecting, std::nullopt},
        {SessionState::Disconnecting, StatusCode::Disconnecting},
        {SessionState::Closed, StatusCode::None},
        {SessionState::Failed, StatusCode::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(session_core::session::debug_name(c.state));
        EXPECT_EQ(session::status_of(c.state), c.status);
    }
}

// ---------------------------------------------------------------- statistics

TEST_F(TabRows, StatisticsFollowTheSelectedTabsSnapshot) {
    make_app();
    open(1);
    auto vnc = engine_.last();
    open(2, Protocol::Rdp);
    auto rdp = rdp_engine_.last();
    // Opening the RDP tab selected it, so the VNC tab is chosen again before its figures are
    // awaited.
    app_->tabs().select_tab(0);
    vnc->publish([](VncSnapshot& s) {
        s.state = SessionState::Connected;
        s.width = 1920;
        s.height = 1080;
        // Rates come in bytes a second and are shown in kilobits: 2,500,000 × 8 / 1000 is 20000.
        // The 124 bytes sent make 992 bits, which is cut down to 0. Decoding is in microseconds,
        // and 12,999 is cut to 12 ms and not rounded to 13.
        s.receive_rate = 2'500'000;
        s.send_rate = 124;
        s.decode_rate = 12'999;
        s.details.encodings = {{300, 7}, {100, 0}};
    });
    // The mode tells which figures the panel has: 2 for VNC, 3 for RDP, 1 for High Performance
    // media and 0 for none.
    ASSERT_TRUE(until([&] { return app_->tabs().stats().mode == 2; }));
    auto stats = app_->tabs().stats();
    EXPECT_EQ(stats.width, 1920);
    EXPECT_EQ(stats.height, 1080);
    EXPECT_EQ(stats.received_kbps, 20000);
    EXPECT_EQ(stats.sent_kbps, 0);
    EXPECT_EQ(stats.decode_ms, 12);
    EXPECT_EQ(stats.encodings.toStdString(), "Tight 75%, Raw 25%");

    // A tab that is not selected leaves the panel alone.
    rdp->publish([](RdpSnapshot& s) {
        s.state = SessionState::Connected;
        s.width = 1024;
        s.height = 768;
        // In kilobits this would be 8,000,000,000, more than an int holds.
        s.receive_rate = 1'000'000'000'000ull;
        s.details.gfx_output = rdp_engine::session::Size32{1280, 720};
        s.details.audio_format = rdp_engine::session::PcmFormat{44100, 2};
        // The smaller tally comes first here, but the text below starts with the larger share, so
        // the codecs are ordered by amount.
        s.details.codec_tallies = {{100, rdp_engine::stats::Codec::Planar},
                                   {300, rdp_engine::stats::Codec::Avc420}};
    });
    // The panel isn't supposed to change, so it gives nothing to wait for. The test waits on the
    // tab's own snapshot; otherwise the next check might pass merely because the snapshot hadn't
    // arrived.
    ASSERT_TRUE(applied(1, SessionState::Connected));
    EXPECT_EQ(app_->tabs().stats().mode, 2);
    app_->tabs().select_tab(1);
    // Read without a wait: selecting a tab fills the panel from the snapshot it already has.
    stats = app_->tabs().stats();
    EXPECT_EQ(stats.mode, 3);
    EXPECT_EQ(stats.width, 1280) << "the Graphics Pipeline's output size";
    EXPECT_EQ(stats.height, 720);
    EXPECT_TRUE(stats.audio);
    EXPECT_EQ(stats.audio_hz, 44100);
    EXPECT_EQ(stats.audio_channels, 2);
    EXPECT_EQ(stats.received_kbps, 2147483647) << "clamped";
    EXPECT_EQ(stats.encodings.toStdString(), "AVC420 75%, Planar 25%");

    // High Performance: the media's figures.
    app_->tabs().select_tab(0);
    vnc->publish([](VncSnapshot& s) {
        s.state = SessionState::MediaActive;
        vnc_engine::session::MediaStats media;
        media.codec = apple_media::stats::PayloadCodec::H264;
        media.incomplete_access_units = 3;
        media.keyframe_requests = 2;
        media.backing_width = 1920;
        media.backing_height = 1080;
        media.tile_count = 2;
        s.details.media_stats = media;
        // Frames of both tiles: 61 a second, 30.5 a tile.
        s.details.media_rates = vnc_engine::session::MediaRates{1'000'000, 16'000, 61};
    });
    ASSERT_TRUE(until([&] { return app_->tabs().stats().mode == 1; }));
    stats = app_->tabs().stats();
    EXPECT_EQ(stats.width, 1920) << "the media canvas, not the framebuffer";
    EXPECT_EQ(stats.height, 1080);
    EXPECT_EQ(stats.tiles, 2);
    EXPECT_EQ(stats.fps, 31) << "one tile's frames, rounded half up";
    // Media rates are bytes a second too: 1,000,000 gives 8000 kilobits and 16,000 gives 128.
    EXPECT_EQ(stats.video_kbps, 8000);
    EXPECT_EQ(stats.audio_kbps, 128);
    EXPECT_TRUE(stats.h264);
    EXPECT_EQ(stats.incomplete_units, 3);
    EXPECT_EQ(stats.keyframe_requests, 2);
    // The tallies published earlier are still in this snapshot, but they don't belong to the media
    // stream and aren't shown with it.
    EXPECT_TRUE(stats.encodings.isEmpty());

    // No longer connected: nothing to show.
    vnc->publish([](VncSnapshot& s) { s.state = SessionState::Reconnecting; });
    ASSERT_TRUE(until([&] { return app_->tabs().stats().mode == 0; }));
    // Compares the whole struct with an empty one, so no figure of the media mode can be left
    // behind unnoticed.
    EXPECT_EQ(app_->tabs().stats(), vellicast_ui::StatsData{});
}

// ---------------------------------------------------------------- transfer rows

TEST_F(TabRows, TransferRowsUpdateInPlaceAndFollowTheSelection) {
    make_app();
    open(1);
    auto first = engine_.last();
    open(2);
    auto second = engine_.last();
    app_->tabs().select_tab(0);
    // Out of 1000 bytes, 500 done give exactly 0.5, which lets the test compare progress with ==
    // further down.
    auto transfer = [](std::uint32_t id, std::uint64_t done) {
        TransferStatus s;
        s.name = "file " + std::to_string(id);
        s.state = TransferState::of(TransferState::Kind::InProgress);
        s.total_bytes = 1000;
        s.bytes_done = done;
        s.transfer_id = id;
        return s;
    };
    first->publish([&](VncSnapshot& s) {
        s.state = SessionState::Connected;
        s.details.transfers = {transfer(1, 0), transfer(2, 0)};
    });
    auto& model = app_->tabs().transfer_rows();
    ASSERT_TRUE(until([&] { return model.rowCount() == 2; }));
    // The spies are created once both rows are in place, so the insertions that brought them in
    // aren't counted.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The first transfer is published again unchanged. The single dataChanged expected below can
    // then only be for the second, which shows that rows are compared before they are reported.
    first->publish([&](VncSnapshot& s) {
        s.details.transfers = {transfer(1, 0), transfer(2, 500)};
    });
    ASSERT_TRUE(until([&] { return model.rows()[1].progress == 0.5f; }));
    EXPECT_EQ(inserted.count() + removed.count() + reset.count(), 0)
        << "progress keeps the rows where they are";
    EXPECT_EQ(changed.count(), 1) << "only the row that changed";

    // The other tab's transfers replace them on selection, and come back.
    second->publish([&](VncSnapshot& s) {
        s.state = SessionState::Connected;
        s.details.transfers = {transfer(7, 100)};
    });
    // Waits for the other tab's snapshot to be applied; only then does the unchanged count of 2
    // show that an unselected tab leaves the model alone.
    ASSERT_TRUE(applied(1, SessionState::Connected));
    EXPECT_EQ(model.rowCount(), 2);
    app_->tabs().select_tab(1);
    // No wait here: selecting the tab replaces the rows during the call, from the snapshot the tab
    // already holds. The same goes for the way back.
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.rows()[0].id, 7);
    app_->tabs().select_tab(0);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.rows()[1].id, 2);
}

}  // namespace
}  // namespace vellicast::app
