// Hosts that send valid but abusive streams: whatever they send costs the
// engine CPU and memory in proportion to its size, and Disconnect ends the
// session at once. CPU is the engine's own threads' CPU time per KiB of the
// host's bytes (never a wall-clock figure); memory is what the framebuffer's
// allocator holds at most.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "logging/capture.hpp"
#include "rfb_protocol/extclip.hpp"
#include "runtime/runtime.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/bounds.hpp"
#include "vnc_engine_testing/engine_cpu.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::engine_cpu_ms;
using vnc_test::Peer;
using vnc_test::ScriptServer;
using vnc_test::u32;

Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
           std::int32_t encoding) {
    return concat({u16(x), u16(y), u16(w), u16(h), u32(static_cast<std::uint32_t>(encoding))});
}

Bytes update(std::uint16_t count) {
    return concat({{0, 0}, u16(count)});
}

// RFB 3.8 without security and a ServerInit of w x h; the client's
// messages are then read and dropped on a thread of their own until it
// closes, so that the script can send without end.
bool open_session(Peer& peer, std::uint16_t w, std::uint16_t h, std::thread& drain) {
    if (!vnc_test::plain_handshake(peer, w, h)) return false;
    const int fd = peer.fd();
    drain = std::thread([fd] {
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    });
    return true;
}

// Sends `burst` until the client is gone or `stop` is set.
void flood(Peer& peer, const Bytes& burst, const std::atomic<bool>& stop) {
    while (!stop.load() && peer.send(burst)) {
    }
}

// The peak of storage a framebuffer held at once.
class CountingAllocator final : public framebuffer::PixelAllocator {
  public:
    runtime::Result<std::unique_ptr<framebuffer::PixelStorage>, framebuffer::FramebufferError>
    allocate(std::uint32_t width, std::uint32_t height) override {
        auto storage = inner_.allocate(width, height);
        if (!storage) return storage;
        const std::size_t n = (*storage)->as_slice().size();
        {
            std::lock_guard lock(mutex_);
            live_ += n;
            peak_ = std::max(peak_, live_);
        }
        return std::unique_ptr<framebuffer::PixelStorage>(
            std::make_unique<Counted>(std::move(*storage), this));
    }
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

  private:
    class Counted final : public framebuffer::PixelStorage {
      public:
        Counted(std::unique_ptr<framebuffer::PixelStorage> inner, CountingAllocator* owner)
            : inner_(std::move(inner)), owner_(owner) {}
        ~Counted() override {
            std::lock_guard lock(owner_->mutex_);
            owner_->live_ -= inner_->as_slice().size();
        }
        std::uint64_t stride() const override { return inner_->stride(); }
        std::span<const std::uint8_t> as_slice() const override { return inner_->as_slice(); }
        std::span<std::uint8_t> as_mut_slice() override { return inner_->as_mut_slice(); }

      private:
        std::unique_ptr<framebuffer::PixelStorage> inner_;
        CountingAllocator* owner_;
    };

    framebuffer::HeapPixelAllocator inner_;
    std::mutex mutex_;
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
};

class HostileHost : public ::testing::Test {
  protected:
    void spawn(const std::string& address,
               std::shared_ptr<framebuffer::PixelAllocator> alloc = {}) {
        auto config = SessionConfig::new_for(address);
        config.allow_no_security = true;
        config.automatic_reconnect = false;
        if (alloc) config = std::move(config).with_pixel_allocator(std::move(alloc));
        auto spawned = spawn_session_on(std::move(config), rt);
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
        surface.emplace(std::move(spawned->surface));
    }
    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            if (std::chrono::steady_clock::now() >= until) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The engine's CPU per KiB of host input while it decodes a host that
    // floods without end with rectangles of `rect_bytes` bytes each (their
    // update headers included): measured over `window` rectangles once
    // `warm_up` were decoded (the receive buffer is full then), or over
    // what was decoded when `cap` passed.
    double cpu_per_kib(double rect_bytes, std::uint64_t warm_up, std::uint64_t window,
                       std::chrono::seconds cap) {
        EXPECT_TRUE(wait([&](const VncSnapshot& s) { return s.rectangles >= warm_up; },
                         std::chrono::seconds(60)))
            << "the host's first rectangles never came: "
            << session_core::session::debug_name(handle->snapshot.borrow()->state) << ", "
            << (handle->snapshot.borrow()->last_error
                    ? handle->snapshot.borrow()->last_error->message
                    : std::string("no error"));
        const double cpu0 = engine_cpu_ms();
        const std::uint64_t rects0 = handle->snapshot.borrow()->rectangles;
        wait([&](const VncSnapshot& s) { return s.rectangles >= rects0 + window; }, cap);
        const double cpu1 = engine_cpu_ms();
        const std::uint64_t rects1 = handle->snapshot.borrow()->rectangles;
        if (rects1 <= rects0) return 1e9;
        return (cpu1 - cpu0) / (static_cast<double>(rects1 - rects0) * rect_bytes / 1024.0);
    }

    // Disconnect is taken, and the session closed, at once whatever the host
    // is sending.
    void expect_prompt_disconnect() {
        ASSERT_TRUE(handle->commands.try_send(command::Disconnect{}));
        auto end =
            wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); },
                 vnc_test::kDisconnectBound);
        ASSERT_TRUE(end) << "still "
                         << session_core::session::debug_name(handle->snapshot.borrow()->state)
                         << " " << vnc_test::kDisconnectBound.count() << " s after Disconnect";
        EXPECT_EQ(end->state, SessionState::Closed);
    }

    // Stops the host's flood and lets the session and the host go.
    void end_flood(ScriptServer& server, std::atomic<bool>& stop, std::thread& drain) {
        stop = true;
        handle.reset();
        surface.reset();
        server.stop();
        if (drain.joinable()) drain.join();
    }

    void TearDown() override {
        if (handle) handle->cancel.cancel();
        handle.reset();
        surface.reset();
        rt.shutdown(std::chrono::seconds(5));
    }

    logging::testing::Capture capture{"warn"};
    runtime::Runtime rt{runtime::RuntimeOptions{2}};
    std::optional<VncHandle> handle;
    std::optional<SessionSurface> surface;
};

// Empty and one-pixel updates without end: each costs about the same few
// microseconds however full the receive buffer is (a full buffer moved for
// every update cost tens of milliseconds a KiB).
TEST_F(HostileHost, TinyUpdatesCostAConstantPerByte) {
    struct Case {
        const char* name;
        Bytes unit;
    };
    const Bytes pixel = concat({update(1), rect(1, 1, 1, 1, 0), {1, 2, 3, 0}});
    const Bytes empty = concat({update(1), rect(1, 1, 0, 0, 0)});
    for (const Case& c : {Case{"empty rectangles", empty}, Case{"one-pixel updates", pixel}}) {
        std::atomic<bool> stop{false};
        std::thread drain;
        ScriptServer server({[&](Peer& peer) {
            if (!open_session(peer, 4, 4, drain)) return;
            Bytes burst;
            while (burst.size() < 64 * 1024)
                burst.insert(burst.end(), c.unit.begin(), c.unit.end());
            flood(peer, burst, stop);
        }});
        spawn(server.address());
        // Past the first 8 MiB the receive buffer stays full.
        const double unit = static_cast<double>(c.unit.size());
        const double per_kib =
            cpu_per_kib(unit, static_cast<std::uint64_t>((8 << 20) / unit),
                        static_cast<std::uint64_t>((4 << 20) / unit), std::chrono::seconds(20));
        std::printf("[ figure ] %s: %.3f ms of engine CPU per KiB\n", c.name, per_kib);
        EXPECT_LT(per_kib, 2.0) << c.name;
        expect_prompt_disconnect();
        end_flood(server, stop, drain);
    }
}

// Updates of nothing but new sizes at the limit, flipping between two: a
// pass ends after a few of them, so that Disconnect is taken at once, and
// the framebuffer never holds two sizes.
TEST_F(HostileHost, ResizesAtTheLimitEndPassesAndHoldOneFramebuffer) {
    std::atomic<bool> stop{false};
    std::thread drain;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, 4, 4, drain)) return;
        Bytes burst = update(400);
        for (int i = 0; i < 400; ++i) {
            const Bytes r = rect(0, 0, 16384, static_cast<std::uint16_t>(8192 - i % 2),
                                 rfb_protocol::decoder::encoding::kDesktopSize);
            burst.insert(burst.end(), r.begin(), r.end());
        }
        flood(peer, burst, stop);
    }});
    auto alloc = std::make_shared<CountingAllocator>();
    spawn(server.address(), alloc);
    ASSERT_TRUE(
        wait([](const VncSnapshot& s) { return s.width == 16384; }, std::chrono::seconds(10)));
    const double per_kib =
        cpu_per_kib((400 * 12 + 4) / 400.0, 1000, 20000, std::chrono::seconds(20));
    std::printf(
        "[ figure ] resizes at the limit: %.3f ms of engine CPU per KiB, peak storage %zu MiB\n",
        per_kib, alloc->peak() >> 20);
    EXPECT_LT(per_kib, 50.0);
    EXPECT_LE(alloc->peak(), std::size_t{16384} * 8192 * 4);
    expect_prompt_disconnect();
    end_flood(server, stop, drain);
}

Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// A cached Apple cursor of 1024 x 1024 selected again and again: a
// re-select hands out the cursor made before, it does not copy the image.
TEST_F(HostileHost, ReselectingACachedCursorCopiesNothing) {
    namespace enc = rfb_protocol::decoder::encoding;
    std::atomic<bool> stop{false};
    std::thread drain;
    ScriptServer server({[&](Peer& peer) {
        if (!open_session(peer, 4, 4, drain)) return;
        // Two images, so that each re-select is a change the session
        // publishes.
        Bytes define = update(2);
        for (std::uint32_t id : {1000u, 1001u}) {
            const Bytes image(std::size_t{1024} * 1024 * 5, static_cast<std::uint8_t>(id));
            const Bytes z = deflated(image);
            define = concat({define, rect(0, 0, 1024, 1024, enc::kAppleCursor), u32(id),
                             u32(static_cast<std::uint32_t>(z.size())), z});
        }
        peer.send(define);
        Bytes burst;
        for (int i = 0; i < 2048; ++i)
            burst = concat({burst, update(1), rect(0, 0, 0, 0, enc::kAppleCursor),
                            u32(1000u + static_cast<std::uint32_t>(i % 2))});
        flood(peer, burst, stop);
    }});
    spawn(server.address());
    const double per_kib = cpu_per_kib(20, 2 + 4096, 200000, std::chrono::seconds(20));
    std::printf("[ figure ] cursor re-selects: %.3f ms of engine CPU per KiB\n", per_kib);
    EXPECT_LT(per_kib, 4.0);
    auto cursor = surface->cursor.borrow();
    ASSERT_TRUE(*cursor);
    EXPECT_EQ((*cursor)->width, 1024);
    expect_prompt_disconnect();
    end_flood(server, stop, drain);
}

// ---------------------------------------------------------------- memory

// Resident memory of this process now, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Runs one session in a child process against the host at `port` for
// `seconds` of its flood, then disconnects; reports how far the child's
// peak resident memory rose above what it held before the session began,
// in MiB, and how long the session took to close after Disconnect, in ms.
struct ChildReport {
    long peak_mib = -1;
    long closing_ms = -1;
};

long child_session_peak_mib(int port_pipe, int result_pipe, int seconds) {
    std::uint16_t port = 0;
    if (::read(port_pipe, &port, sizeof port) != sizeof port) return -1;
    const long before = resident_kib();
    ChildReport report;
    {
        runtime::Runtime rt{runtime::RuntimeOptions{2}};
        auto config = SessionConfig::new_for("127.0.0.1:" + std::to_string(port));
        config.allow_no_security = true;
        config.automatic_reconnect = false;
        auto spawned = spawn_session_on(std::move(config), rt);
        if (!spawned) return -2;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        (void)spawned->handle.commands.try_send(command::Disconnect{});
        const auto asked = std::chrono::steady_clock::now();
        while (!session_core::session::is_final(spawned->handle.snapshot.borrow()->state) &&
               std::chrono::steady_clock::now() < asked + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        report.closing_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - asked)
                                                  .count());
        rt.shutdown(std::chrono::seconds(5));
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    report.peak_mib = (usage.ru_maxrss - before) / 1024;
    (void)::write(result_pipe, &report, sizeof report);
    return report.peak_mib;
}

// What one tab can be made to hold, whatever the host sends: the session
// runs in a child process (forked before any thread of this one starts), so
// that its peak resident memory is its own; the host floods from here.
TEST(HostileHostMemory, ATabHoldsAtMostAFramebufferAndABitMore) {
    namespace enc = rfb_protocol::decoder::encoding;
    constexpr long kAllowanceMiB = 128;
    struct Scenario {
        const char* name;
        std::function<Bytes(std::uint64_t)> burst;  // the n-th burst of the flood
        long framebuffer_mib;                       // pixels the host really draws, at most
    };
    const Bytes cut = concat({{3, 0, 0, 0}, u32(16u << 20), Bytes(16u << 20, 'c')});
    // The extended clipboard's text, 15 MiB from a few KiB on the wire (the
    // client's provide message is the host's with another type byte).
    Bytes provide =
        *rfb_protocol::extclip::encode_extended_clipboard_provide_text(std::string(15u << 20, 'e'));
    provide[0] = 3;
    const std::vector<Scenario> scenarios = {
        {"size flips at the limit",
         [](std::uint64_t n) {
             // Two sizes in turn, a row of pixels drawn in each.
             const std::uint16_t h = static_cast<std::uint16_t>(8192 - n % 2);
             Bytes row = concat({update(2), rect(0, 0, 16384, h, enc::kDesktopSize),
                                 rect(0, static_cast<std::uint16_t>(n % 64), 16384, 1, 0)});
             row.resize(row.size() + 16384 * 4, 0x55);
             return row;
         },
         1},
        {"clipboard floods", [&](std::uint64_t) { return cut; }, 0},
        {"extended clipboard floods", [&](std::uint64_t) { return provide; }, 0},
        {"cursor floods",
         [](std::uint64_t n) {
             // A new 1024 x 1024 cursor under a new id each time.
             Bytes image(std::size_t{1024} * 1024 * 5, static_cast<std::uint8_t>(n));
             const Bytes z = deflated(image);
             return concat({update(1), rect(0, 0, 1024, 1024, enc::kAppleCursor),
                            u32(static_cast<std::uint32_t>(1000 + n % 100000)),
                            u32(static_cast<std::uint32_t>(z.size())), z});
         },
         0},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        int to_child[2], from_child[2];
        ASSERT_EQ(::pipe(to_child), 0);
        ASSERT_EQ(::pipe(from_child), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            const long peak = child_session_peak_mib(to_child[0], from_child[1], 4);
            ::_exit(peak < 0 ? 2 : 0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        std::atomic<bool> stop{false};
        std::thread drain;
        {
            ScriptServer server({[&](Peer& peer) {
                if (!open_session(peer, 64, 64, drain)) return;
                for (std::uint64_t n = 0; !stop.load() && peer.send(sc.burst(n)); ++n) {
                }
            }});
            const std::uint16_t port = server.port();
            ASSERT_EQ(::write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
            ChildReport report;
            const ssize_t got = ::read(from_child[0], &report, sizeof report);
            int status = 0;
            ::waitpid(child, &status, 0);
            stop = true;
            ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
            std::printf(
                "[ figure ] %s: peak %ld MiB above the idle process, closed %ld ms after "
                "Disconnect\n",
                sc.name, report.peak_mib, report.closing_ms);
            EXPECT_LE(report.peak_mib, sc.framebuffer_mib + kAllowanceMiB);
            EXPECT_LE(report.closing_ms,
                      std::chrono::milliseconds(vnc_test::kDisconnectBound).count());
            server.stop();
        }
        if (drain.joinable()) drain.join();
        ::close(to_child[1]);
        ::close(from_child[0]);
    }
}

}  // namespace

// ---------------------------------------------------------------- every encoding

namespace every_encoding {

namespace enc = rfb_protocol::decoder::encoding;

// One zlib stream across the bursts of a flood, each piece sync-flushed, as
// a host's stream of one encoding is.
class Deflater {
  public:
    Deflater() { deflateInit(&z_, 9); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    Bytes chunk(const Bytes& data) {
        Bytes out(deflateBound(&z_, static_cast<uLong>(data.size())) + 64);
        z_.next_in = const_cast<Bytef*>(data.data());
        z_.avail_in = static_cast<uInt>(data.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

  private:
    z_stream z_{};
};

// A host's flood of one encoding: the next burst (an update or a few),
// with how many rectangles it holds.
struct Burst {
    Bytes bytes;
    std::uint64_t rectangles = 0;
};
using Source = std::function<Burst()>;

// The same bytes again and again.
Source repeated(Bytes unit, std::uint64_t rectangles) {
    Burst burst;
    while (burst.bytes.size() < 256 * 1024) {
        burst.bytes.insert(burst.bytes.end(), unit.begin(), unit.end());
        burst.rectangles += rectangles;
    }
    return [burst] { return burst; };
}

// An update of `count` rectangles made by `one`.
Bytes updates(std::uint16_t count, const std::function<Bytes(std::uint16_t)>& one) {
    Bytes out = update(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const Bytes r = one(i);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

Bytes pixels(std::size_t count, std::uint8_t shade) {
    Bytes out;
    out.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), {shade, static_cast<std::uint8_t>(i), 0x40, 0});
    return out;
}

struct Case {
    const char* name;
    std::function<Source()> source;
    double max_ms_per_kib;
};

// 256 x 256: rectangles of 64 x 64 wherever a framebuffer encoding draws.
constexpr std::uint16_t kSide = 256;

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"Raw 64x64",
                   [] {
                       return repeated(
                           updates(4,
                                   [](std::uint16_t i) {
                                       return concat({rect(static_cast<std::uint16_t>(64 * i), 0,
                                                           64, 64, enc::kRaw),
                                                      pixels(64 * 64, 7)});
                                   }),
                           4);
                   },
                   4.0});
    out.push_back({"CopyRect 64x64",
                   [] {
                       return repeated(
                           updates(16,
                                   [](std::uint16_t i) {
                                       return concat(
                                           {rect(0, static_cast<std::uint16_t>(i % 4 * 64), 64, 64,
                                                 enc::kCopyRect),
                                            u16(64), u16(64)});
                                   }),
                           16);
                   },
                   40.0});
    out.push_back({"Hextile 64x64, background tiles",
                   [] {
                       return repeated(
                           updates(16,
                                   [](std::uint16_t i) {
                                       Bytes r =
                                           concat({rect(64, static_cast<std::uint16_t>(i % 4 * 64),
                                                        64, 64, enc::kHextile),
                                                   {0x02, 1, 2, 3, 0}});
                                       r.resize(r.size() + 15, 0x00);
                                       return r;
                                   }),
                           16);
                   },
                   40.0});
    out.push_back({"Zlib 64x64",
                   [] {
                       auto z = std::make_shared<Deflater>();
                       return Source([z] {
                           Burst b;
                           b.bytes = updates(16, [&](std::uint16_t i) {
                               const Bytes data =
                                   z->chunk(pixels(64 * 64, static_cast<std::uint8_t>(i)));
                               return concat({rect(128, static_cast<std::uint16_t>(i % 4 * 64), 64,
                                                   64, enc::kZlib),
                                              u32(static_cast<std::uint32_t>(data.size())), data});
                           });
                           b.rectangles = 16;
                           return b;
                       });
                   },
                   40.0});
    out.push_back({"ZRLE 64x64, solid tiles",
                   [] {
                       auto z = std::make_shared<Deflater>();
                       return Source([z] {
                           Burst b;
                           b.bytes = updates(16, [&](std::uint16_t i) {
                               const Bytes data = z->chunk({1, static_cast<std::uint8_t>(i), 2, 3});
                               return concat({rect(192, static_cast<std::uint16_t>(i % 4 * 64), 64,
                                                   64, enc::kZrle),
                                              u32(static_cast<std::uint32_t>(data.size())), data});
                           });
                           b.rectangles = 16;
                           return b;
                       });
                   },
                   40.0});
    out.push_back({"Tight fill 256x256",
                   [] {
                       return repeated(
                           updates(16,
                                   [](std::uint16_t i) {
                                       return concat({rect(0, 0, kSide, kSide, enc::kTight),
                                                      {0x80, static_cast<std::uint8_t>(i), 2, 3}});
                                   }),
                           16);
                   },
                   40.0});
    out.push_back({"RichCursor 64x64",
                   [] {
                       return repeated(concat({update(1), rect(3, 3, 64, 64, enc::kRichCursor),
                                               pixels(64 * 64, 9), Bytes(8 * 64, 0xF0)}),
                                       1);
                   },
                   4.0});
    out.push_back({"Apple cursor definitions 1024x1024",
                   [] {
                       // The image of 5 MiB from 5 KB: 64 under new ids an update.
                       const Bytes z = deflated(Bytes(std::size_t{1024} * 1024 * 5, 0x11));
                       auto n = std::make_shared<std::uint32_t>(0);
                       return Source([z, n] {
                           Burst b;
                           b.bytes = updates(64, [&](std::uint16_t) {
                               return concat({rect(1, 1, 1024, 1024, enc::kAppleCursor),
                                              u32(1000 + (*n)++ % 100000),
                                              u32(static_cast<std::uint32_t>(z.size())), z});
                           });
                           b.rectangles = 64;
                           return b;
                       });
                   },
                   40.0});
    out.push_back({"Apple cursor hides",
                   [] {
                       return repeated(
                           concat({update(1), rect(0, 0, 16, 16, enc::kAppleCursor), u32(500)}), 1);
                   },
                   4.0});
    out.push_back({"Apple display info 2, 64 displays",
                   [] {
                       Bytes r = concat({update(1),
                                         rect(0, 0, 0, 0, enc::kAppleDisplayInfo2),
                                         u16(20 + 64 * 56),
                                         u16(0),
                                         u16(kSide),
                                         u16(kSide),
                                         u16(kSide),
                                         u16(kSide),
                                         u32(5),
                                         {0, 0, 0, 0},
                                         u16(64)});
                       for (std::uint32_t d = 0; d < 64; ++d) {
                           Bytes e(56, 0);
                           e[19] = static_cast<std::uint8_t>(d);
                           e[24] = 1;  // bottom 256: a display of 0 x 256
                           r.insert(r.end(), e.begin(), e.end());
                       }
                       return repeated(r, 1);
                   },
                   4.0});
    out.push_back({"Apple user info, 1024x1024 zlib icon",
                   [] {
                       const Bytes z = deflated(Bytes(std::size_t{1024} * 1024 * 4, 0x22));
                       return repeated(concat({update(1),
                                               rect(0, 0, 1024, 1024, enc::kAppleUserInfo),
                                               u16(3),
                                               {'A', 'n', 'n'},
                                               u32(static_cast<std::uint32_t>(z.size())),
                                               u32(6),
                                               z}),
                                       1);
                   },
                   // Each icon is 4 MiB inflated and converted into fresh
                   // buffers: about 1.2 ms a KiB once the allocator keeps
                   // what is freed, but 10 to 17 while it hands it back at
                   // each free (as when this case runs first) and every
                   // icon faults its pages in anew, and up to 44 so beside
                   // the whole suite. Linear in the host's bytes all the
                   // same: what the bound is for.
                   120.0});
    out.push_back({"pointer positions",
                   [] {
                       return repeated(concat({update(1), rect(5, 6, 0, 0, enc::kPointerPos)}), 1);
                   },
                   4.0});
    out.push_back(
        {"LastRect updates",
         [] {
             return repeated(concat({update(65535), rect(0, 0, 0, 0, enc::kLastRect)}), 1);
         },
         4.0});
    return out;
}

}  // namespace every_encoding

// Every encoding and pseudo-encoding, flooded without end: what the engine
// spends is bounded per KiB of the host's bytes for each alike (the work a
// pseudo-rectangle causes, inflating and converting, counts as a real one's
// pixels do), and Disconnect ends the flood at once. How soon is told by
// the engine's own CPU between Disconnect and Closed (what a pass that
// looked at its clock spends at most, whatever the machine's load), with a
// generous bound on the wall clock.
TEST_F(HostileHost, EveryEncodingCostsBoundedCpuAndDisconnectEndsItsFlood) {
    for (const every_encoding::Case& c : every_encoding::cases()) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent_bytes{0}, sent_rectangles{0};
        std::thread drain;
        ScriptServer server({[&](Peer& peer) {
            if (!open_session(peer, every_encoding::kSide, every_encoding::kSide, drain)) return;
            const every_encoding::Source next = c.source();
            while (!stop.load()) {
                const every_encoding::Burst b = next();
                if (!peer.send(b.bytes)) return;
                sent_bytes += b.bytes.size();
                sent_rectangles += b.rectangles;
            }
        }});
        spawn(server.address());
        // Measured between two publications of the counts, a second and a
        // half apart at least, once the first ones came.
        auto rects = [&] { return handle->snapshot.borrow()->rectangles; };
        ASSERT_TRUE(
            wait([](const VncSnapshot& s) { return s.rectangles > 0; }, std::chrono::seconds(60)))
            << "no rectangle decoded";
        const std::uint64_t first = rects();
        wait([&](const VncSnapshot& s) { return s.rectangles != first; }, std::chrono::seconds(10));
        const double cpu0 = vnc_test::engine_cpu_ms();
        const std::uint64_t rects0 = rects();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        wait([&](const VncSnapshot& s) { return s.rectangles != rects0; },
             std::chrono::seconds(10));
        const double cpu1 = vnc_test::engine_cpu_ms();
        const std::uint64_t rects1 = rects();
        ASSERT_GT(rects1, rects0);
        const double bytes_per_rect =
            static_cast<double>(sent_bytes.load()) /
            static_cast<double>(std::max<std::uint64_t>(1, sent_rectangles));
        const double per_kib =
            (cpu1 - cpu0) / (static_cast<double>(rects1 - rects0) * bytes_per_rect / 1024.0);

        ASSERT_TRUE(handle->commands.try_send(command::Disconnect{}));
        const double cpu_asked = vnc_test::engine_cpu_ms();
        const auto asked = std::chrono::steady_clock::now();
        auto end =
            wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); },
                 vnc_test::kDisconnectBound);
        const double closing_cpu = vnc_test::engine_cpu_ms() - cpu_asked;
        const auto closing_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count();
        std::printf(
            "[ figure ] %s: %.3f ms of engine CPU per KiB (%.0f bytes a rectangle); "
            "Disconnect to Closed %lld ms, %.1f ms of engine CPU\n",
            c.name, per_kib, bytes_per_rect, static_cast<long long>(closing_ms), closing_cpu);
        EXPECT_LT(per_kib, c.max_ms_per_kib);
        ASSERT_TRUE(end) << "still "
                         << session_core::session::debug_name(handle->snapshot.borrow()->state)
                         << " " << vnc_test::kDisconnectBound.count() << " s after Disconnect";
        EXPECT_EQ(end->state, SessionState::Closed);
        // The engine's own work after Disconnect is the behaviour; the wall
        // time only has to stay within what a busy machine allows.
        EXPECT_LT(closing_cpu, 100.0);
        EXPECT_LT(closing_ms, std::chrono::milliseconds(vnc_test::kDisconnectBound).count());
        end_flood(server, stop, drain);
    }
}
