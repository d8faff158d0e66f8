// The host editor: opening it for a new, saved, discovered or recent host,
// keeping its record up to date while the user edits, and the save and
// delete jobs with their ends on the UI thread.

#include "logging/log.hpp"

#include <fmt/format.h>

#include "app/host_editor.hpp"

#include "app/dialog_log.hpp"
#include "app/qt_text.hpp"
#include "app/settings_panel.hpp"
#include "app/sidebar.hpp"
#include "app/sidebar_panel.hpp"
#include "app/stores.hpp"
#include "app/window_area.hpp"
#include "hosts/editor.hpp"
#include "hosts/host_list.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

// The editor logs under the sidebar's name, so a log filter meant for the editor has to use this
// target.
constexpr std::string_view kTarget = "vellicast::app::sidebar";

using connection_store::ConnectionProfile;
using connection_store::DateTime;

std::string text_of(const QString& text) {
    return text.toStdString();
}

// The drop-downs by key.
std::optional<hosts::Change::Kind> choice_kind(std::string_view key) {
    if (key == "session") return hosts::Change::AppleSession;
    if (key == "apple-resolution") return hosts::Change::AppleResolution;
    if (key == "resolution") return hosts::Change::RdpResolution;
    if (key == "scale") return hosts::Change::Scale;
    if (key == "colors") return hosts::Change::Colors;
    if (key == "sound") return hosts::Change::Sound;
    // An unknown key gives no kind, and choice() then leaves the profile as it is.
    return std::nullopt;
}

// What a save job is given.
struct SaveRequest {
    ConnectionProfile profile;  // the editor's copy with the typed texts
    // Decides between changing the stored record and writing the whole profile.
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
    const ConnectionProfile& edited = request.profile;
    // A profile the store would refuse is refused before the password store
    // is touched, so a failed Save changes nothing.
    if (auto valid = edited.validate(); !valid) {
        return runtime::Err{connection_store::StoreError::invalid(valid.error()).to_string()};
    }
    connection_store::CredentialStore& credentials = *stores.credentials();
    bool clear_reference = false;
    // The old password goes before a new one is stored, so a save that asks for both ends with the
    // new one.
    if (request.remove_password && edited.credential_ref) {
        auto removed = credentials.remove(*edited.credential_ref);
        // A failed removal ends the save before the profile is written, so its reference still
        // names the password that stayed.
        if (!removed) return runtime::Err{removed.error().to_string()};
        clear_reference = true;
    }
    std::optional<connection_store::CredentialRef> reference;
    // An empty password field means no new password, not an empty one: the stored one stays unless
    // its removal was asked for.
    if (!password.empty()) {
        auto stored = stores.bookmarks().store_credential(edited.id, password, credentials);
        if (!stored) return runtime::Err{stored.error().to_string()};
        reference = std::move(*stored);
    }
    // Used by both ways of writing below, so an updated record and a whole new one get the same
    // password and certificate decisions.
    auto own_fields = [&](ConnectionProfile& profile) {
        // A new reference wins over the removal. With Remove pressed and a new password typed,
        // both conditions hold, and the profile must end with the new reference rather than none.
        if (reference) {
            profile.credential_ref = reference;
        } else if (clear_reference) {
            profile.credential_ref.reset();
        }
        if (request.forget_certificate) profile.certificate_fingerprint.reset();
    };
    // One time serves both the update and the save that may follow it.
    const DateTime now = DateTime::now_utc();
    if (!request.is_new) {
        auto updated = stores.bookmarks().update(edited.id, now, [&](ConnectionProfile& stored) {
            hosts::take_editor_fields(edited, stored);
            // Runs after the editor's fields are copied, so this save's password and certificate
            // decisions have the last word.
            own_fields(stored);
        });
        if (updated) return std::move(*updated);
        // With an error code exists() does not throw. A check that itself fails counts as the file
        // being there, so the update's error is reported and nothing is written.
        std::error_code error;
        const auto file = stores.bookmarks().folder() / (edited.id.text() + ".json");
        // Only a host whose file is gone (forgotten meanwhile) is written
        // anew from the editor; a file that cannot be read is left alone.
        if (std::filesystem::exists(file, error) || error) {
            return runtime::Err{updated.error().to_string()};
        }
    }
    // Reached by a new host and by one whose file is gone. There is no stored record to merge
    // into, so every field comes from the editor's copy, apart from what own_fields() changes.
    ConnectionProfile whole = edited;
    own_fields(whole);
    if (auto saved = stores.bookmarks().save(whole, now); !saved) {
        return runtime::Err{saved.error().to_string()};
    }
    return whole;
}

}  // namespace

// The list, the panels, the area and the dialog log are kept as references, so they must outlive
// the editor. The stores are shared, because a running job may need them longer than the editor
// lives.
HostEditor::HostEditor(Uses uses, hosts::HostList& list, SidebarPanel& sidebar,
                       SettingsPanel& settings, WindowArea& area, const DialogLog& dialogs)
    : hosts_global_(uses.hosts),
      runtime_(uses.runtime),
      stores_(std::move(uses.stores)),
      hosts_(list),
      sidebar_(sidebar),
      settings_(settings),
      area_(area),
      dialogs_(dialogs),
      rows_(std::make_unique<vellicast_ui::EditorDataModel>()) {
    // The global gets a plain pointer while rows_ keeps the ownership, which is why the destructor
    // has to take it back.
    if (vellicast_ui::Hosts* hosts = hosts_global_.get()) hosts->write_editor(rows_.get());
}

HostEditor::~HostEditor() {
    // The model goes with the editor: the global no longer shows it.
    vellicast_ui::Hosts* hosts = hosts_global_.get();
    // Withdrawn only while the global still points at this editor's model; a model put there by
    // another editor stays.
    if (hosts != nullptr && hosts->editor() == rows_.get()) hosts->write_editor(nullptr);
}

// Builds the row from three sources: the profile through EditorView, the flags of the EditedHost,
// and error_, busy_ and confirming_forget_. Those members must therefore be set before refresh()
// is called. The typed texts are not part of it; they live in the global's own fields, so a
// refresh does not overwrite what the user is typing.
vellicast_ui::EditorData HostEditor::record(const EditedHost& editor) const {
    const hosts::EditorView view = hosts::EditorView::of(editor.profile, DateTime::now_utc());
    vellicast_ui::EditorData data;
    data.last_connected = sidebar::ago_of(view.last_connected);
    data.saved = sidebar::ago_of(view.saved);
    data.certificate = to_qstring(view.certificate);
    data.error = to_qstring(error_);
    data.title = to_qstring(editor.title);
    data.apple_resolution = static_cast<int>(view.apple_resolution);
    data.apple_session = static_cast<int>(view.apple_session);
    data.colors = static_cast<int>(view.colors);
    data.rdp_resolution = static_cast<int>(view.rdp_resolution);
    data.scale = static_cast<int>(view.scale);
    data.sound = static_cast<int>(view.sound);
    data.busy = busy_;
    data.clipboard = view.clipboard;
    data.confirming = confirming_forget_;
    // Remove hides the saved password at once, although the credential store keeps it until the
    // save.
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

void HostEditor::open(std::string title, bool is_new, ConnectionProfile profile) {
    settings_.close();
    sidebar_.set_alert(std::nullopt);
    // What the last opening left is reset, but busy_ is not: a job started from it may still be
    // running, and the job's end clears the flag.
    confirming_forget_ = false;
    error_.clear();

    const hosts::EditorView view = hosts::EditorView::of(profile, DateTime::now_utc());
    // From here on the typed texts live in these fields, and save() reads them back. Later changes
    // to the profile do not rewrite them, except for the port and empty size fields.
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) {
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
        // The field starts empty even when a password is saved; the row's password_saved tells the
        // user about that one.
        ui->write_password(QString());
        ui->write_protocol(view.protocol);
    }
    EditedHost editor;
    editor.title = std::move(title);
    editor.profile = std::move(profile);
    editor.is_new = is_new;
    // Each opening gets a number of its own. A save started in opening 1 that ends when opening 2
    // is on screen finds 2 here, not 1, and leaves that editor's error and sheet alone.
    editor.generation = next_generation_++;
    const vellicast_ui::EditorData data = record(editor);
    editor_ = std::move(editor);
    // A new panel, also when one is open: nothing of the last one stays.
    rows_->replace_rows({data});

    area_.set_sheet(WindowArea::Sheet::Editor, true);
    dialogs_.log("host editor", true);
}

// Opens an empty profile on the default VNC port. Nothing of it reaches the host list or the store
// before a save, so cancelling has nothing to undo.
void HostEditor::new_host() {
    open({}, true, ConnectionProfile::create({}, {}, hosts::kDefaultVncPort, DateTime::now_utc()));
}

// Looks the key up among the saved, then the discovered, then the recent hosts, and the first
// match decides. A key found in none of them opens nothing.
void HostEditor::edit_host(const std::string& key) {
    auto open_saved = [this](const ConnectionProfile& saved) { open(saved.name, false, saved); };
    if (const ConnectionProfile* saved = hosts_.profile_for_key(key)) {
        open_saved(*saved);
        return;
    }
    if (const hosts::DiscoveredHost* found = hosts_.discovered_for_key(key)) {
        std::string host = found->host_name;
        // Without a host name the first address stands in; with neither, the host field opens
        // empty for the user to fill.
        if (host.empty() && !found->addresses.empty()) {
            host = found->addresses.front().host_for_endpoint();
        }
        auto profile = ConnectionProfile::create(hosts::display_name(*found), std::move(host),
                                                 found->port, DateTime::now_utc());
        profile.protocol = hosts::protocol_of(*found);
        // Marked as new, so the save writes a whole record and forget_host() has nothing to
        // delete.
        open({}, true, std::move(profile));
        return;
    }
    if (const connection_store::RecentSession* entry = hosts_.recent_for_key(key)) {
        // A recent session may belong to a saved host, whose key is "b:" and its id; then that
        // host is edited instead of a duplicate being made. If the list no longer has it, the
        // entry's own name, host, port and protocol fill a new host.
        if (entry->profile_id) {
            if (const auto* saved = hosts_.profile_for_key("b:" + entry->profile_id->text())) {
                open_saved(*saved);
                return;
            }
        }
        auto profile =
            ConnectionProfile::create(entry->name, entry->host, entry->port, DateTime::now_utc());
        profile.protocol = entry->protocol;
        open({}, true, std::move(profile));
    }
}

// Brings the single row up to date after a change of the profile or of the error, busy and
// confirming state. With no editor open it does nothing, so the ends of the jobs can call it
// without checking.
void HostEditor::refresh() {
    if (!editor_) return;
    const vellicast_ui::EditorData data = record(*editor_);
    if (rows_->rowCount() == 0) {
        rows_->set_rows({data});
    } else {
        rows_->set_row(0, data);  // nothing is signalled when it is equal
    }
}

// Closes the editor and drops its unsaved changes. The ends of successful jobs close it this way
// too, and the guard keeps a second call from touching the sheet or the dialog log again.
void HostEditor::cancel() {
    if (!editor_) return;
    editor_.reset();
    error_.clear();
    confirming_forget_ = false;
    rows_->clear();
    // Emptied on closing as well as on opening, so the field does not hold a typed password while
    // no editor is open.
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) ui->write_password(QString());
    area_.set_sheet(WindowArea::Sheet::Editor, false);
    dialogs_.log("host editor", false);
}

void HostEditor::protocol_chosen(int index) {
    vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread();
    if (ui == nullptr) return;
    // Any index other than Rdp counts as VNC, as it does in save().
    const bool rdp = index == static_cast<int>(vellicast_ui::codes::Protocol::Rdp);
    const std::string port = hosts::trimmed(text_of(ui->port()));
    // The default of the protocol not chosen. With RDP chosen this is the VNC default: a field
    // still holding it changes to the RDP default, while a port the user picked matches neither
    // test and stays.
    const std::string other = std::to_string(rdp ? hosts::kDefaultVncPort : hosts::kDefaultRdpPort);
    if (port.empty() || port == other) {
        ui->write_port(QString::number(rdp ? hosts::kDefaultRdpPort : hosts::kDefaultVncPort));
    }
}

// The common path of the drop-downs, the switches and the certificate's Forget: change the open
// profile, fill size fields if needed, then show the row again. A change that apply() turns down
// stops before any of that.
void HostEditor::edit_profile(const hosts::Change& change) {
    if (!editor_) return;
    if (!change.apply(editor_->profile)) return;
    // Clearing it in the editor's profile is not enough: the save merges into the stored record,
    // which still has its fingerprint, so the wish travels as a flag.
    if (change.kind == hosts::Change::ForgetCertificate) editor_->forget_certificate = true;
    fill_size_texts(change);
    refresh();
}

void HostEditor::fill_size_texts(const hosts::Change& change) {
    vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread();
    // Only value 2, the third entry counted from 0, is the fixed size; the other entries need no
    // width or height.
    if (ui == nullptr || !editor_ || change.value != 2) return;
    const ConnectionProfile& profile = editor_->profile;
    // A size typed before stays; an empty field would otherwise stand for
    // a size the profile holds but the user never sees.
    auto fill = [](const QString& text, std::uint16_t side, auto write) {
        // Each side is judged alone, and blanks count as empty. If the profile holds 1920 by 1080
        // and the user typed only a width of 1600, the width stays 1600 and the height becomes
        // 1080.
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

// The index is cast to unsigned on the way, so -1 arrives as 4294967295. An unknown key is dropped
// before that.
void HostEditor::choice(const std::string& key, int index) {
    const auto kind = choice_kind(key);
    if (!kind) return;
    // A negative index is outside every list.
    edit_profile(hosts::Change::index(*kind, static_cast<std::uint32_t>(index)));
}

void HostEditor::toggle(const std::string& key, bool on) {
    if (const auto change = hosts::Change::for_switch(key, on)) edit_profile(*change);
}

void HostEditor::forget_certificate() {
    edit_profile(hosts::Change{hosts::Change::ForgetCertificate});
}

// Only marks the wish. The mark lasts until the editor closes, and the next opening starts without
// it.
void HostEditor::remove_password() {
    if (!editor_) return;
    editor_->remove_password = true;
    refresh();
}

void HostEditor::confirm_forget(bool shown) {
    confirming_forget_ = shown;
    refresh();
}

// Checks the input on the UI thread, then hands a copy of everything to a blocking job that ends
// in stored(). The editor stays open meanwhile, and its own profile is not changed by the typed
// texts, so after a failure the user can correct them and save again.
void HostEditor::save() {
    // busy_ is shared with forget_host(), so a save and a deletion never run at the same time.
    if (!editor_ || busy_) return;
    hosts::TypedHost typed;
    runtime::SecretBuffer password;
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) {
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
        typed.protocol = ui->protocol() == static_cast<int>(vellicast_ui::codes::Protocol::Rdp)
                             ? hosts::Protocol::Rdp
                             : hosts::Protocol::Vnc;
    }
    SaveRequest request;
    request.profile = editor_->profile;
    // The texts are applied to the request's copy; an error is shown in the editor and no job
    // starts.
    if (auto error = typed.apply(request.profile)) {
        error_ = std::move(*error);
        refresh();
        return;
    }
    // Read only after the other texts have passed, so a refused input does not copy the password
    // out of its field.
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread())
        password = secret_of(ui->password());
    request.is_new = editor_->is_new;
    request.remove_password = editor_->remove_password;
    request.forget_certificate = editor_->forget_certificate;
    const std::uint64_t generation = editor_->generation;
    // Must come before busy_ is set: without a job nothing would clear it again, and every later
    // save would be ignored.
    if (runtime_ == nullptr || !stores_) {
        error_ = "the stores are not open";
        refresh();
        return;
    }
    busy_ = true;
    error_.clear();
    refresh();
    // The job holds a link rather than this, since the editor may be gone when it ends, and its
    // own share of the stores. The generation is copied because editor_ may hold another opening
    // by then.
    auto job = [panel = link(), stores = stores_, request = std::move(request),
                password = std::move(password), generation]() mutable {
        // Shared, not moved into the closure: g++ 12 warns wrongly about
        // a moved variant there.
        auto result = std::make_shared<runtime::Result<ConnectionProfile, std::string>>(
            store_edited(*stores, request, password));
        // Drops the secret as soon as the store has it, instead of keeping it until the closure is
        // destroyed.
        password = runtime::SecretBuffer();
        panel.post(
            [generation, result](HostEditor& p) { p.stored(generation, std::move(*result)); });
    };
    runtime_->post_blocking(std::move(job));
}

void HostEditor::stored(std::uint64_t generation,
                        runtime::Result<ConnectionProfile, std::string> result) {
    // Cleared whichever editor is open now, because the flag belongs to the HostEditor and not to
    // one opening.
    busy_ = false;
    // The editor this save was started for; another one may have taken its
    // place meanwhile, and that one keeps what it shows.
    const bool own = editor_ && editor_->generation == generation;
    if (!result) {
        logging::warn(kTarget, fmt::format("the host could not be saved: {}", result.error()));
        if (own) error_ = result.error();
        refresh();
        return;
    }
    // Copied before the result is moved into the host list, since the id is still needed for the
    // key below.
    const std::string id = result->id.text();
    logging::debug(kTarget, "host saved", logging::field("profile", id));
    // The list takes the saved host even when its editor is closed. It comes before choose(), so
    // the key chosen there names a host the list already holds.
    hosts_.upsert_profile(std::move(*result));
    if (own) {
        sidebar_.choose("b:" + id);
        cancel();
    } else {
        // The other editor stays open, but its row must show that the job is over.
        refresh();
    }
    sidebar_.refresh_hosts();
    settings_.show();
}

void HostEditor::forget_host() {
    // A new host has no stored record yet, so there is nothing to delete.
    if (!editor_ || editor_->is_new) return;
    // The job gets the host list's copy, not the editor's, which may carry changes that were never
    // saved.
    const ConnectionProfile* saved = hosts_.profile_for_key("b:" + editor_->profile.id.text());
    if (saved == nullptr || busy_) return;
    if (runtime_ == nullptr || !stores_) return;
    busy_ = true;
    confirming_forget_ = false;
    error_.clear();
    refresh();
    auto job = [panel = link(), stores = stores_, profile = *saved,
                generation = editor_->generation] {
        // The profile and its password go first. If that fails the job ends here, so the history
        // of a host that still exists is left alone.
        auto deleted = stores->bookmarks().delete_with_credential(profile, *stores->credentials());
        if (!deleted) {
            panel.post([generation, text = deleted.error().to_string()](HostEditor& p) {
                p.forget_failed(generation, text);
            });
            return;
        }
        std::optional<std::vector<connection_store::RecentSession>> recents;
        if (auto remaining = stores->recent().forget_profile(profile.id)) {
            recents = std::move(remaining->entries);
        } else {
            // The host is already gone at this point, so a history that cannot be changed is only
            // logged. The recents then stay unset, and forgotten() keeps the list it has.
            logging::warn(kTarget, fmt::format("the host's history could not be removed: {}",
                                               remaining.error().to_string()));
        }
        std::optional<std::pair<std::string, std::string>> orphan;
        // The deletion succeeded but the password stayed behind; its reference and the reason go
        // along for the alert.
        if (deleted->orphaned) {
            orphan.emplace(deleted->orphaned->reference.text(), deleted->orphaned->message);
        }
        panel.post([generation, id = profile.id, recents = std::move(recents),
                    orphan = std::move(orphan)](HostEditor& p) mutable {
            p.forgotten(generation, id, std::move(recents), std::move(orphan));
        });
    };
    runtime_->post_blocking(std::move(job));
}

void HostEditor::forgotten(std::uint64_t generation, const connection_store::ProfileId& id,
                           std::optional<std::vector<connection_store::RecentSession>> recents,
                           std::optional<std::pair<std::string, std::string>> orphan) {
    logging::info(kTarget, "host forgotten", logging::field("profile", id.text()));
    busy_ = false;
    hosts_.remove_profile(id);
    // An unset value means the history could not be changed, while an empty list is a real result
    // and clears the recent hosts.
    if (recents) hosts_.set_recents(std::move(*recents));
    if (editor_ && editor_->generation == generation) {
        cancel();
    } else {
        refresh();
    }
    if (orphan) {
        logging::warn(kTarget, fmt::format("the password for the forgotten host is still in the "
                                           "credential store ({}): {}",
                                           orphan->first, orphan->second));
        // The user is told as well as the log, because a password now remains without a host to
        // remove it from.
        sidebar_.set_alert(orphan);
    }
    sidebar_.refresh_hosts();
    settings_.show();
}

void HostEditor::forget_failed(std::uint64_t generation, const std::string& text) {
    logging::warn(kTarget, fmt::format("the host could not be forgotten: {}", text));
    busy_ = false;
    // The error appears only in the editor the deletion was started from. Its question was closed
    // when the job started, so another try begins with Forget again.
    if (editor_ && editor_->generation == generation) error_ = text;
    refresh();
}

}  // namespace vellicast::app
