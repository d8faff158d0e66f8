/*
 * Turns a ProtocolError into a one-line English message and compares two such errors. The error is
 * a flat record: kind decides which of the other fields text() reads, while operator== checks its
 * fields whatever the kind. A value left in a field that the message never shows therefore still
 * makes two errors unequal.
 */
#include "rfb_protocol/error.hpp"

#include <cstring>
#include <string>

namespace rfb_protocol {

namespace {
// Takes unsigned 64-bit values only. The code field goes through std::to_string directly instead,
// since RFB encoding numbers can be negative and would print as huge numbers here.
std::string num(std::uint64_t v) {
    return std::to_string(v);
}
}  // namespace

std::string ProtocolError::text() const {
    switch (kind) {
        case ProtocolErrorKind::NeedMore:
            return "need " + num(missing) + " more byte(s)";
        case ProtocolErrorKind::InvalidBanner:
            return "invalid RFB version banner";
        case ProtocolErrorKind::UnsupportedVersion:
            return "unsupported RFB version " + version.to_string();
        case ProtocolErrorKind::InvalidPixelFormat:
            return "invalid true-color pixel format";
        case ProtocolErrorKind::LimitExceeded:
            // The std::string comes first because what is a C string, and two C strings cannot be
            // joined with +.
            return std::string("declared ") + what + " exceeds the configured protocol limit";
        case ProtocolErrorKind::DimensionsOverflow:
            return "wire dimensions overflow addressable memory";
        case ProtocolErrorKind::RectOutsideFramebuffer:
            return "rectangle lies outside the framebuffer";
        case ProtocolErrorKind::WireRectOutside:
            return "wire rectangle " + num(x) + "," + num(y) + " " + num(width) + "x" +
                   num(height) + " lies outside framebuffer " + num(fb_width) + "x" +
                   num(fb_height);
        case ProtocolErrorKind::FramebufferRectOutside:
            return "framebuffer rectangle " + num(rect_index) + "/" + num(rect_count) +
                   " uses encoding " + std::to_string(code) + " at " + num(x) + "," + num(y) + " " +
                   num(width) + "x" + num(height) + ", outside framebuffer " + num(fb_width) + "x" +
                   num(fb_height);
        case ProtocolErrorKind::UnsupportedMessageType:
            return "unsupported server message type " + std::to_string(code);
        case ProtocolErrorKind::UnsupportedEncoding:
            return "unsupported framebuffer encoding " + std::to_string(code);
        case ProtocolErrorKind::Malformed:
            return std::string("malformed ") + what + " encoding";
        case ProtocolErrorKind::SinkRejected:
            return std::string("decode sink rejected ") + what;
        case ProtocolErrorKind::InvalidUtf8:
            return "text payload is not valid UTF-8";
    }
    return "unknown protocol error";
}

bool ProtocolError::operator==(const ProtocolError& o) const {
    // The what strings are compared by content, as equal literals may have different addresses.
    // Both pointers must be non-null once kind and missing match.
    return kind == o.kind && missing == o.missing && std::strcmp(what, o.what) == 0 &&
           version == o.version && code == o.code && rect_index == o.rect_index &&
           rect_count == o.rect_count && x == o.x && y == o.y && width == o.width &&
           height == o.height && fb_width == o.fb_width && fb_height == o.fb_height;
}

}  // namespace rfb_protocol
