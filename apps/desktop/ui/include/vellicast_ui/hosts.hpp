// Hosts: what the host panels (sidebar, host editor, settings) show. The
// application writes the properties; the panels show them and bind the
// editor's text fields two-way. What the user does in the panels goes to
// HostActions (host_actions.hpp).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/models.hpp"
#include "vellicast_ui/records.hpp"
#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

// The application writes the properties with write_*.
class Hosts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString query READ query WRITE write_query NOTIFY queryChanged)
    Q_PROPERTY(
        vellicast_ui::RecordListModelBase* rows READ rows WRITE write_rows NOTIFY rowsChanged)
    Q_PROPERTY(
        QString selected_key READ selected_key WRITE write_selected_key NOTIFY selected_keyChanged)
    Q_PROPERTY(int filter READ filter WRITE write_filter NOTIFY filterChanged)
    Q_PROPERTY(QString discovery_error READ discovery_error WRITE write_discovery_error NOTIFY
                   discovery_errorChanged)
    Q_PROPERTY(QString orphan_key READ orphan_key WRITE write_orphan_key NOTIFY orphan_keyChanged)
    Q_PROPERTY(
        QString orphan_error READ orphan_error WRITE write_orphan_error NOTIFY orphan_errorChanged)
    Q_PROPERTY(
        int problem_count READ problem_count WRITE write_problem_count NOTIFY problem_countChanged)
    Q_PROPERTY(bool mac_client READ mac_client WRITE write_mac_client NOTIFY mac_clientChanged)
    Q_PROPERTY(vellicast_ui::RecordListModelBase* editor READ editor WRITE write_editor NOTIFY
                   editorChanged)
    Q_PROPERTY(QString name READ name WRITE write_name NOTIFY nameChanged)
    Q_PROPERTY(QString host READ host WRITE write_host NOTIFY hostChanged)
    Q_PROPERTY(QString port READ port WRITE write_port NOTIFY portChanged)
    Q_PROPERTY(int protocol READ protocol WRITE write_protocol NOTIFY protocolChanged)
    Q_PROPERTY(QString account READ account WRITE write_account NOTIFY accountChanged)
    Q_PROPERTY(QString password READ password WRITE write_password NOTIFY passwordChanged)
    Q_PROPERTY(
        QString apple_width READ apple_width WRITE write_apple_width NOTIFY apple_widthChanged)
    Q_PROPERTY(
        QString apple_height READ apple_height WRITE write_apple_height NOTIFY apple_heightChanged)
    Q_PROPERTY(QString rdp_width READ rdp_width WRITE write_rdp_width NOTIFY rdp_widthChanged)
    Q_PROPERTY(QString rdp_height READ rdp_height WRITE write_rdp_height NOTIFY rdp_heightChanged)
    Q_PROPERTY(QString program READ program WRITE write_program NOTIFY programChanged)
    Q_PROPERTY(QString folder READ folder WRITE write_folder NOTIFY folderChanged)
    Q_PROPERTY(
        bool settings_open READ settings_open WRITE write_settings_open NOTIFY settings_openChanged)
    Q_PROPERTY(vellicast_ui::SettingsData settings READ settings WRITE write_settings NOTIFY
                   settingsChanged)
    Q_PROPERTY(vellicast_ui::RecordListModelBase* problems READ problems WRITE write_problems NOTIFY
                   problemsChanged)
    // Whether the editor may be saved: name and host not empty, the port a
    // number of the active language from 1 to 65535.
    Q_PROPERTY(bool editor_valid READ editor_valid NOTIFY editor_validChanged)
    VELLICAST_UI_APP_OWNED(Hosts)

  public:
    // The translator has no default, so the class has no default constructor and the QML engine
    // has to ask create() for the installed object instead of building an empty one. It is also
    // what the port text is read with, so it must carry the same language as the rest of the
    // window.
    explicit Hosts(i18n::Translator translator, QObject* parent = nullptr);

    QString query() const { return query_; }
    void write_query(const QString& value);
    // Null until the application writes a model, so a reader has to cope with null first. The
    // property is typed as the shared base, which lets rows, editor and problems carry different
    // record types through one QML-visible type.
    RecordListModelBase* rows() const { return rows_; }
    void write_rows(RecordListModelBase* value);
    QString selected_key() const { return selected_key_; }
    void write_selected_key(const QString& value);
    // A plain int and not codes::HostFilter, so a chip's index can be stored without a cast.
    // Readers must therefore expect values outside the enum: 3 is Online, and a 7 behaves as
    // Online too.
    int filter() const { return filter_; }
    void write_filter(int value);
    QString discovery_error() const { return discovery_error_; }
    void write_discovery_error(const QString& value);
    QString orphan_key() const { return orphan_key_; }
    void write_orphan_key(const QString& value);
    QString orphan_error() const { return orphan_error_; }
    void write_orphan_error(const QString& value);
    // A stored number with its own setter and signal; reading it does not count the entries of
    // problems(), which may still be null.
    int problem_count() const { return problem_count_; }
    void write_problem_count(int value);
    bool mac_client() const { return mac_client_; }
    void write_mac_client(bool value);
    RecordListModelBase* editor() const { return editor_; }
    void write_editor(RecordListModelBase* value);
    QString name() const { return name_; }
    void write_name(const QString& value);
    QString host() const { return host_; }
    void write_host(const QString& value);
    // Text and not a number, so that the field can hold what the user is in the middle of typing.
    // An empty port or "70000" can be represented here; it is editor_valid that tells whether the
    // text is usable.
    QString port() const { return port_; }
    void write_port(const QString& value);
    int protocol() const { return protocol_; }
    void write_protocol(int value);
    QString account() const { return account_; }
    void write_account(const QString& value);
    QString password() const { return password_; }
    void write_password(const QString& value);
    // The Apple and the RDP sizes have separate storage, so text typed for one kind never lands in
    // the other. They are text like the port, but the validity rule takes no size: an unreadable
    // width does not turn editor_valid false.
    QString apple_width() const { return apple_width_; }
    void write_apple_width(const QString& value);
    QString apple_height() const { return apple_height_; }
    void write_apple_height(const QString& value);
    QString rdp_width() const { return rdp_width_; }
    void write_rdp_width(const QString& value);
    QString rdp_height() const { return rdp_height_; }
    void write_rdp_height(const QString& value);
    QString program() const { return program_; }
    void write_program(const QString& value);
    QString folder() const { return folder_; }
    void write_folder(const QString& value);
    bool settings_open() const { return settings_open_; }
    void write_settings_open(bool value);
    // Returns a copy. Changing a field of the returned value in C++ leaves this object as it was
    // and notifies nobody; to change one setting, copy, edit the copy and pass the whole record to
    // write_settings().
    SettingsData settings() const { return settings_; }
    void write_settings(const SettingsData& value);
    RecordListModelBase* problems() const { return problems_; }
    void write_problems(RecordListModelBase* value);

    // Returns the cached result and does not evaluate the rule, so it is only as fresh as the last
    // update_editor_valid(). The property has no WRITE, which keeps QML from setting a flag that
    // must follow from the texts.
    bool editor_valid() const { return editor_valid_; }
    // The rule itself, for the given texts.
    static bool editor_valid_for(const i18n::Translator& translator, const QString& name,
                                 const QString& host, const QString& port);

  signals:
    // These names must match the NOTIFY names of the properties exactly, underscores included, or
    // the meta-object step fails. They carry no value: a binding reads the getter again when one
    // arrives, so a new value has to be stored before its signal is emitted.
    void queryChanged();
    void rowsChanged();
    void selected_keyChanged();
    void filterChanged();
    void discovery_errorChanged();
    void orphan_keyChanged();
    void orphan_errorChanged();
    void problem_countChanged();
    void mac_clientChanged();
    void editorChanged();
    void nameChanged();
    void hostChanged();
    void portChanged();
    void protocolChanged();
    void accountChanged();
    void passwordChanged();
    void apple_widthChanged();
    void apple_heightChanged();
    void rdp_widthChanged();
    void rdp_heightChanged();
    void programChanged();
    void folderChanged();
    void settings_openChanged();
    void settingsChanged();
    void problemsChanged();
    void editor_validChanged();

  private:
    // Brings the cached flag in line with name_, host_ and port_. Those three texts are the rule's
    // only changing inputs, so any new code that alters one of them has to lead here, or the
    // panels keep acting on an old answer.
    void update_editor_valid();

    // Held by value, and no setter replaces it, so a Hosts object is tied to the language it was
    // made with.
    i18n::Translator translator_;
    QString query_;
    // A plain pointer, as are editor_ and problems_: the class declares no destructor, and the
    // implicit one does not delete what they point to. A model has to stay alive for as long as it
    // is set here.
    RecordListModelBase* rows_ = nullptr;
    QString selected_key_;
    int filter_ = 0;
    QString discovery_error_;
    QString orphan_key_;
    QString orphan_error_;
    int problem_count_ = 0;
    bool mac_client_ = false;
    RecordListModelBase* editor_ = nullptr;
    QString name_;
    QString host_;
    QString port_;
    // Starts at 0, which is Protocol::Vnc in codes.hpp, just as filter_ starts at HostFilter::All.
    int protocol_ = 0;
    QString account_;
    QString password_;
    QString apple_width_;
    QString apple_height_;
    QString rdp_width_;
    QString rdp_height_;
    QString program_;
    QString folder_;
    bool settings_open_ = false;
    SettingsData settings_;
    RecordListModelBase* problems_ = nullptr;
    // False agrees with the initial state: name_ and host_ start empty, and the rule refuses empty
    // ones, so the flag is right before any text has been written.
    bool editor_valid_ = false;
};

}  // namespace vellicast_ui
