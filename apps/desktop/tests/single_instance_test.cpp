// The claim on a data folder: the first copy holds it, a later start hands
// over to it, a copy that holds it without answering makes a later start
// fail, and a copy killed outright leaves nothing that blocks the next.

#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "app/ui_thread.hpp"
#include "support/helpers.hpp"

namespace vellicast::single_instance {
namespace {

using namespace std::chrono_literals;
using vellicast::testing::mode_of;
using vellicast::testing::TempFolder;
using Clock = std::chrono::steady_clock;

// A client of the running copy's socket that the test drives byte by byte.
class Client {
  public:
    explicit Client(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        since_ = Clock::now();
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // How long after connecting the running copy closed this connection,
    // waiting at most `limit` for it; none when it kept it open.
    std::optional<std::chrono::milliseconds> closed_after(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd source{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&source, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char c = 0;
            const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
            if (n <= 0) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_);
            }
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    Clock::time_point since_;
};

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

TEST_F(SingleInstance, TheSocketIsForThisUserAlone) {
    TempFolder data;
    // Whatever the umask would let others have.
    const mode_t umask = ::umask(022);
    auto first = claim(data.path(), 200ms);
    ::umask(umask);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    struct stat st {};
    ASSERT_EQ(::lstat((data.path() / kSocketName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SingleInstance, SlowClientsHoldOnlyThemselves) {
    TempFolder data;
    auto first = claim(data.path(), 200ms);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    (*first)->answer(nullptr);
    const auto socket = data.path() / kSocketName;

    // More clients than the copy serves side by side, saying nothing; then
    // one more that says nothing, and one that sends its request a byte
    // every 300 ms, as a start stopped in a debugger might.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<Client>(socket));
    Client silent(socket);
    Client dripping(socket);
    ASSERT_TRUE(silent.connected() && dripping.connected());
    std::atomic<bool> dripped_whole{true};
    std::jthread drip([&] {
        for (char c : kRaiseRequest) {
            if (!dripping.send(std::string_view(&c, 1))) {
                dripped_whole = false;
                return;
            }
            std::this_thread::sleep_for(300ms);
        }
    });

    // A second start meanwhile is answered at once.
    const auto asked = Clock::now();
    const auto later = claim(data.path(), 5s);
    const auto answered =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(*later) << "the running copy took the start over";

    // Each slow one is dropped when its one second for the whole request is
    // up, however it spreads its bytes.
    const auto silent_dropped = silent.closed_after(10s);
    const auto dripping_dropped = dripping.closed_after(10s);
    drip.join();
    std::cout << "[ figures  ] a second start answered in " << answered.count()
              << " ms beside 22 slow clients; a silent client dropped after "
              << (silent_dropped ? silent_dropped->count() : -1)
              << " ms, one sending a byte every 300 ms after "
              << (dripping_dropped ? dripping_dropped->count() : -1) << " ms" << std::endl;
    EXPECT_LT(answered, 900ms) << "a slow client held the next";
    ASSERT_TRUE(silent_dropped);
    ASSERT_TRUE(dripping_dropped);
    EXPECT_GE(*silent_dropped, 900ms);
    EXPECT_LT(*silent_dropped, 5s);
    EXPECT_GE(*dripping_dropped, 900ms);
    EXPECT_LT(*dripping_dropped, 5s);
    EXPECT_FALSE(dripped_whole) << "a request spread over 1.8 s was taken";

    // And the copy still serves the next start once they are gone.
    crowd.clear();
    const auto again = claim(data.path(), 5s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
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
