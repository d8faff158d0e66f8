// The High Performance failures the scripted Apple host can cause, with the
// failure card's sentence each must bring, for the tests of the window and
// of the program. Its streaming host: HEVC tiles (two, of a 256x128
// canvas) and ELD sound after an Apple account sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "vnc_engine_testing/apple_host.hpp"

namespace vellicast::testing {

inline vnc_test::apple::HostOptions streaming_host() {
    vnc_test::apple::HostOptions o;
    o.security = 33;
    o.offered = {33};
    o.capabilities[1] = 0x40;
    o.capabilities[3] = 0x0C;
    o.media = vnc_test::apple::MediaHostOptions{};
    o.media->canvas_width = 256;
    o.media->canvas_height = 128;
    o.media->tiles = 2;
    o.media->stream = true;
    return o;
}

struct HighPerformanceFailure {
    const char* name;
    void (*arrange)(vnc_test::apple::HostOptions&);
    // The host announces a restart once media runs.
    bool restart;
    // The card's sentence code: the session's failure hint plus one.
    int code;
    const char* sentence;
    // The message shown under the sentence, when the failure carries one.
    const char* detail;
    // How long the failure may take to come.
    std::chrono::seconds limit = std::chrono::seconds(60);
    // The host's RFB port (0: any free one).
    std::uint16_t port = 0;
};

inline std::vector<HighPerformanceFailure> high_performance_failures() {
    using vnc_test::apple::HostOptions;
    return {
        {"NotOffered", [](HostOptions& o) { o.capabilities[3] = 0x08; }, false, 32,
         "The host does not offer High Performance.", ""},
        {"Busy",
         [](HostOptions& o) {
             o.media->refusal = vnc_test::Bytes{0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
         },
         false, 33, "The host already has a High Performance session and allows one at a time.",
         ""},
        {"Refused",
         [](HostOptions& o) {
             o.media->refusal = vnc_test::Bytes{0, 3, 0, 2};
         },
         false, 34, "The host refused High Performance.",
         "the host refused High Performance (status 0002)"},
        {"NoAnswer", [](HostOptions& o) { o.media->answer_offers = false; }, false, 35,
         "The host did not answer the High Performance request in time.", ""},
        {"NoDisplay", [](HostOptions& o) { o.media->announce = false; }, false, 36,
         "The host did not start a High Performance display in time.", ""},
        {"RestartUnanswered", [](HostOptions& o) { o.media->answer_restarts = false; }, true, 37,
         "The host did not answer the High Performance restart in time.", ""},
        {"Unreadable", [](HostOptions& o) { o.media->garbled_answer = true; }, false, 38,
         "The host's High Performance answer could not be read.", ""},
        {"EndlessWarmUp", [](HostOptions& o) { o.media->warm_ups = 100; }, false, 39,
         "The host's video encoder did not start.", ""},
        // Packets flow but never decode: three stall restarts of the host's
        // encoder do not help, and the fourth stall ends the session.
        {"NeverDecodes", [](HostOptions& o) { o.media->undecodable = true; }, false, 41,
         "The High Performance stream did not recover after 3 restarts in a row.", "",
         std::chrono::seconds(120)},
        // The video port would be P + 1, past the last port.
        {"LastPort", [](HostOptions&) {}, false, 42,
         "The network ports for High Performance are unavailable on this computer.",
         "the High Performance media ports are unavailable: media port overflow",
         std::chrono::seconds(60), 65535},
    };
}

}  // namespace vellicast::testing
