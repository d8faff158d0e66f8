#include "runtime/cancel.hpp"

#include <utility>

namespace runtime {

struct CancelToken::State {
    std::stop_source source;
    // A child follows its parent through a callback on the parent's token;
    // it unregisters when the child's last copy is gone.
    std::unique_ptr<CancelRegistration::Callback> parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const noexcept {
    state_->source.request_stop();
}

bool CancelToken::is_cancelled() const noexcept {
    return state_->source.stop_requested();
}

std::stop_token CancelToken::stop_token() const noexcept {
    return state_->source.get_token();
}

CancelToken CancelToken::child() const {
    auto state = std::make_shared<State>();
    // Capturing the child's stop_source (not its State) keeps the child's
    // flag alive for the callback without keeping the child token alive.
    state->parent_link = std::make_unique<CancelRegistration::Callback>(
        state_->source.get_token(),
        std::function<void()>([source = state->source]() mutable { source.request_stop(); }));
    return CancelToken(std::move(state));
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    return CancelRegistration(
        std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(fn)));
}

boost::asio::awaitable<void> CancelToken::cancelled() const {
    if (is_cancelled()) co_return;
    auto waiter = detail::make_waiter();
    auto registration = on_cancel([waiter] { detail::wake(waiter); });
    co_await detail::wait(waiter);
}

namespace detail {

void CancelSource::subscribe(const WaiterPtr& waiter) {
    registration_ = token_.on_cancel([waiter] { wake(waiter); });
}

void CancelSource::unsubscribe(const WaiterPtr&) noexcept {
    registration_.reset();
}

}  // namespace detail

}  // namespace runtime
