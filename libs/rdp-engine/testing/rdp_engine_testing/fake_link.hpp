#pragma once
// A link without the protocol library, for the actor's tests: a script
// says what each connection attempt reports, and in the active phase a
// writer thread drains the outbox into a record of what would have been
// sent (optionally stalling like a host that stopped reading).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "outbound/outbox.hpp"

namespace rdp_test {

namespace link = rdp_engine::link;
namespace outbound = rdp_engine::outbound;

// One attempt as the test sees it; it outlives the link.
class LinkState {
  public:
    explicit LinkState(std::shared_ptr<link::LinkEvents> events) : events_(std::move(events)) {}

    void push(link::LinkEvent e) { events_->push(std::move(e)); }
    // The sequence is done: the session reaches Connected.
    void connect(std::uint16_t width = 800, std::uint16_t height = 600,
                 std::uint16_t input_flags = 0x0139,
                 std::uint32_t protocol = link::kProtocolHybrid);
    // The attempt failed with the library's connect error `code`.
    void fail(std::uint32_t code);
    void fail(link::LinkFailure failure);
    // The connection broke (the host went away).
    void drop() { fail(0x0D); }
    // The Graphics Pipeline took a new output size (ResetGraphics).
    void reset_graphics(std::uint32_t width, std::uint32_t height);

    link::ConnectorSettings settings;  // what start() was given (no password)
    link::LinkHooks hooks;
    int trust_answers = 0;
    std::optional<bool> last_trust;

    // What the writer sent, in order (bulk records as their sizes).
    std::vector<outbound::Record> sent();
    // By default far above what a loaded machine takes for what comes at
    // once; a short bound to see that nothing comes.
    bool wait_sent(const std::function<bool(const std::vector<outbound::Record>&)>& wanted,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool attached();
    // While set, sending blocks like a host that stopped reading.
    void stall(bool on);

  private:
    friend class FakeLink;
    friend class RecordingSink;
    std::shared_ptr<link::LinkEvents> events_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<outbound::Record> sent_;
    std::vector<std::vector<std::uint8_t>> bulk_;
    bool attached_ = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size_;
    bool stalled_ = false;
    bool stopped_ = false;
};

struct LinkScript {
    // Called from start() with the new attempt's state.
    std::function<void(LinkState&)> on_start;
    std::function<void(LinkState&, bool)> on_trust;

    std::shared_ptr<LinkState> attempt(std::size_t index);
    std::size_t attempts();
    // Waits until `index + 1` attempts were started.
    std::shared_ptr<LinkState> wait_attempt(
        std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(30));

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<LinkState>> states;
};

class FakeLinks final : public link::LinkFactory {
  public:
    explicit FakeLinks(std::shared_ptr<LinkScript> script) : script_(std::move(script)) {}
    std::unique_ptr<link::RdpLink> create(std::shared_ptr<link::LinkEvents> events) override;

  private:
    std::shared_ptr<LinkScript> script_;
};

}  // namespace rdp_test
