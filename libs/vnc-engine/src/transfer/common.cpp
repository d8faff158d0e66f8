// Queues between the session task and the upload threads, name checks and
// the small file-system helpers both directions use.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "logging/log.hpp"
#include "transfer/internal.hpp"
#include "vnc_engine/item_name.hpp"

namespace vnc_engine::transfer {

std::string_view to_string(TransferDirection direction) noexcept {
    return direction == TransferDirection::ToServer ? "ToServer" : "FromServer";
}

// An absent path or detail is logged as an empty string, so the warning carries the same fields
// either way.
void Failure::log(std::uint32_t transfer_id, TransferDirection direction,
                  std::string_view transferring) const {
    const std::string where = path ? path->string() : std::string();
    const std::string why = detail.value_or(std::string());
    logging::warn(kTarget, "file transfer failed", logging::field("session_id", transfer_id),
                  logging::field("direction", to_string(direction)),
                  logging::field("transferring", transferring), logging::field("code", code),
                  logging::field("reason", std::string_view(reason)), logging::field("path", where),
                  logging::field("detail", why));
}

namespace detail {

// ------------------------------------------------------------------ queues

bool OutputQueue::send(TaskOutput output) {
    // The hook is copied under the lock and called after it is released, so it may call try_recv
    // without deadlock. The shared pointer keeps it alive even if close drops ready_ meanwhile.
    std::shared_ptr<std::function<void()>> hook;
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
        // A sender that was waiting for room when the queue closed ends up here too; its output is
        // dropped.
        if (closed_) return false;
        queue_.push_back(std::move(output));
        hook = ready_;
    }
    if (hook && *hook) (*hook)();
    return true;
}

std::optional<TaskOutput> OutputQueue::try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    std::optional<TaskOutput> out(std::move(queue_.front()));
    queue_.pop_front();
    // One slot was freed, so one waiting sender is enough to wake.
    room_.notify_one();
    return out;
}

void OutputQueue::close() {
    // Declared outside the locked block so that the dropped outputs are destroyed after the mutex
    // is released.
    std::deque<TaskOutput> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.reset();
        dropped.swap(queue_);
    }
    // Every waiting sender must wake to see closed_ and return false; waking just one would leave
    // the others blocked.
    room_.notify_all();
}

// Setting the hook does not call it: outputs queued earlier are announced only by a later send or
// wake.
void OutputQueue::set_ready(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    ready_ = std::make_shared<std::function<void()>>(std::move(hook));
}

void OutputQueue::wake() {
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        hook = ready_;
    }
    if (hook && *hook) (*hook)();
}

std::size_t OutputQueue::len() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Closed is tested before Full, so an ended thread is not mistaken for a slow one. In both cases
// the queue stays as it was and the value is discarded.
OfferResult InboundQueue::offer(Inbound value) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return OfferResult::Closed;
        if (queue_.size() >= capacity_) return OfferResult::Full;
        queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return OfferResult::Queued;
}

// Messages already queued stay, and recv_for still hands them out before it reports Closed.
void InboundQueue::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    ready_.notify_all();
}

// No wake-up is needed here, since offer does not wait for room.
void InboundQueue::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
}

InboundQueue::Wait InboundQueue::recv_for(std::chrono::steady_clock::duration limit, Inbound& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return !queue_.empty() || sender_closed_; });
    // The queue is looked at before sender_closed_, so nothing queued before the close is lost. A
    // value that arrives just as the limit passes also counts as Value.
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Wait::Value;
    }
    return sender_closed_ ? Wait::Closed : Wait::Timeout;
}

InboundQueue::Wait InboundQueue::try_recv(Inbound& out) {
    return recv_for(std::chrono::steady_clock::duration::zero(), out);
}

// ------------------------------------------------------------------- names

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The minimum for each length catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so it
    // is refused rather than read as a slash.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding picks up again at the next possible lead: E2
            // 82 41 gives two replacement characters and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string preview(std::string_view text) {
    std::string out = "\"";
    std::size_t chars = 0;
    std::size_t i = 0;
    // The limit counts characters of the input, not of the output: an invalid byte or an escaped
    // control character counts as one however long its escape is. The continue statements below
    // still pass through ++chars.
    for (; i < text.size() && chars < 300; ++chars) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    // Input is left over only when the 300 limit ended the loop, so the ellipsis marks a cut text.
    if (i < text.size()) out += "\xE2\x80\xA6";  // …
    out += '"';
    return out;
}

// The first cause that applies is the one reported. 255 bytes pass and 256 do not; bytes from 0x80
// up are accepted without checking that they form UTF-8.
runtime::Result<void, Failure> check_name(std::string_view name) {
    const char* cause = nullptr;
    if (name.empty()) {
        cause = "it is empty";
    } else if (name == "." || name == "..") {
        cause = "it names a folder itself or its parent";
    } else if (name.size() >= 256) {
        cause = "it is longer than 255 bytes";
    } else if (name.find_first_of("/\\") != std::string_view::npos) {
        cause = "it holds a path separator";
    } else if (name.find('\0') != std::string_view::npos) {
        // System calls take the name as a C string and would stop at the NUL, using a shorter name
        // than the one checked here.
        cause = "it holds a NUL";
    } else {
        for (char ch : name) {
            const auto c = static_cast<unsigned char>(ch);
            // Control characters make names that terminals and file
            // managers show as something else.
            if (c < 0x20 || c == 0x7F) {
                cause = "it holds a control character";
                break;
            }
        }
    }
    if (cause == nullptr) return {};
    Failure failure("a name from the server that cannot be one path component", kCodeProtocol);
    failure.because(fmt::format("{}: {} bytes, {}", cause, name.size(), preview(name)));
    return runtime::Err{std::move(failure)};
}

// "/a/b//" gives "b", while "/" and an empty path give an empty string, which check_name then
// refuses.
std::string last_component(std::string_view remote_path) {
    while (!remote_path.empty() && remote_path.back() == '/') remote_path.remove_suffix(1);
    const auto slash = remote_path.rfind('/');
    if (slash != std::string_view::npos) remote_path.remove_prefix(slash + 1);
    return std::string(remote_path);
}

}  // namespace detail

runtime::Result<std::string, std::string> local_item_name(std::string_view remote_path) {
    std::string name = detail::last_component(remote_path);
    auto checked = detail::check_name(name);
    if (!checked) return runtime::Err{checked.error().detail.value_or(checked.error().reason)};
    return name;
}

namespace detail {

std::string candidate_name(std::string_view name, std::uint64_t n) {
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden file, not an extension. Only the last dot splits the
    // name: "archive.tar.gz" with 3 becomes "archive.tar 3.gz".
    if (dot != std::string_view::npos && dot != 0) {
        return fmt::format("{} {}.{}", name.substr(0, dot), n, name.substr(dot + 1));
    }
    return fmt::format("{} {}", name, n);
}

std::uint32_t received_mode(std::uint16_t host_mode, std::uint32_t umask) {
    // The mask drops set-user-ID, set-group-ID and sticky bits. Host mode 0777 with umask 022
    // gives 0755. The umask is masked as well, so it cannot take away the owner's read and write.
    const std::uint32_t mode = (static_cast<std::uint32_t>(host_mode) & 0177u) | 0600u;
    return mode & ~(umask & 0177u);
}

std::uint32_t process_umask() {
    // umask() can only be read by setting it, which races with other threads
    // creating files; the kernel shows it in /proc.
    static const std::uint32_t value = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                try {
                    // The line reads like "Umask:", a tab and "0022"; stoul skips the tab and
                    // parses octal. A missing or unreadable value falls back to 022. The result is
                    // kept for the life of the process, so a later umask change is not seen.
                    return static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 8));
                } catch (...) {
                    break;
                }
            }
        }
        return std::uint32_t{022};
    }();
    return value;
}

namespace {

// O_NOFOLLOW makes opening a symbolic link fail instead of entering its target, which keeps a
// removal inside the tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Unlinks everything in the folder but its folders, whose names it answers;
// `stopped` is set when the progress said to stop.
std::vector<std::string> clear_files(DIR* dir, RemovalProgress* progress, bool& stopped) {
    const int fd = ::dirfd(dir);
    std::vector<std::string> folders;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view n(entry->d_name);
        if (n == "." || n == "..") continue;
        const std::string child(n);
        struct stat st {};
        // Without following links, a link to a folder is not taken for a folder and is unlinked
        // like a file. An entry that cannot be examined is skipped, and its folder then stays
        // because it is not empty.
        if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(child);
        } else if (::unlinkat(fd, child.c_str(), 0) == 0 && progress && !progress->removed()) {
            stopped = true;
            break;
        }
    }
    return folders;
}

}  // namespace

void remove_tree_at(int parent_fd, const char* name, RemovalProgress* progress) noexcept {
    // Walks the tree with one folder open at a time (two while stepping
    // between them): a download whose folders ran the process out of
    // descriptors can still be removed once its own are closed. What is
    // left to visit is kept as names, level by level.
    auto gone = [&](int at, const char* entry, int flags) {
        // False once the progress says to stop.
        return ::unlinkat(at, entry, flags) != 0 || !progress || progress->removed();
    };
    int fd = ::openat(parent_fd, name, kFolderFlags);
    if (fd < 0) {
        // Not a folder (or gone): a file or a symbolic link is unlinked itself.
        if (errno == ENOTDIR || errno == ELOOP) (void)gone(parent_fd, name, 0);
        return;
    }
    // levels is the path from the top folder to the current one, and between steps fd is the open
    // descriptor of levels.back(). Each level's folders are the names still to be visited.
    struct Level {
        std::string name;  // in the folder above
        std::vector<std::string> folders;
    };
    try {
        std::vector<Level> levels;
        levels.push_back(Level{name, {}});
        // True when fd has just entered a folder that is not listed yet. Coming back up from a
        // child leaves it false, so the parent goes on with its remaining names instead of being
        // listed again.
        bool fresh = true;
        for (;;) {
            if (fresh) {
                fresh = false;
                // On success the listing owns fd and closedir closes it, which is why a second
                // descriptor is opened before that. On failure fd is still ours to close.
                DIR* dir = ::fdopendir(fd);
                if (dir == nullptr) {
                    ::close(fd);
                    return;
                }
                // The folder's descriptor is kept beside the listing.
                const int kept = ::openat(::dirfd(dir), ".", kFolderFlags);
                bool stopped = false;
                levels.back().folders = clear_files(dir, progress, stopped);
                ::closedir(dir);
                // fd went with the listing, so nothing is left to close.
                if (kept < 0) return;
                fd = kept;
                if (stopped) {
                    ::close(fd);
                    return;
                }
            }
            Level& level = levels.back();
            if (!level.folders.empty()) {
                // The name is taken off the list before the attempt, so a folder that cannot be
                // opened is skipped once and not retried forever.
                std::string child = std::move(level.folders.back());
                level.folders.pop_back();
                const int child_fd = ::openat(fd, child.c_str(), kFolderFlags);
                if (child_fd < 0) {
                    // The entry was a folder when listed; if a file or link has taken its place,
                    // that is unlinked instead.
                    if ((errno == ENOTDIR || errno == ELOOP) && !gone(fd, child.c_str(), 0)) {
                        ::close(fd);
                        return;
                    }
                    continue;
                }
                ::close(fd);
                fd = child_fd;
                // This may move the vector's storage, so the level reference must not be used
                // afterwards.
                levels.push_back(Level{std::move(child), {}});
                fresh = true;
                continue;
            }
            // This folder is empty now: up, and remove it there.
            if (levels.size() == 1) {
                ::close(fd);
                (void)gone(parent_fd, name, AT_REMOVEDIR);
                return;
            }
            // The parent is reopened through the child rather than kept open, so fd must stay open
            // until this call is done.
            const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            if (up < 0) return;
            fd = up;
            // The name is relative to the folder above, now in fd, and must be used before
            // pop_back destroys it. A removal that fails, say because something inside stayed,
            // still lets the walk continue.
            const bool go_on = gone(fd, levels.back().name.c_str(), AT_REMOVEDIR);
            levels.pop_back();
            if (!go_on) {
                ::close(fd);
                return;
            }
        }
    } catch (...) {
        // Out of memory for the names: what was reached is gone.
        ::close(fd);
    }
}

void log_totals(std::uint32_t id, TransferDirection direction,
                const rfb_protocol::filecopy::SessionTotals& totals) {
    logging::info(kTarget, "file transfer totals", logging::field("session_id", id),
                  logging::field("direction", to_string(direction)),
                  logging::field("files", totals.file_count),
                  logging::field("folders", totals.folder_count),
                  logging::field("bytes", totals.total_bytes));
}

}  // namespace detail
}  // namespace vnc_engine::transfer
