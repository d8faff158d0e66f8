#include "logging/log.hpp"

#include "app/single_instance.hpp"

#include <QPointer>
#include <QQuickWindow>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/ui_thread.hpp"
#include "connection_store/atomic.hpp"

namespace vellicast::single_instance {

namespace {

constexpr std::string_view kTarget = "vellicast";
using Clock = std::chrono::steady_clock;

std::string system_error(int error) {
    return connection_store::IoError::from_errno(error).text;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The socket's address: its path in the data folder, or the same file
// reached through the open folder when that path is too long for a socket
// address.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& folder, int folder_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / kSocketName).string();
    if (path.size() >= sizeof address.sun_path) {
        path = fmt::format("/proc/self/fd/{}/{}", folder_fd, kSocketName);
    }
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Applies the time left until `deadline` (at least a tenth of a second) to
// the socket's reads and writes.
void limit_waits(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    left = std::max(left, std::chrono::microseconds(100'000));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line of at most a few bytes: what either side sends.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 16) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Asks the copy that holds the folder to raise its window; true once it
// said it took the request. False when nobody answers (the copy is still
// starting, or already going).
bool ask_to_raise(const sockaddr_un& address, Clock::time_point deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    limit_waits(fd, deadline);
    bool raised = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send_all(fd, kRaiseRequest)) {
        raised = read_line(fd) == kRaiseAnswer;
    }
    ::close(fd);
    return raised;
}

void raise_window(QQuickWindow& window) {
    window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.requestActivate();
}

}  // namespace

runtime::Result<std::unique_ptr<Instance>, std::string> claim(
    const std::filesystem::path& data_folder, std::chrono::milliseconds patience) {
    int folder = ::open(data_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return runtime::Err{fmt::format("the data folder cannot be locked: {}: {}",
                                        data_folder.string(), system_error(errno))};
    }
    int lock = ::openat(folder, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        const int error = errno;
        close_fd(folder);
        return runtime::Err{fmt::format("the data folder cannot be locked: {}: {}",
                                        (data_folder / kLockName).string(), system_error(error))};
    }
    const std::optional<sockaddr_un> address = socket_address(data_folder, folder);
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            // A file system without advisory locks: this copy runs, and a
            // second one would too.
            logging::warn(kTarget, fmt::format("the data folder cannot be locked ({}); a second "
                                               "copy of the program will not be noticed",
                                               system_error(error)));
            close_fd(lock);
            break;
        }
        // Held: another copy runs with this folder.
        if (address && ask_to_raise(*address, deadline)) {
            logging::info(kTarget, "already running: the running copy raised its window",
                          logging::field("directory", data_folder.string()));
            close_fd(lock);
            close_fd(folder);
            return std::unique_ptr<Instance>();
        }
        if (Clock::now() >= deadline) {
            close_fd(lock);
            close_fd(folder);
            return runtime::Err{fmt::format(
                "another copy of Vellicast holds the data folder {} and does not answer",
                data_folder.string())};
        }
        ::usleep(50'000);
    }

    // The first copy. A socket file left here belongs to a copy that is gone
    // (its lock went with it): it is replaced.
    int listener = -1;
    ::unlinkat(folder, kSocketName, 0);
    if (address) listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener >= 0 &&
        (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
         ::listen(listener, 8) != 0)) {
        logging::warn(kTarget,
                      fmt::format("a second start cannot reach this copy: {}: {}",
                                  (data_folder / kSocketName).string(), system_error(errno)));
        close_fd(listener);
    }
    return std::unique_ptr<Instance>(new Instance(lock, listener, folder));
}

void Instance::answer(QQuickWindow* window) {
    if (listener_ < 0 || door_.joinable()) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return;
    door_ = std::thread([this, target = QPointer<QQuickWindow>(window)] { serve(target); });
}

void Instance::serve(QPointer<QQuickWindow> window) {
    ::pthread_setname_np(::pthread_self(), "single-instance");
    for (;;) {
        pollfd sources[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(sources, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (sources[1].revents != 0) return;
        int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        // A start that asks is answered at once; one that says nothing is
        // dropped after a second.
        limit_waits(peer, Clock::now() + std::chrono::seconds(1));
        // Once the event loop is gone this copy is shutting down: the
        // request goes unanswered, and the later start waits for the folder
        // to come free instead of ending.
        if (read_line(peer) == kRaiseRequest && app::post_job(app::UiJob([window] {
                if (window.isNull()) return;
                raise_window(*window);
                logging::info(kTarget, "a second start raised the window");
            }))) {
            send_all(peer, kRaiseAnswer);
        }
        ::close(peer);
    }
}

Instance::~Instance() {
    if (door_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        door_.join();
    }
    close_fd(wake_);
    // The socket goes before the lock: a later start never finds this
    // copy's socket without its lock.
    if (listener_ >= 0) {
        close_fd(listener_);
        ::unlinkat(folder_, kSocketName, 0);
    }
    close_fd(lock_);
    close_fd(folder_);
}

}  // namespace vellicast::single_instance
