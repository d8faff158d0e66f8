// A small VNC server on libvncserver for the peer tests: it listens on
// 127.0.0.1 only, serves the known test picture and prints "listening" on
// stdout once it accepts connections.
//
//   vnc-test-server PORT [--version 3.3|3.7|3.8] [--colour-map] [--name NAME]
//
// --version    the protocol version it offers (3.8 by default)
// --colour-map an 8-bit colour-map pixel format instead of true colour;
//              clients that ask for true colour get it translated
// SIGUSR1      copies the left half of the picture onto the right half
//              (sent as CopyRect to clients that take it)
// SIGTERM      stops it

#include <arpa/inet.h>
#include <rfb/rfb.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servers/pattern.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_copy = 0;

void on_stop(int) {
    g_stop = 1;
}
void on_copy(int) {
    g_copy = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vnc-test-server PORT [--version 3.3|3.7|3.8] [--colour-map] "
                 "[--name NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vnc_test::pattern;
    if (argc < 2) return usage();
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) return usage();
    int minor = 8;
    bool colour_map = false;
    std::string name = "vnc-test-server";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "3.3")
                minor = 3;
            else if (v == "3.7")
                minor = 7;
            else if (v == "3.8")
                minor = 8;
            else
                return usage();
        } else if (arg == "--colour-map") {
            colour_map = true;
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else {
            return usage();
        }
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    std::signal(SIGUSR1, on_copy);

    // No libvncserver options are taken from our command line.
    int screen_argc = 1;
    char* screen_argv[] = {argv[0], nullptr};
    const int bytes_pp = colour_map ? 1 : 4;
    rfbScreenInfoPtr screen =
        rfbGetScreen(&screen_argc, screen_argv, static_cast<int>(kWidth), static_cast<int>(kHeight),
                     8, colour_map ? 1 : 3, bytes_pp);
    if (!screen) return 1;
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(kWidth * kHeight, bytes_pp));
    screen->frameBuffer = reinterpret_cast<char*>(pixels);
    screen->desktopName = name.c_str();
    screen->alwaysShared = TRUE;
    screen->protocolMajorVersion = 3;
    screen->protocolMinorVersion = minor;
    screen->port = port;
    screen->autoPort = FALSE;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    // No IPv6 socket and no HTTP server: only 127.0.0.1:PORT.
    screen->ipv6port = 0;
    screen->httpPort = 0;
    screen->http6Port = 0;
    screen->httpDir = nullptr;

    if (colour_map) {
        screen->serverFormat.trueColour = FALSE;
        screen->colourMap.count = 256;
        screen->colourMap.is16 = FALSE;
        // Freed by rfbScreenCleanup. Unused entries stay black.
        auto* map = static_cast<std::uint8_t*>(std::calloc(256, 3));
        for (std::size_t i = 0; i < kPalette.size(); ++i) {
            // Entries spread out, so that an index taken as a grey level or a
            // true-colour value gives a visibly wrong picture.
            const std::size_t entry = 17 + 29 * i;
            map[entry * 3 + 0] = kPalette[i].r;
            map[entry * 3 + 1] = kPalette[i].g;
            map[entry * 3 + 2] = kPalette[i].b;
        }
        screen->colourMap.data.bytes = map;
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                pixels[y * kWidth + x] = static_cast<std::uint8_t>(17 + 29 * index_at(x, y));
    } else {
        // rfbGetScreen's true colour: red in the low byte, then green, blue.
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                const Rgb c = kPalette[index_at(x, y)];
                auto* p = pixels + (y * kWidth + x) * 4;
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = 0;
            }
        }
    }

    rfbInitServer(screen);
    if (screen->listenSock == RFB_INVALID_SOCKET) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        rfbScreenCleanup(screen);
        std::free(pixels);
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    while (!g_stop && rfbIsActive(screen)) {
        rfbProcessEvents(screen, 10'000);
        if (g_copy) {
            g_copy = 0;
            const int half = static_cast<int>(kWidth / 2);
            // The destination rectangle, its source `dx` to the left.
            rfbDoCopyRect(screen, half, 0, 2 * half, static_cast<int>(kHeight), half, 0);
            std::printf("copied\n");
            std::fflush(stdout);
        }
    }
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    std::free(pixels);
    return 0;
}
