// Sign-in end to end against a real TigerVNC Xvnc on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <tuple>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/script_server.hpp"
#include "vnc_engine/session.hpp"

extern char** environ;

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;
namespace command = session_core::session::command;

// One Xvnc on a display it picks itself (-displayfd), its RFB port on
// loopback only; stopped by its process id.
class Xvnc {
  public:
    explicit Xvnc(std::vector<std::string> security_args) {
        dir_ = std::filesystem::temp_directory_path() /
               ("vellicast-xvnc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        port_ = vnc_test::unused_port();
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args = {"Xvnc",       "-displayfd", std::to_string(fds[1]),
                                         "-localhost", "-rfbport",   std::to_string(port_),
                                         "-geometry",  "320x200",    "-nolisten",
                                         "tcp"};
        args.insert(args.end(), security_args.begin(), security_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir_ / "xvnc.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawnp(&pid_, "Xvnc", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // The display number arrives once the server is ready.
        std::string display;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        ready_ = !display.empty();
        display_ = ":" + display;
    }
    ~Xvnc() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path dir() const { return dir_; }

    // A VncAuth password file written by vncpasswd.
    static std::string password_file(const std::filesystem::path& dir, const std::string& pw) {
        std::filesystem::create_directories(dir);
        const auto file = dir / "passwd";
        const std::string cmd =
            "printf '%s\\n' '" + pw + "' | vncpasswd -f > '" + file.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        return file.string();
    }

  private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string display_;
};

class XvncSession : public ::testing::Test {
  protected:
    std::shared_ptr<const VncSnapshot> run_until_final_or_connected(SessionConfig config) {
        auto spawned = spawn_session_on(std::move(config), rt);
        if (!spawned) return nullptr;
        handle.emplace(std::move(spawned->handle));
        input.emplace(spawned->surface.input);
        framebuffer = spawned->surface.framebuffer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            auto snap = handle->snapshot.borrow();
            if (snap->state == SessionState::Connected ||
                session_core::session::is_final(snap->state))
                return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }
    std::shared_ptr<const VncSnapshot> disconnect() {
        (void)handle->commands.try_send(command::Disconnect{});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            auto snap = handle->snapshot.borrow();
            if (session_core::session::is_final(snap->state)) return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }
    void TearDown() override {
        if (handle) handle->cancel.cancel();
        handle.reset();
        rt.shutdown(std::chrono::seconds(2));
    }

    runtime::Runtime rt{runtime::RuntimeOptions{2}};
    std::optional<VncHandle> handle;
    std::optional<viewer_core::input::InputSender> input;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer;
};

std::filesystem::path scratch_dir(const char* name) {
    return std::filesystem::temp_directory_path() /
           ("vellicast-vnc-peer-" + std::to_string(::getpid()) + "-" + name);
}

TEST_F(XvncSession, VncPasswordSignsIn) {
    const auto dir = scratch_dir("right");
    const auto file = Xvnc::password_file(dir, "secret12");
    ASSERT_FALSE(file.empty());
    Xvnc server({"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    ASSERT_TRUE(server.ready());
    auto snap = run_until_final_or_connected(
        SessionConfig::new_for(server.address()).with_password("secret12"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "");
    EXPECT_EQ(snap->security, ConnectionSecurity::ClassicVncAuthentication);
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
    std::filesystem::remove_all(dir);
}

TEST_F(XvncSession, WrongVncPasswordFails) {
    const auto dir = scratch_dir("wrong");
    const auto file = Xvnc::password_file(dir, "secret12");
    ASSERT_FALSE(file.empty());
    Xvnc server({"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address()).with_password("guessed!");
    config.automatic_reconnect = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Failed);
    ASSERT_TRUE(snap->last_error);
    EXPECT_EQ(snap->last_error->kind, SessionErrorKind::AuthenticationRejected);
    EXPECT_EQ(snap->last_error->hint, FailureHint::Tag::BadPassword);
    // TigerVNC speaks 3.8 and explains the refusal.
    EXPECT_TRUE(snap->last_error->show_detail);
    EXPECT_FALSE(snap->last_error->message.empty());
    std::filesystem::remove_all(dir);
}

TEST_F(XvncSession, NoSecuritySignsInWhenAllowed) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "");
    EXPECT_EQ(snap->security, ConnectionSecurity::None);
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
}

TEST_F(XvncSession, NoSecurityIsRefusedWhenNotAllowed) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto snap = run_until_final_or_connected(SessionConfig::new_for(server.address()));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Failed);
    ASSERT_TRUE(snap->last_error);
    EXPECT_EQ(snap->last_error->hint, FailureHint::Tag::NoAllowedSecurityType);
}

}  // namespace

namespace {

// The output of a command run against the server's X display.
std::string x_output(const std::string& display, const std::string& command) {
    const std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(full.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

bool eventually(const std::function<bool()>& check) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST_F(XvncSession, PointerAndKeyInputReachTheDisplay) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected);
    // The input connection opens with the running phase.
    ASSERT_TRUE(eventually([&] { return input->send_motion({123, 45, 0}).is_ok(); }));
    EXPECT_TRUE(eventually([&] {
        return x_output(server.display(), "xdotool getmouselocation").find("x:123 y:45") !=
               std::string::npos;
    })) << x_output(server.display(), "xdotool getmouselocation");
    ASSERT_TRUE(input->send(viewer_core::input::Motion{300.4, 199.6, 0}).is_ok());
    EXPECT_TRUE(eventually([&] {
        return x_output(server.display(), "xdotool getmouselocation").find("x:300 y:199") !=
               std::string::npos;
    })) << x_output(server.display(), "xdotool getmouselocation");
    // Caps Lock reaches a non-Apple host as a toggle.
    viewer_core::input::KeyInput caps;
    caps.key = viewer_core::key::Key::CapsLock;
    caps.down = true;
    ASSERT_TRUE(input->send(caps).is_ok());
    EXPECT_TRUE(eventually([&] {
        const auto q = x_output(server.display(), "xset q");
        return q.find("Caps Lock:   on") != std::string::npos;
    })) << x_output(server.display(), "xset q");
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

// Every pixel of the engine's framebuffer is this B, G, R.
bool framebuffer_is(const framebuffer::SharedFramebuffer& shared, std::uint8_t b, std::uint8_t g,
                    std::uint8_t r) {
    auto fb = shared.read();
    if (fb->width() != 320 || fb->height() != 200) return false;
    const auto pixels = fb->pixels();
    for (std::uint32_t y = 0; y < fb->height(); ++y) {
        for (std::uint32_t x = 0; x < fb->width(); ++x) {
            const auto* p = pixels.data() + y * fb->stride() + x * 4;
            if (p[0] != b || p[1] != g || p[2] != r) return false;
        }
    }
    return true;
}

TEST_F(XvncSession, FramebufferFollowsTheServersScreen) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected);
    for (const auto& [colour, b, g, r] :
         {std::tuple{"#ff8000", 0x00, 0x80, 0xff}, std::tuple{"#123456", 0x56, 0x34, 0x12}}) {
        ASSERT_EQ(std::system(("DISPLAY=" + server.display() + " xsetroot -solid '" + colour + "'").c_str()), 0);
        EXPECT_TRUE(eventually([&, b = b, g = g, r = r] {
            return framebuffer_is(*framebuffer, static_cast<std::uint8_t>(b),
                                  static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r));
        })) << colour << " " << [&] {
            auto fb = framebuffer->read();
            const auto* p = fb->pixels().data();
            return std::to_string(fb->width()) + "x" + std::to_string(fb->height()) + " " +
                   std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
        }();
    }
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}
