/*
 * Builds a session configuration step by step and names the quality levels. The with_ methods work
 * on an expiring object, change it and move it on, so calls are chained from new_for and the
 * result must be kept; the text overloads convert to bytes and forward to the byte versions.
 */
#include "vnc_engine/config.hpp"

namespace vnc_engine {

const char* to_string(SessionQuality quality) noexcept {
    switch (quality) {
        case SessionQuality::BlackAndWhite:
            return "BlackAndWhite";
        case SessionQuality::Grayscale:
            return "Grayscale";
        case SessionQuality::Adaptive:
            return "Adaptive";
        case SessionQuality::Highest:
            return "Highest";
    }
    // Reached when the enum holds a value outside its named ones, for example after a cast.
    return "Unknown";
}

namespace {
// A view without a copy; it is used up within the call that stores the bytes.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

SessionConfig SessionConfig::new_for(std::string address) {
    SessionConfig config;
    config.address = std::move(address);
    return config;
}

SessionConfig SessionConfig::with_password(std::span<const std::uint8_t> password) && {
    // Assigning over an earlier buffer wipes it before it is released.
    this->password = runtime::SecretBuffer(password);
    return std::move(*this);
}

SessionConfig SessionConfig::with_password(std::string_view password) && {
    return std::move(*this).with_password(bytes_of(password));
}

SessionConfig SessionConfig::with_apple_credentials(std::span<const std::uint8_t> account,
                                                    std::span<const std::uint8_t> password) && {
    apple_username = runtime::SecretBuffer(account);
    apple_password = runtime::SecretBuffer(password);
    return std::move(*this);
}

SessionConfig SessionConfig::with_apple_credentials(std::string_view account,
                                                    std::string_view password) && {
    return std::move(*this).with_apple_credentials(bytes_of(account), bytes_of(password));
}

SessionConfig SessionConfig::with_pixel_allocator(
    std::shared_ptr<framebuffer::PixelAllocator> allocator) && {
    pixel_allocator = std::move(allocator);
    return std::move(*this);
}

SessionConfig SessionConfig::with_media_decoder_factory(
    std::shared_ptr<MediaDecoderFactory> factory) && {
    media_decoder_factory = std::move(factory);
    // Setting a decoder factory also switches high performance on, so the order of this call and a
    // later change to the flag matters.
    high_performance = true;
    return std::move(*this);
}

}  // namespace vnc_engine
