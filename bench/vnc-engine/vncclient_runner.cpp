/*
 * Plays one replay round through libvncclient and measures the CPU time it takes. A client is set
 * up with a fixed pixel format and connected, and its messages are then handled until the
 * connection ends or goes quiet. The framebuffer is copied out last, just before the client is
 * torn down.
 */
#include "vncclient_runner.hpp"

#include <rfb/rfbclient.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace bench {

namespace {
void quiet(const char*, ...) {}
}  // namespace

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 1 s and 250000 us give 1.25.
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

PeerRound run_libvncclient(std::uint16_t port, const std::string& encodings,
                           std::vector<std::uint8_t>* picture) {
    PeerRound round;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (!client) {
        round.error = "rfbGetClient failed";
        return round;
    }
    // The engine's pixel format, so that the recorded bytes mean the same.
    client->format.bitsPerPixel = 32;
    client->format.depth = 24;
    client->format.bigEndian = 0;
    client->format.trueColour = 1;
    client->format.redMax = client->format.greenMax = client->format.blueMax = 255;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    // Only the pointer is stored, so the caller's string must outlive the client; cleanup comes
    // before the return.
    client->appData.encodingsString = encodings.c_str();
    client->appData.useRemoteCursor = FALSE;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, nullptr, nullptr)) {
        // rfbInitClient frees the client when it fails.
        round.error = "rfbInitClient failed";
        return round;
    }
    // Taken after rfbInitClient, so connection setup is not counted.
    const double cpu_start = process_cpu_seconds();
    int idle = 0;
    for (;;) {
        // The timeout is in microseconds, so each wait lasts at most half a second.
        const int n = WaitForMessage(client, 500000);
        if (n < 0) break;
        if (n == 0) {
            if (++idle > 20) break;  // ten quiet seconds: the round is stuck
            continue;
        }
        idle = 0;
        if (!HandleRFBServerMessage(client)) break;
    }
    round.cpu_seconds = process_cpu_seconds() - cpu_start;
    // A closed connection is the normal end and leaves idle at 20 or less; only the 21st timeout
    // in a row makes it 21.
    round.ok = idle <= 20;
    if (!round.ok) round.error = "libvncclient stalled";
    // Its pixel format is the engine's: blue, green, red, unused.
    if (picture != nullptr && client->frameBuffer != nullptr) {
        const std::size_t size = std::size_t(client->width) * std::size_t(client->height) * 4;
        picture->assign(client->frameBuffer, client->frameBuffer + size);
    }
    // Must follow the copy into picture.
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    return round;
}

}  // namespace bench
