#include "vellicast_ui/accessibility.hpp"

#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QtQuick/private/qquicktextinput_p.h>
#include <QAccessible>

#include <typeinfo>

namespace vellicast_ui {
namespace {

// Whether the item is part way through its construction or its destruction:
// its dynamic type is then the bare QQuickItem while its private part is
// already, or still, its subclass's. An item reports itself to assistive
// technology from there (it is shown as it gets its parent and hidden as it
// leaves it, e.g. the delegates of a drop-down's list, which the list's model
// deletes while they still stand in the list).
bool half_made(const QQuickItem* item) {
    return typeid(*item) == typeid(QQuickItem) &&
           typeid(*QQuickItemPrivate::get(item)) != typeid(QQuickItemPrivate);
}

// The toolkit's interface for a QML item, with the item's enabled state
// told (the toolkit's own leaves every item enabled).
class QuickItem : public QAccessibleQuickItem {
  public:
    explicit QuickItem(QQuickItem* item) : QAccessibleQuickItem(item) {}

    // The toolkit asks a control for its role through a virtual function of
    // the control, which a half-made control does not have yet or any more:
    // the call lands in whatever follows the bare item's table of virtual
    // functions, which overwrote the item's first words and brought the
    // program down once a screen reader listened. Such an item answers with
    // the role its QML gave it.
    QAccessible::Role role() const override {
        const auto* item = static_cast<const QQuickItem*>(object());
        if (item == nullptr || !half_made(item)) return QAccessibleQuickItem::role();
        const QAccessible::Role given =
            QQuickItemPrivate::get(item)->QQuickItemPrivate::accessibleRole();
        return given == QAccessible::NoRole ? QAccessible::Client : given;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleQuickItem::state();
        if (!static_cast<QQuickItem*>(object())->isEnabled()) s.disabled = true;
        return s;
    }
};

// The toolkit's interface for a QML item reports a text input's `text`
// property as its value and through its text interface, whatever the echo
// mode, and QML's Accessible properties cannot change that. This interface
// is the toolkit's own with the text withheld while the input hides it.
class GuardedTextInput final : public QuickItem {
  public:
    explicit GuardedTextInput(QQuickTextInput* input) : QuickItem(input) {}

    // A password input says so, also while it shows its text in the clear.
    QAccessible::State state() const override {
        QAccessible::State s = QuickItem::state();
        s.readOnly = static_cast<const QQuickTextInput*>(object())->isReadOnly();
        if (hidden()) s.passwordEdit = true;
        return s;
    }

    // The toolkit's Accessible attachment withholds the name QML gave an
    // input once it marks the input a password edit, which it does as soon
    // as a reader listens: a password field reached the reader unnamed. Its
    // name is no secret; an input that gives its name as `accessible_name`
    // too is named by it then. The text stays withheld.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value && hidden()) return {};
        const QString told = QAccessibleQuickItem::text(kind);
        if (kind == QAccessible::Name && told.isEmpty()) {
            return object()->property("accessible_name").toString();
        }
        return told;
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

    // A value set by assistive technology is an edit like typing: the
    // input reports it as edited. The toolkit's own interface leaves the
    // selection alone; here it is set.
    void setText(QAccessible::Text kind, const QString& text) override {
        auto* input = static_cast<QQuickTextInput*>(object());
        if (input->isReadOnly()) return;
        const QString before = input->text();
        QAccessibleQuickItem::setText(kind, text);
        if (input->text() != before) emit input->textEdited();
    }
    void setSelection(int /*index*/, int start, int end) override {
        static_cast<QQuickTextInput*>(object())->select(start, end);
    }

  private:
    // Asked on every call: the echo mode changes while the field lives. A
    // password shown in the clear is still a password: the toolkit resets
    // the password-edit state with the echo mode, but the hidden-text hint
    // the field asks for stays.
    bool hidden() const {
        const auto* input = static_cast<const QQuickTextInput*>(object());
        return input == nullptr || input->echoMode() != QQuickTextInput::Normal ||
               input->inputMethodHints().testFlag(Qt::ImhHiddenText) ||
               QuickItem::state().passwordEdit;
    }
    static QString nothing(int* start, int* end) {
        *start = 0;
        *end = 0;
        return {};
    }
};

// The toolkit's combo box as one item: the name its QML gives it (never its
// current entry, which the toolkit would put there), its current entry as the
// value, its list as the expanded state, and expand (show menu) as its
// action. Its inner parts (the entry's text, the indicator, the list) are not
// told apart; the toolkit's own interface answers none of this for a combo
// box.
class ChoiceList final : public QuickItem {
  public:
    explicit ChoiceList(QQuickItem* list) : QuickItem(list) {}

    QAccessible::Role role() const override { return QAccessible::ComboBox; }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return object()->property("currentText").toString();
        if (kind == QAccessible::Name) {
            const auto* given = QQuickAccessibleAttached::attachedProperties(object());
            return given != nullptr && given->wasNameExplicitlySet() ? given->name() : QString();
        }
        return QAccessibleQuickItem::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QuickItem::state();
        s.expandable = true;
        s.expanded = expanded();
        s.collapsed = !s.expanded;
        return s;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QStringList actionNames() const override {
        return {QAccessibleActionInterface::showMenuAction()};
    }
    void doAction(const QString& action) override {
        auto* item = static_cast<QQuickItem*>(object());
        if (action != QAccessibleActionInterface::showMenuAction() || !item->isEnabled()) return;
        if (QObject* list = popup(); list != nullptr && !expanded()) {
            QMetaObject::invokeMethod(list, "open");
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QObject* popup() const { return object()->property("popup").value<QObject*>(); }
    bool expanded() const {
        QObject* list = popup();
        return list != nullptr && list->property("visible").toBool();
    }
};

// Asked for each class of an object from the most derived one up, before
// the toolkit's own factory claims the object at QQuickItem.
QAccessibleInterface* guarded_interface(const QString& /*class_name*/, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    // Like the toolkit: an item without accessibility gets no interface.
    if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
    if (auto* input = qobject_cast<QQuickTextInput*>(object)) return new GuardedTextInput(input);
    if (object->inherits("QQuickComboBox")) return new ChoiceList(item);
    return new QuickItem(item);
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
