// Recording the Graphics Pipeline's messages to a file.

#include "gfx_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/log.hpp"

namespace rdp_engine::gfx_dump {

namespace {

constexpr const char* kTarget = "rdp_engine::gfx_dump";
constexpr std::size_t kBufferSize = 8192;

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives a negative count, which becomes 0 instead of wrapping
    // to a huge unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::unique_ptr<GfxDump> GfxDump::create(const std::filesystem::path& folder, std::uint64_t limit) {
    const auto path = folder / ("gfx-" + std::to_string(now_millis()) + ".dump");
    // New only, never an existing file; readable by the owner alone, as it
    // holds what the screen showed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is read before the logging calls, which could overwrite it.
        const std::error_code error(errno, std::generic_category());
        logging::warn(kTarget, "graphics pipeline recording not started",
                      logging::field("path", path.string()), logging::field("error", error));
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it. From here the object owns
    // the descriptor and closes it.
    std::unique_ptr<GfxDump> dump(new GfxDump(fd, path, limit));
    logging::info(kTarget, "graphics pipeline recording", logging::field("path", path.string()));
    return dump;
}

GfxDump::GfxDump(int fd, std::filesystem::path path, std::uint64_t limit)
    : fd_(fd), path_(std::move(path)), limit_(limit) {
    buffer_.reserve(kBufferSize);
    // The magic waits in the buffer and reaches the file with the first record, or from the
    // destructor if nothing was recorded.
    buffer_.assign(std::begin(kMagic), std::end(kMagic));
}

GfxDump::~GfxDump() {
    flush();
    ::close(fd_);
}

bool GfxDump::write_out(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
        // interrupted by a signal is simply repeated.
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool GfxDump::flush() {
    const bool ok = write_out(buffer_.data(), buffer_.size());
    // Emptied even after a failed write, so the destructor does not write the same bytes a second
    // time.
    buffer_.clear();
    return ok;
}

bool GfxDump::record(std::span<const std::uint8_t> message) {
    const std::uint64_t n = message.size();
    // The length must fit its four bytes, and the whole record must fit under the limit. With a
    // limit of 100 and 8 bytes written, a message of 88 ends exactly at the limit and is taken;
    // one of 89 is refused before anything is buffered.
    if (n >= (std::uint64_t{1} << 32) || written_ + n + 4 > limit_) {
        logging::warn(kTarget, "graphics pipeline recording stopped at its size limit",
                      logging::field("bytes", written_));
        return false;
    }
    // Lowest byte first: a message of 300 bytes (0x12C) is stored as 2C 01 00 00.
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 24)};
    buffer_.insert(buffer_.end(), std::begin(length), std::end(length));
    bool ok = true;
    // A small message joins its length in the buffer and both go out in one write. A larger one is
    // written straight from the caller's memory, after the flush, so that the length still
    // precedes it.
    if (buffer_.size() + n <= kBufferSize) {
        buffer_.insert(buffer_.end(), message.begin(), message.end());
        ok = flush();
    } else {
        ok = flush() && write_out(message.data(), message.size());
    }
    if (!ok) {
        const std::error_code error(errno, std::generic_category());
        logging::warn(kTarget, "graphics pipeline recording stopped: the write failed",
                      logging::field("error", error));
        return false;
    }
    // Counts complete records only, on top of the magic's 8 bytes.
    written_ += n + 4;
    return true;
}

}  // namespace rdp_engine::gfx_dump
