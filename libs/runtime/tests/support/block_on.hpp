/*
 * The coroutine is spawned on the executor, its completion handler moves the result or the
 * exception into a promise, and the caller blocks on the matching future. Another thread has to
 * run the executor, because the waiting thread does none of its work.
 */
#pragma once
// Runs an awaitable to completion from a test's main thread.

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace runtime::testing {

template <class T, class Executor>
T block_on(Executor executor, boost::asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Shared with the completion handler, which can still run after a timeout has ended this call;
    // the timeout does not cancel the task.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr error) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value();
        });
    } else {
        boost::asio::co_spawn(executor, std::move(task),
                              [promise](std::exception_ptr error, T value) {
                                  if (error)
                                      promise->set_exception(error);
                                  else
                                      promise->set_value(std::move(value));
                              });
    }
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("block_on: the task did not finish in time");
    // Rethrows here, in the test's thread, whatever exception the task ended with.
    return future.get();
}

}  // namespace runtime::testing
