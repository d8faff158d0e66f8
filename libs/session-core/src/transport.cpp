/*
 * Turns an endpoint string into addresses, and addresses into one connected TCP socket.
 * resolve_endpoint runs the resolver on the blocking pool, asks again for .local names and falls
 * back to known addresses. connect_first sorts the addresses, splits them by family and races the
 * IPv4 group, then the IPv6 group. Attempts run as detached tasks that report through a channel,
 * and a Pass gathers their failures into one message and one shared reason. Resolver, clock,
 * connector and warning sink can be injected through TransportOptions.
 */
#include "session_core/transport.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include "runtime/runtime.hpp"

// The logging facade, once this library links it.
#if __has_include("logging/log.hpp")
#include "logging/log.hpp"
#define VELLICAST_TRANSPORT_HAS_LOGGING 1
#else
#define VELLICAST_TRANSPORT_HAS_LOGGING 0
#endif

namespace session_core::transport {

namespace asio = boost::asio;
using error::SessionErrorKind;
using runtime::Err;
using runtime::Result;
using namespace std::chrono_literals;

namespace {

// The pause before a repeated name lookup and before a repeated connection pass.
constexpr auto kRetryDelay = 500ms;
// A ".local" name is asked for again while the elapsed time, to the nearest
// second, is below this.
constexpr std::int64_t kMulticastDnsSeconds = 15;
// Passes are repeated while every address is unreachable and the elapsed
// time, to the nearest second, is at most this.
constexpr std::int64_t kUnreachableSeconds = 4;

// Compares without regard to ASCII case. A bare ".local" has no name in front and is refused; the
// same length check keeps the substr offset from wrapping.
bool ends_with_local(std::string_view name) {
    constexpr std::string_view kSuffix = ".local";
    if (name.size() <= 6) return false;
    const auto tail = name.substr(name.size() - kSuffix.size());
    for (std::size_t i = 0; i < kSuffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSuffix[i]) return false;
    }
    return true;
}

// The key addresses sort by: family, address bytes, port, scope id.
auto sort_key(const tcp::endpoint& e) {
    const auto a = e.address();
    std::array<unsigned char, 16> bytes{};
    unsigned long scope = 0;
    int family = 4;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
    } else {
        family = 6;
        bytes = a.to_v6().to_bytes();
        scope = a.to_v6().scope_id();
    }
    // Tuples compare from left to right, so IPv4 sorts before IPv6. An IPv4 address fills the
    // first four bytes and leaves zeros, and the family keeps it from equalling an IPv6 address
    // with the same bytes.
    return std::make_tuple(family, bytes, e.port(), scope);
}

constexpr std::string_view kLogTarget = "session_core::transport";

// A resolution warning: to the injected sink when there is one, else to the
// process's log (standard error while this library is built without the
// logging facade).
void warn_resolve(const WarningSink& sink, const std::string& message, const std::string& endpoint,
                  const char* extra_key = nullptr, std::uint64_t extra_value = 0) {
    if (sink) {
        TransportWarning warning{message, {{"endpoint", endpoint}}};
        if (extra_key) warning.fields.push_back({extra_key, std::to_string(extra_value)});
        sink(warning);
        return;
    }
#if VELLICAST_TRANSPORT_HAS_LOGGING
    if (extra_key) {
        logging::warn(kLogTarget, message, logging::field("endpoint", endpoint),
                      logging::field(extra_key, extra_value));
    } else {
        logging::warn(kLogTarget, message, logging::field("endpoint", endpoint));
    }
#else
    std::string line =
        "WARN " + std::string(kLogTarget) + ": " + message + " endpoint=\"" + endpoint + "\"";
    if (extra_key) line += std::string(" ") + extra_key + "=" + std::to_string(extra_value);
    line += "\n";
    std::fputs(line.c_str(), stderr);
#endif
}

// The default connector. Failures come back as a returned code; an exception would make
// run_attempt count the attempt as one that did not run.
asio::awaitable<boost::system::error_code> plain_connect(tcp::socket& socket,
                                                         tcp::endpoint address) {
    boost::system::error_code ec;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// The options once defaults are filled in: resolver, clock and connect are set, while warn may
// stay empty because warn_resolve checks it.
struct Resolved {
    std::shared_ptr<Resolver> resolver;
    std::shared_ptr<runtime::TaskClock> clock;
    Connector connect;
    WarningSink warn;
};

Resolved with_defaults(TransportOptions options) {
    Resolved r{std::move(options.resolver), std::move(options.clock), std::move(options.connect),
               std::move(options.warn)};
    if (!r.resolver) r.resolver = std::make_shared<SystemResolver>();
    if (!r.clock) r.clock = std::make_shared<runtime::SteadyClock>();
    if (!r.connect) r.connect = plain_connect;
    return r;
}

std::string resolve_warning(std::string_view error_text, std::string_view tail) {
    std::string message = "the system could not resolve the host name (";
    message += error_text;
    message += ")";
    message += tail;
    return message;
}

// A one-shot signal that a coroutine can await (and abandon: it honours
// Asio cancellation) and that any thread can raise.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The resolver's answer, handed from the blocking pool to the awaiting task.
struct ResolveSlot {
    // Guards answer, which the completion callback writes and the waiting coroutine reads,
    // possibly on different threads.
    std::mutex mutex;
    std::optional<Result<std::vector<tcp::endpoint>, std::string>> answer;
};

// Runs the resolver on the runtime's blocking pool and waits for its answer.
asio::awaitable<Result<std::vector<tcp::endpoint>, std::string>> resolve_on_pool(
    runtime::Runtime& runtime, const std::shared_ptr<Resolver>& resolver,
    const std::string& endpoint) {
    // Shared with the callback, so an answer that comes after the waiting coroutine was abandoned
    // still has a valid place to go.
    auto slot = std::make_shared<ResolveSlot>();
    // Room for one message lets the signal be kept when the answer arrives before the wait has
    // begun.
    auto done = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    // The job holds its own copies of the resolver pointer and the endpoint, since it can outlive
    // the coroutine whose references they came from.
    const bool queued = runtime.spawn_blocking(
        [resolver, endpoint, slot] { return resolver->resolve(endpoint); },
        [slot, done](Result<std::vector<tcp::endpoint>, std::string> answer) {
            {
                std::lock_guard lock(slot->mutex);
                slot->answer.emplace(std::move(answer));
            }
            // Raised after the answer is stored and the lock released, so the woken coroutine
            // finds the slot filled.
            done->try_send(boost::system::error_code{});
        });
    // A refused job is returned as a resolver error, so resolve_endpoint handles it like a failed
    // lookup, with the same fallback and repeat rules.
    if (!queued) co_return Err{std::string("the runtime is shutting down")};
    co_await done->async_receive(asio::use_awaitable);
    std::lock_guard lock(slot->mutex);
    co_return std::move(*slot->answer);
}

// What one connection attempt ended with.
struct AttemptResult {
    // The position in the group, which is also the position in race_group's sockets and finished
    // vectors.
    std::size_t index = 0;
    // False: the attempt's task ended without a result.
    bool ran = false;
    // Has meaning when ran is true; a value that tests false then means connected.
    boost::system::error_code error;
};

using AttemptChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, AttemptResult)>;

// Reports an attempt exactly once: its result, or, when its task ends
// without one (an exception, or the task destroyed unfinished), that it did
// not run.
class AttemptReport {
  public:
    AttemptReport(std::shared_ptr<AttemptChannel> channel, std::size_t index)
        : channel_(std::move(channel)), index_(index) {}
    // Covers a connector that threw and a coroutine frame destroyed while suspended. Without this
    // message race_group would wait for a result that never comes.
    ~AttemptReport() {
        if (!sent_) send(AttemptResult{index_, false, {}});
    }
    AttemptReport(const AttemptReport&) = delete;
    AttemptReport& operator=(const AttemptReport&) = delete;

    void connected_or_failed(boost::system::error_code error) {
        send(AttemptResult{index_, true, error});
    }

  private:
    void send(const AttemptResult& result) {
        // Set before the send, so the destructor does not report a second time even when the
        // channel takes nothing.
        sent_ = true;
        // Room for every attempt was made; after the race was abandoned the
        // channel is closed and the result has nobody to go to.
        channel_->try_send(boost::system::error_code{}, result);
    }

    std::shared_ptr<AttemptChannel> channel_;
    std::size_t index_;
    bool sent_ = false;
};

// One attempt as its own task.
asio::awaitable<void> run_attempt(std::shared_ptr<tcp::socket> socket, tcp::endpoint address,
                                  Connector connect, std::shared_ptr<AttemptReport> report) {
    boost::system::error_code error;
    try {
        // The task owns a share of the socket and its own copies of the address and connector, so
        // they stay valid here after race_group has returned.
        error = co_await connect(*socket, address);
    } catch (...) {
        co_return;  // the report says it did not run
    }
    report->connected_or_failed(error);
}

// Closes every attempt's socket when the group ends however it ends (a
// winner, all failed, or the caller abandoning the wait): a pending connect
// then completes at once with operation_aborted.
class AbortAttempts {
  public:
    // Keeps a reference, not a copy: sockets added to the vector later are covered too, and the
    // vector must outlive this object.
    explicit AbortAttempts(std::vector<std::shared_ptr<tcp::socket>>& sockets)
        : sockets_(sockets) {}
    ~AbortAttempts() {
        for (auto& socket : sockets_) {
            auto executor = socket->get_executor();
            // On the socket's own executor: sockets are not thread-safe.
            asio::dispatch(executor, [socket = std::move(socket)] {
                boost::system::error_code ignored;
                // The overload with an error code is used because a throw from a close started in
                // a destructor would be dangerous.
                socket->close(ignored);
            });
        }
    }
    AbortAttempts(const AbortAttempts&) = delete;
    AbortAttempts& operator=(const AbortAttempts&) = delete;

  private:
    std::vector<std::shared_ptr<tcp::socket>>& sockets_;
};

// Collects the failures of both address families in one pass. connect_first makes a new one for
// each pass, so the final error describes the last pass alone.
struct Pass {
    bool all_unreachable = true;
    std::vector<std::string> failures;
    SharedReason reason;

    void attempt_did_not_run() {
        all_unreachable = false;
        // An attempt without a result has no known cause, so the shared reason becomes mixed and
        // stays so.
        reason.add(std::nullopt);
        failures.emplace_back("connection attempt did not run");
    }
    void attempt_failed(const tcp::endpoint& address, const boost::system::error_code& ec) {
        // Converted to the standard type so that it can be compared with the portable std::errc
        // conditions.
        const std::error_code error = ec;
        // Network unreachable does not count: only a host that cannot be
        // reached yet (a link coming up) is worth another pass.
        if (error != std::errc::host_unreachable) all_unreachable = false;
        reason.add(error::io_reason(error));
        failures.push_back(format_address(address) + ": " + error::describe_io(error));
    }
};

// Starts one attempt per address of the group at once and waits for them as
// they finish: the first connected socket, or none when all failed.
asio::awaitable<std::optional<tcp::socket>> race_group(const std::vector<tcp::endpoint>& group,
                                                       const Connector& connect, Pass& pass) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    sockets.reserve(group.size());
    // Declared after sockets, so it is destroyed first and still finds the vector intact.
    AbortAttempts abort(sockets);

    auto results = std::make_shared<AttemptChannel>(executor, group.size());
    // Abandoning the race closes the channel: late results go nowhere.
    struct CloseOnExit {
        std::shared_ptr<AttemptChannel> channel;
        // Declared after abort, so this runs before the sockets are closed, and the aborted
        // attempts then report into a closed channel.
        ~CloseOnExit() { channel->close(); }
    } close_on_exit{results};
    for (std::size_t i = 0; i < group.size(); ++i) {
        sockets.push_back(std::make_shared<tcp::socket>(executor));
        // Moved into the task below, which becomes its sole owner: the report is destroyed with
        // the task, whether that finished or not.
        auto report = std::make_shared<AttemptReport>(results, i);
        asio::co_spawn(executor, run_attempt(sockets.back(), group[i], connect, std::move(report)),
                       asio::detached);
    }

    std::vector<bool> finished(group.size(), false);
    std::size_t remaining = group.size();
    // Results are taken in the order they finish, not in address order, and the first success ends
    // the race without waiting for the rest.
    while (remaining > 0) {
        const AttemptResult result = co_await results->async_receive(asio::use_awaitable);
        // A second report for the same attempt must not lower remaining, or the loop would end
        // while another attempt is still open.
        if (result.index >= group.size() || finished[result.index]) continue;
        finished[result.index] = true;
        --remaining;
        if (!result.ran) {
            pass.attempt_did_not_run();
        } else if (!result.error) {
            // Moves the connection out of its shared holder before the guards run, so
            // AbortAttempts closes the emptied object and not the socket being returned.
            co_return std::move(*sockets[result.index]);
        } else {
            pass.attempt_failed(group[result.index], result.error);
        }
    }
    // Each attempt has reported a failure by now, and pass holds the causes.
    co_return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---- pieces ----

bool is_multicast_dns_name(std::string_view endpoint) {
    // Brackets enclose an IPv6 literal, which is not a name to look up.
    if (endpoint.starts_with('[')) return false;
    std::string_view host = endpoint;
    // Cuts off the port, and the loop after it drops trailing dots: "Mac.LOCAL.:80" becomes
    // "Mac.LOCAL", which matches.
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return ends_with_local(host);
}

AddressFamilies address_families(std::span<const tcp::endpoint> addresses) {
    AddressFamilies families;
    // Within each family the input order is kept, so sorted input gives sorted groups.
    for (const auto& a : addresses) (a.address().is_v4() ? families.v4 : families.v6).push_back(a);
    return families;
}

// std::unique drops equal neighbours only, so the sort has to come first, and both steps use
// sort_key to agree on what is equal. Addresses that differ just in port or scope id both stay.
void sort_and_dedup(std::vector<tcp::endpoint>& addresses) {
    std::sort(
        addresses.begin(), addresses.end(),
        [](const tcp::endpoint& a, const tcp::endpoint& b) { return sort_key(a) < sort_key(b); });
    addresses.erase(std::unique(addresses.begin(), addresses.end(),
                                [](const tcp::endpoint& a, const tcp::endpoint& b) {
                                    return sort_key(a) == sort_key(b);
                                }),
                    addresses.end());
}

std::string format_address(const tcp::endpoint& address) {
    const auto a = address.address();
    const std::string port = std::to_string(address.port());
    if (a.is_v4()) return a.to_v4().to_string() + ":" + port;
    auto v6 = a.to_v6();
    const unsigned long scope = v6.scope_id();
    // The scope is cleared before printing because to_string would add its own suffix, possibly an
    // interface name. It is appended as a number instead: fe80::1 with scope 3 and port 80 gives
    // "[fe80::1%3]:80".
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0) text += "%" + std::to_string(scope);
    return text + "]:" + port;
}

Result<HostPort, std::string> parse_endpoint(std::string_view endpoint) {
    std::string_view host;
    std::string_view port;
    if (endpoint.starts_with('[')) {
        const auto close = endpoint.find(']');
        if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
            endpoint[close + 1] != ':')
            return Err{std::string("invalid socket address")};
        // For "[::1]:80" the closing bracket is at 4, so the host is the three characters from 1
        // and the port starts at 6.
        host = endpoint.substr(1, close - 1);
        port = endpoint.substr(close + 2);
        // Brackets are accepted around IPv6 literals alone, so "[host]:80" is refused.
        if (host.find(':') == std::string_view::npos)
            return Err{std::string("invalid socket address")};
    } else {
        const auto colon = endpoint.rfind(':');
        if (colon == std::string_view::npos) return Err{std::string("invalid socket address")};
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
        // A bare IPv6 literal needs its brackets to tell it from the port.
        if (host.find(':') != std::string_view::npos)
            return Err{std::string("invalid socket address")};
    }
    // SystemResolver passes the host on as a C string, where an embedded NUL would silently cut it
    // to a different name.
    if (host.empty() || host.find('\0') != std::string_view::npos)
        return Err{std::string("invalid socket address")};
    std::uint16_t value = 0;
    const auto* end = port.data() + port.size();
    // from_chars reports values above 65535 as out of range and stops at the first character that
    // is not a digit. The check that it reached the end is what refuses "80x".
    const auto parsed = std::from_chars(port.data(), end, value);
    if (port.empty() || port.front() == '+' || parsed.ec != std::errc() || parsed.ptr != end)
        return Err{std::string("invalid port value")};
    return HostPort{std::string(host), value};
}

// Folds one failure into the state, which is empty, a single hint shared by the failures so far,
// or mixed. Mixed is final: one missing or differing hint reaches it, and later hints cannot undo
// it.
void SharedReason::add(std::optional<FailureHint> hint) {
    if (state_ == kMixed) return;
    if (!hint) {
        state_ = kMixed;
        return;
    }
    // The first hint is taken apart into tag, reason and value; hint() puts it together again for
    // later comparisons and for the caller.
    if (state_ == kEmpty) {
        state_ = hint->code();
        reason_ = static_cast<std::uint8_t>(hint->reason());
        value_ = hint->value();
        return;
    }
    // Same tag, and for the hints with a payload the same payload.
    if (this->hint() != hint) state_ = kMixed;
}

std::optional<FailureHint> SharedReason::hint() const {
    // Empty and mixed both mean no shared hint, so kEmpty and kMixed have to lie at kTagCount or
    // above, outside the real tags.
    if (state_ >= FailureHint::kTagCount) return std::nullopt;
    const auto tag = static_cast<FailureHint::Tag>(state_);
    // Tags with a payload need their own case, since the default rebuilds a hint from the tag
    // alone and would drop the stored value.
    switch (tag) {
        case FailureHint::Tag::SignInStatus:
            return FailureHint::sign_in_status(value_);
        case FailureHint::Tag::MediaNotRecovered:
            return FailureHint::media_not_recovered(value_);
        case FailureHint::Tag::HostDisconnect:
            return FailureHint::host_disconnect(static_cast<error::HostDisconnectReason>(reason_),
                                                value_);
        default:
            return FailureHint(tag);
    }
}

static_assert(sizeof(SharedReason) <= 8);

// Rounds halves up, so 1499 ms gives 1 and 1500 ms gives 2; a negative duration counts as 0. Both
// retry limits are compared with this rounded value.
std::int64_t rounded_seconds(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 0) return 0;
    return (ms + 500) / 1000;
}

Result<std::vector<tcp::endpoint>, std::string> SystemResolver::resolve(
    const std::string& endpoint) {
    VC_TRY_ASSIGN(const HostPort hp, parse_endpoint(endpoint));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already a number, so no service name lookup is wanted. AF_UNSPEC above asks for
    // both families, and SOCK_STREAM avoids one entry per socket type for the same address.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(hp.port);
    const int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, which is read at once, before another call
        // can change it.
        const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return Err{std::string("failed to look up address information: ") + reason};
    }
    std::vector<tcp::endpoint> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint e;
        // The raw socket address is copied straight into the endpoint's storage, so one that is
        // too long must be skipped before the memcpy.
        if (ai->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
        e.resize(ai->ai_addrlen);
        out.push_back(e);
    }
    ::freeaddrinfo(list);
    // This may be empty when no entry was usable; connect_first reports an empty list as
    // NoAddress.
    return out;
}

// ---- the operations ----

asio::awaitable<Result<std::vector<tcp::endpoint>, SessionError>> resolve_endpoint(
    runtime::Runtime& runtime, std::string endpoint, std::vector<tcp::endpoint> known,
    TransportOptions options) {
    // Lives in the coroutine frame, so the resolver, clock and sink stay alive across the
    // suspensions below.
    const Resolved env = with_defaults(std::move(options));
    // With known addresses there is something to try already, so a failed lookup is not repeated
    // even for a .local name.
    const bool multicast_dns = known.empty() && is_multicast_dns_name(endpoint);
    const auto start = env.clock->now();
    for (;;) {
        auto resolved = co_await resolve_on_pool(runtime, env.resolver, endpoint);
        if (resolved.is_ok()) {
            std::vector<tcp::endpoint> addresses = std::move(resolved).value();
            // Duplicates between the two lists are left in here; connect_first removes them.
            addresses.insert(addresses.end(), known.begin(), known.end());
            co_return addresses;
        }
        const std::string& text = resolved.error();
        if (!known.empty()) {
            warn_resolve(env.warn, resolve_warning(text, "; trying the known addresses"), endpoint,
                         "hints", known.size());
            co_return known;
        }
        const auto elapsed = env.clock->now() - start;
        // The limit is tested before the pause, so one more lookup can start close to it: a
        // failure at 14400 ms rounds to 14, sleeps 500 ms and asks again at about 14900 ms. If
        // that fails too, the elapsed time rounds to at least 15 and the error is returned.
        if (multicast_dns && rounded_seconds(elapsed) < kMulticastDnsSeconds) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            warn_resolve(env.warn, resolve_warning(text, "; asking again"), endpoint, "elapsed_ms",
                         static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
            co_await env.clock->sleep_for(kRetryDelay);
            continue;
        }
        warn_resolve(env.warn, resolve_warning(text, ""), endpoint);
        co_return Err{SessionError(SessionErrorKind::Connect, "the host name could not be resolved",
                                   FailureHint::Tag::NameNotFound, false)};
    }
}

asio::awaitable<Result<tcp::socket, SessionError>> connect_first(
    std::vector<tcp::endpoint> addresses, TransportOptions options) {
    const Resolved env = with_defaults(std::move(options));
    // Without this a repeated address would be raced against itself and listed twice in the error
    // message.
    sort_and_dedup(addresses);
    if (addresses.empty()) {
        co_return Err{SessionError(SessionErrorKind::Connect,
                                   "the host name resolved to no address",
                                   FailureHint::Tag::NoAddress, false)};
    }
    const AddressFamilies families = address_families(addresses);
    // Taken once, before the first pass, so the limit covers all passes and pauses together.
    const auto start = env.clock->now();
    for (;;) {
        Pass pass;
        // IPv6 attempts start only after the whole IPv4 group has failed. Both groups write to the
        // same pass, so one refused IPv4 connection also rules out a repeat.
        for (const auto* group : {&families.v4, &families.v6}) {
            if (group->empty()) continue;
            auto socket = co_await race_group(*group, env.connect, pass);
            if (socket) co_return std::move(*socket);
        }
        // A pass that ends at 4499 ms rounds to 4 and is followed by another; one that ends at
        // 4500 ms rounds to 5 and is the last.
        if (pass.all_unreachable &&
            rounded_seconds(env.clock->now() - start) <= kUnreachableSeconds) {
            co_await env.clock->sleep_for(kRetryDelay);
            continue;
        }
        std::string message = "no address reachable (" + join(pass.failures, "; ") + ")";
        // A cause common to the whole pass is handed on as the hint. Mixed causes fall through to
        // NoneReachable, with the single failures still listed in the message.
        if (auto hint = pass.reason.hint()) {
            co_return Err{
                SessionError(SessionErrorKind::Connect, std::move(message), *hint, false)};
        }
        co_return Err{SessionError(SessionErrorKind::Connect, std::move(message),
                                   FailureHint::Tag::NoneReachable, true)};
    }
}

}  // namespace session_core::transport
