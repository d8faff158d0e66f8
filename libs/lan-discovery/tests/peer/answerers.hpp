/*
 * Plays a LAN's worth of machines from one background thread. MachineSpec describes a machine;
 * Answerers polls a NetBIOS and a WS-Discovery UDP socket, counts what arrives, then walks the
 * specs and sends the matching machines' replies. Tests read the counters and silence machines
 * while that thread runs, so this state sits behind a mutex. RdpListener does the TCP part with a
 * thread of its own. Both constructors open their sockets and leave the result to ok(), and both
 * teardowns join the thread before closing descriptors.
 */
#pragma once
// Small NetBIOS and WS-Discovery answerers for the namespace tests. They are
// created while the test's thread is in the "machines" namespace, so their
// sockets live there; each configured machine is one address of that
// namespace's interface, and answers go out from that address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/answers.hpp"

namespace lan_discovery::testing {

// Setters return the object itself by reference, so a chain begun on a temporary has to be copied
// within the same expression, as happens in a braced list of specs.
struct MachineSpec {
    std::string address;              // e.g. "198.51.100.7"
    std::optional<std::string> name;  // answers node-status queries with this name
    std::optional<std::string> workgroup;
    bool answers_broadcast = true;         // NetBIOS: the broadcast query, not only direct ones
    bool wrong_transaction = false;        // NetBIOS: answers with another transaction id
    std::optional<std::string> wsd_types;  // answers WS-Discovery probes with these Types
    int wsd_repeats = 1;                   // copies of each WS-Discovery answer
    std::size_t wsd_padding = 0;           // bytes of filler before the match (oversize answers)

    explicit MachineSpec(std::string at) : address(std::move(at)) {}
    MachineSpec& named(std::string n) { return name = std::move(n), *this; }
    MachineSpec& in_workgroup(std::string w) { return workgroup = std::move(w), *this; }
    MachineSpec& only_direct_queries() { return answers_broadcast = false, *this; }
    MachineSpec& with_wrong_transaction() { return wrong_transaction = true, *this; }
    // With repeats at 0 the types are set but nothing is sent, since the send loop runs zero
    // times.
    MachineSpec& probe_types(std::string t, int repeats = 1) {
        wsd_types = std::move(t);
        wsd_repeats = repeats;
        return *this;
    }
    MachineSpec& padded(std::size_t bytes) { return wsd_padding = bytes, *this; }
};

class Answerers {
  public:
    // A socket belongs to the network namespace its creating thread is in, so both are opened here
    // and not left to the worker.
    explicit Answerers(std::vector<MachineSpec> machines) : machines_(std::move(machines)) {
        netbios_ = open_socket(137);
        wsd_ = open_socket(3702);
        // Membership is per interface, and imr_interface picks the interface by its address. The
        // machines share one interface, so the first successful join is enough.
        for (const auto& m : machines_) {
            ip_mreq join{};
            ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
            ::inet_pton(AF_INET, m.address.c_str(), &join.imr_interface);
            if (::setsockopt(wsd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) break;
        }
        // Started in the body because mutex_, silent_ and the counters are declared after thread_
        // and must exist before run() uses them.
        thread_ = std::thread([this] { run(); });
    }
    ~Answerers() {
        // The worker notices the flag after at most about one 20 ms poll timeout. Closing before
        // the join would leave it polling descriptors that may already be reused.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(netbios_);
        ::close(wsd_);
    }

    bool ok() const { return netbios_ >= 0 && wsd_ >= 0; }

    // Silences a machine (it stops answering anything).
    void silence(const std::string& address) {
        std::lock_guard lock(mutex_);
        silent_.push_back(address);
    }
    // Direct (not broadcast) node-status queries received per address.
    int direct_queries(const std::string& address) {
        std::lock_guard lock(mutex_);
        // An address not queried yet gets a zero entry inserted, so this read also modifies the
        // map.
        return direct_[address];
    }
    int broadcasts() {
        std::lock_guard lock(mutex_);
        return broadcasts_;
    }
    int probes() {
        std::lock_guard lock(mutex_);
        return probes_;
    }

  private:
    static int open_socket(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // The socket is bound to the wildcard address, so this option is what tells receive()
        // which address a datagram was sent to.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // The zeroed address is INADDR_ANY; a socket bound to one machine's address would miss
        // broadcasts and multicasts.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        sockaddr_in from{};
        in_addr to{};
    };

    static std::optional<Datagram> receive(int fd) {
        Datagram d;
        // Larger than the biggest IPv4 UDP payload (65507 bytes), so nothing is cut off.
        d.bytes.resize(65536);
        char control[256];
        iovec iov{d.bytes.data(), d.bytes.size()};
        msghdr msg{};
        msg.msg_name = &d.from;
        msg.msg_namelen = sizeof d.from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // poll() can report a datagram that the kernel then drops, for instance on a bad checksum.
        // A blocking read would hang the worker, and with it the destructor's join.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                // ipi_addr is the destination from the IP header: the broadcast address for a
                // broadcast, the machine's own for a direct query.
                d.to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            }
        }
        return d;
    }

    // Sends from the given local address.
    static void send_from(int fd, const std::string& source, const sockaddr_in& to,
                          const void* data, std::size_t size) {
        char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec iov{const_cast<void*>(data), size};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr_in*>(&to);
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // ipi_spec_dst sets the reply's source address; without it the kernel would choose one
        // itself. The zero interface index leaves the interface to routing.
        in_pktinfo info{};
        ::inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        (void)::sendmsg(fd, &msg, 0);
    }

    bool is_silent(const std::string& address) {
        std::lock_guard lock(mutex_);
        return std::find(silent_.begin(), silent_.end(), address) != silent_.end();
    }

    void answer_netbios(const Datagram& d) {
        if (d.bytes.size() < 50) return;
        // The id is big-endian on the wire: bytes 0x12 0x34 give 0x1234.
        const std::uint16_t id = static_cast<std::uint16_t>((d.bytes[0] << 8) | d.bytes[1]);
        // Decided by the broadcast flag in the packet header, not by the destination address.
        const bool broadcast = (d.bytes[3] & 0x10) != 0;
        char to_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &d.to, to_text, sizeof to_text);
        {
            // Counted before the machines are looked at, so queries to silent or nameless ones
            // count too. The lock must end with this block: is_silent() takes the same
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            if (broadcast) {
                ++broadcasts_;
            } else {
                ++direct_[to_text];
            }
        }
        for (const auto& m : machines_) {
            if (!m.name || is_silent(m.address)) continue;
            if (broadcast ? !m.answers_broadcast : m.address != to_text) continue;
            std::vector<NameEntry> entries = {{*m.name, 0x20}, {*m.name, 0x00}};
            if (m.workgroup) entries.push_back({*m.workgroup, 0x00, true});
            // The cast wraps 0xFFFF + 1 to 0, so the wrong id differs from the real one for every
            // query.
            const auto answer = node_status_answer(
                m.wrong_transaction ? static_cast<std::uint16_t>(id + 1) : id, entries);
            send_from(netbios_, m.address, d.from, answer.data(), answer.size());
        }
    }

    // The probe's content is not examined: each datagram received on this socket counts as one
    // probe.
    void answer_probe(const Datagram& d) {
        {
            std::lock_guard lock(mutex_);
            ++probes_;
        }
        for (const auto& m : machines_) {
            if (!m.wsd_types || is_silent(m.address)) continue;
            std::string doc = probe_matches_document({*m.wsd_types});
            if (m.wsd_padding > 0) {
                // Filler inside the envelope before the match, so the match
                // lies beyond what a 16 KB receive buffer holds.
                const std::size_t at = doc.find("<wsd:ProbeMatches>");
                // Needs that exact tag in the document, as insert() throws when find() returns
                // npos. Padding of 20000 adds 20015 bytes with its tags; the whole document must
                // still fit one UDP datagram.
                doc.insert(at, "<x:Pad>" + std::string(m.wsd_padding, 'p') + "</x:Pad>");
            }
            for (int i = 0; i < m.wsd_repeats; ++i)
                send_from(wsd_, m.address, d.from, doc.data(), doc.size());
        }
    }

    void run() {
        while (!stop_) {
            // poll() skips negative descriptors, so a socket that failed to open just yields no
            // events.
            pollfd fds[2] = {{netbios_, POLLIN, 0}, {wsd_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (auto d = receive(netbios_)) answer_netbios(*d);
            }
            if (fds[1].revents & POLLIN) {
                if (auto d = receive(wsd_)) answer_probe(*d);
            }
        }
    }

    // Not changed once the worker runs, so it is read without the mutex.
    std::vector<MachineSpec> machines_;
    int netbios_ = -1;
    int wsd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> silent_;
    std::map<std::string, int> direct_;
    int broadcasts_ = 0;
    int probes_ = 0;
};

// A TCP listener on one address, port 3389, that accepts and closes.
class RdpListener {
  public:
    explicit RdpListener(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(3389);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        // On failure no thread starts and fd_ is -1, which close() copes with.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                // The kernel completes handshakes from the backlog, so a client can be connected
                // before accepted_ goes up.
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                    ::close(c);
                }
            }
        });
    }
    ~RdpListener() { close(); }
    bool ok() const { return fd_ >= 0; }
    int accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Stops listening: later checks find the port closed.
    void close() {
        // May run twice, from a test and then the destructor: by then the thread is no longer
        // joinable and fd_ is -1.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    int accepted_ = 0;
};

}  // namespace lan_discovery::testing
