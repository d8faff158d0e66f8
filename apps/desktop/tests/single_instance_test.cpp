// The claim on a data folder: the first copy holds it, a later start hands
// over to it, a copy that holds it without answering makes a later start
// fail, and a copy killed outright leaves nothing that blocks the next.

#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "app/ui_thread.hpp"
#include "support/helpers.hpp"

namespace vellicast::single_instance {
namespace {

using namespace std::chrono_literals;
using vellicast::testing::TempFolder;

// The running copy's event loop takes the raise requests.
class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        app::event_loop::open();
    }
    void TearDown() override { app::event_loop::close(); }
};

TEST_F(SingleInstance, TheFirstCopyHoldsTheFolderAndALaterStartHandsOver) {
    TempFolder data;
    TempFolder other;
    auto first = claim(data.path(), 200ms);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    EXPECT_TRUE(std::filesystem::exists(data.path() / kSocketName));

    // Before the running copy answers (it is still starting), a later start
    // waits for it and gives up with a clear error.
    const auto unanswered = claim(data.path(), 300ms);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "another copy of Vellicast holds the data folder " +
                                      data.path().string() + " and does not answer");

    // Answering: a later start hands over and holds nothing.
    (*first)->answer(nullptr);
    const auto later = claim(data.path(), 30s);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(*later);

    // Another data folder is another copy.
    auto elsewhere = claim(other.path(), 200ms);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_TRUE(*elsewhere);

    // Shutting down (the event loop is gone): a later start is not told
    // that anything was raised; it waits for the folder to come free.
    app::event_loop::close();
    const auto shutting_down = claim(data.path(), 300ms);
    EXPECT_FALSE(shutting_down);
    app::event_loop::open();

    // Gone: its socket goes with it and the folder is free again.
    first->reset();
    EXPECT_FALSE(std::filesystem::exists(data.path() / kSocketName));
    const auto again = claim(data.path(), 200ms);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
}

TEST_F(SingleInstance, ACopyKilledOutrightLeavesNothingThatBlocksTheNextStart) {
    TempFolder data;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = claim(data.path(), 200ms);
        if (!held || !*held) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Its socket is still there, with nobody behind it.
    ASSERT_TRUE(std::filesystem::exists(data.path() / kSocketName));

    const auto next = claim(data.path(), 200ms);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(*next);
    // And the new copy is the one a later start reaches.
    (*next)->answer(nullptr);
    const auto later = claim(data.path(), 30s);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(*later);
}

}  // namespace
}  // namespace vellicast::single_instance
