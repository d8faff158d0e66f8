// The sheet and the settings panel in the real window: the card's size and
// place, what a click on the backdrop or the card closes, scrolling a column
// taller than the window allows, what every control of the panel raises,
// its rows' layout and texts, and pictures of the panel in both schemes and
// languages (screenshots/sheet-settings-<scheme>-<language>.png).
#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>
#include <QSignalSpy>

#include "support/builders.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Drives the sheet by writing state into the globals, then reads back the items it finds by object
// name. The fixture first publishes the problem model and the update state. A test then publishes
// settings and raises the open flag, and either measures rectangles or sends mouse and wheel
// events and looks at the recorded callbacks. The test plays the application's part: where a
// callback needs an answer, the test writes the new state itself. Geometry may be read only after
// lay_out, because a write alone does not bring sizes up to date.
class SheetTest : public WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        prepare();
    }

    // What the application writes before it opens the settings.
    void prepare() {
        Hosts& h = globals().hosts;
        h.write_problems(&problems_);
        Updates& u = globals().updates;
        u.set_enabled(true);
        u.set_current_version(QStringLiteral("1.0.107"));
    }

    // Keeps the order of SetUp: prepare comes after make, so its writes land in the globals used
    // from then on. The settings must be opened afresh afterwards, and items found earlier should
    // be looked up again.
    void relanguage(i18n::Language language) {
        make(language);
        prepare();
    }

    // The data goes in before the open flag, so a new panel starts from these values. It may also
    // be called while the settings are open: the row test publishes a save error that way and
    // expects the shown panel to take it up.
    void open_settings(SettingsData data = defaults()) {
        globals().hosts.write_settings(data);
        globals().hosts.write_settings_open(true);
        lay_out();
    }

    // Discovery is on because the RDP switch is disabled without it. Everything not set here keeps
    // the value SettingsData gives it.
    static SettingsData defaults() {
        SettingsData d;
        d.discovery = true;
        d.check_rdp_port = true;
        return d;
    }

    // A frame lays the layouts out (they polish before rendering).
    void lay_out() {
        settle();
        // A size found in one frame can feed a binding that another layout uses only in the next,
        // so several frames are rendered, with pending events handled between them. The images are
        // thrown away.
        for (int i = 0; i < 3; ++i) {
            (void)window()->grabWindow();
            settle();
        }
    }

    QQuickItem* card() { return find("sheet_card_frame"); }
    QQuickItem* panel() { return find("settings_panel"); }
    // Only the origin is mapped and the size is the item's own, so the result holds for items that
    // are neither scaled nor rotated. Scene coordinates are also the window's, which lets click_at
    // take points from this rectangle.
    static QRectF scene_rect(const QQuickItem* item) {
        return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
    }
    void click_at(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(window(), button, Qt::NoModifier, at.toPoint());
        settle();
    }
    // Replaces all rows, so 0 empties the list. The rows differ only in the file name,
    // host-0.vncloc, host-1.vncloc and so on. The layout pass at the end makes the card's new
    // height readable at once.
    void set_problems(int count) {
        std::vector<ProblemRow> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(
                problem_row(2, QStringLiteral("host-%1.vncloc").arg(i), "unexpected end of input"));
        }
        problems_.set_rows(std::move(rows));
        lay_out();
    }

    // Published by address in prepare, so a later set_rows reaches the open panel without another
    // write to the hosts.
    ProblemRowModel problems_;
};

TEST_F(SheetTest, NoSheetWithoutAnEditorOrTheSettings) {
    EXPECT_EQ(find("sheet"), nullptr);
    EXPECT_EQ(find("sheet_backdrop"), nullptr);
    open_settings();
    ASSERT_NE(find("sheet"), nullptr);
    EXPECT_EQ(find("sheet_backdrop")->property("color").value<QColor>(), globals().theme.scrim());
    // Each showing is a new panel.
    QPointer<QQuickItem> first = panel();
    globals().hosts.write_settings_open(false);
    settle();
    // A QPointer turns null only when its object is destroyed, so this tells a deleted panel from
    // one that is merely hidden.
    EXPECT_TRUE(first.isNull());
    open_settings();
    EXPECT_NE(panel(), nullptr);
}

TEST_F(SheetTest, TheCardIsCentredAtMost540WideAndAsHighAsItsColumn) {
    // Without this the window's minimum would keep resize from reaching 580 and 560, and the
    // narrow cases would be measured at the wrong width.
    window()->setMinimumSize(QSize(0, 0));
    open_settings();
    // The expected width is the smaller of 540 and the window's width less 20 on each side. A
    // width of 580 is the edge, giving exactly 540, while 560 gives 520.
    struct Case {
        int width, height;
        double card_width;
    };
    // The window's least size is 720 x 420; narrower ones only show the rule.
    const Case cases[] = {{1280, 800, 540}, {720, 800, 540}, {580, 800, 540}, {560, 800, 520}};
    for (const Case& c : cases) {
        window()->resize(c.width, c.height);
        lay_out();
        const QRectF r = scene_rect(card());
        // The implicit height is what the content asks for, the card's height what it gets. They
        // agree while the column fits the window less 20 above and below, here 800 - 40 = 760.
        const double column = find("sheet_column")->implicitHeight();
        EXPECT_DOUBLE_EQ(r.width(), c.card_width) << c.width;
        EXPECT_DOUBLE_EQ(r.height(), column) << c.width;
        EXPECT_DOUBLE_EQ(r.left(), (c.width - c.card_width) / 2) << c.width;
        EXPECT_DOUBLE_EQ(r.top(), (c.height - column) / 2) << c.width;
        EXPECT_DOUBLE_EQ(panel()->width(), c.card_width) << c.width;
        // The panel's own preferred height is the column's.
        EXPECT_DOUBLE_EQ(panel()->height(), panel()->implicitHeight()) << c.width;
        EXPECT_DOUBLE_EQ(column, panel()->implicitHeight()) << c.width;
        EXPECT_FALSE(find("sheet_scroll_bar")->isVisible()) << c.width;
    }
}

TEST_F(SheetTest, ATallColumnScrollsInsideTheCardAtTheLeastWindowSize) {
    window()->resize(720, 420);
    open_settings();
    set_problems(12);
    // Guards the premise of the test: the card may be at most 420 - 40 = 380 high, and with a
    // column no taller than that there would be nothing to scroll.
    ASSERT_GT(panel()->implicitHeight(), 380);
    const QRectF r = scene_rect(card());
    EXPECT_DOUBLE_EQ(r.width(), 540);
    EXPECT_DOUBLE_EQ(r.height(), 380);
    EXPECT_DOUBLE_EQ(r.top(), 20);
    auto* scroller = find("sheet_scroller");
    EXPECT_DOUBLE_EQ(scroller->height(), 380);
    EXPECT_DOUBLE_EQ(scroller->property("contentY").toDouble(), 0);
    EXPECT_TRUE(find("sheet_scroll_bar")->isVisible());
    expect_scroll_bar_clear_of_the_column();
    // The whole panel is reachable: the wheel scrolls to its end and stops.
    const double end = panel()->implicitHeight() - scroller->height();
    ulong stamp = 1000;
    // qWaitFor handles events between calls of the lambda, so each call sends one more wheel notch
    // down and the view can move before the next. The first event carries the time 1050, the
    // second 1100.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QWheelEvent wheel(r.center(), window()->mapToGlobal(r.center()), QPoint(),
                              QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                              false);
            // The view's speed is reckoned from the events' times.
            wheel.setTimestamp(stamp += 50);
            QCoreApplication::sendEvent(window(), &wheel);
            // The comparison is exact, so a view that came to rest short of the end or past it
            // would fail by running out the 30 seconds.
            return scroller->property("contentY").toDouble() == end;
        },
        30000))
        << scroller->property("contentY").toDouble() << " of " << end;
    // Shown again, the sheet starts at the top.
    globals().hosts.write_settings_open(false);
    settle();
    open_settings();
    // Looked up again, since the earlier pointer belongs to the showing that was just closed.
    EXPECT_DOUBLE_EQ(find("sheet_scroller")->property("contentY").toDouble(), 0);
    // Fewer lines: the card shrinks to the column and the bar goes.
    set_problems(0);
    EXPECT_LT(card()->height(), 380);
    EXPECT_DOUBLE_EQ(card()->height(), panel()->implicitHeight());
    EXPECT_FALSE(find("sheet_scroll_bar")->isVisible());
}

TEST_F(SheetTest, TheBackdropClosesWhatIsShownAndNothingBeneathReacts) {
    CallRecorder calls(globals().host_actions);
    struct Case {
        bool editor, settings;
        const char* closes;
    };
    const Case cases[] = {{false, true, "close_settings"},
                          {true, false, "cancel_editor"},
                          // Never made by the application: the settings win.
                          {true, true, "close_settings"}};
    for (const Case& c : cases) {
        // The editor model outlives a pass, so it is emptied first; a single blank row is enough
        // to show the editor.
        editor_.clear();
        if (c.editor) editor_.append(EditorData{});
        globals().hosts.write_settings_open(c.settings);
        lay_out();
        ASSERT_NE(find("sheet"), nullptr);
        calls.clear();
        if (c.settings) {
            // On the card's border strip and its padding: nothing.
            const QRectF r = scene_rect(card());
            // Both points lie 4 px in from two edges, first at the bottom left and then at the top
            // right. The content starts 12 px in, so no control is hit.
            click_at(r.topLeft() + QPointF(4, r.height() - 4));
            click_at(r.topRight() + QPointF(-4, 4));
            EXPECT_TRUE(calls.callback_names().empty()) << c.closes;
        }
        // Other buttons on the backdrop close nothing and reach nothing.
        click_at(centre_of(find("sidebar_new_host")), Qt::RightButton);
        EXPECT_TRUE(calls.callback_names().empty()) << c.closes;
        // Over the sidebar's "new host" button: only the sheet closes.
        click_at(centre_of(find("sidebar_new_host")));
        // Comparing the whole list proves two things at once: the close callback came exactly
        // once, and the button under the backdrop raised nothing.
        EXPECT_EQ(calls.callback_names(), std::vector<std::string>{c.closes}) << c.closes;
    }
}

TEST_F(SheetTest, EachControlRaisesItsCallbackOnceWithTheNewState) {
    CallRecorder calls(globals().host_actions);
    // The update check belongs to a different actions object, so the recorder of host actions
    // cannot see it and it needs its own spy.
    CallSpy check(globals().update_actions, "check");
    struct Case {
        const char* control;
        const char* callback;
        QVariantList args;
    };
    // From every switch off but discovery (so the RDP one is enabled).
    SettingsData start;
    start.discovery = true;
    // The arguments are the state after the click: discovery starts on and so reports false, the
    // other switches start off and report true. The two buttons pass nothing.
    const Case cases[] = {
        {"settings_discovery", "set_discovery", {false}},
        {"settings_check_rdp_port", "set_check_rdp_port", {true}},
        {"settings_verbose_logging", "set_verbose_logging", {true}},
        {"settings_force_h264", "set_force_h264", {true}},
        {"settings_reveal_logs", "reveal_logs", {}},
        {"settings_done", "close_settings", {}},
    };
    for (const Case& c : cases) {
        // Closed and reopened so that no case starts from the last click. With discovery left off
        // by the first case, the RDP switch of the second would be disabled.
        globals().hosts.write_settings_open(false);
        open_settings(start);
        calls.clear();
        auto* control = find(QString::fromLatin1(c.control));
        ASSERT_NE(control, nullptr) << c.control;
        click(control);
        EXPECT_EQ(calls.callback_names(), std::vector<std::string>{c.callback}) << c.control;
        const auto raised = calls.calls_of(c.callback);
        // Must stop the test here, as the next line reads the first element.
        ASSERT_EQ(raised.size(), 1u) << c.control;
        EXPECT_EQ(raised[0], c.args) << c.control;
        if (!c.args.isEmpty()) {
            // The toggled switch shows its new state at once.
            EXPECT_EQ(control->property("checked"), c.args[0]) << c.control;
        }
    }
    // None of the six controls above may start an update check. The steps below prove the reverse,
    // that the check button raises no host action.
    EXPECT_EQ(check.count(), 0);
    globals().hosts.write_settings_open(false);
    open_settings(start);
    calls.clear();
    click(find("settings_check_updates"));
    EXPECT_EQ(check.count(), 1);
    EXPECT_TRUE(calls.callback_names().empty());
}

TEST_F(SheetTest, TheSwitchesFollowWhatIsPublished) {
    SettingsData data;
    data.discovery = false;
    data.check_rdp_port = true;
    open_settings(data);
    CallRecorder calls(globals().host_actions);
    auto* rdp = find("settings_check_rdp_port");
    auto* discovery = find("settings_discovery");
    // Disabled without discovery, still showing its value; a click does nothing.
    EXPECT_FALSE(rdp->isEnabled());
    EXPECT_TRUE(rdp->property("checked").toBool());
    click(rdp);
    EXPECT_TRUE(calls.callback_names().empty());
    EXPECT_TRUE(rdp->property("checked").toBool());

    // The application's answer to the discovery toggle enables it unchanged.
    click(discovery);
    data.discovery = true;
    // Only discovery changed in the data. The RDP value is still the true published at the start,
    // so a checked switch below shows that being disabled did not lose it.
    globals().hosts.write_settings(data);
    settle();
    EXPECT_TRUE(rdp->isEnabled());
    EXPECT_TRUE(rdp->property("checked").toBool());

    // After a toggle the switch still follows later publications.
    click(find("settings_force_h264"));
    data.force_h264 = true;
    globals().hosts.write_settings(data);
    settle();
    // The application now takes back what the user switched on. A switch whose click had cut it
    // off from the published value would stay on here.
    data.force_h264 = false;
    data.verbose_logging = true;
    globals().hosts.write_settings(data);
    settle();
    EXPECT_FALSE(find("settings_force_h264")->property("checked").toBool());
    EXPECT_TRUE(find("settings_verbose_logging")->property("checked").toBool());
}

TEST_F(SheetTest, TheRowsStackEightApartAndTheErrorLinePushesThemDown) {
    open_settings();
    const QRectF c = scene_rect(card());
    const QRectF title_row = scene_rect(find("settings_title_row"));
    EXPECT_DOUBLE_EQ(title_row.top() - c.top(), 12);
    EXPECT_DOUBLE_EQ(title_row.left() - c.left(), 12);
    // The content is inset by 12 px on both sides, which leaves 516 of the card's 540.
    EXPECT_DOUBLE_EQ(title_row.width(), 540 - 24);
    EXPECT_DOUBLE_EQ(title_row.height(), 28);
    EXPECT_DOUBLE_EQ(find("settings_done")->height(), 28);
    EXPECT_FALSE(find("settings_error")->isVisible());
    const double general = scene_rect(find("settings_general")).top();
    EXPECT_DOUBLE_EQ(general - title_row.bottom(), 8);

    EXPECT_DOUBLE_EQ(find("settings_updates")->height(), 28);
    const QRectF version = scene_rect(find("settings_version_row"));
    EXPECT_DOUBLE_EQ(version.height(), 20);
    EXPECT_DOUBLE_EQ(find("settings_check_updates")->height(), 20);
    EXPECT_DOUBLE_EQ(find("settings_reveal_logs")->height(), 20);
    EXPECT_EQ(find("settings_version")->property("text").toString(), "Version 1.0.107");
    // No problem lines: the panel ends 12 px below the version row.
    EXPECT_DOUBLE_EQ(c.bottom() - version.bottom(), 12);

    // A long save error wraps within the content width.
    SettingsData failed = defaults();
    failed.error = QStringLiteral(
        "the settings could not be written: No space left on device (os error 28) while "
        "replacing /home/user/.local/share/vellicast/settings.json");
    open_settings(failed);
    auto* error = find("settings_error");
    ASSERT_TRUE(error->isVisible());
    // Measured again because the card is centred: a taller column moves its top up. From here on
    // distances within the card are compared, not places in the window.
    const QRectF moved_title = scene_rect(find("settings_title_row"));
    EXPECT_EQ(error->property("text").toString(), failed.error);
    EXPECT_DOUBLE_EQ(error->width(), 540 - 24);
    // A single line of text stays below twice the font's pixel size, so a greater height means
    // that the message wrapped.
    EXPECT_GT(error->height(), 2 * error->property("font").value<QFont>().pixelSize());
    EXPECT_DOUBLE_EQ(scene_rect(error).top() - moved_title.bottom(), 8);
    // The error adds its own height and one more gap of 8. The general heading was 28 + 8 = 36
    // below the title row's top, so an error 40 high would put it at 84.
    EXPECT_DOUBLE_EQ(scene_rect(find("settings_general")).top() - moved_title.top(),
                     general - title_row.top() + error->height() + 8);

    // Without updates the version row keeps its height and loses the button.
    globals().updates.set_enabled(false);
    lay_out();
    EXPECT_FALSE(find("settings_check_updates")->isVisible());
    EXPECT_DOUBLE_EQ(find("settings_version_row")->height(), 20);

    // Problem lines, in model order, end the panel 12 px above its bottom.
    problems_.set_rows({problem_row(2, "Office.vncloc", "unexpected end of input"),
                        problem_row(0, "", "the settings file is malformed: expected a value")});
    lay_out();
    std::vector<QQuickItem*> lines;
    // All problem lines share one object name, so they are collected as siblings of the version
    // row. The order of childItems is then checked against the order of the model's rows.
    for (QQuickItem* item : find("settings_version_row")->parentItem()->childItems()) {
        if (item->objectName() == "settings_problem") lines.push_back(item);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->property("text").toString(), globals().texts.problem(problems_.row(0)));
    // A row without a file name shows its message as it stands, while the row with a name must
    // match what the texts object composes from it.
    EXPECT_EQ(lines[1]->property("text").toString(),
              "the settings file is malformed: expected a value");
    EXPECT_EQ(lines[0]->property("color").value<QColor>(), globals().theme.info());
    EXPECT_DOUBLE_EQ(scene_rect(card()).bottom() - scene_rect(lines[1]).bottom(), 12);
}

TEST_F(SheetTest, TextsInBothLanguages) {
    struct Case {
        i18n::Language language;
        bool mac;
        const char* title;
        const char* general;
        const char* reveal;
        const char* version;
    };
    const Case cases[] = {
        {i18n::Language::English, false, "Settings", "General", "Show folder", "Version 1.0.107"},
        {i18n::Language::English, true, "Settings", "General", "Reveal in Finder",
         "Version 1.0.107"},
        {i18n::Language::Russian, false, "Настройки", "Основные", "Показать папку",
         "Версия 1.0.107"},
        {i18n::Language::Russian, true, "Настройки", "Основные", "Показать в Finder",
         "Версия 1.0.107"},
    };
    for (const Case& c : cases) {
        relanguage(c.language);
        // The platform flag changes only the wording of the button that shows the log folder. It
        // is written before the panel opens, so the texts are read from a panel built with it.
        globals().hosts.write_mac_client(c.mac);
        open_settings();
        const auto text = [&](const char* name) {
            return find(QString::fromLatin1(name))->property("text").toString();
        };
        EXPECT_EQ(text("settings_title"), QString::fromUtf8(c.title));
        EXPECT_EQ(text("settings_general"), QString::fromUtf8(c.general));
        EXPECT_EQ(text("settings_reveal_logs"), QString::fromUtf8(c.reveal));
        EXPECT_EQ(text("settings_version"), QString::fromUtf8(c.version));
    }
}

TEST_F(SheetTest, PicturesOfTheSettingsInBothSchemesAndLanguages) {
    const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    // The language is the outer loop because changing it runs the fixture's make again, while the
    // colour scheme is simply set on the theme.
    for (const auto language : {i18n::Language::English, i18n::Language::Russian}) {
        relanguage(language);
        for (const bool dark : {false, true}) {
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            SettingsData data;
            data.discovery = true;
            data.check_rdp_port = true;
            data.verbose_logging = true;
            data.error = QStringLiteral(
                "the settings could not be written: Permission denied (os error 13)");
            problems_.set_rows(
                {problem_row(2, "Office.vncloc", "unexpected end of input at line 4"),
                 problem_row(0, "", "settings.json: expected a boolean for `force_h264`")});
            open_settings(data);
            const QImage image = window()->grabWindow();
            // An empty grab ends the test, so no blank picture is written for this or a later
            // combination.
            ASSERT_FALSE(image.isNull());
            const QString name = QStringLiteral("sheet-settings-%1-%2.png")
                                     .arg(dark ? "dark" : "light")
                                     .arg(language == i18n::Language::English ? "en" : "ru");
            EXPECT_TRUE(image.save(dir + "/" + name)) << name.toStdString();
        }
    }
    // The least window, scrolled: the bar beside the column.
    window()->resize(720, 420);
    // The loop ended with Russian and the dark scheme and left the settings open, which is why the
    // file name below is fixed. The twelve rows replace the two from the loop and make the column
    // too tall for the window.
    set_problems(12);
    EXPECT_TRUE(window()->grabWindow().save(dir + "/sheet-settings-least-dark-ru.png"));
}

}  // namespace
