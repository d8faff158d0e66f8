// Stops the text caret's blinking once the user has left the keyboard and
// the pointer's buttons alone for a while, as GTK does (its cursor blink
// timeout): the caret then stays shown without blinking, and a window whose
// text field holds the focus draws nothing more until something happens.
// Every blink is a window frame, which on the software renderer repaints
// and puts to the X server a part of the window, twice a second. The next
// key press, button press or text input brings the platform's blinking
// back.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace vellicast_ui {

// GTK's default.
inline constexpr std::chrono::milliseconds kCaretBlinkTimeout{10'000};

class CaretBlink : public QObject {
    Q_OBJECT

  public:
    // Watches the application's input from now on; the QGuiApplication must
    // exist. The platform's flash time is restored when this goes.
    explicit CaretBlink(std::chrono::milliseconds timeout = kCaretBlinkTimeout,
                        QObject* parent = nullptr);
    ~CaretBlink() override;

    // The caret blinks (the platform's flash time is in force).
    bool blinking() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void stop_blinking();
    void blink_again();

    int flash_time_;
    QTimer rest_;
};

}  // namespace vellicast_ui
