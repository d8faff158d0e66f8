// Which tab is shown and the picture it shows, adding and closing tabs,
// ending every session at quit; each snapshot into its tab and the tab's
// row; and what the window asks of one tab: what each answer changes in the
// tab, which command it tries on the session, and what it logs. A command
// the session does not take leaves the tab as it was.

#include "logging/log.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "app/tabs.hpp"

#include "app/tab_row.hpp"
#include "app/tab_view.hpp"
#include "failure/failure.hpp"
#include "picture/gpu.hpp"
#include "session/stats.hpp"
#include "session/view.hpp"
#include "vellicast_ui/texts.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

using session_core::session::CredentialKind;
using session_core::session::Credentials;
using session_core::session::is_connected;
using session_core::session::SessionState;
using vnc_engine::session::VncCommand;
namespace vnc_command = vnc_engine::session::vnc_command;

// The UI counts in int and takes -1 for no tab; an index above the int range is reported the same
// way instead of wrapping to a negative number.
int index_for_ui(std::optional<std::size_t> index) {
    if (!index || *index > 2147483647u) return -1;
    return static_cast<int>(*index);
}

// Failed and Reconnecting are tested before is_connected, so their marks do not depend on how that
// function classes them. Whatever is left counts as connecting, and only Closed has no mark.
std::optional<hosts::SessionMark> mark_of(SessionState state) {
    if (state == SessionState::Closed) return std::nullopt;
    if (state == SessionState::Failed) return hosts::SessionMark::Failed;
    if (state == SessionState::Reconnecting) return hosts::SessionMark::Reconnecting;
    if (is_connected(state)) return hosts::SessionMark::Connected;
    return hosts::SessionMark::Connecting;
}

template <class Code>
std::size_t code_of(Code code) {
    return static_cast<std::size_t>(code);
}

// The English text of a code of one of the card tables, "{}" filled in.
std::string english(std::span<const char* const> table, std::size_t code,
                    const std::string& argument = {}) {
    // A code beyond the table gives an empty text instead of reading past its end. Only the first
    // gap is filled: "No answer from {}" with "desk" becomes "No answer from desk", and a text
    // without a gap drops the argument.
    std::string text = code < table.size() ? table[code] : "";
    if (const auto gap = text.find("{}"); gap != std::string::npos) text.replace(gap, 2, argument);
    return text;
}

// What a tab's failure card says, logged once when it appears, so that a
// report of a failed session carries what the user read.
void log_failure_card(const Tab& tab) {
    // The tab must already hold its snapshot, so apply_snapshot stores it before calling this. The
    // failure is derived from the same two values that view_of puts in the card, which keeps the
    // log and the card in step.
    std::optional<session_core::error::SessionError> error;
    tab.snapshot->visit([&](const auto& s) { error = s.last_error; });
    const auto failure = failure::Failure::of(error, tab.was_connected);
    logging::info(kTarget, "failure card shown", logging::field("id", tab.id),
                  logging::field("title", english(vellicast_ui::Texts::failure_titles(),
                                                  code_of(failure.kind))),
                  logging::field("sentence", english(vellicast_ui::Texts::failure_texts(),
                                                     code_of(failure.code), failure.argument)),
                  logging::field("detail", failure.detail));
}

// These strings must match what the window passes to answer_join_choice, which ignores a text that
// is not listed here.
std::optional<vnc_engine::session::SessionChoice> choice_of(const std::string& text) {
    using vnc_engine::session::SessionChoice;
    if (text == "share_console_asking") return SessionChoice::ShareConsoleAsking;
    if (text == "share_console_without_asking") return SessionChoice::ShareConsoleWithoutAsking;
    if (text == "virtual_display") return SessionChoice::VirtualDisplay;
    return std::nullopt;
}

// Posts the tab's id to the UI thread when its mailbox has something new;
// the mailbox calls it at most once per drain, from the engine's thread.
class PictureWake final : public framebuffer::SurfaceWake {
  public:
    // Holds the tab's id instead of a pointer, because the tab can be closed between the wake and
    // the moment the posted call runs.
    PictureWake(UiLink<Tabs> tabs, std::uint64_t tab) : tabs_(std::move(tabs)), tab_(tab) {}
    void wake() override {
        // Copied to a local so that the posted function does not capture this object, which may be
        // gone by the time the UI thread runs it.
        const std::uint64_t tab = tab_;
        (void)tabs_.post([tab](Tabs& tabs) { tabs.picture_woke(tab); });
    }

  private:
    UiLink<Tabs> tabs_;
    std::uint64_t tab_;
};

}  // namespace

Tabs::Tabs(input::Router& router, const WindowGeometry& window, std::shared_ptr<gpu::Gpu> gpu)
    : router_(router), window_(window), gpu_(std::move(gpu)) {}

// ---------------------------------------------------------------- the picture

void Tabs::hide_picture(Tab& tab) {
    // Only the active tab's picture is shown; what it drew goes with it.
    tab.picture.visible = false;
    tab.picture.shown = false;
    // The two flags are cleared before this return, so a tab without a view also counts as hidden.
    if (!tab.view) return;
    tab.view->hide();
    // The window holds a plain pointer to the view, so it has to be taken back before the view is
    // destroyed; close_tab and disconnect_all call this first for that reason. Hiding a view that
    // is not the one shown leaves the window alone.
    if (shown_picture_ == tab.view.get()) {
        shown_picture_ = nullptr;
        if (vellicast_ui::WindowState* s = state()) s->set_picture(nullptr);
    }
}

void Tabs::show_picture(Tab& tab) {
    tab.picture.visible = true;
    if (!tab.view || !gpu_) return;
    if (auto shown = tab.view->show(*gpu_, std::make_shared<PictureWake>(link(), tab.id)); !shown) {
        logging::warn(kTarget, fmt::format("the picture could not be shown: {}", shown.error()),
                      logging::field("endpoint", tab.address));
    }
    shown_picture_ = tab.view.get();
    if (vellicast_ui::WindowState* s = state()) s->set_picture(tab.view.get());
    // Renders at once, because picture_woke and media_woke ignore a hidden tab and what changed
    // meanwhile has not been drawn. The index is looked up from the id, as note_picture works by
    // position.
    if (const auto index = index_of(tab.id)) note_picture(*index, tab.view->render(*gpu_));
}

void Tabs::picture_woke(std::uint64_t id) {
    // The call was posted earlier, so the tab may have moved or closed since; an id that is no
    // longer found ends it here.
    const auto index = index_of(id);
    if (!index || !gpu_) return;
    Tab& tab = *tabs_[*index];
    // A hidden tab's updates are left untaken, not thrown away.
    if (!tab.view || !tab.picture.visible) return;
    auto update = tab.view->take_updates(*gpu_);
    if (!update) {
        logging::warn(kTarget,
                      fmt::format("the picture could not follow the session: {}", update.error()),
                      logging::field("endpoint", tab.address));
        // Size and pointer are still refreshed after a failure, while Idle keeps the picture from
        // being marked as shown by this call.
        note_picture(*index, picture::Frame::Idle);
        return;
    }
    picture::Frame frame = picture::Frame::Idle;
    // Other updates need no drawing, but they still reach note_picture, since the host's pointer
    // may have changed.
    if (*update == picture::Update::Damage || *update == picture::Update::Replaced) {
        frame = tab.view->render(*gpu_);
    }
    note_picture(*index, frame);
}

void Tabs::media_woke(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index || !gpu_) return;
    Tab& tab = *tabs_[*index];
    // A hidden tab's store keeps its scene; `show_picture` draws it.
    if (!tab.view || !tab.media || !tab.picture.visible) return;
    // There is no update to take first here, unlike in picture_woke: each wake of a visible tab
    // with media draws.
    note_picture(*index, tab.view->render(*gpu_));
}

void Tabs::note_picture(std::size_t index, picture::Frame frame) {
    if (index >= tabs_.size()) return;
    Tab& tab = *tabs_[index];
    if (!tab.view) return;
    // Works on a copy, so that fields not computed here, such as visible, are kept and the old
    // state remains for the comparisons below.
    PictureState next = tab.picture;
    // Decoded media, while shown, stands in for the framebuffer.
    const auto canvas = tab.view->media_canvas();
    next.media = canvas.has_value();
    // The canvas wins when there is one: a 1920x1080 framebuffer with a 1280x720 canvas gives a
    // picture of 1280x720.
    if (const auto size = canvas ? canvas : tab.view->display_size()) {
        next.width = size->width;
        next.height = size->height;
        // The first drawn frame sets this and later Idle calls leave it set, so a picture once
        // shown does not vanish because nothing new was drawn.
        if (frame != picture::Frame::Idle) next.shown = true;
    } else {
        // No display (a size the device cannot hold): nothing is shown.
        next.shown = false;
    }
    // The pointer follows the picture drawn, which media may stand in for.
    const auto pointer = tab.view->shown_pointer();
    next.pointer = pointer ? std::optional(pointer->at) : std::nullopt;
    next.pointer_scale = pointer ? pointer->image_scale : 1.0;
    // Pointer changes are kept apart from this test: they can come often and need only the pointer
    // placed again, not the whole row rebuilt.
    const bool changed = next.media != tab.picture.media || next.shown != tab.picture.shown ||
                         next.width != tab.picture.width || next.height != tab.picture.height;
    const bool pointer_moved =
        next.pointer != tab.picture.pointer || next.pointer_scale != tab.picture.pointer_scale;
    // Must be stored before update_row, which derives the row from the tab and not from this local
    // copy.
    tab.picture = next;
    if (changed) update_row(index);
    // The host's pointer drawn over the picture follows what the host reported.
    if ((changed || pointer_moved) && selected_ && *selected_ == index) call(hooks_.place_pointer);
}

void Tabs::set_picture_state(std::size_t index, const PictureState& state) {
    if (index >= tabs_.size()) return;
    tabs_[index]->picture = state;
    update_row(index);
}

void Tabs::set_pointer_image(std::uint64_t id, std::optional<cursor::PointerImage> image) {
    Tab* tab = find(id);
    if (tab == nullptr) return;
    tab->pointer = std::move(image);
}

// ---------------------------------------------------------------- the list

void Tabs::release_router() {
    // No session: the keyboard and the pointer go back to the UI.
    router_.set_session(std::nullopt, false);
}

void Tabs::add(std::unique_ptr<Tab> tab, std::optional<std::uint64_t> replace) {
    // A new tab goes to the end unless it takes the place of an old one. With tabs A, B, C and B
    // replaced, B is closed at index 1 and the new tab is inserted there, giving A, new, C. A
    // replaced id that no longer exists falls back to the end.
    std::size_t index = tabs_.size();
    if (replace) {
        if (const auto old = index_of(*replace)) {
            close_tab(*old);
            index = std::min(*old, tabs_.size());
        }
    }
    tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(index), std::move(tab));
    // An empty row goes in first, because update_row only sets an existing one. tabs_ and
    // tab_rows_ have to stay the same length and in the same order, as one index serves both.
    tab_rows_.insert_row(static_cast<int>(index), vellicast_ui::TabData{});
    // Keeps the selection on the same tab: with tab 2 selected, an insert at 1 moves it to 3.
    // Without this, select_tab below could take the new tab for the one already selected and
    // return early.
    if (selected_ && *selected_ >= index) ++*selected_;

    update_row(index);
    select_tab(index);
    call(hooks_.marks_changed);
}

void Tabs::select_tab(std::optional<std::size_t> index) {
    const bool valid = index && *index < tabs_.size();
    if (selected_) {
        // Selecting the selected tab again does nothing, so its picture is not hidden and shown
        // anew.
        if (valid && *index == *selected_) return;
        const std::size_t old = *selected_;
        if (old < tabs_.size()) {
            hide_picture(*tabs_[old]);
            update_row(old);
        }
        // An index out of range clears the selection. This comes after the old picture was hidden,
        // so two tabs are not shown at once.
        selected_ = valid ? index : std::nullopt;
    } else {
        if (!valid) return;
        selected_ = index;
    }
    if (selected_) {
        const Tab& tab = *tabs_[*selected_];
        // Input is pointed at the new session here; the geometry that maps the pointer onto its
        // picture follows with update_row below.
        router_.set_session(tab.surface.input, tab.view_only);
    } else {
        router_.set_session(std::nullopt, false);
    }
    sync_transfers();
    sync_stats();
    call(hooks_.sync_cursor);
    if (vellicast_ui::WindowState* s = state()) s->set_current_tab(index_for_ui(selected_));
    call(hooks_.present_pointer_image);
    if (selected_) {
        // Shown before the row is updated, so that the row is built with the size and shown state
        // from this first render.
        show_picture(*tabs_[*selected_]);
        update_row(*selected_);
        // Asks Qt for a new frame, so that the switch does not have to wait for some other change
        // in the window.
        if (QQuickWindow* window = window_.window()) window->requestUpdate();
    }
    call(hooks_.place_pointer);
}

void Tabs::close_tab(std::size_t index) {
    // The router lets go of the session while the tab still exists, so input has nowhere to go
    // during the rest of the closing.
    if (selected_ && *selected_ == index) {
        release_router();
        call(hooks_.sync_cursor);
    }
    if (index >= tabs_.size()) return;
    // Taken out of the list first, so that lookups by id or index made by later calls no longer
    // find the closing tab. The local pointer keeps it alive until the reset below.
    std::unique_ptr<Tab> tab = std::move(tabs_[index]);
    tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
    hide_picture(*tab);
    // The session ends on its own: asked to disconnect, and cancelled in
    // case it cannot read its commands. Nothing here waits for it.
    (void)tab->session.try_disconnect();
    tab->session.cancel();
    logging::info(kTarget, "tab closed", logging::field("id", tab->id),
                  logging::field("endpoint", tab->address));
    tab.reset();
    tab_rows_.remove_row(static_cast<int>(index));

    if (selected_) {
        if (*selected_ == index) {
            // Cleared before select_tab, because the next tab now has the closed tab's index and
            // would be taken for the one already selected.
            selected_.reset();
            call(hooks_.present_pointer_image);
            call(hooks_.place_pointer);
            if (!tabs_.empty()) {
                // Prefers the tab that moved into the gap, else the new last one: closing index 2
                // of three tabs leaves two, and min(2, 1) selects 1.
                select_tab(std::min(index, tabs_.size() - 1));
            } else {
                // The statistics and transfer rows keep their last values;
                // without a tab the session area shows neither.
                if (vellicast_ui::WindowState* s = state()) s->set_current_tab(-1);
            }
        } else if (index < *selected_) {
            // The same tab stays selected and only its number changes, for example from 3 to 2
            // when tab 1 closes, so its picture is not touched.
            --*selected_;
            if (vellicast_ui::WindowState* s = state()) {
                s->set_current_tab(index_for_ui(selected_));
            }
        }
    }
    call(hooks_.marks_changed);
}

void Tabs::disconnect_all() {
    release_router();
    call(hooks_.sync_cursor);
    // Moved into a local list so that tabs_ is already empty while the sessions end, and a late
    // wake or snapshot finds no tab by its id.
    std::vector<std::unique_ptr<Tab>> tabs = std::move(tabs_);
    tabs_.clear();
    for (auto& tab : tabs) {
        hide_picture(*tab);
        (void)tab->session.try_disconnect();
        tab->session.cancel();
        tab.reset();
    }
    selected_.reset();
}

void Tabs::session_channels_closed(std::uint64_t tab) {
    // A Closed snapshot may have removed the tab already; the id is then not found and nothing
    // happens.
    if (const auto index = index_of(tab)) close_tab(*index);
}

// ---------------------------------------------------------------- snapshots

void Tabs::apply_snapshot(std::uint64_t id, TabSnapshot snapshot, bool choice_wanted) {
    const auto index = index_of(id);
    if (!index) return;
    const SessionState state = snapshot.state();
    // Nothing of a closed session's snapshot is stored, and the tab is destroyed in this call, so
    // no reference to it may be taken before this point.
    if (state == SessionState::Closed) {
        close_tab(*index);
        return;
    }
    Tab& tab = *tabs_[*index];
    bool has_request = false;
    snapshot.visit([&](const auto& s) { has_request = s.credential_request.has_value(); });
    // A request that appears again after the answer was taken means the host
    // refused that sign-in: it is not saved.
    if (has_request && !tab.sign_in_answered) tab.pending_credentials.reset();
    // The flag lasts as long as the request stays in the snapshots. Once a snapshot without one
    // arrives it falls back to false, so a later request opens the card again.
    if (!has_request) tab.sign_in_answered = false;
    if (!choice_wanted) tab.join_choice_answered = false;
    // Only RDP hosts ask about certificates; the flag lives while they ask.
    const auto* rdp = snapshot.rdp();
    if (rdp == nullptr || (!rdp->details.certificate_prompt && !rdp->details.unprotected_prompt))
        tab.certificate_answered = false;
    tab.choice_wanted = choice_wanted;

    if (const auto* vnc = snapshot.vnc()) {
        const auto& drag = vnc->details.remote_drag;
        // The same drag is repeated in later snapshots; remembering its id makes it an offer once,
        // and a new id makes a new offer.
        if (drag && (!tab.drag_seen || *tab.drag_seen != drag->id)) {
            tab.drag_seen = drag->id;
            // Taken by the next pointer move with the button still down.
            if (hooks_.drag_offered) hooks_.drag_offered(tab.id, *drag);
        }
        // A save prompt cannot be carried out without file transfer, so it goes when the session
        // no longer has it.
        if (tab.save_prompt && !vnc->details.file_transfer_available) tab.save_prompt.reset();
    }
    // Set once and not cleared here, so a later failure can be told from a session that was never
    // reached.
    if (is_connected(state)) tab.was_connected = true;
    // The rdp and vnc pointers above lead into the object moved from here; code below this line
    // has to go through tab.snapshot.
    tab.snapshot = std::move(snapshot);

    const std::optional<hosts::SessionMark> old_mark = tab.mark;
    tab.mark = mark_of(state);
    // The first snapshot has no earlier mark and counts as a change, so a session that fails at
    // once is still logged and marked.
    const bool mark_changed = !old_mark || old_mark != tab.mark;
    if (state == SessionState::Failed && mark_changed) log_failure_card(tab);

    std::optional<PendingCredentials> accepted;
    if (state == SessionState::Failed) {
        tab.pending_credentials.reset();
    } else if (state == SessionState::Connected && tab.pending_credentials) {
        // Moving out of an optional leaves it holding a value, so the reset is needed for the
        // password to be handed to the keeper just once. A failed session drops it instead.
        accepted = std::move(tab.pending_credentials);
        tab.pending_credentials.reset();
    }
    // Copied before the hooks run. From here on the tab reference is not used, as a hook that
    // closed the tab would leave it dangling.
    const session::CredentialKeeper keeper = tab.credential_keeper;

    update_row(*index);
    if (mark_changed) call(hooks_.marks_changed);
    // The host accepted the sign-in: now it may be kept.
    if (accepted && keeper) (*keeper)(accepted->account, accepted->password);
}

// ---------------------------------------------------------------- rows

void Tabs::update_row(std::size_t index) {
    const double scale = window_.window_scale();
    const input::Rect area = window_.area_rect();
    if (index >= tabs_.size()) return;
    const Tab& tab = *tabs_[index];
    const session::TabView view = view_of(tab);
    const TabRow row = tab_row(tab, view, area, scale);

    const bool active = selected_ && *selected_ == index;
    if (active) {
        // Only the active tab may write to the router. Its area is scaled by the window's scale: x
        // = 100 at a scale of 1.5 becomes 150. Without a fit there is no picture to point into, so
        // the geometry is cleared and the keyboard is given up.
        if (row.fit) {
            router_.geometry = input::Geometry{area.x * scale, area.y * scale, *row.fit};
        } else {
            router_.geometry.reset();
            router_.over_picture = false;
            router_.give_up_keyboard();
        }
        router_.scale = scale;
        call(hooks_.sync_cover);
        call(hooks_.sync_cursor);
    }
    tab_rows_.set_row(static_cast<int>(index), row.data);
    if (active) {
        QStringList labels;
        for (const auto& d : view.displays) labels.append(QString::fromStdString(d.label));
        // Setting the list resets the Qt model even when the labels are equal, and rows are
        // updated far more often than displays change.
        if (display_names_.stringList() != labels) display_names_.setStringList(labels);
        sync_transfers();
        sync_stats();
        call(hooks_.place_pointer);
    }
}

// Starts from empty statistics, so a tab with no snapshot clears the values of the tab shown
// before it. They are handed on only when they differ from the last ones sent.
void Tabs::sync_stats() {
    vellicast_ui::StatsData stats;
    if (selected_ && *selected_ < tabs_.size()) {
        const Tab& tab = *tabs_[*selected_];
        if (tab.snapshot) {
            if (const auto* vnc = tab.snapshot->vnc()) stats = session::vnc_stats(*vnc);
            if (const auto* rdp = tab.snapshot->rdp()) stats = session::rdp_stats(*rdp);
        }
    }
    if (stats == stats_) return;
    stats_ = stats;
    if (vellicast_ui::WindowState* s = state()) s->set_stats(stats_);
}

void Tabs::sync_transfers() {
    std::vector<vellicast_ui::TransferRow> rows;
    Tab* tab = selected_ && *selected_ < tabs_.size() ? tabs_[*selected_].get() : nullptr;
    if (tab != nullptr && tab->snapshot) {
        if (const auto* vnc = tab->snapshot->vnc()) {
            // Transfers come from VNC sessions alone; for an RDP tab or no tab the rows stay empty
            // and the list is cleared below.
            for (const auto& status : vnc->details.transfers) {
                rows.push_back(session::transfer_row(status));
            }
        }
    }
    // A transfer this tab had not listed before opens a card the user closed;
    // the rows of another tab never count as new.
    bool started = false;
    if (tab != nullptr && tab->snapshot && tab->snapshot->vnc() != nullptr) {
        for (const auto& status : tab->snapshot->vnc()->details.transfers) {
            // The insert reports true just the first time this tab lists an id. Returning to a tab
            // with known transfers therefore leaves a closed card closed, while one that began
            // when the tab was hidden counts as new on the first look.
            if (tab->transfers_seen.insert(status.transfer_id).second) started = true;
        }
    }
    if (started) {
        if (vellicast_ui::WindowState* s = state()) s->set_transfers_hidden(false);
    }
    const std::vector<vellicast_ui::TransferRow>& old = transfer_rows_.rows();
    if (old == rows) return;
    const bool was_empty = old.empty();
    // Rows with the same ids in the same order are updated in place. When they differ, say 4 and 5
    // before and only 5 now, the list is cleared first so that one transfer's row is not reused
    // for another.
    bool same_ids = old.size() == rows.size();
    for (std::size_t i = 0; same_ids && i < rows.size(); ++i) same_ids = old[i].id == rows[i].id;
    if (!same_ids) transfer_rows_.clear();
    // Read before the rows are moved away; was_empty above is likewise read before the clear,
    // because old refers to the live list.
    const bool now_empty = rows.empty();
    transfer_rows_.set_rows(std::move(rows));
    if (was_empty != now_empty) call(hooks_.covers_changed);
}

// ---------------------------------------------------------------- the window's asks

void Tabs::submit_sign_in(int index, int method, const std::string& account,
                          runtime::SecretBuffer password, bool save) {
    Tab* found = find_at(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    std::vector<CredentialKind> offered;
    // Asks the session for its present snapshot instead of using the tab's stored one, so the
    // answer is checked against what is being asked at this moment.
    const TabSnapshot current = tab.session.current();
    current.visit([&](const auto& s) {
        if (s.credential_request) offered = s.credential_request->offered;
    });
    std::optional<CredentialKind> kind;
    for (CredentialKind k : offered) {
        // The card answers with a method number, and the first offered kind with that method is
        // taken. A negative number matches none.
        if (method >= 0 && static_cast<int>(session::method_of(k)) == method) {
            kind = k;
            break;
        }
    }
    // Returning here leaves the answered flag unset, so the card stays open.
    if (!kind) {
        logging::warn(kTarget, "sign-in answered with a method not offered",
                      logging::field("id", tab.id), logging::field("method", method),
                      logging::field("offered", session_core::session::debug_text(offered)));
        return;
    }
    logging::info(kTarget, "sign-in answered", logging::field("id", tab.id),
                  logging::field("kind", session_core::session::debug_name(*kind)),
                  logging::field("remember", save));
    // The other kinds carry no password, so there is nothing to keep for them even when saving was
    // asked for.
    const bool secret_kind = *kind == CredentialKind::AppleAccount ||
                             *kind == CredentialKind::VncPassword ||
                             *kind == CredentialKind::WindowsAccount;
    std::optional<PendingCredentials> keep;
    if (secret_kind && save && tab.credential_keeper) {
        // Cloned now because the switch below moves the password into the answer.
        keep = PendingCredentials{account, password.clone()};
    }
    Credentials answer;
    switch (*kind) {
        case CredentialKind::AppleAccount:
            answer = Credentials::apple_account(account, std::move(password));
            break;
        case CredentialKind::VncPassword:
            answer = Credentials::vnc_password(std::move(password));
            break;
        case CredentialKind::WindowsAccount:
            answer = Credentials::windows_account(account, std::move(password));
            break;
        case CredentialKind::AskPermission:
            answer = Credentials::ask_permission();
            break;
        case CredentialKind::NoSecurity:
            answer = Credentials::no_security();
            break;
    }
    if (tab.session.try_credentials(std::move(answer))) {
        // Set only when the session took the answer; otherwise the card stays for another try. The
        // pending password is replaced in the same step, even by nothing, so one left from an
        // earlier try is not saved by mistake.
        tab.sign_in_answered = true;
        // A card that asks again (the host turned the password down) starts
        // with the account name as it was typed.
        if (*kind == CredentialKind::AppleAccount || *kind == CredentialKind::WindowsAccount) {
            tab.account = account;
        }
        // Saved once the host accepts it (the first Connected), never before.
        tab.pending_credentials = std::move(keep);
    }
    update_row(static_cast<std::size_t>(index));
}

void Tabs::answer_join_choice(int index, const std::string& choice) {
    const auto chosen = choice_of(choice);
    Tab* found = find_at(index);
    if (!chosen || found == nullptr) return;
    Tab& tab = *found;
    logging::info(kTarget, "session choice answered", logging::field("id", tab.id),
                  logging::field("choice", choice));
    if (tab.session.try_vnc(vnc_command::ChooseSession{*chosen})) {
        // Set only after the session took the command, because the flag hides the card and an
        // untaken choice has to remain open.
        tab.join_choice_answered = true;
        update_row(static_cast<std::size_t>(index));
    }
}

void Tabs::answer_certificate(int index, bool accept) {
    Tab* found = find_at(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::info(kTarget, "certificate answered", logging::field("id", tab.id),
                  logging::field("trusted", accept));
    // Only RDP sessions ask about certificates.
    if (tab.session.try_rdp(rdp_engine::session::rdp_command::AnswerTrust{accept})) {
        // This one flag covers both the certificate question and the unprotected one, and
        // apply_snapshot clears it when neither is asked any more.
        tab.certificate_answered = true;
    }
    update_row(static_cast<std::size_t>(index));
}

void Tabs::cancel_prompt(int index, std::string_view prompt) {
    if (index < 0 || static_cast<std::size_t>(index) >= tabs_.size()) return;
    Tab& tab = *tabs_[static_cast<std::size_t>(index)];
    logging::info(kTarget, "prompt cancelled", logging::field("id", tab.id),
                  logging::field("prompt", prompt));
    // Dropped before the cancel, so that a Connected snapshot already on its way cannot save a
    // password the user backed out of.
    tab.pending_credentials.reset();
    tab.session.cancel();
}

void Tabs::reconnect_tab(int index) {
    Tab* found = find_at(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    // A second press while a reconnect is under way is ignored. reconnect_not_started clears the
    // flag again when the attempt did not begin.
    if (tab.reconnect_requested) return;
    tab.reconnect_requested = true;
    // A tab from a saved profile is reopened by the profile's id, other tabs by address and
    // protocol. The title goes along only when the address was not typed.
    hosts::Target target =
        tab.profile_id
            ? hosts::Target(hosts::ProfileTarget{tab.profile_id->text()})
            : hosts::Target(hosts::EndpointTarget{
                  tab.address,
                  tab.typed_address ? std::nullopt : std::optional<std::string>(tab.title),
                  tab.protocol});
    const std::uint64_t id = tab.id;
    logging::info(kTarget, "reconnecting", logging::field("id", id));
    update_row(static_cast<std::size_t>(index));
    if (hooks_.reconnect) hooks_.reconnect(target, id);
}

void Tabs::set_display(int index, int entry) {
    Tab* found = find_at(index);
    if (found == nullptr || entry < 0) return;
    Tab& tab = *found;
    const session::TabView view = view_of(tab);
    // Entry 0 is a choice of its own and the displays count from 1. With two displays, entry 2
    // passes and reads element 1, while entry 3 is refused. The list is the one view_of gives the
    // row, so both number the displays alike.
    if (entry > 0 && view.displays.size() < static_cast<std::size_t>(entry)) return;
    logging::debug(kTarget, "display chosen", logging::field("id", tab.id),
                   logging::field("display", entry));
    if (entry == 0) {
        (void)tab.session.try_vnc(vnc_command::SetDisplay{0, 0});
    } else {
        (void)tab.session.try_vnc(
            vnc_command::SetDisplay{1, view.displays[static_cast<std::size_t>(entry) - 1].id});
    }
}

void Tabs::set_quality(int index, int quality) {
    Tab* found = find_at(index);
    // The range is checked before the cast, so no value outside 0 to 3 becomes a quality. The tab
    // itself is not changed; the row shows a new quality once a snapshot reports it.
    if (found == nullptr || quality < 0 || quality > 3) return;
    Tab& tab = *found;
    logging::debug(kTarget, "quality chosen", logging::field("id", tab.id),
                   logging::field("quality", quality));
    (void)tab.session.try_vnc(
        vnc_command::SetQuality{static_cast<vnc_engine::SessionQuality>(quality)});
}

void Tabs::set_keyboard(int index, int mode) {
    Tab* found = find_at(index);
    if (found == nullptr || mode < 0 || mode > 1) return;
    Tab& tab = *found;
    logging::debug(kTarget, "keyboard chosen", logging::field("id", tab.id),
                   logging::field("mode", mode));
    // The keyboard mode is an RDP session's; a VNC tab keeps its choice.
    if (tab.session.try_rdp(rdp_engine::session::rdp_command::SetKeyboard{
            static_cast<rdp_engine::KeyboardMode>(mode)})) {
        // Remembered only when the session took it, so the row updated below goes back to the old
        // mode after a refusal.
        tab.keyboard = static_cast<std::uint8_t>(mode);
    }
    update_row(static_cast<std::size_t>(index));
}

void Tabs::set_curtain(int index, bool on) {
    Tab* found = find_at(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::debug(kTarget, "curtain switched", logging::field("id", tab.id),
                   logging::field("curtained", on));
    // The curtain hides the host's console.
    (void)tab.session.try_vnc(vnc_command::SetConsoleVisibility{!on});
}

void Tabs::set_view_only(int index, bool on) {
    Tab* found = find_at(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::debug(kTarget, "view only switched", logging::field("id", tab.id),
                   logging::field("view_only", on));
    // The switch shows what the session took, not what was asked.
    if (tab.session.try_view_only(on)) {
        tab.view_only = on;
        // The router serves the selected tab alone; another tab's setting reaches it through
        // select_tab when that tab is chosen.
        if (selected_ && *selected_ == static_cast<std::size_t>(index)) router_.set_view_only(on);
    } else {
        logging::debug(kTarget, "the session did not take the view-only switch",
                       logging::field("id", tab.id));
    }
    update_row(static_cast<std::size_t>(index));
}

void Tabs::cancel_transfer(int index, int transfer) {
    if (index < 0 || transfer < 0) {
        logging::warn(kTarget, "a transfer's cancel names no tab or no transfer",
                      logging::field("index", index), logging::field("id", transfer));
        return;
    }
    Tab* tab = find_at(index);
    if (tab == nullptr || !tab->session.is_vnc()) {
        logging::warn(kTarget, "a transfer's cancel found no VNC session",
                      logging::field("tab", index), logging::field("session_id", transfer));
        return;
    }
    // Sent on the command channel directly, so that the log can tell a full channel from a closed
    // one. The is_vnc test above is what allows vnc() to be dereferenced.
    auto sent =
        tab->session.vnc()->commands.try_send(session_core::session::command::Engine<VncCommand>{
            vnc_command::CancelTransfer{static_cast<std::uint32_t>(transfer)}});
    if (sent) {
        logging::debug(kTarget, "transfer cancel sent to the session",
                       logging::field("tab", tab->id), logging::field("session_id", transfer));
    } else {
        logging::warn(kTarget, "the session did not take a transfer's cancel",
                      logging::field("tab", tab->id), logging::field("session_id", transfer),
                      logging::field("error", sent.error().is_full() ? "full" : "closed"));
    }
}

void Tabs::send_ctrl_alt_del(int index) {
    // The button shows only on Windows clients; this one has none to press.
    logging::debug(kTarget, "Ctrl+Alt+Del is not sent from this client",
                   logging::field("tab", index));
}

// ---------------------------------------------------------------- other parts' changes

void Tabs::reconnect_not_started(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index) return;
    // Lets the user ask again; reconnect_tab would otherwise ignore each further press.
    tabs_[*index]->reconnect_requested = false;
    update_row(*index);
}

void Tabs::open_save_prompt(std::uint64_t id, saving::SavePrompt prompt) {
    // Replaces a prompt that is already open, and is dropped silently when the tab has closed in
    // the meantime.
    if (Tab* tab = find(id)) tab->save_prompt = std::move(prompt);
}

void Tabs::close_save_prompt(std::uint64_t id) {
    if (Tab* tab = find(id)) tab->save_prompt.reset();
}

void Tabs::set_save_folder(std::uint64_t id, const std::filesystem::path& folder) {
    Tab* tab = find(id);
    // A folder that arrives after the prompt was closed is ignored and does not open it again.
    if (tab != nullptr && tab->save_prompt) tab->save_prompt->folder = folder;
}

void Tabs::set_save_error(std::uint64_t id, saving::SaveError error) {
    Tab* tab = find(id);
    if (tab != nullptr && tab->save_prompt) tab->save_prompt->error = error;
}

void Tabs::follow_area(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent) {
    for (const auto& owned : tabs_) {
        Tab& tab = *owned;
        if (!tab.follow_window) continue;
        const session::WindowArea wanted{true, width, height};
        // Holds the last size the session took, so the same window size is not sent again and
        // again.
        if (tab.window_area == wanted) continue;
        const bool sent =
            tab.session.is_vnc()
                ? tab.session.try_vnc(vnc_command::SetDesktopSize{width, height, scale_percent})
                : tab.session.try_rdp(rdp_engine::session::rdp_command::DesktopSize{width, height});
        // A refused size is not remembered, so the next call with it tries again.
        if (!sent) continue;
        tab.window_area = wanted;
        logging::debug(kTarget, "autofit", logging::field("id", tab.id),
                       logging::field("width", width), logging::field("height", height));
    }
}

void Tabs::send_vnc(VncCommand command) {
    // Goes to whichever tab is selected at this moment, and does nothing without one. A caller
    // that means a certain tab, or needs to know whether the command was taken, uses send_vnc_to.
    if (!selected_ || *selected_ >= tabs_.size()) return;
    (void)tabs_[*selected_]->session.try_vnc(std::move(command));
}

bool Tabs::send_vnc_to(std::uint64_t id, VncCommand command) {
    Tab* tab = find(id);
    return tab != nullptr && tab->session.try_vnc(std::move(command));
}

// ---------------------------------------------------------------- reads

std::optional<std::size_t> Tabs::tab_for(const hosts::Target& target) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        const Tab& tab = *tabs_[i];
        // A profile target matches by profile id alone, even if another tab has the same address.
        // An endpoint target matches a saved tab too, but only when the address text is exactly
        // equal. The first match wins.
        if (const auto* saved = std::get_if<hosts::ProfileTarget>(&target)) {
            if (tab.profile_id && tab.profile_id->text() == saved->id) return i;
        } else if (tab.address == std::get<hosts::EndpointTarget>(target).endpoint) {
            return i;
        }
    }
    return std::nullopt;
}

const Tab* Tabs::tab_at(std::size_t index) const {
    return index < tabs_.size() ? tabs_[index].get() : nullptr;
}

// Negative numbers are caught before the cast, which would turn -1 into a huge index.
const Tab* Tabs::tab_of(int index) const {
    return index < 0 ? nullptr : tab_at(static_cast<std::size_t>(index));
}

const Tab* Tabs::tab_by_id(std::uint64_t id) const {
    const auto index = index_of(id);
    return index ? tabs_[*index].get() : nullptr;
}

const Tab* Tabs::selected_tab() const {
    return selected_ ? tab_at(*selected_) : nullptr;
}

// The list owns each tab through a unique_ptr, so the pointer returned stays good when tabs are
// inserted or shifted, but not once that tab is closed.
Tab* Tabs::find(std::uint64_t id) {
    const auto index = index_of(id);
    return index ? tabs_[*index].get() : nullptr;
}

Tab* Tabs::find_at(int index) {
    return index < 0 || static_cast<std::size_t>(index) >= tabs_.size()
               ? nullptr
               : tabs_[static_cast<std::size_t>(index)].get();
}

// Ids stay with their tabs while indexes shift with each insert and close, so calls that arrive
// later carry an id and look the position up here.
std::optional<std::size_t> Tabs::index_of(std::uint64_t id) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i]->id == id) return i;
    }
    return std::nullopt;
}

}  // namespace vellicast::app
