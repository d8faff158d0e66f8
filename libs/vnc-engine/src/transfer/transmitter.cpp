// Uploads: one blocking thread per dropped item walks it (never following a
// symbolic link), turns it into file-copy messages and hands them one at a
// time to the session task, then waits for the host's end status.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/log.hpp"
#include "transfer/internal.hpp"

namespace vnc_engine::transfer::detail {

namespace fc = rfb_protocol::filecopy;
using runtime::Err;

namespace {

// Upper bound for one read and so for the data of one file message; the shared read buffer is
// sized to it.
constexpr std::size_t kReadSize = 64 * 1024;

// Has to run before another call can overwrite errno, which is why callers take it straight after
// the failing system call.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Compares against the room left above b, so the test itself cannot wrap. With a = UINT64_MAX - 1
// and b = 3, a exceeds UINT64_MAX - 3 and the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Filled by accumulate before anything is sent, since the session info message carries these sums
// ahead of the items. files and second_files rise together and stay equal here.
struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t second_files = 0;
    std::uint64_t folders = 0;
};

// Metadata of one path as seen by inspect. Size stays 0 for folders and links, and a time stays 0
// when the filesystem does not supply it.
struct Inspected {
    fc::ItemKind kind = fc::ItemKind::File;
    std::uint64_t size = 0;
    std::uint16_t mode = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t modification_time = 0;
};

// Unix seconds to wire seconds; before 1970 (or unknown) is 0.
std::uint64_t wire_time(std::int64_t unix_seconds) {
    if (unix_seconds < 0) return 0;
    return fc::file_time_from_unix(unix_seconds);
}

// Describes the path itself rather than what a link points to. Sockets, devices and pipes are
// refused with a failure, so one of them anywhere in a dropped folder ends the whole upload.
runtime::Result<Inspected, Failure> inspect(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &stx) != 0) {
        return Err{
            Failure("a local item cannot be read", kCodeUnreadable).at(path).because(last_error())};
    }
    Inspected out;
    const mode_t type = stx.stx_mode & S_IFMT;
    if (S_ISLNK(type)) {
        out.kind = fc::ItemKind::SymbolicLink;
    } else if (S_ISREG(type)) {
        out.kind = fc::ItemKind::File;
        out.size = stx.stx_size;
    } else if (S_ISDIR(type)) {
        out.kind = fc::ItemKind::Folder;
    } else {
        return Err{
            Failure("a local item is neither file, folder nor symlink", kCodeUnreadable).at(path)};
    }
    // Drops the file type bits and keeps permissions plus setuid, setgid and sticky: 0100644
    // becomes 0644.
    out.mode = static_cast<std::uint16_t>(stx.stx_mode & 07777);
    // The kernel sets a mask bit only for fields it filled in, and not every filesystem records a
    // birth time. Without the bit the value stays 0.
    if (stx.stx_mask & STATX_BTIME) out.creation_time = wire_time(stx.stx_btime.tv_sec);
    if (stx.stx_mask & STATX_MTIME) out.modification_time = wire_time(stx.stx_mtime.tv_sec);
    return out;
}

// Returns the direct children as full paths in a fixed order, so the counting pass and the sending
// pass walk an unchanged tree alike.
runtime::Result<std::vector<std::filesystem::path>, Failure> sorted_entries(
    const std::filesystem::path& folder) {
    // O_NOFOLLOW makes the open fail if the folder was replaced by a symbolic link after inspect
    // looked at it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        const auto error = last_error();
        // fdopendir takes over the descriptor only on success, when closedir releases it; after a
        // failure it is still ours to close. The error was saved first because close may change
        // errno.
        if (fd >= 0) ::close(fd);
        return Err{Failure("reading a folder", kCodeUnreadable).at(folder).because(error)};
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view n(entry->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    // Children of one folder differ only in their last component, so
    // comparing names bytewise sorts the paths component by component.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(folder / n);
    return out;
}

// Walks the tree depth first and adds to the caller's totals. A folder holding a 3-byte file, a
// 5-byte file and a link gives bytes 8, files 2, folders 1; links count nowhere. On failure the
// totals are left partly filled.
runtime::Result<void, Failure> accumulate(const std::filesystem::path& path, Totals& totals) {
    VC_TRY_ASSIGN(const Inspected info, inspect(path));
    switch (info.kind) {
        case fc::ItemKind::File:
            totals.bytes = saturating_add(totals.bytes, info.size);
            ++totals.files;
            ++totals.second_files;
            return {};
        case fc::ItemKind::Folder: {
            ++totals.folders;
            VC_TRY_ASSIGN(const auto children, sorted_entries(path));
            for (const auto& child : children) VC_TRY(accumulate(child, totals));
            return {};
        }
        case fc::ItemKind::SymbolicLink:
            return {};
    }
    return {};
}

// Reads exactly `size` bytes, or says why not.
bool read_exact(int fd, std::uint8_t* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            error = last_error().message();
            return false;
        }
        if (n == 0) {
            error = "the file ended early";
            return false;
        }
        // read may return fewer bytes than asked, so the loop moves on and asks for the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// State of one upload, used by run on a single thread. job_ must stay declared before name_,
// because members are initialised in declaration order and name_ is derived from job_.local.
class Upload {
  public:
    explicit Upload(UploadJob job)
        : job_(std::move(job)), name_(utf8_lossy(last_component(job_.local.native()))) {}

    void run();

  private:
    // Stopped means a cancel or a closed output, not an error, so run ends as cancelled without
    // logging a failure.
    enum class Outcome : std::uint8_t { Completed, Stopped };

    bool emit(TaskOutput output) { return job_.output->send(std::move(output)); }
    // The total reads 0 in the starting status because the counting pass has not run yet.
    bool emit_status(TransferState state) {
        return emit(TaskOutput{TransferStatus{name_, std::move(state), totals_.bytes, bytes_done_,
                                              job_.id, TransferDirection::ToServer}});
    }
    bool cancelled() const { return job_.cancel->load(std::memory_order_acquire); }
    bool send_step(Bytes message, std::uint64_t done);
    runtime::Result<Outcome, Failure> transmit(const std::filesystem::path& path,
                                               std::uint16_t depth);
    TransferState wait_for_end_status();

    UploadJob job_;
    std::string name_;
    Totals totals_;
    std::uint64_t bytes_done_ = 0;
    // Value of bytes_done_ at the last progress status sent by send_step.
    std::uint64_t last_reported_ = 0;
    // Tells run that the host ended the transfer itself, so no cancel message is sent back.
    bool cancelled_by_host_ = false;
    // Cleared once the output refuses a message; run then skips the final status.
    bool listening_ = true;
    std::vector<std::uint8_t> buffer_;
};

// Every message of the normal sequence passes through here, so a cancel is noticed between any two
// of them. `done` is the absolute byte count after this message, not an increment. False means
// stop: either a cancel was heard or the output is closed, and listening_ tells which.
bool Upload::send_step(Bytes message, std::uint64_t done) {
    auto heard_cancel = [&] {
        logging::debug(kTarget, "a send's thread heard its cancel",
                       logging::field("session_id", job_.id),
                       logging::field("bytes_done", bytes_done_),
                       logging::field("by_server", cancelled_by_host_));
        return false;
    };
    if (cancelled()) return heard_cancel();
    // Empties the inbound queue without blocking. Only a wake or the host's cancel stops the
    // upload here; any other command is taken off the queue and passed over.
    for (;;) {
        Inbound in;
        if (job_.inbound->try_recv(in) != InboundQueue::Wait::Value) break;
        if (std::holds_alternative<Inbound::Wake>(in.value)) return heard_cancel();
        if (std::get<Inbound::Message>(in.value).command == fc::kCancel) {
            cancelled_by_host_ = true;
            return heard_cancel();
        }
    }
    bytes_done_ = done;
    if (!emit(TaskOutput{std::move(message)})) {
        listening_ = false;
        return false;
    }
    // The first test keeps the unsigned subtraction from wrapping. With 64 KiB chunks and a
    // progress_step of 1 MiB, a status goes out after every 16th chunk.
    if (bytes_done_ >= last_reported_ &&
        bytes_done_ - last_reported_ >= job_.options.progress_step) {
        last_reported_ = bytes_done_;
        if (!emit_status(TransferState::in_progress())) {
            listening_ = false;
            return false;
        }
    }
    return true;
}

// Sends the item's description first, then a folder's children or a file's data, so a parent
// always precedes its contents. The dropped item has depth 0 and its children depth 1. The path is
// inspected afresh, so size and times are those at sending, not at counting.
runtime::Result<Upload::Outcome, Failure> Upload::transmit(const std::filesystem::path& path,
                                                           std::uint16_t depth) {
    VC_TRY_ASSIGN(const Inspected info, inspect(path));
    const std::string name = utf8_lossy(last_component(path.native()));
    if (name.empty()) return Err{Failure("an item without a name", kCodeProtocol).at(path)};
    fc::FileCopyItem item;
    item.kind = info.kind;
    item.name = name;
    item.size = info.kind == fc::ItemKind::File ? info.size : 0;
    item.creation_time = info.creation_time;
    item.modification_time = info.modification_time;
    item.third_time = info.modification_time;
    item.depth = depth;
    item.permissions = info.mode;
    if (info.kind == fc::ItemKind::SymbolicLink) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        if (error) {
            return Err{Failure("reading a symlink", kCodeUnreadable).at(path).because(error)};
        }
        item.link_target = utf8_lossy(target.native());
    }
    auto encoded = fc::encode_apple_file_copy_new_item(job_.id, item);
    if (!encoded) {
        return Err{Failure("an item the wire cannot carry", kCodeProtocol)
                       .at(path)
                       .because(encoded.error())};
    }
    // Descriptions do not count as progress, so the byte count is passed on unchanged.
    if (!send_step(std::move(encoded).value(), bytes_done_)) return Outcome::Stopped;

    if (info.kind == fc::ItemKind::Folder) {
        VC_TRY_ASSIGN(const auto children, sorted_entries(path));
        for (const auto& child : children) {
            VC_TRY_ASSIGN(const Outcome outcome,
                          transmit(child, static_cast<std::uint16_t>(depth + 1)));
            if (outcome == Outcome::Stopped) return Outcome::Stopped;
        }
        return Outcome::Completed;
    }
    // A link is complete with its target in the description, and an empty file has no data
    // messages.
    if (info.kind != fc::ItemKind::File || info.size == 0) return Outcome::Completed;

    // Fails rather than follows if a symbolic link has taken the file's place since inspect.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Err{Failure("opening a file", kCodeUnreadable).at(path).because(last_error())};
    }
    // Closes the descriptor on every way out of the loop below, including failures and a stop.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return Err{Failure("seeking a file", kCodeProtocol).at(path).because(last_error())};
    }
    std::uint64_t left = info.size;
    // The buffer belongs to the object, so later files reuse its memory.
    buffer_.resize(kReadSize);
    while (left > 0) {
        // A file of 150000 bytes goes out as 65536, 65536 and 18928.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadSize));
        std::string error;
        // The description already announced info.size, so a file that has since shrunk is a
        // failure. One that has grown is sent only up to the announced size.
        if (!read_exact(fd, buffer_.data(), n, error)) {
            return Err{Failure("a file changed while sending", kCodeProtocol)
                           .at(path)
                           .because(fmt::format("{}; {} bytes of {} still to read", error, left,
                                                info.size))};
        }
        auto chunk = fc::encode_apple_file_copy_file_data(job_.id, ByteSpan(buffer_.data(), n));
        if (!chunk) {
            return Err{Failure("a chunk the wire cannot carry", kCodeProtocol)
                           .at(path)
                           .because(chunk.error())};
        }
        left -= n;
        if (!send_step(std::move(chunk).value(), saturating_add(bytes_done_, n))) {
            return Outcome::Stopped;
        }
    }
    return Outcome::Completed;
}

// Runs after the session end message and turns the host's answer into the final state. Commands
// other than cancel and end status are ignored.
TransferState Upload::wait_for_end_status() {
    // One deadline covers the whole wait; ignored messages do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + job_.options.end_status_timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TransferState::failed(kCodeProtocol);
        if (cancelled()) {
            emit(TaskOutput{fc::encode_apple_file_copy_cancel(job_.id)});
            return TransferState::cancelled();
        }
        Inbound in;
        // Waits in slices of at most poll_interval so that the cancel flag is looked at again, and
        // never past the deadline.
        const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                        job_.options.poll_interval);
        switch (job_.inbound->recv_for(wait, in)) {
            case InboundQueue::Wait::Timeout:
                continue;
            case InboundQueue::Wait::Closed:
                return TransferState::failed(kCodeProtocol);
            case InboundQueue::Wait::Value:
                break;
        }
        if (std::holds_alternative<Inbound::Wake>(in.value)) {
            emit(TaskOutput{fc::encode_apple_file_copy_cancel(job_.id)});
            return TransferState::cancelled();
        }
        const auto& message = std::get<Inbound::Message>(in.value);
        // The host already knows about its own cancel, so none is sent back, unlike the local
        // cases above.
        if (message.command == fc::kCancel) return TransferState::cancelled();
        if (message.command != fc::kEndStatus) continue;
        auto status = fc::parse_apple_file_copy_end_status(message.payload);
        if (!status) return TransferState::failed(kCodeProtocol);
        // A nonzero status from the host becomes the failure code as it stands; zero means success
        // and its text goes with the done state.
        if (status->status != 0) return TransferState::failed(status->status);
        return TransferState::done(std::move(status->text));
    }
}

// Counts the tree, then sends the start request, session info, items and session end in that
// order, and waits for the host's verdict. The lambda gathers each exit into one final state, so
// it is reported in a single place.
void Upload::run() {
    if (!emit_status(TransferState::starting())) return;
    auto final_state = [&]() -> TransferState {
        // Logs the failure and tells the host to drop the transfer before the failed state is
        // reported.
        auto failed = [&](const Failure& failure) {
            failure.log(job_.id, TransferDirection::ToServer, job_.local.native());
            emit(TaskOutput{fc::encode_apple_file_copy_cancel(job_.id)});
            return TransferState::failed(failure.code);
        };
        auto stopped = [&] {
            if (!cancelled_by_host_) emit(TaskOutput{fc::encode_apple_file_copy_cancel(job_.id)});
            return TransferState::cancelled();
        };
        if (auto counted = accumulate(job_.local, totals_); !counted)
            return failed(counted.error());
        log_totals(
            job_.id, TransferDirection::ToServer,
            fc::SessionTotals{totals_.bytes, totals_.files, totals_.second_files, totals_.folders});
        if (!emit_status(TransferState::in_progress())) {
            listening_ = false;
            return TransferState::cancelled();
        }
        auto request = fc::encode_apple_file_copy_start_file_receive(job_.id, job_.remote_folder);
        if (!request) {
            return failed(
                Failure("the remote folder is too long", kCodeProtocol).because(request.error()));
        }
        if (!send_step(std::move(request).value(), 0)) return stopped();
        auto info = fc::encode_apple_file_copy_session_info(
            job_.id,
            fc::SessionTotals{totals_.bytes, totals_.files, totals_.second_files, totals_.folders});
        if (!send_step(std::move(info), 0)) return stopped();
        auto sent = transmit(job_.local, 0);
        if (!sent) return failed(sent.error());
        if (*sent == Outcome::Stopped) return stopped();
        if (!send_step(fc::encode_apple_file_copy_session_end(job_.id), bytes_done_)) {
            return stopped();
        }
        return wait_for_end_status();
    }();
    if (listening_) emit_status(std::move(final_state));
}

}  // namespace

void transmitter_main(UploadJob job) {
    // Copied out first because the job is moved into Upload. The inner block destroys Upload, and
    // the job it holds, before the receiving side of the queue is closed.
    auto inbound = job.inbound;
    {
        Upload upload(std::move(job));
        upload.run();
    }
    inbound->close_receiver();
}

}  // namespace vnc_engine::transfer::detail
