// The session view inside the real main window: which layers exist for each
// tab state and in which order, the texts, the toolbar's controls for each
// kind of tab and the commands they send through the window's callbacks, the
// toolbar's hover, pin and drag, the transfer card through a run of transfer
// rows, and the statistics panel's rows and rates.
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/widget_input.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Object names of the loaders that fill the session area, bottom to top. The stacking test
// compares this order with the background's children after the letterbox, and active_layers() asks
// for these names and no others. A layer added to the view must be added here at the same place,
// or the stacking test fails and the state table does not see it.
const std::vector<std::string> kLayers = {
    "picture_layer",     "pointer_layer", "stats_layer",       "empty_layer",
    "status_layer",      "sign_in_layer", "join_choice_layer", "failure_layer",
    "certificate_layer", "save_layer",    "transfers_layer",   "toolbar_layer"};

// The defaults describe a transfer just started: progress 0 and the text "Sending". A finished one
// is made by passing active as false together with its own status text.
TransferRow transfer(int id, QString name, bool active, float progress = 0,
                     QString status = QStringLiteral("Sending")) {
    TransferRow r;
    r.id = id;
    r.name = std::move(name);
    r.active = active;
    r.progress = progress;
    r.status = std::move(status);
    return r;
}

// The picture rectangle here is the base of numbers written out in later tests: it spans x 40 to
// 840 and y 20 to 520. Moving it means changing the edge pixels in the rectangle test and the
// corner sums in the statistics test.
TabData live_tab(QString title = QStringLiteral("studio.local")) {
    TabData t = tab(std::move(title));
    t.live = true;
    t.picture_x = 40;
    t.picture_y = 20;
    t.picture_width = 800;
    t.picture_height = 500;
    return t;
}

class SessionView : public WindowFixture {
  protected:
    // The base fixture is set up first because globals(), facade() and settle() are used right
    // after it. Motion is reduced since the tests read sizes and flags straight after settle(). A
    // test that calls make() itself has to repeat the settings it depends on, as the text and
    // screenshot tests do.
    void SetUp() override {
        WindowFixture::SetUp();
        globals().theme.set_reduced_motion(true);
        facade().state().set_sidebar_visible(false);
        settle();
    }

    QQuickItem* area() { return find("session_area"); }
    QQuickItem* item(const char* name) { return find(QString::fromLatin1(name)); }
    QQuickItem* item(const QString& name) { return find(name); }
    // True when the named loader exists and is switched on. A name that is not found reads as
    // inactive, so a misspelt name would satisfy an EXPECT_FALSE; the tests also use this for
    // toolbar slots and the chevron.
    bool active(const std::string& layer) {
        QQuickItem* loader = find(QString::fromStdString(layer));
        return loader != nullptr && loader->property("active").toBool();
    }
    // Returns a set, so a comparison with it checks which layers are on, in both directions, but
    // says nothing about their order. The order has its own test.
    std::set<std::string> active_layers() {
        std::set<std::string> out;
        for (const std::string& l : kLayers) {
            if (active(l)) out.insert(l);
        }
        return out;
    }
    // One tab, selected.
    void show_tab(const TabData& row) {
        // The rows go in before the index, so that index 0 names a row that already exists when
        // the view reacts to it.
        tabs_.set_rows({row});
        facade().state().set_current_tab(0);
        settle();
    }
    // The index counts from zero. Tests of commands select tab 1 of two, so that a command
    // carrying a default 0 instead of the active tab's index is noticed.
    void show_tabs(std::vector<TabData> rows, int current) {
        tabs_.set_rows(std::move(rows));
        facade().state().set_current_tab(current);
        settle();
    }
    QQuickItem* toolbar() { return item("toolbar"); }
    // Pins the toolbar open, as a person would: hover, then click Pin.
    void pin_toolbar() {
        // A fatal assertion in a helper leaves the helper and not the test that called it, so
        // after a failure here the test still runs on with a bar that is not pinned.
        ASSERT_NE(toolbar(), nullptr);
        // The Pin button sits in the row, which is hidden while the bar is a handle, so the bar
        // has to expand under the pointer before the click can land.
        hover(window(), toolbar());
        settle();
        ASSERT_TRUE(toolbar()->property("expanded").toBool());
        // A click on Pin toggles. The helper therefore expects an unpinned bar: called on a pinned
        // one it would release it, and the check on the next line would fail.
        click(item("pin"));
        ASSERT_TRUE(toolbar()->property("pinned").toBool());
        (void)window()->grabWindow();  // the row lays out at a frame
    }
    // Text of a loaded item.
    QString text_of(const char* name) {
        // An item that is not loaded and an item with no text both give an empty string. Where the
        // difference matters, the test looks at item() itself.
        QQuickItem* i = item(name);
        return i != nullptr ? i->property("text").toString() : QString();
    }
};

// ---- layers ----

struct LayerCase {
    const char* name;
    // False gives the view an empty model and the index -1; the filled row is then not handed over
    // at all.
    bool has_tab;
    std::function<void(TabData&)> fill;
    bool pointer_visible;
    // The panel depends on three inputs from different places: this switch is a property of the
    // area, the mode below comes from the application's state, and the tab must be live.
    bool show_stats;
    int stats_mode;
    // Number of rows in the transfer model, all of them active, with ids counting up from 1.
    int transfers;
    // The application's flag for a card that was closed. It wins over the number of rows, as the
    // last case shows with two transfers and no transfer layer.
    bool hidden;
    // The exact set of active layers: a layer too many fails the case just as a missing one does.
    std::set<std::string> expected;
};

// All cases run one after another in the same window. Each one sets the rows, the index, the
// pointer, the statistics, the switch, the transfers and the hidden flag anew, so nothing carries
// over from the case before. A new input to the view needs a column here and a line in the loop.
TEST_F(SessionView, EachTabStateShowsItsLayers) {
    const std::vector<LayerCase> cases = {
        {"no tab, transfers listed",
         false,
         [](TabData&) {},
         true,
         true,
         2,
         1,
         false,
         {"empty_layer"}},
        {"not live, no status, no prompt",
         true,
         [](TabData&) {},
         false,
         false,
         0,
         0,
         false,
         {"toolbar_layer"}},
        {"not live with a status",
         true,
         [](TabData& t) { t.status = 3; },
         false,
         false,
         0,
         0,
         false,
         {"status_layer", "toolbar_layer"}},
        {"a prompt hides the status",
         true,
         [](TabData& t) {
             // Both fields are set on purpose: the status alone would show the status layer, as
             // the case above does with status 3, and the prompt has to suppress it. Across the
             // cases, prompts 1 to 5 bring up sign-in, join choice, failure, certificate and save.
             t.status = 5;
             t.prompt = 1;
         },
         false,
         false,
         0,
         0,
         false,
         {"sign_in_layer", "toolbar_layer"}},
        {"live",
         true,
         [](TabData& t) { t.live = true; },
         false,
         false,
         2,
         0,
         false,
         {"picture_layer", "toolbar_layer"}},
        {"live with pointer and statistics",
         true,
         [](TabData& t) { t.live = true; },
         true,
         true,
         2,
         0,
         false,
         {"picture_layer", "pointer_layer", "stats_layer", "toolbar_layer"}},
        {"pointer and statistics need a live tab",
         true,
         [](TabData&) {},
         true,
         true,
         2,
         0,
         false,
         {"toolbar_layer"}},
        {"statistics mode 0 shows no panel",
         true,
         [](TabData& t) { t.live = true; },
         false,
         true,
         0,
         0,
         false,
         {"picture_layer", "toolbar_layer"}},
        {"a prompt over a live picture, with transfers",
         true,
         [](TabData& t) {
             // A prompt takes the place of the status text but not of a live picture: the picture
             // stays under the card, and the transfer card may be open at the same time.
             t.live = true;
             t.prompt = 4;
         },
         false,
         false,
         0,
         1,
         false,
         {"picture_layer", "certificate_layer", "transfers_layer", "toolbar_layer"}},
        {"join choice",
         true,
         [](TabData& t) { t.prompt = 2; },
         false,
         false,
         0,
         0,
         false,
         {"join_choice_layer", "toolbar_layer"}},
        {"failure",
         true,
         [](TabData& t) {
             // The status stays set beside the failure prompt, and still the failure layer alone
             // is expected, without the status layer.
             t.prompt = 3;
             t.status = 13;
         },
         false,
         false,
         0,
         0,
         false,
         {"failure_layer", "toolbar_layer"}},
        {"save",
         true,
         [](TabData& t) { t.prompt = 5; },
         false,
         false,
         0,
         0,
         false,
         {"save_layer", "toolbar_layer"}},
        {"closed transfer card stays closed",
         true,
         [](TabData&) {},
         false,
         false,
         0,
         2,
         true,
         {"toolbar_layer"}},
    };
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TabData row = tab(QStringLiteral("studio.local"));
        c.fill(row);
        // With no tab both halves change together: an empty model and the index -1. An index left
        // at 0 would point at a row that is gone.
        tabs_.set_rows(c.has_tab ? std::vector<TabData>{row} : std::vector<TabData>{});
        facade().state().set_current_tab(c.has_tab ? 0 : -1);
        PointerData pointer;
        pointer.visible = c.pointer_visible;
        // The size is set for hidden pointers too, so that visibility and the live flag alone
        // decide whether the layer is on.
        pointer.width = 16;
        pointer.height = 16;
        facade().state().set_pointer(pointer);
        StatsData stats;
        stats.mode = c.stats_mode;
        facade().state().set_stats(stats);
        area()->setProperty("show_stats", c.show_stats);
        std::vector<TransferRow> rows;
        for (int i = 0; i < c.transfers; ++i) rows.push_back(transfer(i + 1, "a.txt", true));
        transfers_.set_rows(rows);
        facade().state().set_transfers_hidden(c.hidden);
        settle();
        EXPECT_EQ(active_layers(), c.expected);
        // A live picture stands on black bands and nothing else; without one
        // the area is filled.
        const bool live = c.has_tab && row.live;
        const QColor fill = item("background")->property("color").value<QColor>();
        EXPECT_EQ(fill, live ? QColor(Qt::transparent) : globals().theme.background());
        EXPECT_EQ(item("letterbox")->isVisible(), live);
    }
}

TEST_F(SessionView, LayersStackInTheirOrderOverTheBackground) {
    std::vector<std::string> order;
    // childItems() needs no tab to be open, since the loaders are children whether or not they are
    // active. For siblings with equal z this order is also the order of painting, so a later layer
    // covers an earlier one.
    for (QQuickItem* child : item("background")->childItems()) {
        order.push_back(child->objectName().toStdString());
    }
    std::vector<std::string> expected = {"letterbox"};
    expected.insert(expected.end(), kLayers.begin(), kLayers.end());
    EXPECT_EQ(order, expected);
    // Every layer is clipped to the area.
    EXPECT_TRUE(item("background")->clip());
}

TEST_F(SessionView, PictureAndPointerTakeTheirRectangles) {
    show_tab(live_tab());
    PointerData pointer;
    // The half pixel shows that the position is not rounded on its way to the item. 100.5 is exact
    // in float, so the comparison with a double below needs no tolerance.
    pointer.x = 100.5f;
    pointer.y = 60;
    pointer.width = 24;
    pointer.height = 32;
    pointer.visible = true;
    facade().state().set_pointer(pointer);
    // Half the size of the 24 x 32 box in both directions, so the red pixel found at the box's
    // centre comes from a shape that was stretched to fill it.
    QImage shape(12, 16, QImage::Format_ARGB32);
    shape.fill(Qt::red);
    facade().state().set_pointer_image(shape);
    settle();
    QQuickItem* picture = item("picture_layer");
    EXPECT_EQ(QRectF(picture->x(), picture->y(), picture->width(), picture->height()),
              QRectF(40, 20, 800, 500));
    QQuickItem* shown = item("pointer");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->mapToItem(area(), QPointF(0, 0)), QPointF(100.5, 60));
    EXPECT_EQ(QSizeF(shown->width(), shown->height()), QSizeF(24, 32));
    // The shape is drawn scaled into that box.
    const QImage image = window()->grabWindow();
    // Black bands meet the picture's edges, neither short of them nor over
    // them (no picture is drawn here: the window's fill shows inside).
    const QPointF origin = area()->mapToScene(QPointF(0, 0));
    // Takes area coordinates, moves them into the scene and reads that pixel of the grab. This
    // counts on one image pixel for each scene unit.
    auto at = [&](double x, double y) {
        return QColor(image.pixel((origin + QPointF(x, y)).toPoint()));
    };
    const QColor black(Qt::black);
    struct Edge {
        QPointF outside;
        QPointF inside;
    };
    // Each of the first four pairs straddles one edge by a single pixel. The picture covers x 40
    // to 839, since 40 + 800 = 840 is the first column outside, and y 20 to 519, since 20 + 500 =
    // 520 is the first row outside.
    const Edge edges[] = {
        {{39, 200}, {40, 200}},    // left
        {{840, 200}, {839, 200}},  // right
        {{150, 19}, {150, 20}},    // top
        {{150, 520}, {150, 519}},  // bottom
        {{10, 10}, {41, 21}},      // corner
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(::testing::Message() << e.outside.x() << "," << e.outside.y());
        EXPECT_EQ(at(e.outside.x(), e.outside.y()), black);
        EXPECT_NE(at(e.inside.x(), e.inside.y()), black);
    }
    // Half of the 24 x 32 box, well away from its edges, where scaling and the half-pixel offset
    // could blend the red with what lies behind.
    const QPointF centre = shown->mapToScene(QPointF(12, 16));
    EXPECT_EQ(QColor(image.pixel(centre.toPoint())), QColor(Qt::red));
    // The pointer goes as soon as the tab stops being live.
    TabData row = tabs_.row(0);
    // Only the live flag changes. The tab stays selected and the application's pointer is still
    // marked visible, so the layer has to follow the tab and not wait for a new pointer state.
    row.live = false;
    tabs_.set_row(0, row);
    settle();
    EXPECT_FALSE(active("pointer_layer"));
}

TEST_F(SessionView, TextsAreCentredInBothLanguages) {
    struct Case {
        i18n::Language language;
        const char* empty;
        // Null in the Russian case, which ends the loop body after the empty text; the two status
        // sentences are compared in English alone.
        const char* connecting;
        const char* retrying;
    };
    for (const Case& c :
         {Case{i18n::Language::English, "No open sessions. Double-click a host or type an address.",
               "Connecting to studio.local…", "Connection lost, retrying in 5s (attempt 2 of 10)"},
          Case{i18n::Language::Russian,
               "Нет открытых сеансов. Дважды щёлкните хост или введите адрес.", nullptr,
               nullptr}}) {
        make(c.language);
        facade().state().set_sidebar_visible(false);
        settle();
        // Looked up inside the loop, after make(), so that no item from the previous language is
        // used.
        QQuickItem* empty = item("empty_text");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->property("text").toString(), QString::fromUtf8(c.empty));
        const QPointF middle =
            empty->mapToItem(area(), QPointF(empty->width() / 2, empty->height() / 2));
        EXPECT_NEAR(middle.x(), area()->width() / 2, 0.01);
        EXPECT_NEAR(middle.y(), area()->height() / 2, 0.01);
        EXPECT_EQ(empty->property("color").value<QColor>(), globals().theme.text_muted());
        if (c.connecting == nullptr) continue;
        TabData row = tab(QStringLiteral("studio"));
        // The title is "studio" and the host "studio.local". The expected sentence names the host,
        // so a view that built it from the tab's title would fail.
        row.status = 3;
        row.status_host = QStringLiteral("studio.local");
        show_tab(row);
        EXPECT_EQ(text_of("status_text"), QString::fromUtf8(c.connecting));
        // This status is worded from three further fields: 5 seconds, attempt 2 and 10 attempts
        // become "retrying in 5s (attempt 2 of 10)".
        row.status = 10;
        row.retry_seconds = 5;
        row.attempt = 2;
        row.attempts = 10;
        tabs_.set_row(0, row);
        settle();
        QQuickItem* status = item("status_text");
        EXPECT_EQ(status->property("text").toString(), QString::fromUtf8(c.retrying));
        // Only the horizontal centre is checked for the status line, taken at its top edge.
        const QPointF at = status->mapToItem(area(), QPointF(status->width() / 2, 0));
        EXPECT_NEAR(at.x(), area()->width() / 2, 0.01);
    }
}

TEST_F(SessionView, AReconnectingTabSaysWhyUnderItsStatus) {
    make(i18n::Language::English);
    TabData row = tab(QStringLiteral("studio"));
    row.status = 10;
    row.retry_seconds = 2;
    row.attempt = 3;
    row.attempts = 8;
    show_tab(row);
    // Without a code or a detail the item must not exist at all. An empty line would pass a check
    // of the text, because text_of() gives the same empty string for both.
    EXPECT_EQ(item("status_reason"), nullptr) << "no reason, no line";
    row.reason_code = 8;
    tabs_.set_row(0, row);
    settle();
    ASSERT_NE(item("status_reason"), nullptr);
    EXPECT_EQ(text_of("status_reason"), QStringLiteral("The host closed the connection."));
    QQuickItem* status = item("status_text");
    QQuickItem* reason = item("status_reason");
    // The status line's bottom edge is compared with the top edge of the reason, so the two may
    // not overlap. Both are read at their middle, which also gives the centring check its x.
    const QPointF above = status->mapToItem(area(), QPointF(status->width() / 2, status->height()));
    const QPointF below = reason->mapToItem(area(), QPointF(reason->width() / 2, 0));
    EXPECT_GT(below.y(), above.y());
    EXPECT_NEAR(below.x(), area()->width() / 2, 0.5);
    // Without a sentence the error's own message stands there.
    row.reason_code = 0;
    // The detail is used when the code is 0. The item stays and changes its text; the status line
    // above it is untouched.
    row.reason_detail = QStringLiteral("sending to the host failed");
    tabs_.set_row(0, row);
    settle();
    EXPECT_EQ(text_of("status_reason"), QStringLiteral("sending to the host failed"));
}

TEST_F(SessionView, ResizingReportsOncePerDimensionAndTabChangesResetTheToolbarMirrors) {
    CallSpy resized(globals().area_reports, "area_resized");
    window()->resize(1100, 800);
    settle();
    // The first resize gives one report, the second changes both width and height and adds two,
    // hence 1 + 2 = 3 below. The spy is not cleared in between, so the counts run on.
    EXPECT_EQ(resized.count(), 1);
    window()->resize(1000, 700);
    settle();
    EXPECT_EQ(resized.count(), 3);
    // A tab switch is no resize.
    show_tabs({tab("a"), tab("b")}, 0);
    // Cleared after both tabs are in place, so that what is counted belongs to the switch alone.
    resized.clear();
    facade().state().set_current_tab(1);
    settle();
    EXPECT_EQ(resized.count(), 0);

    // Closing the last tab while the toolbar is expanded leaves its mirrors false.
    hover(window(), toolbar());
    settle();
    // Without this the checks for false further down would prove nothing, since the mirror might
    // never have been true.
    ASSERT_TRUE(area()->property("toolbar_expanded").toBool());
    // The bar is unloaded while expanded and can no longer report that it collapsed. The area has
    // to reset its own copies of the bar's state, or it would go on treating a bar that is gone as
    // open.
    tabs_.set_rows({});
    facade().state().set_current_tab(-1);
    settle();
    EXPECT_FALSE(area()->property("toolbar_expanded").toBool());
    EXPECT_FALSE(area()->property("toolbar_popup_open").toBool());
    EXPECT_FALSE(active("toolbar_layer"));
}

// ---- the toolbar ----

struct ToolbarCase {
    const char* name;
    std::function<void(TabData&)> fill;
    // Set on the area and not on the tab. The same tab row is used with both values to show that
    // the Ctrl+Alt+Del slot needs the offer and a Windows client together.
    bool windows_client;
    // The slots expected to be active, out of the eight listed in the test. Those left out must be
    // inactive.
    std::set<std::string> present;
    // Compared only when the text slot is expected. Left as {} it is a null string, which equals
    // the empty text shown for a code without a sentence.
    QString security;
};

TEST_F(SessionView, ToolbarShowsTheControlsTheTabOffers) {
    const std::set<std::string> all = {
        "display_slot",      "quality_slot",      "keyboard_slot",     "curtain_slot",
        "control_view_slot", "ctrl_alt_del_slot", "security_dot_slot", "security_text_slot"};
    const std::vector<ToolbarCase> cases = {
        {"offers nothing", [](TabData&) {}, false, {}, {}},
        {"a Mac over VNC",
         [](TabData& t) {
             // The keyboard is the offer left out here, and its slot must stay away. Security code
             // 2 brings both the dot and its text.
             t.display_offered = t.quality_offered = t.curtain_offered = t.is_mac = true;
             t.security = 2;
         },
         false,
         {"display_slot", "quality_slot", "curtain_slot", "control_view_slot", "security_dot_slot",
          "security_text_slot"},
         QStringLiteral("VNC password: screen and clipboard not encrypted")},
        {"RDP on this client: no Ctrl+Alt+Del",
         [](TabData& t) { t.keyboard_offered = t.ctrl_alt_del_offered = true; },
         false,
         {"keyboard_slot"},
         {}},
        {"a Windows client may send Ctrl+Alt+Del",
         [](TabData& t) { t.keyboard_offered = t.ctrl_alt_del_offered = true; },
         true,
         {"keyboard_slot", "ctrl_alt_del_slot"},
         {}},
        {"an unknown security code shows the dot and no text",
         [](TabData& t) { t.security = 9; },
         false,
         {"security_dot_slot", "security_text_slot"},
         {}},
        {"a negative one too",
         [](TabData& t) { t.security = -1; },
         false,
         {"security_dot_slot", "security_text_slot"},
         {}},
    };
    show_tab(tab("studio.local"));
    // Pinned once, before the loop. The cases then replace row 0 in place with set_row(), so the
    // bar stays open and its row is laid out for the width check.
    pin_toolbar();
    for (const ToolbarCase& c : cases) {
        SCOPED_TRACE(c.name);
        TabData row = tab("studio.local");
        c.fill(row);
        tabs_.set_row(0, row);
        area()->setProperty("windows_client", c.windows_client);
        settle();
        for (const std::string& slot : all) {
            EXPECT_EQ(active(slot), c.present.count(slot) == 1) << slot;
        }
        if (c.present.count("security_text_slot") == 1) {
            EXPECT_EQ(text_of("security_text"), c.security);
        }
        // The row is its controls' widths, 6 px apart, 10 px in from each end.
        (void)window()->grabWindow();
        // Adds up what the positioner really places. For three controls of 30, 40 and 50 px the
        // bar is 20 + 120 + 6 * 2 = 152 px wide. An empty security text must be left out of the
        // count too, or one gap of 6 px too many would be expected.
        qreal sum = 0;
        int shown = 0;
        for (QQuickItem* child : item("row")->childItems()) {
            // The positioner leaves out what has no width (an empty text).
            if (!child->isVisible() || child->width() <= 0) continue;
            sum += child->width();
            ++shown;
        }
        EXPECT_NEAR(toolbar()->width(), 20 + sum + 6 * (shown - 1), 0.01);
        EXPECT_EQ(toolbar()->height(), 36);
    }
}

// Each card sits in its layer, and each answer reaches PromptAnswers with the
// active tab's index.
TEST_F(SessionView, EachCardsAnswersLeaveThroughTheWindow) {
    struct CardCase {
        int prompt;
        const char* card;
        // Called on the card by name, standing in for the button that would do it; the test covers
        // the path from the card to the recorder, not the clicks.
        const char* method;
        QVariantList arguments;
        const char* signal;
        // What the recorder must hold: the active tab's index, which is 1 here, followed by the
        // card's own arguments in their order.
        QVariantList expected;
    };
    const CardCase cases[] = {
        {2,
         "join_choice_prompt",
         "answer",
         {QStringLiteral("share_console")},
         "answer_join_choice",
         {1, QStringLiteral("share_console")}},
        {2, "join_choice_prompt", "cancel", {}, "cancel_join_choice", {1}},
        {3, "failure_prompt", "dismiss", {}, "dismiss_failure", {1}},
        {3, "failure_prompt", "reconnect", {}, "reconnect_failure", {1}},
        {5, "save_prompt", "save", {true}, "save_files", {1, true}},
        {5, "save_prompt", "cancel", {}, "cancel_save", {1}},
        {4, "certificate_prompt", "answer", {true}, "answer_certificate", {1, true}},
        {4, "certificate_prompt", "cancel", {}, "cancel_certificate", {1}},
        {1, "sign_in_prompt", "cancel", {}, "cancel_sign_in", {1}},
        {1,
         "sign_in_prompt",
         "sign_in",
         {2, QStringLiteral("ann"), QStringLiteral("pw"), true},
         "submit_sign_in",
         {1, 2, QStringLiteral("ann"), QStringLiteral("pw"), true}},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(std::string(c.card) + "." + c.method);
        TabData row = tab(QStringLiteral("studio.local"));
        row.prompt = c.prompt;
        if (c.prompt == 3) row.status = 13;
        // The card's tab is the second one, so an answer sent with index 0 would be noticed.
        show_tabs({tab("other"), row}, 1);
        QQuickItem* card = item(c.card);
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->isVisible());
        CallLog& recorder = globals().prompt_answers;
        // Cleared once the card is up and before it answers, so the recorder holds what this one
        // call caused.
        recorder.clear();
        // invokeMethod() matches the argument types with the method's signature, so the list has
        // to be turned back into typed arguments. The shape decides: none, the four of sign-in,
        // one bool, otherwise one string. A case with another shape, such as a single int, would
        // end in the string branch and fail its assertion; it needs a branch of its own.
        if (c.arguments.isEmpty()) {
            ASSERT_TRUE(QMetaObject::invokeMethod(card, c.method));
        } else if (c.arguments.size() == 4) {
            ASSERT_TRUE(QMetaObject::invokeMethod(
                card, c.method, Q_ARG(int, c.arguments[0].toInt()),
                Q_ARG(QString, c.arguments[1].toString()),
                Q_ARG(QString, c.arguments[2].toString()), Q_ARG(bool, c.arguments[3].toBool())));
        } else if (c.arguments.front().typeId() == QMetaType::Bool) {
            ASSERT_TRUE(QMetaObject::invokeMethod(card, c.method,
                                                  Q_ARG(bool, c.arguments.front().toBool())));
        } else {
            ASSERT_TRUE(QMetaObject::invokeMethod(card, c.method,
                                                  Q_ARG(QString, c.arguments.front().toString())));
        }
        settle();
        // One call with exactly these arguments: a second call of the same name would make the
        // vectors differ.
        EXPECT_EQ(recorder.calls_of(c.signal), std::vector<QVariantList>({c.expected}));
    }
}

TEST_F(SessionView, CtrlAltDelAsksForTheActiveTab) {
    TabData row = tab("pc.example.net");
    row.keyboard_offered = row.ctrl_alt_del_offered = row.controls_enabled = true;
    show_tabs({tab("other"), tab("pc.example.net")}, 1);
    pin_toolbar();
    // The plain tab is replaced by the one with the control only after the bar is pinned, so the
    // slot appears in a bar that is already open.
    tabs_.set_row(1, row);
    // Needed for the button to exist: without a Windows client the slot stays inactive even when
    // the tab offers Ctrl+Alt+Del.
    area()->setProperty("windows_client", true);
    settle();
    CallLog& recorder = globals().session_controls;
    recorder.clear();
    click(item("ctrl_alt_del"));
    EXPECT_EQ(recorder.calls_of("send_ctrl_alt_del"), std::vector<QVariantList>({{1}}));
}

TEST_F(SessionView, ToolbarControlsReflectTheTabAndOnlyAsk) {
    // The view reads this model through a pointer, and the model lives on the test's stack. The
    // last line of the test hands the fixture's own model back before this one is destroyed.
    QStringListModel names({QStringLiteral("Built-in"), QStringLiteral("LG UltraFine")});
    facade().state().set_displays(&names);
    TabData row = tab("studio.local");
    row.display_offered = row.quality_offered = row.keyboard_offered = true;
    row.curtain_offered = row.is_mac = true;
    row.controls_enabled = true;
    // The index counts "All" as 0, ahead of the model's rows: 1 is "Built-in" and 2 is "LG
    // UltraFine", although that is row 1 of the model.
    row.display_index = 2;
    row.quality_index = 3;
    row.keyboard_index = 1;
    row.curtain_on = false;
    row.view_only = true;
    show_tabs({tab("other"), row}, 1);
    pin_toolbar();

    QQuickItem* display = item("display");
    EXPECT_EQ(display->property("entries").toStringList(),
              QStringList({"All", "Built-in", "LG UltraFine"}));
    EXPECT_EQ(display->property("value_text").toString(), "LG UltraFine");
    EXPECT_EQ(item("quality")->property("value_text").toString(), "Highest");
    EXPECT_EQ(item("keyboard")->property("value_text").toString(), "Remote");
    EXPECT_FALSE(item("curtain")->property("checked").toBool());
    EXPECT_TRUE(item("view")->property("active").toBool());
    EXPECT_FALSE(item("control")->property("active").toBool());

    // Every command carries the active tab's index and changes nothing shown.
    CallLog& recorder = globals().session_controls;
    recorder.clear();
    click(item("curtain"));
    // View is already the active half, and its click is still sent: the controls do not filter out
    // a request for the state they show. That is why two set_view_only calls are expected, true
    // and then false.
    click(item("view"));
    click(item("control"));
    // The signal is raised directly, without opening the list. Index 0 is "All" and goes out
    // unchanged as the second argument.
    QMetaObject::invokeMethod(display, "selected", Q_ARG(int, 0));
    QMetaObject::invokeMethod(item("quality"), "selected", Q_ARG(int, 1));
    QMetaObject::invokeMethod(item("keyboard"), "selected", Q_ARG(int, 0));
    settle();
    EXPECT_EQ(recorder.calls_of("set_curtain"), std::vector<QVariantList>({{1, true}}));
    EXPECT_EQ(recorder.calls_of("set_view_only"),
              std::vector<QVariantList>({{1, true}, {1, false}}));
    EXPECT_EQ(recorder.calls_of("set_display"), std::vector<QVariantList>({{1, 0}}));
    EXPECT_EQ(recorder.calls_of("set_quality"), std::vector<QVariantList>({{1, 1}}));
    EXPECT_EQ(recorder.calls_of("set_keyboard"), std::vector<QVariantList>({{1, 0}}));
    // The recorder answers nothing, so the tab's row is as before and the controls must still show
    // it. A control that flipped by itself would disagree with the application whenever a request
    // was refused.
    EXPECT_FALSE(item("curtain")->property("checked").toBool());
    EXPECT_TRUE(item("view")->property("active").toBool());
    EXPECT_EQ(display->property("current_index").toInt(), 2);
    // The application's new row is what the controls show.
    row.curtain_on = true;
    row.view_only = false;
    tabs_.set_row(1, row);
    settle();
    EXPECT_TRUE(item("curtain")->property("checked").toBool());
    EXPECT_TRUE(item("control")->property("active").toBool());

    // Disabled session controls; Pin and Stats stay usable.
    row.controls_enabled = false;
    tabs_.set_row(1, row);
    settle();
    for (const char* name : {"display", "quality", "keyboard", "curtain", "control", "view"}) {
        EXPECT_FALSE(item(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(item("pin")->isEnabled());
    EXPECT_TRUE(item("stats")->isEnabled());
    // The recorder still holds the earlier curtain click, which would make the next check fail.
    recorder.clear();
    click(item("curtain"));
    EXPECT_TRUE(recorder.calls_of("set_curtain").empty());

    // An empty display list leaves "All" alone; an index past the entries
    // shows nothing.
    names.setStringList({});
    // With one entry left, index 5 lies past the end. The control must show an empty text and not
    // "All" or the last name it had.
    row.display_index = 5;
    tabs_.set_row(1, row);
    settle();
    EXPECT_EQ(display->property("entries").toStringList(), QStringList({"All"}));
    EXPECT_EQ(display->property("value_text").toString(), QString());

    // The Stats toggle is the area's own: it flips at once and outlives tab switches.
    click(item("stats"));
    EXPECT_TRUE(area()->property("show_stats").toBool());
    // Tab 0 is another tab, and not a live one. The button stays checked although no panel can
    // show there, since the switch belongs to the area.
    facade().state().set_current_tab(0);
    settle();
    EXPECT_TRUE(item("stats")->property("checked").toBool());
    facade().state().set_displays(&displays_);
}

TEST_F(SessionView, ToolbarExpandsOnHoverLingersAndCollapses) {
    // Created before the tab is shown, so that the very first report of the new bar is counted.
    CallSpy toolbar_rects(globals().area_reports, "toolbar_changed");
    show_tab(tab("studio.local"));
    // A new bar is a centred 160 x 14 handle and says so once.
    const qreal w = area()->width();
    // This is fatal because the next line reads report 0. Its arguments are x, y, width and
    // height; in an area 1000 px wide the handle would start at (1000 - 160) / 2 = 420.
    ASSERT_EQ(toolbar_rects.count(), 1);
    EXPECT_EQ(toolbar_rects.at(0), QVariantList({(w - 160) / 2, 0.0, 160.0, 14.0}));
    EXPECT_TRUE(active("chevron"));
    EXPECT_FALSE(item("row")->isVisible());

    // The bar hands out its timer so that the test can raise its signal instead of waiting for the
    // 2.5 seconds to pass.
    QObject* timer = toolbar()->property("hide_timer").value<QObject*>();
    ASSERT_NE(timer, nullptr);
    hover(window(), toolbar());
    settle();
    EXPECT_TRUE(toolbar()->property("expanded").toBool());
    EXPECT_EQ(toolbar()->height(), 36);
    EXPECT_FALSE(active("chevron"));
    EXPECT_TRUE(area()->property("toolbar_expanded").toBool());
    EXPECT_GT(toolbar_rects.count(), 1);
    EXPECT_EQ(toolbar_rects.last().at(3).toDouble(), 36);

    // Leaving keeps it expanded while the timer runs, without collapsing for
    // an instant; coming back stops it.
    QSignalSpy flips(toolbar(), SIGNAL(expandedChanged()));
    hover(window(), QPoint(400, 500));
    settle();
    EXPECT_TRUE(toolbar()->property("expanded").toBool());
    EXPECT_TRUE(timer->property("running").toBool());
    EXPECT_EQ(timer->property("interval").toInt(), 2500);
    hover(window(), toolbar());
    settle();
    EXPECT_FALSE(timer->property("running").toBool());
    EXPECT_EQ(flips.count(), 0);
    hover(window(), QPoint(400, 500));
    settle();
    // Runs the timer's handler at once. Raising the signal by hand does not stop the timer, so the
    // later check that it no longer runs tests the bar itself.
    QMetaObject::invokeMethod(timer, "triggered");
    settle();
    // These four are the reasons for the bar to stay expanded. They are checked one by one ahead
    // of the result, so a failure tells which of them was still holding it open.
    EXPECT_FALSE(toolbar()->property("hovered").toBool());
    EXPECT_FALSE(toolbar()->property("lingering").toBool());
    EXPECT_FALSE(toolbar()->property("pinned").toBool());
    EXPECT_FALSE(toolbar()->property("popup_open").toBool());
    EXPECT_FALSE(toolbar()->property("expanded").toBool());
    EXPECT_FALSE(timer->property("running").toBool());
    EXPECT_EQ(toolbar()->height(), 14);
    EXPECT_FALSE(area()->property("toolbar_expanded").toBool());

    // Pinned, it stays whatever the pointer does.
    pin_toolbar();
    hover(window(), QPoint(400, 500));
    settle();
    QMetaObject::invokeMethod(timer, "triggered");
    settle();
    EXPECT_TRUE(toolbar()->property("expanded").toBool());

    // An open list keeps it expanded too.
    click(item("pin"));
    ASSERT_FALSE(toolbar()->property("pinned").toBool());
    hover(window(), QPoint(400, 500));
    // Stands in for an open quality list. The timer fires while it is open, which uses up the
    // lingering; the open list alone then holds the bar, and both the area and the application's
    // state are told.
    toolbar()->setProperty("quality_open", true);
    QMetaObject::invokeMethod(timer, "triggered");
    settle();
    EXPECT_TRUE(toolbar()->property("expanded").toBool());
    EXPECT_TRUE(area()->property("toolbar_popup_open").toBool());
    EXPECT_TRUE(facade().state().popup_open());
    // With the pointer away, no pin and the lingering already over, closing the list must collapse
    // the bar at once, without another run of the timer.
    toolbar()->setProperty("quality_open", false);
    settle();
    EXPECT_FALSE(toolbar()->property("expanded").toBool());
}

TEST_F(SessionView, ToolbarDragsSidewaysWithinTheArea) {
    show_tab(tab("studio.local"));
    pin_toolbar();
    // The title is the part the bar is dragged by; a press on a control would operate that
    // control.
    QQuickItem* title = item("title");
    const QPoint start = centre_of(title);
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(window(), start + QPoint(-100, 0));
    settle();
    const qreal w = area()->width();
    // The position is a fraction of the area's width and marks the bar's centre. In an area 1000
    // px wide it goes from 0.5 to 0.4 when dragged 100 px to the left. The tolerance leaves room
    // for whole mouse pixels.
    EXPECT_NEAR(area()->property("toolbar_position").toDouble() * w, w / 2 - 100, 1.5);
    // Far past the left edge: flush against it.
    for (int x = start.x() - 100; x > 0; x -= 60) QTest::mouseMove(window(), QPoint(x, start.y()));
    QTest::mouseMove(window(), QPoint(0, start.y()));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, QPoint(0, start.y()));
    settle();
    EXPECT_GE(area()->property("toolbar_position").toDouble(), 0);
    EXPECT_EQ(toolbar()->x(), 0);
    // The position belongs to the area: a new tab keeps it.
    show_tabs({tab("a"), tab("b")}, 1);
    EXPECT_EQ(toolbar()->x(), 0);
}

// ---- the transfer card ----

TEST_F(SessionView, TransferCardThroughARunOfTransfers) {
    CallSpy rects(globals().area_reports, "transfers_rect");
    CallSpy closed(globals().area_reports, "transfers_closed");
    show_tabs({tab("a"), tab("b")}, 1);
    // Read once for the whole test, which works because neither the window nor the sidebar changes
    // while it runs.
    const qreal w = area()->width();
    const qreal h = area()->height();

    // The first transfer, finished: name and state only.
    transfers_.set_rows({transfer(7, "report.pdf", false, 1, "Done, as report.pdf")});
    settle();
    (void)window()->grabWindow();
    QQuickItem* card = item("transfer_card");
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(rects.count(), 1);
    const qreal h1 = card->height();
    // The card is 320 px wide and keeps 16 px from the right and bottom edges, so it starts at w -
    // 336: at 664 in an area 1000 px wide. The height is taken from the card, because it depends
    // on the font.
    EXPECT_EQ(rects.at(0), QVariantList({w - 336, h - h1 - 16, 320.0, h1}));
    EXPECT_FALSE(active("cancel_slot"));
    EXPECT_FALSE(item("bar_slot")->isVisible());

    // Running: the cross and the bar come, the card grows and says so.
    transfers_.set_rows({transfer(7, "report.pdf", true, 0.5f)});
    settle();
    (void)window()->grabWindow();
    EXPECT_GE(card->height(), h1 + 6);
    EXPECT_EQ(rects.last().at(3).toDouble(), card->height());
    // The bottom edge stays 16 px above the area's, so a card that grows has to move up by the
    // same amount and report both values.
    EXPECT_EQ(rects.last().at(1).toDouble(), h - card->height() - 16);
    // The track is 304 px wide, the card's 320 less 8 px at each side, and half of it is 152.
    EXPECT_EQ(item("transfer_row_0")->findChild<QQuickItem*>("fill")->width(), 152);

    // Progress outside 0..1 stays inside the track; cancel sends the row's id.
    transfers_.set_rows(
        {transfer(7, "a", true, -0.5f), transfer(9, "b", true, 1.7f), transfer(12, "c", true, 0)});
    settle();
    (void)window()->grabWindow();
    // Finds a row by its place in the list, which is not its transfer id.
    auto row = [&](int i) { return item(QStringLiteral("transfer_row_%1").arg(i)); };
    auto fill_of = [&](int i) { return row(i)->findChild<QQuickItem*>("fill")->width(); };
    // -0.5 is held at 0 and 1.7 at the full 304 px; unclamped it would be about 517 px and run out
    // of the card.
    EXPECT_EQ(fill_of(0), 0);
    EXPECT_EQ(fill_of(1), 304);
    EXPECT_EQ(fill_of(2), 0);
    QQuickItem* cancel = row(2)->findChild<QQuickItem*>("cancel_touch");
    ASSERT_NE(cancel, nullptr);
    CallLog& recorder = globals().session_controls;
    recorder.clear();
    click(cancel);
    // The tab's index and then the transfer's id. The row is third in the list, so a view that
    // sent the position would give 2 here and not 12.
    EXPECT_EQ(recorder.calls_of("cancel_transfer"), std::vector<QVariantList>({{1, 12}}));

    // Dragging the header moves the card and stops at the area's edge.
    QQuickItem* header = item("header");
    const QPoint grip = scene_point(header, QPointF(100, 14));
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, grip);
    QTest::mouseMove(window(), grip + QPoint(-50, -40));
    settle();
    EXPECT_TRUE(area()->property("transfers_moved").toBool());
    // The drag starts from the resting place at w - 336, and the 50 px to the left are added to
    // that. From now on the card counts as moved and no longer takes its place from the margins.
    EXPECT_EQ(card->x(), w - 336 - 50);
    for (int x = grip.x(); x < window()->width(); x += 60) {
        QTest::mouseMove(window(), QPoint(x, grip.y() - 40));
    }
    QTest::mouseMove(window(), QPoint(window()->width() - 1, grip.y() - 40));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier,
                        QPoint(window()->width() - 1, grip.y() - 40));
    settle();
    // A dragged card may touch the edge: the limit is w - 320, without the 16 px margin of the
    // resting place.
    EXPECT_EQ(card->x(), w - 320);
    const QPointF placed(card->x(), card->y());
    EXPECT_EQ(rects.last().at(0).toDouble(), placed.x());

    // Closed, it stays closed while another tab's transfers (ids it has not
    // seen here) are listed: only the application opens it again.
    click(item("close"));
    EXPECT_TRUE(area()->property("transfers_hidden").toBool());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(active("transfers_layer"));
    facade().state().set_current_tab(0);
    transfers_.set_rows({transfer(31, "other.iso", true, 0.1f)});
    settle();
    EXPECT_FALSE(active("transfers_layer"));
    facade().state().set_current_tab(1);
    // Back on the tab where it was closed, with one id seen before and one new. Neither a known
    // nor a new transfer may open the card again.
    transfers_.set_rows({transfer(7, "a", true, 0.2f), transfer(40, "new.txt", true, 0)});
    settle();
    EXPECT_FALSE(active("transfers_layer"));
    facade().state().set_transfers_hidden(false);
    settle();
    // Looked up again because the layer was switched off in between, and the item the old pointer
    // named went with it.
    card = item("transfer_card");
    ASSERT_NE(card, nullptr);
    // It comes back where the user left it.
    EXPECT_EQ(QPointF(card->x(), card->y()).x(), placed.x());

    // The last row gone, the card goes.
    transfers_.set_rows({});
    settle();
    EXPECT_FALSE(active("transfers_layer"));
}

TEST_F(SessionView, AnUnmovedCardInANarrowAreaStartsPartlyOutside) {
    facade().state().set_sidebar_visible(true);
    window()->resize(720, 420);
    show_tab(tab("a"));
    const qreal w = area()->width();
    // Makes sure the window and the sidebar really leave a narrow area before the width is forced
    // below the card's own.
    ASSERT_LT(w, 500);
    area()->setProperty("width", 300);  // narrower than the card and its margin
    transfers_.set_rows({transfer(1, QString(200, QChar('x')), true, 0.3f)});
    settle();
    QQuickItem* card = item("transfer_card");
    ASSERT_NE(card, nullptr);
    // The resting place is not limited to the area: 300 - 336 puts the card 36 px past the left
    // edge.
    EXPECT_EQ(card->x(), 300 - 336);
    // A long name is cut within the row, the cross keeps its place.
    (void)window()->grabWindow();
    QQuickItem* name = item("name");
    EXPECT_TRUE(name->property("truncated").toBool());
    QQuickItem* cross = item("cancel");
    // The row starts 8 px into the card and is 304 px wide; the cross takes the last 16 px, so it
    // begins at 296 however long the name is.
    EXPECT_EQ(cross->mapToItem(card, QPointF(0, 0)).x(), 8 + 304 - 16);
    area()->setProperty("transfers_moved", true);
    area()->setProperty("transfers_x", 50);
    settle();
    // A moved card is limited, unlike one at rest. The room for x is 300 - 320 = -20, less than
    // nothing, so the lower bound decides: the card goes to 0 and not to -20 or to the requested
    // 50.
    EXPECT_EQ(card->x(), 0);
}

// ---- the statistics panel ----

TEST_F(SessionView, StatisticsRatesAndRows) {
    show_tab(live_tab());
    area()->setProperty("show_stats", true);
    StatsData stats;
    stats.mode = 2;
    stats.width = 1920;
    stats.height = 1080;
    facade().state().set_stats(stats);
    settle();
    QQuickItem* panel = item("stats_panel");
    ASSERT_NE(panel, nullptr);
    // Calls the panel's own function. Methods written in QML take and return QVariant, so both the
    // argument and the result have to be declared as such for the call to be found.
    auto rate = [&](int kbps) {
        QVariant out;
        QMetaObject::invokeMethod(panel, "rate", Q_RETURN_ARG(QVariant, out),
                                  Q_ARG(QVariant, kbps));
        return out.toString();
    };
    // Below 1000 the number is printed as it is, negative ones included. From 1000 on it is
    // divided by 1000 and rounded to one decimal, halves upwards, and a zero decimal is dropped:
    // 1049 gives 1, 1050 gives 1.1, 1950 gives 2 and 9950 gives 10. The last value is the largest
    // int and must not overflow.
    const std::vector<std::pair<int, const char*>> rates = {{0, "0 kbit/s"},
                                                            {999, "999 kbit/s"},
                                                            {1000, "1 Mbit/s"},
                                                            {1049, "1 Mbit/s"},
                                                            {1050, "1.1 Mbit/s"},
                                                            {1250, "1.3 Mbit/s"},
                                                            {1950, "2 Mbit/s"},
                                                            {12345, "12.3 Mbit/s"},
                                                            {9950, "10 Mbit/s"},
                                                            {-5, "-5 kbit/s"},
                                                            {2147483647, "2147483.6 Mbit/s"}};
    for (const auto& [kbps, text] : rates) EXPECT_EQ(rate(kbps), QString::fromUtf8(text)) << kbps;

    // Collects the rows as "label=value" until the first number that is missing, so the rows must
    // be numbered from 0 without gaps. The grab makes the panel lay its rows out first.
    auto rows = [&] {
        (void)window()->grabWindow();
        std::vector<std::string> out;
        for (int i = 0;; ++i) {
            QQuickItem* r = item(QStringLiteral("stat_row_%1").arg(i));
            if (r == nullptr) break;
            out.push_back(r->property("label").toString().toStdString() + "=" +
                          r->property("value").toString().toStdString());
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(StatsData&)> fill;
        bool windows_client;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"VNC, nothing counted",
         [](StatsData& s) {
             // The encodings are left empty and must show as a dash, not as a missing row. 1500
             // kbit/s passes through the same rate text as above and becomes 1.5 Mbit/s.
             s.mode = 2;
             s.received_kbps = 1500;
             s.sent_kbps = 12;
             s.decode_ms = 7;
         },
         false,
         {"Picture=1920×1080", "Encodings=—", "Received=1.5 Mbit/s", "Sent=12 kbit/s",
          "Decode time=7 ms/s"}},
        {"RDP with audio",
         [](StatsData& s) {
             // Mode 3 names the row "Codecs" where mode 2 says "Encodings", has an audio row and
             // shows no decode time.
             s.mode = 3;
             s.encodings = "Planar 80%, Bitmap 20%";
             s.audio = true;
             s.audio_hz = 48000;
             s.audio_channels = 2;
         },
         false,
         {"Picture=1920×1080", "Codecs=Planar 80%, Bitmap 20%", "Audio=PCM, 48000 Hz, 2 ch",
          "Received=0 kbit/s", "Sent=0 kbit/s"}},
        {"RDP without audio",
         [](StatsData& s) { s.mode = 3; },
         false,
         {"Picture=1920×1080", "Codecs=—", "Audio=—", "Received=0 kbit/s", "Sent=0 kbit/s"}},
        {"media, HEVC, no audio",
         [](StatsData& s) {
             // The codec name comes from the h264 flag, which is false here, and the decoder's
             // name from the area's windows_client. Without audio there is a dash and no audio
             // bitrate, which gives eight rows.
             s.mode = 1;
             s.tiles = 4;
             s.fps = 60;
             s.video_kbps = 25000;
         },
         false,
         {"Picture=1920×1080", "Tiles=4", "Frame rate=60 fps", "Video=HEVC 4:4:4, VideoToolbox",
          "Video bitrate=25 Mbit/s", "Audio=—", "Keyframe requests=0", "Incomplete units=0"}},
        {"media, H.264 with audio on a Windows client",
         [](StatsData& s) {
             // Audio adds its bitrate as a ninth row, between the audio row and the two counters
             // at the end.
             s.mode = 1;
             s.h264 = true;
             s.audio = true;
             s.audio_kbps = 96;
         },
         true,
         {"Picture=1920×1080", "Tiles=0", "Frame rate=0 fps", "Video=H.264, D3D12 Video",
          "Video bitrate=0 kbit/s", "Audio=AAC-ELD", "Audio bitrate=96 kbit/s",
          "Keyframe requests=0", "Incomplete units=0"}},
        {"an unknown mode",
         [](StatsData& s) {
             // A mode the panel has no rows for still shows the panel with the picture's size,
             // zeros included. Mode 0 is different: it loads no panel, as the layer table shows.
             s.mode = 4;
             s.width = 0;
             s.height = 0;
         },
         false,
         {"Picture=0×0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled from fresh defaults each time, so that a field set by one case is not left over
        // in the next.
        StatsData s;
        s.width = 1920;
        s.height = 1080;
        c.fill(s);
        facade().state().set_stats(s);
        area()->setProperty("windows_client", c.windows_client);
        settle();
        EXPECT_EQ(rows(), c.expected);
    }

    // Short rows: 250 wide, 12 px inside the picture's bottom-right corner.
    StatsData s;
    s.mode = 2;
    s.width = 1920;
    s.height = 1080;
    facade().state().set_stats(s);
    settle();
    (void)window()->grabWindow();
    panel = item("stats_panel");
    EXPECT_EQ(panel->width(), 250);
    // The right edge is 12 px inside the picture's, at 840 - 12 = 828, so 250 px of width put the
    // left edge at 578. The bottom edge lies at 520 - 12 = 508.
    EXPECT_NEAR(panel->x(), 40 + 800 - 250 - 12, 0.01);
    EXPECT_NEAR(panel->y() + panel->height(), 20 + 500 - 12, 0.01);
    // Five rows, 3 px apart, 10 px padding.
    qreal rows_height = 0;
    for (int i = 0; i < 5; ++i) {
        rows_height += item(QStringLiteral("stat_row_%1").arg(i))->height();
    }
    // Five rows have four gaps, so the height is the rows' sum plus 20 px of padding and 12 px of
    // gaps.
    EXPECT_NEAR(panel->height(), 20 + rows_height + 3 * 4, 0.01);
    // A long encodings text widens it to the left; the right edge stays.
    s.encodings = QStringLiteral("ZRLE 40%, Tight 30%, Hextile 20%, CopyRect 6%, Raw 4%");
    facade().state().set_stats(s);
    settle();
    (void)window()->grabWindow();
    EXPECT_GT(panel->width(), 250);
    EXPECT_NEAR(panel->x() + panel->width(), 40 + 800 - 12, 0.01);
    // A picture past the area's corner anchors the panel to the area's.
    TabData big = live_tab();
    // The picture now ends at 5040 x 4020, far outside the area. The panel follows whichever
    // corner comes first, the picture's or the area's, and so stays in sight.
    big.picture_width = 5000;
    big.picture_height = 4000;
    tabs_.set_row(0, big);
    settle();
    EXPECT_NEAR(panel->x() + panel->width(), area()->width() - 12, 0.01);
    EXPECT_NEAR(panel->y() + panel->height(), area()->height() - 12, 0.01);
}

// ---- pictures for a person ----

TEST_F(SessionView, ScreenshotsInBothSchemesAndLanguages) {
    // Writes four screenshots sets, one for each language and scheme. The images are not compared
    // with anything; apart from the assertions on the way, judging them is left to the reader.
    for (i18n::Language language : {i18n::Language::English, i18n::Language::Russian}) {
        for (bool dark : {false, true}) {
            make(language);
            globals().theme.set_reduced_motion(true);
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            facade().state().set_windows_client(true);
            facade().state().set_window_active(true);
            facade().state().set_sidebar_visible(true);
            const QString suffix = QStringLiteral("%1-%2").arg(
                language == i18n::Language::English ? "en" : "ru", dark ? "dark" : "light");
            // An assertion that fails in here leaves the lambda and not the test, so the remaining
            // pictures are still attempted.
            auto save = [&](const QString& name) {
                const QImage image = window()->grabWindow();
                ASSERT_FALSE(image.isNull());
                // The macro has to be a string literal supplied by the build, because
                // QStringLiteral needs one at compile time. File names end in language and scheme,
                // such as session-live-en-dark.png, and a later run replaces the earlier images.
                const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
                QDir().mkpath(dir);
                ASSERT_TRUE(image.save(dir + "/" + name + "-" + suffix + ".png"));
            };

            // Connecting: the status line and the bar's handle.
            TabData connecting = tab(QStringLiteral("studio.local"), 3);
            connecting.status_host = QStringLiteral("studio.local");
            // The second tab is there from the start, so that the live picture below needs only
            // its row filled and the index moved to 1.
            show_tabs({connecting, live_tab(QStringLiteral("build-server:5901"))}, 0);
            save(QStringLiteral("session-connecting"));
            // Waiting to reconnect, with the reason of the drop.
            TabData reconnecting = connecting;
            reconnecting.status = 10;
            reconnecting.retry_seconds = 2;
            reconnecting.attempt = 3;
            reconnecting.attempts = 8;
            reconnecting.reason_code = 8;
            tabs_.set_row(0, reconnecting);
            settle();
            save(QStringLiteral("session-reconnecting"));

            // Live, with the toolbar pinned open, statistics and transfers.
            TabData row = live_tab(QStringLiteral("build-server:5901"));
            row.display_offered = row.quality_offered = row.curtain_offered = row.is_mac = true;
            row.controls_enabled = true;
            row.quality_index = 2;
            row.security = 2;
            tabs_.set_row(1, row);
            facade().state().set_current_tab(1);
            StatsData stats;
            stats.mode = 2;
            stats.width = 2560;
            stats.height = 1600;
            stats.encodings = QStringLiteral("ZRLE 92%, CopyRect 8%");
            stats.received_kbps = 4210;
            stats.sent_kbps = 14;
            stats.decode_ms = 21;
            facade().state().set_stats(stats);
            transfers_.set_rows(
                {transfer(3, "holiday-photos.zip", true, 0.42f, "Sending 42 MB of 100 MB"),
                 transfer(4, "notes.txt", false, 1, "Done, as notes.txt")});
            facade().state().set_transfers_hidden(false);
            settle();
            // Room for the whole bar in Russian too.
            facade().state().set_sidebar_visible(false);
            settle();
            pin_toolbar();
            // The button toggles, so this relies on the statistics being off beforehand; the next
            // line stops the test if the click switched them off instead.
            click(item("stats"));
            ASSERT_TRUE(area()->property("show_stats").toBool());
            settle();
            save(QStringLiteral("session-live"));
            // Transfers and statistics are put away again, so that the next round's connecting
            // picture starts without them.
            transfers_.set_rows({});
            area()->setProperty("show_stats", false);
        }
    }
}

}  // namespace
