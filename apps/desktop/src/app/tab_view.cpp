/*
 * Builds, from scratch on each call, the value that a tab's row and card are drawn from, and
 * changes nothing in the tab. Without a snapshot the result is just the address and a resolving
 * status. With one, a ranked chain picks at most one prompt and the tone, the session state then
 * gives status, host and retry texts, and the security code follows. The toolbar controls come
 * last because they read the controls_enabled value set before them. The answered flags of the tab
 * take a card away as soon as the session has accepted the answer, before a new snapshot arrives.
 */
#include "app/tab_view.hpp"

#include <algorithm>
#include <chrono>

#include "failure/failure.hpp"

namespace vellicast::app {

namespace {

using session_core::session::CredentialKind;
using session_core::session::is_connected;
using session_core::session::SessionState;
using vellicast::session::TabView;
using vellicast_ui::codes::StatusCode;
using vellicast_ui::codes::Tone;
namespace prompt = vellicast::session::prompt;

prompt::SignIn sign_in_card(const Tab& tab,
                            const session_core::session::CredentialRequest& request) {
    prompt::SignIn card;
    card.title = tab.title;
    card.text = request.text;
    card.account = tab.account.value_or(std::string());
    card.detail = request.detail.value_or(std::string());
    card.method = session::method_of(request.kind);
    // Each offered kind just raises a flag, so order and duplicates do not matter: WindowsAccount
    // and VncPassword together give offers_account and offers_password. The method above comes
    // from the request's own kind instead, not from this list.
    for (CredentialKind kind : request.offered) {
        switch (kind) {
            case CredentialKind::AppleAccount:
            case CredentialKind::WindowsAccount:
                card.offers_account = true;
                break;
            case CredentialKind::VncPassword:
                card.offers_password = true;
                break;
            case CredentialKind::AskPermission:
                card.offers_ask = true;
                break;
            case CredentialKind::NoSecurity:
                card.offers_none = true;
                break;
        }
    }
    // Without a keeper there is nowhere to save to; Tabs::submit_sign_in tests the same field
    // again before it holds on to a password.
    card.can_save = static_cast<bool>(tab.credential_keeper);
    return card;
}

// False both when the host announced no capabilities at all and when this bit is missing from
// them.
bool capability(const vnc_engine::session::VncDetails& details,
                vnc_engine::session::AppleCapability bit) {
    return details.apple_capabilities && details.apple_capabilities->has(bit);
}

// The toolbar's controls of a VNC session.
void vnc_controls(const vnc_engine::session::VncSnapshot& s, TabView& v) {
    const auto& details = s.details;
    if (!details.apple_capabilities) {
        v.curtain = session::Curtain::NotOffered;
        v.quality_offered = false;
        v.ctrl_alt_del_offered = v.controls_enabled;
    } else {
        // Display choice and console visibility (the curtain), as the host
        // announced them.
        namespace bit = vnc_engine::session::apple_capability;
        // One display leaves nothing to choose, so the list stays empty, and Tabs::set_display
        // then refuses each entry above 0.
        if (capability(details, bit::kDisplayChoice) && details.displays &&
            details.displays->displays.size() >= 2) {
            v.displays = session::display_choices(*details.displays);
        }
        if (capability(details, bit::kConsoleVisibility)) {
            // The curtain state arrives with the display list, so it reads Off until the host has
            // sent one.
            v.curtain = details.displays && details.displays->obscured ? session::Curtain::On
                                                                       : session::Curtain::Off;
        }
        // Quality is withdrawn as soon as media is being negotiated, and stays so while it runs or
        // has statistics.
        v.quality_offered = !details.media_stats && s.state != SessionState::NegotiatingMedia &&
                            s.state != SessionState::MediaActive;
        v.ctrl_alt_del_offered = false;
    }
    // Mode 1 with an id is the same pair that Tabs::set_display sends for a single display. With
    // no current display reported, both fields keep their defaults.
    if (details.displays && details.displays->current_display) {
        v.display_mode = 1;
        v.display_id = *details.displays->current_display;
    }
    v.quality = details.quality;
}

}  // namespace

TabView view_of(const Tab& tab) {
    TabView v;
    v.view_only = tab.view_only;
    // The code below dereferences the snapshot freely and relies on this return.
    if (!tab.snapshot) {
        v.status = StatusCode::Resolving;
        v.host = tab.address;
        return v;
    }
    tab.snapshot->visit([&](const auto& s) {
        const SessionState state = s.state;
        v.controls_enabled = is_connected(state);
        // The order of this chain is the priority of the cards: a failure hides a question that is
        // still in the snapshot, and a sign-in comes before certificate and session choices.
        if (state == SessionState::Failed) {
            v.prompt = prompt::Failure{s.last_error, tab.was_connected};
            v.tone = Tone::Trouble;
            v.controls_enabled = false;
        } else if (s.credential_request && !tab.sign_in_answered) {
            v.prompt = sign_in_card(tab, *s.credential_request);
            v.tone = Tone::Waiting;
        } else if (const auto* rdp = tab.snapshot->rdp();
                   rdp != nullptr && rdp->details.certificate_prompt && !tab.certificate_answered) {
            // The first fingerprint is left empty when no certificate was remembered for this
            // host.
            const auto& question = *rdp->details.certificate_prompt;
            v.prompt = prompt::Certificate{tab.title,
                                           question.remembered
                                               ? session::fingerprint_text(*question.remembered)
                                               : std::string(),
                                           session::fingerprint_text(question.presented)};
            v.tone = Tone::Waiting;
        } else if (rdp != nullptr && rdp->details.unprotected_prompt && !tab.certificate_answered) {
            // No certificate exists to show here, so both fingerprints are empty and the last
            // field marks the case. It shares certificate_answered with the branch above.
            v.prompt = prompt::Certificate{tab.title, {}, {}, true};
            v.tone = Tone::Waiting;
        } else if (const auto* vnc = tab.snapshot->vnc();
                   vnc != nullptr && vnc->details.session_choice && tab.choice_wanted &&
                   !tab.join_choice_answered) {
            // The host's choice alone does not open this card: choice_wanted, handed to
            // Tabs::apply_snapshot, must be set too.
            const auto& request = *vnc->details.session_choice;
            v.prompt = prompt::JoinChoice{tab.title,
                                          request.console_user,
                                          request.share_asking,
                                          request.share_without_asking,
                                          request.virtual_display,
                                          !request.console_user.empty(),
                                          request.refused_before};
            v.tone = Tone::Waiting;
        } else {
            // Reached only when nothing is asked, so a connected session with an open question
            // shows Waiting, not Connected.
            v.tone = v.controls_enabled ? Tone::Connected : Tone::Connecting;
        }

        // A state without a status of its own leaves the default in place; the switch below may
        // still replace what is set here.
        if (const auto status = session::status_of(state)) v.status = *status;
        switch (state) {
            case SessionState::Idle:
            case SessionState::Resolving:
            case SessionState::Connecting:
                v.host = tab.address;
                break;
            case SessionState::Connected:
            case SessionState::NegotiatingMedia:
            case SessionState::MediaActive: {
                const auto* vnc = tab.snapshot->vnc();
                // For a VNC session, media counts as starting from the moment its picture is drawn
                // until the first statistics arrive.
                const bool starting_media =
                    tab.picture.media && !(vnc != nullptr && vnc->details.media_stats);
                v.status = starting_media ? StatusCode::StartingHighPerformance : StatusCode::None;
                // A host that sends nothing but surface commands, which the
                // session does not draw, leaves a black picture: the tab
                // says why instead of showing it.
                const auto* rdp = tab.snapshot->rdp();
                if (rdp != nullptr && rdp->details.surface_commands_only)
                    v.status = StatusCode::SurfaceCommandsOnly;
                break;
            }
            case SessionState::Reconnecting:
                if (s.reconnect) {
                    v.status = StatusCode::Retrying;
                    const auto delay = s.reconnect->delay;
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
                    // Whole seconds are cut, not rounded, and then clamped: 2500 ms shows 2, and
                    // 400 ms gives 0 and shows 1. The upper bound is the largest 32-bit value, so
                    // the cast cannot wrap.
                    v.retry_seconds = static_cast<std::uint32_t>(
                        std::clamp<std::int64_t>(seconds.count(), 1, 4294967295LL));
                    v.attempt = s.reconnect->attempt;
                    v.attempts = s.reconnect->max_attempts;
                } else {
                    v.status = StatusCode::Reconnecting;
                }
                if (s.last_error) {
                    const auto why = failure::Failure::of(s.last_error, true);
                    v.reason_code = why.code;
                    v.reason_argument = why.argument;
                    // The raw detail is used only when the failure has no sentence of its own.
                    if (why.code == vellicast_ui::codes::FailureSentence::None)
                        v.reason_detail = why.detail;
                }
                break;
            // Listed one by one with no default, so that a compiler's switch warnings point here
            // when a state is added.
            case SessionState::NegotiatingProtocol:
            case SessionState::NegotiatingSecurity:
            case SessionState::AwaitingCredentials:
            case SessionState::Authenticating:
            case SessionState::AwaitingTrustDecision:
            case SessionState::ReceivingServerInit:
            case SessionState::SelectingSession:
            case SessionState::InitializingFramebuffer:
            case SessionState::Disconnecting:
            case SessionState::Closed:
            case SessionState::Failed:
                break;
        }
        v.security =
            session::security_code(state, s.security, s.input_encrypted, s.transport_encrypted);
    });
    if (const auto* vnc = tab.snapshot->vnc()) {
        vnc_controls(*vnc, v);
    } else {
        // RDP: no displays, curtain or quality; Ctrl+Alt+Del while connected.
        v.ctrl_alt_del_offered = v.controls_enabled;
    }
    return v;
}

}  // namespace vellicast::app
