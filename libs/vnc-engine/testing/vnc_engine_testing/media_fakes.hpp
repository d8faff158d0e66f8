/*
 * Stands in for real media decoding so that a test can see what the engine hands to its decoders.
 * The factory gives its one DecoderLog to the decoders it creates; they append copies of their
 * input to it and return errors while its failure counters are above zero. The test sets those
 * counters and reads the records through the same shared log, so records from several decoders end
 * up mixed in call order.
 */
#pragma once
// Decoders for tests of High Performance: they record what reaches them
// and fail on cue.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apple_media/decoder.hpp"

namespace vnc_test::media {

namespace dec = apple_media::decoder;

// What the decoders of one factory saw.
struct DecoderLog {
    // Held by the factory and the decoders while they write records or use up failure counters, so
    // a test that looks at the log during a session needs it too.
    std::mutex mutex;
    // Grows together with h264: entry i of both describes the same decoder.
    std::vector<dec::CanvasGeometry> created;
    std::vector<bool> h264;
    std::vector<dec::CanvasGeometry> canvases;
    std::vector<dec::HevcParameterSets> configured;
    // One entry per accepted unit, holding its NAL units; submitted_tiles has the tile at the same
    // index.
    std::vector<std::vector<std::vector<std::uint8_t>>> submitted;
    std::vector<std::uint8_t> submitted_tiles;
    std::vector<std::vector<std::uint8_t>> audio;
    unsigned restarts = 0;
    // Failures on cue: the next n calls fail.
    unsigned fail_configure = 0;
    // Shared by the tile decoders of the log: with 2, the next two submits fail, whichever decoder
    // gets them.
    unsigned fail_submit = 0;
    // Every submitted unit with a DONL is presented at once.
    bool present = true;
    dec::PresentedQueue presented;
};

class FakeTileDecoder final : public dec::HevcTileDecoder {
  public:
    explicit FakeTileDecoder(std::shared_ptr<DecoderLog> log) : log_(std::move(log)) {}
    dec::Status configure(const dec::HevcParameterSets& sets) override {
        std::lock_guard lock(log_->mutex);
        // A refused call uses up one count and leaves no record, so configured holds accepted sets
        // only.
        if (log_->fail_configure) {
            --log_->fail_configure;
            return runtime::Err{apple_media::MediaError::decoder("configure refused")};
        }
        log_->configured.push_back(sets);
        return {};
    }
    void set_canvas(const dec::CanvasGeometry& g) override {
        std::lock_guard lock(log_->mutex);
        log_->canvases.push_back(g);
    }
    dec::Status submit(const dec::TileAccessUnit& unit) override {
        std::lock_guard lock(log_->mutex);
        if (log_->fail_submit) {
            --log_->fail_submit;
            return runtime::Err{apple_media::MediaError::decoder("submit refused")};
        }
        std::vector<std::vector<std::uint8_t>> nals;
        // Copies the bytes, so the record stays valid after the caller reuses the unit's storage.
        for (auto n : unit.nal_units) nals.emplace_back(n.begin(), n.end());
        log_->submitted.push_back(std::move(nals));
        log_->submitted_tiles.push_back(unit.tile);
        if (log_->present && unit.donl) log_->presented.push(unit.tile, *unit.donl);
        return {};
    }
    dec::Status restart() override {
        std::lock_guard lock(log_->mutex);
        ++log_->restarts;
        return {};
    }
    // The queue belongs to the log, so one decoder's call also takes units that its siblings
    // presented.
    void take_presented(std::vector<dec::PresentedUnit>& out) override {
        log_->presented.drain_into(out);
    }

  private:
    std::shared_ptr<DecoderLog> log_;
};

class FakeAudioDecoder final : public dec::AudioDecoder {
  public:
    explicit FakeAudioDecoder(std::shared_ptr<DecoderLog> log) : log_(std::move(log)) {}
    dec::Status submit(std::span<const std::uint8_t> unit) override {
        std::lock_guard lock(log_->mutex);
        log_->audio.emplace_back(unit.begin(), unit.end());
        return {};
    }

  private:
    std::shared_ptr<DecoderLog> log_;
};

class FakeDecoderFactory final : public dec::MediaDecoderFactory {
  public:
    std::shared_ptr<DecoderLog> log = std::make_shared<DecoderLog>();
    bool audio = true;
    std::string refuse;  // non-empty: create_video fails with this text

    runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> create(
        const dec::CanvasGeometry& g) override {
        return create_video(g, false);
    }
    runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> create_video(
        const dec::CanvasGeometry& g, bool h264) override {
        // Refusal comes before logging: a refused decoder does not appear in created.
        if (!refuse.empty()) return runtime::Err{refuse};
        std::lock_guard lock(log->mutex);
        log->created.push_back(g);
        log->h264.push_back(h264);
        return std::unique_ptr<dec::HevcTileDecoder>(std::make_unique<FakeTileDecoder>(log));
    }
    std::unique_ptr<dec::AudioDecoder> create_audio() override {
        if (!audio) return nullptr;
        return std::make_unique<FakeAudioDecoder>(log);
    }
};

}  // namespace vnc_test::media
