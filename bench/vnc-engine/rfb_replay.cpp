/*
 * Records the updates a live RFB server sends for a run of pictures, then plays the same bytes
 * back to clients and times them. record() acts as the client and fills a Recording, which
 * ReplayServer hands to a forked child. The child accepts one connection after another, runs
 * serve() on each and writes the time it took as a text line into a pipe. In the parent,
 * wait_for_round() takes one line per call, so calls have to pair up with client rounds.
 */
#include "rfb_replay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "rfb_protocol/types.hpp"
#include "vnc_engine_testing/raw_client.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

std::uint64_t Recording::bytes() const {
    std::uint64_t n = 0;
    for (const auto& u : updates) n += u.size();
    return n;
}

using vnc_test::read_all;
using vnc_test::write_all;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Shows each picture, then requests updates until o.complete accepts what the client has decoded
// so far. A failure at any point drops the whole recording and returns nullopt.
std::optional<Recording> record(const RecordOptions& o, std::string& error) {
    vnc_test::RawClient client;
    if (!client.connect(o.port, o.encodings, error)) return std::nullopt;
    Recording rec;
    rec.width = client.width();
    rec.height = client.height();
    for (int k = 0; k < o.frames; ++k) {
        o.show(k);
        for (int tries = 0;; ++tries) {
            // Twenty updates may be read for one picture; if the twentieth still leaves it
            // incomplete, recording fails.
            if (tries == 20)
                return error = "picture " + std::to_string(k) + " never arrived whole",
                       std::nullopt;
            // False just once, for the first request of the recording (k and tries both 0).
            if (!client.request_update(k > 0 || tries > 0))
                return error = "request failed", std::nullopt;
            auto update = client.read_update(error);
            if (!update) return std::nullopt;
            // Kept even when the picture is still incomplete, because later updates build on it. A
            // recording can therefore hold more updates than o.frames.
            rec.updates.push_back(std::move(update->bytes));
            if (o.complete(k, client.picture().pixels())) break;
        }
    }
    return rec;
}

// ---------------------------------------------------------------- replay

namespace {

// One client: handshake as a 3.8 server without security, then an update per
// request in recorded order, `passes` times over. Answers the nanoseconds
// from the first update to the request after the last one, or -1.
long long serve(int fd, const Recording& rec, int passes) {
    static const char kVersion[] = "RFB 003.008\n";
    std::uint8_t buf[64];
    if (!write_all(fd, reinterpret_cast<const std::uint8_t*>(kVersion), 12) ||
        !read_all(fd, buf, 12))
        return -1;
    // One security type on offer, number 1 (None). The client's one-byte choice is read but not
    // checked.
    const std::uint8_t types[2] = {1, 1};
    if (!write_all(fd, types, 2) || !read_all(fd, buf, 1)) return -1;
    // SecurityResult: a 32-bit zero means OK.
    const std::uint8_t ok[4] = {0, 0, 0, 0};
    if (!write_all(fd, ok, 4) || !read_all(fd, buf, 1)) return -1;  // ClientInit
    // ServerInit carries sizes high byte first: a width of 1920 goes out as 7, 128.
    std::vector<std::uint8_t> init = {
        static_cast<std::uint8_t>(rec.width >> 8), static_cast<std::uint8_t>(rec.width),
        static_cast<std::uint8_t>(rec.height >> 8), static_cast<std::uint8_t>(rec.height)};
    const auto pf = rfb_protocol::types::WirePixelFormat{}.to_wire();
    init.insert(init.end(), pf.begin(), pf.end());
    static const char kName[] = "replay";
    // Length of the name, which is sent without its terminating NUL.
    init.insert(init.end(), {0, 0, 0, 6});
    init.insert(init.end(), kName, kName + 6);
    if (!write_all(fd, init.data(), init.size())) return -1;

    std::size_t next = 0;
    Clock::time_point start;
    for (;;) {
        std::uint8_t type = 0;
        if (!read_all(fd, &type, 1)) return -1;
        switch (type) {
            case 0:  // SetPixelFormat: the recording is in the engine's format
                if (!read_all(fd, buf, 19)) return -1;
                break;
            case 2: {  // SetEncodings: the recording decides
                if (!read_all(fd, buf, 3)) return -1;
                // buf[0] is padding and the next two bytes are the count, so 3 encodings mean 12
                // more bytes to consume.
                std::vector<std::uint8_t> list(4u * (std::size_t{buf[1]} << 8 | buf[2]));
                if (!read_all(fd, list.data(), list.size())) return -1;
                break;
            }
            case 3:  // FramebufferUpdateRequest
                if (!read_all(fd, buf, 9)) return -1;
                // Tested before sending: with 24 updates and 4 passes, requests 1 to 96 are
                // answered and the 97th ends the round. That last request shows the client has
                // moved past the final update.
                if (next == rec.updates.size() * static_cast<std::size_t>(passes))
                    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                                                start)
                        .count();
                // Starting here keeps the handshake out of the measured time.
                if (next == 0) start = Clock::now();
                {
                    const auto& update = rec.updates[next % rec.updates.size()];
                    if (!write_all(fd, update.data(), update.size())) return -1;
                }
                ++next;
                break;
            case 4:  // KeyEvent
                if (!read_all(fd, buf, 7)) return -1;
                break;
            case 5:  // PointerEvent
                if (!read_all(fd, buf, 5)) return -1;
                break;
            case 6: {  // ClientCutText
                if (!read_all(fd, buf, 7)) return -1;
                std::vector<std::uint8_t> text(be32(buf + 3));
                if (!read_all(fd, text.data(), text.size())) return -1;
                break;
            }
            // The length of an unknown message is unknown too, so the stream cannot be followed
            // further.
            default:
                return -1;
        }
    }
}

}  // namespace

ReplayServer::ReplayServer(const Recording& rec, int passes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the kernel picks a free port and getsockname reads it back.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener);
        return;
    }
    port_ = ntohs(a.sin_port);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ::close(listener);
        return;
    }
    const pid_t pid = ::fork();
    // The child never leaves this branch: it loops until _exit, so it runs none of the parent's
    // destructors or exit handlers. Its copy of rec comes with the fork.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) _exit(0);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const long long ns = serve(fd, rec, passes);
            ::close(fd);
            // A failed round is reported as well, as -1, so the parent need not wait for its time
            // limit.
            const std::string line = std::to_string(ns) + "\n";
            if (::write(pipe_fds[1], line.data(), line.size()) < 0) _exit(0);
        }
    }
    ::close(listener);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return;
    }
    pid_ = pid;
    report_ = pipe_fds[0];
}

// The child would go on accepting clients, so it is ended by a signal and then reaped, leaving no
// zombie.
ReplayServer::~ReplayServer() {
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::chrono::nanoseconds> ReplayServer::wait_for_round(std::chrono::seconds limit) {
    std::string line;
    const auto until = Clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
        pollfd p{report_, POLLIN, 0};
        // Worked out anew for each byte, so the limit covers the whole line.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char c = 0;
        // One byte at a time, so that nothing of the next round's line is consumed. End of file,
        // when the child is gone, also gives nullopt.
        if (::read(report_, &c, 1) != 1) return std::nullopt;
        line += c;
    }
    const long long ns = std::stoll(line);
    if (ns < 0) return std::nullopt;
    return std::chrono::nanoseconds(ns);
}

}  // namespace bench
