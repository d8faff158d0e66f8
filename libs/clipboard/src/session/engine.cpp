/*
 * Moves clipboard contents between the local Qt clipboard and a remote session. Outgoing text,
 * contents and offers are handed to a command port, and its bool answer goes straight back to the
 * caller. A fetch sends one command, then polls the offer channel until a ready offer arrives, the
 * session ends or the deadline passes. Reading and writing the local clipboard works on the UI
 * thread only.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <thread>

#include "clipboard/session.hpp"

namespace clipboard::session {

ClipboardContents from_engine(const ss::ClipboardContents& contents) {
    ClipboardContents out;
    out.text = contents.text;
    out.png = contents.png;
    out.tiff = contents.tiff;
    out.rtf = contents.rtf;
    return out;
}

ss::ClipboardContents to_engine(ClipboardContents contents) {
    ss::ClipboardContents out;
    out.text = std::move(contents.text);
    out.png = std::move(contents.png);
    out.tiff = std::move(contents.tiff);
    out.rtf = std::move(contents.rtf);
    return out;
}

std::optional<ClipboardContents> read_local() {
    // An empty result means either the wrong thread or no clipboard data; the caller can't tell
    // which.
    if (!linux_pasteboard::on_ui_thread()) return std::nullopt;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return std::nullopt;
    return linux_pasteboard::read_pasteboard_contents(*data);
}

runtime::Result<void, ClipboardError> set_local(const ClipboardContents& contents) {
    return linux_pasteboard::write_contents(contents);
}

bool EngineClipboardSink::send_text(std::string text) {
    return commands_->try_text(std::move(text));
}

bool EngineClipboardSink::send_contents(ClipboardContents contents) {
    return commands_->try_contents(to_engine(std::move(contents)));
}

bool EngineClipboardSink::send_offer(ClipboardFlavors flavors) {
    // The flag is read on each call, so an offer follows the host's current setting. False means
    // nothing was queued, and the caller can send the whole contents instead.
    if (!snapshot_->lazy_clipboard()) return false;
    return commands_->try_offer(flavors);
}

namespace {

class SystemFetchClock final : public FetchClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::steady_clock::duration duration) override {
        std::this_thread::sleep_for(duration);
    }
};

std::optional<ClipboardContents> ready_contents(const ss::SharedOffer& offer) {
    if (!offer || !offer->ready) return std::nullopt;
    return from_engine(offer->contents);
}

}  // namespace

std::shared_ptr<FetchClock> system_fetch_clock() {
    static const auto clock = std::make_shared<SystemFetchClock>();
    return clock;
}

std::optional<ClipboardContents> EngineClipboardFetch::fetch() {
    // Held for the whole wait: concurrent fetches would otherwise move the seen mark of the shared
    // offer_ under each other.
    std::lock_guard lock(mutex_);
    // Only an offer published after this point answers this fetch.
    offer_.mark_unchanged();
    if (!commands_->try_fetch()) return std::nullopt;
    const auto deadline = clock_->now() + kFetchTimeout;
    while (clock_->now() < deadline) {
        clock_->sleep_for(kFetchSleep);
        auto changed = offer_.has_changed();
        // The sender is gone, so no newer offer can come; the last one still counts if it is
        // ready.
        if (changed.is_err()) return ready_contents(*offer_.borrow());
        if (!changed.value()) continue;
        const ss::SharedOffer offer = *offer_.borrow_and_update();
        // An offer that only names flavours is passed over and the wait goes on to the same
        // deadline.
        if (auto contents = ready_contents(offer)) return contents;
    }
    return std::nullopt;
}

}  // namespace clipboard::session
