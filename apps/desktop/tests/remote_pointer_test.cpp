// The remote pointer on the real main window: the host's cursor reaches the
// tab as a pointer image, the window's cursor is the host's shape while the
// pointer is over the picture, and elsewhere the shape is drawn at the
// position the host reported.

#include "logging/log.hpp"

#include "app/app.hpp"
#include "app/pointer.hpp"
#include "app/window_area.hpp"

#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/tabs.hpp"
#include "app/watcher.hpp"
#include "support/window_app.hpp"

namespace vellicast::app {
namespace {

using session_core::session::RemoteCursor;
using session_core::session::SessionState;
using session_core::session::SharedCursor;

// A cursor of one colour (BGRA) with its hot spot.
SharedCursor solid(std::uint16_t side, std::uint16_t hot, bool scaled = false) {
    auto c = std::make_shared<RemoteCursor>();
    c->width = side;
    c->height = side;
    c->hot_x = hot;
    c->hot_y = hot;
    c->scaled = scaled;
    for (int i = 0; i < side * side; ++i) c->pixels.insert(c->pixels.end(), {10, 20, 230, 255});
    return c;
}

class RemotePointerTest : public vellicast::testing::WindowAppFixture {
  protected:
    // Opens a connected tab whose 2000 x 1000 picture has been drawn, with
    // the host's pointer at (100, 50).
    const Tab& open_drawn(int n) {
        app_->sessions().connect_ad_hoc("10.0.1." + std::to_string(n) + ":5900", std::nullopt,
                                        session::Protocol::Vnc);
        EXPECT_TRUE(until([&] { return sessions_.count() == static_cast<std::size_t>(n); }));
        auto session = sessions_.last();
        session->publish([](auto& s) { s.state = SessionState::Connected; });
        const std::size_t index = app_->tabs().tab_count() - 1;
        EXPECT_TRUE(until([&] {
            const Tab* tab = app_->tabs().tab_at(index);
            return tab->snapshot && tab->snapshot->state() == SessionState::Connected;
        }));
        PictureState picture = app_->tabs().tab_at(index)->picture;
        picture.shown = true;
        picture.width = 2000;
        picture.height = 1000;
        picture.pointer = framebuffer::PointerPosition{100, 50};
        app_->tabs().set_picture_state(index, picture);
        return *app_->tabs().tab_at(index);
    }

    // The centre of the fitted picture, in window pixels.
    QPointF picture_centre() const {
        const auto& g = *app_->router().geometry;
        return {g.x + g.viewport.x + g.viewport.width / 2,
                g.y + g.viewport.y + g.viewport.height / 2};
    }
    void move_to(QPointF at) { (void)app_->window_event(input::PointerMoved{at.x(), at.y()}); }
    static const QCursor* override_cursor() { return QGuiApplication::overrideCursor(); }
};

TEST_F(RemotePointerTest, TheHostsCursorIsDrawnWhereTheHostReportsItWhileThePointerIsElsewhere) {
    const Tab& tab = open_drawn(1);
    ASSERT_TRUE(app_->tabs().tab_rows().row(0).live);
    EXPECT_FALSE(app_->pointer().pointer_placed().visible) << "no pointer image yet";

    sessions_.last()->publish_cursor(solid(32, 4));
    ASSERT_TRUE(until([&] { return tab.pointer.has_value(); }));
    // The window shows the shape's own pixels, RGBA.
    const QImage shown = facade().root()->property("pointer_image").value<QImage>();
    ASSERT_EQ(shown.size(), QSize(32, 32));
    EXPECT_EQ(shown.pixelColor(5, 5), QColor(230, 20, 10, 255));

    // Flag clear: the shape is scaled with the picture, its hot spot on
    // the host's pointer.
    const vellicast_ui::TabData row = app_->tabs().tab_rows().row(0);
    const double c = row.picture_width / 2000.0;
    const vellicast_ui::PointerData placed = app_->pointer().pointer_placed();
    EXPECT_TRUE(placed.visible);
    EXPECT_FLOAT_EQ(placed.x, static_cast<float>(100 * c + row.picture_x - c * 4));
    EXPECT_FLOAT_EQ(placed.y, static_cast<float>(50 * c + row.picture_y - c * 4));
    EXPECT_FLOAT_EQ(placed.width, static_cast<float>(32 * c));
    EXPECT_EQ(facade().root()->property("pointer").value<vellicast_ui::PointerData>(), placed);
    EXPECT_EQ(override_cursor(), nullptr);

    // The host moves its pointer: it is drawn at the new place.
    PictureState moved = tab.picture;
    moved.pointer = framebuffer::PointerPosition{1000, 500};
    app_->tabs().set_picture_state(0, moved);
    app_->pointer().place_pointer();
    EXPECT_FLOAT_EQ(app_->pointer().pointer_placed().x,
                    static_cast<float>(1000 * c + row.picture_x - c * 4));
}

TEST_F(RemotePointerTest, ThePictureIsFittedDownButNeverBlownUp) {
    const Tab& tab = open_drawn(1);
    const AreaInPixels area = app_->geometry().area_in_pixels();
    ASSERT_TRUE(area.known);
    const double area_w = area.width, area_h = area.height;
    ASSERT_GT(area_w, 500);
    ASSERT_GT(area_h, 350);
    struct Case {
        std::uint32_t width, height;
        bool one_to_one;
    };
    for (const Case c : {Case{500, 350, true}, Case{499, 349, true}, Case{4000, 350, false},
                         Case{500, 3000, false}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        PictureState picture = tab.picture;
        picture.width = c.width;
        picture.height = c.height;
        app_->tabs().set_picture_state(0, picture);
        const vellicast_ui::TabData row = app_->tabs().tab_rows().row(0);
        const double scale = std::min({area_w / c.width, area_h / c.height, 1.0});
        EXPECT_FLOAT_EQ(row.picture_width, static_cast<float>(c.width * scale));
        EXPECT_FLOAT_EQ(row.picture_height, static_cast<float>(c.height * scale));
        if (c.one_to_one) {
            // Centred on whole pixels, so that no remote pixel is split.
            EXPECT_EQ(row.picture_x, std::floor(row.picture_x));
            EXPECT_EQ(row.picture_y, std::floor(row.picture_y));
            EXPECT_NEAR(row.picture_x, (area_w - c.width) / 2, 0.5);
        }
    }
}

TEST_F(RemotePointerTest, OverThePictureTheWindowsCursorIsTheHostsShape) {
    const Tab& tab = open_drawn(1);
    sessions_.last()->publish_cursor(solid(32, 4));
    ASSERT_TRUE(until([&] { return tab.pointer.has_value(); }));

    move_to(picture_centre());
    ASSERT_TRUE(app_->router().over_picture);
    EXPECT_FALSE(app_->pointer().pointer_placed().visible) << "the native cursor shows the shape";
    // The crossing sets the shape on the next turn of the event loop.
    ASSERT_TRUE(until([&] { return app_->pointer().remote_cursor_applied(); }));
    ASSERT_NE(override_cursor(), nullptr);
    EXPECT_EQ(override_cursor()->pixmap().size(), QSize(32, 32));
    EXPECT_EQ(override_cursor()->hotSpot(), QPoint(4, 4));

    // A new shape while over the picture replaces the cursor in place.
    sessions_.last()->publish_cursor(solid(16, 2));
    ASSERT_TRUE(until([&] {
        return override_cursor() != nullptr && override_cursor()->pixmap().size() == QSize(16, 16);
    }));

    // Onto the toolbar (a cover): the default cursor, the shape drawn.
    const QPointF centre = picture_centre();
    const double scale = window()->effectiveDevicePixelRatio();
    app_->area().toolbar_changed(
        static_cast<float>(centre.x() / scale - facade().state().area_x() - 50),
        static_cast<float>(centre.y() / scale - facade().state().area_y() - 20), 100, 40);
    move_to(centre);
    EXPECT_FALSE(app_->router().over_picture);
    EXPECT_FALSE(app_->pointer().remote_cursor_applied());
    EXPECT_EQ(override_cursor(), nullptr);
    EXPECT_TRUE(app_->pointer().pointer_placed().visible);

    // Off the cover again, then out of the window.
    move_to(centre + QPointF(150, 0));
    ASSERT_TRUE(until([&] { return app_->pointer().remote_cursor_applied(); }));
    (void)app_->window_event(input::PointerLeft{});
    EXPECT_FALSE(app_->pointer().remote_cursor_applied());
    EXPECT_EQ(override_cursor(), nullptr);
}

TEST_F(RemotePointerTest, AnEmptyCursorShowsTheDefaultArrowAndDrawsNothing) {
    const Tab& tab = open_drawn(1);
    sessions_.last()->publish_cursor(solid(32, 4));
    ASSERT_TRUE(until([&] { return tab.pointer.has_value(); }));
    sessions_.last()->publish_cursor(solid(0, 0));
    ASSERT_TRUE(until([&] { return !tab.pointer.has_value(); }));
    EXPECT_FALSE(app_->pointer().pointer_placed().visible);
    EXPECT_TRUE(facade().root()->property("pointer_image").value<QImage>().isNull());
    move_to(picture_centre());
    ASSERT_TRUE(until([&] { return app_->pointer().remote_cursor_applied(); }));
    ASSERT_NE(override_cursor(), nullptr);
    EXPECT_EQ(override_cursor()->shape(), Qt::ArrowCursor);
    EXPECT_FALSE(app_->pointer().pointer_placed().visible);
}

TEST_F(RemotePointerTest, SwitchingAndClosingTabsFollowTheSelectedTabsPointer) {
    const Tab& first = open_drawn(1);
    sessions_.last()->publish_cursor(solid(32, 4));
    ASSERT_TRUE(until([&] { return first.pointer.has_value(); }));
    open_drawn(2);  // selected, no cursor published
    EXPECT_TRUE(facade().root()->property("pointer_image").value<QImage>().isNull());
    EXPECT_FALSE(app_->pointer().pointer_placed().visible);

    app_->tabs().select_tab(0);
    // The picture draws again once shown.
    PictureState drawn = first.picture;
    drawn.shown = true;
    app_->tabs().set_picture_state(0, drawn);
    EXPECT_EQ(facade().root()->property("pointer_image").value<QImage>().size(), QSize(32, 32));
    EXPECT_TRUE(app_->pointer().pointer_placed().visible);

    // Over the picture, then the tab closes: back to the default cursor.
    move_to(picture_centre());
    ASSERT_TRUE(until([&] { return app_->pointer().remote_cursor_applied(); }));
    app_->tabs().close_tab(0);
    EXPECT_FALSE(app_->pointer().remote_cursor_applied());
    EXPECT_EQ(override_cursor(), nullptr);
    // The remaining tab has no pointer image.
    EXPECT_TRUE(facade().root()->property("pointer_image").value<QImage>().isNull());
    EXPECT_FALSE(app_->pointer().pointer_placed().visible);
}

TEST_F(RemotePointerTest, TheCursorWatcherEndsWithTheSession) {
    const Tab& tab = open_drawn(1);
    sessions_.last()->publish_cursor(solid(8, 1));
    ASSERT_TRUE(until([&] { return tab.pointer.has_value(); }));
    app_->tabs().close_tab(0);
    sessions_.end_all();
    EXPECT_TRUE(until([] { return live_cursor_watchers() == 0; }));
}

}  // namespace
}  // namespace vellicast::app
