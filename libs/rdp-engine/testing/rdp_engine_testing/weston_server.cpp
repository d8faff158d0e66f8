#include "rdp_engine_testing/weston_server.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "rdp_engine_testing/rdp_peers.hpp"

namespace rdp_test {

WestonServer::WestonServer(std::uint32_t width, std::uint32_t height) {
    const auto& dir = dir_.path();
    const auto runtime = dir / "runtime";
    std::error_code ec;
    std::filesystem::create_directories(runtime, ec);
    if (ec || ::chmod(runtime.c_str(), 0700) != 0) return;
    // The backend takes TLS only with a key and a certificate of its own.
    if (test_support::run_to_end(
            {"winpr-makecert", "-rdp", "-silent", "-path", dir.string(), "-n", "weston"},
            dir / "makecert.log") != 0)
        return;
    // No Wayland client at all: the RDP backend makes a seat for each client
    // that connects and drops it when that client goes, and a shell or input
    // method binding the seat as it goes is cut off; weston quits when its
    // shell dies so. The kiosk shell runs inside weston, and the output is
    // still sent in full to every client that connects.
    {
        std::ofstream ini(dir / "weston.ini");
        ini << "[core]\nshell=kiosk-shell.so\n\n[input-method]\npath=\n";
        if (!ini.flush()) return;
    }
    auto argv = [&](std::uint16_t port) {
        return std::vector<std::string>{"env",
                                        "XDG_RUNTIME_DIR=" + runtime.string(),
                                        "weston",
                                        "--backend=rdp-backend.so",
                                        "--address=127.0.0.1",
                                        "--port=" + std::to_string(port),
                                        "--rdp-tls-cert=" + (dir / "weston.crt").string(),
                                        "--rdp-tls-key=" + (dir / "weston.key").string(),
                                        "--width=" + std::to_string(width),
                                        "--height=" + std::to_string(height),
                                        "--config=" + (dir / "weston.ini").string(),
                                        "--idle-time=0",
                                        "--log=" + (dir / "weston.log").string()};
    };
    ready_ = start_listening(process_, argv, dir / "weston.out", port_, false);
}

WestonServer::~WestonServer() {
    process_.stop();
}

std::string WestonServer::log_tail() const {
    return test_support::tail_of(dir_.path() / "weston.log") +
           test_support::tail_of(dir_.path() / "weston.out");
}

}  // namespace rdp_test
