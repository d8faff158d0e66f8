#pragma once
// ServerDecoder: turns the bytes a host sends after the handshake into sink
// calls (pixels, cursor, layout) and ServerMessages. It is resumable at any
// byte boundary (it never keeps a reference into its input and says how many
// more bytes it needs), bounded (every size the host declares is checked
// against ProtocolLimits before memory is taken; every call is limited by a
// DecodeBudget) and does no I/O.
//
// Calling pattern, per connection:
//
//   DecodeScratch scratch(width);
//   auto dec = ServerDecoder::create(format, width, height, limits);
//   for each batch of received bytes:
//       loop: auto r = dec->step(unread, sink, scratch, budget);
//             Consumed/Message: drop r->input bytes from the front, go on;
//             NeedBytes: read more; BudgetSpent: stop this pass;
//             error: end the connection with r.error().text().
//   with nothing unread, step again only while can_progress_without_input().

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rfb_protocol/decoder_state.hpp"
#include "rfb_protocol/error.hpp"
#include "rfb_protocol/hextile.hpp"
#include "rfb_protocol/types.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::mvs {
class MvsDecoder;
}
namespace rfb_protocol::tight {
class JpegDecoder;
}

namespace rfb_protocol::decoder {

using types::Bytes;
using types::Rect;
using types::WirePixelFormat;

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using VoidResult = runtime::Result<void, ProtocolError>;

// Encoding numbers the decoder knows (framebuffer and pseudo-encodings).
namespace encoding {
inline constexpr std::int32_t kRaw = 0;
inline constexpr std::int32_t kCopyRect = 1;
inline constexpr std::int32_t kHextile = 5;
inline constexpr std::int32_t kZlib = 6;
inline constexpr std::int32_t kTight = 7;
inline constexpr std::int32_t kZrle = 16;
inline constexpr std::int32_t kZlibMono = 1000;
inline constexpr std::int32_t kZlibGray = 1001;
inline constexpr std::int32_t kZlibRgb555 = 1002;
inline constexpr std::int32_t kMediaInfo = 1010;
inline constexpr std::int32_t kMultiVariant = 1011;
inline constexpr std::int32_t kApplePointerPos = 1100;
inline constexpr std::int32_t kAppleDisplayInfo = 1101;
inline constexpr std::int32_t kAppleUserInfo = 1102;
inline constexpr std::int32_t kAppleEncryptionInfo = 1103;
inline constexpr std::int32_t kAppleCursor = 1104;
inline constexpr std::int32_t kAppleDisplayInfo2 = 1105;
inline constexpr std::int32_t kOtherMediaInfo1 = 1107;
inline constexpr std::int32_t kOtherMediaInfo2 = 1109;
inline constexpr std::int32_t kOtherMediaInfo3 = 1110;
inline constexpr std::int32_t kLastRect = -224;
inline constexpr std::int32_t kDesktopSize = -223;
inline constexpr std::int32_t kPointerPos = -232;
inline constexpr std::int32_t kRichCursor = -239;
}  // namespace encoding

struct ProtocolLimits {
    std::uint64_t max_framebuffer_bytes = 536'870'912;
    std::uint64_t max_name_length = 65'536;
    std::uint64_t max_reason_length = 65'536;
    std::uint64_t max_clipboard_bytes = 16'777'216;
    std::uint64_t max_compressed_bytes = 67'108'864;
    std::uint64_t max_displays = 64;
    std::uint64_t max_srp_message = 65'536;
    std::uint64_t max_media_info_bytes = 65'536;
    std::uint32_t max_width = 16'384;
    std::uint32_t max_height = 16'384;
    std::uint32_t max_cursor_dimension = 1'024;
    std::uint16_t max_rectangles = 4'096;
};

// What one `step` may spend; decremented in place.
struct DecodeBudget {
    std::uint64_t input_bytes = UINT64_MAX;
    std::uint64_t output_bytes = UINT64_MAX;
    std::uint64_t steps = UINT64_MAX;

    static DecodeBudget unlimited() { return {}; }
};

// ---- Server messages -------------------------------------------------------

struct UpdateDone {
    std::uint16_t rectangles = 0;
    bool operator==(const UpdateDone&) const = default;
};
struct Bell {
    bool operator==(const Bell&) const = default;
};
struct CutText {
    std::string text;  // UTF-8
    bool operator==(const CutText&) const = default;
};
struct ExtendedClipboard {
    std::uint32_t flags = 0;
    std::optional<std::vector<std::uint8_t>> payload;  // absent: above the limit
    bool operator==(const ExtendedClipboard&) const = default;
};
struct ColourMap {
    bool operator==(const ColourMap&) const = default;
};
struct EncryptionInfo {
    std::array<std::uint8_t, 36> bytes{};
    bool operator==(const EncryptionInfo&) const = default;
};
struct MediaInfo {
    std::int32_t encoding = encoding::kMediaInfo;
    std::vector<std::uint8_t> payload;
    bool operator==(const MediaInfo&) const = default;
};
struct OtherMediaInfo {
    std::int32_t encoding = 0;  // 1107, 1109 or 1110
    std::vector<std::uint8_t> payload;
    bool operator==(const OtherMediaInfo&) const = default;
};
struct MiscStatus {
    std::uint16_t first = 0, second = 0;
    bool operator==(const MiscStatus&) const = default;
};
struct Pasteboard {
    std::uint32_t value = 0;
    std::optional<std::vector<std::uint8_t>> payload;  // inflated scrap
    bool operator==(const Pasteboard&) const = default;
};
struct DropPasteboard {
    std::uint32_t value = 0;
    std::optional<std::vector<std::uint8_t>> payload;
    bool operator==(const DropPasteboard&) const = default;
};
struct FileRequest {
    std::uint32_t request_id = 0;
    std::string path;
    bool operator==(const FileRequest&) const = default;
};
struct FileCopy {
    std::uint16_t command = 0;
    std::uint32_t transfer_id = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const FileCopy&) const = default;
};

using ServerMessage =
    std::variant<UpdateDone, Bell, CutText, ExtendedClipboard, ColourMap, EncryptionInfo, MediaInfo,
                 OtherMediaInfo, MiscStatus, Pasteboard, DropPasteboard, FileRequest, FileCopy>;

// ---- Step result ------------------------------------------------------------

struct DecodeStep {
    enum class Kind : std::uint8_t { NeedBytes, BudgetSpent, Consumed, Message };

    Kind kind = Kind::BudgetSpent;
    std::uint64_t needed = 0;  // NeedBytes: at least this many more bytes (>= 1)
    std::size_t input = 0;     // Consumed, Message: bytes consumed from the front
    std::uint64_t output = 0;  // Consumed: BGRA (or expanded) bytes produced
    std::optional<ServerMessage> message;

    static DecodeStep need_bytes(std::uint64_t n) {
        DecodeStep s;
        s.kind = Kind::NeedBytes;
        s.needed = n;
        return s;
    }
    static DecodeStep budget_spent() { return DecodeStep{}; }
    static DecodeStep consumed(std::size_t in, std::uint64_t out) {
        DecodeStep s;
        s.kind = Kind::Consumed;
        s.input = in;
        s.output = out;
        return s;
    }
    static DecodeStep msg(ServerMessage m, std::size_t in) {
        DecodeStep s;
        s.kind = Kind::Message;
        s.input = in;
        s.message = std::move(m);
        return s;
    }
};

using StepResult = Result<DecodeStep>;

// ---- Sink -------------------------------------------------------------------

// BGRA pixel as a word: blue in bits 0-7, green 8-15, red 16-23, alpha
// 24-31 (so its little-endian bytes are B, G, R, A).
using BgraWord = std::uint32_t;
inline constexpr BgraWord kOpaqueBlack = 0xFF000000u;
inline constexpr BgraWord bgra_word(std::uint8_t b, std::uint8_t g, std::uint8_t r,
                                    std::uint8_t a) {
    return BgraWord{b} | BgraWord{g} << 8 | BgraWord{r} << 16 | BgraWord{a} << 24;
}

// Bytes that are never changed once made, shared by reference count: a copy
// costs a pointer (a cached cursor selected again is not copied). `take`
// gives a vector of the caller's own, moved out when nothing else shares it
// and copied otherwise.
class SharedBytes {
  public:
    SharedBytes() = default;
    SharedBytes(std::vector<std::uint8_t> bytes)  // NOLINT: implicit on purpose
        : bytes_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))) {}

    const std::vector<std::uint8_t>& vector() const { return bytes_ ? *bytes_ : none(); }
    operator const std::vector<std::uint8_t>&() const { return vector(); }  // NOLINT
    const std::uint8_t* data() const { return vector().data(); }
    std::size_t size() const { return vector().size(); }
    bool empty() const { return vector().empty(); }
    auto begin() const { return vector().begin(); }
    auto end() const { return vector().end(); }
    std::uint8_t operator[](std::size_t i) const { return vector()[i]; }

    // Whether both hold the very same bytes (not merely equal ones).
    bool shares(const SharedBytes& other) const { return bytes_ == other.bytes_; }
    // Who else holds these bytes, as a weak reference (for caches keyed by
    // the bytes themselves).
    std::weak_ptr<const std::vector<std::uint8_t>> watch() const { return bytes_; }
    std::vector<std::uint8_t> take() && {
        if (!bytes_) return {};
        if (bytes_.use_count() == 1) return std::move(*std::exchange(bytes_, nullptr));
        return *std::exchange(bytes_, nullptr);
    }
    bool operator==(const SharedBytes& other) const {
        return shares(other) || vector() == other.vector();
    }

  private:
    static const std::vector<std::uint8_t>& none() {
        static const std::vector<std::uint8_t> empty;
        return empty;
    }
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

struct CursorImage {
    bool scaled = false;
    std::uint16_t width = 0, height = 0;
    std::uint16_t hotspot_x = 0, hotspot_y = 0;
    SharedBytes bgra;  // width * height * 4, row-major
    bool operator==(const CursorImage&) const = default;
};

struct RemoteDisplay {
    std::uint32_t id = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 0, height = 0;
    bool is_main = false;
    bool operator==(const RemoteDisplay&) const = default;
};

struct DisplayLayout {
    std::vector<RemoteDisplay> displays;
    std::optional<std::uint32_t> current_display;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    std::uint16_t transmitted_width = 0, transmitted_height = 0;
    bool obscured = false;
    bool operator==(const DisplayLayout&) const = default;
};

struct UserIcon {
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    bool operator==(const UserIcon&) const = default;
};

struct RemoteUserUpdate {
    std::string name;
    std::optional<UserIcon> icon;
    bool operator==(const RemoteUserUpdate&) const = default;
};

// Framebuffer rows lent to the decoder for decoding in place: the rectangle's
// first pixel at `data`, rows `stride` bytes apart, `length` bytes in all.
// A null `data` means the sink lends nothing and wants write_bgra instead.
struct LentRows {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::size_t stride = 0;
};

struct EncodingCount {
    std::uint64_t count = 0;
    std::int32_t encoding = 0;
    bool operator==(const EncodingCount&) const = default;
};

// The decoder's output. Rectangles are inside the framebuffer (the decoder
// checks them against its size). Every virtual operation answers success or
// a ProtocolError, which the step returns unchanged.
class DecodeSink {
  public:
    static constexpr std::size_t kMaxTalliedEncodings = 24;

    virtual ~DecodeSink() = default;

    virtual VoidResult set_cursor(const std::optional<CursorImage>& cursor) = 0;
    virtual VoidResult write_bgra(Rect rect, const std::uint8_t* bgra, std::size_t stride) = 0;
    virtual VoidResult fill_bgra(Rect rect, BgraWord pixel) = 0;
    virtual VoidResult copy_rect(Rect dest, std::uint16_t src_x, std::uint16_t src_y) = 0;
    virtual Result<LentRows> lend_rows(Rect rect) = 0;
    virtual VoidResult resize(std::uint32_t width, std::uint32_t height) = 0;
    virtual VoidResult set_displays(const DisplayLayout& layout) = 0;
    virtual VoidResult set_remote_user(const RemoteUserUpdate& user) = 0;

    // Offers the whole JPEG image of a Tight rectangle (its frame header
    // already checked against the rectangle and `max_decoded_bytes`) for the
    // sink to decode into `rect` itself, later; true when the sink took it,
    // and with it the bytes of `jpeg` (which it may leave holding others).
    // Until then the decoder decodes the image itself.
    virtual Result<bool> defer_jpeg(Rect rect, std::vector<std::uint8_t>& jpeg,
                                    std::uint64_t max_decoded_bytes) {
        (void)rect, (void)jpeg, (void)max_decoded_bytes;
        return false;
    }

    // How many bytes of whole Hextile tile rows the sink takes at most in one
    // `defer_hextile` (more when a single row is longer); 0 (the default):
    // it paints none itself, and the decoder measures no rows ahead for it.
    virtual std::size_t hextile_rows_bytes() const { return 0; }
    // Offers whole tile rows of a Hextile rectangle, measured and valid
    // (`bytes` are exactly their tiles' bytes), for the sink to paint into
    // `rows.area` itself, later, with a hextile::Painter for `format`; true
    // when it took them (it keeps no reference to `bytes`). The sink then
    // notes their damage itself, one strip of at most
    // hextile::kStripTiles tiles a row, as the decoder's own painting
    // would. Until then the decoder paints them itself.
    virtual Result<bool> defer_hextile(const hextile::TileRows& rows, Bytes bytes,
                                       const WirePixelFormat& format) {
        (void)rows, (void)bytes, (void)format;
        return false;
    }

    // Counts one rectangle of any encoding (pseudo-encodings included).
    void note_rectangle(std::int32_t enc, std::uint16_t width, std::uint16_t height) noexcept {
        rectangles_ = rectangles_ == UINT64_MAX ? rectangles_ : rectangles_ + 1;
        const std::uint64_t px = std::uint64_t{width} * height;
        pixels_ = UINT64_MAX - pixels_ < px ? UINT64_MAX : pixels_ + px;
        for (EncodingCount& e : tally_) {
            if (e.encoding == enc) {
                if (e.count != UINT64_MAX) ++e.count;
                return;
            }
        }
        if (tally_.size() < kMaxTalliedEncodings) {
            tally_.push_back({1, enc});
            tally_changed_ = true;
        }
    }
    // The host's pointer position, for publication after the pass.
    void set_pointer_position(std::uint16_t x, std::uint16_t y) noexcept {
        pointer_position_ = {x, y};
    }

    std::uint64_t rectangles_seen() const { return rectangles_; }
    std::uint64_t pixels_seen() const { return pixels_; }
    const std::vector<EncodingCount>& encoding_tally() const { return tally_; }
    bool tally_changed() const { return tally_changed_; }
    void clear_tally_changed() { tally_changed_ = false; }
    const std::optional<std::array<std::uint16_t, 2>>& pointer_position() const {
        return pointer_position_;
    }
    void clear_pointer_position() { pointer_position_.reset(); }

  private:
    std::uint64_t rectangles_ = 0;
    std::uint64_t pixels_ = 0;
    std::vector<EncodingCount> tally_;
    bool tally_changed_ = false;
    std::optional<std::array<std::uint16_t, 2>> pointer_position_;
};

// ---- Scratch ----------------------------------------------------------------

namespace detail {
class Inflater;
struct InflaterDelete {
    void operator()(Inflater* p) const noexcept;
};
struct MvsDelete {
    void operator()(mvs::MvsDecoder* p) const noexcept;
};
struct JpegDelete {
    void operator()(tight::JpegDecoder* p) const noexcept;
};
}  // namespace detail

// The connection's inflate streams; they are never reset except by Tight's
// reset bits.
enum class StreamId : std::uint8_t {
    Tight0 = 0,
    Tight1 = 1,
    Tight2 = 2,
    Tight3 = 3,
    Zlib = 4,
    Zrle = 5,
    ZlibMono = 6,
    ZlibGray = 7,
    ZlibRgb555 = 8,
};
inline constexpr std::size_t kStreamCount = 9;

struct CachedCursor {
    std::uint32_t id = 0;
    std::uint16_t width = 0, height = 0;
    std::uint16_t hotspot_x = 0, hotspot_y = 0;
    // BGRA, once the image was shown; until then it is still in the host's
    // own layout in `inflated` (R, G, B, unused for every pixel, then every
    // alpha byte), so that an image never shown costs no conversion.
    SharedBytes bgra;
    SharedBytes inflated;
};

// The per-connection work area handed to every step.
class DecodeScratch {
  public:
    static constexpr std::size_t kMinRowBytes = 16 * 1024;
    static constexpr std::size_t kInflateBytes = 64 * 1024;

    explicit DecodeScratch(std::uint32_t width);
    ~DecodeScratch();
    DecodeScratch(DecodeScratch&&) noexcept;
    DecodeScratch& operator=(DecodeScratch&&) noexcept;

    // Grows the row buffer to width * 4 bytes (never shrinks).
    VoidResult ensure_width(std::uint32_t width, const ProtocolLimits& limits);

    detail::Inflater& stream(StreamId id);
    // Replaces a stream with a fresh one (Tight's reset bits).
    void reset_stream(StreamId id);

    // Row buffer: at least 16 KiB and width * 4 bytes, zeroed when grown;
    // holds one row or one tile (64x64 BGRA) of converted pixels.
    std::vector<std::uint8_t> row;
    // Inflate output (64 KiB) with its first unread byte and its end.
    std::unique_ptr<std::uint8_t[]> inflated;
    std::size_t inflated_read = 0;
    std::size_t inflated_end = 0;
    // ZRLE palette.
    std::array<BgraWord, 128> palette{};

    // Work areas of the Tight and pseudo-encoding steps.
    std::array<BgraWord, 256> tight_palette{};
    std::vector<std::uint8_t> tight_decoded;
    std::vector<std::uint8_t> tight_payload;
    std::vector<std::uint8_t> jpeg_output;  // BGRA, for a sink that lends no rows
    std::vector<std::uint8_t> cursor_payload;
    std::vector<std::uint8_t> display_payload;
    std::vector<std::uint8_t> user_payload;
    std::vector<CachedCursor> cursors;  // at most 64, oldest first
    // Tight's JPEG decompressor (created on first use).
    std::unique_ptr<tight::JpegDecoder, detail::JpegDelete> jpeg;

    // MultiVariant codec state (created on first use, kept for the connection)
    // and its 8x8 BGRA cell scratch (stride 32).
    std::unique_ptr<mvs::MvsDecoder, detail::MvsDelete> mvs;
    alignas(16) std::array<std::uint8_t, 256> mvs_tile{};

  private:
    std::array<std::unique_ptr<detail::Inflater, detail::InflaterDelete>, kStreamCount> streams_;
};

// ---- Decoder ----------------------------------------------------------------

namespace detail {
class Step;
class PixelConverter;
}  // namespace detail

class ServerDecoder {
  public:
    static Result<ServerDecoder> create(const WirePixelFormat& format, std::uint32_t width,
                                        std::uint32_t height, const ProtocolLimits& limits);

    StepResult step(Bytes input, DecodeSink& sink, DecodeScratch& scratch, DecodeBudget& budget);

    // True when `step` with no input can still make progress.
    bool can_progress_without_input() const;

    // Raw pixels in the framebuffer's own layout need no conversion, so they
    // may be received straight into the framebuffer instead of the receive
    // buffer. While such a rectangle is under way and no input is unread,
    // the pixels the next input bytes are: the rest of the current row, or
    // whole rows, as many as fit in `max_bytes` (one at least).
    std::optional<Rect> raw_in_place(std::uint64_t max_bytes) const;
    // The next `pixels` whole pixels of that run arrived in the sink's rows
    // as they came on the wire: the decoder lends the rows again (so the
    // sink notes their damage), makes them opaque and goes on as a step
    // that consumed no input would have (the rectangle's end included).
    StepResult took_raw_in_place(std::uint64_t pixels, DecodeSink& sink);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const WirePixelFormat& format() const { return format_; }
    const ProtocolLimits& limits() const { return limits_; }
    const DecoderState& state() const { return state_; }

  private:
    friend class detail::Step;
    ServerDecoder() = default;
    // A rectangle of the update ended: the next one's header, or the
    // update's end (a step that consumed `input` and produced `output`).
    StepResult complete_rect(std::size_t input, std::uint64_t output);

    WirePixelFormat format_;
    std::uint32_t width_ = 0, height_ = 0;
    ProtocolLimits limits_;
    DecoderState state_;
    // FramebufferUpdate in progress.
    std::uint16_t remaining_ = 0;
    std::uint16_t announced_ = 0;
    bool until_last_rect_ = false;
    // An update whose end is still to be reported: its last rectangle
    // answered a message of its own, or a cursor is still to be shown.
    std::optional<std::uint16_t> pending_update_done_;
    // The Apple cursor image defined last in the current update, shown at
    // its end unless another cursor rectangle replaces it before.
    std::optional<CachedCursor> unshown_cursor_;
    // Converters for whole pixels and for ZRLE's CPIXELs (fixed format).
    std::shared_ptr<const detail::PixelConverter> pixel_;
    std::shared_ptr<const detail::PixelConverter> cpixel_;
};

}  // namespace rfb_protocol::decoder
