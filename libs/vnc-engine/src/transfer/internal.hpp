#pragma once
// Pieces shared by the download, upload and manager sources.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rfb_protocol/filecopy.hpp"
#include "runtime/result.hpp"
#include "vnc_engine/transfer.hpp"

namespace vnc_engine::transfer {

inline constexpr std::string_view kTarget = "vnc_engine::transfer";

namespace detail {

// Upload threads -> session task. Senders wait while it is full; once the
// session closed it, every send fails and the threads end quietly.
class OutputQueue {
  public:
    explicit OutputQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Waits for room; false when the session no longer listens.
    bool send(TaskOutput output);
    std::optional<TaskOutput> try_recv();
    void close();
    void set_ready(std::function<void()> hook);
    std::size_t len();
    // Calls the ready hook without queuing anything (downloads caught up).
    void wake();

  private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<TaskOutput> queue_;
    const std::size_t capacity_;
    bool closed_ = false;
    std::shared_ptr<std::function<void()>> ready_;
};

// A host message or a cancel wake-up for one upload.
struct Inbound {
    struct Message {
        std::uint16_t command = 0;
        Bytes payload;
    };
    struct Wake {};
    std::variant<Wake, Message> value;
};

enum class OfferResult : std::uint8_t { Queued, Full, Closed };

// Session task -> one upload thread. The session offers without waiting;
// the thread waits with a time limit.
class InboundQueue {
  public:
    explicit InboundQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    OfferResult offer(Inbound value);
    // The session side is gone: the thread's waits see a closed queue.
    void close_sender();
    // The thread ended: further offers are Closed.
    void close_receiver();

    enum class Wait : std::uint8_t { Value, Timeout, Closed };
    Wait recv_for(std::chrono::steady_clock::duration limit, Inbound& out);
    // Without waiting: Value, Timeout (meaning empty) or Closed.
    Wait try_recv(Inbound& out);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Inbound> queue_;
    const std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// What an upload thread needs.
struct UploadJob {
    std::uint32_t id = 0;
    std::filesystem::path local;
    std::string remote_folder;
    std::shared_ptr<OutputQueue> output;
    std::shared_ptr<InboundQueue> inbound;
    std::shared_ptr<std::atomic<bool>> cancel;
    TransferOptions options;
};

// Runs one upload to its end on the calling (blocking) thread.
void transmitter_main(UploadJob job);

// The result of feeding one message to a download.
struct Received {
    bool finished = false;
    std::optional<TransferStatus> status;  // progress: present when the row changes
    bool tell_host = false;                // finished: send the host a cancel
};

struct HiddenFolder;

// The entries of a connection's given-up downloads that are still to be
// removed. Removing can cost a hundred times what making did (a folder's
// removal frees its block, which a file system mounted with discard trims
// at once), so a download makes no new entry while more than kCleanUpAhead
// of them wait: a host cannot make entries faster than they are removed,
// and the session's picture goes on meanwhile.
class CleanUpBacklog {
  public:
    static constexpr std::uint64_t kCleanUpAhead = 1024;

    void add(std::uint64_t entries);
    void remove(std::uint64_t entries);
    // Waits while more than kCleanUpAhead entries wait, unless `given_up`
    // is or becomes set.
    void wait_for_room(const std::atomic<bool>& given_up);
    // A download was given up (its job may wait here).
    void wake();
    std::uint64_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t pending_ = 0;
};

// One download (lives on the session task).
class Receiver {
  public:
    Receiver(std::filesystem::path destination, std::string remote_path, std::uint32_t id,
             bool refuse_existing, std::uint64_t progress_step,
             std::uint64_t max_entries = kDefaultMaxDownloadEntries);
    ~Receiver();  // discards
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The start-send request, or why the download cannot start.
    runtime::Result<Bytes, Failure> start();
    Received receive(std::uint16_t command, ByteSpan payload);
    // Closes the open file and removes the hidden folder.
    void discard() noexcept;
    // Its removal, when the download is given up, counts against the
    // connection's `backlog` of entries to remove, and it makes no entry
    // while that is far behind, unless `given_up` (it is given up itself).
    void share_clean_up(std::shared_ptr<CleanUpBacklog> backlog, const std::atomic<bool>* given_up);
    // Called when the removal of what it made begins.
    void before_removal(std::function<void()> hook) { before_removal_ = std::move(hook); }

    const std::string& name() const noexcept { return name_; }
    std::uint32_t id() const noexcept { return id_; }
    const std::string& remote_path() const noexcept { return remote_path_; }
    std::uint64_t total_bytes() const noexcept { return total_bytes_; }
    std::uint64_t received_bytes() const noexcept { return received_bytes_; }
    TransferStatus row(TransferState state) const;

    // The deepest folder level a download may hold (the item itself at 0).
    static constexpr std::uint16_t kMaxDepth = 256;
    // Room a download leaves free on the destination's file system.
    static constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;

  private:
    struct OpenFile;
    class CleanUp;
    int current_fd() const noexcept;
    // Counts an entry made in the hidden folder.
    void made_entry() noexcept;
    std::filesystem::path current_path() const;
    // Goes up to the folder at `depth` (below the current one).
    runtime::Result<void, Failure> leave_folders(std::uint16_t depth);
    // Whether a link's target, read from the current folder, stays inside
    // the received item.
    bool link_stays_inside(std::string_view target) const;
    // Fails when `bytes` more would leave the destination's file system
    // with less than the margin free.
    runtime::Result<void, Failure> check_room(std::uint64_t bytes) const;
    runtime::Result<void, Failure> session_info(ByteSpan payload);
    runtime::Result<void, Failure> new_item(ByteSpan payload);
    runtime::Result<void, Failure> data(ByteSpan bytes);
    runtime::Result<TransferState, Failure> session_end();
    void close_file() noexcept;
    void close_folders() noexcept;

    std::filesystem::path destination_;
    std::string remote_path_;
    std::string name_;
    std::uint32_t id_;
    bool refuse_existing_;
    std::uint64_t progress_step_;
    int destination_fd_ = -1;
    std::optional<std::string> hidden_name_;  // inside destination_
    int hidden_fd_ = -1;
    // The current folder below the hidden one (-1: the hidden one itself),
    // its depth, and its path inside the hidden folder with where each
    // level's name ends: one descriptor whatever the depth, and paths
    // grown and cut in place.
    int folder_fd_ = -1;
    std::uint16_t depth_ = 0;
    std::string folder_path_;
    std::vector<std::size_t> folder_ends_;
    std::unique_ptr<OpenFile> open_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t received_bytes_ = 0;
    std::uint64_t last_reported_ = 0;
    std::uint64_t compressed_chunks_ = 0;
    rfb_protocol::filecopy::FileCopyInflater inflater_;
    std::uint64_t max_entries_;
    std::uint64_t entries_ = 0;  // made inside the hidden folder so far
    std::shared_ptr<HiddenFolder> tracked_;
    std::shared_ptr<CleanUpBacklog> cleanup_;
    const std::atomic<bool>* given_up_ = nullptr;
    std::function<void()> before_removal_;
};

// One download between the session task and the blocking pool: the session
// queues the host's messages, a job of the pool does their file work one
// after another (started when the first arrives, ending when none is left),
// so that the session never waits for the disk. Everything the download
// reports goes through the output queue, as an upload's reports do.
struct Download {
    struct Message {
        std::uint16_t command = 0;
        Bytes payload;
        bool discard = false;  // the session gave the download up
    };
    Download(std::unique_ptr<Receiver> receiver, std::shared_ptr<OutputQueue> output,
             std::shared_ptr<std::atomic<std::uint64_t>> backlog,
             std::shared_ptr<CleanUpBacklog> cleanup = nullptr)
        : receiver(std::move(receiver)),
          output(std::move(output)),
          backlog(std::move(backlog)),
          cleanup(std::move(cleanup)) {
        if (this->cleanup) this->receiver->share_clean_up(this->cleanup, &given_up);
        this->receiver->before_removal([this] { end_queue(); });
    }
    // The receiver goes first: its removal still finds the queue.
    ~Download() { receiver.reset(); }
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // Queues a message; true when no job runs for it, and one must start.
    // A discard goes ahead of what is queued, which it drops: the work of
    // a download given up would only be undone.
    bool push(Message message);
    // What a queued message counts against the backlog.
    static std::uint64_t charge(const Message& message);
    // The job's loop: does the queued messages' work, then ends.
    void run();
    // The download's work is over (it failed or was given up): what is
    // queued is dropped, and so is whatever comes later, so that the
    // session reads on from the host while the removal runs.
    void end_queue();
    // The work of one message (the job's, or the caller's with no pool):
    // what the download answers, or nothing once it finished.
    std::optional<Received> handle(Message message);

    std::unique_ptr<Receiver> receiver;
    std::shared_ptr<OutputQueue> output;
    // Payload bytes queued by every download of the connection.
    std::shared_ptr<std::atomic<std::uint64_t>> backlog;
    // Entries of the connection's given-up downloads still to be removed.
    std::shared_ptr<CleanUpBacklog> cleanup;
    // The session gave the download up: its job waits for nothing more.
    std::atomic<bool> given_up{false};
    std::mutex mutex;
    std::deque<Message> queue;
    bool running = false;
    bool ended = false;     // under the mutex: see end_queue
    bool finished = false;  // touched by whoever does the work
};

// Queued download bytes past which the session stops reading from the host
// until the disk has caught up to the lower mark.
inline constexpr std::uint64_t kDownloadBacklogHigh = 8u << 20;
inline constexpr std::uint64_t kDownloadBacklogLow = 4u << 20;
// What each queued message counts besides its payload: making a folder or
// opening a file costs the same however few bytes announced it, so that a
// host's stream of tiny entries cannot queue minutes of disk work.
inline constexpr std::uint64_t kDownloadMessageCharge = 4096;

// ------------------------------------------------------------ shared helpers

// Success, or a Failure "a name from the server that cannot be one path
// component" (code 5) with the cause in its detail.
runtime::Result<void, Failure> check_name(std::string_view name);
// The quoted, escaped preview of a host-supplied text (at most 300 characters).
std::string preview(std::string_view text);
// The last non-empty component of a remote path split at "/".
std::string last_component(std::string_view remote_path);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The n-th alternative of a taken name: "report 2.pdf", ".config 1".
std::string candidate_name(std::string_view name, std::uint64_t n);
// The permission bits a received file gets: owner read and write always,
// owner execute and the group and other bits from the host, minus the umask.
std::uint32_t received_mode(std::uint16_t host_mode, std::uint32_t umask);
// The process's umask (read without changing it).
std::uint32_t process_umask();
// What a removal tells as it goes.
class RemovalProgress {
  public:
    virtual ~RemovalProgress() = default;
    // One more entry is gone; false: stop here, leaving the rest.
    virtual bool removed() noexcept = 0;
};
// Removes `name` inside the folder `parent_fd` and everything below it,
// never following a symbolic link. Errors are ignored. It holds at most two
// descriptors at once however deep the tree, and no stack of its own.
void remove_tree_at(int parent_fd, const char* name, RemovalProgress* progress = nullptr) noexcept;

// A download's hidden folder, from its making until it is gone: the process
// keeps a list of them, so that quitting can wait for their clean-up.
struct HiddenFolder {
    explicit HiddenFolder(std::filesystem::path where) : path(std::move(where)) {}
    const std::filesystem::path path;
    // Entries on disk in it, itself included.
    std::atomic<std::uint64_t> entries{1};
    // A wait for the clean-ups gave up on it: its removal stops.
    std::atomic<bool> abandoned{false};
};
// Puts a folder on the process's list.
std::shared_ptr<HiddenFolder> track_hidden_folder(std::filesystem::path path);
// Takes it off: it is gone (`left` false), or it stays on disk, nothing
// removing it any more (`left` true; it stays listed as left behind).
void settle_hidden_folder(const std::shared_ptr<HiddenFolder>& folder, bool left);
// info "file transfer totals".
void log_totals(std::uint32_t id, TransferDirection direction,
                const rfb_protocol::filecopy::SessionTotals& totals);

}  // namespace detail
}  // namespace vnc_engine::transfer
