// The host editor in the real window's sheet: the panel for the one row of
// Hosts.editor at the card's width and its own preferred height, a column
// that scrolls once the panel is taller than the window allows, the panel
// dropped and built anew with the row, Escape and the backdrop cancelling,
// and a picture of an RDP editor in the window (screenshots/window-editor-*).
#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>

#include "support/builders.hpp"
#include "support/qml_fixture.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class EditorWindowTest : public WindowFixture {
  protected:
    void open(int protocol, EditorData data) {
        Hosts& h = globals().hosts;
        h.write_name(QStringLiteral("Build server"));
        h.write_host(QStringLiteral("build.example.org"));
        h.write_port(protocol == 1 ? QStringLiteral("3389") : QStringLiteral("5900"));
        h.write_protocol(protocol);
        editor_.set_rows({data});
        lay_out();
    }
    // A frame lays the layouts out (they polish before rendering).
    void lay_out() {
        settle();
        for (int i = 0; i < 3; ++i) {
            (void)window()->grabWindow();
            settle();
        }
    }
    static EditorData saved() {
        EditorData d;
        d.title = QStringLiteral("Build server");
        d.last_connected = ago(3, 5);
        d.saved = ago(5, 12);
        d.clipboard = true;
        d.certificate = QStringLiteral("3F2A 9C01 77DE B4A0 1C2D 3E4F 5A6B 7C8D");
        return d;
    }
    QQuickItem* panel() { return find("editor_panel"); }
    static QRectF scene_rect(const QQuickItem* item) {
        return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
    }
};

TEST_F(EditorWindowTest, ThePanelTakesTheCardsWidthAndItsOwnHeight) {
    EXPECT_EQ(panel(), nullptr);
    window()->resize(1280, 1100);
    open(0, saved());
    ASSERT_NE(panel(), nullptr);
    QQuickItem* card = find("sheet_card_frame");
    ASSERT_NE(card, nullptr);
    const QRectF r = scene_rect(card);
    EXPECT_DOUBLE_EQ(r.width(), 540);
    EXPECT_DOUBLE_EQ(panel()->width(), 540);
    EXPECT_DOUBLE_EQ(panel()->height(), panel()->implicitHeight());
    EXPECT_DOUBLE_EQ(r.height(), panel()->implicitHeight());
    EXPECT_DOUBLE_EQ(r.left(), (1280 - 540) / 2.0);
    // A change of the row's protocol grows the card with the panel.
    const double vnc = panel()->implicitHeight();
    globals().hosts.write_protocol(1);
    lay_out();
    EXPECT_GT(panel()->implicitHeight(), vnc);
    EXPECT_DOUBLE_EQ(scene_rect(card).height(), panel()->implicitHeight());
}

TEST_F(EditorWindowTest, ATallPanelScrollsInItsCard) {
    window()->resize(760, 480);
    open(1, saved());
    ASSERT_NE(panel(), nullptr);
    QQuickItem* card = find("sheet_card_frame");
    auto* scroller = find("sheet_scroller");
    ASSERT_TRUE(card && scroller);
    EXPECT_DOUBLE_EQ(scene_rect(card).height(), 480 - 40);
    EXPECT_DOUBLE_EQ(panel()->height(), panel()->implicitHeight());
    EXPECT_DOUBLE_EQ(scroller->property("contentHeight").toDouble(), panel()->implicitHeight());
    // The panel's own width is the card's: 540 is within 760 − 40.
    EXPECT_DOUBLE_EQ(panel()->width(), 540);
    expect_scroll_bar_clear_of_the_column();
}

TEST_F(EditorWindowTest, TheRowMakesAndDropsThePanel) {
    window()->resize(1280, 1100);
    open(0, saved());
    QPointer<QQuickItem> first = panel();
    ASSERT_FALSE(first.isNull());
    // A changed row keeps the panel; a new opening builds a new one.
    EditorData busy = saved();
    busy.busy = true;
    editor_.set_row(0, busy);
    lay_out();
    EXPECT_EQ(panel(), first.data());
    EXPECT_FALSE(find("save")->isEnabled());
    editor_.replace_rows({saved()});
    lay_out();
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(panel(), nullptr);
    EXPECT_TRUE(find("save")->isEnabled());
    editor_.clear();
    lay_out();
    EXPECT_EQ(panel(), nullptr);
    EXPECT_EQ(find("sheet"), nullptr);
}

TEST_F(EditorWindowTest, EscapeAndTheBackdropCancelTheEditor) {
    window()->resize(1280, 900);
    open(0, saved());
    CallRecorder hosts(globals().host_actions);
    // Escape, also while a field of the panel has the focus.
    find("name")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(hosts.calls_of("cancel_editor").size(), 1u);
    // A click on the panel cancels nothing; one on the backdrop does.
    click(find("connection_heading"));
    EXPECT_EQ(hosts.calls_of("cancel_editor").size(), 1u);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    settle();
    EXPECT_EQ(hosts.calls_of("cancel_editor").size(), 2u);
    // The panel's own Cancel.
    click(find("cancel"));
    EXPECT_EQ(hosts.calls_of("cancel_editor").size(), 3u);
}

TEST_F(EditorWindowTest, PicturesOfAnRdpEditorInTheWindow) {
    for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
        for (bool dark : {false, true}) {
            make(language);
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            window()->resize(900, 700);
            open(1, saved());
            ASSERT_NE(panel(), nullptr);
            const QString folder = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
            QDir().mkpath(folder);
            const QString path =
                folder + QStringLiteral("/window-editor-%1-%2.png")
                             .arg(language == i18n::Language::English ? "en" : "ru",
                                  dark ? "dark" : "light");
            EXPECT_TRUE(window()->grabWindow().save(path)) << path.toStdString();
        }
    }
}

}  // namespace
