#include "vellicast_ui/accessibility.hpp"

#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QtQuick/private/qquicktextinput_p.h>
#include <QAccessible>

namespace vellicast_ui {
namespace {

// The toolkit's interface for a QML item reports a text input's `text`
// property as its value and through its text interface, whatever the echo
// mode, and QML's Accessible properties cannot change that. This interface
// is the toolkit's own with the text withheld while the input hides it.
class GuardedTextInput final : public QAccessibleQuickItem {
  public:
    explicit GuardedTextInput(QQuickTextInput* input) : QAccessibleQuickItem(input) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value && hidden()) return {};
        return QAccessibleQuickItem::text(kind);
    }

    QVariant currentValue() const override {
        return hidden() ? QVariant() : QAccessibleQuickItem::currentValue();
    }

    // An empty text: no characters, no selection, the cursor at the start.
    void selection(int index, int* start, int* end) const override {
        if (!hidden()) return QAccessibleQuickItem::selection(index, start, end);
        *start = 0;
        *end = 0;
    }
    int selectionCount() const override {
        return hidden() ? 0 : QAccessibleQuickItem::selectionCount();
    }
    int cursorPosition() const override {
        return hidden() ? 0 : QAccessibleQuickItem::cursorPosition();
    }
    QString text(int start, int end) const override {
        return hidden() ? QString() : QAccessibleQuickItem::text(start, end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                             int* end) const override {
        if (hidden()) return nothing(start, end);
        return QAccessibleQuickItem::textBeforeOffset(offset, boundary, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                            int* end) const override {
        if (hidden()) return nothing(start, end);
        return QAccessibleQuickItem::textAfterOffset(offset, boundary, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        if (hidden()) return nothing(start, end);
        return QAccessibleQuickItem::textAtOffset(offset, boundary, start, end);
    }
    int characterCount() const override {
        return hidden() ? 0 : QAccessibleQuickItem::characterCount();
    }

  private:
    // Asked on every call: the echo mode changes while the field lives. A
    // password shown in the clear is still a password: the toolkit resets
    // the password-edit state with the echo mode, but the hidden-text hint
    // the field asks for stays.
    bool hidden() const {
        const auto* input = static_cast<const QQuickTextInput*>(object());
        return input == nullptr || input->echoMode() != QQuickTextInput::Normal ||
               input->inputMethodHints().testFlag(Qt::ImhHiddenText) || state().passwordEdit;
    }
    static QString nothing(int* start, int* end) {
        *start = 0;
        *end = 0;
        return {};
    }
};

// Asked for each class of an object from the most derived one up, before
// the toolkit's own factory claims the object at QQuickItem.
QAccessibleInterface* guarded_interface(const QString& /*class_name*/, QObject* object) {
    auto* input = qobject_cast<QQuickTextInput*>(object);
    // Like the toolkit: an item without accessibility gets no interface.
    if (input == nullptr || !QQuickItemPrivate::get(input)->isAccessible) return nullptr;
    return new GuardedTextInput(input);
}

}  // namespace

void install_accessibility_guards() {
    static const bool installed = [] {
        QAccessible::installFactory(&guarded_interface);
        return true;
    }();
    (void)installed;
}

}  // namespace vellicast_ui
