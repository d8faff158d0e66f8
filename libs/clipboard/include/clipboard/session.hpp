#pragma once
// The clipboard bridge: keeps the local clipboard and a running session's
// clipboard in step, in both directions.
//
//   host -> local: whole contents from the handle's `clipboard` watch are
//     written at once; an offer from the `offer` watch becomes clipboard
//     promises whose data is fetched from the host when a program pastes.
//   local -> host: a poll every 500 ms notices local copies and offers their
//     flavours (when the host takes lazy offers) or sends the contents; a
//     host demand (`clipboard_demand`) is answered with the current contents.
//
// `sync_session` starts four detached tasks on the session runtime. They
// never touch the clipboard themselves: every clipboard operation is a job
// posted to the UI thread through `MainThread`. The same code serves every
// engine; the engine-specific types are wrapped behind two small ports here
// so that the tasks themselves are compiled once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "clipboard/clipboard.hpp"
#include "clipboard/linux_pasteboard.hpp"
#include "runtime/job.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "session_core/session.hpp"

namespace runtime {
class Runtime;
}

namespace clipboard::session {

namespace ss = session_core::session;

using linux_pasteboard::PasteboardWatch;

// A one-shot job without arguments or result, movable to another thread.
using Job = runtime::Job;

// The way onto the UI thread. `run` hands the job to the UI event loop and
// answers true when it was accepted; when the loop does not take work (not
// running, or ended) it drops the job unrun and answers false. It never waits
// for the job. Shared and callable from any thread.
class MainThread {
  public:
    virtual ~MainThread() = default;
    virtual bool run(Job job) = 0;
};

inline constexpr std::chrono::milliseconds kPollPeriod{500};
inline constexpr std::chrono::milliseconds kFetchTimeout{1500};
inline constexpr std::chrono::milliseconds kFetchSleep{25};

// The same four parts, one to one, in both directions.
ClipboardContents from_engine(const ss::ClipboardContents& contents);
ss::ClipboardContents to_engine(ClipboardContents contents);

// On the UI thread, the clipboard's contents; off it, none.
std::optional<ClipboardContents> read_local();
// Writes contents to the clipboard at once (UI thread).
runtime::Result<void, ClipboardError> set_local(const ClipboardContents& contents);

// ---------------------------------------------------------------- ports

// The clipboard commands of a session's command channel; every operation
// only tries (a full or closed channel answers false at once).
class CommandPort {
  public:
    virtual ~CommandPort() = default;
    virtual bool try_text(std::string text) = 0;
    virtual bool try_contents(ss::ClipboardContents contents) = 0;
    virtual bool try_offer(ss::ClipboardFlavors flavors) = 0;
    virtual bool try_fetch() = 0;
};

// One receiver of a session's snapshot watch.
class SnapshotPort {
  public:
    virtual ~SnapshotPort() = default;
    // The newest snapshot's flag, without marking it seen.
    virtual bool lazy_clipboard() const = 0;
    // A select branch, ready on an unseen snapshot or once the sender is gone.
    virtual runtime::detail::SelectSource& changed_source() = 0;
    // A select branch ready only once the sender is gone (the session is
    // over); new snapshots do not wake it.
    virtual runtime::detail::SelectSource& closed_source() = 0;
    // True (and marked seen) on an unseen snapshot; WatchClosed once the
    // sender is gone and everything was seen.
    virtual runtime::Result<bool, runtime::WatchClosed> take_change() = 0;
};

template <class EngineCommand>
class SenderCommandPort final : public CommandPort {
  public:
    explicit SenderCommandPort(ss::CommandSender<EngineCommand> commands)
        : commands_(std::move(commands)) {}
    bool try_text(std::string text) override {
        return commands_.try_send(ss::command::ClipboardText{std::move(text)}).is_ok();
    }
    bool try_contents(ss::ClipboardContents contents) override {
        return commands_.try_send(ss::command::ClipboardContents{std::move(contents)}).is_ok();
    }
    bool try_offer(ss::ClipboardFlavors flavors) override {
        return commands_.try_send(ss::command::ClipboardOffer{flavors}).is_ok();
    }
    bool try_fetch() override { return commands_.try_send(ss::command::FetchClipboard{}).is_ok(); }

  private:
    ss::CommandSender<EngineCommand> commands_;
};

template <class Details>
class WatchSnapshotPort final : public SnapshotPort {
  public:
    explicit WatchSnapshotPort(runtime::WatchReceiver<ss::SessionSnapshot<Details>> snapshot)
        : snapshot_(std::move(snapshot)), source_(snapshot_), closed_(snapshot_) {}
    WatchSnapshotPort(const WatchSnapshotPort&) = delete;
    WatchSnapshotPort& operator=(const WatchSnapshotPort&) = delete;

    bool lazy_clipboard() const override { return snapshot_.borrow()->lazy_clipboard; }
    runtime::detail::SelectSource& changed_source() override { return source_; }
    runtime::detail::SelectSource& closed_source() override { return closed_; }
    runtime::Result<bool, runtime::WatchClosed> take_change() override {
        auto changed = snapshot_.has_changed();
        if (changed.is_ok() && changed.value()) snapshot_.mark_unchanged();
        return changed;
    }

  private:
    runtime::WatchReceiver<ss::SessionSnapshot<Details>> snapshot_;
    runtime::detail::ChangedSource<ss::SessionSnapshot<Details>> source_;
    runtime::detail::ClosedSource<ss::SessionSnapshot<Details>> closed_;
};

// ---------------------------------------------------------------- sink, fetch

// Turns the clipboard watch's reports into session commands.
class EngineClipboardSink final : public ClipboardSink {
  public:
    EngineClipboardSink(std::shared_ptr<CommandPort> commands,
                        std::shared_ptr<SnapshotPort> snapshot)
        : commands_(std::move(commands)), snapshot_(std::move(snapshot)) {}

    bool send_text(std::string text) override;
    bool send_contents(ClipboardContents contents) override;
    // Offers only while the newest snapshot says the host takes lazy offers.
    bool send_offer(ClipboardFlavors flavors) override;

  private:
    std::shared_ptr<CommandPort> commands_;
    std::shared_ptr<SnapshotPort> snapshot_;
};

// The time source of a fetch; the default is the steady clock with blocking
// sleeps.
class FetchClock {
  public:
    virtual ~FetchClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

std::shared_ptr<FetchClock> system_fetch_clock();

// Gets the host's data when a program pastes a promised type: asks the
// session with FetchClipboard and waits, blocking the calling (UI) thread,
// for the ready offer the engine publishes, looking every 25 ms for at most
// 1.5 seconds. Fetches run one after another.
class EngineClipboardFetch final : public ClipboardFetch {
  public:
    EngineClipboardFetch(std::shared_ptr<CommandPort> commands,
                         runtime::WatchReceiver<ss::SharedOffer> offer,
                         std::shared_ptr<FetchClock> clock = system_fetch_clock())
        : commands_(std::move(commands)), offer_(std::move(offer)), clock_(std::move(clock)) {}

    std::optional<ClipboardContents> fetch() override;

  private:
    std::shared_ptr<CommandPort> commands_;
    // With its record of the version last seen: guarded by mutex_.
    runtime::WatchReceiver<ss::SharedOffer> offer_;
    std::shared_ptr<FetchClock> clock_;
    std::mutex mutex_;
};

// ---------------------------------------------------------------- bridge

struct BridgeOptions {
    std::chrono::steady_clock::duration poll_period = kPollPeriod;
    std::shared_ptr<FetchClock> fetch_clock = system_fetch_clock();
};

// Starts the pasteboard watch task: a poll job on the UI thread at once, and
// after it one whenever the clipboard has changed (the watch tells of every
// change), at most one every `period` (a late tick delays the ones after
// it; missed ticks are not made up), until the snapshot's sender is gone or
// `run` refuses a job. A clipboard that does not change costs no wake-up.
void spawn_pasteboard_watch(runtime::Runtime& rt, std::unique_ptr<SnapshotPort> snapshot,
                            std::shared_ptr<ClipboardSink> sink, std::shared_ptr<MainThread> main,
                            std::shared_ptr<PasteboardWatch> watch,
                            std::chrono::steady_clock::duration period = kPollPeriod);

namespace detail {

struct BridgeParts {
    std::shared_ptr<CommandPort> commands;
    std::shared_ptr<SnapshotPort> sink_snapshot;
    std::unique_ptr<SnapshotPort> watch_snapshot;
    runtime::WatchReceiver<ss::SharedClipboard> clipboard;
    runtime::WatchReceiver<ss::SharedOffer> offer;
    runtime::WatchReceiver<ss::SharedOffer> fetch_offer;
    runtime::WatchReceiver<std::uint64_t> demand;
};

runtime::Result<void, ClipboardError> start_bridge(BridgeParts parts, runtime::Runtime& rt,
                                                   std::shared_ptr<MainThread> main,
                                                   BridgeOptions options);

}  // namespace detail

// Keeps the local clipboard and the session's clipboard in step until the
// session ends. Must be called on the UI thread (else the error "clipboard
// access must run on the UI thread" and nothing is started).
template <class Details, class EngineCommand>
runtime::Result<void, ClipboardError> sync_session(
    const ss::SessionHandle<Details, EngineCommand>& handle, runtime::Runtime& rt,
    std::shared_ptr<MainThread> main, BridgeOptions options = {}) {
    detail::BridgeParts parts{std::make_shared<SenderCommandPort<EngineCommand>>(handle.commands),
                              std::make_shared<WatchSnapshotPort<Details>>(handle.snapshot),
                              std::make_unique<WatchSnapshotPort<Details>>(handle.snapshot),
                              handle.clipboard,
                              handle.offer,
                              handle.offer,
                              handle.clipboard_demand};
    return detail::start_bridge(std::move(parts), rt, std::move(main), std::move(options));
}

}  // namespace clipboard::session
