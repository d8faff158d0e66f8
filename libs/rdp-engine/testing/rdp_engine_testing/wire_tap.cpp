/*
 * Relays TCP connections to a loopback server and records the bytes of the client's direction. An
 * acceptor thread pairs each client with a new connection to the target and starts one forwarding
 * thread per direction. One mutex guards the stop flag, the connection list and the records.
 */
#include "rdp_engine_testing/wire_tap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rdp_test {

// Owned by connections_; both descriptors stay open until the two threads are joined, so no thread
// works on a reused number.
struct WireTap::Connection {
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
};

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

WireTap::WireTap(std::uint16_t target) : target_(target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Port 0 lets the kernel choose; getsockname below reads the choice back into the same
    // address.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    listener_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the sockets down wakes threads blocked in recv. The acceptor is joined before
// connections_ is walked without the lock, since it is what adds to the list.
WireTap::~WireTap() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& c : connections_) {
            ::shutdown(c->client, SHUT_RDWR);
            ::shutdown(c->server, SHUT_RDWR);
        }
    }
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : connections_) {
        if (c->up.joinable()) c->up.join();
        if (c->down.joinable()) c->down.join();
        ::close(c->client);
        ::close(c->server);
    }
    if (listener_ >= 0) ::close(listener_);
}

std::vector<std::vector<std::uint8_t>> WireTap::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void WireTap::accept_loop() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        // The timeout bounds how long a stop goes unnoticed to about 100 ms.
        if (::poll(&p, 1, 100) < 0) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (!(p.revents & POLLIN)) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = loopback(target_);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        std::lock_guard lock(mutex_);
        // Checked again because connecting ran without the lock: a connection added after the
        // destructor's shutdown pass would leave its join waiting.
        if (stopping_) {
            ::close(client);
            ::close(server);
            return;
        }
        auto c = std::make_unique<Connection>();
        c->client = client;
        c->server = server;
        // An index, not a reference: sent_ may reallocate when a later connection is added.
        const std::size_t record = sent_.size();
        sent_.emplace_back();
        c->up = std::thread([this, client, server, record] { forward(client, server, record); });
        c->down = std::thread([this, client, server] { forward(server, client, SIZE_MAX); });
        connections_.push_back(std::move(c));
    }
}

void WireTap::forward(int from, int to, std::size_t record) {
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (record != SIZE_MAX) {
            // Recorded before it is sent on, so bytes the server has reacted to are already in
            // sent().
            std::lock_guard lock(mutex_);
            sent_[record].insert(sent_[record].end(), buffer, buffer + n);
        }
        ssize_t off = 0;
        while (off < n) {
            const ssize_t w =
                ::send(to, buffer + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
        }
        if (off < n) break;
    }
    // The other side learns that this one ended.
    ::shutdown(to, SHUT_WR);
}

}  // namespace rdp_test
