// Feeds Theme from the desktop's settings portal over D-Bus: the colour scheme
// ("org.freedesktop.appearance" "color-scheme": 1 dark, 2 light, else unknown)
// and reduced motion ("org.gnome.desktop.interface" "enable-animations" off).
// Both are read at start and followed while the program runs.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace vellicast_ui {

class Theme;

class SystemAppearance : public QObject {
    Q_OBJECT

  public:
    explicit SystemAppearance(Theme* theme, QObject* parent = nullptr);
    ~SystemAppearance() override;

    // On the session bus; false when there is none (the theme stays light).
    bool start();
    // On the bus at that address (tests run their own bus).
    bool start_on(const QString& bus_address);

    class Receiver;

  private:
    bool start_with(const QString& connection_name, bool session);

    Theme* theme_;
    std::unique_ptr<Receiver> receiver_;
    QString connection_name_;
};

}  // namespace vellicast_ui
