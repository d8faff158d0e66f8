// The main screens look the same whichever way the window draws: the
// program draws with OpenGL on a hardware GPU and with Qt Quick's software
// renderer on a computer without one. `Draw` renders the host list, the
// sign-in card, a session with its toolbar and statistics, the host editor
// and the settings on the scene graph of its process and saves them;
// `LookTheSameOnBothRenderers` runs it once per renderer (the scene graph is
// chosen once per process) and compares the pictures pixel by pixel.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/builders.hpp"
#include "test_support/peers.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Where `Draw` saves; unset, the screenshot folder's "renderer" folder.
constexpr const char* kOutVariable = "VELLICAST_TEST_SCREENS_OUT";

const QStringList kScreens = {QStringLiteral("host-list"), QStringLiteral("sign-in"),
                              QStringLiteral("session"), QStringLiteral("editor"),
                              QStringLiteral("settings")};

class RendererScreens : public WindowFixture {
  protected:
    QString out() {
        const QByteArray set = qgetenv(kOutVariable);
        return set.isEmpty() ? QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR "/renderer")
                             : QString::fromLocal8Bit(set);
    }
    // A few frames: layouts polish before rendering.
    void lay_out() {
        settle();
        for (int i = 0; i < 3; ++i) {
            (void)window()->grabWindow();
            settle();
        }
    }
    void save(const QString& name) {
        lay_out();
        const QImage image = window()->grabWindow();
        ASSERT_FALSE(image.isNull());
        QDir().mkpath(out());
        ASSERT_TRUE(image.save(out() + "/" + name + ".png")) << name.toStdString();
    }
};

TEST_F(RendererScreens, Draw) {
    globals().theme.set_reduced_motion(true);
    facade().state().set_windows_client(true);
    facade().state().set_window_active(true);
    facade().state().set_sidebar_visible(true);

    HostRowModel rows;
    HostRow recent = host_row("r:0", "10.0.0.8", "VNC", Tone::Connected);
    recent.ago = ago(3, 5);
    rows.set_rows({host_row("b:office", "Office Mac", "office.example.org", Tone::Offline),
                   header_row(1, "h:nearby"),
                   host_row("d:studio", "Studio iMac", "Screen Sharing", Tone::Seen),
                   header_row(2, "h:recent"), recent});
    globals().hosts.write_rows(&rows);
    globals().hosts.write_selected_key(QStringLiteral("b:office"));
    save(kScreens[0]);

    TabData sign_in = tab(QStringLiteral("office.example.org"), 5);
    sign_in.prompt = 1;
    sign_in.prompt_host = QStringLiteral("Office Mac");
    sign_in.sign_in_fields = true;
    tabs_.set_rows({sign_in});
    facade().state().set_current_tab(0);
    save(kScreens[1]);

    TabData live = tab(QStringLiteral("build-server:5901"));
    live.live = true;
    live.picture_x = 40;
    live.picture_y = 20;
    live.picture_width = 800;
    live.picture_height = 500;
    live.controls_enabled = true;
    tabs_.set_rows({live});
    facade().state().set_current_tab(0);
    StatsData stats;
    stats.mode = 2;
    stats.width = 2560;
    stats.height = 1600;
    stats.encodings = QStringLiteral("ZRLE 92%, CopyRect 8%");
    stats.received_kbps = 4210;
    stats.sent_kbps = 14;
    stats.decode_ms = 21;
    facade().state().set_stats(stats);
    QQuickItem* area = find("session_area");
    ASSERT_NE(area, nullptr);
    area->setProperty("show_stats", true);
    QQuickItem* toolbar = find("toolbar");
    ASSERT_NE(toolbar, nullptr);
    toolbar->setProperty("pinned", true);
    save(kScreens[2]);
    area->setProperty("show_stats", false);
    tabs_.set_rows({});
    facade().state().set_current_tab(-1);

    EditorData editing;
    editing.title = QStringLiteral("Build server");
    editing.last_connected = ago(3, 5);
    editing.saved = ago(5, 12);
    editing.clipboard = true;
    Hosts& hosts = globals().hosts;
    hosts.write_name(QStringLiteral("Build server"));
    hosts.write_host(QStringLiteral("build.example.org"));
    hosts.write_port(QStringLiteral("5900"));
    hosts.write_protocol(0);
    editor_.set_rows({editing});
    save(kScreens[3]);
    editor_.set_rows({});

    SettingsData settings;
    settings.discovery = true;
    settings.check_rdp_port = true;
    hosts.write_settings(settings);
    hosts.write_settings_open(true);
    save(kScreens[4]);
    hosts.write_settings_open(false);
    globals().hosts.write_rows(nullptr);
}

// Draws the screens in a process of their own on one scene graph.
bool draw_on(const QString& backend, const QString& folder, QString& output) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), backend);
    env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("basic"));
    env.insert(QString::fromLatin1(kOutVariable), folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=RendererScreens.Draw")});
    const bool finished = child.waitForFinished(90'000);
    output = QString::fromLocal8Bit(child.readAll());
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

TEST(RendererScreensCompared, LookTheSameOnBothRenderers) {
    ensure_application();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString software = folder.filePath(QStringLiteral("software"));
    const QString opengl = folder.filePath(QStringLiteral("opengl"));
    QString output;
    ASSERT_TRUE(draw_on(QStringLiteral("software"), software, output)) << output.toStdString();
    if (!draw_on(QStringLiteral("rhi"), opengl, output)) {
        std::fprintf(stderr, "%s\n", output.toLocal8Bit().constData());
        VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
    }
    for (const QString& screen : kScreens) {
        SCOPED_TRACE(screen.toStdString());
        const QImage a =
            QImage(software + "/" + screen + ".png").convertToFormat(QImage::Format_RGB32);
        const QImage b =
            QImage(opengl + "/" + screen + ".png").convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(a.isNull());
        ASSERT_EQ(a.size(), b.size());
        // Glyph edges are rasterised by different code on the two paths,
        // up to a pixel apart: a pixel differs when nothing within one pixel
        // of its place in the other picture comes close to it. Shapes,
        // colours and places must agree.
        auto channel_distance = [](QRgb p, QRgb q) {
            return std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        };
        qint64 total = 0;
        qint64 far = 0;
        QImage marked = a;
        std::vector<bool> differs(static_cast<std::size_t>(a.width()) * a.height(), false);
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                total += channel_distance(p, b.pixel(x, y));
                int nearest = 255;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int qx = x + dx, qy = y + dy;
                        if (qx < 0 || qy < 0 || qx >= b.width() || qy >= b.height()) continue;
                        nearest = std::min(nearest, channel_distance(p, b.pixel(qx, qy)));
                    }
                }
                if (nearest > 48) {
                    ++far;
                    differs[static_cast<std::size_t>(y) * a.width() + x] = true;
                    marked.setPixel(x, y, qRgb(255, 0, 0));
                }
            }
        }
        // Glyphs differ in scattered strokes; a shape that is missing or
        // misplaced differs in a solid area: pixels all of whose neighbours
        // differ too.
        qint64 solid = 0;
        for (int y = 1; y + 1 < a.height(); ++y) {
            for (int x = 1; x + 1 < a.width(); ++x) {
                bool all = true;
                for (int dy = -1; dy <= 1 && all; ++dy) {
                    for (int dx = -1; dx <= 1 && all; ++dx) {
                        all = differs[static_cast<std::size_t>(y + dy) * a.width() + x + dx];
                    }
                }
                if (all) ++solid;
            }
        }
        const double pixels = static_cast<double>(a.width()) * a.height();
        std::printf("%s: mean %.3f, %lld pixels differ, %lld in solid areas\n",
                    screen.toLocal8Bit().constData(), static_cast<double>(total) / pixels,
                    static_cast<long long>(far), static_cast<long long>(solid));
        EXPECT_LT(static_cast<double>(total) / pixels, 2.0) << "mean difference per pixel";
        EXPECT_LT(static_cast<double>(far) / pixels, 0.005) << far << " pixels differ";
        EXPECT_LT(solid, 100) << "pixels in solid areas of difference";
        // Kept for a person to look at when they differ.
        if (::testing::Test::HasFailure()) {
            const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR "/renderer-diff");
            QDir().mkpath(dir);
            a.save(dir + "/" + screen + "-software.png");
            b.save(dir + "/" + screen + "-opengl.png");
            marked.save(dir + "/" + screen + "-marked.png");
        }
    }
}

}  // namespace
