/*
 * Encodes and parses the messages of a file-copy session, from the start request through items and
 * data chunks to the end status. Encoders build a payload and pass it to message(), which adds the
 * common header; parsers take the payload without that header and check its length before reading
 * fixed offsets. The item and session-info layouts appear once in an encoder and once in a parser,
 * so both must change together. Compressed chunks are parsed first and then go through one
 * FileCopyInflater, whose zlib history runs from chunk to chunk.
 */
#include "rfb_protocol/filecopy.hpp"

#include <algorithm>
#include <limits>

#include "text.hpp"
#include "wire.hpp"
#include "zstream.hpp"

namespace rfb_protocol::filecopy {

using runtime::Err;
namespace z = zstream;

std::uint64_t file_time_from_unix(std::int64_t unix_seconds) {
    // Both range checks come before the addition, so it cannot overflow. Times before the
    // file-time epoch become 0 and times too late become kFileTimeMax; Unix time 0 becomes
    // kFileTimeEpochOffset.
    if (unix_seconds < -kFileTimeEpochOffset) return 0;
    if (unix_seconds > static_cast<std::int64_t>(kFileTimeMax) - kFileTimeEpochOffset) {
        return kFileTimeMax;
    }
    return static_cast<std::uint64_t>(unix_seconds + kFileTimeEpochOffset);
}

std::int64_t unix_from_file_time(std::uint64_t file_time) {
    // Clamping comes before the cast, so a huge file time cannot turn negative.
    return static_cast<std::int64_t>(std::min(file_time, kFileTimeMax)) - kFileTimeEpochOffset;
}

Bytes message(std::uint16_t command, std::uint32_t transfer_id, ByteSpan payload) {
    Bytes out;
    out.reserve(14 + payload.size());
    out.push_back(kMessageType);
    out.push_back(0);
    // The 8 counts what follows the length field ahead of the payload: the constant 1, the command
    // and the transfer id. The 6 bytes before that are left out, so an empty payload gives length
    // 8 in a 14-byte message.
    const std::uint64_t length = std::uint64_t{payload.size()} + 8;
    z::put32(out, length > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(length));
    z::put16(out, 1);
    z::put16(out, command);
    z::put32(out, transfer_id);
    z::put_bytes(out, payload);
    return out;
}

// Lays out flag, a zero word, a 16-bit path length, the path and a terminator. The length leaves
// out the terminator: a 3-byte path is stored as 3 and the payload takes 14 bytes. A path over
// 65535 bytes is refused, as its length would be cut short by the cast.
Result<Bytes> start_payload(std::uint32_t flag, std::string_view path) {
    if (path.size() > 0xFFFF) return Err{ProtocolError::limit("file-copy path")};
    Bytes out;
    out.reserve(11 + path.size());
    z::put32(out, flag);
    z::put32(out, 0);
    z::put16(out, static_cast<std::uint16_t>(path.size()));
    z::put_bytes(out, path);
    out.push_back(0);
    return out;
}

Result<Bytes> encode_apple_file_copy_start_file_send(std::uint32_t transfer_id,
                                                     std::string_view path) {
    VC_TRY_ASSIGN(const Bytes payload, start_payload(1, path));
    return message(kStartFileSend, transfer_id, payload);
}

Result<Bytes> encode_apple_file_copy_start_file_receive(std::uint32_t transfer_id,
                                                        std::string_view path) {
    VC_TRY_ASSIGN(const Bytes payload, start_payload(0, path));
    return message(kStartFileReceive, transfer_id, payload);
}

Bytes encode_apple_file_copy_cancel(std::uint32_t transfer_id) {
    return message(kCancel, transfer_id, {});
}

Bytes encode_apple_file_copy_session_info(std::uint32_t transfer_id, const SessionTotals& totals) {
    Bytes payload;
    payload.reserve(52);
    z::put32(payload, 1);
    z::put32(payload, 0);
    z::put64(payload, totals.total_bytes);
    // Rounds up by adding the remainder test, since adding 4095 first could overflow. 5000 bytes
    // give 1 + 1 = 2 blocks and 8192 bytes; 4096 give one block and 0 gives none.
    const std::uint64_t blocks = totals.total_bytes / 4096 + (totals.total_bytes % 4096 != 0);
    // For totals within 4095 bytes of the 64-bit maximum, the product would wrap to 0, so the
    // maximum is written instead.
    const std::uint64_t rounded = blocks > std::numeric_limits<std::uint64_t>::max() / 4096
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : blocks * 4096;
    z::put64(payload, rounded);
    z::put64(payload, totals.file_count);
    z::put64(payload, totals.second_count);
    z::put64(payload, totals.folder_count);
    z::put32(payload, 0);
    return message(kSessionInfo, transfer_id, payload);
}

namespace {

// Fills an 8-byte slot: the upper 16 bits of a 48-bit count, the lower 32 bits, then two zero
// bytes. 0x100000002 is stored as 1 and 2. read_time takes back the first six bytes.
void put_time(Bytes& out, std::uint64_t seconds) {
    z::put16(out, seconds > kFileTimeMax ? 0xFFFF : static_cast<std::uint16_t>(seconds >> 32));
    z::put32(out, static_cast<std::uint32_t>(seconds));
    z::put16(out, 0);
}

std::uint64_t read_time(const std::uint8_t* p) {
    // Widening before the shift matters, because shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t{wire::be16(p)} << 32) | wire::be32(p + 2);
}

constexpr std::array<std::uint8_t, 16> kLinkFinderInfo = {'s',  'l', 'n', 'k', 'r', 'h', 'a', 'p',
                                                          0x80, 0,   0,   0,   0,   0,   0,   0};

}  // namespace

Result<Bytes> encode_apple_file_copy_new_item(std::uint32_t transfer_id, const FileCopyItem& item) {
    if (item.name.size() > 0xFFFF) return Err{ProtocolError::limit("file-copy item name")};
    // Both lengths are stored in 16 bits below, so longer strings are refused before anything is
    // written.
    if (item.link_target && item.link_target->size() > 0xFFFF) {
        return Err{ProtocolError::limit("file-copy symlink target")};
    }
    const bool link = item.kind == ItemKind::SymbolicLink;
    Bytes p;
    p.reserve(kItemRecordSize + item.name.size() + 2 +
              (item.link_target ? item.link_target->size() : 0));
    // Kinds are stored one higher than the enum value; the parser accepts 1 to 3 and subtracts the
    // one again.
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(item.kind) + 1));
    p.push_back(0);
    // A link's own finder_info and extended_finder_info are ignored. Both branches must write 32
    // bytes, or each later field would move away from the offset the parser reads.
    if (link) {
        z::put_bytes(p, kLinkFinderInfo);
        p.insert(p.end(), 16, 0);
    } else {
        z::put_bytes(p, item.finder_info);
        z::put_bytes(p, item.extended_finder_info);
    }
    z::put64(p, 0);
    z::put64(p, item.size);
    put_time(p, item.creation_time);
    put_time(p, item.modification_time);
    put_time(p, item.third_time);
    // third_time fills two slots; the parser reads only the first, at offset 66.
    put_time(p, item.third_time);
    z::put64(p, 0);
    z::put32(p, item.depth);
    z::put16(p, item.permissions);
    z::put32(p, item.flags);
    z::put16(p, static_cast<std::uint16_t>(item.name.size()));
    z::put16(p, static_cast<std::uint16_t>(item.link_target ? item.link_target->size() : 0));
    z::put_bytes(p, item.name);
    p.push_back(0);
    // A link record always ends with its target's terminator, even for an
    // empty target: readers expect it after the name.
    if (item.link_target || link) {
        if (item.link_target) z::put_bytes(p, *item.link_target);
        p.push_back(0);
    }
    return message(kNewItem, transfer_id, p);
}

Result<Bytes> encode_apple_file_copy_file_data(std::uint32_t transfer_id, ByteSpan chunk) {
    if (chunk.size() > kMaxChunk) return Err{ProtocolError::limit("file-copy chunk")};
    Bytes p;
    p.reserve(4 + chunk.size());
    z::put32(p, static_cast<std::uint32_t>(chunk.size()));
    z::put_bytes(p, chunk);
    return message(kFileData, transfer_id, p);
}

Bytes encode_apple_file_copy_session_end(std::uint32_t transfer_id) {
    return message(kSessionEnd, transfer_id, {});
}

Result<SessionTotals> parse_apple_file_copy_session_info(ByteSpan payload) {
    // 52 bytes is what the session-info encoder writes. Extra bytes are accepted, and the rounded
    // size at offset 16 is not read back.
    if (payload.size() < 52) return Err{ProtocolError::malformed("file-copy session info")};
    return SessionTotals{wire::be64(payload.data() + 8), wire::be64(payload.data() + 24),
                         wire::be64(payload.data() + 32), wire::be64(payload.data() + 40)};
}

Result<FileCopyItem> parse_apple_file_copy_new_item(ByteSpan payload) {
    constexpr const char* kItem = "file-copy item";
    // This one check covers the reads at fixed offsets below. The name starts right behind the
    // fixed record.
    if (payload.size() < kItemRecordSize) return Err{ProtocolError::malformed(kItem)};
    const std::uint8_t* p = payload.data();
    if (p[0] < 1 || p[0] > 3) return Err{ProtocolError::malformed("file-copy item kind")};
    FileCopyItem item;
    item.kind = static_cast<ItemKind>(p[0] - 1);
    std::copy_n(p + 2, 16, item.finder_info.begin());
    std::copy_n(p + 18, 16, item.extended_finder_info.begin());
    item.size = wire::be64(p + 42);
    item.creation_time = read_time(p + 50);
    item.modification_time = read_time(p + 58);
    item.third_time = read_time(p + 66);
    // The encoder writes depth as 32 bits from offset 90, so offset 92 holds its low half.
    item.depth = wire::be16(p + 92);
    item.permissions = wire::be16(p + 94);
    item.flags = wire::be32(p + 96);
    const std::size_t name_len = wire::be16(p + 100);
    const std::size_t target_len = wire::be16(p + 102);
    // The extra byte is the name's terminator. It must be present, but its value is not checked.
    if (payload.size() < kItemRecordSize + name_len + 1)
        return Err{ProtocolError::malformed(kItem)};
    const ByteSpan name = payload.subspan(kItemRecordSize, name_len);
    if (!text::is_valid_utf8(name)) return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
    item.name = std::string(z::as_text(name));
    if (item.kind == ItemKind::SymbolicLink) {
        const std::size_t start = kItemRecordSize + name_len + 1;
        // The name check above ensures that start is not past the end, so the subtraction cannot
        // wrap. The + 1 makes the byte tested below readable.
        if (payload.size() - start < target_len + 1) return Err{ProtocolError::malformed(kItem)};
        // Some hosts count the target without its last byte: a nonzero byte
        // where the terminator belongs is part of the target.
        std::size_t len = target_len;
        // For the target "a/b" counted as 2, the byte at index 2 is 'b', so len becomes 3. With a
        // count of 3 that byte is the zero terminator and len stays 3.
        if (payload[start + target_len] != 0) ++len;
        const ByteSpan target = payload.subspan(start, len);
        if (!text::is_valid_utf8(target))
            return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
        item.link_target = std::string(z::as_text(target));
    }
    return item;
}

// The result is a view into payload, so the caller must keep that buffer alive while using it.
// Bytes behind the declared length are ignored.
Result<ByteSpan> parse_apple_file_copy_file_data(ByteSpan payload) {
    if (payload.size() < 4) return Err{ProtocolError::malformed("file-copy chunk")};
    const std::uint32_t len = wire::be32(payload.data());
    if (payload.size() - 4 < len) return Err{ProtocolError::malformed("file-copy chunk")};
    return payload.subspan(4, len);
}

Result<CompressedChunk> parse_apple_file_copy_compressed_file_data(ByteSpan payload) {
    if (payload.size() < 10) return Err{ProtocolError::malformed("file-copy chunk")};
    CompressedChunk chunk;
    chunk.field = wire::be16(payload.data());
    chunk.uncompressed_length = wire::be32(payload.data() + 2);
    // The declared size is refused here, before it can be used as the output size for inflation.
    if (chunk.uncompressed_length > kMaxUncompressedChunk) {
        return Err{ProtocolError::limit("file-copy chunk")};
    }
    const std::uint32_t compressed_len = wire::be32(payload.data() + 6);
    if (payload.size() - 10 < compressed_len) {
        return Err{ProtocolError::malformed("file-copy chunk")};
    }
    chunk.compressed = payload.subspan(10, compressed_len);
    return chunk;
}

Result<EndStatus> parse_apple_file_copy_end_status(ByteSpan payload) {
    if (payload.size() < 4) return Err{ProtocolError::malformed("file-copy end status")};
    EndStatus status;
    status.status = wire::be16(payload.data());
    const std::size_t len = wire::be16(payload.data() + 2);
    if (payload.size() - 4 < len) return Err{ProtocolError::malformed("file-copy end status")};
    // An empty text leaves status.text at its default.
    if (len > 0) {
        const ByteSpan text = payload.subspan(4, len);
        if (!text::is_valid_utf8(text))
            return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
        status.text = std::string(z::as_text(text));
    }
    return status;
}

Result<FileRequest> parse_apple_file_request(std::uint32_t request_id, ByteSpan payload) {
    // Removes one terminator if there is one; an empty payload gives a request with an empty
    // string.
    if (!payload.empty() && payload.back() == 0) payload = payload.first(payload.size() - 1);
    if (!text::is_valid_utf8(payload))
        return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
    return FileRequest{request_id, std::string(z::as_text(payload))};
}

// Holds the zlib stream shared by the chunks. Once failed is set, nothing clears it.
struct FileCopyInflater::Impl {
    z::Inflater stream;
    bool failed = false;
};

FileCopyInflater::FileCopyInflater() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
FileCopyInflater::~FileCopyInflater() = default;
FileCopyInflater::FileCopyInflater(FileCopyInflater&&) noexcept = default;
FileCopyInflater& FileCopyInflater::operator=(FileCopyInflater&&) noexcept = default;

Result<Bytes> FileCopyInflater::inflate(ByteSpan compressed, std::uint32_t uncompressed_length) {
    // A moved-from inflater has no impl_ and reports an error instead of dereferencing null.
    if (!impl_ || impl_->failed) return Err{ProtocolError::malformed("file-copy zlib")};
    auto out = impl_->stream.inflate_exact(compressed, uncompressed_length, true, "file-copy zlib");
    // Later chunks rely on the history of earlier ones, so after one failure every further call is
    // refused, even with good input. Chunks must arrive in stream order for the same reason.
    if (!out) impl_->failed = true;
    return out;
}

}  // namespace rfb_protocol::filecopy
