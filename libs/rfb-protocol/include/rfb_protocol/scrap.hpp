#pragma once
// Apple pasteboard scraps: the serialised items of a host pasteboard (one
// flavour per type identifier, with tags and data), the zlib helpers shared
// by the Apple formats, file URLs, and the client's pasteboard-send (31) and
// drop (32) messages. Pure byte work: no I/O, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::scrap {

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Reader limits: they bound every allocation before data is read.
inline constexpr std::uint32_t kMaxFlavors = 64;
inline constexpr std::uint32_t kMaxTags = 16;
inline constexpr std::uint32_t kMaxString = 4096;

inline constexpr std::string_view kUtf8PlainText = "public.utf8-plain-text";
inline constexpr std::string_view kFileUrl = "public.file-url";

// Input of the writer; borrows its strings and bytes.
struct ScrapBuildFlavor {
    std::string_view type_name;
    ByteSpan data;
};

struct ScrapTag {
    std::string key;
    std::string value;
    bool operator==(const ScrapTag&) const = default;
};

// Output of the reader. An absent string or empty data reads as nullopt.
struct ScrapFlavor {
    std::optional<std::string> type_name;
    std::vector<ScrapTag> tags;
    std::optional<Bytes> data;
    bool operator==(const ScrapFlavor&) const = default;
};

// Big-endian reader over a scrap. Every read checks the bytes present
// before taking memory.
class Cursor {
  public:
    explicit Cursor(ByteSpan bytes) : bytes_(bytes) {}
    std::size_t remaining() const { return bytes_.size() - pos_; }
    Result<std::uint32_t> read_u32();
    // A length-prefixed UTF-8 string; length 0 is an absent string.
    Result<std::optional<std::string>> read_string();
    // A length-prefixed data field; length 0 is no data.
    Result<std::optional<Bytes>> read_data();
    Result<void> skip(std::size_t n);

  private:
    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

// One group of flavours with the tags of the known type names.
Bytes apple_scrap(std::span<const ScrapBuildFlavor> flavors);

// Reads groups until the input ends; an empty input is no flavours.
Result<std::vector<ScrapFlavor>> parse_apple_scrap(ByteSpan bytes);

// Lookups on a parsed scrap; they never fail.
std::optional<std::string> scrap_text(std::span<const ScrapFlavor> flavors);
std::optional<Bytes> scrap_data(std::span<const ScrapFlavor> flavors, std::string_view type_name);
std::vector<std::string> scrap_file_paths(std::span<const ScrapFlavor> flavors);

// "file://localhost" + the escaped path.
std::string file_url_for_path(std::string_view path);
// The local path of a file URL, or nullopt when it names none.
std::optional<std::string> path_for_file_url(std::string_view url);

// zlib with a sync flush at the end and no final block.
Result<Bytes> deflate_zlib(ByteSpan bytes);
// Exactly `expected` bytes from a complete or sync-flushed zlib stream, else
// Malformed(subject). Memory grows with the real output, not the declared size.
Result<Bytes> inflate_zlib_exact(ByteSpan compressed, std::size_t expected, const char* subject);

// Client pasteboard send (type 31): `offer` = the scrap lists flavours
// without their data.
Result<Bytes> encode_apple_clipboard_send(ByteSpan scrap, bool offer);
// Client drop (type 32); an empty scrap cancels the drop.
Result<Bytes> encode_apple_drop_event(std::uint32_t drop_id, ByteSpan scrap);

}  // namespace rfb_protocol::scrap
