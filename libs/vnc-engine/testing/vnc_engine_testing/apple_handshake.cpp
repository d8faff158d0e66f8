/*
 * Builds the fixed-layout messages a host sends before and after the sign-in, as plain byte
 * strings for the caller to send. Length fields are computed from the parts they cover, and
 * nothing is kept between calls.
 */
#include "vnc_engine_testing/apple_handshake.hpp"

#include <algorithm>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

Bytes banner_3889() {
    return bytes("RFB 003.889\n");
}

// A count byte, then the types: {30, 33} becomes 02 1E 21. The count has to fit one byte.
Bytes security_types(std::initializer_list<std::uint8_t> types) {
    Bytes out(types.size() + 1);
    out[0] = static_cast<std::uint8_t>(types.size());
    std::copy(types.begin(), types.end(), out.begin() + 1);
    return out;
}

// The leading 0x4A is 74, the bytes after the length field: 2 + 4 + 4 + 64. The name is cut at 63
// bytes so that its field still ends in a zero.
Bytes session_info_record(const SessionInfo& info) {
    Bytes user(64, 0);
    std::copy_n(info.console_user.begin(), std::min<std::size_t>(63, info.console_user.size()),
                user.begin());
    return concat({be(0x4A, 2), be(info.info_word, 2), u32(info.allowed), u32(0), user});
}

// The length leaves out its own two bytes: 4 without a record, 4 + 76 = 80 with one.
Bytes session_select_ack(std::uint8_t status, const std::optional<SessionInfo>& info, bool silent) {
    Bytes payload = {0x00, static_cast<std::uint8_t>(silent ? 1 : 0), status, 0x00};
    if (info) payload = concat({payload, session_info_record(*info)});
    return concat({be(payload.size(), 2), payload});
}

// The name length includes the prefix of 2 + 4 + 16 = 22 bytes, so "Studio" is announced as 28.
Bytes apple_server_init(std::uint16_t width, std::uint16_t height, std::uint32_t flags,
                        const std::array<std::uint8_t, 16>& capabilities, const std::string& name) {
    const Bytes format = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    return concat({be(width, 2),
                   be(height, 2),
                   format,
                   u32(static_cast<std::uint32_t>(22 + name.size())),
                   {0, 0},
                   u32(flags),
                   Bytes(capabilities.begin(), capabilities.end()),
                   bytes(name)});
}

}  // namespace vnc_test::apple
