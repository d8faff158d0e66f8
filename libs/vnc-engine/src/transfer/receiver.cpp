// Downloads: everything the host sends is rebuilt inside a hidden folder of
// the destination, through descriptors (openat, O_NOFOLLOW, exclusive
// creation), so that no host-supplied name can reach outside it or write
// through a link planted there. The finished item is moved into place with a
// rename that never replaces anything.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "logging/log.hpp"
#include "transfer/internal.hpp"

namespace vnc_engine::transfer::detail {

namespace fc = rfb_protocol::filecopy;
using runtime::Err;

namespace {

// Rebuilds one download from the host's messages, working through a queue of its own.
// Download::push() queues a message and charges it to the connection's backlog, run() takes
// messages one by one, and handle() passes them to Receiver::receive(). Receiver::start() must
// come first, as it opens the destination; SessionInfo then makes the hidden folder, items and
// data fill it, and SessionEnd renames the result into place. A failure, cancel or discard ends in
// Receiver::discard(), which removes the hidden folder. The Receiver has no lock and relies on the
// running flag to keep a second job away.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

Failure protocol(const char* reason) {
    return Failure(reason, kCodeProtocol);
}

// Sets the host's modification time and the permissions on a finished file.
void finish_file(int fd, std::uint64_t modification_time, std::uint16_t mode) {
    // A time at or before the epoch offset, 0 included, is not applied and the file keeps the time
    // of its last write. The results of both system calls are dropped: a file whose time or mode
    // cannot be set still counts as received.
    if (modification_time > static_cast<std::uint64_t>(fc::kFileTimeEpochOffset)) {
        struct timespec times[2]{};
        // UTIME_OMIT leaves the access time as it is, so only the modification time is changed.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<std::time_t>(fc::unix_from_file_time(modification_time));
        times[1].tv_nsec = 0;
        (void)::futimens(fd, times);
    }
    (void)::fchmod(fd, received_mode(mode, process_umask()));
}

// write() may take less than it was given: if it takes 4 of 10 bytes, the next round offers the
// remaining 6. An interrupted call is repeated, and a size of 0 succeeds without a call.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::error_code& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Looks at the entry itself, so a link whose target does not exist still counts as present. Any
// error from fstatat, not just a free name, reads as absent.
bool exists_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// The open file is always in the current folder: its path for messages is
// built from there when one is needed, never for every item.
struct Receiver::OpenFile {
    int fd = -1;
    fc::FileCopyItem item;
    // Bytes the host still owes for this file. data() counts it down, and the file is finished and
    // closed when it reaches 0.
    std::uint64_t expected = 0;
};

// A given-up download's removal: each entry gone comes off the process's
// list and off the connection's backlog of entries to remove, which counted
// them all when the removal began.
class Receiver::CleanUp final : public RemovalProgress {
  public:
    // Without a tracked folder or a shared backlog nothing is counted, so counted_ stays 0 and the
    // other methods leave the backlog alone.
    explicit CleanUp(Receiver& receiver) : receiver_(receiver) {
        if (!receiver.tracked_ || !receiver.cleanup_) return;
        counted_ = receiver.tracked_->entries.load(std::memory_order_acquire);
        receiver.cleanup_->add(counted_);
    }
    // Gives back what an interrupted removal did not reach: with 100 entries counted and 60
    // removed, the last 40 come off here. Otherwise downloads waiting for room would wait on
    // entries nobody is removing.
    ~CleanUp() override {
        if (counted_ != 0) receiver_.cleanup_->remove(counted_);
    }
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;

    // Runs for each entry removed. Its result says whether to carry on, and turns false once the
    // folder has been marked abandoned.
    bool removed() noexcept override {
        if (counted_ != 0) {
            --counted_;
            receiver_.cleanup_->remove(1);
        }
        HiddenFolder* folder = receiver_.tracked_.get();
        if (!folder) return true;
        std::uint64_t left = folder->entries.load(std::memory_order_relaxed);
        // A decrement that stops at 0; a plain subtraction on 0 would wrap to a huge count. A
        // failed exchange reloads left, so the test is made again on the fresh value.
        while (left != 0 &&
               !folder->entries.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
        }
        return !folder->abandoned.load(std::memory_order_acquire);
    }

  private:
    Receiver& receiver_;
    std::uint64_t counted_ = 0;
};

// name_ is built from the member remote_path_, because the argument has been moved from by then,
// so remote_path_ must stay declared before it. A progress step of 0 becomes 1; otherwise every
// message, even one that brought no bytes, would count as progress.
Receiver::Receiver(std::filesystem::path destination, std::string remote_path, std::uint32_t id,
                   bool refuse_existing, std::uint64_t progress_step, std::uint64_t max_entries)
    : destination_(std::move(destination)),
      remote_path_(std::move(remote_path)),
      name_(last_component(remote_path_)),
      id_(id),
      refuse_existing_(refuse_existing),
      progress_step_(progress_step == 0 ? 1 : progress_step),
      max_entries_(max_entries) {}

// given_up is a borrowed pointer that new_item() reads while waiting for room, so the flag must
// outlive the receiver's work.
void Receiver::share_clean_up(std::shared_ptr<CleanUpBacklog> backlog,
                              const std::atomic<bool>* given_up) {
    cleanup_ = std::move(backlog);
    given_up_ = given_up;
}

// Called after every successful creation and never for a skipped link. entries_ only grows and is
// held to the limit, while the tracked count is what a later removal counts down.
void Receiver::made_entry() noexcept {
    ++entries_;
    if (tracked_) tracked_->entries.fetch_add(1, std::memory_order_acq_rel);
}

// discard() can be repeated: after a finished or already discarded download it finds no hidden
// folder and closes at most the destination.
Receiver::~Receiver() {
    discard();
}

TransferStatus Receiver::row(TransferState state) const {
    return TransferStatus{
        name_, std::move(state), total_bytes_, received_bytes_, id_, TransferDirection::FromServer};
}

runtime::Result<Bytes, Failure> Receiver::start() {
    VC_TRY(check_name(name_));
    // The folder is opened once and later work is relative to this descriptor, so renaming the
    // destination or swapping its path during the download does not redirect it. If the request
    // below cannot be built, the descriptor is closed by discard().
    destination_fd_ = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination_fd_ < 0) {
        return Err{Failure("the destination is not a folder", kCodeFileSystem)
                       .at(destination_)
                       .because(last_error())};
    }
    auto request = fc::encode_apple_file_copy_start_file_send(id_, remote_path_);
    if (!request) {
        return Err{protocol("the remote path is too long").because(request.error())};
    }
    return std::move(request).value();
}

// Handles one message and says whether the download is over, which row to report and whether the
// host must be told. A failure found here is over and told; the host's own cancel is over but not
// told; most data messages return an empty result.
Received Receiver::receive(std::uint16_t command, ByteSpan payload) {
    // Every failure of a message comes through here: it is logged, the hidden folder is removed,
    // and then the final row is made. The byte counts survive discard(), so the row shows how far
    // the download got.
    auto fail = [&](const Failure& failure) {
        failure.log(id_, TransferDirection::FromServer, remote_path_);
        discard();
        return Received{true, row(TransferState::failed(failure.code)), true};
    };
    runtime::Result<void, Failure> outcome;
    bool report = false;
    switch (command) {
        case fc::kCancel:
            // The host gave up; it needs no answer.
            discard();
            return Received{true, row(TransferState::cancelled()), false};
        case fc::kSessionEnd: {
            auto ended = session_end();
            if (!ended) return fail(ended.error());
            return Received{true, row(std::move(ended).value()), false};
        }
        case fc::kSessionInfo:
            outcome = session_info(payload);
            report = true;
            break;
        case fc::kNewItem:
            outcome = new_item(payload);
            break;
        case fc::kFileData: {
            auto chunk = fc::parse_apple_file_copy_file_data(payload);
            if (!chunk) return fail(protocol("malformed file data").because(chunk.error()));
            outcome = data(*chunk);
            break;
        }
        case fc::kCompressedFileData: {
            ++compressed_chunks_;
            auto chunk = fc::parse_apple_file_copy_compressed_file_data(payload);
            if (!chunk) {
                logging::warn(kTarget, "a compressed file chunk is malformed",
                              logging::field("session_id", id_),
                              logging::field("chunk", compressed_chunks_),
                              logging::field("payload_bytes", payload.size()));
                return fail(protocol("malformed compressed file data").because(chunk.error()));
            }
            // data() is given the inflated bytes, so the file's declared size and the progress
            // both count uncompressed bytes.
            auto inflated = inflater_.inflate(chunk->compressed, chunk->uncompressed_length);
            if (!inflated) {
                logging::warn(kTarget, "a compressed file chunk does not inflate",
                              logging::field("session_id", id_),
                              logging::field("chunk", compressed_chunks_),
                              logging::field("kind", chunk->field),
                              logging::field("compressed_bytes", chunk->compressed.size()),
                              logging::field("uncompressed_bytes", chunk->uncompressed_length));
                return fail(protocol("compressed file data that does not inflate")
                                .because(inflated.error()));
            }
            outcome = data(*inflated);
            break;
        }
        case fc::kEndStatus:
        case fc::kEndStatusOther:
            return fail(protocol("a transmitter's message in a receive"));
        default:
            return fail(protocol("unknown file-copy command"));
    }
    if (!outcome) return fail(outcome.error());
    // SessionInfo is reported at once so that the total shows; after that a row goes out once per
    // step. With a step of 1000 and a last report at 3000, 3999 is silent and 4000 reports. The
    // first comparison keeps the unsigned subtraction from wrapping.
    if (report ||
        (received_bytes_ >= last_reported_ && received_bytes_ - last_reported_ >= progress_step_)) {
        last_reported_ = received_bytes_;
        return Received{false, row(TransferState::in_progress()), false};
    }
    return {};
}

// The folder new items go into: the hidden folder itself at level 0, where folder_fd_ is -1.
int Receiver::current_fd() const noexcept {
    return folder_fd_ >= 0 ? folder_fd_ : hidden_fd_;
}

// Needs hidden_name_ to be set, as it is dereferenced unchecked; callers have passed the
// SessionInfo check or hold an open file.
std::filesystem::path Receiver::current_path() const {
    auto path = destination_ / *hidden_name_;
    if (!folder_path_.empty()) path /= folder_path_;
    return path;
}

// Climbs to a level that must be below depth_. folder_ends_ holds the length of folder_path_ at
// each level: for "a/bc/d" it is 1, 4, 6, so going from level 3 to 1 cuts the path to "a" and
// opens "../..".
runtime::Result<void, Failure> Receiver::leave_folders(std::uint16_t depth) {
    const std::size_t up = depth_ - depth;
    folder_path_.resize(depth == 0 ? 0 : folder_ends_[depth - 1]);
    folder_ends_.resize(depth);
    depth_ = depth;
    if (depth == 0) {
        if (folder_fd_ >= 0) ::close(folder_fd_);
        folder_fd_ = -1;
        return {};
    }
    // Up through the folders this download made itself, in one call.
    std::string parents;
    parents.reserve(3 * up);
    for (std::size_t i = 0; i < up; ++i) parents += i == 0 ? ".." : "/..";
    const int fd = ::openat(folder_fd_, parents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The error is saved before close(), which may overwrite errno.
    const std::error_code error = fd < 0 ? last_error() : std::error_code{};
    ::close(folder_fd_);
    // On failure this is -1 while depth_ has already changed, so the receiver cannot go on; the
    // error makes receive() discard the download.
    folder_fd_ = fd;
    if (fd < 0) {
        return Err{
            Failure("returning to a folder", kCodeFileSystem).at(current_path()).because(error)};
    }
    return {};
}

bool Receiver::link_stays_inside(std::string_view target) const {
    // Levels count from the hidden folder (0); the received item is level
    // 1, and the link sits in the current folder, at level depth_. Only
    // leading ".." are taken: one after a name could climb out of wherever
    // a received link of that name points.
    if (target.empty() || target.front() == '/') return false;
    std::size_t level = depth_;
    // At level 0 the link would be the received item itself, with no received folder around it, so
    // every target is refused.
    if (level < 1) return false;
    bool named = false;
    for (std::size_t from = 0; from <= target.size();) {
        std::size_t to = target.find('/', from);
        if (to == std::string_view::npos) to = target.size();
        const std::string_view part = target.substr(from, to - from);
        from = to + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            named = true;
            continue;
        }
        // From level 2, "../b" drops to level 1 and is taken; from level 1 it drops to 0 and is
        // refused. "b/../c" is refused at any level because a name came first. Returning as soon
        // as the level reaches 0 also keeps the unsigned count from wrapping.
        if (named || --level < 1) return false;
    }
    return true;
}

runtime::Result<void, Failure> Receiver::check_room(std::uint64_t bytes) const {
    struct statvfs fs {};
    if (::fstatvfs(destination_fd_, &fs) != 0) return {};  // nothing to compare with
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    // The first test guards the second: with 100 bytes free and 120 wanted, free - bytes would
    // wrap to a huge number and pass. The margin must remain free even after the whole amount is
    // written.
    if (bytes > free || free - bytes < kFreeSpaceMargin) {
        return Err{Failure("not enough free space at the destination", kCodeFileSystem)
                       .at(destination_)
                       .because(fmt::format("{} bytes declared with {} bytes free", bytes, free))};
    }
    return {};
}

runtime::Result<void, Failure> Receiver::session_info(ByteSpan payload) {
    if (hidden_name_) return Err{protocol("a second SessionInfo")};
    auto totals = fc::parse_apple_file_copy_session_info(payload);
    if (!totals) return Err{protocol("malformed SessionInfo").because(totals.error())};
    log_totals(id_, TransferDirection::FromServer, *totals);
    // What the host declares is all it may send (every file is held to
    // it): a download that would fill the disk fails before anything is
    // written, compressed or not.
    VC_TRY(check_room(totals->total_bytes));
    std::string hidden = fmt::format(".vellicast-transfer-{}-{}", ::getpid(), id_);
    // mkdirat fails if the name is already taken, even by a link, so an existing folder is never
    // adopted. hidden_name_ is set after it succeeds, which keeps discard() from removing
    // something this download did not make.
    if (::mkdirat(destination_fd_, hidden.c_str(), 0777) != 0) {
        return Err{Failure("creating the container folder", kCodeFileSystem)
                       .at(destination_ / hidden)
                       .because(last_error())};
    }
    hidden_name_ = hidden;  // ours now: removed on every ending
    tracked_ = track_hidden_folder(destination_ / hidden);
    hidden_fd_ =
        ::openat(destination_fd_, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (hidden_fd_ < 0) {
        return Err{Failure("creating the container folder", kCodeFileSystem)
                       .at(destination_ / hidden)
                       .because(last_error())};
    }
    total_bytes_ = totals->total_bytes;
    return {};
}

runtime::Result<void, Failure> Receiver::new_item(ByteSpan payload) {
    if (!hidden_name_) return Err{protocol("an item before SessionInfo")};
    // data() closes a file on its last byte, so one still open here owes bytes and the new item is
    // an error.
    if (open_) {
        if (open_->expected > 0) {
            return Err{protocol("an item while a file is short")
                           .at(current_path() / open_->item.name)
                           .because(fmt::format("{} bytes still owed", open_->expected))};
        }
        close_file();
    }
    auto parsed = fc::parse_apple_file_copy_new_item(payload);
    if (!parsed) return Err{protocol("malformed NewItem").because(parsed.error())};
    fc::FileCopyItem item = std::move(parsed).value();
    // The name goes straight to mkdirat, openat and symlinkat, where a slash or ".." would lead
    // out of the folder, so this check must stay ahead of them.
    VC_TRY(check_name(item.name));
    if (item.depth >= kMaxDepth) {
        return Err{protocol("a folder tree deeper than the download allows")
                       .because(fmt::format("level {} where at most {} levels are taken",
                                            item.depth, kMaxDepth))};
    }
    // item.depth is the level of the folder the item belongs in. With depth_ at 3, an item at 1
    // first leaves two folders, one at 3 goes into the current folder, and one at 4 fails below
    // because its parent was never sent.
    if (item.depth < depth_) VC_TRY(leave_folders(item.depth));
    // Built only for a message: a path per item would cost its whole depth.
    auto path = [&] { return current_path() / item.name; };
    if (item.depth > depth_) {
        return Err{
            protocol("an item deeper than its folder")
                .at(path())
                .because(fmt::format("level {} where the folder is at {}", item.depth, depth_))};
    }
    // Every entry counts against the limit, so that what a download that
    // fails leaves to remove stays bounded whatever the host sends.
    auto room = [&]() -> runtime::Result<void, Failure> {
        // With a limit of 5, the sixth entry fails. The check comes before creation, so the limit
        // is never passed on disk.
        if (entries_ >= max_entries_) {
            return Err{protocol("more entries than the download allows")
                           .at(path())
                           .because(fmt::format("entry {} where at most {} are taken", entries_ + 1,
                                                max_entries_))};
        }
        // Given-up downloads' entries far from removed hold this one back.
        if (cleanup_ && given_up_) cleanup_->wait_for_room(*given_up_);
        return {};
    };
    // Taken after leave_folders(), which replaces folder_fd_.
    const int parent = current_fd();
    switch (item.kind) {
        case fc::ItemKind::Folder: {
            VC_TRY(room());
            if (::mkdirat(parent, item.name.c_str(), 0777) != 0) {
                return Err{
                    Failure("creating a folder", kCodeFileSystem).at(path()).because(last_error())};
            }
            // Counted before the open, so a folder that was made but cannot be opened is still in
            // the count its removal works from.
            made_entry();
            const int fd = ::openat(parent, item.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return Err{
                    Failure("creating a folder", kCodeFileSystem).at(path()).because(last_error())};
            }
            // One folder descriptor is held however deep the tree goes; leave_folders() finds the
            // way back through "..".
            if (folder_fd_ >= 0) ::close(folder_fd_);
            folder_fd_ = fd;
            if (!folder_path_.empty()) folder_path_ += '/';
            folder_path_ += item.name;
            folder_ends_.push_back(folder_path_.size());
            ++depth_;
            return {};
        }
        case fc::ItemKind::SymbolicLink: {
            if (!item.link_target) return Err{protocol("a symlink without a target").at(path())};
            // A target with a NUL would be cut short by the system call.
            if (item.link_target->empty() || item.link_target->find('\0') != std::string::npos) {
                return Err{protocol("a symlink without a target").at(path())};
            }
            // A link out of the received items (to a system file, to the
            // user's home) would land in the user's folder as part of a
            // finished download: only links into them are made.
            if (!link_stays_inside(*item.link_target)) {
                logging::warn(
                    kTarget, "a received symbolic link points outside the received items; skipped",
                    logging::field("session_id", id_), logging::field("name", preview(item.name)),
                    logging::field("target", preview(*item.link_target)));
                // Skipping is a success: the download goes on, and the link uses up no entry.
                return {};
            }
            // The link is only created, never followed: later items cannot
            // be written through it (every open refuses links).
            VC_TRY(room());
            if (::symlinkat(item.link_target->c_str(), parent, item.name.c_str()) != 0) {
                return Err{Failure("creating a symlink", kCodeFileSystem)};
            }
            made_entry();
            return {};
        }
        case fc::ItemKind::File:
            break;
    }
    const std::uint64_t left = received_bytes_ > total_bytes_ ? 0 : total_bytes_ - received_bytes_;
    // With a total of 100 and 70 received, a file of 40 fails because 30 are left. Files come one
    // after another and each must be complete before the next, so the declared sizes together
    // cannot pass the total.
    if (item.size > left) {
        return Err{protocol("a file past the declared total")
                       .at(path())
                       .because(fmt::format("{} bytes with {} left of the declared total",
                                            item.size, left))};
    }
    // The disk may have filled since the totals were checked.
    if (item.size > 0) VC_TRY(check_room(item.size));
    VC_TRY(room());
    // O_EXCL makes a repeated name fail instead of reopening the earlier file, and a link of that
    // name is refused as well.
    const int fd = ::openat(parent, item.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Err{Failure("creating a file", kCodeFileSystem).at(path()).because(last_error())};
    }
    made_entry();
    open_ = std::make_unique<OpenFile>();
    open_->fd = fd;
    open_->expected = item.size;
    // Moved last, since path() reads item.name and must not be called after this.
    open_->item = std::move(item);
    // An empty file is owed no data, so it is finished now instead of waiting for a chunk.
    if (open_->expected == 0) {
        finish_file(fd, open_->item.modification_time, open_->item.permissions);
        close_file();
    }
    return {};
}

runtime::Result<void, Failure> Receiver::data(ByteSpan bytes) {
    if (!open_) return Err{protocol("file data with no file open")};
    // Checked before writing, so no excess byte reaches the disk and the subtraction from expected
    // below cannot wrap.
    if (bytes.size() > open_->expected) {
        return Err{protocol("more data than the item declared")
                       .at(current_path() / open_->item.name)
                       .because(fmt::format("{} bytes with {} left of the file", bytes.size(),
                                            open_->expected))};
    }
    std::error_code error;
    if (!write_all(open_->fd, bytes.data(), bytes.size(), error)) {
        return Err{Failure("writing a chunk", kCodeFileSystem)
                       .at(current_path() / open_->item.name)
                       .because(error)};
    }
    const std::uint64_t n = bytes.size();
    received_bytes_ = received_bytes_ > UINT64_MAX - n ? UINT64_MAX : received_bytes_ + n;
    open_->expected -= n;
    if (open_->expected == 0) {
        // Done after the last write, because another write would set the modification time to now.
        finish_file(open_->fd, open_->item.modification_time, open_->item.permissions);
        close_file();
    }
    return {};
}

runtime::Result<TransferState, Failure> Receiver::session_end() {
    if (!hidden_name_) return Err{protocol("SessionEnd before SessionInfo")};
    if (open_) {
        if (open_->expected > 0) {
            return Err{protocol("SessionEnd while a file is short")
                           .at(current_path() / open_->item.name)
                           .because(fmt::format("{} bytes still owed", open_->expected))};
        }
        close_file();
    }
    close_folders();
    const std::filesystem::path source = destination_ / *hidden_name_ / name_;
    // What is moved is the item with the requested name at level 0; anything else the host sent
    // there is removed with the hidden folder.
    if (!exists_at(hidden_fd_, name_)) {
        return Err{
            Failure("the server sent no item of the requested name", kCodeUnreadable).at(source)};
    }
    // The first free name wins; a name taken meanwhile by someone else
    // moves on to the next candidate instead of being replaced.
    std::string target = name_;
    // The first try uses the plain name, and each one taken moves on to the next candidate. Trying
    // the rename itself, instead of looking for a free name first, leaves no moment in which
    // someone else could take the name unnoticed. With refuse_existing_ the first clash is the
    // end.
    for (std::uint64_t n = 1;; ++n) {
        if (::renameat2(hidden_fd_, name_.c_str(), destination_fd_, target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            break;
        }
        // Kept in a local because building the failure may change errno.
        const int error = errno;
        if (error == EEXIST && refuse_existing_) {
            return Err{Failure("the destination already holds this item", kCodeFileSystem)
                           .at(destination_ / target)};
        }
        if (error != EEXIST || n == UINT64_MAX) {
            return Err{Failure("moving the item into place", kCodeFileSystem)
                           .at(destination_ / target)
                           .because(std::error_code(error, std::generic_category()))};
        }
        target = candidate_name(name_, n);
    }
    ::close(hidden_fd_);
    hidden_fd_ = -1;
    remove_tree_at(destination_fd_, hidden_name_->c_str());
    // Cleared so that the discard() in the destructor neither calls the removal hook nor tries to
    // remove the folder again.
    hidden_name_.reset();
    if (tracked_) settle_hidden_folder(std::exchange(tracked_, nullptr), false);
    std::optional<std::string> final_name;
    // Set only when the item landed under another name than the one requested.
    if (target != name_) final_name = target;
    return TransferState::done(std::move(final_name), destination_ / target);
}

void Receiver::close_file() noexcept {
    if (open_) {
        if (open_->fd >= 0) ::close(open_->fd);
        open_.reset();
    }
}

void Receiver::close_folders() noexcept {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
    depth_ = 0;
    folder_path_.clear();
    folder_ends_.clear();
}

// Gives up whatever exists at this point and may be called at any stage. Files and folders are
// closed first and the destination last, because the removal works through its descriptor.
void Receiver::discard() noexcept {
    if (hidden_name_ && before_removal_) before_removal_();
    close_file();
    close_folders();
    if (hidden_fd_ >= 0) {
        ::close(hidden_fd_);
        hidden_fd_ = -1;
    }
    if (hidden_name_ && destination_fd_ >= 0) {
        {
            // The inner scope ends this object before tracked_ is handed over, so any uncounted
            // rest is off the backlog before the folder is settled.
            CleanUp progress(*this);
            remove_tree_at(destination_fd_, hidden_name_->c_str(), &progress);
        }
        if (tracked_) {
            // A removal stopped early, or one the system refused, leaves it.
            struct stat st {};
            const bool left =
                ::fstatat(destination_fd_, hidden_name_->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            settle_hidden_folder(std::exchange(tracked_, nullptr), left);
        }
    }
    hidden_name_.reset();
    if (destination_fd_ >= 0) {
        ::close(destination_fd_);
        destination_fd_ = -1;
    }
}

// The fixed part makes messages without a payload count too, so a flood of empty ones still fills
// the backlog. What push() adds must be what run() later takes off.
std::uint64_t Download::charge(const Message& message) {
    return message.payload.size() + kDownloadMessageCharge;
}

// Queues a message and returns true if the caller must start a job. A discard first throws away
// what is queued, as that work would be deleted anyway, and is then queued itself so that the
// removal happens in the job.
bool Download::push(Message message) {
    if (message.discard) {
        // Its job may wait for other downloads' removal: it waits no more.
        given_up.store(true, std::memory_order_release);
        if (cleanup) cleanup->wake();
    }
    std::uint64_t dropped = 0;
    std::uint64_t queued = 0;  // the backlog with this message, before the drop
    bool start = false;
    {
        std::lock_guard lock(mutex);
        if (ended) return false;  // nothing more to do for it
        if (message.discard) {
            for (const auto& m : queue) dropped += charge(m);
            queue.clear();
        }
        const std::uint64_t added = charge(message);
        // The new charge goes on before the dropped one comes off, and queued keeps the value
        // between. If the low mark were 100, queued 130 and dropped 50, the backlog falls to 80
        // and this call wakes the session.
        queued = backlog->fetch_add(added, std::memory_order_acq_rel) + added;
        if (dropped != 0) backlog->fetch_sub(dropped, std::memory_order_acq_rel);
        queue.push_back(std::move(message));
        // running changes under the lock, so of several pushes only the one that finds it false
        // starts a job.
        start = !std::exchange(running, true);
    }
    // Dropped work may let the session read from the host again.
    if (dropped != 0 && queued > kDownloadBacklogLow && queued - dropped <= kDownloadBacklogLow)
        output->wake();
    return start;
}

void Download::end_queue() {
    std::uint64_t dropped = 0;
    std::uint64_t before = 0;
    {
        std::lock_guard lock(mutex);
        // From here push() refuses messages, so nothing can be charged after the queue's charges
        // are given back. A message run() has already taken out is not in the queue, and run()
        // gives back its charge.
        ended = true;
        for (const auto& m : queue) dropped += charge(m);
        queue.clear();
        if (dropped != 0) before = backlog->fetch_sub(dropped, std::memory_order_acq_rel);
    }
    if (dropped != 0 && before > kDownloadBacklogLow && before - dropped <= kDownloadBacklogLow)
        output->wake();
}

std::optional<Received> Download::handle(Message message) {
    // Messages behind the final one are ignored, though run() still takes them out and gives back
    // their charges.
    if (finished) return std::nullopt;
    if (message.discard) {
        receiver->discard();
        finished = true;
        return std::nullopt;
    }
    Received received = receiver->receive(message.command, message.payload);
    if (received.finished) finished = true;
    return received;
}

void Download::run() {
    for (;;) {
        Message message;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                // Cleared under the same lock that found the queue empty: a message pushed before
                // is seen by this loop, and one pushed after finds running false and starts a new
                // job.
                running = false;
                return;
            }
            message = std::move(queue.front());
            queue.pop_front();
        }
        // Measured before the message is moved into handle(), which would leave its payload empty
        // and the charge too small.
        const std::uint64_t size = charge(message);
        auto received = handle(std::move(message));
        // Given back after the work, so the message being handled still counts towards the
        // backlog.
        const std::uint64_t before = backlog->fetch_sub(size, std::memory_order_acq_rel);
        if (received) {
            // The cancel for the host is queued ahead of the final row, so next_chunk() returns it
            // before it applies the row that ends the transfer.
            if (received->finished && received->tell_host)
                output->send(TaskOutput{fc::encode_apple_file_copy_cancel(receiver->id())});
            if (received->status) output->send(TaskOutput{std::move(*received->status)});
        }
        // The session stopped reading from the host while the queue was full.
        if (before > kDownloadBacklogLow && before - size <= kDownloadBacklogLow) output->wake();
    }
}

}  // namespace vnc_engine::transfer::detail
