#pragma once
// Apple file-copy messages (type 34 both ways): the command frame, the
// commands' payloads, the item record of one file, folder or symbolic link,
// the host's file request (type 30) and the inflater of compressed file data.
// Only bytes: the transfer logic lives in the VNC engine.
//
// File times count seconds from 1904-01-01 00:00:00 UTC and travel as 48-bit
// values; `file_time_from_unix` and `unix_from_file_time` convert.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::filecopy {

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kMessageType = 34;
inline constexpr std::uint8_t kFileRequestType = 30;

// Commands of the file-copy message.
inline constexpr std::uint16_t kStartFileSend = 1;
inline constexpr std::uint16_t kStartFileReceive = 2;
inline constexpr std::uint16_t kCancel = 5;
inline constexpr std::uint16_t kSessionInfo = 100;
inline constexpr std::uint16_t kNewItem = 101;
inline constexpr std::uint16_t kFileData = 102;
inline constexpr std::uint16_t kCompressedFileData = 103;
inline constexpr std::uint16_t kSessionEnd = 104;
inline constexpr std::uint16_t kEndStatus = 200;
inline constexpr std::uint16_t kEndStatusOther = 300;

inline constexpr std::size_t kMaxChunk = 65536;                    // file data we send
inline constexpr std::uint32_t kMaxUncompressedChunk = 16u << 20;  // compressed data we accept
inline constexpr std::size_t kItemRecordSize = 104;

// Seconds between 1904-01-01 and 1970-01-01 (UTC).
inline constexpr std::int64_t kFileTimeEpochOffset = 2'082'844'800;
inline constexpr std::uint64_t kFileTimeMax = (std::uint64_t{1} << 48) - 1;

// Unix seconds to wire seconds; times before 1904 become 0, times beyond
// the 48-bit range its largest value.
std::uint64_t file_time_from_unix(std::int64_t unix_seconds);
// Wire seconds to Unix seconds.
std::int64_t unix_from_file_time(std::uint64_t file_time);

enum class ItemKind : std::uint8_t { File = 0, Folder = 1, SymbolicLink = 2 };

struct FileCopyItem {
    ItemKind kind = ItemKind::File;
    std::string name;
    std::optional<std::string> link_target;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 16> finder_info{};
    std::array<std::uint8_t, 16> extended_finder_info{};
    std::uint64_t creation_time = 0;      // 48-bit seconds since 1904
    std::uint64_t modification_time = 0;  // 48-bit seconds since 1904
    std::uint64_t third_time = 0;         // 48-bit seconds since 1904
    std::uint32_t flags = 0;
    std::uint16_t depth = 0;
    std::uint16_t permissions = 0;  // low 12 bits of the file mode
    bool operator==(const FileCopyItem&) const = default;
};

struct SessionTotals {
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t second_count = 0;
    std::uint64_t folder_count = 0;
    bool operator==(const SessionTotals&) const = default;
};

struct CompressedChunk {
    std::uint16_t field = 0;  // kept, not interpreted
    std::uint32_t uncompressed_length = 0;
    ByteSpan compressed;  // borrows the payload
};

struct EndStatus {
    std::uint16_t status = 0;
    std::optional<std::string> text;
};

struct FileRequest {
    std::uint32_t request_id = 0;
    std::string path;
};

// The frame: 34, 0, payload length + 8, 1, command, transfer id, payload.
Bytes message(std::uint16_t command, std::uint32_t transfer_id, ByteSpan payload);
// flag, 0, path length (u16), path, 0.
Result<Bytes> start_payload(std::uint32_t flag, std::string_view path);

Result<Bytes> encode_apple_file_copy_start_file_send(std::uint32_t transfer_id,
                                                     std::string_view path);
Result<Bytes> encode_apple_file_copy_start_file_receive(std::uint32_t transfer_id,
                                                        std::string_view path);
Bytes encode_apple_file_copy_cancel(std::uint32_t transfer_id);
Bytes encode_apple_file_copy_session_info(std::uint32_t transfer_id, const SessionTotals& totals);
Result<Bytes> encode_apple_file_copy_new_item(std::uint32_t transfer_id, const FileCopyItem& item);
Result<Bytes> encode_apple_file_copy_file_data(std::uint32_t transfer_id, ByteSpan chunk);
Bytes encode_apple_file_copy_session_end(std::uint32_t transfer_id);

// Readers of a command payload (the bytes after the 14-byte frame header).
Result<SessionTotals> parse_apple_file_copy_session_info(ByteSpan payload);
Result<FileCopyItem> parse_apple_file_copy_new_item(ByteSpan payload);
Result<ByteSpan> parse_apple_file_copy_file_data(ByteSpan payload);
Result<CompressedChunk> parse_apple_file_copy_compressed_file_data(ByteSpan payload);
Result<EndStatus> parse_apple_file_copy_end_status(ByteSpan payload);
// The path of a type-30 request: the payload without one trailing 0 byte.
Result<FileRequest> parse_apple_file_request(std::uint32_t request_id, ByteSpan payload);

// One zlib stream for a whole download; every compressed chunk continues it.
// After a failure the stream is unfit for further chunks.
class FileCopyInflater {
  public:
    FileCopyInflater();
    ~FileCopyInflater();
    FileCopyInflater(FileCopyInflater&&) noexcept;
    FileCopyInflater& operator=(FileCopyInflater&&) noexcept;

    // Exactly `uncompressed_length` bytes from all of `compressed`, else
    // Malformed("file-copy zlib").
    Result<Bytes> inflate(ByteSpan compressed, std::uint32_t uncompressed_length);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rfb_protocol::filecopy
