// The host editor: opening it for a new, saved, discovered or recent host,
// keeping its row up to date while the user edits, and the save and delete
// jobs with their ends on the UI thread.

#include "logging/log.hpp"

#include <fmt/format.h>

#include "app/sidebar_panel.hpp"

#include "app/qt_text.hpp"
#include "app/sidebar.hpp"
#include "app/stores.hpp"
#include "app/window_area.hpp"
#include "hosts/editor.hpp"
#include "hosts/host_list.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

// Keeps one editor in the panel's SidebarState from opening to its save, deletion or cancelling.
// Choices and switches go into the editor's profile copy at once, while typed texts stay in the
// Hosts global and are read when the user saves. Saving and forgetting hand copies to a blocking
// job, which works on the stores and posts its end back to the panel. The busy flag keeps those
// two jobs from overlapping. A generation number tells a late result whether the editor it was
// started from is still the open one.
constexpr std::string_view kTarget = "vellicast::app::sidebar";

using connection_store::ConnectionProfile;
using connection_store::DateTime;

std::string text_of(const QString& text) {
    return text.toStdString();
}

// The drop-downs by key.
std::optional<hosts::Change::Kind> choice_kind(std::string_view key) {
    // A key not listed here gives none, and editor_choice then changes nothing.
    if (key == "session") return hosts::Change::AppleSession;
    if (key == "apple-resolution") return hosts::Change::AppleResolution;
    if (key == "resolution") return hosts::Change::RdpResolution;
    if (key == "scale") return hosts::Change::Scale;
    if (key == "colors") return hosts::Change::Colors;
    if (key == "sound") return hosts::Change::Sound;
    return std::nullopt;
}

// What a save job is given.
struct SaveRequest {
    ConnectionProfile profile;  // the editor's copy with the typed texts
    bool is_new = false;
    bool remove_password = false;
    bool forget_certificate = false;
};

// Saves the editor's profile. A saved host is read again and only the
// fields the editor owns are written over it, in one change of the store,
// so that a fingerprint, password reference or connection time written
// while the editor was open stays.
runtime::Result<ConnectionProfile, std::string> store_edited(
    stores::Stores& stores, const SaveRequest& request, const runtime::SecretBuffer& password) {
    // The steps run in a fixed order: validate, remove the old password, store the new one, then
    // write the profile. An error at any step returns its text and skips the rest; a password step
    // already done is not undone.
    const ConnectionProfile& edited = request.profile;
    // A profile the store would refuse is refused before the password store
    // is touched, so a failed Save changes nothing.
    if (auto valid = edited.validate(); !valid) {
        return runtime::Err{connection_store::StoreError::invalid(valid.error()).to_string()};
    }
    connection_store::CredentialStore& credentials = *stores.credentials();
    bool clear_reference = false;
    // When removal is asked for and a new password is typed too, the old entry goes first and the
    // new one is stored after it. The new reference then wins in own_fields.
    if (request.remove_password && edited.credential_ref) {
        auto removed = credentials.remove(*edited.credential_ref);
        if (!removed) return runtime::Err{removed.error().to_string()};
        clear_reference = true;
    }
    std::optional<connection_store::CredentialRef> reference;
    // An empty password field means that none was typed, not that the password should become
    // empty, so the existing reference stays.
    if (!password.empty()) {
        auto stored = stores.bookmarks().store_credential(edited.id, password, credentials);
        if (!stored) return runtime::Err{stored.error().to_string()};
        reference = std::move(*stored);
    }
    // Shared by both ways of writing below. With neither a new password nor a removal, the
    // reference is left as it is found in the profile passed in.
    auto own_fields = [&](ConnectionProfile& profile) {
        if (reference) {
            profile.credential_ref = reference;
        } else if (clear_reference) {
            profile.credential_ref.reset();
        }
        if (request.forget_certificate) profile.certificate_fingerprint.reset();
    };
    const DateTime now = DateTime::now_utc();
    if (!request.is_new) {
        auto updated = stores.bookmarks().update(edited.id, now, [&](ConnectionProfile& stored) {
            hosts::take_editor_fields(edited, stored);
            own_fields(stored);
        });
        if (updated) return std::move(*updated);
        // The error code keeps exists from throwing. A check that itself fails counts as the file
        // being there, so the update's error is returned and nothing is overwritten.
        std::error_code error;
        const auto file = stores.bookmarks().folder() / (edited.id.text() + ".json");
        // Only a host whose file is gone (forgotten meanwhile) is written
        // anew from the editor; a file that cannot be read is left alone.
        if (std::filesystem::exists(file, error) || error) {
            return runtime::Err{updated.error().to_string()};
        }
    }
    // Reached for a new host, and for a saved one whose file has gone. The copy is needed because
    // the request is const and the caller must get the profile with its final password reference.
    ConnectionProfile whole = edited;
    own_fields(whole);
    if (auto saved = stores.bookmarks().save(whole, now); !saved) {
        return runtime::Err{saved.error().to_string()};
    }
    return whole;
}

}  // namespace

// Joins three sources: the profile as EditorView presents it, the flags of this editor, and the
// panel's busy, error and confirming state. The editable texts are absent on purpose: they live in
// the Hosts global, so a refresh cannot overwrite what the user is typing.
vellicast_ui::EditorData SidebarPanel::editor_data(const sidebar::Editor& editor) const {
    const sidebar::SidebarState& s = *sidebar_;
    const hosts::EditorView view = hosts::EditorView::of(editor.profile, DateTime::now_utc());
    vellicast_ui::EditorData data;
    data.last_connected = sidebar::ago_of(view.last_connected);
    data.saved = sidebar::ago_of(view.saved);
    data.certificate = to_qstring(view.certificate);
    data.error = to_qstring(s.editor_error);
    data.title = to_qstring(editor.title);
    data.apple_resolution = static_cast<int>(view.apple_resolution);
    data.apple_session = static_cast<int>(view.apple_session);
    data.colors = static_cast<int>(view.colors);
    data.rdp_resolution = static_cast<int>(view.rdp_resolution);
    data.scale = static_cast<int>(view.scale);
    data.sound = static_cast<int>(view.sound);
    data.busy = s.busy;
    data.clipboard = view.clipboard;
    data.confirming = s.confirming_forget;
    // A requested removal shows at once, although the stored password remains until the save job
    // runs.
    data.password_saved = view.password_saved && !editor.remove_password;
    data.high_performance = view.high_performance;
    data.is_new = editor.is_new;
    data.rdp_animations = view.rdp_animations;
    data.rdp_composition = view.rdp_composition;
    data.rdp_font_smoothing = view.rdp_font_smoothing;
    data.rdp_visual_styles = view.rdp_visual_styles;
    data.rdp_wallpaper = view.rdp_wallpaper;
    data.rdp_window_drag = view.rdp_window_drag;
    data.reconnect = view.reconnect;
    data.shared = view.shared;
    data.view_only = view.view_only;
    return data;
}

// Replaces an editor that is already open, along with its unsaved edits. The busy flag is left
// alone, because a job started from the earlier editor may still be running and will clear it at
// its end.
void SidebarPanel::open_editor(std::string title, bool is_new, ConnectionProfile profile) {
    close_settings();
    set_alert(std::nullopt);
    sidebar::SidebarState& s = *sidebar_;
    s.confirming_forget = false;
    s.editor_error.clear();

    // Taken before the profile is moved into the editor below.
    const hosts::EditorView view = hosts::EditorView::of(profile, DateTime::now_utc());
    // The texts are written once, here; later refreshes leave them alone. The password field
    // starts blank even when one is saved, which also clears whatever the last editor left in it.
    if (vellicast_ui::Hosts* ui = hosts_ui()) {
        ui->write_name(to_qstring(view.name));
        ui->write_host(to_qstring(view.host));
        ui->write_port(to_qstring(view.port));
        ui->write_account(to_qstring(view.account));
        ui->write_apple_width(to_qstring(view.apple_width));
        ui->write_apple_height(to_qstring(view.apple_height));
        ui->write_rdp_width(to_qstring(view.rdp_width));
        ui->write_rdp_height(to_qstring(view.rdp_height));
        ui->write_program(to_qstring(view.program));
        ui->write_folder(to_qstring(view.folder));
        ui->write_password(QString());
        ui->write_protocol(view.protocol);
    }
    sidebar::Editor editor;
    editor.title = std::move(title);
    editor.profile = std::move(profile);
    editor.is_new = is_new;
    // Gives this editor its own number. If a save starts in editor 4 and the user then opens
    // another, that one is 5, and the result marked 4 no longer matches it.
    editor.generation = s.next_editor++;
    // Built while the local editor is still whole, since the next step moves it into the state.
    const vellicast_ui::EditorData data = editor_data(editor);
    s.editor = std::move(editor);
    // A new panel, also when one is open: nothing of the last one stays.
    s.editor_rows->replace_rows({data});

    area_.set_sheet(WindowArea::Sheet::Editor, true);
    log_panel("host editor", true);
}

void SidebarPanel::new_host() {
    open_editor({}, true,
                ConnectionProfile::create({}, {}, hosts::kDefaultVncPort, DateTime::now_utc()));
}

// Looks the key up among saved, then discovered, then recent hosts; an unknown key does nothing. A
// discovered or recent host without a saved profile opens as a new one with its fields filled in,
// so nothing is stored until the user saves.
void SidebarPanel::edit_host(const std::string& key) {
    auto open_saved = [this](const ConnectionProfile& saved) {
        open_editor(saved.name, false, saved);
    };
    if (const ConnectionProfile* saved = hosts_.profile_for_key(key)) {
        open_saved(*saved);
        return;
    }
    if (const hosts::DiscoveredHost* found = hosts_.discovered_for_key(key)) {
        // The announced host name is preferred and the first address is the fallback. With
        // neither, the host field opens empty.
        std::string host = found->host_name;
        if (host.empty() && !found->addresses.empty()) {
            host = found->addresses.front().host_for_endpoint();
        }
        auto profile = ConnectionProfile::create(hosts::display_name(*found), std::move(host),
                                                 found->port, DateTime::now_utc());
        profile.protocol = hosts::protocol_of(*found);
        open_editor({}, true, std::move(profile));
        return;
    }
    if (const connection_store::RecentSession* entry = hosts_.recent_for_key(key)) {
        if (entry->profile_id) {
            // Saved hosts have the key "b:" followed by the profile id. If the profile this entry
            // points to is no longer held, the code goes on and builds a new one from the entry's
            // own name, host and port.
            if (const auto* saved = hosts_.profile_for_key("b:" + entry->profile_id->text())) {
                open_saved(*saved);
                return;
            }
        }
        auto profile =
            ConnectionProfile::create(entry->name, entry->host, entry->port, DateTime::now_utc());
        profile.protocol = entry->protocol;
        open_editor({}, true, std::move(profile));
    }
}

// Called after changes to the editor or to the busy, error and confirming state. It updates the
// single row in place, whereas open_editor replaces the row to get a fresh panel. Without an open
// editor it does nothing, so callers need not check.
void SidebarPanel::refresh_editor() {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor) return;
    const vellicast_ui::EditorData data = editor_data(*s.editor);
    if (s.editor_rows->rowCount() == 0) {
        s.editor_rows->set_rows({data});
    } else {
        s.editor_rows->set_row(0, data);  // nothing is signalled when it is equal
    }
}

// Also the normal end of a successful save or deletion. It does not stop a running job: busy stays
// set until that job reports back, and the result then finds no matching editor. The typed
// password is cleared from the global here.
void SidebarPanel::cancel_editor() {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor) return;
    s.editor.reset();
    s.editor_error.clear();
    s.confirming_forget = false;
    s.editor_rows->clear();
    if (vellicast_ui::Hosts* ui = hosts_ui()) ui->write_password(QString());
    area_.set_sheet(WindowArea::Sheet::Editor, false);
    log_panel("host editor", false);
}

// Swaps the port only if the field is blank or holds the other protocol's default. Choosing RDP
// over kDefaultVncPort writes kDefaultRdpPort, while any other typed port stays as it is.
void SidebarPanel::protocol_chosen(int index) {
    vellicast_ui::Hosts* ui = hosts_ui();
    if (ui == nullptr) return;
    const bool rdp = index == static_cast<int>(vellicast_ui::codes::Protocol::Rdp);
    const std::string port = hosts::trimmed(text_of(ui->port()));
    const std::string other = std::to_string(rdp ? hosts::kDefaultVncPort : hosts::kDefaultRdpPort);
    if (port.empty() || port == other) {
        ui->write_port(QString::number(rdp ? hosts::kDefaultRdpPort : hosts::kDefaultVncPort));
    }
}

// When apply returns false, neither the size texts nor the row is touched. The size texts come
// after it because they are filled from the changed profile.
void SidebarPanel::edit_profile(const hosts::Change& change) {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor) return;
    if (!change.apply(s.editor->profile)) return;
    // Remembered apart from the profile, because saving writes over a freshly read record, where a
    // fingerprint cleared in this copy alone would survive.
    if (change.kind == hosts::Change::ForgetCertificate) s.editor->forget_certificate = true;
    fill_size_texts(change);
    refresh_editor();
}

// Width and height are filled independently, and blanks count as empty: with 1920 typed as the
// width and no height, the width stays and the height is taken from the profile. Changes other
// than the two resolution choices write nothing.
void SidebarPanel::fill_size_texts(const hosts::Change& change) {
    vellicast_ui::Hosts* ui = hosts_ui();
    if (ui == nullptr || !sidebar_->editor || change.value != 2) return;
    const ConnectionProfile& profile = sidebar_->editor->profile;
    // A size typed before stays; an empty field would otherwise stand for
    // a size the profile holds but the user never sees.
    auto fill = [](const QString& text, std::uint16_t side, auto write) {
        if (text.trimmed().isEmpty()) write(QString::number(side));
    };
    if (change.kind == hosts::Change::AppleResolution) {
        const auto& resolution = profile.vnc.apple.resolution;
        fill(ui->apple_width(), resolution.width,
             [&](const QString& t) { ui->write_apple_width(t); });
        fill(ui->apple_height(), resolution.height,
             [&](const QString& t) { ui->write_apple_height(t); });
    } else if (change.kind == hosts::Change::RdpResolution) {
        const auto& resolution = profile.rdp.resolution;
        fill(ui->rdp_width(), resolution.width, [&](const QString& t) { ui->write_rdp_width(t); });
        fill(ui->rdp_height(), resolution.height,
             [&](const QString& t) { ui->write_rdp_height(t); });
    }
}

// The cast turns an index of -1 into 4294967295, so a drop-down without a selection is handled as
// an index too large rather than as a case of its own.
void SidebarPanel::editor_choice(const std::string& key, int index) {
    const auto kind = choice_kind(key);
    if (!kind) return;
    // A negative index is outside every list.
    edit_profile(hosts::Change::index(*kind, static_cast<std::uint32_t>(index)));
}

void SidebarPanel::editor_toggle(const std::string& key, bool on) {
    if (const auto change = hosts::Change::for_switch(key, on)) edit_profile(*change);
}

// Changes the editor's copy only; the stored fingerprint is dropped when the user saves, and
// cancelling keeps it.
void SidebarPanel::forget_certificate() {
    edit_profile(hosts::Change{hosts::Change::ForgetCertificate});
}

// Marks the wish and hides the saved password in the panel. The credential store is touched by the
// save job, so cancelling the editor keeps the password.
void SidebarPanel::remove_password() {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor) return;
    s.editor->remove_password = true;
    refresh_editor();
}

// Only shows or hides the question; the deletion itself is forget_host. Opening, cancelling and
// forgetting all reset the flag.
void SidebarPanel::confirm_forget(bool shown) {
    sidebar_->confirming_forget = shown;
    refresh_editor();
}

// Gathers the typed texts, checks them against a copy of the profile, and only then starts the
// job. Any refusal before that point leaves busy unset, so the user can correct the text and save
// again.
void SidebarPanel::save_editor() {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor || s.busy) return;
    hosts::TypedHost typed;
    runtime::SecretBuffer password;
    if (vellicast_ui::Hosts* ui = hosts_ui()) {
        typed.name = text_of(ui->name());
        typed.host = text_of(ui->host());
        typed.port = text_of(ui->port());
        typed.account = text_of(ui->account());
        typed.apple_width = text_of(ui->apple_width());
        typed.apple_height = text_of(ui->apple_height());
        typed.rdp_width = text_of(ui->rdp_width());
        typed.rdp_height = text_of(ui->rdp_height());
        typed.program = text_of(ui->program());
        typed.folder = text_of(ui->folder());
        // Any code other than the one for RDP is taken as VNC.
        typed.protocol = ui->protocol() == static_cast<int>(vellicast_ui::codes::Protocol::Rdp)
                             ? hosts::Protocol::Rdp
                             : hosts::Protocol::Vnc;
    }
    SaveRequest request;
    // Applied to a copy, so a refused text leaves the editor's own profile as it was.
    request.profile = s.editor->profile;
    if (auto error = typed.apply(request.profile)) {
        s.editor_error = std::move(*error);
        refresh_editor();
        return;
    }
    // Read after the other texts have passed, so a refused save makes no copy of the password.
    if (vellicast_ui::Hosts* ui = hosts_ui()) password = secret_of(ui->password());
    request.is_new = s.editor->is_new;
    request.remove_password = s.editor->remove_password;
    request.forget_certificate = s.editor->forget_certificate;
    const std::uint64_t generation = s.editor->generation;
    if (runtime_ == nullptr || !stores_) {
        s.editor_error = "the stores are not open";
        refresh_editor();
        return;
    }
    // Set before the job is posted, so a second click returns at the top. editor_stored clears it
    // on success and on failure.
    s.busy = true;
    s.editor_error.clear();
    refresh_editor();
    // The job runs off the UI thread and owns all it uses; it does not capture the panel itself,
    // only a link for posting back. The generation is copied in because the editor may be closed
    // or replaced before the job ends.
    auto job = [panel = link(), stores = stores_, request = std::move(request),
                password = std::move(password), generation]() mutable {
        // Shared, not moved into the closure: g++ 12 warns wrongly about
        // a moved variant there.
        auto result = std::make_shared<runtime::Result<ConnectionProfile, std::string>>(
            store_edited(*stores, request, password));
        // Let go before the result is posted, rather than whenever the finished job is destroyed.
        password = runtime::SecretBuffer();
        panel.post([generation, result](SidebarPanel& p) {
            p.editor_stored(generation, std::move(*result));
        });
    };
    runtime_->post_blocking(std::move(job));
}

// Ends a save on the UI thread. A saved profile enters the host list even if its editor was closed
// meanwhile, but the selection moves and the sheet closes only when that editor is still open.
void SidebarPanel::editor_stored(std::uint64_t generation,
                                 runtime::Result<ConnectionProfile, std::string> result) {
    sidebar::SidebarState& s = *sidebar_;
    s.busy = false;
    // The editor this save was started for; another one may have taken its
    // place meanwhile, and that one keeps what it shows.
    const bool own = s.editor && s.editor->generation == generation;
    if (!result) {
        logging::warn(kTarget, fmt::format("the host could not be saved: {}", result.error()));
        // Another editor does not show this error; it is refreshed all the same, so that it stops
        // looking busy.
        if (own) s.editor_error = result.error();
        refresh_editor();
        return;
    }
    // Copied first, since the profile is moved into the host list just below and the id is needed
    // again for the selection.
    const std::string id = result->id.text();
    logging::debug(kTarget, "host saved", logging::field("profile", id));
    hosts_.upsert_profile(std::move(*result));
    if (own) {
        s.selected = "b:" + id;
        s.chosen = true;
        cancel_editor();
    } else {
        refresh_editor();
    }
    refresh_hosts();
    show_settings();
}

// Returns without a message unless the editor shows a saved host that the list still holds, no job
// is running and the stores are open.
void SidebarPanel::forget_host() {
    sidebar::SidebarState& s = *sidebar_;
    if (!s.editor || s.editor->is_new) return;
    const ConnectionProfile* saved = hosts_.profile_for_key("b:" + s.editor->profile.id.text());
    if (saved == nullptr || s.busy) return;
    if (runtime_ == nullptr || !stores_) return;
    s.busy = true;
    s.confirming_forget = false;
    s.editor_error.clear();
    refresh_editor();
    // Takes a copy of the listed profile, since the pointer leads into the host list, which
    // belongs to the UI thread. Unsaved edits play no part in the deletion.
    auto job = [panel = link(), stores = stores_, profile = *saved,
                generation = s.editor->generation] {
        // The host goes first. If that fails, its history is left alone and forget_failed reports
        // the reason.
        auto deleted = stores->bookmarks().delete_with_credential(profile, *stores->credentials());
        if (!deleted) {
            panel.post([generation, text = deleted.error().to_string()](SidebarPanel& p) {
                p.forget_failed(generation, text);
            });
            return;
        }
        // Stays empty when the history could not be changed. That is logged but does not count as
        // a failed deletion, and the panel then keeps the recent list it has.
        std::optional<std::vector<connection_store::RecentSession>> recents;
        if (auto remaining = stores->recent().forget_profile(profile.id)) {
            recents = std::move(remaining->entries);
        } else {
            logging::warn(kTarget, fmt::format("the host's history could not be removed: {}",
                                               remaining.error().to_string()));
        }
        // Filled when the host was deleted but its password was not: the credential's reference,
        // then the reason.
        std::optional<std::pair<std::string, std::string>> orphan;
        if (deleted->orphaned) {
            orphan.emplace(deleted->orphaned->reference.text(), deleted->orphaned->message);
        }
        panel.post([generation, id = profile.id, recents = std::move(recents),
                    orphan = std::move(orphan)](SidebarPanel& p) mutable {
            p.profile_forgotten(generation, id, std::move(recents), std::move(orphan));
        });
    };
    runtime_->post_blocking(std::move(job));
}

// Ends a successful deletion on the UI thread. The profile leaves the list whatever the editor
// shows now; an editor opened since then stays open and is only refreshed.
void SidebarPanel::profile_forgotten(
    std::uint64_t generation, const connection_store::ProfileId& id,
    std::optional<std::vector<connection_store::RecentSession>> recents,
    std::optional<std::pair<std::string, std::string>> orphan) {
    sidebar::SidebarState& s = *sidebar_;
    logging::info(kTarget, "host forgotten", logging::field("profile", id.text()));
    s.busy = false;
    hosts_.remove_profile(id);
    if (recents) hosts_.set_recents(std::move(*recents));
    if (s.editor && s.editor->generation == generation) {
        cancel_editor();
    } else {
        refresh_editor();
    }
    // Set after the editor is closed. The host still counts as forgotten, and the alert tells the
    // user that a password was left behind.
    if (orphan) {
        logging::warn(kTarget, fmt::format("the password for the forgotten host is still in the "
                                           "credential store ({}): {}",
                                           orphan->first, orphan->second));
        set_alert(orphan);
    }
    refresh_hosts();
    show_settings();
}

// Keeps the editor open with its edits and shows the reason there, provided it is still the one
// that asked. The host list is unchanged.
void SidebarPanel::forget_failed(std::uint64_t generation, const std::string& text) {
    sidebar::SidebarState& s = *sidebar_;
    logging::warn(kTarget, fmt::format("the host could not be forgotten: {}", text));
    s.busy = false;
    if (s.editor && s.editor->generation == generation) s.editor_error = text;
    refresh_editor();
}

}  // namespace vellicast::app
