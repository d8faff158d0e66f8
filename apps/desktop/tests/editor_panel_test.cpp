// The host editor's panel on the App: a save and a deletion held in the
// credential store while the panel shows them running (nothing can be
// edited meanwhile), and the App's checks of each field in the panel's
// error line.

#include "logging/log.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "support/sidebar_fixture.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/globals.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::testing {
namespace {

// The Repeater creates one EditorPanel for each row of Hosts.editor, so the panel exists only
// while the model has an editor row. That is why the tests can take a missing "panel" as proof
// that the editor has closed.
constexpr char kPanel[] = R"(
import QtQuick
import Vellicast.Ui
Rectangle {
    color: Theme.card
    Repeater {
        model: Hosts.editor
        EditorPanel {
            required property var record
            objectName: "panel"
            width: 540
            height: implicitHeight
            editor_data: record
        }
    }
}
)";

// Shows the panel in a real QQuickView and drives it with synthesized mouse and key events. A test
// first calls start(), then opens an editor through actions_, and only then show_panel(), which
// fails if the model has no row to show.
class EditorPanelTest : public SidebarFixture {
  protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        // A function-local static runs once per process, so the style and the fonts are set up by
        // the first test only. Later tests reuse the kept result, and each of them fails here if
        // the fonts could not be registered.
        static bool styled = [] {
            vellicast_ui::configure_style();
            return vellicast_ui::register_fonts().is_ok();
        }();
        ASSERT_TRUE(styled);
        vellicast_ui::install_globals({.texts = &texts_,
                                       .hosts = hosts_.get(),
                                       .updates = &updates_,
                                       .edit_menu = &edit_menu_,
                                       .theme = &theme_,
                                       .menu_text = &menu_text_,
                                       .host_actions = &actions_});
    }
    void TearDown() override {
        // The view goes first, because its bindings read the objects handed over as globals and
        // the base fixture is about to tear down its own.
        view_.reset();
        SidebarFixture::TearDown();
    }

    // The panel for the App's editor row, as the sheet shows it.
    void show_panel() {
        const auto file = data_.path() / "panel.qml";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before setSource() reads it.
        std::ofstream(file) << kPanel;
        view_ = std::make_unique<QQuickView>();
        vellicast_ui::prepare_engine(*view_->engine());
        view_->setResizeMode(QQuickView::SizeRootObjectToView);
        view_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        // A local file loads synchronously, so the status is final here. A mistake in the QML or a
        // failed import ends the helper at this point.
        ASSERT_EQ(view_->status(), QQuickView::Ready);
        view_->resize(540, 1100);
        view_->show();
        relayout();
        ASSERT_NE(item("panel"), nullptr);
    }
    // Null before show_panel() as well as when no item has that name, so callers that dereference
    // the result need the item to be there.
    QQuickItem* item(const char* name) const {
        QQuickItem* root = view_ ? view_->rootObject() : nullptr;
        return root ? find_in(root, QString::fromLatin1(name)) : nullptr;
    }
    // Depth-first over the visual children, with the first match winning. childItems() is used
    // rather than the QObject tree because a Repeater's delegates are placed as visual children of
    // the Repeater's parent.
    static QQuickItem* find_in(QQuickItem* from, const QString& name) {
        if (from->objectName() == name) return from;
        for (QQuickItem* child : from->childItems()) {
            if (QQuickItem* found = find_in(child, name)) return found;
        }
        return nullptr;
    }
    void relayout() {
        // processEvents() does not deliver deferred deletions, so they are sent explicitly.
        // Without this a panel dropped by the Repeater could still be alive when a test checks
        // that it is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        (void)view_->grabWindow();
        QCoreApplication::processEvents();
    }
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name;
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        relayout();
    }
    // Adds to the text already in the field, one key click per character. Characters are sent as
    // Latin-1, so the text must stay within that range. Keys go to the item with active focus,
    // which a disabled field does not get.
    void type_into(const char* name, const QString& text) {
        QQuickItem* field = item(name);
        ASSERT_NE(field, nullptr) << name;
        field->forceActiveFocus();
        for (const QChar c : text) QTest::keyClick(view_.get(), c.toLatin1());
        relayout();
    }
    // Empty both for an error item without text and for no such item at all.
    QString error_line() const {
        QQuickItem* error = item("error");
        return error ? error->property("text").toString() : QString();
    }

    // Declared before the members built on it, so it is constructed first and destroyed last.
    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Texts texts_{translator_};
    vellicast_ui::Updates updates_{translator_};
    vellicast_ui::EditMenu edit_menu_{nullptr};
    vellicast_ui::Theme theme_{nullptr};
    vellicast_ui::MenuText menu_text_{translator_};
    std::unique_ptr<QQuickView> view_;
};

// The key that actions_.edit() takes for a saved host: "b:" followed by the profile's id.
QString b(const connection_store::ConnectionProfile& profile) {
    return QString::fromStdString("b:" + profile.id.text());
}

TEST_F(EditorPanelTest, ASaveHeldInTheCredentialStoreLocksThePanel) {
    const auto saved = save_host("10.0.0.5:5900", std::string("old"));
    start();
    actions_.edit(b(saved));
    show_panel();
    type_into("name", "Studio");
    type_into("password", "new");
    // Held before the click, so the save cannot finish before the test has looked at the locked
    // panel.
    held_->hold();
    click("save");
    ASSERT_TRUE(until([&] { return held_->waiting(); }));
    relayout();
    EXPECT_TRUE(editor().busy);
    for (const char* name : {"cancel", "save", "remove_password", "delete", "clipboard"}) {
        EXPECT_FALSE(item(name)->isEnabled()) << name;
    }
    // Late edits do not happen: the store gets what Save was pressed on.
    type_into("name", " late");
    type_into("host", "9");
    click("clipboard");
    click("high_performance");
    // The clipboard switch was on and high performance off, so a click that got through would flip
    // one of these values.
    EXPECT_TRUE(editor().clipboard);
    EXPECT_FALSE(editor().high_performance);
    EXPECT_EQ(hosts_->host(), "10.0.0.5");
    held_->release();
    ASSERT_TRUE(until([&] { return !editor_open(); }));
    relayout();
    EXPECT_EQ(item("panel"), nullptr);
    const auto stored = load_host(saved.id);
    // Typing appended "Studio" to the name that save_host() gave. Had the late keys arrived, the
    // stored name would end in "Studio late".
    EXPECT_EQ(stored.name, saved.name + "Studio");
    EXPECT_TRUE(stored.clipboard);
    EXPECT_FALSE(stored.vnc.apple.high_performance);
    EXPECT_EQ(stored_password(saved.id), "new");
}

TEST_F(EditorPanelTest, ADeletionHeldInTheCredentialStoreLocksThePanel) {
    const auto saved = save_host("10.0.0.5:5900", std::string("pw"));
    start();
    actions_.edit(b(saved));
    show_panel();
    click("delete");
    // The first click only asks for confirmation. Nothing is deleted until confirm_delete is
    // clicked.
    EXPECT_TRUE(editor().confirming);
    ASSERT_NE(item("question"), nullptr);
    EXPECT_EQ(item("delete"), nullptr) << "the confirmation takes the button's place";
    held_->hold();
    click("confirm_delete");
    ASSERT_TRUE(until([&] { return held_->waiting(); }));
    relayout();
    // The confirmation went at once; the single Delete is back, disabled.
    EXPECT_EQ(item("question"), nullptr);
    ASSERT_NE(item("delete"), nullptr);
    EXPECT_FALSE(item("delete")->isEnabled());
    EXPECT_FALSE(item("cancel")->isEnabled());
    type_into("name", "late");
    EXPECT_EQ(hosts_->name().toStdString(), saved.name);
    held_->release();
    ASSERT_TRUE(until([&] { return !editor_open(); }));
    EXPECT_EQ(saved_hosts(), 0u);
    EXPECT_EQ(stored_password(saved.id), std::nullopt);
}

// Opening the editor while it is open builds a new panel: no focus, no
// text cursor and no open list of the last one survive.
TEST_F(EditorPanelTest, OpeningAgainBuildsANewPanel) {
    const auto first = save_named("First", "10.0.0.1:5900");
    const auto second = save_named("Second", "10.0.0.2:5900");
    start();
    actions_.edit(b(first));
    show_panel();
    // A QPointer turns null when its item is destroyed, which proves that the old panel is gone. A
    // raw pointer would dangle, and a new panel could even reuse its address.
    QPointer<QQuickItem> panel = item("panel");
    item("name")->forceActiveFocus();
    relayout();
    actions_.edit(b(second));
    relayout();
    EXPECT_TRUE(panel.isNull());
    ASSERT_NE(item("panel"), nullptr);
    EXPECT_EQ(item("name")->property("text").toString(), "Second");
    EXPECT_FALSE(item("name")->hasActiveFocus());
    // The same host again: a new panel as well.
    panel = item("panel");
    actions_.edit(b(second));
    relayout();
    EXPECT_TRUE(panel.isNull());
    EXPECT_NE(item("panel"), nullptr);
}

// What the App refuses on Save shows in the panel's error line; the texts
// stay for the user to correct.
TEST_F(EditorPanelTest, EachFieldsCheckShowsInTheErrorLine) {
    start();
    const std::string port_rule = "the port must be a number from 1 to 65535";
    const std::string size_rule = "the width and height must be 200 to 8192 pixels";
    struct Case {
        const char* what;
        std::function<void(vellicast_ui::Hosts&)> edit;
        std::string error;  // empty: a store error of its own
    };
    const Case cases[] = {
        {"a port with a fraction", [](auto& h) { h.write_port("80.5"); }, port_rule},
        {"a name of blanks", [](auto& h) { h.write_name("   "); }, ""},
        {"an Apple width too small",
         [this](auto& h) {
             // The Apple size is checked only with high performance on and the fixed resolution,
             // index 2, chosen. 199 is one below the lowest size allowed.
             actions_.toggle("high-performance", true);
             actions_.choice("apple-resolution", 2);
             h.write_apple_width("199");
         },
         size_rule},
        {"an empty RDP height",
         [this](auto& h) {
             // Protocol 1 is RDP, whose own size texts are then the ones checked.
             h.write_protocol(1);
             actions_.choice("resolution", 2);
             h.write_rdp_height("");
         },
         size_rule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        actions_.new_host();
        show_panel();
        type_into("name", "Mac");
        type_into("host", "mac.local");
        // The edit comes after the valid name and host, so the field named by the case is the only
        // thing wrong.
        c.edit(*hosts_);
        relayout();
        // Save stays enabled with a bad value, since the check happens when it is pressed.
        ASSERT_TRUE(item("save")->isEnabled());
        click("save");
        EXPECT_TRUE(until([&] { return !editor().busy && !error_line().isEmpty(); }));
        relayout();
        if (!c.error.empty()) {
            EXPECT_EQ(error_line().toStdString(), c.error);
        }
        // For the case without a fixed text this is the comparison that counts: the line shows
        // exactly what the model reports.
        EXPECT_EQ(error_line(), editor().error);
        EXPECT_TRUE(editor_open());
        EXPECT_EQ(saved_hosts(), 0u);
        EXPECT_EQ(hosts_->host(), "mac.local");
        // Closes the refused editor, so the next case starts from a new host.
        actions_.cancel_editor();
    }
}

}  // namespace
}  // namespace vellicast::testing
