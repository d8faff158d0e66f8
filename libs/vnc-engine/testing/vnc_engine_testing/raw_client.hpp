#pragma once
// A minimal RFB 3.8 client for peer tests and benchmarks that need to see
// the host's bytes themselves: no security, the engine's pixel format, the
// encodings the caller names, and whole framebuffer updates read through
// the protocol library's decoder into a plain picture.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rfb_protocol/decoder.hpp"

namespace vnc_test {

// The decoded picture: BGRA, width * 4 bytes per row.
class PictureSink final : public rfb_protocol::decoder::DecodeSink {
  public:
    PictureSink(std::uint32_t width, std::uint32_t height);

    rfb_protocol::decoder::VoidResult set_cursor(
        const std::optional<rfb_protocol::decoder::CursorImage>&) override;
    rfb_protocol::decoder::VoidResult write_bgra(rfb_protocol::types::Rect r,
                                                 const std::uint8_t* bgra,
                                                 std::size_t stride) override;
    rfb_protocol::decoder::VoidResult fill_bgra(rfb_protocol::types::Rect r,
                                                rfb_protocol::decoder::BgraWord pixel) override;
    rfb_protocol::decoder::VoidResult copy_rect(rfb_protocol::types::Rect dest, std::uint16_t sx,
                                                std::uint16_t sy) override;
    rfb_protocol::decoder::Result<rfb_protocol::decoder::LentRows> lend_rows(
        rfb_protocol::types::Rect r) override;
    rfb_protocol::decoder::VoidResult resize(std::uint32_t w, std::uint32_t h) override;
    rfb_protocol::decoder::VoidResult set_displays(
        const rfb_protocol::decoder::DisplayLayout&) override;
    rfb_protocol::decoder::VoidResult set_remote_user(
        const rfb_protocol::decoder::RemoteUserUpdate&) override;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  private:
    std::uint8_t* at(std::uint32_t x, std::uint32_t y);
    std::uint32_t width_, height_;
    std::vector<std::uint8_t> pixels_;
};

class RawClient {
  public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects to 127.0.0.1:port, signs in without security, shares the
    // desktop, then sets the engine's pixel format and `encodings`.
    bool connect(std::uint16_t port, std::span<const std::int32_t> encodings, std::string& error);
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }

    bool request_update(bool incremental);

    struct Update {
        std::vector<std::uint8_t> bytes;  // the whole message
        unsigned jpeg_rectangles = 0;     // Tight rectangles that carried JPEG
    };
    // Reads and decodes the next framebuffer update into the picture.
    std::optional<Update> read_update(std::string& error);
    const PictureSink& picture() const { return *sink_; }

  private:
    int fd_ = -1;
    std::uint16_t width_ = 0, height_ = 0;
    std::optional<rfb_protocol::decoder::ServerDecoder> decoder_;
    std::optional<rfb_protocol::decoder::DecodeScratch> scratch_;
    std::unique_ptr<PictureSink> sink_;
    std::vector<std::uint8_t> pending_;
};

// Blocking socket helpers of these clients and of the replay server.
bool read_all(int fd, std::uint8_t* p, std::size_t n);
bool write_all(int fd, const std::uint8_t* p, std::size_t n);
int connect_loopback(std::uint16_t port);

}  // namespace vnc_test
