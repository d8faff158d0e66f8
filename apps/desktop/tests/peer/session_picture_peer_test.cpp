// The session view against TigerVNC's Xvnc: the App on the real main window
// opens a session, and the selected tab shows the host's screen in the
// session area; switching tabs shows the other tab's picture. Pictures of it
// in both colour schemes are saved for a person to look at.

#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "picture/gpu.hpp"
#include "support/app_fixture.hpp"
#include "test_support/peers.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/globals.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

// Drives one main window end to end: the fixture builds the QML engine and window, start_app hands
// both to an App, and the test compares grabbed window pixels with colours painted on real X
// servers. Data travels from xsetroot to Xvnc, through the VNC session into the tab, and back out
// through picture_centre. Because frames arrive asynchronously, the checks on the picture poll
// through until instead of reading once. The App borrows the window, facade, hosts and updates by
// raw pointer, so setup makes them first and teardown drops the facade and engine last.
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast::app {
namespace {

using connection_store::Protocol;

class SessionPicture : public vellicast::testing::AppFixture {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvnc");
        VC_REQUIRE_PROGRAM("xsetroot");
        AppFixture::SetUp();
        // A function-local static runs this once per process, ahead of the first engine; later
        // setups reuse the stored result, so a font failure fails them too.
        static bool styled = [] {
            vellicast_ui::configure_style();
            return vellicast_ui::register_fonts().is_ok();
        }();
        ASSERT_TRUE(styled);
        // Only addresses are passed, so these members have to outlive the engine that is made
        // next.
        vellicast_ui::install_globals({.texts = &texts_,
                                       .hosts = &hosts_,
                                       .updates = &updates_,
                                       .edit_menu = &edit_menu_,
                                       .theme = &theme_,
                                       .menu_text = &menu_text_});
        // With motion reduced, a grab is less likely to catch a half-finished transition between
        // colours.
        theme_.set_reduced_motion(true);
        engine_ = std::make_unique<QQmlApplicationEngine>();
        vellicast_ui::prepare_engine(*engine_);
        auto facade = vellicast_ui::AppWindowFacade::create(*engine_, hosts_, updates_);
        ASSERT_TRUE(facade) << facade.error().message.toStdString();
        facade_ = std::move(facade).value();
        facade_->window()->resize(1000, 640);
        facade_->window()->show();
    }
    // The base fixture goes first because the App was given raw pointers to the window and facade.
    // The facade then goes before the engine it was created from.
    void TearDown() override {
        AppFixture::TearDown();
        facade_.reset();
        engine_.reset();
    }

    void start_app() {
        AppParts parts;
        parts.window = facade_->window();
        parts.facade = facade_.get();
        parts.hosts = &hosts_;
        parts.updates = &updates_;
        // The device is filled in by hand, not probed. Its 8192 texture limit leaves ample room
        // for the 640x400 and 400x300 screens used here.
        gpu_probe::Device device;
        device.adapter = gpu_probe::Adapter{"test adapter", "OpenGL", "Gpu"};
        device.limits.max_texture_size = 8192;
        parts.gpu = std::make_shared<gpu::Gpu>(std::move(device));
        make_app(false, std::move(parts));
    }

    QQuickItem* find(const char* name) {
        return facade_->window()->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    // The colour in the middle of the session area's picture.
    QColor picture_centre() {
        // An absent or inactive layer gives an invalid QColor, which equals none of the expected
        // colours, so a polling caller simply tries again.
        QQuickItem* picture = find("picture_layer");
        if (picture == nullptr || !picture->property("active").toBool()) return {};
        const QImage image = facade_->window()->grabWindow();
        const QPointF at =
            picture->mapToScene(QPointF(picture->width() / 2, picture->height() / 2));
        // mapToScene answers in logical units while the grab is in device pixels. At a ratio of 2,
        // a centre at (500, 320) is read from pixel (1000, 640).
        return QColor(image.pixel((at * facade_->window()->devicePixelRatio()).toPoint()));
    }

    void save(const QString& name) {
        const QString dir = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        const QImage image = facade_->window()->grabWindow();
        // A fatal assertion leaves only this helper: the test is marked failed, but its body
        // carries on.
        ASSERT_TRUE(image.save(dir + "/" + name + ".png"));
    }

    // Declared first because the members below take it by reference. Destruction runs in reverse,
    // so the facade and engine go before the objects they use.
    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Texts texts_{translator_};
    vellicast_ui::Hosts hosts_{translator_};
    vellicast_ui::Updates updates_{translator_};
    vellicast_ui::EditMenu edit_menu_{nullptr};
    vellicast_ui::Theme theme_{nullptr};
    vellicast_ui::MenuText menu_text_{translator_};
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade_;
};

// Blocks until xsetroot exits. A program that cannot start or crashes gives a negative code, so it
// also counts as false.
bool paint_root(const std::string& display, const char* colour) {
    return QProcess::execute("xsetroot", {"-display", QString::fromStdString(display), "-solid",
                                          QString::fromLatin1(colour)}) == 0;
}

TEST_F(SessionPicture, AConnectedTabShowsTheHostsScreen) {
    // Differing sizes and colours keep the two hosts distinguishable, and security type None lets
    // a tab go live without a password prompt.
    vnc_test::Xvnc first({"-SecurityTypes", "None"}, 640, 400);
    vnc_test::Xvnc second({"-SecurityTypes", "None"}, 400, 300);
    ASSERT_TRUE(first.ready()) << vnc_test::tail_of(first.log());
    ASSERT_TRUE(second.ready()) << vnc_test::tail_of(second.log());
    ASSERT_TRUE(paint_root(first.display(), "#d04020"));
    ASSERT_TRUE(paint_root(second.display(), "#2060c0"));
    start_app();

    app_->sessions().connect_ad_hoc(first.address(), std::nullopt, Protocol::Vnc);
    ASSERT_TRUE(until([&] { return row(0).live; }, std::chrono::seconds(20)))
        << vnc_test::tail_of(first.log());
    // The root is one flat colour, so scaling does not alter the centre pixel and the comparison
    // can be exact.
    ASSERT_TRUE(until([&] { return picture_centre() == QColor(0xd0, 0x40, 0x20); },
                      std::chrono::seconds(20)))
        << picture_centre().name().toStdString();
    // The picture keeps the host's aspect inside the area.
    const vellicast_ui::TabData shown = row(0);
    // 640 / 400 is 1.6, so a ratio from 1.59 to 1.61 passes, which leaves room for rounding.
    EXPECT_NEAR(shown.picture_width / shown.picture_height, 640.0 / 400.0, 0.01);
    for (bool dark : {false, true}) {
        theme_.set_color_scheme(dark ? vellicast_ui::ColorScheme::Dark
                                     : vellicast_ui::ColorScheme::Light);
        // The scheme may restyle the window around the picture but must leave the host's colour
        // alone; waiting here also keeps the screenshot from being taken without it.
        ASSERT_TRUE(until([&] { return picture_centre() == QColor(0xd0, 0x40, 0x20); }));
        save(QStringLiteral("session-xvnc-%1").arg(dark ? "dark" : "light"));
    }

    // The host's screen changes: the picture follows.
    ASSERT_TRUE(paint_root(first.display(), "#30a050"));
    EXPECT_TRUE(until([&] { return picture_centre() == QColor(0x30, 0xa0, 0x50); },
                      std::chrono::seconds(20)));

    // A second tab shows its own host; selecting the first brings it back.
    app_->sessions().connect_ad_hoc(second.address(), std::nullopt, Protocol::Vnc);
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 2 && row(1).live; },
                      std::chrono::seconds(20)))
        << vnc_test::tail_of(second.log());
    // Nothing selects the second tab explicitly, so this also checks that a newly opened tab
    // becomes the selected one.
    EXPECT_TRUE(until([&] { return picture_centre() == QColor(0x20, 0x60, 0xc0); },
                      std::chrono::seconds(20)));
    app_->tabs().select_tab(0);
    // The expected colour is the repainted green, not the original red, so a stale first frame
    // would fail.
    EXPECT_TRUE(until([&] { return picture_centre() == QColor(0x30, 0xa0, 0x50); },
                      std::chrono::seconds(20)));
    while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
    // No tab: no picture, the empty state.
    EXPECT_TRUE(until([&] { return !find("picture_layer")->property("active").toBool(); },
                      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vellicast::app
