#include "test_support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace test_support {

namespace {

// Whether a socket can be bound to the port on loopback now.
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The first port of the kernel's ephemeral range (32768 by default).
unsigned ephemeral_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (in >> low >> high && low > 12000) return low;
    return 32768;
}

}  // namespace

std::uint16_t listen_port() {
    const unsigned high = ephemeral_start();
    const unsigned low = 10000;
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(low, high - 1);
    for (int i = 0; i < 1000; ++i) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (bindable(port)) return port;
    }
    return 0;
}

}  // namespace test_support
