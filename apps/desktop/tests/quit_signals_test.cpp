// The quit signals in a child process each (the handlers stay installed for
// the life of a process): the first signal is queued for the UI thread and
// the process goes on; a second one ends it at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdlib>

#include "app/quit_signals.hpp"
#include "support/helpers.hpp"

namespace vellicast {
namespace {

class QuitSignals : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(QuitSignals, FirstReachesTheEventLoopOnceASecondEndsTheProcess) {
    const int first = GetParam();
    const int second = first == SIGTERM ? SIGINT : SIGTERM;
    EXPECT_EXIT(
        {
            testing::ensure_application();
            if (!quit_signals::install()) std::_Exit(10);
            // Raised before the watch exists: it waits for the loop.
            std::raise(first);
            int seen = 0;
            int calls = 0;
            quit_signals::watch(QCoreApplication::instance(), [&](int signal) {
                seen = signal;
                ++calls;
                QCoreApplication::quit();
            });
            QTimer::singleShot(10000, [] { std::_Exit(11); });
            QCoreApplication::exec();
            if (seen != first || calls != 1) std::_Exit(12);
            // The shutdown is under way: the next signal is not queued.
            std::raise(second);
            std::_Exit(13);
        },
        ::testing::KilledBySignal(second), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return quit_signals::name(info.param);
                         });

}  // namespace
}  // namespace vellicast
