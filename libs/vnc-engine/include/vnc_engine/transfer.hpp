#pragma once
// File transfer with Apple hosts: the per-connection registry of downloads
// and uploads, the rows the session publishes, and the drop state that
// decides which local files a host may ask for.
//
// Driving it from the session task (the only task that touches a manager):
//
//   transfer::TransferManager files(transfer::blocking_pool(runtime));
//   files.set_output_ready([&notify] { notify.notify_one(); });  // any thread
//   ...
//   files.route(id, command, payload);          // every file-copy message
//   files.send_files(dropped, request.path);    // the host's file request
//   files.receive_files(items, folder, false);  // VncCommand::ReceiveFiles
//   files.cancel(id);                           // VncCommand::CancelTransfer
//   while (auto chunk = files.next_chunk())     // bytes for Outbox::send_chunk
//       ...
//   if (files.take_rows_changed()) details.transfers = files.rows();
//   files.cancel_all();                         // before a reconnect
//
// Downloads run on the calling task: every file is written through
// descriptors of a hidden folder inside the chosen destination and moved
// into place only when the host reports the end. Uploads run one per blocking
// thread and hand their messages over a bounded queue (8 entries), so a slow
// connection slows the reading thread instead of filling memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "rfb_protocol/error.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::transfer {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

enum class TransferDirection : std::uint8_t {
    ToServer = 0,    // upload
    FromServer = 1,  // download
};
std::string_view to_string(TransferDirection direction) noexcept;

struct TransferState {
    enum class Kind : std::uint8_t { Starting, InProgress, Done, Cancelled, Failed };
    Kind kind = Kind::Starting;
    // Done: the name the item landed under, when it is not the one requested.
    std::optional<std::string> final_name;
    // Done: where the item landed (downloads).
    std::optional<std::filesystem::path> landed;
    // Failed: the failure code (2, 3, 5 or the host's own status).
    std::uint16_t code = 0;

    static TransferState of(Kind kind) {
        TransferState s;
        s.kind = kind;
        return s;
    }
    static TransferState starting() { return of(Kind::Starting); }
    static TransferState in_progress() { return of(Kind::InProgress); }
    static TransferState done(std::optional<std::string> final_name = std::nullopt,
                              std::optional<std::filesystem::path> landed = std::nullopt) {
        TransferState s = of(Kind::Done);
        s.final_name = std::move(final_name);
        s.landed = std::move(landed);
        return s;
    }
    static TransferState cancelled() { return of(Kind::Cancelled); }
    static TransferState failed(std::uint16_t code) {
        TransferState s = of(Kind::Failed);
        s.code = code;
        return s;
    }

    bool is_final() const noexcept {
        return kind == Kind::Done || kind == Kind::Cancelled || kind == Kind::Failed;
    }
    bool operator==(const TransferState&) const = default;
};

// One row of the session's transfer list.
struct TransferStatus {
    std::string name;
    TransferState state;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_done = 0;
    std::uint32_t transfer_id = 0;
    TransferDirection direction = TransferDirection::ToServer;
    bool operator==(const TransferStatus&) const = default;
};

// Failure codes of a Failed row (a host's non-zero end status is passed on).
inline constexpr std::uint16_t kCodeUnreadable = 2;  // local item or requested item missing
inline constexpr std::uint16_t kCodeFileSystem = 3;  // creating, writing, moving
inline constexpr std::uint16_t kCodeProtocol = 5;    // protocol or consistency fault

// Why a transfer ended badly.
struct Failure {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> detail;
    const char* reason = "";
    std::uint16_t code = kCodeProtocol;

    Failure(const char* reason, std::uint16_t code) : reason(reason), code(code) {}
    Failure& because(std::string text) {
        detail = std::move(text);
        return *this;
    }
    Failure& because(const rfb_protocol::ProtocolError& error) { return because(error.text()); }
    Failure& because(std::error_code error) { return because(error.message()); }
    Failure& at(std::filesystem::path where) {
        path = std::move(where);
        return *this;
    }
    // warn "file transfer failed".
    void log(std::uint32_t transfer_id, TransferDirection direction,
             std::string_view transferring) const;
};

// What an upload thread hands to the session task.
struct TaskOutput {
    std::variant<Bytes, TransferStatus> value;  // a complete message, or a row update
};

// The session's record of the local files of the last drop. A drag that
// merely crosses the picture records nothing; only FinishDrop makes paths
// available to the host's next file request, and each drop is uploaded at
// most once.
class DroppedFiles {
  public:
    // The drop was completed with these local paths (replacing any earlier).
    void set_on_finish_drop(std::vector<std::filesystem::path> paths) { paths_ = std::move(paths); }
    // A new drag began, the drop was cancelled or the connection ended.
    void clear() noexcept { paths_.clear(); }
    bool empty() const noexcept { return paths_.empty(); }
    const std::vector<std::filesystem::path>& paths() const noexcept { return paths_; }
    // The paths for a file request; afterwards nothing is dropped.
    std::vector<std::filesystem::path> take() noexcept {
        auto out = std::move(paths_);
        paths_.clear();
        return out;
    }

  private:
    std::vector<std::filesystem::path> paths_;
};

// Runs a job on the blocking pool; false when the pool refused it.
using BlockingSpawner = std::function<bool(std::function<void()>)>;
// The runtime's blocking pool (Runtime::post_blocking).
BlockingSpawner blocking_pool(runtime::Runtime& runtime);

// The most entries (folders, files, links) one download makes by default:
// what a download that fails leaves to remove, and how long removing it
// takes, stays bounded by it (a second on an ordinary disk; a folder's
// removal can cost a hundred times its making where the file system trims
// freed blocks at once).
inline constexpr std::uint64_t kDefaultMaxDownloadEntries = 50'000;

// A download's hidden folder still on disk when a wait for the clean-ups
// ended.
struct LeftOnDisk {
    std::filesystem::path folder;
    std::uint64_t entries = 0;  // in it, itself included
};
// A download given up when its session ended is removed on the blocking
// pool afterwards. Waits until every download hidden folder of this process
// is gone (removed, or moved into place), at most `limit`; answers those
// still there, each also logged as a warning with its path and what is left
// in it, and stops their removal at its next entry, so that the process can
// end without waiting more.
std::vector<LeftOnDisk> wait_for_download_cleanups(std::chrono::steady_clock::duration limit);

struct TransferOptions {
    // How long an upload waits for the host's end status.
    std::chrono::steady_clock::duration end_status_timeout = std::chrono::seconds(60);
    // How often a waiting upload looks at its cancel flag.
    std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(250);
    // Capacity of the queue from the upload threads (they wait when it is full).
    std::size_t output_capacity = 8;
    // Capacity of each upload's queue of host messages; a full one cancels it.
    std::size_t inbound_capacity = 64;
    // Bytes between two progress rows.
    std::uint64_t progress_step = 1u << 20;
    // The most entries one download makes; a host that sends more fails it.
    std::uint64_t max_download_entries = kDefaultMaxDownloadEntries;
};

namespace detail {
class OutputQueue;
class InboundQueue;
class Receiver;
struct Download;
class CleanUpBacklog;
}  // namespace detail

class TransferManager {
  public:
    explicit TransferManager(BlockingSpawner spawner, TransferOptions options = {});
    // Upload threads still running stop quietly at their next message (the
    // session no longer listens); downloads in flight are discarded.
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // Called from an upload thread whenever it queued an output (and when
    // the last thread ended); the session task then calls next_chunk().
    void set_output_ready(std::function<void()> hook);

    // One incoming file-copy message (command and transfer id from its frame).
    void route(std::uint32_t transfer_id, std::uint16_t command, ByteSpan payload);
    // One download per remote path into `destination`.
    void receive_files(const std::vector<std::string>& remote_paths,
                       const std::filesystem::path& destination, bool refuse_existing);
    // The host's file request: uploads the paths of the finished drop, if
    // any, into `remote_folder` (and empties the drop). Files that were only
    // dragged across the window are never sent.
    void send_files(DroppedFiles& dropped, std::string_view remote_folder);
    void cancel(std::uint32_t transfer_id);
    // Ends every transfer of the connection: downloads are discarded without
    // a row update, queued messages dropped, uploads cancelled.
    void cancel_all();
    void on_status(TransferStatus status);

    // Messages queued by the session task itself (download requests, cancels).
    std::optional<Bytes> take_outgoing();
    // One output of an upload thread without waiting.
    std::optional<TaskOutput> try_recv_output();
    // The next message for the host: a queued one, else the messages of
    // upload threads (row updates met on the way go to on_status). nullopt
    // when nothing is waiting.
    std::optional<Bytes> next_chunk();

    const std::vector<TransferStatus>& rows() const noexcept { return rows_; }
    bool rows_changed() const noexcept { return rows_changed_; }
    // Answers whether the rows changed since the last call, and clears the mark.
    bool take_rows_changed() noexcept { return std::exchange(rows_changed_, false); }
    // The id the next transfer gets.
    std::uint32_t next_id() const noexcept { return next_id_; }
    // Transfers in flight (downloads and uploads whose thread may still report).
    std::size_t active() const noexcept { return receivers_.size() + links_.size(); }
    // Downloads hold more of the host's bytes than the disk has taken yet:
    // the session reads nothing more from the host until they caught up
    // (the ready hook is called then).
    bool receive_backlogged() const noexcept;

  private:
    struct Link;
    void start_upload(const std::filesystem::path& path, std::string_view remote_folder);
    // Hands a message to a download's job (or does its work here).
    void deliver(std::uint32_t transfer_id, const std::shared_ptr<detail::Download>& download,
                 std::uint16_t command, ByteSpan payload, bool discard = false);

    BlockingSpawner spawner_;
    TransferOptions options_;
    std::shared_ptr<detail::OutputQueue> output_;
    std::deque<Bytes> outgoing_;
    std::vector<TransferStatus> rows_;
    // Downloads, whose file work runs on the blocking pool (on the caller
    // without a spawner).
    std::map<std::uint32_t, std::shared_ptr<detail::Download>> receivers_;
    std::shared_ptr<std::atomic<std::uint64_t>> backlog_;
    // Entries of given-up downloads still to be removed.
    std::shared_ptr<detail::CleanUpBacklog> cleanup_;
    std::map<std::uint32_t, std::unique_ptr<Link>> links_;
    std::uint32_t next_id_ = 0;
    bool rows_changed_ = false;
};

}  // namespace vnc_engine::transfer
