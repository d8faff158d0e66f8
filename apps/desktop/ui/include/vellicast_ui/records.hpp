// Records the application fills for the UI. They are plain values: two are
// equal when every field is equal, and a model row or property is replaced only
// when its record changed. Fields are listed texts first, then the 4-byte
// numbers, then the one-byte codes and flags.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <limits>

#include "vellicast_ui/codes.hpp"

namespace vellicast_ui {

// A relative time, worded by Texts.ago.
struct Ago {
    // Q_GADGET gives a plain value type a staticMetaObject without making it a QObject, so records
    // can still be copied and compared. RecordListModel passes T::staticMetaObject to its base, so
    // a type used as a model row must keep this macro. The macro leaves the access level private,
    // which is why `public:` has to come before the fields.
    Q_GADGET
    QML_VALUE_TYPE(ago)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(int count MEMBER count)
    Q_PROPERTY(int kind MEMBER kind)

  public:
    QString text;
    int count = 0;
    int kind = 0;

    // Compares field by field in declaration order. RecordListModel::set_row uses it to decide
    // whether a row changed at all. A field added to a record joins the comparison by itself, but
    // QML can read it only once it has a Q_PROPERTY line as well.
    bool operator==(const Ago&) const = default;
};

// One line of the sidebar's host list (a host or a section header).
struct HostRow {
    // moc records a property's type as it is written, so the nested record is named with its
    // namespace although this struct is already inside it.
    Q_GADGET
    QML_VALUE_TYPE(hostRow)
    Q_PROPERTY(vellicast_ui::Ago ago MEMBER ago)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QString endpoint MEMBER endpoint)
    Q_PROPERTY(QString key MEMBER key)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(int mode MEMBER mode)
    Q_PROPERTY(int section MEMBER section)
    Q_PROPERTY(int tone MEMBER tone)
    Q_PROPERTY(bool accent MEMBER accent)
    Q_PROPERTY(bool exclusive MEMBER exclusive)
    Q_PROPERTY(bool view_only MEMBER view_only)

  public:
    // Compared through Ago's own operator==, so a change inside it, such as count going from 4 to
    // 5, makes the whole HostRow unequal and set_row replaces the row.
    Ago ago;
    QString detail;
    QString endpoint;
    // RecordListModel::set_rows matches rows by position and does not look at this key. Going from
    // rows A, B to X, A, B rewrites row 0 as X and row 1 as A, then appends B; insert_row(0, X)
    // would instead leave A and B untouched and signal one insertion.
    QString key;
    QString name;
    int mode = 0;
    int section = 0;
    int tone = 0;
    bool accent = false;
    bool exclusive = false;
    bool view_only = false;

    bool operator==(const HostRow&) const = default;
};

// One line of the settings panel's problem list, worded by Texts.problem.
struct ProblemRow {
    Q_GADGET
    QML_VALUE_TYPE(problemRow)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(int kind MEMBER kind)

  public:
    QString detail;
    QString name;
    int kind = 0;

    // A problem has no identity beyond its fields. When the first of three different problems goes
    // away, set_rows rewrites rows 0 and 1 and removes row 2, so a view sees the last row leave,
    // not the first.
    bool operator==(const ProblemRow&) const = default;
};

// The open host editor (the editor's texts are Hosts properties).
struct EditorData {
    // RecordListModel is also instantiated for this type, as EditorDataModel. An editor held as a
    // row there can be updated with set_row, which signals only the roles that changed and the
    // record role.
    Q_GADGET
    QML_VALUE_TYPE(editorData)
    Q_PROPERTY(vellicast_ui::Ago last_connected MEMBER last_connected)
    Q_PROPERTY(vellicast_ui::Ago saved MEMBER saved)
    Q_PROPERTY(QString certificate MEMBER certificate)
    Q_PROPERTY(QString error MEMBER error)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(int apple_resolution MEMBER apple_resolution)
    Q_PROPERTY(int apple_session MEMBER apple_session)
    Q_PROPERTY(int colors MEMBER colors)
    Q_PROPERTY(int rdp_resolution MEMBER rdp_resolution)
    Q_PROPERTY(int scale MEMBER scale)
    Q_PROPERTY(int sound MEMBER sound)
    Q_PROPERTY(bool busy MEMBER busy)
    Q_PROPERTY(bool clipboard MEMBER clipboard)
    Q_PROPERTY(bool confirming MEMBER confirming)
    Q_PROPERTY(bool password_saved MEMBER password_saved)
    Q_PROPERTY(bool high_performance MEMBER high_performance)
    Q_PROPERTY(bool is_new MEMBER is_new)
    Q_PROPERTY(bool rdp_animations MEMBER rdp_animations)
    Q_PROPERTY(bool rdp_composition MEMBER rdp_composition)
    Q_PROPERTY(bool rdp_font_smoothing MEMBER rdp_font_smoothing)
    Q_PROPERTY(bool rdp_visual_styles MEMBER rdp_visual_styles)
    Q_PROPERTY(bool rdp_wallpaper MEMBER rdp_wallpaper)
    Q_PROPERTY(bool rdp_window_drag MEMBER rdp_window_drag)
    Q_PROPERTY(bool reconnect MEMBER reconnect)
    Q_PROPERTY(bool shared MEMBER shared)
    Q_PROPERTY(bool view_only MEMBER view_only)

  public:
    // The two times are separate values. Left unfilled, each has an empty text, count 0 and kind
    // 0.
    Ago last_connected;
    Ago saved;
    QString certificate;
    QString error;
    QString title;
    int apple_resolution = 0;
    int apple_session = 0;
    int colors = 0;
    int rdp_resolution = 0;
    int scale = 0;
    int sound = 0;
    // A default-built record has every flag off and every number 0. It is a blank to be filled, so
    // whoever fills it must set each flag that has to show as on.
    bool busy = false;
    bool clipboard = false;
    bool confirming = false;
    bool password_saved = false;
    bool high_performance = false;
    bool is_new = false;
    bool rdp_animations = false;
    bool rdp_composition = false;
    bool rdp_font_smoothing = false;
    bool rdp_visual_styles = false;
    bool rdp_wallpaper = false;
    bool rdp_window_drag = false;
    bool reconnect = false;
    bool shared = false;
    bool view_only = false;

    bool operator==(const EditorData&) const = default;
};

// The settings panel's switches and its last error.
struct SettingsData {
    Q_GADGET
    QML_VALUE_TYPE(settingsData)
    Q_PROPERTY(QString error MEMBER error)
    Q_PROPERTY(bool check_rdp_port MEMBER check_rdp_port)
    Q_PROPERTY(bool discovery MEMBER discovery)
    Q_PROPERTY(bool force_h264 MEMBER force_h264)
    Q_PROPERTY(bool verbose_logging MEMBER verbose_logging)

  public:
    QString error;
    bool check_rdp_port = false;
    bool discovery = false;
    bool force_h264 = false;
    bool verbose_logging = false;

    // Includes the error text, so a new error with the same switches still makes the record count
    // as changed.
    bool operator==(const SettingsData&) const = default;
};

// One row of the file-transfer card.
struct TransferRow {
    Q_GADGET
    QML_VALUE_TYPE(transferRow)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(int id MEMBER id)
    Q_PROPERTY(float progress MEMBER progress)
    Q_PROPERTY(bool active MEMBER active)

  public:
    QString status;
    QString name;
    // This is the value SessionControls.cancel_transfer takes as `transfer`. A row position would
    // not do in its place, because positions shift when an earlier row is removed.
    int id = 0;
    // transfer_progress gives a value from 0 to 1 for this field. When it alone changes, set_row
    // signals only the progress and record roles.
    float progress = 0;
    bool active = false;

    bool operator==(const TransferRow&) const = default;
};

// Statistics of the current session.
struct StatsData {
    Q_GADGET
    QML_VALUE_TYPE(statsData)
    Q_PROPERTY(QString encodings MEMBER encodings)
    Q_PROPERTY(int audio_channels MEMBER audio_channels)
    Q_PROPERTY(int audio_hz MEMBER audio_hz)
    Q_PROPERTY(int audio_kbps MEMBER audio_kbps)
    Q_PROPERTY(int decode_ms MEMBER decode_ms)
    Q_PROPERTY(int fps MEMBER fps)
    Q_PROPERTY(int height MEMBER height)
    Q_PROPERTY(int incomplete_units MEMBER incomplete_units)
    Q_PROPERTY(int keyframe_requests MEMBER keyframe_requests)
    Q_PROPERTY(int mode MEMBER mode)
    Q_PROPERTY(int received_kbps MEMBER received_kbps)
    Q_PROPERTY(int sent_kbps MEMBER sent_kbps)
    Q_PROPERTY(int tiles MEMBER tiles)
    Q_PROPERTY(int video_kbps MEMBER video_kbps)
    Q_PROPERTY(int width MEMBER width)
    Q_PROPERTY(bool audio MEMBER audio)
    Q_PROPERTY(bool h264 MEMBER h264)

  public:
    QString encodings;
    // The counters are plain ints to match their properties. A count kept in 64 bits has to pass
    // through clamp_count before it is stored here.
    int audio_channels = 0;
    int audio_hz = 0;
    int audio_kbps = 0;
    int decode_ms = 0;
    int fps = 0;
    int height = 0;
    int incomplete_units = 0;
    int keyframe_requests = 0;
    int mode = 0;
    int received_kbps = 0;
    int sent_kbps = 0;
    int tiles = 0;
    int video_kbps = 0;
    int width = 0;
    bool audio = false;
    bool h264 = false;

    bool operator==(const StatsData&) const = default;
};

// Where the remote pointer image is drawn.
struct PointerData {
    Q_GADGET
    QML_VALUE_TYPE(pointerData)
    Q_PROPERTY(float height MEMBER height)
    Q_PROPERTY(float width MEMBER width)
    Q_PROPERTY(float x MEMBER x)
    Q_PROPERTY(float y MEMBER y)
    Q_PROPERTY(bool visible MEMBER visible)

  public:
    // The defaulted comparison of floats is exact, so a move by a fraction of a pixel counts as a
    // change. A NaN never equals itself and would make the record look changed at every
    // comparison.
    float height = 0;
    float width = 0;
    float x = 0;
    float y = 0;
    bool visible = false;

    // Position and size count even while `visible` is false, so moving a hidden pointer still
    // makes the record unequal.
    bool operator==(const PointerData&) const = default;
};

// One session tab and its per-session UI state.
struct TabData {
    // MEMBER binds each property to its field by name, so the property list need not follow the
    // order of the fields below, as failure_kind and reason_code show.
    Q_GADGET
    QML_VALUE_TYPE(tabData)
    Q_PROPERTY(QString console_user MEMBER console_user)
    Q_PROPERTY(QString choice_host MEMBER choice_host)
    Q_PROPERTY(QString sign_in_detail MEMBER sign_in_detail)
    Q_PROPERTY(QString prompt_host MEMBER prompt_host)
    Q_PROPERTY(QString sign_in_error MEMBER sign_in_error)
    Q_PROPERTY(QString failure_detail MEMBER failure_detail)
    Q_PROPERTY(QString failure_argument MEMBER failure_argument)
    Q_PROPERTY(QString reason_argument MEMBER reason_argument)
    Q_PROPERTY(QString reason_detail MEMBER reason_detail)
    Q_PROPERTY(QString save_folder MEMBER save_folder)
    Q_PROPERTY(QString drag_item_name MEMBER drag_item_name)
    Q_PROPERTY(QString status_host MEMBER status_host)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString account MEMBER account)
    Q_PROPERTY(QString known_fingerprint MEMBER known_fingerprint)
    Q_PROPERTY(QString certificate_host MEMBER certificate_host)
    Q_PROPERTY(QString new_fingerprint MEMBER new_fingerprint)
    Q_PROPERTY(int sign_in_method MEMBER sign_in_method)
    Q_PROPERTY(int display_index MEMBER display_index)
    Q_PROPERTY(int tone MEMBER tone)
    Q_PROPERTY(int keyboard_index MEMBER keyboard_index)
    Q_PROPERTY(float picture_height MEMBER picture_height)
    Q_PROPERTY(float picture_width MEMBER picture_width)
    Q_PROPERTY(float picture_x MEMBER picture_x)
    Q_PROPERTY(float picture_y MEMBER picture_y)
    Q_PROPERTY(int prompt MEMBER prompt)
    Q_PROPERTY(int quality_index MEMBER quality_index)
    Q_PROPERTY(int attempt MEMBER attempt)
    Q_PROPERTY(int attempts MEMBER attempts)
    Q_PROPERTY(int retry_seconds MEMBER retry_seconds)
    Q_PROPERTY(int drag_item_count MEMBER drag_item_count)
    Q_PROPERTY(int save_error MEMBER save_error)
    Q_PROPERTY(int security MEMBER security)
    Q_PROPERTY(int status MEMBER status)
    Q_PROPERTY(int id MEMBER id)
    Q_PROPERTY(quint8 failure_code MEMBER failure_code)
    Q_PROPERTY(quint8 reason_code MEMBER reason_code)
    Q_PROPERTY(quint8 failure_kind MEMBER failure_kind)
    Q_PROPERTY(bool curtain_offered MEMBER curtain_offered)
    Q_PROPERTY(bool choice_declined MEMBER choice_declined)
    Q_PROPERTY(bool console_occupied MEMBER console_occupied)
    Q_PROPERTY(bool offers_share_asking MEMBER offers_share_asking)
    Q_PROPERTY(bool offers_share_taking MEMBER offers_share_taking)
    Q_PROPERTY(bool offers_virtual_display MEMBER offers_virtual_display)
    Q_PROPERTY(bool controls_enabled MEMBER controls_enabled)
    Q_PROPERTY(bool sign_in_fields MEMBER sign_in_fields)
    Q_PROPERTY(bool offers_account MEMBER offers_account)
    Q_PROPERTY(bool offers_password MEMBER offers_password)
    Q_PROPERTY(bool offers_ask MEMBER offers_ask)
    Q_PROPERTY(bool offers_none MEMBER offers_none)
    Q_PROPERTY(bool ctrl_alt_del_offered MEMBER ctrl_alt_del_offered)
    Q_PROPERTY(bool curtain_on MEMBER curtain_on)
    Q_PROPERTY(bool failure_final MEMBER failure_final)
    Q_PROPERTY(bool live MEMBER live)
    Q_PROPERTY(bool display_offered MEMBER display_offered)
    Q_PROPERTY(bool keyboard_offered MEMBER keyboard_offered)
    Q_PROPERTY(bool quality_offered MEMBER quality_offered)
    Q_PROPERTY(bool view_only MEMBER view_only)
    Q_PROPERTY(bool is_mac MEMBER is_mac)
    Q_PROPERTY(bool unprotected_connection MEMBER unprotected_connection)

  public:
    QString console_user;
    QString choice_host;
    QString sign_in_detail;
    QString prompt_host;
    QString sign_in_error;
    QString failure_detail;
    QString failure_argument;
    // While reconnecting, why the connection was lost: a sentence for
    // Texts.failure_text (with its argument), else the error's message.
    QString reason_argument;
    QString reason_detail;
    QString save_folder;
    QString drag_item_name;
    QString status_host;
    QString title;
    // The account name the tab was opened with (the sign-in card shows it).
    QString account;
    QString known_fingerprint;
    QString certificate_host;
    QString new_fingerprint;
    int sign_in_method = 0;
    int display_index = 0;
    // The one field here whose default is not zero, false or empty: a tab that has not been filled
    // yet already carries the Connecting tone. It is kept as an int to match its property, hence
    // the cast.
    int tone = static_cast<int>(codes::Tone::Connecting);
    int keyboard_index = 0;
    float picture_height = 0;
    float picture_width = 0;
    float picture_x = 0;
    float picture_y = 0;
    int prompt = 0;
    int quality_index = 0;
    int attempt = 0;
    int attempts = 0;
    int retry_seconds = 0;
    int drag_item_count = 0;
    // Why the last answer to the save card went nowhere: 0 it did not fail,
    // 1 the session took no request, 2 the chosen folder cannot be used.
    int save_error = 0;
    int security = 0;
    int status = 0;
    // The tab's id: stable for the tab's life and never repeated in a run.
    int id = 0;
    // The codes hold 0 to 255; a larger number is cut to its low byte on assignment, so 300 would
    // become 44. Keeping the one-byte fields together avoids the padding that a single one between
    // two ints would cause.
    quint8 failure_code = 0;
    quint8 failure_kind = 0;
    quint8 reason_code = 0;
    bool curtain_offered = false;
    bool choice_declined = false;
    bool console_occupied = false;
    bool offers_share_asking = false;
    bool offers_share_taking = false;
    bool offers_virtual_display = false;
    bool controls_enabled = false;
    bool sign_in_fields = false;
    bool offers_account = false;
    bool offers_password = false;
    bool offers_ask = false;
    bool offers_none = false;
    bool ctrl_alt_del_offered = false;
    bool curtain_on = false;
    bool failure_final = false;
    bool live = false;
    bool display_offered = false;
    bool keyboard_offered = false;
    bool quality_offered = false;
    bool view_only = false;
    bool is_mac = false;
    // The certificate card asks instead whether to go on over standard RDP
    // security, which protects nothing on the connection.
    bool unprotected_connection = false;

    // With only retry_seconds going from 5 to 4, set_row signals that role and the record role. To
    // close a tab other than the last, remove_row keeps the other rows in place, while set_rows
    // would shift their contents, ids included, up by one position.
    bool operator==(const TabData&) const = default;
};

// Counts held in wider integers are stored clamped to the int range.
inline int clamp_count(std::int64_t n) {
    // Both limits are checked in 64 bits, before the cast. With a 32-bit int, 3000000000 becomes
    // 2147483647, where a bare cast would give -1294967296. The parameter is signed, so an
    // unsigned count must fit in int64_t before the call.
    if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    // The value is now within the int range, so the cast keeps it exactly: 1500 stays 1500.
    return static_cast<int>(n);
}

// Done divided by total for a transfer row's bar; 0 while the total is 0.
inline float transfer_progress(std::uint64_t done, std::uint64_t total) {
    // Must come before the division: 0 / 0 in floating point is NaN, which never equals itself, so
    // the transfer row would look changed at every update.
    if (total == 0) return 0.0f;
    // Caps the bar at full when more was done than the total announced: 120 of 100 gives 1, not
    // 1.2.
    if (done >= total) return 1.0f;
    // Dividing the integers would give 0 for every unfinished transfer; as doubles, 3000000 of
    // 4000000 gives 0.75. Narrowing to float can round a ratio very close to 1 up to 1, as with
    // 999999999 of 1000000000, so a full bar alone does not prove that the transfer is complete.
    return static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace vellicast_ui

// The macro specialises a Qt template, so these lines stand outside the namespace, after the
// complete types, and spell each name in full. They declare the records as metatypes for QVariant,
// in which RecordListModel::data and record_at hand out whole records.
Q_DECLARE_METATYPE(vellicast_ui::Ago)
Q_DECLARE_METATYPE(vellicast_ui::HostRow)
Q_DECLARE_METATYPE(vellicast_ui::ProblemRow)
Q_DECLARE_METATYPE(vellicast_ui::EditorData)
Q_DECLARE_METATYPE(vellicast_ui::SettingsData)
Q_DECLARE_METATYPE(vellicast_ui::TransferRow)
Q_DECLARE_METATYPE(vellicast_ui::StatsData)
Q_DECLARE_METATYPE(vellicast_ui::PointerData)
Q_DECLARE_METATYPE(vellicast_ui::TabData)
