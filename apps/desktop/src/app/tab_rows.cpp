// A tab's snapshot into its row: the snapshot is applied to the tab, the
// tab's view is derived from it, and the row is written when it changed.

#include "logging/log.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "app/app.hpp"
#include "app/pointer.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tab_view.hpp"
#include "app/tabs.hpp"
#include "app/window_area.hpp"
#include "failure/failure.hpp"
#include "session/view.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/texts.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

using session_core::session::CredentialKind;
using session_core::session::is_connected;
using session_core::session::SessionState;
using vellicast::session::TabView;
using vellicast_ui::codes::PromptCode;
using vellicast_ui::codes::StatusCode;
namespace prompt = vellicast::session::prompt;

// The tests run from the particular to the general: Closed gives no mark, Failed and Reconnecting
// have their own, and a state left over that does not count as connected is marked Connecting.
// apply_snapshot compares the result with the tab's previous mark to decide whether to refresh the
// host list.
std::optional<hosts::SessionMark> mark_of(SessionState state) {
    if (state == SessionState::Closed) return std::nullopt;
    if (state == SessionState::Failed) return hosts::SessionMark::Failed;
    if (state == SessionState::Reconnecting) return hosts::SessionMark::Reconnecting;
    if (is_connected(state)) return hosts::SessionMark::Connected;
    return hosts::SessionMark::Connecting;
}

// The minimum is taken in 64 bits before the narrowing cast, so 3,000,000,000 becomes 2147483647
// and not a negative number. Tab ids pass through here too, so two ids above that limit would
// share one row id.
int clamp_int(std::uint64_t n) {
    return static_cast<int>(std::min<std::uint64_t>(n, 2147483647u));
}

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The English text of a code of one of the card tables, "{}" filled in.
std::string english(std::span<const char* const> table, std::size_t code,
                    const std::string& argument = {}) {
    // A code beyond the end of the table gives an empty text instead of reading past it. Only the
    // first "{}" is replaced, and the inserted argument is not searched again, so braces inside a
    // host's text stay as they are.
    std::string text = code < table.size() ? table[code] : "";
    if (const auto gap = text.find("{}"); gap != std::string::npos) text.replace(gap, 2, argument);
    return text;
}

// What a tab's failure card says, logged once when it appears, so that a
// report of a failed session carries what the user read.
void log_failure_card(const Tab& tab) {
    // The tab must already hold its snapshot, which is why apply_snapshot stores it before calling
    // here. The error goes through the same Failure::of with the same was_connected as the card in
    // update_row, so the log and the card agree.
    std::optional<session_core::error::SessionError> error;
    tab.snapshot->visit([&](const auto& s) { error = s.last_error; });
    const auto failure = failure::Failure::of(error, tab.was_connected);
    logging::info(
        kTarget, "failure card shown", logging::field("id", tab.id),
        logging::field("title", english(vellicast_ui::Texts::failure_titles(), failure.kind)),
        logging::field("sentence", english(vellicast_ui::Texts::failure_texts(), failure.code,
                                           failure.argument)),
        logging::field("detail", failure.detail));
}

// Joins what the tab knows (title, account) with what the host asks for (text, detail, kinds). An
// account or detail that is missing becomes an empty string.
prompt::SignIn sign_in_card(const Tab& tab,
                            const session_core::session::CredentialRequest& request) {
    prompt::SignIn card;
    card.title = tab.title;
    card.text = request.text;
    card.account = tab.account.value_or(std::string());
    card.detail = request.detail.value_or(std::string());
    card.method = session::method_of(request.kind);
    for (CredentialKind kind : request.offered) {
        switch (kind) {
            // Both account kinds set the same flag, since the card has one account choice. Offers
            // only ever switch flags on, so their order and any repeats make no difference.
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
    // Saving is offered only if the tab has a keeper to hand the sign-in to; update_row passes
    // this on as sign_in_fields.
    card.can_save = static_cast<bool>(tab.credential_keeper);
    return card;
}

// False as long as the host has announced no capabilities. `byte` is used as an index without a
// check, so it has to lie inside the table; the callers here pass 1 and 2.
bool capability(const vnc_engine::session::VncDetails& details, std::size_t byte,
                std::uint8_t mask) {
    return details.apple_capabilities && (details.apple_capabilities->bytes[byte] & mask) != 0;
}

// The toolbar's controls of a VNC session.
void vnc_controls(const vnc_engine::session::VncSnapshot& s, TabView& v) {
    const auto& details = s.details;
    if (!details.apple_capabilities) {
        // In this file's curtain codes, 2 hides the control, 1 is on and 0 is off, as update_row
        // reads them. Without announced capabilities neither curtain nor quality is offered, and
        // Ctrl+Alt+Del follows controls_enabled, so view_of has to set that before it calls this
        // function.
        v.curtain = 2;
        v.quality_offered = false;
        v.ctrl_alt_del_offered = v.controls_enabled;
    } else {
        // Display choice (capability byte 1, 0x04) and console visibility
        // (byte 2, 0x08), as the host announced them.
        if (capability(details, 1, 0x04) && details.displays &&
            details.displays->displays.size() >= 2) {
            // With fewer than two displays there is nothing to choose, so the list stays empty and
            // update_row leaves the display control out.
            v.displays = session::display_choices(*details.displays);
        }
        if (capability(details, 2, 0x08)) {
            // A host that allows the curtain but has sent no display details yet counts as not
            // obscured, so the control shows as off.
            v.curtain = details.displays ? (details.displays->obscured ? 1 : 0) : 0;
        }
        // The quality choice goes away as soon as media is being negotiated or is running, and
        // also when media figures are present whatever the state.
        v.quality_offered = !details.media_stats && s.state != SessionState::NegotiatingMedia &&
                            s.state != SessionState::MediaActive;
        v.ctrl_alt_del_offered = false;
    }
    // Mode 1 means one display is selected and display_id says which. If the host names no current
    // display, the mode keeps its default.
    if (details.displays && details.displays->current_display) {
        v.display_mode = 1;
        v.display_id = *details.displays->current_display;
    }
    v.quality = static_cast<std::uint8_t>(details.quality);
}

}  // namespace

// Derives everything from the tab and its last snapshot and stores nothing, so it can be called at
// any time. Before the first snapshot the tab shows as resolving its typed address, without a
// card.
TabView view_of(const Tab& tab) {
    TabView v;
    v.view_only = tab.view_only;
    if (!tab.snapshot) {
        v.status = StatusCode::Resolving;
        v.host = tab.address;
        return v;
    }
    tab.snapshot->visit([&](const auto& s) {
        const SessionState state = s.state;
        v.controls_enabled = is_connected(state);
        // At most one card is chosen, in this order: failure, sign-in, certificate, unprotected
        // connection, join choice. The answered flags hide a card while the snapshot still carries
        // the question just answered; apply_snapshot clears them once the question is gone. Tone
        // is 3 for a failure, 2 while the user is asked something, 1 when connected and 0
        // otherwise.
        if (state == SessionState::Failed) {
            v.prompt = prompt::Failure{s.last_error, tab.was_connected};
            v.tone = 3;
            v.controls_enabled = false;
        } else if (s.credential_request && !tab.sign_in_answered) {
            v.prompt = sign_in_card(tab, *s.credential_request);
            v.tone = 2;
        } else if (const auto* rdp = tab.snapshot->rdp();
                   rdp != nullptr && rdp->details.certificate_prompt && !tab.certificate_answered) {
            // Without a remembered fingerprint the known one is left empty, and the card gets only
            // the presented one.
            const auto& question = *rdp->details.certificate_prompt;
            v.prompt = prompt::Certificate{tab.title,
                                           question.remembered
                                               ? session::fingerprint_text(*question.remembered)
                                               : std::string(),
                                           session::fingerprint_text(question.presented)};
            v.tone = 2;
        } else if (rdp != nullptr && rdp->details.unprotected_prompt && !tab.certificate_answered) {
            // Uses the certificate card with both fingerprints empty and the last value true,
            // which reaches the row as unprotected_connection. It shares its answered flag with
            // the certificate question.
            v.prompt = prompt::Certificate{tab.title, {}, {}, true};
            v.tone = 2;
        } else if (const auto* vnc = tab.snapshot->vnc();
                   vnc != nullptr && vnc->details.session_choice && tab.choice_wanted &&
                   !tab.join_choice_answered) {
            const auto& request = *vnc->details.session_choice;
            // The values are matched by position and five of them are plain flags, so two swapped
            // ones would still compile. The console counts as occupied when the request names a
            // user there.
            v.prompt = prompt::JoinChoice{tab.title,
                                          request.console_user,
                                          request.share_asking,
                                          request.share_without_asking,
                                          request.virtual_display,
                                          !request.console_user.empty(),
                                          request.refused_before};
            v.tone = 2;
        } else {
            v.tone = v.controls_enabled ? 1 : 0;
        }

        // Gives the state's general status; the switch below then replaces it for the states that
        // need more detail, so it has to come first.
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
                // The tab is set for media but no media figures have arrived yet. Any status other
                // than None also keeps update_row from placing the picture, so the tab shows the
                // message until then.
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
                    // The cast drops fractions of a second and the clamp keeps the countdown at 1
                    // or more: 400 ms shows as 1, 2900 ms as 2.
                    v.retry_seconds = static_cast<std::uint32_t>(
                        std::clamp<std::int64_t>(seconds.count(), 1, 4294967295LL));
                    v.attempt = s.reconnect->attempt;
                    v.attempts = s.reconnect->max_attempts;
                } else {
                    v.status = StatusCode::Reconnecting;
                }
                if (s.last_error) {
                    // Passes true for the connection having stood before, whatever
                    // tab.was_connected says. The detail is carried over only with code 0; with
                    // another code the reason is told by the code and its argument.
                    const auto why = failure::Failure::of(s.last_error, true);
                    v.reason_code = why.code;
                    v.reason_argument = why.argument;
                    if (why.code == 0) v.reason_detail = why.detail;
                }
                break;
            // These states keep the status set above the switch. They are listed instead of
            // covered by a default label, so that a compiler with switch warnings on can point out
            // a newly added state.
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
    // Runs after the visit because both branches read controls_enabled, which is set there.
    if (const auto* vnc = tab.snapshot->vnc()) {
        vnc_controls(*vnc, v);
    } else {
        // RDP: no displays, curtain or quality; Ctrl+Alt+Del while connected.
        v.ctrl_alt_del_offered = v.controls_enabled;
    }
    return v;
}

// Takes in a session's new snapshot. The tab is looked up by id, since its index may have changed
// by the time the snapshot arrives; if the tab is gone, the snapshot is dropped. The order below
// matters: the prompt flags are settled from the new snapshot, then it is stored, and only then is
// the row built from it.
void Tabs::apply_snapshot(std::uint64_t id, TabSnapshot snapshot, bool choice_wanted) {
    const auto index = index_of(id);
    if (!index) return;
    const SessionState state = snapshot.state();
    if (state == SessionState::Closed) {
        // The tab is not touched after this, as closing removes it.
        close_tab(*index);
        return;
    }
    Tab& tab = *tabs_[*index];
    bool has_request = false;
    snapshot.visit([&](const auto& s) { has_request = s.credential_request.has_value(); });
    // A request that appears again after the answer was taken means the host
    // refused that sign-in: it is not saved.
    if (has_request && !tab.sign_in_answered) tab.pending_credentials.reset();
    // Has to follow the test above. While the answered request is still in the snapshots the flag
    // stays set and the pending sign-in is kept; a snapshot without a request clears the flag, so
    // the next request counts as a new one and drops what was pending.
    if (!has_request) tab.sign_in_answered = false;
    if (!choice_wanted) tab.join_choice_answered = false;
    // Only RDP hosts ask about certificates; the flag lives while they ask.
    const auto* rdp = snapshot.rdp();
    if (rdp == nullptr || (!rdp->details.certificate_prompt && !rdp->details.unprotected_prompt))
        tab.certificate_answered = false;
    tab.choice_wanted = choice_wanted;

    if (const auto* vnc = snapshot.vnc()) {
        const auto& drag = vnc->details.remote_drag;
        // The same drag comes with one snapshot after another; comparing its id with the last one
        // seen offers it a single time.
        if (drag && (!tab.drag_seen || *tab.drag_seen != drag->id)) {
            tab.drag_seen = drag->id;
            // Taken by the next pointer move with the button still down.
            app_.drags().offer(PendingDrag{tab.id, *drag});
        }
        // A save prompt is of no use once the host can no longer transfer files, so it is taken
        // down.
        if (tab.save_prompt && !vnc->details.file_transfer_available) tab.save_prompt.reset();
    }
    // Set once and not cleared here, so a later failure can be told as a lost connection. It comes
    // before log_failure_card, which reads it.
    if (is_connected(state)) tab.was_connected = true;
    // Moves the snapshot away, so the pointers taken from it above must not be used from here on;
    // `state` is a copy and stays valid.
    tab.snapshot = std::move(snapshot);

    const std::optional<hosts::SessionMark> old_mark = tab.mark;
    tab.mark = mark_of(state);
    // The first snapshot always counts as a change. Repeated Failed snapshots keep the same mark,
    // so the failure is logged once.
    const bool mark_changed = !old_mark || old_mark != tab.mark;
    if (state == SessionState::Failed && mark_changed) log_failure_card(tab);

    std::optional<PendingCredentials> accepted;
    if (state == SessionState::Failed) {
        tab.pending_credentials.reset();
    } else if (state == SessionState::Connected && tab.pending_credentials) {
        // Moving out of an optional leaves it holding an emptied value, so the reset is needed:
        // without it the next Connected snapshot would hand over a blank sign-in.
        accepted = std::move(tab.pending_credentials);
        tab.pending_credentials.reset();
    }
    // The keeper is copied, and the accepted sign-in is already a local, so nothing after
    // update_row reads the tab itself.
    const session::CredentialKeeper keeper = tab.credential_keeper;

    update_row(*index);
    if (mark_changed) app_.sidebar().refresh_hosts();
    // The host accepted the sign-in: now it may be kept.
    if (accepted && keeper) (*keeper)(accepted->account, accepted->password);
}

// Builds a complete row from a default one, so a field not set here falls back to its default and
// nothing stays from the last row. For the selected tab it also brings the router, cover, pointer
// and display names into step, which belong to the app or the window and follow the tab on show.
void Tabs::update_row(std::size_t index) {
    const double scale = app_.area().window_scale();
    const input::Rect area = app_.area().area_rect();
    const double area_w = area.width * scale;
    const double area_h = area.height * scale;
    if (index >= tabs_.size()) return;
    const Tab& tab = *tabs_[index];
    const TabView view = view_of(tab);

    vellicast_ui::TabData row;
    row.title = q(tab.title);
    row.status_host = q(view.host);
    row.status = static_cast<int>(view.status);
    row.tone = view.tone;
    row.id = clamp_int(tab.id);
    row.retry_seconds = clamp_int(view.retry_seconds);
    row.attempt = clamp_int(view.attempt);
    row.attempts = clamp_int(view.attempts);
    row.reason_code = view.reason_code;
    row.reason_argument = q(view.reason_argument);
    row.reason_detail = q(view.reason_detail);

    // The picture's place: fitted into the area, scaled down but never up
    // (enlarged, a remote desktop is only blurred), on whole pixels when one
    // to one.
    std::optional<viewer_core::viewport::Viewport> fit;
    if (view.status == StatusCode::None && tab.picture.shown) {
        // Negative, infinite and NaN sizes become 0 and huge ones stop at 1,000,000, so the fit is
        // computed from finite whole numbers.
        auto whole = [](double v) {
            const double r = std::round(v);
            return std::isfinite(r) && r > 0 ? std::min(r, 1'000'000.0) : 0.0;
        };
        const double a = whole(area_w);
        const double b = whole(area_h);
        const std::uint32_t w = tab.picture.width;
        const std::uint32_t h = tab.picture.height;
        if (tab.picture.media) {
            fit = viewer_core::viewport::Viewport::aspect_fit_within(a, b, w, h);
        } else {
            const double fw = w < 2 ? 1.0 : w;
            const double fh = h < 2 ? 1.0 : h;
            const double fa = a < 2 ? 1.0 : a;
            const double fb = b < 2 ? 1.0 : b;
            // A 1920x1080 picture in a 1500x900 area gives 0.78125 and 0.833; the smaller wins and
            // the picture is 1500x843.75 at y 28.125. A 1000x700 picture in the same area stays at
            // 1.0.
            const double s = std::min({fa / fw, fb / fh, 1.0});
            viewer_core::viewport::Viewport v;
            v.x = (fa - s * fw) / 2;
            v.y = (fb - s * fh) / 2;
            if (s == 1.0) {
                v.x = std::floor(v.x);
                v.y = std::floor(v.y);
            }
            v.width = s * fw;
            v.height = s * fh;
            v.remote_width = std::max<std::uint32_t>(w, 1);
            v.remote_height = std::max<std::uint32_t>(h, 1);
            fit = v;
        }
        // Back to logical pixels for the row; `fit` itself stays physical, as the router's
        // geometry below needs it.
        row.picture_x = static_cast<float>(fit->x / scale);
        row.picture_y = static_cast<float>(fit->y / scale);
        row.picture_width = static_cast<float>(fit->width / scale);
        row.picture_height = static_cast<float>(fit->height / scale);
        row.live = true;
    }

    std::visit(
        [&](const auto& card) {
            using C = std::decay_t<decltype(card)>;
            if constexpr (std::is_same_v<C, prompt::SignIn>) {
                row.prompt = static_cast<int>(PromptCode::SignIn);
                row.prompt_host = q(card.title);
                row.sign_in_detail = q(card.text);
                row.account = q(card.account);
                row.sign_in_error = q(card.detail);
                row.sign_in_method = static_cast<int>(card.method);
                row.offers_account = card.offers_account;
                row.offers_password = card.offers_password;
                row.offers_ask = card.offers_ask;
                row.offers_none = card.offers_none;
                row.sign_in_fields = card.can_save;
            } else if constexpr (std::is_same_v<C, prompt::JoinChoice>) {
                row.prompt = static_cast<int>(PromptCode::JoinChoice);
                row.choice_host = q(card.title);
                row.console_user = q(card.console_user);
                row.offers_share_asking = card.share_asking;
                row.offers_share_taking = card.share_taking;
                row.offers_virtual_display = card.virtual_display;
                row.console_occupied = card.console_occupied;
                row.choice_declined = card.declined;
            } else if constexpr (std::is_same_v<C, prompt::Certificate>) {
                row.prompt = static_cast<int>(PromptCode::Certificate);
                row.certificate_host = q(card.title);
                row.known_fingerprint = q(card.known);
                row.new_fingerprint = q(card.presented);
                row.unprotected_connection = card.unprotected;
            } else if constexpr (std::is_same_v<C, prompt::Failure>) {
                row.prompt = static_cast<int>(PromptCode::Failure);
                const auto failure = failure::Failure::of(card.error, card.was_connected);
                row.failure_kind = failure.kind;
                row.failure_code = failure.code;
                row.failure_argument = q(failure.argument);
                row.failure_detail = q(failure.detail);
            } else if (tab.save_prompt) {
                // This last branch is a run-time test for a view without one of the four cards
                // above, so those come before a waiting save prompt.
                row.prompt = static_cast<int>(PromptCode::SaveFiles);
                const auto save = tab.save_prompt->view();
                row.drag_item_name = q(save.name);
                row.drag_item_count = clamp_int(save.count);
                row.save_folder = q(save.folder_label);
                row.save_error = static_cast<int>(save.error);
            }
        },
        view.prompt);
    row.failure_final = tab.reconnect_requested;
    row.is_mac = tab.session.is_vnc();
    row.keyboard_offered = !tab.session.is_vnc();
    row.keyboard_index = tab.keyboard;
    row.controls_enabled = view.controls_enabled;
    row.quality_offered = view.quality_offered;
    row.quality_index = view.quality;
    row.security = static_cast<int>(view.security);
    row.view_only = view.view_only;
    row.ctrl_alt_del_offered = view.ctrl_alt_del_offered;
    row.display_offered = !view.displays.empty();
    if (view.display_mode == 0) {
        row.display_index = 0;
    } else {
        // -1 stays when the current display is not in the list, as when fewer than two were
        // announced. Entry 0 belongs to display mode 0, hence the i + 1.
        row.display_index = -1;
        for (std::size_t i = 0; i < view.displays.size(); ++i) {
            if (view.displays[i].id == view.display_id) {
                row.display_index = static_cast<int>(i + 1);
                break;
            }
        }
    }
    row.curtain_offered = view.curtain != 2;
    row.curtain_on = view.curtain == 1;

    const bool active = selected_ && *selected_ == index;
    if (active) {
        if (fit) {
            // All in physical pixels: the area's place in the window and the picture's place
            // inside the area. It is set before the cover and cursor are synced.
            app_.router().geometry = input::Geometry{area.x * scale, area.y * scale, *fit};
        } else {
            // With no picture on show there is nothing to map input to, so the pointer no longer
            // counts as over it and the keyboard is given up.
            app_.router().geometry.reset();
            app_.router().over_picture = false;
            app_.router().give_up_keyboard();
        }
        app_.router().scale = scale;
        app_.area().sync_cover();
        app_.pointer().sync_cursor();
    }
    tab_rows_.set_row(static_cast<int>(index), row);
    if (active) {
        QStringList labels;
        for (const auto& d : view.displays) labels.append(q(d.label));
        // setStringList resets the model even for an equal list, so it is called only when a label
        // really differs.
        if (display_names_.stringList() != labels) display_names_.setStringList(labels);
        sync_transfers();
        sync_stats();
        app_.pointer().place_pointer();
    }
}

void Tabs::cancel_prompt(int index, std::string_view prompt) {
    // The index comes from the window and may be out of date by now, so one outside the list is
    // ignored. The test for a negative value comes before the cast, which would turn it into a
    // huge number.
    if (index < 0 || static_cast<std::size_t>(index) >= tabs_.size()) return;
    Tab& tab = *tabs_[static_cast<std::size_t>(index)];
    logging::info(kTarget, "prompt cancelled", logging::field("id", tab.id),
                  logging::field("prompt", prompt));
    // A cancelled sign-in must not be saved by a later Connected, so it is dropped before the
    // session is told. `prompt` is used for the log only.
    tab.pending_credentials.reset();
    tab.session.cancel();
}

}  // namespace vellicast::app
