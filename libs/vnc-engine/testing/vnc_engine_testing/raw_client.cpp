/*
 * A small blocking RFB client that drives the engine's decoder directly, without a session, and
 * keeps the exact bytes of the updates it reads. RawClient::connect does the handshake and creates
 * the decoder, its scratch space and the PictureSink, so it must succeed before request_update and
 * read_update are used. read_update then feeds socket bytes to the decoder, which writes its
 * pixels into the sink, until one update is complete.
 */
#include "vnc_engine_testing/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rfb_protocol/client.hpp"

namespace vnc_test {

namespace dec = rfb_protocol::decoder;
using rfb_protocol::types::Rect;

// A read on a socket may return fewer bytes than asked for, so this loops until n have arrived.
// End of stream and errors both give false, and part of the buffer may have been filled by then.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Requests are a few bytes long; without this option they could be held back to be joined with
    // later data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---------------------------------------------------------------- picture

PictureSink::PictureSink(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 4) {}

// Rows are packed without padding, four bytes a pixel: in a picture 320 wide, x 2 and y 1 give
// byte (320 + 2) * 4 = 1288. Nothing is checked here, so callers pass positions inside the
// picture.
std::uint8_t* PictureSink::at(std::uint32_t x, std::uint32_t y) {
    return pixels_.data() + (std::size_t{y} * width_ + x) * 4;
}

dec::VoidResult PictureSink::set_cursor(const std::optional<dec::CursorImage>&) {
    return {};
}

// stride is the distance in bytes between source rows and may exceed the rectangle's width; the
// target always advances by the picture's own row.
dec::VoidResult PictureSink::write_bgra(Rect r, const std::uint8_t* p, std::size_t stride) {
    for (std::uint32_t y = 0; y < r.height; ++y)
        std::memcpy(at(r.x, r.y + y), p + y * stride, std::size_t{r.width} * 4);
    return {};
}

dec::VoidResult PictureSink::fill_bgra(Rect r, dec::BgraWord px) {
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x) std::memcpy(at(r.x + x, r.y + y), &px, 4);
    return {};
}

dec::VoidResult PictureSink::copy_rect(Rect d, std::uint16_t sx, std::uint16_t sy) {
    // Only the source is checked here: in a picture 320 wide, sx 300 with width 40 reaches 340 and
    // is rejected.
    if (std::uint32_t{sx} + d.width > width_ || std::uint32_t{sy} + d.height > height_)
        return runtime::Err{rfb_protocol::ProtocolError::sink_rejected("copy source")};
    for (std::uint32_t y = 0; y < d.height; ++y) {
        // Source and target may overlap, so rows are taken in the order that reads each one before
        // it is overwritten. Moving down from sy 8 to d.y 10 with height 4 copies rows 3, 2, 1, 0;
        // moving up starts at row 0. Within a row, memmove handles the overlap.
        const std::uint32_t row = sy > d.y ? y : d.height - 1 - y;
        std::memmove(at(d.x, d.y + row), at(sx, sy + row), std::size_t{d.width} * 4);
    }
    return {};
}

dec::Result<dec::LentRows> PictureSink::lend_rows(Rect r) {
    if (r.width == 0 || r.height == 0) return dec::LentRows{};
    std::uint8_t* first = at(r.x, r.y);
    // The lent length runs to the end of the whole picture, not of the rectangle, and the stride
    // is a full picture row, so the borrower must skip the pixels beside the rectangle.
    return dec::LentRows{first, static_cast<std::size_t>(pixels_.data() + pixels_.size() - first),
                         std::size_t{width_} * 4};
}

dec::VoidResult PictureSink::resize(std::uint32_t w, std::uint32_t h) {
    width_ = w;
    height_ = h;
    // Old content is dropped and the picture starts as zeros. Rows lent earlier must not be used
    // after this, as the storage may move.
    pixels_.assign(std::size_t{w} * h * 4, 0);
    return {};
}

dec::VoidResult PictureSink::set_displays(const dec::DisplayLayout&) {
    return {};
}

dec::VoidResult PictureSink::set_remote_user(const dec::RemoteUserUpdate&) {
    return {};
}

// ---------------------------------------------------------------- client

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::connect(std::uint16_t port, std::span<const std::int32_t> encodings,
                        std::string& error) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return error = "cannot connect", false;
    std::uint8_t version[12];
    if (!read_all(fd_, version, 12)) return error = "no version from the server", false;
    static const char kVersion[] = "RFB 003.008\n";
    if (!write_all(fd_, reinterpret_cast<const std::uint8_t*>(kVersion), 12)) return false;
    std::uint8_t count = 0;
    if (!read_all(fd_, &count, 1) || count == 0) return error = "no security types", false;
    // The list is read to stay in step with the stream but not searched: type 1 (None) is
    // requested regardless, and a server that does not accept it shows up below as a failed read
    // or a nonzero result.
    std::vector<std::uint8_t> types(count);
    if (!read_all(fd_, types.data(), count)) return error = "no security types", false;
    const std::uint8_t none = 1;
    std::uint8_t result[4];
    if (!write_all(fd_, &none, 1) || !read_all(fd_, result, 4) ||
        (result[0] | result[1] | result[2] | result[3]) != 0)
        return error = "security refused", false;
    // Asks the server to leave other clients connected.
    const std::uint8_t shared = 1;
    std::uint8_t init[24];
    if (!write_all(fd_, &shared, 1) || !read_all(fd_, init, 24))
        return error = "no server init", false;
    // Sizes are big-endian: bytes 0x01 0x40 give 320. The server's pixel format, in bytes 4 to 19,
    // is passed over because the client sets its own below.
    width_ = static_cast<std::uint16_t>(init[0] << 8 | init[1]);
    height_ = static_cast<std::uint16_t>(init[2] << 8 | init[3]);
    std::vector<std::uint8_t> name(std::size_t{init[20]} << 24 | std::size_t{init[21]} << 16 |
                                   std::size_t{init[22]} << 8 | init[23]);
    if (!read_all(fd_, name.data(), name.size())) return error = "no server name", false;

    const rfb_protocol::types::WirePixelFormat format;  // the engine's
    const auto pf = rfb_protocol::client::encode_set_pixel_format(format);
    // Four bytes of message header, then four for each encoding.
    std::vector<std::uint8_t> list(4 + 4 * encodings.size());
    auto n = rfb_protocol::client::encode_set_encodings(encodings, list);
    if (!n || !write_all(fd_, pf.data(), pf.size()) || !write_all(fd_, list.data(), *n))
        return error = "cannot send the encodings", false;
    auto created = dec::ServerDecoder::create(format, width_, height_, dec::ProtocolLimits{});
    if (!created) return error = created.error().text(), false;
    decoder_.emplace(std::move(*created));
    scratch_.emplace(width_);
    sink_ = std::make_unique<PictureSink>(width_, height_);
    return true;
}

bool RawClient::request_update(bool incremental) {
    const auto r = rfb_protocol::client::encode_framebuffer_update_request(
        Rect{0, 0, width_, height_}, incremental);
    return write_all(fd_, r.data(), r.size());
}

// Bytes received beyond the end of this update stay in pending_ and are used first by the next
// call.
std::optional<RawClient::Update> RawClient::read_update(std::string& error) {
    Update update;
    bool in_jpeg = false;
    for (;;) {
        auto budget = dec::DecodeBudget::unlimited();
        auto step = decoder_->step(pending_, *sink_, *scratch_, budget);
        if (!step) return error = step.error().text(), std::nullopt;
        // The read blocks, so a server with nothing to send holds the caller here.
        if (step->kind == dec::DecodeStep::Kind::NeedBytes) {
            std::uint8_t buf[1 << 16];
            const ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) return error = "the server closed the connection", std::nullopt;
            pending_.insert(pending_.end(), buf, buf + r);
            continue;
        }
        if (step->kind == dec::DecodeStep::Kind::BudgetSpent)
            return error = "budget spent without a budget", std::nullopt;
        const auto used = static_cast<std::ptrdiff_t>(step->input);
        // Consumed bytes are saved before they are erased, so the update can be replayed. Messages
        // other than UpdateDone do not end the loop, and their bytes are kept as well.
        update.bytes.insert(update.bytes.end(), pending_.begin(), pending_.begin() + used);
        pending_.erase(pending_.begin(), pending_.begin() + used);
        const auto* tight = std::get_if<dec::state::Tight>(&decoder_->state());
        const bool jpeg = tight && tight->phase == dec::state::Tight::Phase::JpegData;
        // Counts only the step that enters the JPEG phase, so data that arrives over several steps
        // is one rectangle.
        if (jpeg && !in_jpeg) ++update.jpeg_rectangles;
        in_jpeg = jpeg;
        if (step->kind == dec::DecodeStep::Kind::Message &&
            std::holds_alternative<dec::UpdateDone>(*step->message))
            return update;
    }
}

}  // namespace vnc_test
