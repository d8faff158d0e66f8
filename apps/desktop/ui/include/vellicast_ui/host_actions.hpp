// HostActions: what the host panels ask of the application: the sidebar
// (select, open, search, filter, the header and row actions), the host
// editor (its choices, switches, save, cancel, forget) and the settings
// (their switches, the log folder). QML calls these where the user acts;
// the window keys (app_window.cpp) and the application menu call the same
// installed object. The application installs the object that carries them
// out with set_instance() before the engine loads any QML, and overrides
// every method; what the panels show comes back through the Hosts global.
// Keys and indices are passed on unchecked. This base does nothing, for a
// tool that loads the module on its own. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class HostActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(HostActions)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit HostActions(QObject* parent);
    // The installed instance, for the callers in C++; null for none.
    static HostActions* installed();

    // The sidebar.
    Q_INVOKABLE virtual void select(const QString& key);
    Q_INVOKABLE virtual void activate(const QString& key);
    Q_INVOKABLE virtual void submit(const QString& text);
    Q_INVOKABLE virtual void edited(const QString& text);
    Q_INVOKABLE virtual void move(int delta);
    Q_INVOKABLE virtual void set_filter(int index);
    Q_INVOKABLE virtual void header_action(const QString& key);
    Q_INVOKABLE virtual void new_host();
    Q_INVOKABLE virtual void edit(const QString& key);
    // The host editor.
    Q_INVOKABLE virtual void save_editor();
    Q_INVOKABLE virtual void cancel_editor();
    Q_INVOKABLE virtual void protocol_chosen(int index);
    Q_INVOKABLE virtual void choice(const QString& key, int index);
    Q_INVOKABLE virtual void toggle(const QString& key, bool on);
    Q_INVOKABLE virtual void forget_certificate();
    Q_INVOKABLE virtual void remove_password();
    // Forget asks first: forget shows the question, cancel_forget takes it
    // back, confirm_forget forgets the host.
    Q_INVOKABLE virtual void forget();
    Q_INVOKABLE virtual void cancel_forget();
    Q_INVOKABLE virtual void confirm_forget();
    // The settings.
    Q_INVOKABLE virtual void open_settings();
    Q_INVOKABLE virtual void close_settings();
    Q_INVOKABLE virtual void set_discovery(bool on);
    Q_INVOKABLE virtual void set_check_rdp_port(bool on);
    Q_INVOKABLE virtual void set_verbose_logging(bool on);
    Q_INVOKABLE virtual void set_force_h264(bool on);
    Q_INVOKABLE virtual void reveal_logs();
};

}  // namespace vellicast_ui
