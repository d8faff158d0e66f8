/*
 * Plays scripted byte exchanges with the clients that connect, one connection at a time. The
 * constructor binds, listens and starts the thread of serve(), which accepts a connection, wraps
 * it in a Peer and runs the chosen script to its end before it accepts the next. Peer's calls
 * block on the socket and pass what goes wrong through on_fail into a list under mutex_, which the
 * test reads with failures(). stop() shuts the listening socket to end the accept loop; the
 * destructor also shuts the live connection, so that a blocked script returns, and then joins the
 * thread.
 */
#include "vnc_engine_testing/script_server.hpp"

#include "test_support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vnc_test {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Big-endian, as RFB sends its integers: u32(1) gives 00 00 00 01.
Bytes u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool plain_handshake(Peer& peer, std::uint16_t w, std::uint16_t h) {
    const Bytes k38 = bytes("RFB 003.008\n");
    auto be16 = [](std::uint16_t v) {
        return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    peer.send(k38);
    if (!peer.expect(k38)) return false;
    // One security type on offer, number 1 (None), which the client must pick by sending the same
    // byte back.
    peer.send({1, 1});
    if (!peer.expect({1})) return false;
    // A SecurityResult of 0 means success; RFB 3.8 sends it even when the type is None.
    peer.send(u32(0));
    // ClientInit's shared-desktop flag is taken off the stream, whatever its value, so that the
    // script's next read starts at the client's first message.
    peer.read(1);
    // ServerInit: size, pixel format, name length, name. The format is 32 bits per pixel, depth
    // 24, little-endian, true colour, maxima of 255 and shifts of 16, 8 and 0, so a pixel travels
    // as blue, green, red and an unused byte.
    return peer.send(concat({be16(w),
                             be16(h),
                             {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                             u32(1),
                             bytes("t")}));
}

namespace {

// A signal handled anywhere in the process (glibc's own, for one) ends a
// blocking call on a socket with a receive time-out even under SA_RESTART:
// such calls are made again.
ssize_t recv_retrying(int fd, void* buffer, std::size_t n) {
    ssize_t got;
    do {
        got = ::recv(fd, buffer, n, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

bool Peer::send(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error here; without it SIGPIPE
        // would end the whole test process. The kernel may take only part of the data, hence the
        // loop over `done`.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail("send failed");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Peer::close_sending() {
    ::shutdown(fd_, SHUT_WR);
}

Bytes Peer::read(std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = recv_retrying(fd_, out.data() + done, n - done);
        // The receive time-out that serve() sets shows up as EAGAIN. While keep_waiting agrees,
        // the read goes on with the bytes it already holds; otherwise it records a failure and
        // leaves through the break below.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (keep_waiting && keep_waiting()) continue;
            fail("the client sent nothing for " + std::to_string(kQuietClient.count()) +
                 " s while the host waited for " + std::to_string(n - done) + " more bytes");
        }
        // A closed connection or another error ends the read without a failure of its own; the
        // caller sees it by the short result.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
}

// A short read compares unequal, so a client that closes early fails here too. After a time-out
// two failures are recorded: the quiet client from read(), then the mismatch.
bool Peer::expect(const Bytes& expected, const char* what) {
    const Bytes got = read(expected.size());
    if (got != expected) {
        fail(std::string("unexpected ") + what + " (" + std::to_string(got.size()) + " bytes)");
        return false;
    }
    return true;
}

bool Peer::expect_eof() {
    std::uint8_t b;
    // One byte is enough to tell the cases apart: data or a time-out is a failure, while the end
    // of the stream and other errors, such as a reset, count as closed.
    const ssize_t got = recv_retrying(fd_, &b, 1);
    if (got > 0) {
        fail("the client sent more than expected");
        return false;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fail("the client neither closed nor sent anything for " +
             std::to_string(kQuietClient.count()) + " s");
        return false;
    }
    return true;
}

// Also returns on a time-out or an error, and records no failure for either.
void Peer::drain() {
    std::uint8_t buf[4096];
    while (recv_retrying(fd_, buf, sizeof buf) > 0) {
    }
}

void Peer::fail(std::string message) {
    if (on_fail) on_fail(std::move(message));
}

ScriptServer::ScriptServer(std::vector<Script> scripts, std::string address, std::uint16_t port)
    : scripts_(std::move(scripts)), bind_address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    // With port 0 the kernel picks the port at bind, so the real number is read back from the
    // socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() accepts on the socket prepared above.
    thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
    stop();
    {
        // The test is over: a script still reading from its client ends now.
        std::lock_guard lock(live_mutex_);
        // Only shut down, not closed: serve() owns the descriptor and closes it once the script
        // has returned.
        if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

void ScriptServer::stop() {
    // The destructor calls this again after a test's own stop(); the exchange lets only the first
    // call close the descriptor.
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
}

void ScriptServer::limit_receive_buffer(int bytes) {
    // Accepted sockets inherit it from the listening one.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::vector<std::string> ScriptServer::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void ScriptServer::serve() {
    for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0 && errno == EINTR && !stopping_) continue;
        if (fd < 0) return;
        // A connection can be accepted just as stop() is called; it is closed without playing a
        // script.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // A script that waits for a client gone quiet ends in the end, with a
        // failure; a client that is only slow (a loaded machine) never meets
        // the bound.
        timeval tv{kQuietClient.count(), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        {
            std::lock_guard lock(live_mutex_);
            live_fd_ = fd;
        }
        const int index = accepted_++;
        Peer peer(fd);
        peer.on_fail = [this, index](std::string message) {
            std::lock_guard lock(mutex_);
            failures_.push_back("connection " + std::to_string(index) + ": " + message);
        };
        if (!scripts_.empty()) {
            // With two scripts, connections 0, 1, 2 and 3 play scripts 0, 1, 1 and 1. With none,
            // the connection is simply closed.
            const auto& script = scripts_[std::min<std::size_t>(index, scripts_.size() - 1)];
            script(peer);
        }
        // The lock is held until the descriptor is closed, so the destructor cannot shut down a
        // number that no longer belongs to this connection.
        std::lock_guard lock(live_mutex_);
        live_fd_ = -1;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

std::uint16_t unused_port() {
    return test_support::listen_port();
}

}  // namespace vnc_test
