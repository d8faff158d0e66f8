// The runtime's blocking pool as the manager's spawner; kept apart so that
// the rest of the module needs no Asio.

#include "runtime/runtime.hpp"
#include "vnc_engine/transfer.hpp"

namespace vnc_engine::transfer {

BlockingSpawner blocking_pool(runtime::Runtime& runtime) {
    return [&runtime](std::function<void()> job) { return runtime.post_blocking(std::move(job)); };
}

}  // namespace vnc_engine::transfer
