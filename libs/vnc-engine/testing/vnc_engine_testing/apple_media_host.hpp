#pragma once
// The host's side of High Performance for the scripted Apple host: the
// media-init rectangles it sends (stream announcements, answers,
// refusals) and what it reads out of the client's offer. Built without the
// engine's media code: property lists are written by hand here and the
// blob is compressed with plain zlib.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vnc_test::apple {

using Bytes = std::vector<std::uint8_t>;

struct MediaHostOptions {
    // Answers with a zero canvas sent before the real one, one per offer.
    unsigned warm_ups = 0;
    std::uint32_t canvas_width = 1920;
    std::uint32_t canvas_height = 1080;
    std::uint32_t tiles = 1;
    // Answer the offer with this refusal payload (00 03 ...) instead.
    std::optional<Bytes> refusal;
    // Announce the stream once the preface arrived.
    bool announce = true;
    // Offers go unanswered (all of them, or those after the first answer:
    // the re-offers of a restart).
    bool answer_offers = true;
    bool answer_restarts = true;
    // The answer is a property list that does not read.
    bool garbled_answer = false;
    // After a real answer the host streams video and audio (support/
    // hp_stream.hpp) from its RFB port and the next one; a re-offer that is
    // answered restarts the stream under new SSRCs.
    bool stream = false;
    // The stream never decodes (no parameter sets), so the client's stall
    // restarts never help.
    bool undecodable = false;
};

// A pseudo-rectangle of encoding 1010 carrying one media-init payload.
Bytes media_info_rect(const Bytes& payload);
// The announcement 00 01.
Bytes media_announcement();
// 00 02 00 00, then a property list whose blob holds field 5 = {4: width,
// 5: height, 6: tiles}.
Bytes media_answer(std::uint32_t width, std::uint32_t height, std::uint32_t tiles);
// An answer whose media blob does not inflate.
Bytes garbled_media_answer();

// The parts of a type-28 offer the host needs.
struct ReadOffer {
    // X, Y, Z, W.
    std::array<Bytes, 4> keys;
    Bytes audio_list, video_list;
};
// None when the framing (length fields, list lengths) is wrong.
std::optional<ReadOffer> read_offer(const Bytes& message);

}  // namespace vnc_test::apple
