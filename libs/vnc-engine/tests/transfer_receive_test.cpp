// Downloads driven by scripted host messages into temporary folders, and the
// manager's rows and cancels.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "rfb_protocol/filecopy.hpp"
#include "transfer/internal.hpp"
#include "vnc_engine/transfer.hpp"
#include "vnc_engine_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fc = rfb_protocol::filecopy;
using namespace vnc_engine::transfer;
using Kind = TransferState::Kind;

constexpr std::string_view kTarget = "vnc_engine::transfer";

using vnc_test::TempDir;

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::uint16_t command_of(const Bytes& frame) {
    return static_cast<std::uint16_t>(frame.at(8) << 8 | frame.at(9));
}
std::uint32_t id_of(const Bytes& frame) {
    return static_cast<std::uint32_t>(frame.at(10)) << 24 | frame.at(11) << 16 | frame.at(12) << 8 |
           frame.at(13);
}

fc::FileCopyItem item(fc::ItemKind kind, std::string name, std::uint16_t depth,
                      std::uint64_t size = 0) {
    fc::FileCopyItem it;
    it.kind = kind;
    it.name = std::move(name);
    it.depth = depth;
    it.size = size;
    it.permissions = 0644;
    return it;
}

// A scripted host on one transfer id.
struct Host {
    TransferManager& manager;
    std::uint32_t id;

    void feed(const Bytes& frame) {
        manager.route(id_of(frame), command_of(frame),
                      ByteSpan(frame.data() + 14, frame.size() - 14));
    }
    void info(std::uint64_t total, std::uint64_t files = 1, std::uint64_t folders = 0) {
        feed(fc::encode_apple_file_copy_session_info(id, {total, files, files, folders}));
    }
    void put(const fc::FileCopyItem& it) { feed(*fc::encode_apple_file_copy_new_item(id, it)); }
    void data(std::string_view content) {
        feed(*fc::encode_apple_file_copy_file_data(id, bytes_of(content)));
    }
    void file(std::string name, std::uint16_t depth, std::string_view content) {
        put(item(fc::ItemKind::File, std::move(name), depth, content.size()));
        if (!content.empty()) data(content);
    }
    void end() { feed(fc::encode_apple_file_copy_session_end(id)); }
    void cancel() { feed(fc::encode_apple_file_copy_cancel(id)); }
};

class Download : public ::testing::Test {
  protected:
    TempDir dir;
    TransferManager manager{nullptr};

    // Starts one download and checks its request.
    Host start(const std::string& remote, bool refuse = false) {
        const std::uint32_t id = manager.next_id();
        manager.receive_files({remote}, dir.path, refuse);
        auto request = manager.take_outgoing();
        EXPECT_TRUE(request.has_value());
        if (request) {
            EXPECT_EQ(*request, *fc::encode_apple_file_copy_start_file_send(id, remote));
        }
        return Host{manager, id};
    }
    const TransferStatus& row() const { return manager.rows().back(); }
    bool no_hidden_folder() const {
        for (const auto& name : listing(dir.path))
            if (name.rfind(".vellicast-transfer-", 0) == 0) return false;
        return true;
    }
};

TEST_F(Download, FileLandsUnderTheFirstFreeNameWithItsTimeAndMode) {
    write_file(dir.path / "report.pdf", "old");
    write_file(dir.path / "report 1.pdf", "older");
    auto host = start("/Users/me/Documents/report.pdf");
    EXPECT_EQ(row().state.kind, Kind::Starting);
    host.info(11);
    EXPECT_EQ(row().state.kind, Kind::InProgress);
    EXPECT_EQ(listing(dir.path).size(), 3u);  // the hidden folder appeared
    auto it = item(fc::ItemKind::File, "report.pdf", 0, 11);
    it.permissions = 04755;
    it.modification_time = fc::file_time_from_unix(1'600'000'000);
    host.put(it);
    host.data("hello ");
    host.data("world");
    host.end();

    EXPECT_EQ(row().state.kind, Kind::Done);
    EXPECT_EQ(row().state.final_name, "report 2.pdf");
    EXPECT_EQ(row().state.landed, dir.path / "report 2.pdf");
    EXPECT_EQ(row().bytes_done, 11u);
    EXPECT_EQ(read_file(dir.path / "report 2.pdf"), "hello world");
    EXPECT_EQ(read_file(dir.path / "report.pdf"), "old");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "report 2.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, detail::received_mode(04755, detail::process_umask()));
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mtime, 1'600'000'000);
    EXPECT_TRUE(no_hidden_folder());
    EXPECT_FALSE(manager.take_outgoing().has_value());  // nothing told on success
    EXPECT_EQ(manager.active(), 0u);
}

TEST_F(Download, ReceivedModeKeepsOwnerAccessAndHonoursTheUmask) {
    struct Case {
        std::uint16_t host;
        std::uint32_t umask;
        std::uint32_t expected;
    };
    for (const auto& c : {Case{04755, 022, 0755}, Case{0000, 022, 0600}, Case{0777, 022, 0755},
                          Case{0666, 022, 0644}, Case{0777, 077, 0700}, Case{02770, 0, 0770},
                          Case{0000, 0777, 0600}}) {
        EXPECT_EQ(detail::received_mode(c.host, c.umask), c.expected)
            << std::oct << c.host << " umask " << c.umask;
    }
}

TEST_F(Download, OldTimesLeaveTheFileTimeAlone) {
    auto host = start("old.txt");
    host.info(1);
    auto it = item(fc::ItemKind::File, "old.txt", 0, 1);
    it.modification_time = 2'082'844'800;  // the Unix epoch itself
    host.put(it);
    host.data("x");
    host.end();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "old.txt").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, std::time(nullptr) - 3600);
}

TEST_F(Download, FolderTreeFollowsTheDepthsAndALeadingDotIsNoExtension) {
    fs::create_directory(dir.path / ".config");
    auto host = start("/home/u/.config/");
    EXPECT_EQ(row().name, ".config");
    host.info(6, 3, 3);
    host.put(item(fc::ItemKind::Folder, ".config", 0));
    host.put(item(fc::ItemKind::Folder, "a", 1));
    host.put(item(fc::ItemKind::Folder, "deep", 2));
    host.file("x.txt", 3, "xx");
    host.file("b.txt", 1, "bb");  // two folders up
    auto link = item(fc::ItemKind::SymbolicLink, "link", 1);
    link.link_target = "a/deep/x.txt";
    host.put(link);
    // A symlink opens no folder: depth 2 after it is too deep.
    host.file("y.txt", 2, "yy");
    EXPECT_EQ(row().state.kind, Kind::Failed);
    EXPECT_EQ(row().state.code, kCodeProtocol);
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
    EXPECT_TRUE(no_hidden_folder());
    EXPECT_EQ(listing(dir.path), std::set<std::string>{".config"});

    auto again = start("/home/u/.config");
    again.info(6, 3, 3);
    again.put(item(fc::ItemKind::Folder, ".config", 0));
    again.put(item(fc::ItemKind::Folder, "a", 1));
    again.put(item(fc::ItemKind::Folder, "deep", 2));
    again.file("x.txt", 3, "xx");
    again.file("b.txt", 1, "bb");
    again.put(link);
    again.file("c.txt", 1, "cc");
    again.end();
    ASSERT_EQ(row().state.kind, Kind::Done);
    EXPECT_EQ(row().state.final_name, ".config 1");
    const auto root = dir.path / ".config 1";
    EXPECT_EQ(read_file(root / "a" / "deep" / "x.txt"), "xx");
    EXPECT_EQ(read_file(root / "b.txt"), "bb");
    EXPECT_EQ(read_file(root / "c.txt"), "cc");
    EXPECT_EQ(fs::read_symlink(root / "link"), "a/deep/x.txt");
    EXPECT_TRUE(no_hidden_folder());
}

TEST_F(Download, AnItemDeeperThanItsFolderFails) {
    logging::testing::Capture capture;
    auto host = start("tree");
    host.info(0, 0, 2);
    host.put(item(fc::ItemKind::Folder, "tree", 0));
    host.put(item(fc::ItemKind::File, "far", 3));
    EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
    auto event = capture.find(kTarget, "file transfer failed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text_field("reason"), "an item deeper than its folder");
    EXPECT_EQ(event->text_field("detail"), "level 3 where the folder is at 1");
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
    EXPECT_TRUE(no_hidden_folder());
}

TEST_F(Download, HostileNamesAreRefusedAndLeaveTheDestinationUntouched) {
    write_file(dir.path / "keep", "k");
    struct Case {
        std::string name;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"", "it is empty"},
        {".", "it names a folder itself or its parent"},
        {"..", "it names a folder itself or its parent"},
        {"a/b", "it holds a path separator"},
        {"..\\evil", "it holds a path separator"},
        {std::string("x\0y", 3), "it holds a NUL"},
        {"bad\nname", "it holds a control character"},
        {"esc\x1b[31m", "it holds a control character"},
        {"del\x7f", "it holds a control character"},
        {std::string(256, 'n'), "it is longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(detail::preview(c.name));
        logging::testing::Capture capture;
        // The requested item is fine; the host names something else inside it.
        auto host = start("folder");
        host.info(1, 1, 1);
        host.put(item(fc::ItemKind::Folder, "folder", 0));
        host.file(c.name, 1, "x");
        EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
        auto event = capture.find(kTarget, "file transfer failed");
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->text_field("reason"),
                  "a name from the server that cannot be one path component");
        EXPECT_EQ(event->text_field("detail")->rfind(c.cause, 0), 0u)
            << *event->text_field("detail");
        EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
        EXPECT_EQ(listing(dir.path), std::set<std::string>{"keep"});
    }
    EXPECT_EQ(listing(dir.path.parent_path()).count("evil"), 0u);
}

TEST_F(Download, ARemotePathWithoutANameFailsAtOnce) {
    logging::testing::Capture capture;
    manager.receive_files({"/"}, dir.path, false);
    EXPECT_FALSE(manager.take_outgoing().has_value());
    EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
    auto event = capture.find(kTarget, "file transfer failed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text_field("detail"), "it is empty: 0 bytes, \"\"");

    manager.receive_files({"file"}, dir.path / "missing", false);
    EXPECT_EQ(row().state, TransferState::failed(kCodeFileSystem));
    EXPECT_EQ(manager.active(), 0u);
}

TEST_F(Download, PlantedSymlinksAreNeverFollowed) {
    TempDir outside;
    write_file(outside.path / "victim", "precious");
    // A link at the final name: the item lands beside it.
    fs::create_symlink(outside.path / "victim", dir.path / "notes.txt");
    // A dangling link counts as taken too.
    fs::create_symlink(outside.path / "nothing", dir.path / "notes 1.txt");
    auto host = start("notes.txt");
    host.info(3);
    host.file("notes.txt", 0, "new");
    host.end();
    EXPECT_EQ(row().state.final_name, "notes 2.txt");
    EXPECT_EQ(read_file(outside.path / "victim"), "precious");
    EXPECT_FALSE(fs::exists(outside.path / "nothing"));
    EXPECT_EQ(read_file(dir.path / "notes 2.txt"), "new");

    // The host plants a link inside the transfer and then writes through it
    // (a link out of the transfer is never made at all: see below).
    auto evil = start("pack");
    evil.info(5, 1, 1);
    evil.put(item(fc::ItemKind::Folder, "pack", 0));
    auto link = item(fc::ItemKind::SymbolicLink, "victim", 1);
    link.link_target = "elsewhere";
    evil.put(link);
    evil.file("victim", 1, "owned");
    EXPECT_EQ(row().state, TransferState::failed(kCodeFileSystem));
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(evil.id));
    EXPECT_EQ(read_file(outside.path / "victim"), "precious");

    // A link to a folder, then a folder of that name to descend through it.
    auto evil2 = start("pack");
    evil2.info(5, 1, 1);
    evil2.put(item(fc::ItemKind::Folder, "pack", 0));
    auto dirlink = item(fc::ItemKind::SymbolicLink, "sub", 1);
    dirlink.link_target = "inner";
    evil2.put(dirlink);
    evil2.put(item(fc::ItemKind::Folder, "sub", 1));
    evil2.file("planted", 2, "owned");
    EXPECT_EQ(row().state, TransferState::failed(kCodeFileSystem));
    EXPECT_EQ(listing(outside.path), std::set<std::string>{"victim"});
    EXPECT_TRUE(no_hidden_folder());
}

// A received link is made only when it resolves inside the received item:
// one to a system file, the home folder or beside the item would land in
// the user's folder as part of the download. Such links are skipped with a
// warning; the rest of the download goes on.
TEST_F(Download, LinksOutOfTheReceivedItemAreSkipped) {
    struct Case {
        std::uint16_t depth;  // 1: inside "pack", 2: inside pack/a, 3: pack/a/b
        const char* target;
        bool kept;
    };
    const std::vector<Case> cases = {
        {1, "a/b/file", true},    {1, "./a", true},
        {2, "../top", true},      {3, "../../top", true},
        {3, "../../../x", false}, {1, "..", false},
        {2, "../../pack", false}, {1, "/etc/passwd", false},
        {1, "a/../../x", false},  {2, "b/../../../..", false},
        {1, "~", true},           {2, "/home", false},
    };
    logging::testing::Capture capture;
    auto host = start("pack");
    host.info(0, 0, 3);
    host.put(item(fc::ItemKind::Folder, "pack", 0));
    host.put(item(fc::ItemKind::Folder, "a", 1));
    host.put(item(fc::ItemKind::Folder, "b", 2));
    std::vector<fs::path> where;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto link = item(fc::ItemKind::SymbolicLink, "link" + std::to_string(i), cases[i].depth);
        link.link_target = cases[i].target;
        // Back down to the case's depth: the folders are made again under
        // new names, so that each level is there.
        host.put(item(fc::ItemKind::Folder, "a" + std::to_string(i), 1));
        if (cases[i].depth == 3) host.put(item(fc::ItemKind::Folder, "b", 2));
        if (cases[i].depth == 1) {
            where.push_back(fs::path("pack") / link.name);
        } else if (cases[i].depth == 2) {
            where.push_back(fs::path("pack") / ("a" + std::to_string(i)) / link.name);
        } else {
            where.push_back(fs::path("pack") / ("a" + std::to_string(i)) / "b" / link.name);
        }
        host.put(link);
    }
    host.end();
    ASSERT_EQ(row().state.kind, Kind::Done);
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].target);
        EXPECT_EQ(fs::is_symlink(dir.path / where[i]), cases[i].kept) << where[i];
        if (!cases[i].kept) ++skipped;
    }
    EXPECT_EQ(capture.count(kTarget,
                            "a received symbolic link points outside the received items; skipped"),
              skipped);

    // A link that is the whole item points beside it, never inside: the
    // download has nothing of the requested name and leaves nothing.
    auto lone = start("ln");
    lone.info(0);
    auto self = item(fc::ItemKind::SymbolicLink, "ln", 0);
    self.link_target = "pack";
    lone.put(self);
    lone.end();
    EXPECT_EQ(row().state, TransferState::failed(kCodeUnreadable));
    EXPECT_FALSE(fs::is_symlink(dir.path / "ln"));
    EXPECT_TRUE(no_hidden_folder());
}

// Descriptors of the process, counted.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// The process may open only a few more descriptors than it has open now.
struct FewDescriptors {
    rlimit saved{};
    explicit FewDescriptors(std::size_t more) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = open_descriptors() + more;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Folder trees are received through a fixed handful of descriptors however
// deep they go, up to a clear limit; the clean-up of a failed one needs no
// more than the download held, so that nothing stays behind even at the
// process's descriptor limit.
TEST_F(Download, DeepTreesHoldAFewDescriptorsAndStopAtTheLimit) {
    const std::size_t base = open_descriptors();
    std::size_t most = 0;
    auto tree = [&](Host& host, std::uint16_t levels) {
        host.info(1, 1, levels);
        for (std::uint16_t d = 0; d < levels; ++d) {
            host.put(item(fc::ItemKind::Folder, d == 0 ? "deep" : "d", d));
            most = std::max(most, open_descriptors());
        }
    };
    {
        FewDescriptors few(12);
        auto host = start("deep");
        tree(host, detail::Receiver::kMaxDepth);
        host.file("bottom", detail::Receiver::kMaxDepth - 1, "x");
        host.end();
        ASSERT_EQ(row().state.kind, Kind::Done);
        // The file sits in the folder of the last level but one.
        fs::path bottom = dir.path / "deep";
        for (int d = 1; d < detail::Receiver::kMaxDepth - 1; ++d) bottom /= "d";
        EXPECT_EQ(read_file(bottom / "bottom"), "x");
        EXPECT_LE(most, base + 6);

        // A failure deep down removes the whole tree within the same limit.
        auto failing = start("deep");
        tree(failing, 200);
        failing.put(item(fc::ItemKind::File, "far", 199 + 5));
        EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
        EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(failing.id));
        EXPECT_TRUE(no_hidden_folder());
        auto cancelled = start("deep");
        tree(cancelled, 200);
        cancelled.cancel();
        EXPECT_TRUE(no_hidden_folder());
    }
    // One level more than allowed fails clearly and leaves nothing.
    logging::testing::Capture capture;
    auto deeper = start("deeper");
    tree(deeper, detail::Receiver::kMaxDepth + 1);
    EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
    auto event = capture.find(kTarget, "file transfer failed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text_field("reason"), "a folder tree deeper than the download allows");
    EXPECT_TRUE(no_hidden_folder());
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"deep"});
}

// A download that declares more than the destination's file system has free
// fails before anything is written: compressed chunks would otherwise turn
// a little input into a full disk.
TEST_F(Download, ADownloadThatWouldFillTheDiskFailsAtOnce) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.path.c_str(), &vfs), 0);
    const std::uint64_t free = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    for (std::uint64_t total :
         {free, free - detail::Receiver::kFreeSpaceMargin / 2, std::uint64_t{1} << 62}) {
        logging::testing::Capture capture;
        auto host = start("bomb.bin");
        host.info(total);
        EXPECT_EQ(row().state, TransferState::failed(kCodeFileSystem)) << total;
        auto event = capture.find(kTarget, "file transfer failed");
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->text_field("reason"), "not enough free space at the destination");
        EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
        EXPECT_TRUE(listing(dir.path).empty());
    }
}

TEST_F(Download, RefusingExistingItemsFailsWithoutTouchingThem) {
    write_file(dir.path / "a.txt", "mine");
    auto host = start("a.txt", true);
    host.info(5);
    host.file("a.txt", 0, "yours");
    host.end();
    EXPECT_EQ(row().state, TransferState::failed(kCodeFileSystem));
    EXPECT_EQ(read_file(dir.path / "a.txt"), "mine");
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"a.txt"});
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
}

TEST_F(Download, TotalsAndSizesAreCheckedAgainstWhatWasDeclared) {
    struct Case {
        const char* reason;
        std::function<void(Host&)> script;
    };
    const std::vector<Case> cases = {
        {"a file past the declared total",
         [](Host& h) {
             h.info(10);
             h.put(item(fc::ItemKind::File, "f", 0, 20));
         }},
        {"more data than the item declared",
         [](Host& h) {
             h.info(100);
             h.put(item(fc::ItemKind::File, "f", 0, 3));
             h.data("four");
         }},
        {"an item while a file is short",
         [](Host& h) {
             h.info(100, 2, 1);
             h.put(item(fc::ItemKind::Folder, "f", 0));
             h.put(item(fc::ItemKind::File, "g", 1, 3));
             h.put(item(fc::ItemKind::File, "h", 1, 0));
         }},
        {"SessionEnd while a file is short",
         [](Host& h) {
             h.info(100);
             h.put(item(fc::ItemKind::File, "f", 0, 3));
             h.data("ab");
             h.end();
         }},
        {"the server sent no item of the requested name",
         [](Host& h) {
             h.info(1);
             h.file("other", 0, "x");
             h.end();
         }},
        {"a second SessionInfo",
         [](Host& h) {
             h.info(1);
             h.info(1);
         }},
        {"an item before SessionInfo", [](Host& h) { h.put(item(fc::ItemKind::File, "f", 0)); }},
        {"file data with no file open",
         [](Host& h) {
             h.info(1);
             h.data("x");
         }},
        {"SessionEnd before SessionInfo", [](Host& h) { h.end(); }},
        {"a transmitter's message in a receive",
         [](Host& h) {
             h.manager.route(h.id, fc::kEndStatus, Bytes{0, 0, 0, 0});
         }},
        {"unknown file-copy command", [](Host& h) { h.manager.route(h.id, 77, {}); }},
        {"malformed NewItem",
         [](Host& h) {
             h.info(1);
             h.manager.route(h.id, fc::kNewItem, Bytes(103, 0));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        logging::testing::Capture capture;
        auto host = start("f");
        c.script(host);
        ASSERT_TRUE(row().state.is_final());
        EXPECT_EQ(row().state.kind, Kind::Failed);
        auto event = capture.find(kTarget, "file transfer failed");
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->text_field("reason"), c.reason);
        EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
        EXPECT_TRUE(listing(dir.path).empty());
        EXPECT_EQ(manager.active(), 0u);
    }
}

Bytes compressed_chunk(z_stream& z, std::string_view plain) {
    Bytes out(plain.size() + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    Bytes payload = {0, 0};
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) payload.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be32(static_cast<std::uint32_t>(plain.size()));
    be32(static_cast<std::uint32_t>(out.size()));
    payload.insert(payload.end(), out.begin(), out.end());
    return payload;
}

TEST_F(Download, CompressedChunksContinueOneStreamAcrossFiles) {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    auto host = start("two");
    host.info(12, 2, 1);
    host.put(item(fc::ItemKind::Folder, "two", 0));
    host.put(item(fc::ItemKind::File, "one.txt", 1, 6));
    manager.route(host.id, fc::kCompressedFileData, compressed_chunk(z, "abcabc"));
    host.put(item(fc::ItemKind::File, "two.txt", 1, 6));
    manager.route(host.id, fc::kCompressedFileData, compressed_chunk(z, "abcabc"));
    host.end();
    deflateEnd(&z);
    ASSERT_EQ(row().state.kind, Kind::Done);
    EXPECT_EQ(read_file(dir.path / "two" / "one.txt"), "abcabc");
    EXPECT_EQ(read_file(dir.path / "two" / "two.txt"), "abcabc");

    logging::testing::Capture capture;
    auto bad = start("bad");
    bad.info(6);
    bad.put(item(fc::ItemKind::File, "bad", 0, 6));
    Bytes junk = {0, 0, 0, 0, 0, 6, 0, 0, 0, 3, 1, 2, 3};
    manager.route(bad.id, fc::kCompressedFileData, junk);
    EXPECT_EQ(row().state, TransferState::failed(kCodeProtocol));
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "a compressed file chunk does not inflate"));
}

TEST_F(Download, HostCancelRemovesEverythingAndSendsNothing) {
    auto host = start("big.bin");
    host.info(100);
    host.put(item(fc::ItemKind::File, "big.bin", 0, 100));
    host.data("partial");
    host.cancel();
    EXPECT_EQ(row().state, TransferState::cancelled());
    EXPECT_EQ(row().bytes_done, 7u);
    EXPECT_FALSE(manager.take_outgoing().has_value());
    EXPECT_TRUE(listing(dir.path).empty());
}

TEST_F(Download, UserCancelTellsTheHostOnce) {
    logging::testing::Capture capture;
    auto host = start("big.bin");
    host.info(100);
    host.put(item(fc::ItemKind::File, "big.bin", 0, 100));
    manager.cancel(host.id);
    EXPECT_EQ(row().state, TransferState::cancelled());
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(host.id));
    EXPECT_FALSE(manager.take_outgoing().has_value());
    EXPECT_TRUE(listing(dir.path).empty());
    manager.cancel(host.id);
    EXPECT_TRUE(
        capture.contains(logging::Level::Warn, kTarget, "a cancel names no transfer in flight"));
    EXPECT_FALSE(manager.take_outgoing().has_value());
    // Later messages for it are dropped.
    host.data("more");
    EXPECT_TRUE(
        capture.contains(logging::Level::Debug, kTarget, "file-copy message for no open session"));
}

TEST_F(Download, ProgressRowsComeAtTheSessionInfoAndOncePerMebibyte) {
    const std::string piece(64 * 1024, 'p');
    auto host = start("three.bin");
    manager.take_rows_changed();
    host.info(3u << 20);
    EXPECT_TRUE(manager.take_rows_changed());
    host.put(item(fc::ItemKind::File, "three.bin", 0, 3u << 20));
    EXPECT_FALSE(manager.take_rows_changed());
    std::vector<std::uint64_t> reported;
    for (int i = 0; i < 48; ++i) {
        host.data(piece);
        if (manager.take_rows_changed()) reported.push_back(row().bytes_done);
    }
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{1u << 20, 2u << 20, 3u << 20}));
    host.end();
    EXPECT_EQ(row().state.kind, Kind::Done);
}

TEST_F(Download, CancelAllKeepsRowsAndRemovesHiddenFolders) {
    auto a = start("a");
    auto b = start("b");
    a.info(10);
    b.info(10);
    manager.receive_files({"c"}, dir.path, false);  // its request stays queued
    const auto before = manager.rows();
    manager.cancel_all();
    EXPECT_EQ(manager.rows(), before);
    EXPECT_FALSE(manager.take_outgoing().has_value());
    EXPECT_TRUE(listing(dir.path).empty());
    EXPECT_EQ(manager.active(), 0u);
}

TEST_F(Download, AtMostSixtyFourFinishedRowsStay) {
    auto running = start("running");
    for (int i = 0; i < 65; ++i) manager.receive_files({"x"}, dir.path / "missing", false);
    const auto& rows = manager.rows();
    ASSERT_EQ(rows.size(), 65u);
    EXPECT_EQ(rows.front().transfer_id, running.id);
    EXPECT_EQ(rows.front().state.kind, Kind::Starting);
    EXPECT_EQ(rows[1].transfer_id, running.id + 2);  // the first finished one went
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].state.is_final());
}

// A pool whose jobs run only when the test says so.
struct HeldPool {
    std::deque<std::function<void()>> jobs;
    BlockingSpawner spawner() {
        return [this](std::function<void()> job) {
            jobs.push_back(std::move(job));
            return true;
        };
    }
    void run() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// With a pool, the session's routing only queues the host's messages: the
// file work happens on the pool's jobs, and what they report reaches the
// rows through the manager's outputs. Bytes queued beyond the high mark
// hold the session back until the jobs caught up.
TEST(DownloadOnAPool, FileWorkRunsOnThePoolAndHoldsTheHostBack) {
    TempDir dir;
    HeldPool pool;
    TransferOptions options;
    options.output_capacity = 64;  // the jobs run on this thread: nothing drains meanwhile
    TransferManager manager{pool.spawner(), options};
    int woken = 0;
    manager.set_output_ready([&] { ++woken; });
    const std::uint32_t id = manager.next_id();
    manager.receive_files({"tree"}, dir.path, false);
    ASSERT_TRUE(manager.take_outgoing().has_value());
    Host host{manager, id};

    const std::string chunk(64u << 10, 'c');
    host.info(std::uint64_t{12} << 20, 2000, 1);
    host.put(item(fc::ItemKind::Folder, "tree", 0));
    for (int i = 0; i < 2000; ++i) host.file("f" + std::to_string(i), 1, "x");
    host.put(item(fc::ItemKind::File, "big", 1, std::uint64_t{10} << 20));
    for (int i = 0; i < 160; ++i) host.data(chunk);
    host.end();
    // Nothing was touched on the routing side.
    EXPECT_TRUE(listing(dir.path).empty());
    EXPECT_EQ(pool.jobs.size(), 1u);  // one job for the download's queue
    EXPECT_TRUE(manager.receive_backlogged());
    EXPECT_EQ(woken, 0);

    pool.run();
    EXPECT_FALSE(manager.receive_backlogged());
    EXPECT_GE(woken, 1);  // the session is told it may read again
    while (manager.next_chunk()) {
    }
    ASSERT_EQ(manager.rows().back().state.kind, Kind::Done);
    EXPECT_EQ(manager.active(), 0u);
    EXPECT_EQ(read_file(dir.path / "tree" / "f1999"), "x");
    EXPECT_EQ(fs::file_size(dir.path / "tree" / "big"), std::uint64_t{10} << 20);

    // A user cancel while the job has work queued: the row says Cancelled
    // and stays so, and the job removes what it made.
    const std::uint32_t second = manager.next_id();
    manager.receive_files({"late"}, dir.path, false);
    (void)manager.take_outgoing();
    Host late{manager, second};
    late.info(10);
    late.put(item(fc::ItemKind::File, "late", 0, 10));
    late.data("12345");
    manager.cancel(second);
    EXPECT_EQ(manager.rows().back().state, TransferState::cancelled());
    EXPECT_EQ(manager.take_outgoing(), fc::encode_apple_file_copy_cancel(second));
    pool.run();
    while (manager.next_chunk()) {
    }
    EXPECT_EQ(manager.rows().back().state, TransferState::cancelled());
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"tree"});
}

TEST(TransferNames, CandidatesAndPreviews) {
    EXPECT_EQ(detail::candidate_name("report.pdf", 2), "report 2.pdf");
    EXPECT_EQ(detail::candidate_name("archive.tar.gz", 1), "archive.tar 1.gz");
    EXPECT_EQ(detail::candidate_name(".config", 1), ".config 1");
    EXPECT_EQ(detail::candidate_name("Makefile", 3), "Makefile 3");
    EXPECT_EQ(detail::last_component("/a/b//"), "b");
    EXPECT_EQ(detail::last_component("/"), "");
    EXPECT_EQ(detail::preview("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
    const std::string long_name(301, 'z');
    EXPECT_EQ(detail::preview(long_name), "\"" + std::string(300, 'z') + "\xE2\x80\xA6\"");
    EXPECT_EQ(detail::utf8_lossy("ok\xff"), "ok\xEF\xBF\xBD");
}

}  // namespace

// Entries of a few bytes each still cost a folder or a file on disk: enough
// of them queued hold the session back, and a download given up drops
// what its job had not done yet instead of doing it first and removing it
// after, so that nothing of it lingers on disk.
TEST(DownloadOnAPool, TinyEntriesCountAndACancelDropsTheQueuedWork) {
    TempDir dir;
    HeldPool pool;
    TransferManager manager{pool.spawner(), TransferOptions{}};
    int woken = 0;
    manager.set_output_ready([&] { ++woken; });
    const std::uint32_t id = manager.next_id();
    manager.receive_files({"wide"}, dir.path, false);
    (void)manager.take_outgoing();
    Host host{manager, id};
    host.info(0, 0, 100000);
    host.put(item(fc::ItemKind::Folder, "wide", 0));
    int sent = 0;
    for (; sent < 100000 && !manager.receive_backlogged(); ++sent)
        host.put(item(fc::ItemKind::Folder, "f" + std::to_string(sent), 1));
    EXPECT_LE(sent, 3000) << "tiny entries never held the session back";

    manager.cancel(id);
    EXPECT_FALSE(manager.receive_backlogged());
    EXPECT_GE(woken, 1);
    pool.run();
    EXPECT_TRUE(listing(dir.path).empty());
    EXPECT_EQ(manager.rows().back().state, TransferState::cancelled());
}

namespace {

// Entries under a folder, at any depth.
std::size_t entries_under(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        ++n;
    return n;
}

// A pool that runs every job on a thread of its own, as the runtime's
// blocking pool does while it has threads to spare.
struct ThreadPool {
    std::mutex mutex;
    std::vector<std::thread> threads;
    BlockingSpawner spawner() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(job));
            return true;
        };
    }
    void join() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex);
            all.swap(threads);
        }
        for (auto& t : all) t.join();
    }
    ~ThreadPool() { join(); }
};

// A download may make so many entries and no more. Removing what one given
// up made can cost far more than making it did, so the other downloads of
// the connection make no entry while that removal is far behind: a host
// that fills one download to the limit, then another, cannot make entries
// faster than they are removed.
TEST(DownloadOnAPool, AnotherDownloadWaitsForAGivenUpOnesRemoval) {
    constexpr int kMaxEntries = 2000;
    TempDir dir;
    ThreadPool pool;
    TransferOptions options;
    options.max_download_entries = kMaxEntries;
    TransferManager manager{pool.spawner(), options};
    const std::uint32_t first = manager.next_id();
    manager.receive_files({"a", "b"}, dir.path, false);
    while (manager.take_outgoing()) {
    }
    Host a{manager, first}, b{manager, first + 1};
    auto hidden = [&](std::uint32_t id) {
        return dir.path / fmt::format(".vellicast-transfer-{}-{}", ::getpid(), id);
    };
    logging::testing::Capture capture("warn");
    b.info(0, 0, 10);
    a.info(0, 0, kMaxEntries + 1);
    a.put(item(fc::ItemKind::Folder, "a", 0));
    for (int i = 1; i <= kMaxEntries; ++i)
        a.put(item(fc::ItemKind::Folder, "f" + std::to_string(i), 1));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!capture.find(kTarget, "file transfer failed") &&
           std::chrono::steady_clock::now() < until) {
        (void)manager.next_chunk();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto failed = capture.find(kTarget, "file transfer failed");
    ASSERT_TRUE(failed) << "the download past the limit never failed";
    EXPECT_EQ(failed->text_field("reason"), "more entries than the download allows");
    EXPECT_EQ(failed->text_field("detail"),
              fmt::format("entry {} where at most {} are taken", kMaxEntries + 1, kMaxEntries));

    // The other download's first entry waits until at most
    // kCleanUpAhead entries of the first are left to remove.
    b.put(item(fc::ItemKind::Folder, "b", 0));
    until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(hidden(first + 1) / "b") && std::chrono::steady_clock::now() < until) {
        (void)manager.next_chunk();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(hidden(first + 1) / "b"));
    const std::size_t left = fs::exists(hidden(first)) ? entries_under(hidden(first)) + 1 : 0;
    std::printf("[ figure ] the other download went on with %zu entries of %d left to remove\n",
                left, kMaxEntries + 1);
    EXPECT_LE(left, detail::CleanUpBacklog::kCleanUpAhead);

    b.end();
    pool.join();
    while (manager.next_chunk()) {
    }
    ASSERT_EQ(manager.rows().size(), 2u);
    EXPECT_EQ(manager.rows()[0].state, TransferState::failed(kCodeProtocol));
    EXPECT_EQ(manager.rows()[1].state.kind, Kind::Done);
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"b"});
}

// Quitting waits for the downloads given up when their sessions ended, and
// says what it leaves when the wait runs out: the folder and how many
// entries are in it (their removal then stops).
TEST(DownloadOnAPool, AQuitWaitsForGivenUpDownloadsAndTellsWhatItLeaves) {
    auto given_up = [](const fs::path& folder, HeldPool& pool, int entries) {
        TransferManager manager{pool.spawner(), TransferOptions{}};
        const std::uint32_t id = manager.next_id();
        manager.receive_files({"made"}, folder, false);
        (void)manager.take_outgoing();
        Host host{manager, id};
        host.info(0, 0, entries);
        host.put(item(fc::ItemKind::Folder, "made", 0));
        for (int i = 1; i < entries; ++i)
            host.put(item(fc::ItemKind::Folder, "f" + std::to_string(i), 1));
        pool.run();
        // The session ends: the manager goes, the removal waits for the pool.
    };

    {
        TempDir dir;
        HeldPool pool;
        given_up(dir.path, pool, 50);
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pool.run();
        });
        const auto left = wait_for_download_cleanups(std::chrono::seconds(30));
        later.join();
        EXPECT_TRUE(left.empty());
        EXPECT_TRUE(listing(dir.path).empty());
    }

    TempDir dir;
    HeldPool pool;
    given_up(dir.path, pool, 50);
    logging::testing::Capture capture("warn");
    const auto left = wait_for_download_cleanups(std::chrono::milliseconds(0));
    ASSERT_EQ(left.size(), 1u);
    const auto hidden = listing(dir.path);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(left[0].folder, dir.path / *hidden.begin());
    EXPECT_EQ(left[0].entries, 51u);  // the hidden folder and the 50 made in it
    auto event = capture.find(kTarget, "a download's hidden folder is left on disk");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text_field("folder"), left[0].folder.native());
    EXPECT_EQ(event->field("entries"), "51");
    // A removal that begins now stops at once: what was told is what stays.
    pool.run();
    EXPECT_GE(entries_under(dir.path), 50u);
    // Once someone removed it, it is no more told of.
    fs::remove_all(left[0].folder);
    EXPECT_TRUE(wait_for_download_cleanups(std::chrono::milliseconds(0)).empty());
}

}  // namespace
