// Downloads from an Apple host that abuses file copy, through a whole
// session against the scripted host: trees deeper than allowed, links out
// of the item, sizes the disk cannot hold and an endless tree. Each fails
// or skips what it must, the session goes on, nothing of a failed download
// stays on disk, and Disconnect in the middle of a flood ends the session
// at once and leaves nothing behind either.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "rfb_protocol/filecopy.hpp"
#include "runtime/runtime.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/bounds.hpp"
#include "vnc_engine_testing/engine_cpu.hpp"
#include "vnc_engine_testing/script_server.hpp"
#include "vnc_engine_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fc = rfb_protocol::filecopy;
using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using transfer::TransferState;
using vnc_test::Bytes;
using vnc_test::ScriptServer;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::apple::HostReport;
using Kind = TransferState::Kind;

constexpr auto kLimit = std::chrono::seconds(30);
// The deepest folder tree a download takes.
constexpr std::uint16_t kMaxDepth = 256;

using vnc_test::TempDir;

// Everything under a folder, hidden entries too, relative to it (entries
// that go while the walk runs are left out).
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code error;
    const std::size_t prefix = folder.string().size() + 1;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        out.insert(it->path().string().substr(prefix));
    return out;
}

fc::FileCopyItem item(fc::ItemKind kind, std::string name, std::uint16_t depth,
                      std::uint64_t size = 0) {
    fc::FileCopyItem it;
    it.kind = kind;
    it.name = std::move(name);
    it.depth = depth;
    it.size = size;
    it.permissions = 0755;
    return it;
}

// The host's messages of one transfer id, appended to `out`.
struct Frames {
    std::uint32_t id = 0;
    Bytes out;
    Frames& add(const Bytes& frame) {
        out.insert(out.end(), frame.begin(), frame.end());
        return *this;
    }
    Frames& info(std::uint64_t total, std::uint64_t files, std::uint64_t folders) {
        return add(fc::encode_apple_file_copy_session_info(id, {total, files, files, folders}));
    }
    Frames& put(const fc::FileCopyItem& it) {
        return add(*fc::encode_apple_file_copy_new_item(id, it));
    }
    Frames& data(std::string_view content) {
        return add(*fc::encode_apple_file_copy_file_data(
            id, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    }
    Frames& end() { return add(fc::encode_apple_file_copy_session_end(id)); }
};

class HostileDownload : public ::testing::Test {
  protected:
    // An SRP host that offers file copy; it answers nothing by itself.
    void start(std::uint64_t max_entries = transfer::kDefaultMaxDownloadEntries) {
        HostOptions o;
        o.security = 33;
        o.offered = {33};
        o.capabilities[1] = 0x02 | 0x10;
        o.capabilities[4] = 0x80 | 0x20;
        host = std::make_unique<AppleHost>(std::move(o));
        server = std::make_unique<ScriptServer>(std::vector<ScriptServer::Script>{host->script()});
        auto config =
            SessionConfig::new_for(server->address())
                .with_apple_credentials(host->options().srp.account, host->options().srp.password);
        config.prompt_for_credentials = false;
        config.max_download_entries = max_entries;
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2});
        auto spawned = spawn_session_on(std::move(config), *rt);
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
        surface.emplace(std::move(spawned->surface));
        ASSERT_TRUE(wait([](const VncSnapshot& s) {
            return s.state == SessionState::Connected && s.details.file_transfer_available;
        })) << describe();
    }

    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred, std::chrono::milliseconds limit = kLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            if (std::chrono::steady_clock::now() >= until) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string describe() {
        auto snap = handle->snapshot.borrow();
        std::string rows;
        for (const auto& t : snap->details.transfers)
            rows += " [" + t.name + " " + std::to_string(static_cast<int>(t.state.kind)) +
                    " code " + std::to_string(t.state.code) + "]";
        return std::string("state ") + session_core::session::debug_name(snap->state) + ", error " +
               (snap->last_error ? snap->last_error->message : std::string("none")) + ", rows" +
               rows;
    }

    // Asks for `remote` into the folder and waits for the request to reach
    // the host (its n-th start message).
    void request(const std::string& remote, std::size_t nth) {
        ASSERT_TRUE(handle->commands.try_send(
            command::Engine<VncCommand>{vnc_command::ReceiveFiles{{remote}, folder.path, false}}));
        ASSERT_TRUE(host->wait_for([&](const HostReport& r) {
            std::size_t starts = 0;
            for (const auto& m : r.of_type(34))
                if (m.bytes.size() > 9 && (m.bytes[8] << 8 | m.bytes[9]) == fc::kStartFileSend)
                    ++starts;
            return starts >= nth;
        })) << describe();
    }
    // The row of the download named `name` once it ended.
    std::optional<transfer::TransferStatus> ended(const std::string& name) {
        std::optional<transfer::TransferStatus> row;
        wait([&](const VncSnapshot& s) {
            for (const auto& t : s.details.transfers)
                if (t.name == name && t.state.is_final()) row = t;
            return row.has_value();
        });
        return row;
    }

    void TearDown() override {
        if (handle) handle->cancel.cancel();
        if (rt) rt->shutdown(std::chrono::seconds(2));
        handle.reset();
        surface.reset();
        rt.reset();
        server.reset();
        host.reset();
    }

    TempDir folder;
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<AppleHost> host;
    std::unique_ptr<ScriptServer> server;
    std::optional<VncHandle> handle;
    std::optional<SessionSurface> surface;
};

// Three abusive downloads in one session, each refused or trimmed on its
// own: the session stays connected and only the sound part lands.
TEST_F(HostileDownload, DeepTreesOutsideLinksAndDiskFillersLeaveNothing) {
    start();

    // One level deeper than allowed.
    request("/Users/ann/deep", 1);
    Frames deep{0, {}};
    deep.info(0, 0, kMaxDepth + 1);
    for (std::uint16_t d = 0; d <= kMaxDepth; ++d)
        deep.put(item(fc::ItemKind::Folder, d == 0 ? "deep" : "d", d));
    ASSERT_TRUE(host->send_live(deep.end().out));
    auto row = ended("deep");
    ASSERT_TRUE(row) << describe();
    EXPECT_EQ(row->state.kind, Kind::Failed);
    EXPECT_EQ(row->state.code, transfer::kCodeProtocol);

    // More than the destination's file system has free.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(folder.path.c_str(), &vfs), 0);
    request("/Users/ann/bomb.bin", 2);
    Frames bomb{1, {}};
    bomb.info(std::uint64_t{vfs.f_bavail} * vfs.f_frsize, 1, 0);
    bomb.put(item(fc::ItemKind::File, "bomb.bin", 0, std::uint64_t{vfs.f_bavail} * vfs.f_frsize));
    ASSERT_TRUE(host->send_live(bomb.out));
    row = ended("bomb.bin");
    ASSERT_TRUE(row) << describe();
    EXPECT_EQ(row->state.kind, Kind::Failed);
    EXPECT_EQ(row->state.code, transfer::kCodeFileSystem);

    // A folder whose links point at a system file and at the user's home:
    // the folder and its file land, the links do not.
    request("/Users/ann/pack", 3);
    Frames pack{2, {}};
    pack.info(2, 1, 1).put(item(fc::ItemKind::Folder, "pack", 0));
    int links = 0;
    for (const char* target : {"/etc/passwd", "../..", "../../.."}) {
        auto link = item(fc::ItemKind::SymbolicLink, "link" + std::to_string(links++), 1);
        link.link_target = target;
        pack.put(link);
    }
    pack.put(item(fc::ItemKind::File, "kept", 1, 2)).data("ok");
    ASSERT_TRUE(host->send_live(pack.end().out));
    row = ended("pack");
    ASSERT_TRUE(row) << describe();
    EXPECT_EQ(row->state.kind, Kind::Done);

    EXPECT_EQ(tree(folder.path), (std::set<std::string>{"pack", "pack/kept"}));
    EXPECT_EQ(handle->snapshot.borrow()->state, SessionState::Connected);
}

// A tree that never ends (folder after folder, as deep as allowed and
// then wide) while the user disconnects: the session ends within a
// second, and the hidden folder of the unfinished download goes with it.
TEST_F(HostileDownload, DisconnectDuringAnEndlessTreeLeavesNothing) {
    start();
    request("/Users/ann/endless", 1);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> entry_bytes{0};
    const double cpu0 = vnc_test::engine_cpu_ms();
    std::thread flood([&] {
        Frames head{0, {}};
        head.info(0, 0, std::uint64_t{1} << 40);
        for (std::uint16_t d = 0; d < kMaxDepth; ++d)
            head.put(item(fc::ItemKind::Folder, d == 0 ? "endless" : "d", d));
        if (!host->send_live(head.out)) return;
        for (std::uint64_t n = 0; !stop.load(); ++n) {
            Frames wide{0, {}};
            for (int i = 0; i < 64; ++i)
                wide.put(
                    item(fc::ItemKind::Folder, "w" + std::to_string(n * 64 + i), kMaxDepth - 1));
            if (!host->send_live(wide.out)) return;
            entry_bytes = wide.out.size() / 64;
            ++sent;
        }
    });
    // The download is well under way (thousands of folders on disk): three
    // seconds of it or 400 bursts, and on a loaded machine at least until 20
    // bursts went and the first depth of folders is on disk.
    const auto started = std::chrono::steady_clock::now();
    auto under_way = [&] {
        const bool long_enough = sent.load() >= 400 || std::chrono::steady_clock::now() >=
                                                           started + std::chrono::seconds(3);
        return long_enough && sent.load() >= 20 && tree(folder.path).size() >= kMaxDepth;
    };
    while (!under_way() && std::chrono::steady_clock::now() < started + kLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(sent.load(), 20u);
    // What the session and the disk work cost per KiB of the entries made
    // so far (the folders on disk, each one entry of the host's).
    const double cpu = vnc_test::engine_cpu_ms() - cpu0;
    const std::size_t made = tree(folder.path).size();
    const double per_kib =
        cpu / (static_cast<double>(std::max<std::size_t>(made, 1) * entry_bytes.load()) / 1024.0);
    std::printf(
        "[ figure ] endless tree: %zu folders made, %.3f ms of engine CPU per KiB of entries\n",
        made, per_kib);
    EXPECT_GE(made, kMaxDepth);
    EXPECT_LT(per_kib, 20.0);
    ASSERT_TRUE(handle->commands.try_send(command::Disconnect{}));
    auto end = wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); },
                    vnc_test::kDisconnectBound);
    stop = true;
    host->end_connection();
    flood.join();
    ASSERT_TRUE(end) << "still " << describe() << " " << vnc_test::kDisconnectBound.count()
                     << " s after Disconnect";
    EXPECT_EQ(end->state, SessionState::Closed);
    // The clean-up runs on the blocking pool, after the session ended. Its
    // time is a figure, not the behaviour: tens of thousands of folders on a
    // busy disk take a while, and walking them often would slow it further.
    const auto closed = std::chrono::steady_clock::now();
    constexpr auto kCleanUp = std::chrono::seconds(180);
    while (!tree(folder.path).empty() && std::chrono::steady_clock::now() < closed + kCleanUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::printf("[ figure ] endless tree: %llu bursts sent, clean-up done %lld ms after closing\n",
                static_cast<unsigned long long>(sent.load()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - closed)
                                           .count()));
    EXPECT_TRUE(tree(folder.path).empty()) << tree(folder.path).size() << " entries left";
}

}  // namespace

namespace {

// Chains of folders as deep as a download takes, with names of 200 bytes
// (a handful of entries of the host's cost it the most bytes of disk work):
// the item's folder at depth 0, then `entries` - 1 folders below it.
Bytes chains(std::uint32_t id, const std::string& name, std::uint32_t entries) {
    Frames f{id, {}};
    f.info(0, 0, entries);
    f.put(item(fc::ItemKind::Folder, name, 0));
    const std::string long_name(200, 'n');
    std::uint16_t depth = 1;
    for (std::uint32_t made = 1, chain = 0; made < entries; ++made) {
        std::string n = long_name;
        if (depth == 1) n.replace(0, 12, "chain " + std::to_string(chain++) + " ");
        f.put(item(fc::ItemKind::Folder, n, depth));
        depth = depth == kMaxDepth - 2 ? 1 : static_cast<std::uint16_t>(depth + 1);
    }
    return f.out;
}

// Entries below a folder at any depth, counted through descriptors (the
// paths of such trees are far longer than the system takes whole).
std::size_t entries_below(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 0;
    }
    std::size_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        n += 1 + (e->d_type == DT_DIR ? entries_below(::dirfd(dir), e->d_name) : 0);
    }
    ::closedir(dir);
    return n;
}

std::size_t entries_below(const fs::path& folder) {
    return entries_below(AT_FDCWD, folder.c_str());
}

// Chains made so far by the download of `name` (the entries of its item's
// folder inside the hidden one).
std::size_t chains_made(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) {
        if (e.path().filename().string().rfind(".vellicast-transfer-", 0) != 0) continue;
        std::size_t n = 0;
        for (fs::directory_iterator it(e.path() / name, error), end; !error && it != end;
             it.increment(error))
            ++n;
        return n;
    }
    return 0;
}

}  // namespace

// A host that makes entries without end: the download fails at the entry
// limit, having left nothing; one that goes away in the middle of a big
// tree leaves its removal to run after the session ended, and quitting
// waits for it, so that nothing of either is left on disk.
TEST_F(HostileDownload, EntryFloodsStopAtTheLimitAndAQuitLeavesNothing) {
    constexpr std::uint32_t kMaxEntries = 2000;
    // Removing a folder can take milliseconds where making it took
    // microseconds: the waits are long, and meanwhile the session asks for
    // the picture now and then, as a window would, so that the host does
    // not take it for gone.
    constexpr auto kRemovalLimit = std::chrono::seconds(120);
    auto ended_in_time = [&](const std::string& name) {
        std::optional<transfer::TransferStatus> row;
        const auto until = std::chrono::steady_clock::now() + kRemovalLimit;
        while (!row && std::chrono::steady_clock::now() < until) {
            (void)handle->commands.try_send(command::Refresh{});
            wait(
                [&](const VncSnapshot& s) {
                    for (const auto& t : s.details.transfers)
                        if (t.name == name && t.state.is_final()) row = t;
                    return row.has_value();
                },
                std::chrono::seconds(1));
        }
        return row;
    };
    start(kMaxEntries);

    request("/Users/ann/flood", 1);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->send_live(chains(0, "flood", kMaxEntries + 500)));
    auto row = ended_in_time("flood");
    ASSERT_TRUE(row) << describe();
    EXPECT_EQ(row->state, TransferState::failed(transfer::kCodeProtocol));
    // Its removal came before its row.
    EXPECT_EQ(entries_below(folder.path), 0u);
    std::printf("[ figure ] entry flood: failed at %u entries and removed in %lld ms\n",
                kMaxEntries,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    EXPECT_EQ(handle->snapshot.borrow()->state, SessionState::Connected);

    // Below the limit, and the host goes without ending the transfer once
    // the download is under way.
    request("/Users/ann/left", 2);
    ASSERT_TRUE(host->send_live(chains(1, "left", kMaxEntries - 1)));
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (chains_made(folder.path, "left") < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(chains_made(folder.path, "left"), 4u);
    host->end_connection();
    auto end = wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); });
    ASSERT_TRUE(end) << describe();
    const std::size_t after_session = entries_below(folder.path);
    const auto quit = std::chrono::steady_clock::now();
    const auto left = transfer::wait_for_download_cleanups(kRemovalLimit);
    const std::size_t after_quit = entries_below(folder.path);
    std::printf(
        "[ figure ] a host gone in the middle of a tree: %zu entries on disk when the session "
        "ended, %zu after a quit that waited %lld ms\n",
        after_session, after_quit,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - quit)
                                   .count()));
    EXPECT_TRUE(left.empty()) << left.size() << " hidden folders left, the first "
                              << left.front().folder << " with " << left.front().entries;
    EXPECT_EQ(after_quit, 0u);
}
