#pragma once
// Runs one handshake stage of a session (security negotiation, session
// initialisation) against a scripted server, on an io thread of its own: the
// test thread watches the snapshot the stage publishes and answers its
// prompts through the command channel.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "session/context.hpp"
#include "session/prompt.hpp"
#include "vnc_engine/session.hpp"

namespace vnc_test {

template <class T>
class StageHarness {
  public:
    using Result = runtime::Result<T, vnc_engine::session::SessionError>;
    using Socket = boost::asio::ip::tcp::socket;
    // The stage under test, given the connected socket.
    using Stage = std::function<boost::asio::awaitable<Result>(Socket&)>;

    StageHarness(vnc_engine::SessionConfig config, const char* what)
        : what_(what),
          config_(std::move(config)),
          channel_(runtime::channel<vnc_engine::session::VncSessionCommand>(64)),
          watch_(runtime::watch(vnc_engine::session::VncSnapshot{})),
          context_(std::move(watch_.first), logging::Span()),
          prompt_(context_, channel_.second, cancel, memory) {}
    ~StageHarness() {
        cancel.cancel();
        if (thread_.joinable()) thread_.join();
    }
    StageHarness(const StageHarness&) = delete;
    StageHarness& operator=(const StageHarness&) = delete;

    // Connects to the server on 127.0.0.1 and runs `stage` on the io thread.
    void run_stage(std::uint16_t port, Stage stage) {
        socket_.emplace(io_);
        boost::system::error_code ec;
        socket_->connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        ASSERT_FALSE(ec) << ec.message();
        stage_ = std::move(stage);
        boost::asio::co_spawn(
            io_,
            [this]() -> boost::asio::awaitable<void> {
                auto task = stage_(*socket_);
                auto r = co_await std::move(task);
                socket_->close();
                result_.set_value(std::move(r));
            },
            boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // The stage's result; cancels it when it has not finished in 30 s (far
    // above what a loaded machine makes of a stage that ends at once).
    Result finish() {
        auto future = result_.get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << what_ << " did not finish";
            cancel.cancel();
        }
        auto r = future.get();
        thread_.join();
        return r;
    }

    // The first published snapshot satisfying `wanted` within 30 s, else null.
    std::shared_ptr<const vnc_engine::session::VncSnapshot> wait_until(
        const std::function<bool(const vnc_engine::session::VncSnapshot&)>& wanted) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto snap = watch_.second.borrow();
            if (wanted(*snap)) return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }

    void send(vnc_engine::session::VncSessionCommand cmd) {
        ASSERT_TRUE(channel_.first.try_send(std::move(cmd)));
    }
    vnc_engine::SessionConfig& config() { return config_; }
    vnc_engine::session::Prompt& prompt() { return prompt_; }

    runtime::CancelToken cancel;
    vnc_engine::session::PromptMemory memory;

  private:
    const char* what_;
    vnc_engine::SessionConfig config_;
    std::pair<runtime::Sender<vnc_engine::session::VncSessionCommand>,
              runtime::Receiver<vnc_engine::session::VncSessionCommand>>
        channel_;
    std::pair<runtime::WatchSender<vnc_engine::session::VncSnapshot>,
              runtime::WatchReceiver<vnc_engine::session::VncSnapshot>>
        watch_;
    vnc_engine::session::SessionContext context_;
    vnc_engine::session::Prompt prompt_;
    boost::asio::io_context io_;
    std::optional<Socket> socket_;
    Stage stage_;
    std::promise<Result> result_;
    std::thread thread_;
};

}  // namespace vnc_test
