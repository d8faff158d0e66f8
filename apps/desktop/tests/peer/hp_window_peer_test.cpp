// High Performance from the window: the App on the real main window opens a
// High Performance session to the scripted Apple host, which streams HEVC
// tiles and ELD audio over SRTP; the window's picture shows the tiles, the
// statistics count the frames, a lost picture comes back with a keyframe,
// the end of the session takes the stream off the screen, and every failure
// the host can cause reaches the failure card with its sentence. The host
// needs the client's RFB port for its own UDP ports, so the App and the host
// live in two network namespaces of the test joined by a veth pair.

#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <map>
#include <memory>

#include "picture/gpu.hpp"
#include "support/app_fixture.hpp"
#include "support/hp_failures.hpp"
#include "support/test_window.hpp"
#include "test_support/netns.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vellicast::app {
namespace {

using connection_store::Protocol;
using session_core::session::SessionState;
using vellicast::testing::HighPerformanceFailure;
using vellicast::testing::streaming_host;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::hp::Rgb;

constexpr auto kLimit = std::chrono::seconds(60);

// Made before the fixture's runtime, so that its threads, and with them
// every socket of the App's sessions, start inside the client's namespace;
// the test's own thread stays there until the end.
class ClientNamespace {
  protected:
    ClientNamespace() {
        if (!test_support::can_create_netns()) return;
        client_ = test_support::NetNamespace::create("hpwc");
        host_ = test_support::NetNamespace::create("hpwh");
        if (!client_ || !host_ || !test_support::veth_pair(*client_, "vchpc", *host_, "vchph"))
            return;
        if (host_->exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "vchph"}) != 0) return;
        if (client_->exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "vchpc"}) != 0) return;
        inside_.emplace(client_->enter());
        ready_ = inside_->ok();
    }
    std::optional<test_support::NetNamespace> client_, host_;
    std::optional<test_support::NetNamespace::Entered> inside_;
    bool ready_ = false;
};

class HighPerformanceWindow : public ClientNamespace, public vellicast::testing::AppFixture {
  protected:
    void SetUp() override {
        VC_REQUIRE_NETNS();
        ASSERT_TRUE(ready_) << "the test's network namespaces could not be made";
        AppFixture::SetUp();
        window_ = std::make_unique<vellicast::testing::TestWindow>(hosts_);
        ASSERT_TRUE(window_->made());
        window_->window()->resize(1000, 640);
        window_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_->window(), 30000));
    }
    void TearDown() override {
        if (host_app_) host_app_->end_connection();
        if (app_) {
            for (std::size_t i = app_->tabs().tab_count(); i > 0; --i)
                app_->tabs().close_tab(i - 1);
            (void)until([&] { return app_->tabs().tab_count() == 0; });
        }
        AppFixture::TearDown();
        window_.reset();
        server_.reset();
        host_app_.reset();
    }

    // Starts the host in its namespace and opens a High Performance tab to
    // it, signed in with the host's Apple account.
    void connect(HostOptions o, std::uint16_t port = 0) {
        host_app_ = std::make_unique<AppleHost>(std::move(o));
        {
            auto inside = host_->enter();
            ASSERT_TRUE(inside.ok());
            server_ = std::make_unique<vnc_test::ScriptServer>(
                std::vector<vnc_test::ScriptServer::Script>{host_app_->script()}, "192.0.2.1",
                port);
        }
        AppParts parts;
        parts.window = window_->window();
        parts.facade = &window_->facade();
        parts.updates = &window_->updates();
        parts.hosts = &hosts_;
        // Without a GPU context the App shows no picture.
        gpu_probe::Device device;
        device.adapter = gpu_probe::Adapter{"test adapter", "OpenGL", "Gpu"};
        device.limits.max_texture_size = 8192;
        parts.gpu = std::make_shared<gpu::Gpu>(std::move(device));
        parts.environment = [](const char* name) -> const char* {
            return std::string_view(name) == "RFB_HIGH_PERFORMANCE" ? "1" : nullptr;
        };
        make_app(false, std::move(parts));
        app_->sessions().connect_target(
            hosts::EndpointTarget{server_->address(), std::nullopt, Protocol::Vnc});
        ASSERT_TRUE(until([&] { return row(0).prompt == 1; }, kLimit));
        app_->tabs().submit_sign_in(
            0, 0, host_app_->options().srp.account,
            runtime::SecretBuffer::from_text(host_app_->options().srp.password), false);
    }

    std::optional<SessionState> state() {
        const Tab* tab = app_->tabs().tab_at(0);
        const auto* vnc = tab && tab->snapshot ? tab->snapshot->vnc() : nullptr;
        return vnc ? std::optional(vnc->state) : std::nullopt;
    }

    // The window's pixel at a fraction of the picture's width and height
    // (the picture layer is placed where the tab's row puts the picture).
    QColor picture_at(double fx, double fy) {
        QQuickItem* picture = window_->find(QStringLiteral("picture_layer"));
        if (picture == nullptr || !picture->property("active").toBool()) return {};
        const QImage image = window_->window()->grabWindow();
        const QPointF local(picture->width() * fx, picture->height() * fy);
        const QPointF at = picture->mapToScene(local) * window_->window()->devicePixelRatio();
        if (!image.rect().contains(at.toPoint())) return {};
        return QColor(image.pixel(at.toPoint()));
    }
    static bool near(const QColor& got, Rgb want) {
        constexpr int kTolerance = 24;
        return got.isValid() && std::abs(got.red() - want.r) <= kTolerance &&
               std::abs(got.green() - want.g) <= kTolerance &&
               std::abs(got.blue() - want.b) <= kTolerance;
    }
    // Each tile's background in the lower part of its band (the moving
    // square stays in the top rows).
    bool window_shows_the_tiles() {
        auto streamer = host_app_->streamer();
        return streamer && near(picture_at(0.5, 0.4), streamer->background(0)) &&
               near(picture_at(0.5, 0.9), streamer->background(1));
    }
    std::string seen() {
        return picture_at(0.5, 0.4).name().toStdString() + " / " +
               picture_at(0.5, 0.9).name().toStdString();
    }

    void save(const QString& name) {
        const QString dir = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        ASSERT_TRUE(window_->window()->grabWindow().save(dir + "/" + name + ".png"));
    }

    // The text of an item of the failure card ("sentence", "detail").
    QString failure_text(const char* name) {
        QQuickItem* item = window_->find(QString::fromLatin1(name));
        return item ? item->property("text").toString() : QString();
    }

    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Hosts hosts_{translator_};
    std::unique_ptr<vellicast::testing::TestWindow> window_;
    std::unique_ptr<AppleHost> host_app_;
    std::unique_ptr<vnc_test::ScriptServer> server_;
};

TEST_F(HighPerformanceWindow, TheWindowShowsTheStreamTheStatisticsCountItAndALossIsRepaired) {
    connect(streaming_host());
    ASSERT_TRUE(until([&] { return state() == SessionState::MediaActive; }, kLimit));
    const bool shown = until([&] { return window_shows_the_tiles(); }, kLimit);
    save(QStringLiteral("high-performance"));
    ASSERT_TRUE(shown) << seen();

    // The statistics panel's High Performance rows count the stream.
    ASSERT_TRUE(until(
        [&] { return app_->tabs().stats().mode == 1 && app_->tabs().stats().fps > 0; }, kLimit));
    const vellicast_ui::StatsData first = app_->tabs().stats();
    EXPECT_GT(first.video_kbps, 0);
    EXPECT_TRUE(first.audio);
    EXPECT_FALSE(first.h264);

    // The first frames of a new colour on the top tile are lost; the window
    // gets the colour only from the keyframe that the client asks for.
    auto streamer = host_app_->streamer();
    const Rgb green{30, 200, 90};
    const auto requests = streamer->report().keyframe_requests;
    streamer->change_and_lose(0, green, 2);
    ASSERT_TRUE(until([&] { return window_shows_the_tiles(); }, kLimit)) << seen();
    EXPECT_GT(streamer->report().keyframe_requests, requests);
    EXPECT_TRUE(until(
        [&] { return app_->tabs().stats().keyframe_requests > first.keyframe_requests; }, kLimit));

    // The host goes away: the stream leaves the screen.
    server_->stop();
    host_app_->end_connection();
    ASSERT_TRUE(until([&] { return !app_->tabs().tab_at(0)->picture.media; }, kLimit));
    EXPECT_FALSE(until([&] { return window_shows_the_tiles(); }, std::chrono::milliseconds(500)));
}

// Each failure the host can cause reaches the failure card with its
// sentence, and its message under it when it carries one.
class HighPerformanceFailures : public HighPerformanceWindow,
                                public ::testing::WithParamInterface<HighPerformanceFailure> {};

TEST_P(HighPerformanceFailures, TheFailureCardSaysWhatWentWrong) {
    const HighPerformanceFailure& f = GetParam();
    HostOptions o = streaming_host();
    f.arrange(o);
    connect(std::move(o), f.port);
    if (f.restart) {
        ASSERT_TRUE(until([&] { return state() == SessionState::MediaActive; }, kLimit));
        ASSERT_TRUE(host_app_->announce_restart());
    }
    ASSERT_TRUE(until([&] { return row(0).failure_code == f.code; }, f.limit))
        << int(row(0).failure_code);
    EXPECT_TRUE(
        until([&] { return failure_text("sentence") == QString::fromUtf8(f.sentence); }, kLimit))
        << failure_text("sentence").toStdString();
    EXPECT_EQ(failure_text("detail").toStdString(), f.detail);
}

INSTANTIATE_TEST_SUITE_P(Host, HighPerformanceFailures,
                         ::testing::ValuesIn(vellicast::testing::high_performance_failures()),
                         [](const ::testing::TestParamInfo<HighPerformanceFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vellicast::app
