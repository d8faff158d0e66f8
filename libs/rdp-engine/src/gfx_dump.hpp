#pragma once
// A recording of the Graphics Pipeline: every message as the channel
// decodes it (after ZGFX), in a file "gfx-<milliseconds>.dump" that starts
// with the magic "VLGFXD02" and holds records of a 4-byte little-endian
// length and the message. The file holds screen content: only its owner
// may read it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace rdp_engine::gfx_dump {

inline constexpr std::uint64_t kFileLimit = 0x40000000;
inline constexpr char kMagic[8] = {'V', 'L', 'G', 'F', 'X', 'D', '0', '2'};

class GfxDump {
  public:
    // A new file in `folder`, named by the time now; none (logged) when it
    // cannot be created, an existing file included. `limit` bounds the
    // file's size.
    static std::unique_ptr<GfxDump> create(const std::filesystem::path& folder,
                                           std::uint64_t limit = kFileLimit);
    // Flushes and closes.
    ~GfxDump();
    GfxDump(const GfxDump&) = delete;
    GfxDump& operator=(const GfxDump&) = delete;

    // Appends one record, in the file when this returns; false (logged) when
    // the recording stops: at the size limit or after a failed write.
    bool record(std::span<const std::uint8_t> message);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t written() const { return written_; }

  private:
    GfxDump(int fd, std::filesystem::path path, std::uint64_t limit);
    bool write_out(const std::uint8_t* data, std::size_t size);
    bool flush();

    int fd_;
    std::filesystem::path path_;
    std::uint64_t limit_;
    std::uint64_t written_ = sizeof(kMagic);
    std::vector<std::uint8_t> buffer_;
};

}  // namespace rdp_engine::gfx_dump
