#pragma once
// MediaTask: the task that receives a High Performance stream over the two
// media legs. It waits on both sockets and on its 20 ms and 500 ms ticks
// and hands everything to its MediaCore. It runs until its token is
// cancelled; ending drops the statistics sender, which the actor reads as
// the end of the stream.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "media/core.hpp"
#include "media/transport.hpp"

namespace vnc_engine::media {

class MediaTask {
  public:
    static runtime::Result<std::unique_ptr<MediaTask>, apple_media::MediaError> create(
        MediaTaskParams params, std::unique_ptr<apple_media::decoder::HevcTileDecoder> video,
        runtime::WatchSender<MediaStats> stats, const MediaTaskHandle& handle);
    ~MediaTask();

    [[nodiscard]] boost::asio::awaitable<void> run();

  private:
    struct State;
    explicit MediaTask(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vnc_engine::media
