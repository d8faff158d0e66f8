#pragma once
// The Graphics Pipeline's threads for its tile decoders: the calling
// thread and a few workers share each batch of tiles. The workers start
// with the first batch (many connections never send a tiled codec) and
// stop with the pool.

#include <cstddef>
#include <memory>

#include "rdp_codecs/tiles/workers.hpp"

namespace rdp_codec::egfx {

class TilePool final : public tiles::TileWorkers {
  public:
    // `lanes` jobs at once, the calling thread being one of them.
    explicit TilePool(std::size_t lanes);
    ~TilePool() override;
    TilePool(const TilePool&) = delete;
    TilePool& operator=(const TilePool&) = delete;

    std::size_t lanes() const override { return lanes_; }
    void run(std::size_t count, tiles::JobRef job) override;

    // The lanes a pipeline gets here: the machine's processors, at most 4.
    static std::size_t default_lanes();

  private:
    struct Shared;
    std::size_t lanes_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace rdp_codec::egfx
