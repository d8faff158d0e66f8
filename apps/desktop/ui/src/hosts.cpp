/*
 * Holds the state that the host list, the host editor and the settings show, and announces each
 * change with a signal. Values come in through the write_ methods, which store a new value first
 * and emit afterwards, so a listener reads the new state. Name, host and port also feed
 * editor_valid_, which is derived here and has no setter of its own in this code.
 */
#include "vellicast_ui/hosts.hpp"

namespace vellicast_ui {

Hosts::Hosts(i18n::Translator translator, QObject* parent)
    : QObject(parent), translator_(translator) {}

void Hosts::write_query(const QString& value) {
    // An equal value returns before the signal, so a listener that writes the same value back ends
    // the exchange instead of looping. The other setters keep this rule.
    if (query_ == value) return;
    query_ = value;
    emit queryChanged();
}

void Hosts::write_rows(RecordListModelBase* value) {
    // Compares the pointer, not the rows: a change inside the same model does not emit here. The
    // model that is replaced is not deleted.
    if (rows_ == value) return;
    rows_ = value;
    emit rowsChanged();
}

void Hosts::write_selected_key(const QString& value) {
    if (selected_key_ == value) return;
    selected_key_ = value;
    emit selected_keyChanged();
}

void Hosts::write_filter(int value) {
    if (filter_ == value) return;
    filter_ = value;
    emit filterChanged();
}

void Hosts::write_discovery_error(const QString& value) {
    if (discovery_error_ == value) return;
    discovery_error_ = value;
    emit discovery_errorChanged();
}

void Hosts::write_orphan_key(const QString& value) {
    if (orphan_key_ == value) return;
    orphan_key_ = value;
    emit orphan_keyChanged();
}

void Hosts::write_orphan_error(const QString& value) {
    if (orphan_error_ == value) return;
    orphan_error_ = value;
    emit orphan_errorChanged();
}

void Hosts::write_problem_count(int value) {
    if (problem_count_ == value) return;
    problem_count_ = value;
    emit problem_countChanged();
}

void Hosts::write_mac_client(bool value) {
    if (mac_client_ == value) return;
    mac_client_ = value;
    emit mac_clientChanged();
}

void Hosts::write_editor(RecordListModelBase* value) {
    if (editor_ == value) return;
    editor_ = value;
    emit editorChanged();
}

void Hosts::write_name(const QString& value) {
    if (name_ == value) return;
    name_ = value;
    emit nameChanged();
    // Must come after name_ is stored, because the check reads the fields. nameChanged has already
    // gone out, so a directly connected listener still sees the earlier editor_valid_.
    update_editor_valid();
}

void Hosts::write_host(const QString& value) {
    if (host_ == value) return;
    host_ = value;
    emit hostChanged();
    update_editor_valid();
}

void Hosts::write_port(const QString& value) {
    if (port_ == value) return;
    port_ = value;
    emit portChanged();
    update_editor_valid();
}

// The protocol takes no part in editor_valid_for. A validity rule that depends on it would need
// the update call here as well.
void Hosts::write_protocol(int value) {
    if (protocol_ == value) return;
    protocol_ = value;
    emit protocolChanged();
}

void Hosts::write_account(const QString& value) {
    if (account_ == value) return;
    account_ = value;
    emit accountChanged();
}

void Hosts::write_password(const QString& value) {
    if (password_ == value) return;
    password_ = value;
    emit passwordChanged();
}

void Hosts::write_apple_width(const QString& value) {
    if (apple_width_ == value) return;
    apple_width_ = value;
    emit apple_widthChanged();
}

void Hosts::write_apple_height(const QString& value) {
    if (apple_height_ == value) return;
    apple_height_ = value;
    emit apple_heightChanged();
}

void Hosts::write_rdp_width(const QString& value) {
    if (rdp_width_ == value) return;
    rdp_width_ = value;
    emit rdp_widthChanged();
}

void Hosts::write_rdp_height(const QString& value) {
    if (rdp_height_ == value) return;
    rdp_height_ = value;
    emit rdp_heightChanged();
}

void Hosts::write_program(const QString& value) {
    if (program_ == value) return;
    program_ = value;
    emit programChanged();
}

void Hosts::write_folder(const QString& value) {
    if (folder_ == value) return;
    folder_ = value;
    emit folderChanged();
}

void Hosts::write_settings_open(bool value) {
    if (settings_open_ == value) return;
    settings_open_ = value;
    emit settings_openChanged();
}

void Hosts::write_settings(const SettingsData& value) {
    if (settings_ == value) return;
    settings_ = value;
    emit settingsChanged();
}

void Hosts::write_problems(RecordListModelBase* value) {
    if (problems_ == value) return;
    problems_ = value;
    emit problemsChanged();
}

bool Hosts::editor_valid_for(const i18n::Translator& translator, const QString& name,
                             const QString& host, const QString& port) {
    if (name.isEmpty() || host.isEmpty()) {
        return false;
    }
    // The port follows the translator's number rules, so an empty text or a stray letter gives no
    // value and fails. 1 and 65535 pass, 0 and 65536 do not.
    const std::optional<double> number = translator.parse_number(port);
    return number.has_value() && *number >= 1 && *number <= 65535;
}

void Hosts::update_editor_valid() {
    const bool valid = editor_valid_for(translator_, name_, host_, port_);
    // With name and host filled, typing 3, 33, 338 into an empty port emits once, at the first
    // digit.
    if (valid == editor_valid_) return;
    editor_valid_ = valid;
    emit editor_validChanged();
}

}  // namespace vellicast_ui
