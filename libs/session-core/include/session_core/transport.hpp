#pragma once
// How both protocol engines reach their host: `resolve_endpoint` turns the
// configured endpoint text into socket addresses (asking again for a while
// when a ".local" name does not resolve yet), and `connect_first` opens TCP
// connections to those addresses, every IPv4 address at once and then every
// IPv6 address at once, keeping the first that succeeds. Both give a
// `SessionError` of kind Connect whose hint says why no connection was made.
//
// Both are coroutines on the caller's executor (the session's strand) and
// may be abandoned at any await point, for instance as the losing side of an
// `||` against the session's cancellation; abandoning `connect_first` aborts
// every attempt it started.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "session_core/error.hpp"

namespace runtime {
class Runtime;
}

namespace session_core::transport {

using boost::asio::ip::tcp;
using error::FailureHint;
using error::SessionError;

// ---- pieces of the algorithms, public for the engines and for tests ----

// True for a host name in the multicast DNS domain: the text before its last
// ":" (all of it without one), final dots removed, is longer than 6 bytes and
// ends with ".local" in any ASCII case. A text starting with "[" is an IPv6
// literal, never such a name.
bool is_multicast_dns_name(std::string_view endpoint);

struct AddressFamilies {
    std::vector<tcp::endpoint> v4;
    std::vector<tcp::endpoint> v6;
};
// The IPv4 and the IPv6 addresses, each in the order of the input.
AddressFamilies address_families(std::span<const tcp::endpoint> addresses);

// Ascending: IPv4 before IPv6; within a family by address, then port, then
// (IPv6) scope id; exact duplicates removed. Addresses that differ only in
// their scope id are different addresses and both stay.
void sort_and_dedup(std::vector<tcp::endpoint>& addresses);

// "192.0.2.1:5900", "[2001:db8::1]:5900", "[fe80::1%2]:5900" (numeric scope).
std::string format_address(const tcp::endpoint& address);

// The host and port of an endpoint text "host:port" or "[v6 literal]:port".
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};
// Fails with a short English reason for a text that is neither form.
runtime::Result<HostPort, std::string> parse_endpoint(std::string_view endpoint);

// The reason common to every failed attempt of one pass: empty (nothing
// failed yet), same (one hint, payload included, shared by every failure) or
// mixed (differing reasons, or a failure without a hint).
class SharedReason {
  public:
    static constexpr std::uint8_t kEmpty = 48;
    static constexpr std::uint8_t kMixed = 50;

    SharedReason() = default;

    void add(std::optional<FailureHint> hint);

    bool is_empty() const { return state_ == kEmpty; }
    bool is_mixed() const { return state_ == kMixed; }
    // The shared hint in the same state; none when empty or mixed.
    std::optional<FailureHint> hint() const;
    // 0 to 47 (the shared hint's code), 48 empty, 50 mixed.
    std::uint8_t state() const { return state_; }

  private:
    std::uint8_t state_ = kEmpty;
    // The reason byte of HostDisconnect.
    std::uint8_t reason_ = 0;
    // The u32 payload of SignInStatus, MediaNotRecovered and HostDisconnect.
    std::uint32_t value_ = 0;
};

// Rounds to the nearest whole second, half a second going up.
std::int64_t rounded_seconds(std::chrono::steady_clock::duration elapsed);

// ---- what the operations use of the system (replaceable in tests) ----

// Answers the socket addresses of an endpoint text or the resolver's error
// text. Blocking: it is called on the runtime's blocking pool.
class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual runtime::Result<std::vector<tcp::endpoint>, std::string> resolve(
        const std::string& endpoint) = 0;
};

// The system resolver (getaddrinfo) on the parsed host and port.
class SystemResolver final : public Resolver {
  public:
    runtime::Result<std::vector<tcp::endpoint>, std::string> resolve(
        const std::string& endpoint) override;
};

// One TCP connect of `socket` to `address`; answers the error (none: the
// socket is connected).
using Connector = std::function<boost::asio::awaitable<boost::system::error_code>(
    tcp::socket& socket, tcp::endpoint address)>;

struct LogField {
    std::string key;
    std::string value;
    bool operator==(const LogField&) const = default;
};
// A warning of the target "session_core::transport".
struct TransportWarning {
    std::string message;
    std::vector<LogField> fields;
};
using WarningSink = std::function<void(const TransportWarning&)>;

struct TransportOptions {
    // Not an aggregate on purpose: g++ 12 destroys an aggregate temporary
    // passed by value to a coroutine twice.
    TransportOptions() {}

    // Null: `SystemResolver`.
    std::shared_ptr<Resolver> resolver;
    // Time as the operations measure and wait for it. Null: the steady
    // clock and the executor's timers.
    std::shared_ptr<runtime::TaskClock> clock;
    // Empty: a plain TCP connect.
    Connector connect;
    // Empty: the process's log (the logging facade when linked).
    WarningSink warn;
};

// ---- the two operations ----

// The addresses of `endpoint` followed by the `known` ones (duplicates stay;
// `connect_first` removes them). Without known addresses a ".local" name is
// asked for again every 500 ms until 15 seconds have passed (to the nearest
// second); when resolution fails the known addresses alone are the answer, or
// the error "the host name could not be resolved" (hint NameNotFound).
[[nodiscard]] boost::asio::awaitable<runtime::Result<std::vector<tcp::endpoint>, SessionError>>
resolve_endpoint(runtime::Runtime& runtime, std::string endpoint, std::vector<tcp::endpoint> known,
                 TransportOptions options = {});

// The first connection made: every IPv4 address is tried at once, then every
// IPv6 address; the others are aborted as soon as one succeeds. While every
// attempt answers "host unreachable", further passes follow 500 ms apart for
// about 4 seconds. Errors: "the host name resolved to no address" (NoAddress)
// and "no address reachable (<address>: <reason>; ...)" with the attempts'
// common hint, or NoneReachable and the message shown as a detail.
[[nodiscard]] boost::asio::awaitable<runtime::Result<tcp::socket, SessionError>> connect_first(
    std::vector<tcp::endpoint> addresses, TransportOptions options = {});

}  // namespace session_core::transport
