// The settings panel's switches and discovery, against a real settings file
// and discovery backends the test drives (nothing touches a network).

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "connection_store/folder_lock.hpp"
#include "connection_store/settings.hpp"
#include "logging/setup.hpp"
#include "support/host_builders.hpp"
#include "support/sidebar_fixture.hpp"

namespace vellicast::testing {
namespace {

using bonjour_discovery::BackendEvent;
using bonjour_discovery::DiscoveryError;
using bonjour_discovery::DiscoverySource;

// The first name is the identity: the row's key is "d:" and this name, and a removal has to give
// the same one to take the row away. The host name's trailing dot is dropped in the row, where it
// is joined with the port as "mac.local:5900".
BackendEvent mac_found() {
    return BackendEvent::resolved({"Mac._rfb._tcp.local.",
                                   "Mac",
                                   "mac.local.",
                                   {address("10.0.0.5")},
                                   2,
                                   {},
                                   5900,
                                   DiscoverySource::Bonjour});
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SidebarSettingsTest : public SidebarFixture {
  protected:
    // The verbose switch is set through a free function and not through the fixture, so a test
    // that leaves it on would carry it into the next test in this process.
    void TearDown() override {
        logging::set_verbose(false);
        SidebarFixture::TearDown();
    }
    // Reads the file anew on each call. Tests compare this with what the panel shows, since the
    // two differ while a save is still under way or has failed.
    connection_store::AppSettings on_disk() { return stores_->settings().load().settings; }
};

TEST_F(SidebarSettingsTest, SwitchesAreSavedAndTheLastOneWins) {
    start();
    actions_.open_settings();
    EXPECT_TRUE(hosts_->settings_open());
    EXPECT_FALSE(hosts_->settings().discovery);
    actions_.set_verbose_logging(true);
    actions_.set_verbose_logging(false);
    actions_.set_force_h264(true);
    actions_.set_check_rdp_port(false);
    // The panel shows a switch at once, without waiting for the save; only the file has to be
    // polled for.
    EXPECT_TRUE(hosts_->settings().force_h264);
    EXPECT_FALSE(hosts_->settings().check_rdp_port);
    EXPECT_FALSE(app_->settings_panel().checks_rdp_port());
    // Verbose logging was switched on and then off, so the file must settle on off. All three
    // values are checked in one read, so a file that holds only some of them does not pass.
    EXPECT_TRUE(until([&] {
        const auto s = on_disk();
        return s.force_h264 && !s.check_rdp_port && !s.verbose_logging;
    }));
    actions_.close_settings();
    EXPECT_FALSE(hosts_->settings_open());
}

TEST_F(SidebarSettingsTest, AValueItAlreadyHasSavesNothing) {
    start();
    // With the file gone, any save would bring it back, which makes a needless one easy to see.
    std::filesystem::remove(stores_->settings().path());
    actions_.set_force_h264(false);
    actions_.set_discovery(false);
    // There is nothing to wait for when nothing should happen, so this gives a wrong save time to
    // show itself.
    QTest::qWait(100);
    EXPECT_FALSE(std::filesystem::exists(stores_->settings().path()));
    EXPECT_EQ(discovery_->started(), 0);
}

TEST_F(SidebarSettingsTest, ASaveErrorIsShownUntilTheNextSwitch) {
    start();
    std::filesystem::remove(stores_->settings().path());
    // A folder with something in it, where the settings file goes, makes the save fail.
    std::filesystem::create_directories(stores_->settings().path() / "in-the-way");
    actions_.set_force_h264(true);
    EXPECT_TRUE(until([&] { return !hosts_->settings().error.isEmpty(); }));
    // A failed save does not turn the switch back; the panel keeps what the user chose and shows
    // the error beside it.
    EXPECT_TRUE(hosts_->settings().force_h264);
    std::filesystem::remove_all(stores_->settings().path());
    actions_.set_force_h264(false);
    // Checked straight after the call: the old error goes with the next switch, before the new
    // save has ended. The file itself is waited for below.
    EXPECT_EQ(hosts_->settings().error, "");
    EXPECT_TRUE(until([&] { return std::filesystem::exists(stores_->settings().path()); }));
}

TEST_F(SidebarSettingsTest, AnotherProcessHoldingTheFolderNeverStallsTheWindow) {
    start();
    actions_.open_settings();
    const auto before = on_disk();
    LockHolder other(data_.path());
    ASSERT_TRUE(other.holding());

    // Three switches while the other process holds the folder: each shows
    // at once, none is lost, and the window goes on answering.
    StallMeter meter;
    // Taken before the first switch, so the time until the error covers the whole wait for the
    // folder.
    const auto first = Clock::now();
    actions_.set_verbose_logging(true);
    // qWait runs the event loop, so the window's work goes on between the switches. They come at
    // about 0, 300 and 600 ms, all well inside the time the store waits for the folder.
    QTest::qWait(300);
    actions_.set_force_h264(true);
    QTest::qWait(300);
    actions_.set_check_rdp_port(false);
    EXPECT_TRUE(hosts_->settings().verbose_logging);
    EXPECT_TRUE(hosts_->settings().force_h264);
    EXPECT_FALSE(hosts_->settings().check_rdp_port);

    // Once the store has waited its patience the panel says why they are
    // not saved; the file is as it was.
    ASSERT_TRUE(
        until([&] { return !hosts_->settings().error.isEmpty(); }, std::chrono::seconds(60)));
    // Both figures are taken before the file is read and anything is printed, so the test's own
    // work does not count in them.
    const auto reported = std::chrono::duration_cast<milliseconds>(Clock::now() - first);
    const auto stall = meter.longest();
    const std::string error = hosts_->settings().error.toStdString();
    EXPECT_EQ(error, (data_.path() / connection_store::kFolderLockName).string() +
                         ": held by another process for over 10000 ms");
    EXPECT_EQ(on_disk(), before);
    std::cout << "[ figures  ] UI thread's longest stall " << stall.count()
              << " ms while another process held the folder; the failure shown after "
              << reported.count() << " ms" << std::endl;
    // The store waits 10 s for the folder. A UI thread that waited along would stall for about
    // that long, so 2 s tells the two apart and still leaves room for a slow machine.
    EXPECT_LT(stall, milliseconds(2'000)) << "the window waited for the folder";
    // An error shown any earlier would mean that the store gave up before its patience was over.
    EXPECT_GE(reported, connection_store::FolderLock::kPatience);

    // The other process lets go: what was kept is saved without another
    // switch, and the panel no longer says it could not be.
    other.release();
    EXPECT_TRUE(until(
        [&] {
            const auto s = on_disk();
            return s.verbose_logging && s.force_h264 && !s.check_rdp_port;
        },
        std::chrono::seconds(60)));
    // Waited for on its own: the file can be complete a moment before the panel hears of it.
    EXPECT_TRUE(until([&] { return hosts_->settings().error.isEmpty(); }));
}

TEST_F(SidebarSettingsTest, ASaveThatFailedIsTriedAgainOnceTheFolderAllowsIt) {
    start();
    // A folder where the lock file goes fails every save, with a word.
    const auto lock = data_.path() / connection_store::kFolderLockName;
    // An ordinary lock file may be there from the start, and a folder cannot be made over it.
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    actions_.set_force_h264(true);
    ASSERT_TRUE(until([&] { return !hosts_->settings().error.isEmpty(); }));
    EXPECT_EQ(hosts_->settings().error.toStdString(),
              lock.string() + ": the lock file is a folder; remove it to save again");
    // The panel shows the switch on while the file still has it off; the kept value is what the
    // later try has to write.
    EXPECT_FALSE(on_disk().force_h264);
    // From here on the test touches no switch, so the save that follows can only come from the
    // panel trying again by itself.
    std::filesystem::remove(lock);
    EXPECT_TRUE(until([&] { return on_disk().force_h264; }, std::chrono::seconds(30)));
    EXPECT_TRUE(until([&] { return hosts_->settings().error.isEmpty(); }));
    EXPECT_TRUE(hosts_->settings().force_h264);
}

TEST_F(SidebarSettingsTest, DiscoveredHostsComeAndGoWithTheSwitch) {
    // Saved before the start, so that the load finds it and it is the one row that stays
    // throughout.
    const auto saved = save_named("Studio", "10.0.0.9:5900");
    start(true);
    // Two backends, Bonjour and LAN. Nothing may be announced until both are running.
    EXPECT_TRUE(until([&] { return discovery_->alive() == 2; }));
    discovery_->announce(mac_found());
    EXPECT_TRUE(until([&] { return row_keys().size() == 3; }));
    // Three rows for two hosts: the "nearby" heading is a row too. It comes with the first
    // discovered host and goes with the last, which is why the count falls from 3 to 1 and not to
    // 2.
    EXPECT_EQ(row_keys(), (QStringList{QString::fromStdString("b:" + saved.id.text()), "h:nearby",
                                       "d:Mac._rfb._tcp.local."}));
    EXPECT_EQ(app_->sidebar().rows().row(2).endpoint, "mac.local:5900");
    discovery_->announce(BackendEvent::removed("Mac._rfb._tcp.local."));
    EXPECT_TRUE(until([&] { return row_keys().size() == 1; }));
    discovery_->announce(mac_found());
    EXPECT_TRUE(until([&] { return row_keys().size() == 3; }));

    actions_.set_discovery(false);
    // No removal is announced here. Switching off must itself stop both backends and take away the
    // rows they had brought.
    EXPECT_TRUE(until([&] { return discovery_->alive() == 0 && row_keys().size() == 1; }));
    EXPECT_FALSE(on_disk().discovery_enabled);
    actions_.set_discovery(true);
    EXPECT_TRUE(until([&] { return discovery_->alive() == 2; }));
    // Counts starts over the whole test, not running backends: two at the beginning and two after
    // the switch came back on.
    EXPECT_EQ(discovery_->started(), 4);
    EXPECT_EQ(hosts_->discovery_error(), "");
}

TEST_F(SidebarSettingsTest, SwitchedOffBeforeTheStartGotTheMutex) {
    start();
    {
        // Starting the backends needs this mutex, so holding it keeps a start waiting while the
        // switch goes on and off again. The scope must end before the checks below, or the start
        // would never get its turn.
        std::lock_guard busy(stores_->discovery_mutex());
        actions_.set_discovery(true);
        actions_.set_discovery(false);
        QTest::qWait(50);
    }
    EXPECT_TRUE(until([&] { return on_disk().discovery_enabled == false; }));
    // The mutex is free now. A start that was still waiting gets time to run, and must see that it
    // is no longer wanted.
    QTest::qWait(100);
    EXPECT_EQ(discovery_->started(), 0);
    // The list of browses is read under the same mutex that the starts take.
    std::lock_guard lock(stores_->discovery_mutex());
    EXPECT_TRUE(stores_->browses().empty());
}

TEST_F(SidebarSettingsTest, BackendsThatCannotStart) {
    // Set before the start, as the backends are started with the load. Only Bonjour fails, so one
    // backend is left alive.
    discovery_->bonjour_fails = DiscoveryError::start_failed("no daemon");
    start(true);
    EXPECT_TRUE(until([&] { return discovery_->alive() == 1; }));
    QTest::qWait(50);
    // One backend is enough for discovery to work, so a single failure is not shown.
    EXPECT_EQ(hosts_->discovery_error(), "");

    actions_.set_discovery(false);
    EXPECT_TRUE(until([&] { return discovery_->alive() == 0; }));
    // Bonjour's failure is still set from above, so now neither can start and both reasons are
    // shown, Bonjour's first.
    discovery_->lan_fails = DiscoveryError::start_failed("no sockets");
    actions_.set_discovery(true);
    EXPECT_TRUE(until([&] { return !hosts_->discovery_error().isEmpty(); }));
    EXPECT_EQ(hosts_->discovery_error(),
              "Bonjour: the discovery backend could not be started: no daemon; "
              "LAN: the discovery backend could not be started: no sockets");
    discovery_->bonjour_fails.reset();
    discovery_->lan_fails.reset();
    // Off and on again, since setting a value it already has does nothing. The error goes once a
    // start succeeds.
    actions_.set_discovery(false);
    actions_.set_discovery(true);
    EXPECT_TRUE(until([&] { return hosts_->discovery_error().isEmpty(); }));
}

TEST_F(SidebarSettingsTest, NoDiscoveryAfterTheStoresClosedIt) {
    start();
    // Closing is final: the switch can still be turned on, but no backend is started after it.
    stores_->close_browses();
    actions_.set_discovery(true);
    QTest::qWait(100);
    EXPECT_EQ(discovery_->started(), 0);
}

}  // namespace
}  // namespace vellicast::testing
