#pragma once
// DecoderState: where the server-message decoder stands in the stream. One
// alternative at a time; each carries what its sub-step needs to resume.
//
// Adding an encoding: define its state here, append it to DecoderState, and
// give it a `step_state` overload (src/decoder/steps.hpp). The rectangle
// header enters it through a `begin_*` function of the same header.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rfb_protocol/mvs.hpp"
#include "rfb_protocol/types.hpp"

namespace rfb_protocol::decoder::state {

using types::Rect;

struct MessageType {};
struct UpdateHeader {};
struct RectangleHeader {};

struct Raw {
    Rect rect;
    std::uint32_t done = 0;  // pixels written
};

struct CopyRect {
    Rect rect;
};

struct Hextile {
    Rect rect;
    std::uint32_t background = 0xFF000000u;
    std::uint32_t foreground = 0xFF000000u;
    std::uint16_t tile_x = 0, tile_y = 0;  // offsets of the next tile
};

// Zlib (6), ZRLE (16) and the Apple packed-row encodings (1000-1002).
struct Compressed {
    enum class Kind : std::uint8_t {
        Zlib = 0,
        Zrle = 1,
        ZlibMono = 2,
        ZlibGray = 3,
        ZlibRgb555 = 4
    };
    Rect rect;
    Kind kind = Kind::Zlib;
    bool data_phase = false;
    std::uint32_t compressed_left = 0;
    std::uint64_t expanded_total = 0;
    std::uint32_t pixels_done = 0;         // Zlib
    std::uint16_t rows_done = 0;           // packed rows
    std::uint16_t tile_x = 0, tile_y = 0;  // ZRLE: next tile
    bool complete = false;                 // every unit converted
};

// MultiVariant (1011): payload length, payload collection, then cells.
struct MultiVariant {
    enum class Phase : std::uint8_t { Length, Payload, Tiles };
    Rect rect;
    Phase phase = Phase::Length;
    std::uint32_t payload_left = 0;
    mvs::MvsTileState tiles;  // Tiles: the codec's position between cells
};

// Tight (7): header, then fill, basic data and its filter output, or JPEG
// data (decoded into the framebuffer when its last byte arrives).
struct Tight {
    enum class Phase : std::uint8_t { Header, Fill, BasicData, FilterOutput, JpegData };
    Rect rect;
    Phase phase = Phase::Header;
    std::uint32_t colour = 0xFF000000u;  // fill: BGRA word
    std::uint32_t pixels_done = 0;       // output phases
    // Basic data.
    bool compressed = false;
    std::uint32_t data_left = 0;     // compressed (or raw) bytes still to read
    std::uint64_t decoded_done = 0;  // bytes of the decoded buffer filled
    std::uint8_t stream = 0;         // 0-3
    std::uint8_t tpixel_size = 0;
    std::uint8_t filter = 0;  // tight::Filter
    std::uint16_t palette_size = 0;
    // JPEG.
    std::uint32_t jpeg_left = 0;
};

// RichCursor (-239): the pixels and mask, collected whole.
struct RichCursor {
    Rect rect;
    std::uint64_t left = 0;
};

// Apple cursor (1104): id, compressed length, zlib payload.
struct AppleCursor {
    enum class Phase : std::uint8_t { Id, Length, Payload };
    Rect rect;
    Phase phase = Phase::Id;
    std::uint32_t id = 0;
    std::uint32_t left = 0;
};

// Apple display info (1101, 1105): header, then the entry area.
struct DisplayInfo {
    enum class Phase : std::uint8_t { Header, Entries };
    Rect rect;
    bool version2 = false;
    Phase phase = Phase::Header;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    std::uint16_t transmitted_width = 0, transmitted_height = 0;
    std::uint32_t current_id = 0xFFFFFFFFu;
    bool obscured = false;
    std::uint16_t count = 0;
    std::uint32_t left = 0;
};

// Apple user info (1102): name, then an optional icon.
struct UserInfo {
    enum class Phase : std::uint8_t { NameLength, Name, IconHeader, IconData, IconSkip };
    Rect rect;
    Phase phase = Phase::NameLength;
    std::vector<std::uint8_t> name;
    std::uint32_t left = 0;
    std::uint32_t icon_type = 0;
};

// Apple encryption info (1103): 36 bytes.
struct EncryptionInfo {};

struct MediaInfoHeader {
    std::int32_t encoding = 0;
};
struct MediaInfoBody {
    std::int32_t encoding = 0;
    std::vector<std::uint8_t> payload;
    std::uint32_t left = 0;
};

struct MiscStatusHeader {};
struct MiscStatusBody {
    std::uint16_t length = 0;
};

struct PasteboardHeader {
    std::uint8_t kind = 31;  // message 31 or 32
};
struct PasteboardPayload {
    std::uint8_t kind = 31;
    std::uint32_t value = 0;
    std::uint32_t uncompressed = 0;
    std::vector<std::uint8_t> compressed;
    std::uint32_t left = 0;
};
struct PasteboardSkip {
    std::uint8_t kind = 31;
    std::uint32_t value = 0;
    std::uint32_t left = 0;
};

struct FileRequestHeader {};
struct FileRequestPath {
    std::uint32_t request_id = 0;
    std::vector<std::uint8_t> path;
    std::uint32_t left = 0;
};

struct FileCopyHeader {};
struct FileCopyBody {
    std::uint16_t command = 0;
    std::uint32_t transfer_id = 0;
    std::vector<std::uint8_t> payload;
    std::uint32_t left = 0;
};

struct ColourMapHeader {};
struct ColourMapSkip {
    std::uint32_t left = 0;
};

struct CutTextHeader {};
struct CutText {
    std::string text;  // the bytes as sent; handed on without a copy when UTF-8
    std::uint32_t left = 0;
};

struct ExtendedClipboardFlags {
    std::uint32_t payload_length = 0;
};
struct ExtendedClipboardBody {
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> payload;
    std::uint32_t left = 0;
};
struct ExtendedClipboardSkip {
    std::uint32_t flags = 0;
    std::uint32_t left = 0;
};

}  // namespace rfb_protocol::decoder::state

namespace rfb_protocol::decoder {

using DecoderState = std::variant<
    state::MessageType, state::UpdateHeader, state::RectangleHeader, state::Raw, state::CopyRect,
    state::Hextile, state::Compressed, state::MultiVariant, state::Tight, state::RichCursor,
    state::AppleCursor, state::DisplayInfo, state::UserInfo, state::EncryptionInfo,
    state::MediaInfoHeader, state::MediaInfoBody, state::MiscStatusHeader, state::MiscStatusBody,
    state::PasteboardHeader, state::PasteboardPayload, state::PasteboardSkip,
    state::FileRequestHeader, state::FileRequestPath, state::FileCopyHeader, state::FileCopyBody,
    state::ColourMapHeader, state::ColourMapSkip, state::CutTextHeader, state::CutText,
    state::ExtendedClipboardFlags, state::ExtendedClipboardBody, state::ExtendedClipboardSkip>;

}  // namespace rfb_protocol::decoder
