// The LAN probe's worker: probe rounds on every local IPv4 network, the
// answers, the port checks and the table, on the thread "lan-discovery".

#include "logging/log.hpp"

#include "lan_discovery/lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bonjour_discovery/text.hpp"
#include "bonjour_discovery/thread.hpp"
#include "checker.hpp"
#include "lan_discovery/messages.hpp"
#include "lan_discovery/table.hpp"
#include "runtime/random.hpp"

namespace lan_discovery {

namespace {

// Finds machines on the local IPv4 networks and reports them as events. LanBackend opens two UDP
// sockets on the caller's thread, so that their errors come back from start, and hands them to a
// Worker on its own thread. The worker loops: it follows the check switch, sends a probe round
// when one is due, reads at most one datagram per socket, and passes answers and port check
// results through the table, whose events go to the queue read by next_event. The backend and the
// worker share a stop flag and a slot for a failure.
constexpr std::string_view kTarget = "lan_discovery";
// Bounds each receive, and with it how soon the loop sees a stop: a pass over two silent sockets
// takes about 200 ms.
constexpr int kReceiveTimeoutMs = 100;
constexpr std::size_t kNetbiosBuffer = 2048;
constexpr std::size_t kWsDiscoveryBuffer = 16384;

using Clock = std::chrono::steady_clock;
using bonjour_discovery::EventQueue;
using bonjour_discovery::IpAddress;

std::string system_text(int error) {
    return std::strerror(error);
}

// A file descriptor closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one is taken, otherwise it would
            // leak.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Passes the size of T to the system, so the caller's argument type has to be the one the option
// expects.
template <class T>
bool set_option(int fd, int level, int name, const T& value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// An IPv4 UDP socket bound to 0.0.0.0 on an ephemeral port, with a receive
// time limit; the system's text on failure.
runtime::Result<Fd, std::string> udp_socket() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The error text is built before the return destroys fd, so a close in the destructor can't
    // change errno first.
    if (fd.get() < 0) return runtime::Err{system_text(errno)};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return runtime::Err{system_text(errno)};
    timeval timeout{};
    // 100 ms become 100000 microseconds; tv_usec must stay below 1000000, so a limit of a second
    // or more would also need tv_sec.
    timeout.tv_usec = kReceiveTimeoutMs * 1000;
    if (!set_option(fd.get(), SOL_SOCKET, SO_RCVTIMEO, timeout))
        return runtime::Err{system_text(errno)};
    return fd;
}

sockaddr_in socket_address(const in_addr& address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr = address;
    // The port goes in host order and is swapped here; the address is already in network order and
    // is copied as it is.
    out.sin_port = htons(port);
    return out;
}

IpAddress to_ip(const in_addr& address) {
    std::array<std::uint8_t, 4> bytes{};
    // s_addr is in network order, so its bytes in memory already read as a.b.c.d and need no swap.
    std::memcpy(bytes.data(), &address.s_addr, 4);
    return IpAddress::v4(bytes);
}

in_addr to_in_addr(const IpAddress& address) {
    in_addr out{};
    std::memcpy(&out.s_addr, address.data(), 4);
    return out;
}

// Two random bytes, or the low 16 bits of the clock in nanoseconds when the random source fails,
// so a round still gets an id.
std::uint16_t random_transaction_id() {
    std::array<std::uint8_t, 2> bytes{};
    if (runtime::os_random().fill(bytes))
        return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint16_t>(nanos.count() & 0xFFFF);
}

// One local IPv4 network: the interface's address and its broadcast address.
struct Network {
    in_addr address{};
    in_addr broadcast{};
};

// Collects one entry per interface address, so an interface with two IPv4 addresses is probed
// twice. Addresses are copied out by value, since the list is freed before the return.
std::vector<Network> local_networks() {
    std::vector<Network> networks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return networks;  // counts as no interface
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        // The broadcast field shares its place with the peer address of point-to-point links; the
        // flag tells that it really holds a broadcast address.
        if ((ifa->ifa_flags & IFF_BROADCAST) == 0 || ifa->ifa_broadaddr == nullptr) continue;
        if (ifa->ifa_broadaddr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        const auto* broadcast = reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr);
        networks.push_back({address->sin_addr, broadcast->sin_addr});
    }
    ::freeifaddrs(list);
    return networks;
}

}  // namespace

// Held by both the backend and the worker thread. The stop flag is set by shutdown, or by the
// worker itself when an event can't be sent; failure carries a failed probe round to next_event.
struct LanBackend::Shared {
    std::atomic<bool> stop_requested{false};
    bonjour_discovery::PendingFailure failure;
};

namespace {

// Lives on the discovery thread, which alone calls its methods, so the table, the buffers and the
// counters need no lock. The flags and queues are its links to other threads.
class Worker {
  public:
    Worker(Fd netbios, Fd wsd, EventQueue<BackendEvent>::Sender events,
           std::shared_ptr<LanBackend::Shared> shared,
           std::shared_ptr<const std::atomic<bool>> check_switch, runtime::Runtime& runtime,
           LanBackend::Options options)
        : netbios_(std::move(netbios)),
          wsd_(std::move(wsd)),
          events_(std::move(events)),
          shared_(std::move(shared)),
          check_switch_(std::move(check_switch)),
          checks_(CheckQueue::make()),
          checker_(runtime, checks_.first),
          options_(options) {
        // Leaves the checker and its tasks as the holders of this queue's senders. The copy was
        // taken in the initializer list, which works because checks_ is declared before checker_.
        checks_.first = CheckQueue::Sender();  // the checker keeps its own
    }

    void run() {
        // Makes the first round due at once, so a transaction id is set before the first receive.
        Clock::time_point next_round = Clock::now();
        do {
            follow_check_switch();
            if (Clock::now() >= next_round) {
                probe_round();
                // Counted from the end of the round, so a slow round delays the next one and
                // missed rounds are not made up.
                next_round = Clock::now() + options_.round_interval;
            }
            receive_netbios();
            receive_ws_discovery();
            take_check_results();
            // Checked once per pass: after a failed send the rest of the pass still runs, then the
            // loop ends as if shutdown had asked for it.
            if (send_failed_) shared_->stop_requested.store(true);
        } while (!shared_->stop_requested.load());
    }

  private:
    // Takes the table's optional result directly; an empty one means there is nothing to report.
    void send(std::optional<BackendEvent> event) {
        if (event && !events_.send(std::move(*event))) send_failed_ = true;
    }
    void send_all(std::vector<BackendEvent> events) {
        for (auto& event : events) send(std::move(event));
    }

    // Acts on changes of the switch and not on its state. A null switch counts as off, and
    // checking_seen_ starts as false, so a switch that is on from the beginning is picked up in
    // the first pass.
    void follow_check_switch() {
        const bool wanted = check_switch_ && check_switch_->load();
        if (wanted == checking_seen_) return;
        checking_seen_ = wanted;
        logging::info(kTarget, "Remote Desktop port checks switched",
                      logging::field("checking", wanted));
        if (!wanted) {
            // Machines held back for want of an open port are published now.
            send_all(table_.stop_checking());
            return;
        }
        // Known machines are all checked at once instead of waiting for their next answer.
        for (const IpAddress& address : table_.start_checking(round_)) checker_.check(address);
    }

    void probe_round() {
        // Raised before use, so rounds count from 1 and the table can use 0 for a machine that was
        // never checked.
        ++round_;
        // Allows one direct name query per address again in the new round.
        queried_.clear();
        // Runs before the probes go out, so a machine is judged by the rounds it could already
        // have answered.
        send_all(table_.expire(round_));
        // A new id each round: a late answer to an earlier query no longer matches in
        // receive_netbios and is dropped, barring an equal random id.
        transaction_id_ = random_transaction_id();
        const auto query = node_status_query(transaction_id_, true);
        const std::string probe = probe_document(new_message_id(runtime::os_random()));

        std::size_t networks = 0;
        std::size_t sent = 0;
        std::optional<std::string> failure;
        const in_addr group = to_in_addr(*IpAddress::parse(kWsDiscoveryGroup));
        for (const Network& network : local_networks()) {
            ++networks;
            const std::string local = to_ip(network.address).to_string();
            const sockaddr_in broadcast = socket_address(network.broadcast, kNetbiosPort);
            if (::sendto(netbios_.get(), query.data(), query.size(), 0,
                         reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast) >= 0) {
                ++sent;
            } else {
                failure = "NetBIOS on " + local + ": " + system_text(errno);
            }
            const sockaddr_in multicast = socket_address(group, kWsDiscoveryPort);
            // One socket serves all networks, so the outgoing interface is chosen before each
            // send. If that fails, the send is skipped, as the probe would leave through the
            // interface set before; errno belongs to whichever call failed.
            if (!set_option(wsd_.get(), IPPROTO_IP, IP_MULTICAST_IF, network.address) ||
                ::sendto(wsd_.get(), probe.data(), probe.size(), 0,
                         reinterpret_cast<const sockaddr*>(&multicast), sizeof multicast) < 0) {
                failure = "WS-Discovery on " + local + ": " + system_text(errno);
            } else {
                ++sent;
            }
        }
        logging::debug(kTarget, "LAN probe", logging::field("round", round_),
                       logging::field("networks", networks), logging::field("sent", sent));
        // A round fails when nothing at all went out. With two networks there are four sends; if
        // one succeeds, the other three errors are not recorded. Without any network there is no
        // failure either.
        if (failure && sent == 0) shared_->failure.record(std::move(*failure));
    }

    // One datagram (waiting at most the socket's receive time limit).
    std::optional<std::pair<std::size_t, in_addr>> receive(int fd,
                                                           std::vector<std::uint8_t>& buffer) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        // A time limit that ran out and a real receive error look the same here: no datagram in
        // this pass. An empty datagram does come through, with size 0.
        if (n < 0 || from.sin_family != AF_INET) return std::nullopt;
        return std::pair{static_cast<std::size_t>(n), from.sin_addr};
    }

    void receive_netbios() {
        auto got = receive(netbios_.get(), netbios_buffer_);
        if (!got) return;
        auto status = parse_node_status(std::span(netbios_buffer_.data(), got->first));
        // Accepts answers to the current round's broadcast and to its direct queries, which carry
        // the same id.
        if (!status || status->transaction_id != transaction_id_) return;
        // The machine is known by the datagram's source address; the message supplies the names
        // alone.
        observed(to_ip(got->second), std::move(status->name), std::move(status->workgroup));
    }

    // WS-Discovery tells that a machine is a computer but gives no name for the table. So the
    // machine is entered without one, and a NetBIOS query goes straight to it; receive_netbios
    // fills in the name when the answer comes.
    void receive_ws_discovery() {
        auto got = receive(wsd_.get(), wsd_buffer_);
        if (!got) return;
        // The parser works on UTF-8 text, so invalid bytes from the network are dealt with first.
        const std::string text = bonjour_discovery::text::to_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(wsd_buffer_.data()), got->first));
        bool computer = false;
        for (const ProbeMatch& match : parse_probe_matches(text))
            computer = computer || match.is_computer;
        if (!computer) return;
        const IpAddress address = to_ip(got->second);
        observed(address, std::nullopt, std::nullopt);
        const Machine* machine = table_.find(address);
        // The insert runs last, so an address is marked as queried only when a query is about to
        // be sent. A machine missing from a full table is still queried, once a round.
        if ((machine != nullptr && machine->name) || !queried_.insert(address).second) return;
        const auto query = node_status_query(transaction_id_, false);
        const sockaddr_in to = socket_address(got->second, kNetbiosPort);
        if (::sendto(netbios_.get(), query.data(), query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            logging::debug(kTarget, "NetBIOS query could not be sent: " + system_text(errno),
                           logging::field("address", address.to_string()));
        }
    }

    // The order matters: observe enters a new machine in the table, and take_check returns false
    // for one it can't find there.
    void observed(const IpAddress& address, std::optional<std::string> name,
                  std::optional<std::string> workgroup) {
        send(table_.observe(address, std::move(name), std::move(workgroup), round_));
        if (table_.take_check(address, round_)) checker_.check(address);
    }

    // Drains the queue without waiting, so results of any number of finished checks are handled in
    // one pass.
    void take_check_results() {
        for (;;) {
            auto result = checks_.second.try_recv();
            if (!result.item) return;
            send(table_.check_result(result.item->address, result.item->open));
        }
    }

    Fd netbios_;
    Fd wsd_;
    EventQueue<BackendEvent>::Sender events_;
    std::shared_ptr<LanBackend::Shared> shared_;
    std::shared_ptr<const std::atomic<bool>> check_switch_;
    std::pair<CheckQueue::Sender, CheckQueue::Receiver> checks_;
    Checker checker_;
    LanBackend::Options options_;
    Table table_;
    std::set<IpAddress> queried_;
    std::vector<std::uint8_t> netbios_buffer_ = std::vector<std::uint8_t>(kNetbiosBuffer);
    std::vector<std::uint8_t> wsd_buffer_ = std::vector<std::uint8_t>(kWsDiscoveryBuffer);
    bool checking_seen_ = false;
    bool send_failed_ = false;
    std::uint32_t round_ = 0;
    std::uint16_t transaction_id_ = 0;
};

}  // namespace

runtime::Result<std::unique_ptr<LanBackend>, DiscoveryError> LanBackend::start(
    runtime::Runtime& runtime, std::shared_ptr<const std::atomic<bool>> check_switch) {
    return start_with(runtime, std::move(check_switch), Options{});
}

runtime::Result<std::unique_ptr<LanBackend>, DiscoveryError> LanBackend::start_with(
    runtime::Runtime& runtime, std::shared_ptr<const std::atomic<bool>> check_switch,
    const Options& options) {
    auto netbios = udp_socket();
    if (!netbios) return runtime::Err{DiscoveryError::start_failed(netbios.error())};
    // Without this option the system refuses to send to a broadcast address.
    if (!set_option(netbios->get(), SOL_SOCKET, SO_BROADCAST, 1))
        return runtime::Err{DiscoveryError::start_failed(system_text(errno))};
    auto wsd = udp_socket();
    if (!wsd) return runtime::Err{DiscoveryError::start_failed(wsd.error())};
    // A time to live of 1 keeps the multicast probes on the local network, as routers don't pass
    // them on.
    if (!set_option(wsd->get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1)))
        return runtime::Err{DiscoveryError::start_failed(system_text(errno))};

    std::unique_ptr<LanBackend> backend(new LanBackend());
    auto [sender, receiver] = EventQueue<BackendEvent>::make();
    backend->events_ = std::move(receiver);
    backend->shared_ = std::make_shared<Shared>();
    // Fd can't be copied, so each socket travels in a shared pointer until the worker takes it
    // over. The runtime is captured by reference and must outlive the thread, which ends at the
    // latest when the backend is destroyed.
    auto thread = bonjour_discovery::start_named_thread(
        "lan-discovery", [netbios = std::make_shared<Fd>(std::move(netbios).value()),
                          wsd = std::make_shared<Fd>(std::move(wsd).value()),
                          sender = std::move(sender), shared = backend->shared_,
                          check_switch = std::move(check_switch), &runtime, options]() mutable {
            Worker worker(std::move(*netbios), std::move(*wsd), std::move(sender), shared,
                          std::move(check_switch), runtime, options);
            worker.run();
        });
    if (!thread) return runtime::Err{DiscoveryError::start_failed(thread.error())};
    backend->thread_ = std::move(thread).value();
    return backend;
}

LanBackend::~LanBackend() {
    shutdown();
}

runtime::Result<std::optional<BackendEvent>, DiscoveryError> LanBackend::next_event(
    std::chrono::milliseconds timeout) {
    // After shutdown, events still waiting in the queue are no longer handed out.
    if (stopped_) return runtime::Err{DiscoveryError::stopped()};
    return bonjour_discovery::next_backend_event(events_, shared_->failure, timeout);
}

// Can be called repeatedly, and the destructor does so: a joined thread is not joinable a second
// time. It waits for the worker's current pass to end.
void LanBackend::shutdown() {
    stopped_ = true;
    if (shared_) shared_->stop_requested.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace lan_discovery
