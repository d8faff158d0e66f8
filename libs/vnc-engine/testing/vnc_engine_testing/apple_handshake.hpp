#pragma once
// What an Apple host sends around the sign-in: the 3.889 banner and the
// security types before it, the Apple ServerInit and the session selection
// after it.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// "RFB 003.889\n".
Bytes banner_3889();
// The security type list of RFB 3.7 and later.
Bytes security_types(std::initializer_list<std::uint8_t> types);

struct SessionInfo {
    std::uint16_t info_word = 0;
    std::uint32_t allowed = 3;
    std::string console_user = "ann";
};
// The 76-byte record.
Bytes session_info_record(const SessionInfo& info);
// u16 length | payload: 00, silent bit, status, 00, then the record when given.
Bytes session_select_ack(std::uint8_t status, const std::optional<SessionInfo>& info = {},
                         bool silent = false);

// ServerInit of an Apple host: size, the client's own 32-bit format, the
// name field holding the 22-byte prefix (00 00, flags, 16 capability
// bytes) and the name.
Bytes apple_server_init(std::uint16_t width, std::uint16_t height, std::uint32_t flags,
                        const std::array<std::uint8_t, 16>& capabilities, const std::string& name);

}  // namespace vnc_test::apple
