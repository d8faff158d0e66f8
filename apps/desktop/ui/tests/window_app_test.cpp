// The root window through the application's facade: geometry of the row,
// the conditional panels, forwarding of the session area's callbacks with the
// current tab, the watchers, the title bar's clicks and the tucked strip.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class AppWindowTest : public WindowFixture {
  protected:
    QQuickItem* session() { return find("session_area"); }
    QQuickItem* strip() { return find("tab_strip"); }
    // Window x of an item's right edge.
    double right_of(const char* name) {
        QQuickItem* item = find(name);
        return item ? item->mapToScene({item->width(), 0}).x() : -1;
    }

    // The pointer far from the title bar, as the window records it.
    void move_pointer_away() {
        const QPointF at(640, 600);
        QMouseEvent move(QEvent::MouseMove, at, window()->mapToGlobal(at), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &move);
    }
};

TEST_F(AppWindowTest, CreatedWithItsAttributesAndInitialValues) {
    QQuickWindow* w = window();
    EXPECT_EQ(w->title(), "Vellicast");
    EXPECT_EQ(w->minimumSize(), QSize(720, 420));
    EXPECT_EQ(w->size(), QSize(1280, 800));
    EXPECT_TRUE(w->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w->color(), globals().theme.background());
    EXPECT_EQ(facade().state().current_tab(), -1);
    EXPECT_TRUE(facade().state().sidebar_visible());
    EXPECT_EQ(facade().state().sidebar_width(), 300);
    EXPECT_EQ(facade().state().sidebar_min_width(), 230);
    EXPECT_EQ(facade().state().sidebar_max_width(), 560);
    EXPECT_EQ(facade().state().strip_height(), 34);
    EXPECT_FALSE(facade().state().strip_tucked());
    EXPECT_FALSE(facade().state().popup_open());
    EXPECT_EQ(facade().state().tabs(), &tabs_);
    // The session area's start-up code ran once; transfers start shown.
    EXPECT_EQ(session()->property("started").toInt(), 1);
    EXPECT_FALSE(session()->property("transfers_hidden").toBool());
    // The key scope holds the initial focus.
    QQuickItem* scope = find("key_scope");
    ASSERT_NE(scope, nullptr);
    EXPECT_TRUE(scope->hasActiveFocus());
}

TEST_F(AppWindowTest, ShrinksToASmallScreenButNotBelowItsMinimum) {
    // The offscreen screen is 800 x 600: the preferred 1280 x 800 does not fit.
    const QSize room = window()->screen()->availableSize();
    ASSERT_LT(room.width(), 1280);
    facade().fit_to_screen();
    settle();
    EXPECT_EQ(window()->size(), QSize(1280, 800).boundedTo(room).expandedTo(QSize(720, 420)));
    // The caption buttons come with the right edge.
    facade().state().set_windows_client(true);
    settle();
    EXPECT_EQ(find("caption_close")->mapToScene({46, 0}).x(), window()->width());
    // A window that fits keeps its size.
    window()->resize(720, 420);
    facade().fit_to_screen();
    EXPECT_EQ(window()->size(), QSize(720, 420));
}

TEST_F(AppWindowTest, RowPlacesSidebarSplitterAndColumn) {
    EXPECT_EQ(facade().state().area_x(), 305);
    EXPECT_EQ(facade().state().area_y(), 34);
    EXPECT_EQ(facade().state().area_width(), 975);
    EXPECT_EQ(facade().state().area_height(), 766);
    EXPECT_EQ(find("splitter")->mapToScene({0, 0}).x(), 300);
    EXPECT_EQ(strip()->mapToScene({0, 0}), QPointF(305, 0));
    EXPECT_EQ(strip()->width(), 975);

    facade().state().set_sidebar_visible(false);
    settle();
    EXPECT_EQ(facade().state().area_x(), 0);
    EXPECT_EQ(facade().state().area_width(), 1280);
    // Without the sidebar the strip keeps the chrome inset free.
    facade().state().set_chrome_inset(70);
    settle();
    EXPECT_EQ(find("sidebar_toggle")->mapToScene({0, 0}).x(), 70);
    facade().state().set_sidebar_visible(true);
    settle();
    EXPECT_EQ(find("sidebar_toggle")->mapToScene({0, 0}).x(), 305);
}

TEST_F(AppWindowTest, PanelsAreCreatedAndDestroyedWithTheirConditions) {
    QPointer<QQuickItem> sidebar = find("sidebar");
    QPointer<QQuickItem> splitter = find("splitter");
    ASSERT_TRUE(sidebar && splitter);
    EXPECT_EQ(find("sheet"), nullptr);
    EXPECT_EQ(find("update_card"), nullptr);

    facade().state().set_sidebar_visible(false);
    settle();
    EXPECT_TRUE(sidebar.isNull());
    EXPECT_TRUE(splitter.isNull());
    EXPECT_EQ(find("sidebar"), nullptr);
    facade().state().set_sidebar_visible(true);
    settle();
    EXPECT_NE(find("sidebar"), nullptr);
    EXPECT_NE(find("splitter"), nullptr);

    // The sheet: an editor row, or the settings panel.
    editor_.append(EditorData{});
    settle();
    QPointer<QQuickItem> sheet = find("sheet");
    EXPECT_NE(sheet, nullptr);
    editor_.clear();
    settle();
    EXPECT_TRUE(sheet.isNull());
    globals().hosts.write_settings_open(true);
    settle();
    EXPECT_NE(find("sheet"), nullptr);
    globals().hosts.write_settings_open(false);
    settle();
    EXPECT_EQ(find("sheet"), nullptr);

    globals().updates.set_visible(true);
    settle();
    QPointer<QQuickItem> card = find("update_card");
    ASSERT_NE(card, nullptr);
    globals().updates.set_visible(false);
    settle();
    EXPECT_TRUE(card.isNull());
}

// One session-area callback, how to raise it and what the window must raise.
struct Forward {
    const char* name;
    QVariantList area_args;
    bool with_tab;
};

TEST_F(AppWindowTest, SessionAreaCallbacksGetTheCurrentTabFirstUnchecked) {
    open_tabs(3);
    const std::vector<Forward> forwards = {
        {"transfers_closed", {}, false},
    };
    for (int current : {1, 5, -1}) {
        facade().state().set_current_tab(current);
        settle();
        EXPECT_EQ(session()->property("has_tab").toBool(), current == 1);
        // What the area's controls and cards call the controllers with.
        EXPECT_EQ(session()->property("tab_index").toInt(), current);
        for (const Forward& f : forwards) {
            SCOPED_TRACE(std::string(f.name) + " with tab " + std::to_string(current));
            WindowRecorder recorder(facade(), globals());
            // Raise the area's signal with its own arguments.
            const QMetaObject* meta = session()->metaObject();
            int index = -1;
            for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
                if (meta->method(i).name() == f.name &&
                    meta->method(i).methodType() == QMetaMethod::Signal) {
                    index = i;
                }
            }
            ASSERT_GE(index, 0);
            const QMetaMethod m = meta->method(index);
            QGenericArgument a[4];
            std::vector<QVariant> held(f.area_args.begin(), f.area_args.end());
            for (std::size_t i = 0; i < held.size(); ++i) {
                held[i].convert(QMetaType(m.parameterType(static_cast<int>(i))));
                a[i] = QGenericArgument(held[i].typeName(), held[i].constData());
            }
            ASSERT_TRUE(m.invoke(session(), Qt::DirectConnection, a[0], a[1], a[2], a[3]));
            const auto calls = recorder.calls_of(f.name);
            ASSERT_EQ(calls.size(), 1u);
            QVariantList expected = f.area_args;
            if (f.with_tab) expected.prepend(current);
            ASSERT_EQ(calls[0].size(), expected.size());
            for (int i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(calls[0][i].toString(), expected[i].toString()) << "argument " << i;
            }
        }
    }
}

TEST_F(AppWindowTest, SessionAreaShowsTheCurrentRowOrAnEmptyOne) {
    open_tabs(3);
    QQuickItem* area = session();
    auto title = [&] { return area->property("tab").value<TabData>().title; };
    EXPECT_EQ(title(), "");
    facade().state().set_current_tab(1);
    settle();
    EXPECT_EQ(title(), "host-2.example.net");
    EXPECT_TRUE(area->property("has_tab").toBool());
    // A changed row flows into the area.
    TabData changed = tabs_.row(1);
    changed.title = "renamed";
    tabs_.set_row(1, changed);
    settle();
    EXPECT_EQ(title(), "renamed");
    // Removing rows so that the index names none gives the empty row.
    tabs_.set_rows({tabs_.row(0)});
    settle();
    EXPECT_EQ(title(), "");
    EXPECT_FALSE(area->property("has_tab").toBool());
}

TEST_F(AppWindowTest, SidebarPathsRaiseSidebarChangedAfterTheFlip) {
    WindowRecorder recorder(facade(), globals());
    facade().state().toggle_sidebar();
    settle();
    EXPECT_FALSE(facade().state().sidebar_visible());
    facade().state().toggle_sidebar();
    ASSERT_EQ(recorder.calls_of("sidebar_changed").size(), 2u);
    EXPECT_EQ(recorder.calls_of("sidebar_changed")[0], (QVariantList{false, 300.0}));
    EXPECT_EQ(recorder.calls_of("sidebar_changed")[1], (QVariantList{true, 300.0}));

    // The title bar's toggle does the same.
    recorder.clear();
    click(find("sidebar_toggle"));
    EXPECT_FALSE(facade().state().sidebar_visible());
    ASSERT_EQ(recorder.calls_of("sidebar_changed").size(), 1u);
    EXPECT_EQ(recorder.calls_of("sidebar_changed")[0], (QVariantList{false, 300.0}));
}

TEST_F(AppWindowTest, ShowAndSearchShowsOnceAndFocusesTheSearchEveryTime) {
    facade().state().set_sidebar_visible(false);
    settle();
    WindowRecorder recorder(facade(), globals());
    facade().state().show_and_search();
    settle();
    EXPECT_TRUE(facade().state().sidebar_visible());
    ASSERT_EQ(recorder.calls_of("sidebar_changed").size(), 1u);
    EXPECT_EQ(recorder.calls_of("sidebar_changed")[0], (QVariantList{true, 300.0}));
    QQuickItem* search = find("sidebar_search");
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(search->hasActiveFocus());
    EXPECT_FALSE(facade().state().search_focus_request());  // the sidebar took the request

    search->setFocus(false);
    EXPECT_FALSE(search->hasActiveFocus());
    recorder.clear();
    facade().state().show_and_search();
    settle();
    EXPECT_TRUE(recorder.calls_of("sidebar_changed").empty());
    EXPECT_TRUE(search->hasActiveFocus());
    EXPECT_FALSE(facade().state().search_focus_request());
}

TEST_F(AppWindowTest, WatchersActOnlyAfterAChange) {
    WindowRecorder recorder(facade(), globals());
    // Writing the value it already has is no change.
    facade().state().set_sidebar_width(300);
    facade().state().set_sidebar_visible(true);
    settle();
    EXPECT_TRUE(recorder.calls_of("title_bar_changed").empty());

    facade().state().set_sidebar_width(320);
    settle();
    // The width moves the strip, so its drag and caption edges change too:
    // every watcher of the title bar's geometry reports.
    const auto reports = recorder.calls_of("title_bar_changed");
    ASSERT_FALSE(reports.empty());
    const QVariantList last = reports.back();
    EXPECT_EQ(last[0].toDouble(), 320);
    // No tabs: the drag area follows the toggle and the menu button.
    EXPECT_EQ(find("app_menu_button")->mapToScene({0, 0}).x(), right_of("sidebar_toggle"));
    EXPECT_EQ(last[1].toDouble(), right_of("app_menu_button"));
    EXPECT_GT(last[1].toDouble(), 325 + 34);
    EXPECT_EQ(last[2].toDouble(), 1280);
    EXPECT_EQ(last[3].toDouble(), 1280);  // no caption buttons: the group is empty at the end
    EXPECT_EQ(last[4].toDouble(), 34);

    recorder.clear();
    QQuickItem* area = session();
    area->setProperty("toolbar_popup_open", true);
    settle();
    EXPECT_TRUE(facade().state().popup_open());
    area->setProperty("toolbar_popup_open", false);
    settle();
    EXPECT_EQ(recorder.calls_of("popup_changed").size(), 2u);

    // Hiding the sidebar reports 0 as its width.
    recorder.clear();
    facade().state().set_sidebar_visible(false);
    settle();
    ASSERT_FALSE(recorder.calls_of("title_bar_changed").empty());
    EXPECT_EQ(recorder.calls_of("title_bar_changed").back()[0].toDouble(), 0);
}

TEST_F(AppWindowTest, SplitterDragFollowsLiveAndReportsOnRelease) {
    WindowRecorder recorder(facade(), globals());
    QQuickItem* handle = find("splitter");
    ASSERT_NE(handle, nullptr);
    const QPoint grip = centre_of(handle);
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, grip);
    for (int dx = 10; dx <= 100; dx += 10) {
        QTest::mouseMove(window(), grip + QPoint(dx, 0));
        settle(1);
    }
    EXPECT_EQ(facade().state().sidebar_width(), 400);
    EXPECT_EQ(facade().state().area_x(), 405);
    EXPECT_TRUE(recorder.calls_of("sidebar_changed").empty());
    EXPECT_GE(recorder.calls_of("title_bar_changed").size(), 5u);
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, grip + QPoint(100, 0));
    settle();
    ASSERT_EQ(recorder.calls_of("sidebar_changed").size(), 1u);
    EXPECT_EQ(recorder.calls_of("sidebar_changed")[0], (QVariantList{true, 400.0}));
}

TEST_F(AppWindowTest, TabClicksSelectAndCloseButNeverBoth) {
    open_tabs(3);
    facade().state().set_current_tab(0);
    settle();
    WindowRecorder recorder(facade(), globals());
    click(find("tab_2"));
    EXPECT_EQ(recorder.callback_names(), std::vector<std::string>{"select_tab"});
    EXPECT_EQ(recorder.calls_of("select_tab")[0], QVariantList{2});

    recorder.clear();
    click(find<QQuickItem>("tab_1")->findChild<QQuickItem*>("tab_close"));
    EXPECT_EQ(recorder.callback_names(), std::vector<std::string>{"close_tab"});
    EXPECT_EQ(recorder.calls_of("close_tab")[0], QVariantList{1});

    // Middle and secondary clicks on a tab do nothing.
    recorder.clear();
    click(find("tab_2"), Qt::RightButton);
    click(find("tab_2"), Qt::MiddleButton);
    EXPECT_TRUE(recorder.callback_names().empty());

    // Only the current tab is drawn selected; -1 selects none.
    auto selected = [&](int i) {
        return find(QStringLiteral("tab_%1").arg(i))->property("selected").toBool();
    };
    EXPECT_TRUE(selected(0));
    EXPECT_FALSE(selected(1));
    facade().state().set_current_tab(-1);
    settle();
    EXPECT_FALSE(selected(0) || selected(1) || selected(2));
}

TEST_F(AppWindowTest, TabAndToggleLooks) {
    open_tabs(2);
    facade().state().set_current_tab(0);
    settle();
    const Theme& theme = globals().theme;
    auto background = [&](int i) {
        return find(QStringLiteral("tab_%1").arg(i))
            ->findChild<QQuickItem*>("tab_background")
            ->property("color")
            .value<QColor>();
    };
    move_pointer_away();
    settle();
    EXPECT_EQ(background(0), theme.control());
    EXPECT_EQ(background(1), QColor(Qt::transparent));
    // Hover lights only an unselected tab; the selected one keeps its fill.
    QTest::mouseMove(window(), centre_of(find("tab_1")));
    settle();
    EXPECT_EQ(background(1), theme.hover());
    QTest::mouseMove(window(), centre_of(find("tab_0")));
    settle();
    EXPECT_EQ(background(0), theme.control());
    EXPECT_EQ(background(1), QColor(Qt::transparent));

    // A long title at the narrowest width is cut with an ellipsis in 60 px.
    facade().state().set_sidebar_visible(false);
    open_tabs(12);
    QQuickItem* title = find("tab_0")->findChild<QQuickItem*>("tab_title");
    EXPECT_EQ(find("tab_0")->width(), 120);
    EXPECT_EQ(title->width(), 60);
    EXPECT_TRUE(title->property("truncated").toBool());

    // The toggle's pane is filled exactly while the sidebar is shown.
    auto pane_filled = [&] {
        return !find("sidebar_toggle_icon")->property("path").toString().isEmpty();
    };
    EXPECT_FALSE(pane_filled());
    facade().state().toggle_sidebar();
    settle();
    EXPECT_TRUE(pane_filled());
}

TEST_F(AppWindowTest, DragAreaStartsAMoveOnPrimaryPressOnly) {
    facade().state().set_mac_client(true);
    open_tabs(1);
    WindowRecorder recorder(facade(), globals());
    QQuickItem* drag = find("drag_area");
    ASSERT_NE(drag, nullptr);
    // From the one tab to the strip's end (no caption buttons).
    EXPECT_EQ(drag->mapToScene({0, 0}).x(), right_of("tab_0"));
    EXPECT_EQ(right_of("drag_area"), right_of("tab_strip"));
    EXPECT_GT(drag->width(), 0);
    const QPoint at = centre_of(drag);
    QTest::mousePress(window(), Qt::RightButton, Qt::NoModifier, at);
    QTest::mouseRelease(window(), Qt::RightButton, Qt::NoModifier, at);
    settle();
    EXPECT_TRUE(recorder.callback_names().empty());
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseMove(window(), at + QPoint(20, 3));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at + QPoint(20, 3));
    settle();
    EXPECT_EQ(recorder.callback_names(), std::vector<std::string>{"drag_window"});
}

TEST_F(AppWindowTest, WindowSystemGlueMovesAndLogsARefusal) {
    facade().attach_window_system();
    settle();
    EXPECT_TRUE(facade().state().windows_client());
    EXPECT_FALSE(facade().state().mac_client());
    // The offscreen platform cannot move windows: the refusal is reported.
    QTest::ignoreMessage(QtWarningMsg, "the window system refused to move the window");
    EXPECT_FALSE(facade().start_system_move());
    // The drag area still exists in this configuration.
    EXPECT_NE(find("drag_area"), nullptr);
}

TEST_F(AppWindowTest, CaptionButtonsStayInsideTheWindowWithManyTabs) {
    facade().state().set_windows_client(true);
    facade().state().set_sidebar_visible(false);
    open_tabs(12);
    QQuickItem* close = find("caption_close");
    QQuickItem* minimize = find("caption_minimize");
    QQuickItem* maximize = find("caption_maximize");
    QQuickItem* full = find("caption_full_screen");
    ASSERT_TRUE(close && minimize && maximize && full);
    EXPECT_EQ(close->mapToScene({46, 0}).x(), 1280);
    EXPECT_EQ(maximize->mapToScene({0, 0}).x(), 1280 - 92);
    EXPECT_EQ(minimize->mapToScene({0, 0}).x(), 1280 - 138);
    EXPECT_EQ(full->mapToScene({0, 0}).x(), 1280 - 184);
    // Tabs that would reach the caption cells are hidden whole, never cut:
    // 8 of 120 px fit between the menu button and the full-screen button,
    // and the rest of the room drags the window.
    for (int i = 0; i < 12; ++i) {
        QQuickItem* tab = find(QStringLiteral("tab_%1").arg(i));
        EXPECT_EQ(tab->isVisible(), i < 8) << i;
        if (i < 8) {
            EXPECT_LE(tab->mapToScene({tab->width(), 0}).x(), 1280 - 184) << i;
        }
    }
    QQuickItem* drag = find("drag_area");
    EXPECT_EQ(drag->mapToScene({0, 0}).x(), right_of("app_menu_button") + 8 * 120);
    EXPECT_EQ(drag->mapToScene({drag->width(), 0}).x(), 1280 - 184);

    WindowRecorder recorder(facade(), globals());
    click(minimize);
    click(maximize);
    click(close);
    click(full);
    const auto actions = recorder.calls_of("caption_action");
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0], QVariantList{1});
    EXPECT_EQ(actions[1], QVariantList{2});
    EXPECT_EQ(actions[2], QVariantList{3});
    EXPECT_EQ(recorder.calls_of("toggle_full_screen").size(), 1u);
    EXPECT_TRUE(recorder.calls_of("select_tab").empty());

    // In full screen the maximise button goes and the group is 92 px.
    facade().state().set_full_screen(true);
    settle();
    EXPECT_EQ(find("caption_maximize"), nullptr);
    EXPECT_EQ(find("caption_minimize")->mapToScene({0, 0}).x(), 1280 - 92);
    EXPECT_EQ(find("caption_full_screen")->property("glyph").toString(), QString(QChar(0xE92C)));
    EXPECT_EQ(find("caption_full_screen")->property("label").toString(), "Exit full screen");
}

TEST_F(AppWindowTest, CaptionButtonsAndToggleStayInsideAtEveryWindowAndSidebarWidth) {
    // The fault this guards against: a wide sidebar in a narrow window left
    // the title bar 155 px for 218 px of fixed cells, so close was pushed
    // out of the window and maximise cut in half.
    facade().state().set_windows_client(true);
    open_tabs(1);
    facade().state().set_current_tab(0);
    for (int width : {720, 800, 1024, 1280, 1920}) {
        for (double sidebar : {230.0, 300.0, 420.0, 560.0}) {
            for (bool shown : {true, false}) {
                window()->resize(width, 420);
                facade().state().set_sidebar_width(sidebar);
                facade().state().set_sidebar_visible(shown);
                settle();
                SCOPED_TRACE(::testing::Message() << width << " px window, sidebar " << sidebar
                                                  << (shown ? "" : " hidden"));
                ASSERT_EQ(window()->width(), width);
                auto rect = [&](const char* name) {
                    QQuickItem* item = find(name);
                    return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                                : QRectF();
                };
                struct Cell {
                    const char* name;
                    double width;  // 0: any
                };
                QRectF previous;
                // Left to right, inside the window, none over the one before.
                for (const Cell cell :
                     {Cell{"sidebar_toggle", 34}, Cell{"app_menu_button", 34}, Cell{"tab_0", 0},
                      Cell{"caption_full_screen", 46}, Cell{"caption_minimize", 46},
                      Cell{"caption_maximize", 46}, Cell{"caption_close", 46}}) {
                    const QRectF r = rect(cell.name);
                    ASSERT_FALSE(r.isEmpty()) << cell.name;
                    EXPECT_GE(r.left(), 0) << cell.name;
                    EXPECT_LE(r.right(), width) << cell.name;
                    if (cell.width > 0) {
                        EXPECT_EQ(r.width(), cell.width) << cell.name;
                    }
                    if (!previous.isNull()) {
                        EXPECT_GE(r.left(), previous.right()) << cell.name;
                    }
                    previous = r;
                }
                EXPECT_TRUE(find("tab_0")->isVisible());
                EXPECT_EQ(rect("caption_close").right(), width);
                // The sidebar shows what fits and keeps its stored width.
                EXPECT_EQ(facade().state().sidebar_width(), sidebar);
                const double shown_width =
                    std::min(sidebar, width - 5.0 - strip()->property("least_width").toDouble());
                EXPECT_EQ(facade().state().area_x(), shown ? shown_width + 5 : 0);
            }
        }
    }
}

TEST_F(AppWindowTest, NarrowWindowBoundsTheSplitterAndRestoresTheWidthWhenWider) {
    facade().state().set_windows_client(true);
    facade().state().set_sidebar_width(560);
    window()->resize(720, 420);
    settle();
    // 720 less the splitter and the title bar's fixed cells (toggle, menu
    // button, full screen, three caption buttons) and one 120 px tab.
    double cells = 120;
    for (const char* name : {"sidebar_toggle", "app_menu_button", "caption_full_screen",
                             "caption_minimize", "caption_maximize", "caption_close"}) {
        ASSERT_NE(find(name), nullptr) << name;
        cells += find(name)->width();
    }
    const double bound = 720 - 5 - cells;
    EXPECT_EQ(find("side_pane")->width(), bound);
    QQuickItem* splitter = find("splitter");
    EXPECT_EQ(splitter->property("max_value").toReal(), bound);
    // A drag cannot pass the bound; the stored width follows the drag.
    WindowRecorder recorder(facade(), globals());
    const QPoint at = centre_of(splitter);
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseMove(window(), at + QPoint(60, 0));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at + QPoint(60, 0));
    settle();
    EXPECT_EQ(facade().state().sidebar_width(), bound);
    EXPECT_EQ(recorder.calls_of("sidebar_changed"), (std::vector<QVariantList>{{true, bound}}));
    // Untouched, a stored width comes back whole in a wider window.
    facade().state().set_sidebar_width(560);
    window()->resize(1280, 800);
    settle();
    EXPECT_EQ(find("side_pane")->width(), 560);
    EXPECT_EQ(facade().state().area_x(), 565);
}

TEST_F(AppWindowTest, DoubleClickOnTheDragAreaMaximisesAndRestores) {
    facade().attach_window_system();
    open_tabs(1);
    settle();
    QQuickItem* frame = find("window_frame");
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
    WindowRecorder recorder(facade(), globals());
    const QPoint at = centre_of(find("drag_area"));
    // The offscreen platform refuses the move the first press asks for.
    QTest::ignoreMessage(QtWarningMsg, "the window system refused to move the window");
    QTest::mouseDClick(window(), Qt::LeftButton, Qt::NoModifier, at);
    settle();
    EXPECT_EQ(window()->visibility(), QWindow::Maximized);
    EXPECT_EQ(recorder.calls_of("drag_window").size(), 1u);
    EXPECT_EQ(recorder.calls_of("caption_action"), std::vector<QVariantList>{{2}});
    // Maximised, the window has no frame of its own.
    EXPECT_FALSE(frame->isVisible());

    QTest::ignoreMessage(QtWarningMsg, "the window system refused to move the window");
    QTest::mouseDClick(window(), Qt::LeftButton, Qt::NoModifier, centre_of(find("drag_area")));
    settle();
    EXPECT_EQ(window()->visibility(), QWindow::Windowed);
    EXPECT_TRUE(frame->isVisible());

    // Two presses apart are two moves, not a double click.
    recorder.clear();
    const QPoint left = find("drag_area")->mapToScene({10, 17}).toPoint();
    for (const QPoint p : {left, left + QPoint(80, 0)}) {
        QTest::ignoreMessage(QtWarningMsg, "the window system refused to move the window");
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, p);
    }
    settle();
    EXPECT_EQ(recorder.calls_of("drag_window").size(), 2u);
    EXPECT_TRUE(recorder.calls_of("caption_action").empty());
}

TEST_F(AppWindowTest, CaptionButtonLooks) {
    facade().state().set_windows_client(true);
    settle();
    const Theme& theme = globals().theme;
    auto fill = [&](const char* name) { return find(name)->property("fill").value<QColor>(); };
    auto glyph = [&](const char* name) {
        return find(name)->property("glyph_color").value<QColor>();
    };
    // Inactive window: muted glyphs; active: text.
    EXPECT_EQ(glyph("caption_minimize"), theme.text_muted());
    facade().state().set_window_active(true);
    settle();
    EXPECT_EQ(glyph("caption_minimize"), theme.text());
    // What the window system reports lights only that button.
    facade().state().set_caption_hover(2);
    facade().state().set_caption_pressed(true);
    settle();
    EXPECT_EQ(fill("caption_maximize"), theme.control());
    EXPECT_EQ(fill("caption_minimize"), QColor(Qt::transparent));
    facade().state().set_caption_hover(3);
    settle();
    EXPECT_EQ(fill("caption_close"), theme.close_pressed());
    EXPECT_EQ(glyph("caption_close"), theme.close_glyph());
    facade().state().set_caption_pressed(false);
    settle();
    EXPECT_EQ(fill("caption_close"), theme.close_hover());
    facade().state().set_caption_hover(7);
    facade().state().set_caption_pressed(true);
    settle();
    for (const char* b : {"caption_minimize", "caption_maximize", "caption_close"}) {
        EXPECT_EQ(fill(b), QColor(Qt::transparent)) << b;
    }
}

TEST_F(AppWindowTest, StripTucksInFullScreenAndSlidesBackWhenExposed) {
    globals().theme.set_reduced_motion(true);  // the value jumps
    open_tabs(1);
    facade().state().set_current_tab(0);
    facade().state().set_sidebar_visible(false);
    WindowRecorder recorder(facade(), globals());
    facade().state().set_full_screen(true);
    move_pointer_away();
    settle();
    EXPECT_TRUE(facade().state().strip_tucked());
    EXPECT_FALSE(facade().state().strip_exposed());
    EXPECT_EQ(strip()->y(), -34);
    EXPECT_EQ(facade().state().area_y(), 0);
    EXPECT_EQ(facade().state().area_height(), 800);
    EXPECT_EQ(session()->property("toolbar_top").toDouble(), 0);

    session()->setProperty("toolbar_expanded", true);
    settle();
    EXPECT_TRUE(facade().state().strip_exposed());
    EXPECT_EQ(strip()->y(), 0);
    EXPECT_EQ(facade().state().area_y(), 0);  // the area does not move back
    EXPECT_EQ(session()->property("toolbar_top").toDouble(), 34);
    session()->setProperty("toolbar_expanded", false);
    settle();
    EXPECT_EQ(recorder.calls_of("strip_changed").size(), 2u);

    // With the sidebar shown, or without a tab, the strip stays.
    facade().state().set_sidebar_visible(true);
    settle();
    EXPECT_FALSE(facade().state().strip_tucked());
    EXPECT_EQ(strip()->y(), 0);
    facade().state().set_sidebar_visible(false);
    facade().state().set_current_tab(-1);
    settle();
    EXPECT_FALSE(facade().state().strip_tucked());
    EXPECT_EQ(facade().state().area_y(), 34);
}

TEST_F(AppWindowTest, TuckingIsAnimatedUnlessMotionIsReduced) {
    globals().theme.set_reduced_motion(false);
    open_tabs(1);
    facade().state().set_current_tab(0);
    facade().state().set_sidebar_visible(false);
    settle();
    move_pointer_away();
    facade().state().set_full_screen(true);
    // The animation starts from where the strip is (a jump would be at -34
    // already) and ends at -34 once 120 ms have passed.
    EXPECT_EQ(strip()->y(), 0);
    for (int i = 0; i < 30 && strip()->y() > -34; ++i) {
        QTest::qWait(20);
        window()->grabWindow();  // the offscreen window animates as it renders
    }
    EXPECT_EQ(strip()->y(), -34);
}

TEST_F(AppWindowTest, CaptionLabelsFollowTheLanguage) {
    make(i18n::Language::Russian);
    facade().state().set_windows_client(true);
    settle();
    EXPECT_EQ(find("caption_close")->property("label").toString(), "Закрыть");
    EXPECT_EQ(find("caption_minimize")->property("label").toString(), "Свернуть");
    EXPECT_EQ(find("caption_maximize")->property("label").toString(), "Развернуть");
}

}  // namespace
