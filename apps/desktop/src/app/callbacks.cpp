// The application's handlers of the main window's callbacks: what each one
// changes in the tab, which command it tries on the session, and what it
// logs. A command the session does not take leaves the tab as it was.

#include "logging/log.hpp"

#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/qt_text.hpp"
#include "app/tab_view.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "app/window_area.hpp"
#include "session/stats.hpp"
#include "session/view.hpp"
#include "vellicast_ui/app_window.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

using session_core::session::CredentialKind;
using session_core::session::Credentials;
using vnc_engine::session::VncCommand;
namespace vnc_command = vnc_engine::session::vnc_command;
using Facade = vellicast_ui::AppWindowFacade;

// The texts must match exactly. Any other text, an empty one included, gives nullopt, and
// answer_join_choice then drops the answer without sending or logging it.
std::optional<vnc_engine::session::SessionChoice> choice_of(const std::string& text) {
    using vnc_engine::session::SessionChoice;
    if (text == "share_console_asking") return SessionChoice::ShareConsoleAsking;
    if (text == "share_console_without_asking") return SessionChoice::ShareConsoleWithoutAsking;
    if (text == "virtual_display") return SessionChoice::VirtualDisplay;
    return std::nullopt;
}

}  // namespace

void App::wire_window() {
    Facade* window = facade_.data();
    if (window == nullptr) return;
    auto on = [window](auto signal, auto handler) {
        QObject::connect(window, signal, window, handler);
    };
    // A negative index means no selection: -1 becomes nullopt, while 2 selects the third tab.
    on(&Facade::select_tab, [](int tab) {
        with_app([&](App& app) {
            app.tabs().select_tab(
                tab < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(tab)));
        });
    });
    // Shared by the close_tab and dismiss_failure signals, so dismissing a failure closes its tab.
    // Negative indexes stop here because the cast would turn -1 into a huge position.
    auto close = [](int tab) {
        if (tab < 0) return;
        with_app([&](App& app) { app.tabs().close_tab(static_cast<std::size_t>(tab)); });
    };
    on(&Facade::close_tab, close);
    on(&Facade::sidebar_changed, [](bool visible, qreal width) {
        with_app([&](App& app) { app.area().sidebar_changed(visible, width); });
    });
    on(&Facade::area_resized, [] { with_app([](App& app) { app.area().area_resized(); }); });
    on(&Facade::submit_sign_in, [](int tab, int method, const QString& account,
                                   const QString& password, bool save) {
        // The password goes into a SecretBuffer first and is moved from there on, so passing it
        // along makes no further copies of the buffer.
        runtime::SecretBuffer secret = secret_of(password);
        with_app([&](App& app) {
            app.tabs().submit_sign_in(tab, method, account.toStdString(), std::move(secret), save);
        });
    });
    on(&Facade::cancel_sign_in,
       [](int tab) { with_app([&](App& app) { app.tabs().cancel_prompt(tab, "sign-in"); }); });
    on(&Facade::answer_join_choice, [](int tab, const QString& choice) {
        with_app([&](App& app) { app.tabs().answer_join_choice(tab, choice.toStdString()); });
    });
    on(&Facade::cancel_join_choice, [](int tab) {
        with_app([&](App& app) { app.tabs().cancel_prompt(tab, "session choice"); });
    });
    on(&Facade::answer_certificate, [](int tab, bool accept) {
        with_app([&](App& app) { app.tabs().answer_certificate(tab, accept); });
    });
    on(&Facade::cancel_certificate,
       [](int tab) { with_app([&](App& app) { app.tabs().cancel_prompt(tab, "certificate"); }); });
    on(&Facade::save_files, [](int tab, bool choose) {
        with_app([&](App& app) { app.drags().save_files(tab, choose); });
    });
    on(&Facade::cancel_save,
       [](int tab) { with_app([&](App& app) { app.drags().cancel_save(tab); }); });
    on(&Facade::folder_chosen, [](const QString& folder) {
        with_app([&](App& app) {
            app.drags().folder_chosen(std::filesystem::path(folder.toStdString()));
        });
    });
    on(&Facade::reconnect_failure,
       [](int tab) { with_app([&](App& app) { app.tabs().reconnect_tab(tab); }); });
    on(&Facade::dismiss_failure, close);
    on(&Facade::set_display,
       [](int tab, int index) { with_app([&](App& app) { app.tabs().set_display(tab, index); }); });
    on(&Facade::set_quality,
       [](int tab, int index) { with_app([&](App& app) { app.tabs().set_quality(tab, index); }); });
    on(&Facade::set_keyboard, [](int tab, int index) {
        with_app([&](App& app) { app.tabs().set_keyboard(tab, index); });
    });
    on(&Facade::cancel_transfer, [](int tab, int transfer) {
        with_app([&](App& app) { app.tabs().cancel_transfer(tab, transfer); });
    });
    on(&Facade::transfers_closed,
       [] { with_app([](App& app) { app.area().transfers_closed(); }); });
    on(&Facade::transfers_rect, [](qreal x, qreal y, qreal w, qreal h) {
        with_app([&](App& app) {
            app.area().transfers_rect(static_cast<float>(x), static_cast<float>(y),
                                      static_cast<float>(w), static_cast<float>(h));
        });
    });
    on(&Facade::set_curtain,
       [](int tab, bool on) { with_app([&](App& app) { app.tabs().set_curtain(tab, on); }); });
    on(&Facade::set_view_only,
       [](int tab, bool on) { with_app([&](App& app) { app.tabs().set_view_only(tab, on); }); });
    on(&Facade::send_ctrl_alt_del,
       [](int tab) { with_app([&](App& app) { app.tabs().send_ctrl_alt_del(tab); }); });
    on(&Facade::toolbar_changed, [](qreal x, qreal y, qreal w, qreal h) {
        with_app([&](App& app) {
            app.area().toolbar_changed(static_cast<float>(x), static_cast<float>(y),
                                       static_cast<float>(w), static_cast<float>(h));
        });
    });
    on(&Facade::strip_changed, [] { with_app([](App& app) { app.area().strip_changed(); }); });
    on(&Facade::popup_changed, [] { with_app([](App& app) { app.area().covers_changed(); }); });
}

// Answers the open credential request of a tab. The method must match one the session offers at
// this moment; the answer is then built for that kind and tried on the session. The tab's fields
// change only if the session takes it.
void Tabs::submit_sign_in(int index, int method, const std::string& account,
                          runtime::SecretBuffer password, bool save) {
    Tab* found = tab_of(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    std::vector<CredentialKind> offered;
    // The offered kinds are copied out of the snapshot. When no request is open the list stays
    // empty, so a late answer ends in the warning below.
    const TabSnapshot current = tab.session.current();
    current.visit([&](const auto& s) {
        if (s.credential_request) offered = s.credential_request->offered;
    });
    std::optional<CredentialKind> kind;
    // The first offered kind whose method number equals the one given wins. A negative method
    // matches nothing.
    for (CredentialKind k : offered) {
        if (method >= 0 && static_cast<int>(session::method_of(k)) == method) {
            kind = k;
            break;
        }
    }
    if (!kind) {
        logging::warn(kTarget, "sign-in answered with a method not offered",
                      logging::field("id", tab.id), logging::field("method", method),
                      logging::field("offered", session_core::session::debug_text(offered)));
        return;
    }
    logging::info(kTarget, "sign-in answered", logging::field("id", tab.id),
                  logging::field("kind", session_core::session::debug_name(*kind)),
                  logging::field("remember", save));
    // These three kinds carry a password. For the other two there is nothing to keep, so the save
    // flag has no effect.
    const bool secret_kind = *kind == CredentialKind::AppleAccount ||
                             *kind == CredentialKind::VncPassword ||
                             *kind == CredentialKind::WindowsAccount;
    // The clone must be made before the switch below, which moves the password into the answer.
    // Without the save flag or a keeper, no second copy of the password is made.
    std::optional<PendingCredentials> keep;
    if (secret_kind && save && tab.credential_keeper) {
        keep = PendingCredentials{account, password.clone()};
    }
    Credentials answer;
    // There is no default case: a kind added to the enum needs its own case here, or the
    // default-constructed answer would be sent.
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
    // If the session refuses the answer, the copy in keep is dropped and the tab still counts as
    // unanswered. If it accepts, pending_credentials is overwritten even when keep is empty, so
    // answering without the save flag clears what an earlier attempt left waiting.
    if (tab.session.try_credentials(std::move(answer))) {
        tab.sign_in_answered = true;
        // A card that asks again (the host turned the password down) starts
        // with the account name as it was typed.
        if (*kind == CredentialKind::AppleAccount || *kind == CredentialKind::WindowsAccount) {
            tab.account = account;
        }
        // Saved once the host accepts it (the first Connected), never before.
        tab.pending_credentials = std::move(keep);
    }
    // Refreshed whether or not the session took the answer, so the row shows the tab's actual
    // state.
    update_row(static_cast<std::size_t>(index));
}

// An unknown text or a missing tab is ignored. The row is refreshed only when the session takes
// the choice, since nothing in the tab changes otherwise.
void Tabs::answer_join_choice(int index, const std::string& choice) {
    const auto chosen = choice_of(choice);
    Tab* found = tab_of(index);
    if (!chosen || found == nullptr) return;
    Tab& tab = *found;
    logging::info(kTarget, "session choice answered", logging::field("id", tab.id),
                  logging::field("choice", choice));
    if (tab.session.try_vnc(vnc_command::ChooseSession{*chosen})) {
        tab.join_choice_answered = true;
        update_row(static_cast<std::size_t>(index));
    }
}

// A refusal is sent to the session just like an acceptance, and either one marks the question as
// answered once the session takes it. The log line comes before the attempt, so it records what
// the user chose, not what was delivered.
void Tabs::answer_certificate(int index, bool accept) {
    Tab* found = tab_of(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::info(kTarget, "certificate answered", logging::field("id", tab.id),
                  logging::field("trusted", accept));
    // Only RDP sessions ask about certificates.
    if (tab.session.try_rdp(rdp_engine::session::rdp_command::AnswerTrust{accept})) {
        tab.certificate_answered = true;
    }
    update_row(static_cast<std::size_t>(index));
}

// Starts a new connection to the same host and names this tab as the one to replace.
void Tabs::reconnect_tab(int index) {
    Tab* found = tab_of(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    // The flag is set before connecting and is not cleared here, so a second press on the same tab
    // does nothing.
    if (tab.reconnect_requested) return;
    tab.reconnect_requested = true;
    // A tab opened from a saved profile reconnects by the profile's id. Otherwise the address is
    // used, with the title as the name unless the address was typed: a tab titled "Studio" passes
    // "Studio", and a typed address passes no name.
    hosts::Target target =
        tab.profile_id
            ? hosts::Target(hosts::ProfileTarget{tab.profile_id->text()})
            : hosts::Target(hosts::EndpointTarget{
                  tab.address,
                  tab.typed_address ? std::nullopt : std::optional<std::string>(tab.title),
                  tab.protocol});
    // The tab to replace is named by its id, because an index can come to mean another tab when
    // tabs open or close.
    const std::uint64_t id = tab.id;
    logging::info(kTarget, "reconnecting", logging::field("id", id));
    update_row(static_cast<std::size_t>(index));
    app_.sessions().connect_target(target, id);
}

// Entry 0 sends the pair 0, 0; entry n sends 1 and the id of the display at position n - 1. The
// tab itself is not changed, and a refused command is ignored.
void Tabs::set_display(int index, int entry) {
    Tab* found = tab_of(index);
    if (found == nullptr || entry < 0) return;
    Tab& tab = *found;
    const session::TabView view = view_of(tab);
    // With two displays, entry 2 reads position 1, while entry 3 returns here since 2 < 3. The
    // list may have shrunk since the menu was drawn.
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

// The range check keeps the cast below to the values 0 to 3, so SessionQuality must be kept in
// step with it.
void Tabs::set_quality(int index, int quality) {
    Tab* found = tab_of(index);
    if (found == nullptr || quality < 0 || quality > 3) return;
    Tab& tab = *found;
    logging::debug(kTarget, "quality chosen", logging::field("id", tab.id),
                   logging::field("quality", quality));
    (void)tab.session.try_vnc(
        vnc_command::SetQuality{static_cast<vnc_engine::SessionQuality>(quality)});
}

// Only 0 and 1 pass to the enum cast. The row is refreshed even when the session refuses, so the
// control returns to the mode the tab really holds.
void Tabs::set_keyboard(int index, int mode) {
    Tab* found = tab_of(index);
    if (found == nullptr || mode < 0 || mode > 1) return;
    Tab& tab = *found;
    logging::debug(kTarget, "keyboard chosen", logging::field("id", tab.id),
                   logging::field("mode", mode));
    // The keyboard mode is an RDP session's; a VNC tab keeps its choice.
    if (tab.session.try_rdp(rdp_engine::session::rdp_command::SetKeyboard{
            static_cast<rdp_engine::KeyboardMode>(mode)})) {
        tab.keyboard = static_cast<std::uint8_t>(mode);
    }
    update_row(static_cast<std::size_t>(index));
}

// The sense is inverted on the way out: curtain on sends console visibility false. No field of the
// tab records the switch here.
void Tabs::set_curtain(int index, bool on) {
    Tab* found = tab_of(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::debug(kTarget, "curtain switched", logging::field("id", tab.id),
                   logging::field("curtained", on));
    // The curtain hides the host's console.
    (void)tab.session.try_vnc(vnc_command::SetConsoleVisibility{!on});
}

// Turns input to the session off or on, changing the tab only if the session agrees. The row is
// refreshed either way, so a refused switch goes back.
void Tabs::set_view_only(int index, bool on) {
    Tab* found = tab_of(index);
    if (found == nullptr) return;
    Tab& tab = *found;
    logging::debug(kTarget, "view only switched", logging::field("id", tab.id),
                   logging::field("view_only", on));
    // The switch shows what the session took, not what was asked.
    if (tab.session.try_view_only(on)) {
        tab.view_only = on;
        // The router serves the selected tab, so a change on a background tab must not touch it.
        if (selected_ && *selected_ == static_cast<std::size_t>(index))
            app_.router().set_view_only(on);
    } else {
        logging::debug(kTarget, "the session did not take the view-only switch",
                       logging::field("id", tab.id));
    }
    update_row(static_cast<std::size_t>(index));
}

// Both numbers are checked before they are cast to unsigned types, where -1 would become a large
// valid-looking value. Each early return logs its reason, as nothing else shows that a cancel went
// nowhere.
void Tabs::cancel_transfer(int index, int transfer) {
    if (index < 0 || transfer < 0) {
        logging::warn(kTarget, "a transfer's cancel names no tab or no transfer",
                      logging::field("index", index), logging::field("id", transfer));
        return;
    }
    Tab* tab = tab_at(static_cast<std::size_t>(index));
    if (tab == nullptr || !tab->session.is_vnc()) {
        logging::warn(kTarget, "a transfer's cancel found no VNC session",
                      logging::field("tab", index), logging::field("session_id", transfer));
        return;
    }
    // Sends on the VNC command channel directly, because the error it returns tells a full queue
    // from a closed session for the log.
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

// Starts from empty stats and fills them from the selected tab's latest snapshot. Moving to a tab
// without a snapshot therefore clears the numbers of the previous one.
void Tabs::sync_stats() {
    vellicast_ui::StatsData stats;
    if (selected_ && *selected_ < tabs_.size()) {
        const Tab& tab = *tabs_[*selected_];
        if (tab.snapshot) {
            if (const auto* vnc = tab.snapshot->vnc()) stats = session::vnc_stats(*vnc);
            if (const auto* rdp = tab.snapshot->rdp()) stats = session::rdp_stats(*rdp);
        }
    }
    // Unchanged stats stop here, so the facade is told only of real changes and this can be called
    // often.
    if (stats == stats_) return;
    stats_ = stats;
    if (Facade* facade = app_.facade()) facade->set_stats(stats_);
}

// Rebuilds the selected tab's transfer list, reopens a closed card when a transfer is new to that
// tab, and updates the row model only if something differs. With no selection, no snapshot or an
// RDP tab the list comes out empty.
void Tabs::sync_transfers() {
    std::vector<vellicast_ui::TransferRow> rows;
    Tab* tab = selected_ && *selected_ < tabs_.size() ? tabs_[*selected_].get() : nullptr;
    if (tab != nullptr && tab->snapshot) {
        if (const auto* vnc = tab->snapshot->vnc()) {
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
            // insert reports true only for an id not seen before: after 1 and 2, a list of 1, 2
            // and 3 sets started because of 3. The loop runs on after a hit so that every id is
            // recorded; stopping early would make the rest look new next time.
            if (tab->transfers_seen.insert(status.transfer_id).second) started = true;
        }
    }
    if (started) {
        if (Facade* facade = app_.facade()) facade->set_transfers_hidden(false);
    }
    // A reference to the model's own rows, so was_empty and same_ids must be worked out before
    // clear and set_rows change them.
    const std::vector<vellicast_ui::TransferRow>& old = transfer_rows_.rows();
    if (old == rows) return;
    const bool was_empty = old.empty();
    bool same_ids = old.size() == rows.size();
    // Order counts as well: ids 1, 2 against 2, 1 differ. With the same ids in the same places, as
    // when only progress moved, the model is not cleared and set_rows works on the rows already
    // there.
    for (std::size_t i = 0; same_ids && i < rows.size(); ++i) same_ids = old[i].id == rows[i].id;
    if (!same_ids) transfer_rows_.clear();
    const bool now_empty = rows.empty();
    transfer_rows_.set_rows(std::move(rows));
    // The covers are recomputed only when the list turns from empty to filled or back, and after
    // the model holds the new rows.
    if (was_empty != now_empty) app_.area().covers_changed();
}

}  // namespace vellicast::app
