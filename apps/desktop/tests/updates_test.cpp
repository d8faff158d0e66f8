// The App's side of self-update: the phases, the card and the kept offer as
// the user's update actions and the update events move them, and one whole
// update through the real updater against an HTTPS server on loopback.
#include "logging/log.hpp"

#include "app/app.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/ui_thread.hpp"
#include "app/update_actions.hpp"
#include "logging/capture.hpp"
#include "support/helpers.hpp"
#include "updater_testing/fixtures.hpp"
#include "updater_testing/https_server.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::app {
namespace {

namespace fs = std::filesystem;
using vellicast_ui::codes::UpdatePhase;
using vellicast_ui::codes::UpdateStage;

updater::Offer offer(const std::string& version) {
    updater::Offer o;
    o.version = version;
    o.notes = "Sharper pictures.";
    o.url = "https://updates.invalid/a";
    return o;
}

class UpdatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        event_loop::open();
    }
    void TearDown() override {
        uninstall();
        event_loop::close();
    }

    // A started App on `global` with these update settings and hooks.
    std::shared_ptr<App> start(vellicast_ui::Updates& global, updater::Settings settings,
                               updates::Hooks hooks = {}) {
        AppParts parts;
        parts.data_folder = data_.path();
        parts.updates = &global;
        parts.update_settings = std::move(settings);
        parts.update_hooks = std::move(hooks);
        auto app = App::create(std::move(parts));
        install(app);
        app->start();
        return app;
    }

    // An App whose checks and downloads are only counted (a test hands it
    // the events the update threads would send).
    std::shared_ptr<App> make() {
        updater::Settings settings = updates::build_settings();
        settings.base_url = "https://updates.invalid";
        updates::Hooks hooks;
        hooks.check = [this](updater::Settings, updater::EventSink) { ++checks_; };
        hooks.fetch = [this](updater::Offer o, updater::EventSink) {
            fetched_.push_back(o.version);
        };
        return start(global_, std::move(settings), std::move(hooks));
    }

    updates::Updates& side(App& app) { return *app.updates(); }
    UpdatePhase phase() const { return global_.phase(); }

    vellicast::testing::TempFolder data_;
    vellicast_ui::Updates global_{vellicast_ui::i18n::Translator{}};
    // What the settings panel and the card ask, as the program carries it out.
    UpdateActions actions_{nullptr};
    int checks_ = 0;
    std::vector<std::string> fetched_;
};

TEST_F(UpdatesTest, TheCheckAtStartRunsHiddenAndFailsSilently) {
    logging::testing::Capture capture;
    auto app = make();
    EXPECT_TRUE(global_.enabled());
    EXPECT_EQ(global_.current_version(), "1.0.107");
    EXPECT_EQ(phase(), UpdatePhase::Checking);
    EXPECT_EQ(checks_, 1);
    EXPECT_FALSE(global_.visible());

    side(*app).event(updater::Failed{updater::Stage::Check, "Could not resolve host"});
    EXPECT_EQ(phase(), UpdatePhase::Idle);
    EXPECT_FALSE(global_.visible());
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "vellicast::app::updates",
                                 "the update failed: Could not resolve host"));

    // The user asks: a fresh check, the card shown; its failure is shown now.
    actions_.check();
    EXPECT_EQ(checks_, 2);
    EXPECT_TRUE(global_.visible());
    EXPECT_EQ(phase(), UpdatePhase::Checking);
    side(*app).event(updater::Failed{updater::Stage::Check, "Could not resolve host"});
    EXPECT_EQ(phase(), UpdatePhase::Failed);
    EXPECT_EQ(global_.stage(), UpdateStage::Check);
    EXPECT_EQ(global_.error(), "Could not resolve host");
    EXPECT_EQ(global_.title(), "The check for updates failed");
}

TEST_F(UpdatesTest, AFoundUpdateOpensTheCardAndIsKeptUntilInstalled) {
    auto app = make();
    side(*app).event(updater::CheckFinished{offer("1.0.108")});
    EXPECT_EQ(phase(), UpdatePhase::Available);
    EXPECT_TRUE(global_.visible());
    EXPECT_EQ(global_.version(), "1.0.108");
    EXPECT_EQ(global_.notes(), "Sharper pictures.");

    // Asking again shows the kept offer without a check; closing keeps it.
    actions_.check();
    EXPECT_EQ(checks_, 1);
    actions_.close();
    EXPECT_FALSE(global_.visible());
    EXPECT_EQ(phase(), UpdatePhase::Available);
    actions_.check();
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(global_.visible());

    global_.set_progress(57);
    actions_.install();
    EXPECT_EQ(fetched_, std::vector<std::string>{"1.0.108"});
    EXPECT_EQ(global_.progress(), -1);
    EXPECT_EQ(phase(), UpdatePhase::Downloading);
    ASSERT_TRUE(side(*app).offer());  // the download works on a copy

    // Neither closing, checking nor installing again interrupts a download.
    actions_.close();
    actions_.check();
    actions_.install();
    EXPECT_TRUE(global_.visible());
    EXPECT_EQ(checks_, 1);
    EXPECT_EQ(fetched_.size(), 1u);
    EXPECT_EQ(phase(), UpdatePhase::Downloading);

    side(*app).event(updater::Progress{42});
    EXPECT_EQ(global_.progress(), 42);
    side(*app).event(updater::Downloaded{});
    EXPECT_EQ(phase(), UpdatePhase::Installing);
    actions_.close();
    EXPECT_TRUE(global_.visible());
    side(*app).event(updater::Failed{updater::Stage::Install, "disk full"});
    EXPECT_EQ(phase(), UpdatePhase::Failed);
    EXPECT_EQ(global_.stage(), UpdateStage::Install);
    EXPECT_EQ(global_.title(), "The update could not be installed");
    actions_.install();  // not Available: nothing
    EXPECT_EQ(fetched_.size(), 1u);

    // A new check from Failed, which finds nothing: up to date.
    actions_.check();
    EXPECT_EQ(checks_, 2);
    side(*app).event(updater::CheckFinished{});
    EXPECT_EQ(phase(), UpdatePhase::UpToDate);
    EXPECT_TRUE(global_.visible()) << "the card keeps its visibility";
}

TEST_F(UpdatesTest, ACheckWhoseCardWasClosedFailsSilentlyButAFindShowsItAgain) {
    auto app = make();
    side(*app).event(updater::CheckFinished{});
    actions_.check();
    EXPECT_TRUE(global_.visible());
    actions_.close();  // during Checking
    EXPECT_FALSE(global_.visible());
    side(*app).event(updater::Failed{updater::Stage::Check, "timed out"});
    EXPECT_EQ(phase(), UpdatePhase::Idle);
    EXPECT_FALSE(global_.visible());

    actions_.check();
    actions_.close();
    side(*app).event(updater::CheckFinished{offer("1.0.109")});
    EXPECT_TRUE(global_.visible());
    EXPECT_EQ(phase(), UpdatePhase::Available);
    // A failed download is shown whether or not the card is.
    actions_.install();
    side(*app).event(
        updater::Failed{updater::Stage::Download, "The signature verification failed"});
    EXPECT_EQ(phase(), UpdatePhase::Failed);
    EXPECT_EQ(global_.title(), "The update could not be downloaded");
}

// "Check for Updates…" in a build made without an update server (the
// default) says so in the user's language, through the real check, which
// asks nothing of the network.
TEST_F(UpdatesTest, ABuildWithoutAnUpdateServerSaysSo) {
    using vellicast_ui::i18n::Language;
    const std::pair<Language, QString> languages[] = {
        {Language::English, "this build has no update server"},
        {Language::Russian, QString::fromUtf8("в этой сборке нет сервера обновлений")}};
    for (const auto& [language, text] : languages) {
        vellicast_ui::Updates global{vellicast_ui::i18n::Translator(language)};
        updater::Settings settings = updates::build_settings();
        settings.base_url = "";
        ASSERT_TRUE(start(global, settings));
        actions_.check();
        EXPECT_TRUE(global.visible());
        QTRY_COMPARE_WITH_TIMEOUT(global.phase(), UpdatePhase::Failed, 30'000);
        EXPECT_EQ(global.stage(), UpdateStage::Check);
        EXPECT_EQ(global.error(), text);
        uninstall();
    }
}

// The whole update through the real updater: the check finds 1.0.108, the
// download is verified and installed over a program folder, the relaunch is
// recorded and the event loop quits.
TEST_F(UpdatesTest, AnUpdateInstallsOverTheProgramFolderAndQuitsForTheRelaunch) {
    updater_test::HttpsServer server;
    updater_test::SigningKey key;
    updater_test::TempFolder tmp;
    const fs::path folder = tmp.path() / "vellicast";
    updater_test::install_program(folder, "old");
    const std::string archive =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    updater_test::Answer a;
    a.body = archive;
    server.answer("/a", a);
    updater_test::Answer feed;
    feed.body = fmt::format(
        R"({{"version": "1.0.108", "url": "{}/a", "signature": "{}", "format": "app"}})",
        server.base(), key.sign_release_base64(archive, "1.0.108"));
    server.answer("/update/linux-x86_64.json", feed);

    updater::Settings settings = updates::build_settings();
    settings.base_url = server.base();
    settings.public_key = key.public_key_base64();
    settings.executable = folder / "bin/vellicast";
    settings.transfer.ca_file = server.ca_file();
    ASSERT_TRUE(start(global_, settings));

    QTimer::singleShot(60'000, [] { QCoreApplication::exit(3); });
    QObject::connect(&global_, &vellicast_ui::Updates::phaseChanged, &global_, [this] {
        if (global_.phase() == UpdatePhase::Available) actions_.install();
        if (global_.phase() == UpdatePhase::Failed || global_.phase() == UpdatePhase::UpToDate)
            QCoreApplication::exit(4);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0) << global_.error().toStdString();
    EXPECT_EQ(phase(), UpdatePhase::Installing);
    EXPECT_EQ(updater_test::program_marker(folder), "new");
    EXPECT_EQ(updater::recorded_relaunch(), folder);
}

}  // namespace
}  // namespace vellicast::app
