/*
 * Tests how a host name becomes a list of addresses and how that list becomes one connected
 * socket, along with the small helpers both steps rely on. Coroutines run on a real runtime
 * through run_on, while retry pauses go through a FakeClock, so waits of many seconds finish at
 * once. Name lookups are answered by a FakeResolver and their warnings are collected for checking.
 * Connection attempts either meet real loopback sockets held by Peer or follow a Script that gives
 * a result per port. Outcomes are judged by the returned error, its hint, the recorded order of
 * attempts and the number of fake sleeps.
 */
#include "session_core/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"

namespace session_core::transport {
namespace {

namespace asio = boost::asio;
using error::SessionErrorKind;
using Tag = FailureHint::Tag;
using namespace std::chrono_literals;

tcp::endpoint v4(const char* a, std::uint16_t port) {
    return {asio::ip::make_address_v4(a), port};
}
// The scope is set separately from the text, so two link-local endpoints can share an address and
// port and still differ. Zero means no scope.
tcp::endpoint v6(const char* a, std::uint16_t port, unsigned long scope = 0) {
    auto addr = asio::ip::make_address_v6(a);
    addr.scope_id(scope);
    return {addr, port};
}

// Runs a task on a strand of the runtime and waits for its value.
template <class T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> task) {
    // Shared between this function and the coroutine, so the promise outlives a set_value that is
    // still returning on a worker when get has already woken this thread.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    // The lambda captures nothing and takes the task and promise as parameters. Parameters are
    // moved into the coroutine frame, whereas captures would die with the temporary lambda while
    // the coroutine is still running.
    asio::co_spawn(
        rt.make_strand(),
        [](asio::awaitable<T> task,
           std::shared_ptr<std::promise<T>> done) -> asio::awaitable<void> {
            try {
                done->set_value(co_await std::move(task));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        }(std::move(task), done),
        asio::detached);
    return result.get();
}

// Time that passes only when the code under test sleeps or a test moves it.
class FakeClock final : public runtime::TaskClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    // Counts the pause and moves time forward by its full length without suspending. An awaitable
    // starts only when it is awaited, so merely calling this changes nothing. A retry loop that
    // sleeps 500 ms nine times therefore sees 4.5 s pass in almost no real time.
    asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
        ++sleeps;
        advance(d);
        co_return;
    }
    void advance(std::chrono::steady_clock::duration d) {
        ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    // Measured from the clock's zero point, not from its creation: a new clock already reads 1000
    // ms. Take a reading first and subtract it to get a duration.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(ns_.load()));
    }
    std::atomic<int> sleeps{0};

  private:
    // Atomic because runtime threads advance it while the test thread may read it. It starts at
    // one second, so code that confuses the current time with the time elapsed gives visibly wrong
    // numbers.
    std::atomic<std::int64_t> ns_{1'000'000'000};
};

// Answers each lookup by calling the supplied function, which gets no arguments. A test varies the
// answer through state the function captures, such as the clock, and checks the requested name
// through last_endpoint.
class FakeResolver final : public Resolver {
  public:
    using Fn = std::function<runtime::Result<std::vector<tcp::endpoint>, std::string>()>;
    explicit FakeResolver(Fn fn) : fn_(std::move(fn)) {}
    runtime::Result<std::vector<tcp::endpoint>, std::string> resolve(
        const std::string& endpoint) override {
        ++calls;
        last_endpoint = endpoint;
        return fn_();
    }
    std::atomic<int> calls{0};
    // Not guarded by a lock, unlike the atomic call count. Read it only after run_on has returned,
    // when the lookup is over.
    std::string last_endpoint;

  private:
    Fn fn_;
};

struct Warnings {
    std::mutex m;
    std::vector<TransportWarning> list;
    // The returned function holds a pointer to this object, so the object must outlive the options
    // it is given to. The lock covers writes arriving from runtime threads; the tests read the
    // list without it once the operation has returned.
    WarningSink sink() {
        return [this](const TransportWarning& w) {
            std::lock_guard lock(m);
            list.push_back(w);
        };
    }
    // An absent key gives a marker text instead of an empty string, so a missing field cannot pass
    // for an empty one. An index past the end throws through at.
    std::string field(std::size_t i, const std::string& key) {
        for (const auto& f : list.at(i).fields)
            if (f.key == key) return f.value;
        return "<missing>";
    }
};

// ---------------------------------------------------------------- pieces

TEST(Transport, MulticastDnsNames) {
    // Case, an optional port and trailing dots make no difference, but a non-empty label must
    // stand before the local suffix. Bracketed text is rejected even when its content ends in that
    // suffix.
    const std::pair<const char*, bool> cases[] = {
        {"mac.local:5900", true},
        {"Mac.LOCAL.", true},
        {"a.local", true},
        {"mac.local.:5900", true},
        {"mac.local..:1", true},
        {".local", false},
        {"local:5900", false},
        {".local:5900", false},
        {"mac.locals:5900", false},
        {"mac.local.com", false},
        {"[fe80::1]:5900", false},
        {"[x.local]:1", false},
        {"", false},
        {"mac.lan:5900", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_multicast_dns_name(text), expected) << text;
}

TEST(Transport, ParseEndpoint) {
    struct Case {
        const char* text;
        std::optional<HostPort> expected;
    };
    // The port is required, consists of digits only and runs from 0 to 65535, so a sign or a
    // trailing letter fails. Brackets are removed from the host and must enclose an IPv6 literal,
    // whose zone stays in the text. A trailing dot in a name is kept as written.
    const Case cases[] = {
        {"host:5900", HostPort{"host", 5900}},
        {"192.0.2.1:0", HostPort{"192.0.2.1", 0}},
        {"[::1]:65535", HostPort{"::1", 65535}},
        {"[fe80::1%eth0]:5900", HostPort{"fe80::1%eth0", 5900}},
        {"mac.local.:5900", HostPort{"mac.local.", 5900}},
        {"host", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:+1", std::nullopt},
        {"host:59x", std::nullopt},
        {":5900", std::nullopt},
        {"::1:5900", std::nullopt},  // an IPv6 literal needs brackets
        {"[::1]", std::nullopt},
        {"[::1]5900", std::nullopt},
        {"[]:5900", std::nullopt},
        {"[host]:5900", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_endpoint(c.text);
        if (c.expected) {
            ASSERT_TRUE(r.is_ok()) << c.text;
            EXPECT_EQ(*r, *c.expected) << c.text;
        } else {
            EXPECT_TRUE(r.is_err()) << c.text;
        }
    }
}

TEST(Transport, SortingKeepsScopeIdsAndDropsDuplicates) {
    std::vector<tcp::endpoint> list = {
        v6("fe80::1", 5900, 2), v4("10.0.0.2", 1),      v6("::1", 5900),
        v4("10.0.0.1", 5901),   v6("fe80::1", 5900, 1), v4("10.0.0.1", 5900),
        v6("fe80::1", 5900, 2), v4("10.0.0.1", 5900),   v6("fe80::1", 5899, 2),
    };
    sort_and_dedup(list);
    const std::vector<tcp::endpoint> expected = {
        v4("10.0.0.1", 5900),   v4("10.0.0.1", 5901),   v4("10.0.0.2", 1),      v6("::1", 5900),
        v6("fe80::1", 5899, 2), v6("fe80::1", 5900, 1), v6("fe80::1", 5900, 2),
    };
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The text comparison makes a mismatch readable in the test output; the value comparison
        // on the next line is the stricter check of the endpoint itself.
        EXPECT_EQ(format_address(list[i]), format_address(expected[i])) << i;
        EXPECT_EQ(list[i], expected[i]) << i;
    }
    // Splitting by family keeps the sorted order within each part, which is why the last IPv6
    // entry is still the one with scope 2.
    const auto families = address_families(list);
    EXPECT_EQ(families.v4.size(), 3u);
    ASSERT_EQ(families.v6.size(), 4u);
    EXPECT_EQ(families.v6[3].address().to_v6().scope_id(), 2u);
}

TEST(Transport, FormatAddress) {
    EXPECT_EQ(format_address(v4("127.0.0.1", 5900)), "127.0.0.1:5900");
    EXPECT_EQ(format_address(v6("::1", 80)), "[::1]:80");
    EXPECT_EQ(format_address(v6("fe80::1", 5900, 3)), "[fe80::1%3]:5900");
}

// Hints are folded into one small value that starts empty, holds a hint while all additions agree,
// and turns mixed at the first difference. Mixed is final: adding Refused again after Refused and
// TimedOut does not bring the hint back. A missing hint counts as a difference, even as the first
// addition, and payloads must match as well as tags.
TEST(Transport, SharedReason) {
    const auto status = [](std::uint32_t s) { return FailureHint::sign_in_status(s); };
    const auto host = [](error::HostDisconnectReason r, std::uint32_t c) {
        return FailureHint::host_disconnect(r, c);
    };
    using R = error::HostDisconnectReason;
    struct Case {
        const char* name;
        std::vector<std::optional<FailureHint>> adds;
        std::optional<FailureHint> hint;
        std::uint8_t state;
    };
    const Case cases[] = {
        {"nothing added", {}, std::nullopt, SharedReason::kEmpty},
        {"one hint", {Tag::Refused}, Tag::Refused, 3},
        {"the same hint twice", {Tag::Refused, Tag::Refused}, Tag::Refused, 3},
        {"differing hints", {Tag::Refused, Tag::TimedOut}, std::nullopt, SharedReason::kMixed},
        {"no hint first", {std::nullopt}, std::nullopt, SharedReason::kMixed},
        {"no hint later", {Tag::Refused, std::nullopt}, std::nullopt, SharedReason::kMixed},
        {"mixed stays mixed",
         {Tag::Refused, Tag::TimedOut, Tag::Refused},
         std::nullopt,
         SharedReason::kMixed},
        {"equal payloads", {status(7), status(7)}, status(7), 16},
        {"differing payloads", {status(7), status(8)}, std::nullopt, SharedReason::kMixed},
        {"restart counts",
         {FailureHint::media_not_recovered(2), FailureHint::media_not_recovered(3)},
         std::nullopt,
         SharedReason::kMixed},
        {"equal disconnects",
         {host(R::IdleTimeout, 9), host(R::IdleTimeout, 9)},
         host(R::IdleTimeout, 9),
         47},
        {"differing reason bytes",
         {host(R::IdleTimeout, 9), host(R::AdminLogoff, 9)},
         std::nullopt,
         SharedReason::kMixed},
        {"differing codes",
         {host(R::IdleTimeout, 9), host(R::IdleTimeout, 10)},
         std::nullopt,
         SharedReason::kMixed},
    };
    for (const auto& c : cases) {
        // A new object for each case, because nothing that has been added can be taken back.
        SharedReason reason;
        for (const auto& h : c.adds) reason.add(h);
        EXPECT_EQ(reason.hint(), c.hint) << c.name;
        EXPECT_EQ(reason.state(), c.state) << c.name;
    }
    // Fails the build, not the test run, if the type grows beyond eight bytes.
    static_assert(sizeof(SharedReason) <= 8);
}

// Halves round up. The retry limits depend on this: 14.5 s counts as 15 and ends the name lookups,
// and 4.5 s counts as 5 and ends the connection passes, as the tests further down show.
TEST(Transport, RoundedSeconds) {
    EXPECT_EQ(rounded_seconds(0ms), 0);
    EXPECT_EQ(rounded_seconds(499ms), 0);
    EXPECT_EQ(rounded_seconds(500ms), 1);
    EXPECT_EQ(rounded_seconds(4499ms), 4);
    EXPECT_EQ(rounded_seconds(4500ms), 5);
    EXPECT_EQ(rounded_seconds(14499ms), 14);
    EXPECT_EQ(rounded_seconds(14500ms), 15);
}

// ---------------------------------------------------------------- resolution

class Resolve : public ::testing::Test {
  protected:
    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    Warnings warnings_;

    // All three replacements are needed for a quick and repeatable test: the resolver avoids real
    // lookups, the clock turns pauses into arithmetic, and the sink makes the warnings visible.
    TransportOptions options(std::shared_ptr<Resolver> resolver) {
        TransportOptions o;
        o.resolver = std::move(resolver);
        o.clock = clock_;
        o.warn = warnings_.sink();
        return o;
    }
    runtime::Result<std::vector<tcp::endpoint>, SessionError> resolve(
        std::shared_ptr<Resolver> resolver, std::string endpoint,
        std::vector<tcp::endpoint> known = {}) {
        return run_on(rt_, resolve_endpoint(rt_, std::move(endpoint), std::move(known),
                                            options(std::move(resolver))));
    }
};

TEST_F(Resolve, LocalNameAnsweringAfterThreeSeconds) {
    // The fake clock does not start at zero, so the three seconds are counted from this reading.
    // Lookups at 0, 500, up to 2500 ms fail and the one at 3000 ms succeeds, with the pauses
    // between lookups being the only thing that moves time.
    const auto start = clock_->elapsed();
    auto resolver = std::make_shared<FakeResolver>([&]() -> FakeResolver::Fn::result_type {
        if (clock_->elapsed() - start < 3000ms) return runtime::Err{std::string("not yet")};
        return std::vector<tcp::endpoint>{v4("192.168.1.20", 5900)};
    });
    auto r = resolve(resolver, "mac.local:5900");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r, (std::vector<tcp::endpoint>{v4("192.168.1.20", 5900)}));
    EXPECT_EQ(resolver->last_endpoint, "mac.local:5900");  // asked for the text unchanged
    ASSERT_GE(warnings_.list.size(), 4u);
    for (std::size_t i = 0; i < warnings_.list.size(); ++i) {
        EXPECT_EQ(warnings_.list[i].message,
                  "the system could not resolve the host name (not yet); asking again");
        EXPECT_EQ(warnings_.field(i, "endpoint"), "mac.local:5900");
        // The first warning reports 0 ms and each later one 500 ms more, which pins down both the
        // pause length and that elapsed time is measured from the start of the lookup.
        EXPECT_EQ(warnings_.field(i, "elapsed_ms"), std::to_string(500 * i));
    }
}

TEST_F(Resolve, LocalNameGivesUpAtFifteenSeconds) {
    auto resolver = std::make_shared<FakeResolver>([]() -> FakeResolver::Fn::result_type {
        return runtime::Err{std::string("no such host")};
    });
    auto r = resolve(resolver, "Mac.LOCAL.:5900");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message, "the host name could not be resolved");
    EXPECT_EQ(r.error().kind, SessionErrorKind::Connect);
    EXPECT_EQ(r.error().hint, FailureHint(Tag::NameNotFound));
    EXPECT_FALSE(r.error().show_detail);
    // Asked at 0, 0.5, ... 14.5 s: 14.5 rounds to 15 and ends it.
    EXPECT_EQ(resolver->calls, 30);
    // Thirty lookups give thirty warnings, but only the first 29 announce another try. Index 28 is
    // therefore the last with an elapsed time, 28 * 500 = 14000 ms, and the final warning carries
    // only the endpoint.
    ASSERT_EQ(warnings_.list.size(), 30u);
    EXPECT_EQ(warnings_.field(28, "elapsed_ms"), "14000");
    EXPECT_EQ(warnings_.list.back().message,
              "the system could not resolve the host name (no such host)");
    EXPECT_EQ(warnings_.list.back().fields,
              (std::vector<LogField>{{"endpoint", "Mac.LOCAL.:5900"}}));
}

TEST_F(Resolve, KnownAddressesStandInForAFailedName) {
    auto resolver = std::make_shared<FakeResolver>(
        []() -> FakeResolver::Fn::result_type { return runtime::Err{std::string("nope")}; });
    const std::vector<tcp::endpoint> known = {v4("10.0.0.5", 5900), v6("fe80::5", 5900, 4)};
    // Known addresses also stop the retries of a ".local" name.
    for (const char* endpoint : {"host.example:5900", "mac.local:5900"}) {
        // The warnings are cleared for each name so the count of one applies to that name alone.
        // The resolver's call count is not reset, hence the total of two after the loop.
        warnings_.list.clear();
        auto r = resolve(resolver, endpoint, known);
        ASSERT_TRUE(r.is_ok()) << endpoint;
        EXPECT_EQ(*r, known);
        ASSERT_EQ(warnings_.list.size(), 1u);
        EXPECT_EQ(warnings_.list[0].message,
                  "the system could not resolve the host name (nope); trying the known addresses");
        EXPECT_EQ(warnings_.field(0, "endpoint"), endpoint);
        // The field holds the number of known addresses, not the addresses themselves.
        EXPECT_EQ(warnings_.field(0, "hints"), "2");
    }
    EXPECT_EQ(resolver->calls, 2);
}

TEST_F(Resolve, OtherNamesAreAskedForOnce) {
    auto resolver = std::make_shared<FakeResolver>(
        []() -> FakeResolver::Fn::result_type { return runtime::Err{std::string("nope")}; });
    auto r = resolve(resolver, "host.example:5900");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().hint, FailureHint(Tag::NameNotFound));
    EXPECT_EQ(resolver->calls, 1);
    EXPECT_EQ(warnings_.list.size(), 1u);
}

TEST_F(Resolve, ResolvedAddressesComeFirst) {
    auto resolver = std::make_shared<FakeResolver>([]() -> FakeResolver::Fn::result_type {
        return std::vector<tcp::endpoint>{v4("10.0.0.9", 5900)};
    });
    auto r = resolve(resolver, "host:5900", {v4("10.0.0.1", 5900), v4("10.0.0.9", 5900)});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r, (std::vector<tcp::endpoint>{v4("10.0.0.9", 5900), v4("10.0.0.1", 5900),
                                              v4("10.0.0.9", 5900)}));
    EXPECT_TRUE(warnings_.list.empty());
}

TEST_F(Resolve, SystemResolverWithLiterals) {
    // Resolver and clock are left unset on purpose, so this lookup runs with the defaults instead
    // of the fakes. A numeric address needs no name server, which keeps the test independent of
    // the network.
    TransportOptions o;
    o.warn = warnings_.sink();
    auto r = run_on(rt_, resolve_endpoint(rt_, "127.0.0.1:5901", {}, o));
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r, (std::vector<tcp::endpoint>{v4("127.0.0.1", 5901)}));

    SystemResolver system;
    auto six = system.resolve("[::1]:80");
    ASSERT_TRUE(six.is_ok());
    ASSERT_EQ(six->size(), 1u);
    EXPECT_EQ(six->front(), v6("::1", 80));
    auto scoped = system.resolve("[fe80::1%1]:5900");
    ASSERT_TRUE(scoped.is_ok());
    ASSERT_EQ(scoped->size(), 1u);
    EXPECT_EQ(scoped->front().address().to_v6().scope_id(), 1u);
    EXPECT_TRUE(system.resolve("127.0.0.1").is_err());
    EXPECT_TRUE(system.resolve("::1:5900").is_err());
}

// ---------------------------------------------------------------- connecting

// A loopback socket for connection attempts to meet.
class Peer {
  public:
    enum class Kind {
        Listening,  // completes every handshake (the kernel accepts for it)
        Refusing,   // bound, not listening: connects are refused
        Stalled,    // listening with a full backlog: connects never complete
    };
    // Never throws on a failed system call: it leaves the descriptor at -1, and ok() reports that.
    // Check ok() before using endpoint(), which is not meaningful for a peer that could not be set
    // up.
    Peer(Kind kind, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        // Zeroed, so the port passed to bind is 0 and the kernel picks a free one. The getsockname
        // call then writes the chosen port into the same buffer, which the filler connection later
        // reuses as its target.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            close_fd();
            return;
        }
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            close_fd();
            return;
        }
        port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        endpoint_ = ipv6 ? v6("::1", port_) : v4("127.0.0.1", port_);
        // The socket stays bound without listening, which reserves the port: no other process can
        // start to listen there and turn the expected refusal into a success.
        if (kind == Kind::Refusing) return;
        if (::listen(fd_, kind == Kind::Stalled ? 0 : 16) != 0) {
            close_fd();
            return;
        }
        if (kind == Kind::Stalled) {
            // One completed connection fills a backlog of 0; later SYNs are
            // dropped, so a connect waits until the system gives up.
            filler_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
                close_fd();
                return;
            }
        }
    }
    ~Peer() {
        close_fd();
        if (filler_ >= 0) ::close(filler_);
    }
    bool ok() const { return fd_ >= 0; }
    const tcp::endpoint& endpoint() const { return endpoint_; }
    // A completed connection waits in the accept queue.
    bool has_pending_connection() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    tcp::endpoint endpoint_;
};

// Wraps the plain connect and records how each attempt ended.
struct RecordingConnector {
    struct Log {
        std::mutex m;
        std::map<std::uint16_t, boost::system::error_code> ended;
        std::vector<std::string> events;
        std::map<std::uint16_t, int> starts;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();

    Connector real() const {
        // The captured log lives in the lambda object, not in the coroutine frame, so the
        // Connector must stay alive until its attempts have ended.
        return [log = log](tcp::socket& s,
                           tcp::endpoint a) -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            // Redirecting the error turns a cancelled connect into an error code instead of an
            // exception. Without that, the lines below would be skipped and the abort would never
            // be recorded.
            co_await s.async_connect(a, asio::redirect_error(asio::use_awaitable, ec));
            std::lock_guard lock(log->m);
            // Keyed by port alone, so peers in one test need distinct ports and a repeated attempt
            // overwrites the earlier result.
            log->ended[a.port()] = ec;
            co_return ec;
        };
    }
    std::optional<boost::system::error_code> ended(std::uint16_t port) const {
        std::lock_guard lock(log->m);
        auto it = log->ended.find(port);
        if (it == log->ended.end()) return std::nullopt;
        return it->second;
    }
};

class Connect : public ::testing::Test {
  protected:
    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();

    runtime::Result<tcp::socket, SessionError> connect(std::vector<tcp::endpoint> addresses,
                                                       Connector connector = {}) {
        TransportOptions o;
        o.connect = std::move(connector);
        o.clock = clock_;
        return run_on(rt_, connect_first(std::move(addresses), std::move(o)));
    }

    // Waits (briefly, in real time) until `pred` holds.
    template <class P>
    static bool eventually(P pred) {
        // Checks every 5 ms up to 200 times, about one second in all, then asks a final time for
        // the answer. Needed where the awaited effect happens after connect_first has already
        // returned.
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    }
};

// Scripted attempts: a result per port, after an optional delay.
struct Script {
    struct Step {
        boost::system::error_code error;
        std::chrono::milliseconds delay{0};
        bool throws = false;
    };
    std::map<std::uint16_t, Step> steps;
    std::shared_ptr<RecordingConnector::Log> log = std::make_shared<RecordingConnector::Log>();

    Connector connector() const {
        return [steps = steps, log = log](
                   tcp::socket& s, tcp::endpoint a) -> asio::awaitable<boost::system::error_code> {
            const auto& step = steps.at(a.port());
            {
                std::lock_guard lock(log->m);
                log->events.push_back("start " + std::to_string(a.port()));
                ++log->starts[a.port()];
            }
            if (step.delay.count() > 0) {
                // A real timer, not the fake clock: it only fixes the order in which attempts
                // finish and does not count as a sleep.
                asio::steady_timer t(s.get_executor(), step.delay);
                co_await t.async_wait(asio::use_awaitable);
            }
            // Thrown before the end event is written, so such an attempt appears in the log as
            // started but not ended.
            if (step.throws) throw std::runtime_error("attempt failed unexpectedly");
            std::lock_guard lock(log->m);
            log->events.push_back("end " + std::to_string(a.port()));
            co_return step.error;
        };
    }
};

TEST_F(Connect, NoAddressMakesNoAttempt) {
    Script script;
    auto r = connect({}, script.connector());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message, "the host name resolved to no address");
    EXPECT_EQ(r.error().hint, FailureHint(Tag::NoAddress));
    EXPECT_FALSE(r.error().show_detail);
    EXPECT_TRUE(script.log->events.empty());
}

TEST_F(Connect, RefusedAndAcceptedGivesTheStream) {
    Peer refusing(Peer::Kind::Refusing), listening(Peer::Kind::Listening);
    ASSERT_TRUE(refusing.ok() && listening.ok());
    auto r = connect({refusing.endpoint(), listening.endpoint()});
    ASSERT_TRUE(r.is_ok()) << r.error().message;
    EXPECT_TRUE(r->is_open());
    EXPECT_EQ(r->remote_endpoint().port(), listening.endpoint().port());
    EXPECT_TRUE(eventually([&] { return listening.has_pending_connection(); }));
}

TEST_F(Connect, EveryAddressRefusing) {
    Peer a(Peer::Kind::Refusing), b(Peer::Kind::Refusing);
    ASSERT_TRUE(a.ok() && b.ok());
    // The first address is passed twice but shows up once in the message. The two refusals may
    // finish in either order, so both texts are accepted. Since the reasons agree, the shared hint
    // is Refused and no detail is shown.
    auto r = connect({a.endpoint(), b.endpoint(), a.endpoint()});
    ASSERT_TRUE(r.is_err());
    const std::string fa = format_address(a.endpoint()) + ": the server refused the connection";
    const std::string fb = format_address(b.endpoint()) + ": the server refused the connection";
    // In the order the attempts finished.
    const std::set<std::string> allowed = {"no address reachable (" + fa + "; " + fb + ")",
                                           "no address reachable (" + fb + "; " + fa + ")"};
    EXPECT_EQ(allowed.count(r.error().message), 1u) << r.error().message;
    EXPECT_EQ(r.error().kind, SessionErrorKind::Connect);
    EXPECT_EQ(r.error().hint, FailureHint(Tag::Refused));
    EXPECT_FALSE(r.error().show_detail);
}

TEST_F(Connect, FirstSuccessAbortsTheStalledAttempt) {
    Peer stalled(Peer::Kind::Stalled), listening(Peer::Kind::Listening);
    ASSERT_TRUE(stalled.ok() && listening.ok());
    RecordingConnector rec;
    const auto before = std::chrono::steady_clock::now();
    auto r = connect({stalled.endpoint(), listening.endpoint()}, rec.real());
    ASSERT_TRUE(r.is_ok()) << r.error().message;
    EXPECT_EQ(r->remote_endpoint().port(), listening.endpoint().port());
    // Measured on the real clock. The bound shows that the result did not wait for the stalled
    // connect to run into the system's own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // The attempt that was still waiting ends as aborted, not connected.
    ASSERT_TRUE(eventually([&] { return rec.ended(stalled.endpoint().port()).has_value(); }));
    EXPECT_EQ(*rec.ended(stalled.endpoint().port()), asio::error::operation_aborted);
}

TEST_F(Connect, NoIpv6AttemptWhileAnIpv4AttemptRuns_AndCancellingAbortsIt) {
    Peer stalled(Peer::Kind::Stalled), listening6(Peer::Kind::Listening, /*ipv6=*/true);
    ASSERT_TRUE(stalled.ok());
    if (!listening6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    RecordingConnector rec;
    TransportOptions o;
    o.connect = rec.real();
    using namespace asio::experimental::awaitable_operators;
    auto outcome = run_on(
        rt_, [](std::vector<tcp::endpoint> addrs, TransportOptions o) -> asio::awaitable<int> {
            // Real time, because the stalled connect is real too. The index of the combined result
            // tells who finished first: 0 for the connection, 1 for the timer. When the timer
            // wins, the operator cancels connect_first, which must pass the cancellation on to its
            // running attempt.
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            auto v = co_await (connect_first(std::move(addrs), std::move(o)) ||
                               timer.async_wait(asio::use_awaitable));
            co_return static_cast<int>(v.index());
        }({listening6.endpoint(), stalled.endpoint()}, o));
    // The IPv6 peer is listening and is first in the list, so it would have connected well within
    // 300 ms had it been tried alongside IPv4.
    EXPECT_EQ(outcome, 1);  // the timer won: IPv6 was never tried
    EXPECT_FALSE(listening6.has_pending_connection());
    EXPECT_FALSE(rec.ended(listening6.endpoint().port()).has_value());
    ASSERT_TRUE(eventually([&] { return rec.ended(stalled.endpoint().port()).has_value(); }));
    EXPECT_EQ(*rec.ended(stalled.endpoint().port()), asio::error::operation_aborted);
}

TEST_F(Connect, Ipv6StartsOnlyAfterEveryIpv4AttemptFailed) {
    Script script;
    // The delays make port 2 finish before port 1. The log then shows that both IPv4 attempts
    // start together and that IPv6 waits for the slower one, not just for the first failure.
    script.steps[1] = {asio::error::connection_refused, 30ms};
    script.steps[2] = {asio::error::connection_refused, 10ms};
    script.steps[3] = {};  // IPv6: connects
    auto r = connect({v6("::1", 3), v4("127.0.0.1", 1), v4("127.0.0.1", 2)}, script.connector());
    ASSERT_TRUE(r.is_ok());
    const std::vector<std::string> expected = {"start 1", "start 2", "end 2",
                                               "end 1",   "start 3", "end 3"};
    EXPECT_EQ(script.log->events, expected);
}

TEST_F(Connect, DuplicatesAreTriedOnce) {
    Script script;
    script.steps[1] = {asio::error::connection_refused};
    script.steps[2] = {asio::error::connection_refused};
    auto r = connect({v4("127.0.0.1", 1), v4("127.0.0.1", 2), v4("127.0.0.1", 1),
                      v4("127.0.0.1", 2), v4("127.0.0.1", 1)},
                     script.connector());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(script.log->starts, (std::map<std::uint16_t, int>{{1, 1}, {2, 1}}));
}

TEST_F(Connect, DifferingReasonsAreNoneReachableWithDetail) {
    Script script;
    script.steps[1] = {asio::error::connection_refused};
    script.steps[2] = {asio::error::timed_out, 10ms};
    // This attempt ends with an exception, so it adds a text without an address and no hint of its
    // own. The delay on port 2 and the later IPv6 turn make the order of the three reasons fixed.
    script.steps[3] = {{}, 0ms, /*throws=*/true};
    auto r = connect({v4("127.0.0.1", 1), v4("127.0.0.1", 2), v6("::1", 3)}, script.connector());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message,
              "no address reachable (127.0.0.1:1: the server refused the connection; "
              "127.0.0.1:2: the server did not answer in time; connection attempt did not run)");
    EXPECT_EQ(r.error().hint, FailureHint(Tag::NoneReachable));
    EXPECT_TRUE(r.error().show_detail);
    EXPECT_EQ(clock_->sleeps, 0);  // no second pass
}

TEST_F(Connect, HostUnreachablePassesRepeatForAboutFourSeconds) {
    Script script;
    script.steps[1] = {asio::error::host_unreachable};
    script.steps[2] = {asio::error::host_unreachable};
    // Both families are tried in each pass, so the two ports get ten starts each while there are
    // only nine pauses, one between each pair of passes. The scope of 3 has to reappear in the
    // message.
    auto r = connect({v4("10.0.0.1", 1), v6("fe80::1", 2, 3)}, script.connector());
    ASSERT_TRUE(r.is_err());
    // Passes at 0, 0.5, ... 4.5 s: after the one at 4.5 s (rounding to 5) it stops.
    EXPECT_EQ(script.log->starts, (std::map<std::uint16_t, int>{{1, 10}, {2, 10}}));
    EXPECT_EQ(clock_->sleeps, 9);
    EXPECT_EQ(r.error().hint, FailureHint(Tag::Unreachable));
    EXPECT_FALSE(r.error().show_detail);
    // Only the last pass's failures are listed.
    EXPECT_EQ(r.error().message,
              "no address reachable (10.0.0.1:1: the host cannot be reached; "
              "[fe80::1%3]:2: the host cannot be reached)");
}

// Both errors lead to the same Unreachable hint, yet there is only one pass. Repeating therefore
// depends on the error codes: a single failure other than host_unreachable is enough to stop it.
TEST_F(Connect, NetworkUnreachableIsNotRetried) {
    Script script;
    script.steps[1] = {asio::error::host_unreachable};
    script.steps[2] = {asio::error::network_unreachable};
    auto r = connect({v4("10.0.0.1", 1), v4("10.0.0.2", 2)}, script.connector());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(script.log->starts, (std::map<std::uint16_t, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(r.error().hint, FailureHint(Tag::Unreachable));
}

TEST_F(Connect, UnreachableThenReachableOnALaterPass) {
    // Held by shared pointer so that copies of the connector count together. Attempts one and two
    // fail and the third succeeds, with one pause after each failed pass, hence two sleeps.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    Connector connector = [attempts](tcp::socket&,
                                     tcp::endpoint) -> asio::awaitable<boost::system::error_code> {
        if (++*attempts < 3) co_return asio::error::host_unreachable;
        co_return boost::system::error_code{};
    };
    auto r = connect({v4("10.0.0.1", 1)}, connector);
    EXPECT_TRUE(r.is_ok());
    EXPECT_EQ(attempts->load(), 3);
    EXPECT_EQ(clock_->sleeps, 2);
}

}  // namespace
}  // namespace session_core::transport
