// The host editor on its own: one EditorPanel for the row of Hosts.editor,
// which the test publishes as the application would, at the sheet's widest
// width; with helpers to pick list entries, flip switches and type.
#pragma once

#include <QCoreApplication>
#include <QQuickItem>
#include <QTest>

#include "support/builders.hpp"
#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"
#include "vellicast_ui/models.hpp"

namespace vellicast_ui::testing {

class EditorFixture : public QmlFixture {
  protected:
    static constexpr int kWidth = 540;

    void SetUp() override {
        QmlFixture::SetUp();
        globals().hosts.write_editor(&rows_);
    }

    // A saved VNC host as the application publishes it when it opens.
    static EditorData saved_host() {
        EditorData d;
        d.title = QStringLiteral("Studio");
        d.last_connected = ago(1);
        d.saved = ago(5, 3);
        d.clipboard = true;
        d.reconnect = true;
        return d;
    }
    // A saved VNC host with a stored password and every Apple row shown.
    static EditorData every_vnc_part() {
        EditorData d = saved_host();
        d.password_saved = true;
        d.high_performance = true;
        d.apple_resolution = 2;
        return d;
    }
    static EditorData new_host() {
        EditorData d;
        d.is_new = true;
        d.clipboard = true;
        d.reconnect = true;
        d.last_connected = ago(1);
        d.saved = ago(2);
        return d;
    }

    // The editor's texts as the application writes them when it opens.
    void write_texts(int protocol, QString name = QStringLiteral("Studio"),
                     QString host = QStringLiteral("studio.local"), QString port = {}) {
        Hosts& h = globals().hosts;
        h.write_name(name);
        h.write_host(host);
        h.write_port(port.isEmpty() ? QString(protocol == 1 ? "3389" : "5900") : port);
        h.write_account(QString());
        h.write_password(QString());
        h.write_protocol(protocol);
    }

    // Publishes the row: the first time a new panel, later in place.
    void publish(const EditorData& data) {
        if (rows_.rowCount() == 0) {
            rows_.set_rows({data});
        } else {
            rows_.set_row(0, data);
        }
        relayout();
    }

    bool load_editor(const EditorData& data, int height = 1100) {
        rows_.clear();
        globals().hosts.write_editor(&rows_);  // the globals change with the language
        const QByteArray qml = R"(
import QtQuick
import Vellicast.Ui
Rectangle {
    color: Theme.card
    Repeater {
        model: Hosts.editor
        EditorPanel {
            required property var record
            objectName: "panel"
            width: )" + QByteArray::number(kWidth) +
                               R"(
            height: implicitHeight
            editor_data: record
        }
    }
}
)";
        if (!load_text(qml, QSize(kWidth, height))) return false;
        publish(data);
        return panel() != nullptr;
    }

    QQuickItem* panel() const { return find("panel"); }
    // An item that exists and is shown.
    bool shown(const char* name) const {
        QQuickItem* item = find(name);
        return item != nullptr && item->isVisible();
    }

    // Bindings, conditional parts that were dropped, and the layouts (which
    // solve their boxes when the window is next drawn).
    void relayout() {
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        (void)grab();
        settle();
    }

    void focus(QQuickItem* item) {
        item->forceActiveFocus();
        settle();
    }
    void type(const QString& text) {
        for (const QChar c : text) QTest::keyClick(&view(), c.toLatin1());
        settle();
    }
    void press(Qt::Key key) {
        QTest::keyClick(&view(), key);
        relayout();
    }
    void click_on(const char* name) {
        QQuickItem* item = find(name);
        ASSERT_NE(item, nullptr) << name;
        click(&view(), item);
        relayout();
    }
    // Picks an entry of a drop-down list from the keyboard, as a user does:
    // Space opens the list, the arrows move to the entry, Return takes it.
    void pick(const char* list, int index) {
        QQuickItem* combo = find(list);
        ASSERT_NE(combo, nullptr) << list;
        focus(combo);
        press(Qt::Key_Space);
        const int from = combo->property("highlightedIndex").toInt();
        for (int i = from; i < index; ++i) press(Qt::Key_Down);
        for (int i = from; i > index; --i) press(Qt::Key_Up);
        press(Qt::Key_Return);
    }
    // Clicks an entry of a drop-down list whose list is open.
    void click_entry(const char* list, int index) {
        QQuickItem* combo = find(list);
        ASSERT_NE(combo, nullptr) << list;
        auto* popup = combo->property("popup").value<QObject*>();
        ASSERT_NE(popup, nullptr);
        auto* entries = popup->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(entries, nullptr);
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(entries, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, entry),
                                  Q_ARG(int, index));
        ASSERT_NE(entry, nullptr);
        click(&view(), entry);
        relayout();
    }
    // Position of an item in the panel's coordinates.
    QPointF in_panel(const char* name) const {
        QQuickItem* item = find(name);
        return item ? item->mapToItem(panel(), QPointF(0, 0)) : QPointF(-1, -1);
    }

    EditorDataModel rows_;
};

}  // namespace vellicast_ui::testing
