// The reading loop's readiness branch on a real loopback connection: the
// socket's wait stays armed across selects that other branches win, bytes
// that came meanwhile are found, a wait that completed before a read is not
// believed after it, and the end of the stream is seen.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/io.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vnc_engine::session::io::read_available;
using vnc_engine::session::io::ReadReadiness;
using vnc_engine::session::io::when_readable;

// A connected pair on 127.0.0.1, both ends on the runtime's context.
struct Pair {
    tcp::socket ours, theirs;
};

Pair connect_pair(runtime::Runtime& rt) {
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(rt.executor()), theirs(rt.executor());
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
    return {std::move(ours), std::move(theirs)};
}

template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(executor, std::move(task), [&promise](std::exception_ptr error, T value) {
        if (error)
            promise.set_exception(error);
        else
            promise.set_value(std::move(value));
    });
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
}

// Reads whatever the socket holds now; -1 once the stream has ended.
long drain(tcp::socket& socket, ReadReadiness& readiness) {
    std::array<std::uint8_t, 4096> buffer{};
    long total = 0;
    for (;;) {
        const auto read = read_available(socket, buffer);
        readiness.after_read();
        if (!read) return -1;
        if (!*read) return total;
        total += static_cast<long>(**read);
    }
}

TEST(ReadReadiness, FollowsTheSocketAcrossSelectsThatOtherBranchesWin) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
    Pair pair = connect_pair(rt);
    runtime::Notify poke;
    const auto strand = rt.make_strand();

    const auto picks = run_on(
        strand, [](Pair& pair, runtime::Notify& poke) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            ReadReadiness readiness(pair.ours);
            auto pick = [&](auto timeout) -> asio::awaitable<std::size_t> {
                co_return co_await runtime::select(runtime::when_notified(poke),
                                                   when_readable(readiness),
                                                   runtime::when_elapsed(timeout));
            };
            const std::string hello = "hello";
            // Nothing to read: the select waits with the socket's wait armed
            // and a notification from another thread wins.
            std::thread poker([&poke] {
                std::this_thread::sleep_for(20ms);
                poke.notify_one();
            });
            seen.push_back("first:" + std::to_string(co_await pick(10s)));
            poker.join();
            // Bytes come while no select waits: the wait armed earlier
            // completes with nobody to wake, and the next select finds them.
            asio::write(pair.theirs, asio::buffer(hello));
            std::this_thread::sleep_for(20ms);
            seen.push_back("bytes:" + std::to_string(co_await pick(10s)));
            seen.push_back("read:" + std::to_string(drain(pair.ours, readiness)));
            // The read took them all: the completed wait says nothing more.
            seen.push_back("after:" + std::to_string(co_await pick(50ms)));
            // Bytes that come while the select waits wake it.
            std::thread writer([&pair, &hello] {
                std::this_thread::sleep_for(20ms);
                asio::write(pair.theirs, asio::buffer(hello));
            });
            seen.push_back("woken:" + std::to_string(co_await pick(10s)));
            writer.join();
            seen.push_back("read:" + std::to_string(drain(pair.ours, readiness)));
            // An earlier branch still wins over bytes that are waiting.
            asio::write(pair.theirs, asio::buffer(hello));
            std::this_thread::sleep_for(20ms);
            poke.notify_one();
            seen.push_back("biased:" + std::to_string(co_await pick(10s)));
            seen.push_back("then:" + std::to_string(co_await pick(10s)));
            seen.push_back("read:" + std::to_string(drain(pair.ours, readiness)));
            // The host closes: the branch is ready and the read says so.
            pair.theirs.close();
            seen.push_back("closed:" + std::to_string(co_await pick(10s)));
            seen.push_back("read:" + std::to_string(drain(pair.ours, readiness)));
            co_return seen;
        }(pair, poke));

    EXPECT_EQ(picks, (std::vector<std::string>{"first:0", "bytes:1", "read:5", "after:2", "woken:1",
                                               "read:5", "biased:0", "then:1", "read:5", "closed:1",
                                               "read:-1"}));
}

TEST(ReadReadiness, DroppedWithItsWaitArmedBeforeTheSocketCloses) {
    // The reading loop ends with the wait still pending; its completion
    // comes after the readiness and then the socket are gone (the sanitizer
    // builds check that it touches neither).
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
    for (int round = 0; round < 30; ++round) {
        Pair pair = connect_pair(rt);
        const auto which =
            run_on(rt.make_strand(), [](Pair& pair, int round) -> asio::awaitable<std::size_t> {
                ReadReadiness readiness(pair.ours);
                // Bytes now and then, so that the wait sometimes completes
                // just as it is withdrawn.
                if (round % 3 == 0) asio::write(pair.theirs, asio::buffer(std::string("x")));
                co_return co_await runtime::select(
                    when_readable(readiness),
                    runtime::when_elapsed(std::chrono::microseconds(50 * (round % 5))));
            }(pair, round));
        EXPECT_LE(which, 1u);
        pair.ours.close();
    }
}

}  // namespace
