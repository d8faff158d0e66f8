// Uploads on the runtime's blocking pool: what reaches the host, end
// statuses, cancels, a full inbound queue, and which files a host may ask for.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "rfb_protocol/filecopy.hpp"
#include "runtime/runtime.hpp"
#include "vnc_engine/transfer.hpp"
#include "vnc_engine_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fc = rfb_protocol::filecopy;
using namespace vnc_engine::transfer;
using namespace std::chrono_literals;
using Kind = TransferState::Kind;

using vnc_test::TempDir;

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// The command is read from bytes 8 and 9, high byte first, so 0x01 0x02 gives 0x0102. A frame too
// short to hold it throws from at() and fails the test instead of reading past the end.
std::uint16_t command_of(const Bytes& frame) {
    return static_cast<std::uint16_t>(frame.at(8) << 8 | frame.at(9));
}
// The view borrows the frame's storage, so the frame must outlive it. The frame must hold at least
// 14 bytes, since the subtraction is unsigned and would wrap below that.
ByteSpan payload_of(const Bytes& frame) {
    return ByteSpan(frame.data() + 14, frame.size() - 14);
}

// Builds the payload of a host's end status: the status and the text length, two bytes each with
// the high byte first, then the text. end_status(0, "big 1.bin") gives 0, 0, 0, 9 and the nine
// characters.
Bytes end_status(std::uint16_t status, std::string_view text = {}) {
    Bytes p = {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status),
               static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
    for (char c : text) p.push_back(static_cast<std::uint8_t>(c));
    return p;
}

// Plays both the viewer's connection and the host for one TransferManager. upload() starts a
// transfer, pump() takes what it puts out into `chunks` and `statuses`, and the test answers as
// the host through manager().route(). Transfers are numbered from 0 in the order they are sent,
// which is how the tests know the ids they pass.
class Upload : public ::testing::Test {
  protected:
    Upload() : rt_(runtime::RuntimeOptions{1, 8}) {}
    ~Upload() override {
        // The manager has to go first. Its uploads run on this runtime's pool, and its callback
        // uses mutex_ and cv_, which are declared after manager_ and so would be destroyed before
        // it if this were left to the members' own destruction.
        manager_.reset();
        EXPECT_TRUE(rt_.shutdown(5s).clean());
    }

    // The manager is made on the first call, and only that call's options count; later calls
    // ignore theirs. A test that needs its own options must call this before upload(). pump() and
    // final_row() use the pointer directly, so one of these calls must come before them as well.
    TransferManager& manager(TransferOptions options = {}) {
        if (!manager_) {
            manager_ = std::make_unique<TransferManager>(blocking_pool(rt_), options);
            // Wakes are counted, not flagged, so pump() can tell a new one from those it has
            // already answered, and wait_for_outputs() can wait for a total.
            manager_->set_output_ready([this] {
                std::lock_guard lock(mutex_);
                ++wakes_;
                cv_.notify_all();
            });
        }
        return *manager_;
    }

    void upload(const fs::path& path, std::string_view folder = "/Users/me/Desktop") {
        DroppedFiles drop;
        drop.set_on_finish_drop({path});
        manager().send_files(drop, folder);
        // send_files takes the paths out of the drop, so the same drop cannot start a second
        // upload.
        EXPECT_TRUE(drop.empty());
    }

    // Drains chunks (recording them and the status rows) until the row of
    // `id` is final, or `stop` says so after a chunk.
    bool pump(std::uint32_t id, const std::function<bool(const Bytes&)>& stop = nullptr,
              std::chrono::milliseconds limit = 10s) {
        // The limit bounds only the waiting: it is looked at when there is nothing left to drain.
        // Each call gets a fresh deadline.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (auto out = manager_->try_recv_output()) {
                if (auto* bytes = std::get_if<Bytes>(&out->value)) {
                    chunks.push_back(std::move(*bytes));
                    // The check uses the stored copy because `bytes` has been moved from.
                    // Returning here leaves later outputs queued for the next pump(), and true
                    // then does not mean that the transfer is final.
                    if (stop && stop(chunks.back())) return true;
                } else {
                    auto status = std::get<TransferStatus>(out->value);
                    statuses.push_back(status);
                    // The status is handed back to the manager before final_row() looks at its
                    // rows.
                    manager_->on_status(status);
                }
            }
            if (final_row(id)) return true;
            std::unique_lock lock(mutex_);
            // A wake that came while the loop above was draining already makes wakes_ larger than
            // seen_, so the wait returns at once and the output is not missed. At worst this costs
            // one pass that finds nothing.
            if (!cv_.wait_until(lock, deadline, [&] { return wakes_ > seen_; })) return false;
            seen_ = wakes_;
        }
    }
    // Waits without draining, so the output queue can fill up. `n` is the total since the manager
    // was made, including wakes for outputs already taken. seen_ is left alone, so a later pump()
    // still notices these wakes.
    bool wait_for_outputs(std::uint64_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return wakes_ >= n; });
    }
    // Null until the transfer has a final state. Tests may dereference the result after a
    // successful pump(id) without `stop`, which returns true only once this row exists.
    const TransferStatus* final_row(std::uint32_t id) const {
        for (const auto& r : manager_->rows())
            if (r.transfer_id == id && r.state.is_final()) return &r;
        return nullptr;
    }
    std::vector<std::uint16_t> commands() const {
        std::vector<std::uint16_t> out;
        for (const auto& c : chunks) out.push_back(command_of(c));
        return out;
    }

    TempDir dir;
    std::vector<Bytes> chunks;
    std::vector<TransferStatus> statuses;

  private:
    runtime::Runtime rt_;
    std::unique_ptr<TransferManager> manager_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t wakes_ = 0;
    std::uint64_t seen_ = 0;
};

TEST_F(Upload, AFileIsSentInPiecesWithProgressAndEndsDone) {
    // The size is 3 MiB and 5 bytes, 3,145,733 in all, so the content is no whole number of
    // pieces: at 65,536 bytes each it takes 48 full ones and a last one of 5 bytes.
    const std::string content((3u << 20) + 5, 'q');
    write_file(dir.path / "big.bin", content);
    ::chmod((dir.path / "big.bin").c_str(), 0640);
    upload(dir.path / "big.bin");
    // Everything up to the session end.
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kSessionEnd; }));
    const auto cmds = commands();
    // Start, session info, item and session end are the least there can be; this guards the fixed
    // indexes below.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(chunks[0], *fc::encode_apple_file_copy_start_file_receive(0, "/Users/me/Desktop"));
    EXPECT_EQ(chunks[1], fc::encode_apple_file_copy_session_info(0, {content.size(), 1, 1, 0}));
    auto item = fc::parse_apple_file_copy_new_item(payload_of(chunks[2]));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "big.bin");
    EXPECT_EQ(item->size, content.size());
    // Only the permission bits are expected, without the file type that a stat mode also carries.
    EXPECT_EQ(item->permissions, 0640);
    EXPECT_EQ(item->depth, 0);
    EXPECT_EQ(item->third_time, item->modification_time);
    EXPECT_GT(item->modification_time, 2'082'844'800u);
    std::string sent;
    // The first three frames come before the data and the last one is the session end, so the loop
    // covers exactly what lies between.
    for (std::size_t i = 3; i + 1 < chunks.size(); ++i) {
        ASSERT_EQ(cmds[i], fc::kFileData);
        auto data = fc::parse_apple_file_copy_file_data(payload_of(chunks[i]));
        ASSERT_TRUE(data);
        EXPECT_LE(data->size(), 65536u);
        sent.append(data->begin(), data->end());
    }
    EXPECT_EQ(sent, content);

    // The session end does not finish the upload: the row becomes final on the host's answer, and
    // the text of that answer ends up in the done state.
    manager().route(0, fc::kEndStatus, end_status(0, "big 1.bin"));
    ASSERT_TRUE(pump(0));
    EXPECT_EQ(final_row(0)->state, TransferState::done("big 1.bin"));
    EXPECT_EQ(final_row(0)->bytes_done, content.size());
    std::vector<std::uint64_t> progress;
    for (const auto& s : statuses)
        if (s.state.kind == Kind::InProgress) progress.push_back(s.bytes_done);
    // Progress is reported at the start and after each full MiB. The last 5 bytes get no report of
    // their own and show only in the final row's bytes_done.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 1u << 20, 2u << 20, 3u << 20}));
    EXPECT_EQ(statuses.front().state.kind, Kind::Starting);
}

TEST_F(Upload, FoldersGoDepthFirstInBytewiseOrderAndLinksAreNotFollowed) {
    TempDir outside;
    write_file(outside.path / "secret", "never sent");
    const auto root = dir.path / "tree";
    fs::create_directories(root / "b" / "inner");
    write_file(root / "B.txt", "1");
    write_file(root / "a.txt", "22");
    write_file(root / "b" / "inner" / "z", "");
    fs::create_symlink(outside.path / "secret", root / "link");
    fs::create_directory_symlink(outside.path, root / "dirlink");
    upload(root);
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kSessionEnd; }));
    // The first figure is the sum of the file sizes: 1 for B.txt, 2 for a.txt and 0 for z.
    // Following `link` would add the 10 bytes of the outside file.
    EXPECT_EQ(chunks[1], fc::encode_apple_file_copy_session_info(0, {3, 3, 3, 3}));
    std::vector<std::pair<std::string, int>> items;
    for (const auto& c : chunks) {
        if (command_of(c) == fc::kNewItem) {
            auto it = fc::parse_apple_file_copy_new_item(payload_of(c));
            ASSERT_TRUE(it);
            items.emplace_back(it->name, it->depth);
            if (it->kind == fc::ItemKind::SymbolicLink) {
                EXPECT_EQ(it->link_target, it->name == "link" ? (outside.path / "secret").string()
                                                              : outside.path.string());
            }
        }
        if (command_of(c) == fc::kFileData) {
            auto data = fc::parse_apple_file_copy_file_data(payload_of(c));
            EXPECT_NE(std::string(data->begin(), data->end()), "never sent");
        }
    }
    // Bytewise order puts 'B' (0x42) before 'a' (0x61) and 'b' (0x62). Everything below `b` comes
    // before its sibling `dirlink`, and nothing is listed below `dirlink` itself.
    const std::vector<std::pair<std::string, int>> expected = {
        {"tree", 0},  {"B.txt", 1}, {"a.txt", 1},   {"b", 1},
        {"inner", 2}, {"z", 3},     {"dirlink", 1}, {"link", 1}};
    EXPECT_EQ(items, expected);
    manager().route(0, fc::kEndStatus, end_status(0));
    ASSERT_TRUE(pump(0));
    EXPECT_EQ(final_row(0)->state, TransferState::done());
}

TEST_F(Upload, EndStatusOutcomes) {
    struct Case {
        std::function<void(TransferManager&, std::uint32_t)> answer;
        TransferState expected;
        bool cancel_sent;
    };
    // In order: a failing status, a payload too short to hold one, a cancel by the host, a cancel
    // on this side, and no answer at all. Only the cancel on this side is expected to send a
    // cancel frame to the host.
    const std::vector<Case> cases = {
        {[](TransferManager& m, std::uint32_t id) { m.route(id, fc::kEndStatus, end_status(7)); },
         TransferState::failed(7), false},
        {[](TransferManager& m, std::uint32_t id) { m.route(id, fc::kEndStatus, Bytes{0}); },
         TransferState::failed(kCodeProtocol), false},
        {[](TransferManager& m, std::uint32_t id) { m.route(id, fc::kCancel, {}); },
         TransferState::cancelled(), false},
        {[](TransferManager& m, std::uint32_t id) { m.cancel(id); }, TransferState::cancelled(),
         true},
        {[](TransferManager&, std::uint32_t) {}, TransferState::failed(kCodeProtocol), false},
    };
    TransferOptions options;
    // Short for the case without an answer, long enough that an answer the
    // test routes at once is in time on a loaded machine.
    options.end_status_timeout = 2s;
    options.poll_interval = 20ms;
    // Creates the manager with these options now, since the upload() below would otherwise create
    // it with the defaults.
    manager(options);
    write_file(dir.path / "f", "abc");
    std::uint32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(id);
        // All cases share one manager and its rising ids. Clearing leaves chunks.back() to speak
        // for this case alone.
        chunks.clear();
        upload(dir.path / "f");
        ASSERT_TRUE(pump(id, [](const Bytes& b) { return command_of(b) == fc::kSessionEnd; }));
        // Unrelated host messages while waiting are ignored.
        manager().route(id, fc::kFileData, Bytes{0, 0, 0, 0});
        c.answer(manager(), id);
        // In the last case this waits out the 2 s end status timeout, well inside pump's own 10 s
        // limit.
        ASSERT_TRUE(pump(id));
        EXPECT_EQ(final_row(id)->state, c.expected);
        const bool cancel_sent =
            !chunks.empty() && chunks.back() == fc::encode_apple_file_copy_cancel(id);
        EXPECT_EQ(cancel_sent, c.cancel_sent);
        ++id;
    }
}

TEST_F(Upload, AFullInboundQueueCancelsTheUpload) {
    logging::testing::Capture capture;
    write_file(dir.path / "f", std::string(1u << 20, 'f'));
    upload(dir.path / "f");
    // Nothing is drained: the thread waits for room once its queue is full
    // (the pause lets it get there from its last look at the host's
    // messages, with room for a loaded machine).
    ASSERT_TRUE(wait_for_outputs(8));
    std::this_thread::sleep_for(500ms);
    // These messages mean nothing to a sender, but each takes a place in the inbound queue while
    // the thread is held up. 64 of them fit without a warning, and the one after the loop is the
    // first too many.
    for (int i = 0; i < 64; ++i) manager().route(0, fc::kFileData, Bytes{0, 0, 0, 0});
    EXPECT_FALSE(capture.contains(logging::Level::Warn, "vnc_engine::transfer",
                                  "file send fell behind the server's answers; cancelled"));
    manager().route(0, fc::kFileData, Bytes{0, 0, 0, 0});
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "vnc_engine::transfer",
                                 "file send fell behind the server's answers; cancelled"));
    // Draining makes room for the waiting thread, which can then see the cancel and end with its
    // own cancel frame.
    ASSERT_TRUE(pump(0));
    EXPECT_EQ(final_row(0)->state, TransferState::cancelled());
    EXPECT_EQ(chunks.back(), fc::encode_apple_file_copy_cancel(0));
}

TEST_F(Upload, AFileThatShrinksWhileSendingFails) {
    logging::testing::Capture capture;
    const auto path = dir.path / "shrinking";
    write_file(path, std::string(2u << 20, 's'));
    upload(path);
    // The output queue fills while nobody drains it; then the file shrinks.
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kNewItem; }));
    // The total counts from the start of the test, so the frames pump() has already taken are part
    // of it.
    ASSERT_TRUE(wait_for_outputs(3 + 8));
    std::this_thread::sleep_for(20ms);
    // The item frame has already announced 2 MiB, so a file cut to 100,000 bytes runs out long
    // before the promised size.
    ASSERT_EQ(::truncate(path.c_str(), 100'000), 0);
    ASSERT_TRUE(pump(0));
    EXPECT_EQ(final_row(0)->state, TransferState::failed(kCodeProtocol));
    EXPECT_EQ(chunks.back(), fc::encode_apple_file_copy_cancel(0));
    auto event = capture.find("vnc_engine::transfer", "file transfer failed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->text_field("reason"), "a file changed while sending");
}

TEST_F(Upload, UnreadableItemsFailWithCodeTwoAndTellTheHost) {
    ::mkfifo((dir.path / "pipe").c_str(), 0600);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // An upload stuck in that open would make pump(0) time out.
    upload(dir.path / "pipe");
    upload(dir.path / "missing");
    ASSERT_TRUE(pump(0));
    ASSERT_TRUE(pump(1));
    EXPECT_EQ(final_row(0)->state, TransferState::failed(kCodeUnreadable));
    EXPECT_EQ(final_row(1)->state, TransferState::failed(kCodeUnreadable));
    // Both uploads run on the same manager and their frames may mix, so the cancels are counted by
    // id instead of looked for at the end.
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), fc::encode_apple_file_copy_cancel(0)), 1);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), fc::encode_apple_file_copy_cancel(1)), 1);
}

TEST_F(Upload, AnEmptyFileSendsOnlyItsItem) {
    write_file(dir.path / "empty", "");
    upload(dir.path / "empty");
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kSessionEnd; }));
    // No data frame may stand between the item and the session end, not even one with an empty
    // piece.
    EXPECT_EQ(commands(), (std::vector<std::uint16_t>{fc::kStartFileReceive, fc::kSessionInfo,
                                                      fc::kNewItem, fc::kSessionEnd}));
    EXPECT_EQ(chunks[1], fc::encode_apple_file_copy_session_info(0, {0, 1, 1, 0}));
    manager().route(0, fc::kEndStatus, end_status(0));
    ASSERT_TRUE(pump(0));
}

TEST_F(Upload, OnlyFinishedDropsAreSentAndEachOnlyOnce) {
    write_file(dir.path / "f", "x");
    DroppedFiles drop;
    // Dragged across the picture and cancelled: nothing to send.
    drop.set_on_finish_drop({dir.path / "f"});
    drop.clear();
    manager().send_files(drop, "/tmp");
    // An unchanged next_id shows that no transfer was started, since each upload takes one id.
    EXPECT_EQ(manager().next_id(), 0u);
    drop.set_on_finish_drop({dir.path / "f", fs::path()});
    manager().send_files(drop, "/tmp");
    EXPECT_EQ(manager().next_id(), 1u);  // the empty path is skipped
    manager().send_files(drop, "/tmp");  // a second request finds nothing
    EXPECT_EQ(manager().next_id(), 1u);
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kSessionEnd; }));
    manager().route(0, fc::kEndStatus, end_status(0));
    ASSERT_TRUE(pump(0));
}

TEST_F(Upload, DroppingTheManagerStopsItsThreadsQuietly) {
    // 4 MiB is at least 64 pieces, far more than gets drained, so the upload is still under way
    // when the test body ends.
    write_file(dir.path / "f", std::string(4u << 20, 'd'));
    upload(dir.path / "f");
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kNewItem; }));
    // The fixture's destructor drops the manager and expects a clean shutdown.
}

TEST_F(Upload, CancelAllCancelsRunningUploads) {
    write_file(dir.path / "f", std::string(2u << 20, 'c'));
    upload(dir.path / "f");
    ASSERT_TRUE(pump(0, [](const Bytes& c) { return command_of(c) == fc::kNewItem; }));
    manager().cancel_all();
    ASSERT_TRUE(pump(0));
    EXPECT_EQ(final_row(0)->state, TransferState::cancelled());
    // Data queued before the cancel may still come out, but the cancel frame must be the last
    // thing the host is sent.
    EXPECT_EQ(chunks.back(), fc::encode_apple_file_copy_cancel(0));
    EXPECT_EQ(manager().active(), 0u);
}

}  // namespace
