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
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/ui_thread.hpp"
#include "connection_store/atomic.hpp"

namespace vellicast::single_instance {

namespace {

constexpr std::string_view kTarget = "vellicast";
using Clock = std::chrono::steady_clock;
// A later start says what it wants at once: this is all the time one gets
// for its whole request.
constexpr auto kRequestTime = std::chrono::seconds(1);
// The starts served side by side.
constexpr std::size_t kMaxClients = 16;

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
// the socket's sends and its connect.
void limit_sends(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    left = std::max(left, std::chrono::microseconds(100'000));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The milliseconds until `deadline` for poll, none below zero.
int poll_wait(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// What either side sends is one line of a few bytes; anything longer is not
// a line of ours.
constexpr std::size_t kLineLimit = 16;

// The line so far plus what has come: true once it is complete (a newline,
// or too long to be ours), cut after its newline.
bool take_line(std::string& line, const char* data, std::size_t size) {
    line.append(data, size);
    if (const auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end + 1);
        return true;
    }
    return line.size() >= kLineLimit;
}

// One line, all of it by `deadline`; what came by then otherwise.
std::string read_line(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        pollfd source{fd, POLLIN, 0};
        const int ready = ::poll(&source, 1, poll_wait(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char buffer[kLineLimit];
        const ssize_t n = ::recv(fd, buffer, kLineLimit - line.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return line;
        if (take_line(line, buffer, static_cast<std::size_t>(n))) return line;
    }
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
    limit_sends(fd, deadline);
    bool raised = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send_all(fd, kRaiseRequest)) {
        raised = read_line(fd, deadline) == kRaiseAnswer;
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
    if (address) listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket file is made private before anyone can connect: bind gives
    // it the umask's mode, and only listen opens it.
    if (listener >= 0 &&
        (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
         ::fchmodat(folder, kSocketName, 0600, 0) != 0 || ::listen(listener, 16) != 0)) {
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
    // Every start that asks is served at once, side by side: one that sends
    // slowly, or says nothing, holds only itself, and is dropped when its
    // time for the whole request is up.
    struct Client {
        int fd = -1;
        Clock::time_point deadline;
        std::string line;
    };
    std::deque<Client> clients;
    auto drop = [](Client& client) { close_fd(client.fd); };
    auto take_request = [&](Client& client) {
        // Once the event loop is gone this copy is shutting down: the
        // request goes unanswered, and the later start waits for the folder
        // to come free instead of ending.
        if (client.line == kRaiseRequest && app::post_job(app::UiJob([window] {
                if (window.isNull()) return;
                raise_window(*window);
                logging::info(kTarget, "a second start raised the window");
            }))) {
            // A few bytes into a fresh socket's empty buffer: never waits.
            (void)!::send(client.fd, kRaiseAnswer.data(), kRaiseAnswer.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        drop(client);
    };
    std::vector<pollfd> sources;
    for (;;) {
        sources.assign({{listener_, POLLIN, 0}, {wake_, POLLIN, 0}});
        auto soonest = Clock::time_point::max();
        for (const Client& client : clients) {
            sources.push_back({client.fd, POLLIN, 0});
            soonest = std::min(soonest, client.deadline);
        }
        const int wait = clients.empty() ? -1 : poll_wait(soonest);
        if (::poll(sources.data(), sources.size(), wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (sources[1].revents != 0) break;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            const short events = sources[i + 2].revents;
            if (events == 0) {
                if (now >= client.deadline) drop(client);
                continue;
            }
            char buffer[kLineLimit];
            const ssize_t n =
                ::recv(client.fd, buffer, kLineLimit - client.line.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                drop(client);
            } else if (take_line(client.line, buffer, static_cast<std::size_t>(n))) {
                take_request(client);
            } else if (now >= client.deadline) {
                drop(client);
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
        if (sources[0].revents == 0) continue;
        for (;;) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) break;
            // Only this user can reach the socket; the bound keeps a runaway
            // of theirs from growing the list: the oldest waiting goes.
            if (clients.size() >= kMaxClients) {
                drop(clients.front());
                clients.pop_front();
            }
            clients.push_back({peer, Clock::now() + kRequestTime, {}});
        }
    }
    for (Client& client : clients) drop(client);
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
