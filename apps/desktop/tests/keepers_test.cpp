// The keepers on their own, without an App: real stores in a temporary
// folder, the host list they look saved hosts up in, and a fake of the side
// that shows what they saved. A sign-in goes into the right saved host, a
// connected session is recorded, and what is saved after the showing side
// went is still saved.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/keepers.hpp"
#include "app/profile_jobs.hpp"
#include "app/saved_hosts.hpp"
#include "app/ui_link.hpp"
#include "hosts/host_list.hpp"
#include "support/app_fixture.hpp"

namespace vellicast::testing {
namespace {

using connection_store::ConnectionProfile;
using connection_store::RecentSession;
using session::Protocol;
using session::SessionOutcome;

// What the keepers showed, in order.
class ShownHosts : public app::SavedHosts {
  public:
    // Both overrides only append, so a test can wait for one more entry than before and also see
    // that nothing further was shown.
    void saved_profile(ConnectionProfile profile) override { saved.push_back(std::move(profile)); }
    void recent_sessions(std::vector<RecentSession> sessions) override {
        recents.push_back(std::move(sessions));
    }
    // The link is drawn from lifetime_ and so is tied to this object, while the keepers that hold
    // it may go on after the object is destroyed.
    app::UiLink<app::SavedHosts> link() { return lifetime_.link<app::SavedHosts>(*this); }

    std::vector<ConnectionProfile> saved;
    // One entry per showing, each a whole list of sessions, so back() is the latest list and not
    // the latest session.
    std::vector<std::vector<RecentSession>> recents;

  private:
    // Declared last and therefore destroyed first: the lifetime ends while the two vectors still
    // exist.
    app::UiLifetime lifetime_;
};

class KeepersTest : public AppFixture {
  protected:
    // The base set-up runs first because the keepers are built on its stores_ and rt_.
    void SetUp() override {
        AppFixture::SetUp();
        shown_ = std::make_unique<ShownHosts>();
        keepers_ = std::make_unique<app::Keepers>(stores_, &rt_, list_, shown_->link());
    }
    void TearDown() override {
        // Jobs must have finished before the keepers go, and the keepers before the stores and
        // runtime they were given.
        ASSERT_TRUE(idle());
        keepers_.reset();
        AppFixture::TearDown();
    }

    // A new saved host of `address`, in the stores and in the host list.
    ConnectionProfile listed_host(const std::string& address) {
        ConnectionProfile profile = save_host(address);
        listed_.push_back(profile);
        // The whole accumulated list is handed over, not just the new host, so hosts listed
        // earlier in the same test stay findable.
        list_->set_profiles(listed_);
        return profile;
    }
    // Waits until no profile job is busy. Tests that expect nothing to be saved need this, since
    // an unchanged store could otherwise just mean that the job had not run yet.
    bool idle() {
        return until([&] { return keepers_->profile_jobs()->busy() == 0; });
    }

    std::vector<ConnectionProfile> listed_;
    // Shared with the keepers, so hosts a test lists after SetUp can still be looked up by them.
    std::shared_ptr<hosts::HostList> list_ = std::make_shared<hosts::HostList>();
    std::unique_ptr<ShownHosts> shown_;
    std::unique_ptr<app::Keepers> keepers_;
};

TEST_F(KeepersTest, ASignInIsSavedIntoItsSavedHostAndShownAndAnEmptyPasswordSavesNothing) {
    const ConnectionProfile host = listed_host("10.0.1.5:5900");
    const session::CredentialKeeper keeper = keepers_->credential_keeper(host.id);
    ASSERT_TRUE(keeper);

    (*keeper)("  ann ", runtime::SecretBuffer::from_text("pw"));
    // The stores are read below without another wait, so this relies on the name and password
    // being written before the host is shown.
    ASSERT_TRUE(until([&] { return shown_->saved.size() == 1; })) << "the saved host is shown";
    EXPECT_EQ(shown_->saved[0].id, host.id);
    EXPECT_EQ(shown_->saved[0].username, "ann") << "the account is kept without its spaces";
    EXPECT_EQ(load_host(host.id).username, "ann");
    EXPECT_EQ(stored_password(host.id), "pw");

    (*keeper)("bob", runtime::SecretBuffer{});
    // No showing is expected here, so there is only the end of the jobs to wait for. The name
    // "bob" is dropped along with the empty password.
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown_->saved.size(), 1u);
    EXPECT_EQ(load_host(host.id).username, "ann");
    EXPECT_EQ(stored_password(host.id), "pw");
}

TEST_F(KeepersTest, AnAddressSignInGoesIntoTheSavedHostOfItsEndpointUnlessItWasFoundNotToBeIt) {
    struct Case {
        const char* what;
        const char* host;
        bool not_that_host;
    };
    for (const Case c : {Case{"the saved host of the endpoint", "10.0.1.6", false},
                         Case{"a host that only claimed its name", "10.0.1.9", true}}) {
        SCOPED_TRACE(c.what);
        const std::string address = std::string(c.host) + ":5900";
        const ConnectionProfile host = listed_host(address);
        // Both counts are taken after listing the host and anew for each row, because the stores
        // and shown_ carry over from the first row to the second.
        const std::size_t before = saved_hosts();
        const std::size_t shown = shown_->saved.size();
        // In both rows the listed host has exactly the endpoint signed in to. Only this id tells
        // them apart: empty allows the match, while host.id rules it out and a new saved host is
        // expected, before + 1.
        const auto not_saved_as =
            c.not_that_host ? std::optional(host.id) : std::optional<connection_store::ProfileId>();
        const session::CredentialKeeper keeper =
            keepers_->ad_hoc_credential_keeper(c.host, address, 5900, Protocol::Vnc, not_saved_as);

        (*keeper)("ann", runtime::SecretBuffer::from_text("typed"));
        ASSERT_TRUE(until([&] { return shown_->saved.size() == shown + 1; }));
        const ConnectionProfile& saved = shown_->saved.back();
        EXPECT_EQ(saved_hosts(), before + (c.not_that_host ? 1 : 0));
        EXPECT_EQ(saved.id == host.id, !c.not_that_host);
        EXPECT_EQ(saved.host, c.host);
        EXPECT_EQ(stored_password(saved.id), "typed");
        // In the first row host is the one saved into, so it has a password; in the second it must
        // still have none.
        EXPECT_EQ(stored_password(host.id).has_value(), !c.not_that_host)
            << "the other host's password is never written";
    }
}

TEST_F(KeepersTest, OnlyAConnectedSessionIsRecordedAndItsSavedHostShown) {
    const ConnectionProfile host = listed_host("10.0.1.7:5900");
    const session::OutcomeObserver observer =
        keepers_->outcome_observer(host.id, host.name, "10.0.1.7", 5900, Protocol::Vnc);

    (*observer)(SessionOutcome::failed("refused"));
    (*observer)(SessionOutcome::closed());
    // Waiting here, before the connected outcome, keeps a late record of the failed or closed one
    // from being mistaken for it.
    ASSERT_TRUE(idle());
    EXPECT_TRUE(shown_->recents.empty());
    EXPECT_TRUE(shown_->saved.empty());

    (*observer)(SessionOutcome::connected());
    // The session list and the saved host arrive through separate calls, so the wait is for both
    // and assumes no order.
    ASSERT_TRUE(until([&] { return !shown_->recents.empty() && !shown_->saved.empty(); }));
    // Three outcomes were reported, but only the connected one may leave an entry.
    ASSERT_EQ(shown_->recents.back().size(), 1u);
    EXPECT_EQ(shown_->recents.back()[0].profile_id, host.id);
    EXPECT_EQ(shown_->recents.back()[0].host, "10.0.1.7");
    EXPECT_EQ(shown_->saved.back().id, host.id);
    EXPECT_TRUE(shown_->saved.back().last_connected_at.has_value());
}

TEST_F(KeepersTest, WhatIsSavedAfterTheShowingSideWentIsSavedAndShownNowhere) {
    const ConnectionProfile host = listed_host("10.0.1.8:5900");
    const session::CredentialKeeper keeper = keepers_->credential_keeper(host.id);
    // The keeper was obtained while the showing side existed and is called after it is gone, so
    // its link has no target when the save finishes.
    shown_.reset();
    (*keeper)("ann", runtime::SecretBuffer::from_text("pw"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(stored_password(host.id), "pw");
}

}  // namespace
}  // namespace vellicast::testing
