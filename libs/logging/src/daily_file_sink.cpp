/*
 * Writes log events to one file per UTC day and removes the oldest files beyond a limit. open()
 * rolls to the first file, and sink_it_() rolls again when an event's day differs from day_.
 * roll() alone replaces fd_, day_ and path_ and ends by pruning the folder, so prune() can rely on
 * path_ naming the file in use.
 */
#include "daily_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace logging::detail {

namespace {

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the buffer, so the pointer and the size advance by what
        // was accepted until nothing is left.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk loses lines, never the process
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string DailyFileSink::file_name(const Config& config, std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", config.prefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       config.suffix);
}

runtime::Result<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    Config config, std::chrono::system_clock::time_point now) {
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(config)));
    VC_TRY(sink->roll(std::chrono::floor<std::chrono::days>(now)));
    return sink;
}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DailyFileSink::current_path() const {
    return path_;
}

bool DailyFileSink::matches_pattern(const std::string& name) const {
    // prefix "." YYYY "-" MM "-" DD "." suffix
    const std::size_t head = config_.prefix.size() + 1;
    const std::size_t tail = config_.suffix.size() + 1;
    // This test comes first because it keeps the fixed offsets below in range. For prefix
    // "vellicast" and suffix "log" it demands 10 + 10 + 4 = 24 characters.
    if (name.size() != head + 10 + tail) return false;
    if (name.compare(0, config_.prefix.size(), config_.prefix) != 0 ||
        name[config_.prefix.size()] != '.')
        return false;
    if (name.compare(head + 10, 1, ".") != 0 ||
        name.compare(head + 11, config_.suffix.size(), config_.suffix) != 0)
        return false;
    const std::string_view date(name.data() + head, 10);
    return all_digits(date.substr(0, 4)) && date[4] == '-' && all_digits(date.substr(5, 2)) &&
           date[7] == '-' && all_digits(date.substr(8, 2));
}

runtime::Result<void, std::string> DailyFileSink::roll(std::chrono::sys_days day) {
    const auto path = config_.folder / file_name(config_, day);
    // Logs name hosts and accounts: readable by their owner only, like every
    // other file of the program. A file left by an older build is tightened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return runtime::Err{fmt::format("{}: {}", path.string(), std::strerror(errno))};
    (void)::fchmod(fd, 0600);
    // The old descriptor is closed only once the new one is open, so a failed roll leaves the sink
    // able to write to it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    path_ = path;
    prune();
    return {};
}

void DailyFileSink::prune() {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(config_.folder, ec)) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        auto name = entry.path().filename().string();
        if (matches_pattern(name)) names.push_back(std::move(name));
    }
    if (names.size() <= config_.keep) return;
    std::sort(names.begin(), names.end());  // the date order
    const auto current = path_.filename().string();
    // With 9 matching files and keep = 7, excess is 2. The current file is passed over without
    // using up the count, which matters when the clock has gone back and it is among the oldest.
    std::size_t excess = names.size() - config_.keep;
    for (const auto& name : names) {
        if (excess == 0) break;
        if (name == current) continue;  // never the file being written
        std::filesystem::remove(config_.folder / name, ec);
        --excess;
    }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto day = std::chrono::floor<std::chrono::days>(msg.time);
    // The inequality also rolls when an event is dated earlier than the open file. After a failed
    // roll the next try waits until a minute after that event; until then lines go on to the file
    // already open.
    if (day != day_ && msg.time >= retry_after_) {
        if (roll(day).is_err()) retry_after_ = msg.time + std::chrono::minutes(1);
    }
    if (fd_ < 0) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_all(fd_, line.data(), line.size());
}

}  // namespace logging::detail
