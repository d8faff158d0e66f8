// The bridge's four tasks. Each ends when its watch reports the sender gone
// (the session is over) or once the UI thread refused a job; jobs already
// accepted still run.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "clipboard/session.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace clipboard::session {

namespace {

constexpr const char* kTarget = "clipboard::session";

// A late tick within this much of its time still keeps the schedule.
constexpr std::chrono::milliseconds kTickTolerance{5};

// Lets a port's select branch be handed to select(), which takes its branches
// by value.
class PortSource final : public runtime::detail::SelectSource {
  public:
    explicit PortSource(runtime::detail::SelectSource& inner) : inner_(&inner) {}
    bool poll() override { return inner_->poll(); }
    void subscribe(const runtime::detail::WaiterPtr& waiter) override { inner_->subscribe(waiter); }
    void unsubscribe(const runtime::detail::WaiterPtr& waiter) noexcept override {
        inner_->unsubscribe(waiter);
    }

  private:
    runtime::detail::SelectSource* inner_;
};

struct WatchTask {
    std::shared_ptr<MainThread> main;
    std::unique_ptr<SnapshotPort> snapshot;
    std::shared_ptr<ClipboardSink> sink;
    std::shared_ptr<PasteboardWatch> watch;
    std::chrono::steady_clock::duration period;
};

// The first poll comes at once. After it the task sleeps until the watch
// tells of a change, and polls at the next tick of its period: a change
// after a quiet spell is polled at once, changes in a burst once a period.
boost::asio::awaitable<void> pasteboard_watch_task(std::shared_ptr<WatchTask> task) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now();
    bool due = true;
    for (;;) {
        PortSource closed(task->snapshot->closed_source());
        auto changed = runtime::when_notified(task->watch->changes());
        auto tick = runtime::when_enabled(due, runtime::when_deadline(next));
        auto chosen = runtime::select(closed, changed, tick);
        const std::size_t branch = co_await std::move(chosen);
        if (branch == 0) co_return;  // the session is over
        if (branch == 1) {
            due = true;
            continue;
        }
        const Clock::time_point now = Clock::now();
        next = now > next + kTickTolerance ? now + task->period : next + task->period;
        due = false;
        Job job([watch = task->watch, sink = task->sink] { watch->poll(*sink); });
        if (!task->main->run(std::move(job))) co_return;
    }
}

struct ContentsTask {
    std::shared_ptr<MainThread> main;
    runtime::WatchReceiver<ss::SharedClipboard> clipboard;
};

boost::asio::awaitable<void> remote_contents_task(std::shared_ptr<ContentsTask> task) {
    for (;;) {
        auto change = task->clipboard.changed();
        const auto changed = co_await std::move(change);
        if (changed.is_err()) co_return;
        ss::SharedClipboard contents = *task->clipboard.borrow();
        if (!contents) continue;
        Job job([contents = std::move(contents)] {
            auto written = set_local(from_engine(*contents));
            if (written.is_err())
                logging::warn(kTarget,
                              "remote clipboard update failed: " + written.error().to_string());
        });
        if (!task->main->run(std::move(job))) co_return;
    }
}

struct OfferTask {
    std::shared_ptr<MainThread> main;
    runtime::WatchReceiver<ss::SharedOffer> offer;
    std::shared_ptr<ClipboardFetch> fetcher;
};

boost::asio::awaitable<void> remote_offer_task(std::shared_ptr<OfferTask> task) {
    for (;;) {
        auto change = task->offer.changed();
        const auto changed = co_await std::move(change);
        if (changed.is_err()) co_return;
        ss::SharedOffer offer = *task->offer.borrow();
        // Ready data answers a fetch that is waiting for it; it is not
        // written again.
        if (!offer || offer->ready) continue;
        Job job([offer = std::move(offer), fetcher = task->fetcher] {
            auto promised = linux_pasteboard::set_clipboard_promises(from_engine(offer->contents),
                                                                     offer->flavors, fetcher);
            if (promised.is_err())
                logging::warn(kTarget,
                              "remote clipboard promise failed: " + promised.error().to_string());
        });
        if (!task->main->run(std::move(job))) co_return;
    }
}

struct DemandTask {
    std::shared_ptr<MainThread> main;
    runtime::WatchReceiver<std::uint64_t> demand;
    std::shared_ptr<CommandPort> commands;
};

boost::asio::awaitable<void> local_demand_task(std::shared_ptr<DemandTask> task) {
    for (;;) {
        auto change = task->demand.changed();
        const auto changed = co_await std::move(change);
        if (changed.is_err()) co_return;
        Job job([commands = task->commands] {
            ClipboardContents contents = read_local().value_or(ClipboardContents{});
            // A full or closed channel drops the answer; nothing retries it.
            (void)commands->try_contents(to_engine(std::move(contents)));
        });
        if (!task->main->run(std::move(job))) co_return;
    }
}

}  // namespace

void spawn_pasteboard_watch(runtime::Runtime& rt, std::unique_ptr<SnapshotPort> snapshot,
                            std::shared_ptr<ClipboardSink> sink, std::shared_ptr<MainThread> main,
                            std::shared_ptr<PasteboardWatch> watch,
                            std::chrono::steady_clock::duration period) {
    auto state = std::make_shared<WatchTask>(
        WatchTask{std::move(main), std::move(snapshot), std::move(sink), std::move(watch), period});
    auto task = pasteboard_watch_task(std::move(state));
    rt.spawn(std::move(task));
}

namespace detail {

runtime::Result<void, ClipboardError> start_bridge(BridgeParts parts, runtime::Runtime& rt,
                                                   std::shared_ptr<MainThread> main,
                                                   BridgeOptions options) {
    auto sink = std::make_shared<EngineClipboardSink>(parts.commands, parts.sink_snapshot);
    auto fetcher = std::make_shared<EngineClipboardFetch>(
        parts.commands, std::move(parts.fetch_offer), std::move(options.fetch_clock));
    auto watch = PasteboardWatch::create();
    if (watch.is_err()) return runtime::Err{watch.error()};

    spawn_pasteboard_watch(rt, std::move(parts.watch_snapshot), std::move(sink), main,
                           std::move(watch).value(), options.poll_period);

    auto contents = std::make_shared<ContentsTask>(ContentsTask{main, std::move(parts.clipboard)});
    auto contents_task = remote_contents_task(std::move(contents));
    rt.spawn(std::move(contents_task));

    auto offer =
        std::make_shared<OfferTask>(OfferTask{main, std::move(parts.offer), std::move(fetcher)});
    auto offer_task = remote_offer_task(std::move(offer));
    rt.spawn(std::move(offer_task));

    auto demand = std::make_shared<DemandTask>(
        DemandTask{std::move(main), std::move(parts.demand), std::move(parts.commands)});
    auto demand_task = local_demand_task(std::move(demand));
    rt.spawn(std::move(demand_task));
    return {};
}

}  // namespace detail

}  // namespace clipboard::session
