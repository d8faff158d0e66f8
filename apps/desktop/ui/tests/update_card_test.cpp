// The update card and its host in the real window: which lines and buttons
// each phase shows, the card's layout and geometry, the callbacks its
// clicks raise, and pictures of every phase in both schemes
// (screenshots/update-<phase>-<scheme>.png).
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>

#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;
using codes::UpdatePhase;
using codes::UpdateStage;

namespace {

// Listed in the order the card stacks them, because shown() reports in this order and the layout
// test walks down it. A line added to the card goes unnoticed by shown() until its loader's name
// is added here.
const char* const kItems[] = {"update_version_line", "update_notes",      "update_session_warning",
                              "update_progress",     "update_percentage", "update_error",
                              "update_buttons"};

class UpdateCardTest : public WindowFixture {
  protected:
    // Fills in the texts before the phase and visibility, then settles so that bindings have run
    // when a test looks. Notes and progress go back to their defaults on each call unless given,
    // with -1 for a progress not known yet. Stage and error are not touched, so a test sets those
    // itself.
    void show(UpdatePhase phase, const QString& notes = {}, int progress = -1) {
        Updates& u = globals().updates;
        u.set_current_version(QStringLiteral("1.0.107"));
        u.set_version(QStringLiteral("1.0.108"));
        u.set_notes(notes);
        u.set_progress(progress);
        u.set_phase(phase);
        u.set_visible(true);
        settle();
    }

    // The items that exist (their loaders active), top to bottom.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const char* name : kItems) {
            auto* loader = find(QString::fromLatin1(name));
            // A loader can be in the tree without having made its item, so being found is not
            // enough; it must be active too.
            if (loader != nullptr && loader->property("active").toBool()) out.emplace_back(name);
        }
        return out;
    }

    // Reads the text through the loader's item. A missing loader and an item not made both give an
    // empty string, so use shown() to tell an absent line from an empty one.
    QString text_of(const char* name) {
        QQuickItem* loader = find(QString::fromLatin1(name));
        if (loader == nullptr) return {};
        auto* item = loader->property("item").value<QQuickItem*>();
        return item != nullptr ? item->property("text").toString() : QString();
    }

    QQuickItem* frame() { return find("update_card_frame"); }
    // Only the corner is mapped and the size is the item's own, so the result holds for items that
    // are neither scaled nor rotated.
    QRectF scene_rect(QQuickItem* item) {
        return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
    }
};

TEST_F(UpdateCardTest, EachPhaseShowsItsLinesAndButtons) {
    struct Case {
        UpdatePhase phase;
        const char* title;
        std::vector<std::string> items;
        const char* first_button;  // "" when there is no button row
        bool install_button;
    };
    // One row per phase: the title, the lines in stack order, the label of the closing button and
    // whether there is an install button. Downloading and Installing have no button row, so their
    // cards offer nothing to click.
    const Case cases[] = {
        {UpdatePhase::Idle, "", {"update_buttons"}, "Close", false},
        {UpdatePhase::Checking, "Checking for updates…", {"update_buttons"}, "Close", false},
        {UpdatePhase::UpToDate,
         "Vellicast is up to date",
         {"update_version_line", "update_buttons"},
         "Close",
         false},
        {UpdatePhase::Available,
         "Vellicast 1.0.108 is available",
         {"update_version_line", "update_notes", "update_buttons"},
         "Later",
         true},
        {UpdatePhase::Downloading,
         "Downloading Vellicast 1.0.108…",
         {"update_progress"},
         "",
         false},
        {UpdatePhase::Installing, "Installing Vellicast 1.0.108…", {}, "", false},
        {UpdatePhase::Failed,
         "The check for updates failed",
         {"update_error", "update_buttons"},
         "Close",
         false},
    };
    for (const Case& c : cases) {
        // Notes are given in every phase although only Available lists them, which proves that the
        // other phases keep them hidden.
        show(c.phase, QStringLiteral("Sharper pictures."));
        const int phase = static_cast<int>(c.phase);
        EXPECT_EQ(find("update_title")->property("text").toString(), QString::fromUtf8(c.title))
            << phase;
        EXPECT_EQ(shown(), c.items) << phase;
        auto* first = find("update_close_button");
        // Without a button row the button itself must not exist, which is stricter than being
        // invisible.
        if (*c.first_button == '\0') {
            EXPECT_EQ(first, nullptr) << phase;
        } else {
            // Stops the test here, as the next check reads a property through this pointer.
            ASSERT_NE(first, nullptr) << phase;
            EXPECT_EQ(first->property("text").toString(), QString::fromLatin1(c.first_button))
                << phase;
        }
        EXPECT_EQ(find("update_install_button") != nullptr, c.install_button) << phase;
    }
    // The loop ended on Failed with no error set; its row already proved the error line is there,
    // so an empty text here means an empty line and not a missing one.
    EXPECT_EQ(text_of("update_error"), QString());  // present even when empty

    // The version line names the installed version, 1.0.107, and not the 1.0.108 that show() sets
    // as the new one.
    show(UpdatePhase::UpToDate);
    EXPECT_EQ(text_of("update_version_line"), "This is version 1.0.107.");
}

TEST_F(UpdateCardTest, TheFailedCardIsTitledByItsStageAndShowsTheTextVerbatim) {
    // Stage 9 is no named stage; it takes the same title as a failed check, so the card is never
    // left untitled.
    const std::pair<UpdateStage, const char*> stages[] = {
        {UpdateStage::Check, "The check for updates failed"},
        {UpdateStage::Download, "The update could not be downloaded"},
        {UpdateStage::Install, "The update could not be installed"},
        {static_cast<UpdateStage>(9), "The check for updates failed"},
    };
    for (const auto& [stage, title] : stages) {
        globals().updates.set_stage(stage);
        // The tags must still be in the text afterwards, neither stripped nor escaped.
        globals().updates.set_error(QStringLiteral("<b>The signature verification failed</b>"));
        show(UpdatePhase::Failed);
        EXPECT_EQ(find("update_title")->property("text").toString(), QString::fromLatin1(title));
        EXPECT_EQ(text_of("update_error"), "<b>The signature verification failed</b>");
    }
}

TEST_F(UpdateCardTest, TheStackKeepsTenPixelsBetweenShownItemsAndSizesTheCard) {
    // No notes, no session: title, version line, buttons.
    show(UpdatePhase::Available);
    std::vector<std::string> items = shown();
    EXPECT_EQ(items, (std::vector<std::string>{"update_version_line", "update_buttons"}));
    // Checks the whole stack for the given items: the title sits 18 from the card's top and left,
    // each item starts 10 below the one before it, and the last ends 18 above the card's bottom.
    // Passing also means that hidden items take up neither height nor a gap.
    const auto check_stack = [&](const std::vector<std::string>& expected) {
        // A frame lays the stack out (its layout polishes before it renders).
        for (int i = 0; i < 3; ++i) {
            (void)window()->grabWindow();
            settle();
        }
        EXPECT_EQ(shown(), expected);
        QQuickItem* card = frame();
        const QRectF c = scene_rect(card);
        QQuickItem* title = find("update_title");
        // Carries the lower edge of the last item seen; it starts at the title and moves down with
        // each step of the loop.
        double bottom = scene_rect(title).bottom();
        EXPECT_DOUBLE_EQ(scene_rect(title).top() - c.top(), 18);
        EXPECT_DOUBLE_EQ(scene_rect(title).left() - c.left(), 18);
        for (const auto& name : expected) {
            const QRectF r = scene_rect(find(QString::fromStdString(name)));
            EXPECT_DOUBLE_EQ(r.top() - bottom, 10) << name;
            // The 36 is the margin of 18 on each side, so every item fills the card's inner width.
            EXPECT_DOUBLE_EQ(r.width(), c.width() - 36) << name;
            bottom = r.bottom();
        }
        EXPECT_DOUBLE_EQ(c.bottom() - bottom, 18);
    };
    check_stack({"update_version_line", "update_buttons"});

    // With notes and an open session, in this order.
    globals().updates.set_notes(
        QStringLiteral("Sharper pictures and a much longer line of release notes that "
                       "wraps over more than one line of the card."));
    // One open tab is enough to bring up the warning about sessions.
    open_tabs(1);
    check_stack(
        {"update_version_line", "update_notes", "update_session_warning", "update_buttons"});
    EXPECT_EQ(text_of("update_session_warning"), "Updating closes the open sessions.");

    // Closing the last tab drops the warning at once; the card shrinks and
    // stays centred.
    const double tall = frame()->height();
    open_tabs(0);
    check_stack({"update_version_line", "update_notes", "update_buttons"});
    EXPECT_LT(frame()->height(), tall);
    // The top edge is worked out again from the new height, so the card must move as it shrinks.
    EXPECT_DOUBLE_EQ(frame()->y(), (window()->height() - frame()->height()) / 2);

    // Downloading: the bar, and the percentage once one is known.
    globals().updates.set_phase(UpdatePhase::Downloading);
    settle();
    // The notes are still set at this point, yet only the bar is listed: the phase decides which
    // lines appear, not just whether they have text.
    check_stack({"update_progress"});
    EXPECT_DOUBLE_EQ(find("update_progress")->height(), 4);
    // Zero counts as a known progress, so the percentage line appears; only -1 leaves it out.
    globals().updates.set_progress(0);
    settle();
    check_stack({"update_progress", "update_percentage"});
}

TEST_F(UpdateCardTest, TheBarFillsWithTheProgress) {
    show(UpdatePhase::Downloading);
    // Each row holds the progress, the share of the track that is filled and the percentage text.
    // 42 fills 0.42 of the track and reads "42 %", while -1 leaves the bar empty and has no text.
    const std::tuple<int, double, const char*> cases[] = {
        {-1, 0.0, nullptr}, {0, 0.0, "0 %"}, {42, 0.42, "42 %"}, {100, 1.0, "100 %"}};
    for (const auto& [progress, share, line] : cases) {
        globals().updates.set_progress(progress);
        settle();
        QQuickItem* track = find("update_progress_track");
        QQuickItem* fill = find("update_progress_fill");
        ASSERT_TRUE(track && fill);
        // Compared with a tolerance because a share such as 0.42 times the width is not exact in
        // floating point.
        EXPECT_NEAR(fill->width(), track->width() * share, 1e-9) << progress;
        if (line == nullptr) {
            EXPECT_EQ(shown(), std::vector<std::string>{"update_progress"});
        } else {
            EXPECT_EQ(text_of("update_percentage"), QString::fromLatin1(line));
        }
    }
}

TEST_F(UpdateCardTest, TheCardIsCentredAndAtMost440Wide) {
    show(UpdatePhase::Checking);
    // Lifted so that the window can take the narrow widths below, which a minimum size could
    // otherwise prevent.
    window()->setMinimumSize(QSize(0, 0));
    // Window width, card width and left edge. At 1280 the card keeps 440 and starts at (1280 -
    // 440) / 2 = 420. At 480 it still fits with 20 on each side; at 460 those margins stay and the
    // card narrows to 420.
    const std::tuple<int, double, double> cases[] = {
        {1280, 440, 420}, {720, 440, 140}, {480, 440, 20}, {460, 420, 20}};
    for (const auto& [width, card_width, x] : cases) {
        window()->resize(width, 800);
        settle();
        EXPECT_DOUBLE_EQ(frame()->width(), card_width) << width;
        EXPECT_DOUBLE_EQ(frame()->x(), x) << width;
        EXPECT_DOUBLE_EQ(frame()->y(), (800 - frame()->height()) / 2) << width;
    }
}

TEST_F(UpdateCardTest, ClicksRaiseTheCallbacks) {
    // Both spies count from here on, so calls made earlier do not matter.
    CallSpy close(globals().update_actions, "close");
    CallSpy install(globals().update_actions, "install");
    show(UpdatePhase::Available);

    // On the card, away from the buttons: nothing.
    const QRectF card = scene_rect(frame());
    // 8 below the card's top is still inside its upper margin of 18, so the click meets the card
    // itself and no line or button. It must not fall through to the backdrop, which would raise
    // close.
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(card.left()) + 30, int(card.top()) + 8));
    settle();
    EXPECT_EQ(close.count(), 0);
    click(find("update_install_button"));
    EXPECT_EQ(install.count(), 1);
    click(find("update_close_button"));  // "Later"
    EXPECT_EQ(close.count(), 1);
    // The backdrop outside the card.
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    settle();
    // Clicking outside the card counts as closing it, through the same callback as the button.
    EXPECT_EQ(close.count(), 2);
    show(UpdatePhase::Failed);
    click(find("update_close_button"));  // "Close"
    // The counts add up over the whole test: "Later" made one, the backdrop two and "Close" three,
    // while install stays at its single click.
    EXPECT_EQ(close.count(), 3);
    EXPECT_EQ(install.count(), 1);
}

TEST_F(UpdateCardTest, PicturesOfEveryPhase) {
    const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    struct Shot {
        const char* name;
        UpdatePhase phase;
        int progress;
    };
    // The name goes into the file name. Only two shots carry a progress: 42 gives the download
    // picture a partly filled bar, and 100 goes with installing.
    const Shot shots[] = {
        {"checking", UpdatePhase::Checking, -1},      {"uptodate", UpdatePhase::UpToDate, -1},
        {"available", UpdatePhase::Available, -1},    {"downloading", UpdatePhase::Downloading, 42},
        {"installing", UpdatePhase::Installing, 100}, {"failed", UpdatePhase::Failed, -1}};
    // Open tabs bring the session warning into the picture of the available update.
    open_tabs(2);
    for (const bool dark : {false, true}) {
        globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
        for (const Shot& s : shots) {
            // Set for each shot, though only the failed card shows them; this stage gives it the
            // title "The update could not be downloaded".
            globals().updates.set_stage(UpdateStage::Download);
            globals().updates.set_error(QStringLiteral(
                "The signature was created with a different key than the one provided"));
            show(s.phase, QStringLiteral("Sharper pictures over slow links, and a quieter fan."),
                 s.progress);
            const QImage image = window()->grabWindow();
            // The pictures are not compared with stored ones: the test fails only if a grab is
            // empty or a file cannot be written.
            ASSERT_FALSE(image.isNull());
            // Scheme and phase are both in the name, as in update-available-dark.png, so no shot
            // overwrites another.
            const QString path =
                QStringLiteral("%1/update-%2-%3.png").arg(dir, s.name, dark ? "dark" : "light");
            ASSERT_TRUE(image.save(path)) << path.toStdString();
        }
    }
}

}  // namespace
