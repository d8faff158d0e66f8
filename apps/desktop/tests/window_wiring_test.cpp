// The App on the real main window: what App::create writes into the window
// and which of the window's callbacks reach it.
#include "logging/log.hpp"

#include "app/app.hpp"
#include "app/window_area.hpp"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QTest>

#include <gtest/gtest.h>

#include "app/saving.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/helpers.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

#include <QtQml/qqmlextensionplugin.h>
// Runs an App against a live TestWindow and checks both directions of the link. The fixture makes
// the window, keeps borrowed pointers to its facade and update state, and hands them to an App
// that make() installs and starts. Tests then play the window's part by emitting facade signals,
// calling the report and answer objects or sending Qt drag events, and read the result from the
// App or the window state. Where sessions are needed, a FakeEngine stands behind them and the
// tests publish its snapshots. Effects that arrive later are awaited by running the event loop up
// to a time limit, so the checks after a wait rely on it having succeeded.
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)
#include "support/test_window.hpp"

namespace vellicast::app {
namespace {

using vellicast::testing::TempFolder;

class WindowWiringTest : public ::testing::Test {
  protected:
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown(), so the
    // pointers below are set only once the window is known to exist.
    void SetUp() override {
        window_ = std::make_unique<vellicast::testing::TestWindow>(hosts_);
        ASSERT_TRUE(window_->made());
        facade_ = &window_->facade();
        updates_ = &window_->updates();
        event_loop::open();
    }
    // The order matters: the fake sessions end while the App is still installed, and the window
    // goes last because the App was given plain pointers to it, its facade and its update state.
    void TearDown() override {
        sessions_.end_all();
        uninstall();
        event_loop::close();
        window_.reset();
    }

    // Call it once the window is made, since it reads facade_. A null `rt` gives an App without a
    // runtime, enough for tests that check only direct writes; `fake_sessions` swaps in the
    // FakeEngine's spawner for tests that connect.
    std::shared_ptr<App> make(runtime::Runtime* rt, shell_settings::ShellSettings shell,
                              bool fake_sessions = false) {
        AppParts parts;
        if (fake_sessions) {
            parts.spawn_vnc = sessions_.spawner<vnc_engine::SessionConfig>();
            // Each variable reads as unset, so the machine's own environment cannot change how a
            // fake session behaves.
            parts.environment = [](const char*) -> const char* { return nullptr; };
        }
        parts.window = facade_->window();
        parts.facade = facade_;
        parts.updates = updates_;
        parts.data_folder = data_.path();
        parts.runtime = rt;
        parts.shell_settings = shell;
        auto app = App::create(std::move(parts));
        install(app);
        app->start();
        return app;
    }

    // Declared before window_, which is built on it, so it is also destroyed after it.
    vellicast_ui::Hosts hosts_{vellicast_ui::i18n::Translator()};
    std::unique_ptr<vellicast::testing::TestWindow> window_;
    // Borrowed from window_, as is updates_; both dangle once TearDown() has reset it.
    vellicast_ui::AppWindowFacade* facade_ = nullptr;
    vellicast_ui::Updates* updates_ = nullptr;
    TempFolder data_;
    vellicast::testing::FakeEngine sessions_;
};

TEST_F(WindowWiringTest, CreateWritesTheWindowsInputs) {
    // The values are schema version, sidebar open and sidebar width. 412.5 has an exact float
    // form, so it survives the widening to the window's double unchanged.
    auto app = make(nullptr, shell_settings::ShellSettings{1, false, 412.5f});
    EXPECT_FALSE(facade_->state().sidebar_visible());
    EXPECT_DOUBLE_EQ(facade_->state().sidebar_width(), 412.5);
    EXPECT_DOUBLE_EQ(facade_->state().sidebar_min_width(), 230.0);
    EXPECT_DOUBLE_EQ(facade_->state().sidebar_max_width(), 560.0);
    EXPECT_TRUE(facade_->state().windows_client());
    EXPECT_FALSE(facade_->state().mac_client());
    // Compares addresses: the window must be bound to the App's own row model, so later row
    // changes show without another write.
    EXPECT_EQ(facade_->state().tabs(), &app->tabs().tab_rows());
    EXPECT_TRUE(updates_->enabled());
    EXPECT_EQ(updates_->current_version(), QStringLiteral("1.0.107"));
}

TEST_F(WindowWiringTest, SidebarAndAreaCallbacksReachTheApp) {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    auto app = make(&rt, shell_settings::ShellSettings{});
    facade_->window()->resize(1100, 700);
    facade_->window()->show();

    // 9000 lies far beyond the sidebar's maximum, so the App must keep 560 instead; the same
    // limited value then has to reach the file.
    emit facade_->sidebar_changed(false, 9000.0);
    EXPECT_EQ(app->area().shell_settings(), (shell_settings::ShellSettings{1, false, 560.0f}));
    const auto file = data_.path() / "window-shell.json";
    const std::string expected =
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": false,\n  \"sidebar_width\": 560.0\n}";
    QElapsedTimer clock;
    clock.start();
    // The save lands some time after the signal, so the file is polled while events run. Comparing
    // the whole text means a partly written file merely keeps the loop going.
    while (vellicast::testing::read_file(file) != expected && clock.elapsed() < 30000) {
        QTest::qWait(5);
    }
    EXPECT_EQ(vellicast::testing::read_file(file), expected);

    // The report carries no size. It only starts the resize timer, and the settled area appears
    // later, which is why the test first sees the timer active and then waits.
    window_->area_reports().area_resized();
    EXPECT_TRUE(app->area().resize_timer().isActive());
    clock.restart();
    while (!app->area().settled_area() && clock.elapsed() < 30000) QTest::qWait(10);
    ASSERT_TRUE(app->area().settled_area());
    const AreaSize area = *app->area().settled_area();
    // The exact size depends on the window's layout, so only the rules are checked: an even width,
    // and at least 200 each way.
    EXPECT_EQ(area.width % 2, 0u);
    EXPECT_GE(area.width, 200u);
    EXPECT_GE(area.height, 200u);
    rt.shutdown(std::chrono::seconds(2));
}

TEST_F(WindowWiringTest, TheChromeInsetIsComparedWithWhatTheWindowWasLastGiven) {
    auto app = make(nullptr, shell_settings::ShellSettings{});
    struct Case {
        float inset;
        double shown;
    };
    // Small steps add up until they reach the window.
    const Case cases[] = {{0.3f, 0.0}, {0.6f, 0.6}, {0.9f, 0.6},   {1.2f, 1.2},
                          {0.8f, 1.2}, {0.6f, 0.6}, {28.0f, 28.0}, {27.6f, 28.0}};
    // Each step depends on the one before. From 0.0, an inset of 0.3 is too small a change to
    // write, but 0.6 is written because it is compared with the 0.0 still shown, not with 0.3.
    // Likewise 0.8 leaves 1.2 standing (a difference of 0.4), while 0.6 replaces it.
    for (const auto& c : cases) {
        app->area().set_chrome(false, c.inset);
        EXPECT_NEAR(facade_->state().chrome_inset(), c.shown, 1e-6) << c.inset;
        // The App keeps the latest inset even when the window was not given it, so the two may
        // differ by a small step.
        EXPECT_FLOAT_EQ(app->area().chrome_inset(), c.inset);
    }
}

TEST_F(WindowWiringTest, AClosedTransferCardOpensAgainOnlyForATransferNewToItsTab) {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    auto app = make(&rt, shell_settings::ShellSettings{}, true);
    // Waiting with qWait lets queued updates and timers run. The condition is evaluated once more
    // at the end, so one that came true right at the limit still counts.
    auto until = [](const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 30000) QTest::qWait(2);
        return done();
    };
    // The total is fixed at 100, so `done` reads as a percentage: 50 becomes a progress of 0.5.
    auto transfer = [](std::uint32_t id, std::uint64_t done) {
        vnc_engine::transfer::TransferStatus s;
        s.name = "file";
        s.state = vnc_engine::transfer::TransferState::of(
            vnc_engine::transfer::TransferState::Kind::InProgress);
        s.total_bytes = 100;
        s.bytes_done = done;
        s.transfer_id = id;
        return s;
    };
    // Replaces the session's whole transfer list, so a transfer left out of `t` is gone. Sessions
    // are numbered in the order they were connected.
    auto publish = [&](std::size_t session, std::vector<vnc_engine::transfer::TransferStatus> t) {
        sessions_.session(session)->publish([&](vnc_engine::session::VncSnapshot& s) {
            s.state = session_core::session::SessionState::Connected;
            s.details.transfers = t;
        });
    };
    // Waits until the rows hold exactly these ids in this order. The rows follow the selected tab,
    // so select the tab before waiting for its transfers; an empty list waits for the rows to
    // clear.
    auto shows = [&](std::vector<int> ids) {
        return until([&] {
            const auto& rows = app->tabs().transfer_rows().rows();
            if (rows.size() != ids.size()) return false;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (rows[i].id != ids[i]) return false;
            }
            return true;
        });
    };
    app->sessions().connect_ad_hoc("10.0.2.1:5900", std::nullopt, session::Protocol::Vnc);
    app->sessions().connect_ad_hoc("10.0.2.2:5900", std::nullopt, session::Protocol::Vnc);
    // The latest connection is the selected one, so session 1 is published first and its transfer
    // 7 becomes known to that tab before the card is closed on the other.
    ASSERT_EQ(app->tabs().selected(), std::optional<std::size_t>(1));
    publish(1, {transfer(7, 0)});
    ASSERT_TRUE(shows({7}));
    app->tabs().select_tab(0);
    publish(0, {transfer(1, 0)});
    ASSERT_TRUE(shows({1}));

    // The card lies over the picture while it shows, and no longer once closed.
    app->area().transfers_rect(10, 10, 200, 60);
    EXPECT_TRUE(app->router().covers[input::Cover::Transfers].has_value());
    // Closing is played in two steps, as the window would do it: its own flag is set, then the App
    // is told through a report without arguments.
    facade_->state().set_transfers_hidden(true);
    app->area().transfers_closed();
    EXPECT_FALSE(app->router().covers[input::Cover::Transfers].has_value());

    // The other tab's transfer is not new to it: the card stays closed.
    app->tabs().select_tab(1);
    ASSERT_TRUE(shows({7}));
    EXPECT_TRUE(facade_->state().transfers_hidden());
    publish(1, {transfer(7, 50)});
    // Waiting for the new progress proves the snapshot was processed; without it the next check
    // could pass simply because nothing had happened yet. 50 of 100 is exactly 0.5 in a float, so
    // plain equality works.
    ASSERT_TRUE(until([&] { return app->tabs().transfer_rows().rows()[0].progress == 0.5f; }));
    EXPECT_TRUE(facade_->state().transfers_hidden()) << "progress opens nothing";
    // A transfer the tab has not listed before opens the card.
    publish(1, {transfer(7, 50), transfer(8, 0)});
    // Transfer 7 is already known here, so it is id 8 alone that opens the card.
    ASSERT_TRUE(shows({7, 8}));
    EXPECT_FALSE(facade_->state().transfers_hidden());

    // An empty list takes the card's cover away.
    app->area().transfers_rect(10, 10, 200, 60);
    // Closing the card removed its cover, so the rectangle is reported again to have one that the
    // empty list can take away.
    EXPECT_TRUE(app->router().covers[input::Cover::Transfers].has_value());
    publish(1, {});
    ASSERT_TRUE(shows({}));
    EXPECT_FALSE(app->router().covers[input::Cover::Transfers].has_value());
    app->tabs().disconnect_all();
    rt.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vellicast::app

namespace vellicast::app {
namespace {

TEST_F(WindowWiringTest, TheWindowTakesFileDragsAndThePickedFolderAnswersTheSaveCard) {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    auto app = make(&rt, shell_settings::ShellSettings{}, true);
    QQuickWindow* window = facade_->window();
    window->resize(900, 600);
    app->sessions().connect_ad_hoc("10.0.2.1:5900", std::nullopt, session::Protocol::Vnc);
    auto until = [](const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 30000) QTest::qWait(2);
        return done();
    };
    sessions_.last()->publish([](vnc_engine::session::VncSnapshot& s) {
        s.state = session_core::session::SessionState::Connected;
        s.details.drag_available = true;
        s.details.file_transfer_available = true;
    });
    // The published snapshot reaches the tab later, and the drag below must meet a tab that
    // already reports dragging as available.
    ASSERT_TRUE(until([&] {
        const Tab* tab = app->tabs().tab_at(0);
        return tab && tab->snapshot && tab->snapshot->vnc() &&
               tab->snapshot->vnc()->details.drag_available;
    }));

    // Files are taken as a copy; a drag of text is left to the window's items.
    auto files = std::make_unique<QMimeData>();
    // Two local files surround a web address; only the local ones may come out as paths, in their
    // original order.
    files->setUrls({QUrl::fromLocalFile("/home/ann/a.txt"), QUrl("https://example.test/x"),
                    QUrl::fromLocalFile("/home/ann/folder")});
    // The source offers both copy and move. The window has to settle on copy, since after a move a
    // source may delete the user's originals. The event does not own the mime data, which must
    // outlive it.
    QDragEnterEvent enter(QPoint(450, 300), Qt::CopyAction | Qt::MoveAction, files.get(),
                          Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    EXPECT_EQ(app->drags().dropped_paths(),
              (std::vector<std::string>{"/home/ann/a.txt", "/home/ann/folder"}));
    // Leaving the window must drop the remembered paths, or a later drag could start with stale
    // files.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window, &leave);
    EXPECT_TRUE(app->drags().dropped_paths().empty());
    auto text = std::make_unique<QMimeData>();
    text->setText("just text");
    QDragEnterEvent enter_text(QPoint(450, 300), Qt::CopyAction, text.get(), Qt::NoButton,
                               Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter_text);
    EXPECT_TRUE(app->drags().dropped_paths().empty());

    // The folder picker of the save card answers through the window.
    TempFolder target;
    app->tabs().open_save_prompt(
        app->tabs().tab_at(0)->id,
        saving::SavePrompt{{"/Users/ann/report.pdf"}, std::nullopt, saving::SaveError::None});
    app->tabs().update_row(0);
    (void)sessions_.last()->take_commands();
    // This answer sends nothing yet; it opens the folder dialog, which is why the picker can be
    // fetched right after.
    window_->prompt_answers().save_files(0, true);
    QObject* picker = facade_->folder_picker();
    ASSERT_NE(picker, nullptr);
    // The dialog is a toolkit object, so it is driven by property and method name. It takes the
    // folder as a URL, and accepting it is what sends the chosen path on to the App.
    picker->setProperty("selectedFolder",
                        QUrl::fromLocalFile(QString::fromStdString(target.path().string())));
    QMetaObject::invokeMethod(picker, "accept");
    // The prompt disappears once the answer is carried out, so the commands are read only after
    // that.
    ASSERT_TRUE(until([&] { return !app->tabs().tab_at(0)->save_prompt; }));
    const auto sent = sessions_.last()->take_engine_commands();
    ASSERT_EQ(sent.size(), 1u);
    // get_if gives null when the command is of another kind, so the pointer is asserted before its
    // folder and items are read.
    const auto* receive = std::get_if<vnc_engine::session::vnc_command::ReceiveFiles>(&sent[0]);
    ASSERT_TRUE(receive);
    EXPECT_EQ(receive->folder, target.path());
    EXPECT_EQ(receive->items, (std::vector<std::string>{"/Users/ann/report.pdf"}));
    rt.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vellicast::app
