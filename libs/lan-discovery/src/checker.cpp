// Port checks as Asio operations on a strand of the runtime: a connect
// raced against a one-second timer.

#include "logging/log.hpp"

#include "checker.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "lan_discovery/table.hpp"
#include "runtime/runtime.hpp"

namespace lan_discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Probes the Remote Desktop port of one address per task and sends the outcome to a queue. The
// owner's thread posts work to the task's strand, where begin, both completion handlers and abort
// run one at a time, so the task needs no lock. Whichever of timer and connect comes first ends
// the other. The handlers hold shared pointers, so a task outlives its Checker until they have
// run.
constexpr std::string_view kTarget = "lan_discovery";
constexpr std::chrono::seconds kCheckTimeLimit{1};

}  // namespace

struct Checker::Task : std::enable_shared_from_this<Task> {
    Task(asio::strand<runtime::Runtime::Executor> on, bonjour_discovery::IpAddress at,
         CheckQueue::Sender to)
        : strand(std::move(on)),
          socket(strand),
          timer(strand),
          address(at),
          results(std::move(to)) {}

    void begin() {
        asio::ip::address_v4::bytes_type bytes{};
        // The address holds its bytes in network order, as Asio expects them; four bytes are
        // copied, so it must be IPv4.
        std::memcpy(bytes.data(), address.data(), 4);
        const tcp::endpoint target(asio::ip::address_v4(bytes), kRdpPort);
        timer.expires_after(kCheckTimeLimit);
        timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](auto error) {
            if (!error) self->socket.close();  // too late: the connect ends aborted
        }));
        socket.async_connect(target,
                             asio::bind_executor(strand, [self = shared_from_this()](auto error) {
                                 self->connected(!error);
                             }));
    }

    // Runs once per task, on success, refusal or the close by the timer. Cancelling the timer
    // releases the reference its handler holds.
    void connected(bool open) {
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (!aborted) {
            logging::debug(kTarget, "Remote Desktop port checked",
                           logging::field("address", address.to_string()),
                           logging::field("open", open));
            results.send(Check{address, open});
        }
        // Comes last, after the send, because the owner's thread drops its reference to a finished
        // task.
        finished.store(true);
    }

    void abort() {
        aborted = true;
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    asio::strand<runtime::Runtime::Executor> strand;
    tcp::socket socket;
    asio::steady_timer timer;
    bonjour_discovery::IpAddress address;
    CheckQueue::Sender results;
    bool aborted = false;  // on the strand
    std::atomic<bool> finished{false};
};

Checker::Checker(runtime::Runtime& runtime, CheckQueue::Sender results)
    : runtime_(runtime), results_(std::move(results)) {}

Checker::~Checker() {
    for (auto& task : tasks_) {
        if (task->finished.load()) continue;
        // Posted after begin on the same strand, so the abort finds the connect already started;
        // closing the socket then completes it, and connected sends nothing.
        asio::post(task->strand, [task] { task->abort(); });
    }
}

void Checker::check(const bonjour_discovery::IpAddress& address) {
    std::erase_if(tasks_, [](const auto& task) { return task->finished.load(); });
    auto task = std::make_shared<Task>(runtime_.make_strand(), address, results_);
    tasks_.push_back(task);
    asio::post(task->strand, [task] { task->begin(); });
}

}  // namespace lan_discovery
