#pragma once
// The clipboard channel's PDUs (CLIPRDR): the host's messages read into
// values, the client's built as bytes, and the clipboard's text forms.
// Pure: no I/O, no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace rdp_engine::clipboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kMonitorReady = 1;
inline constexpr std::uint16_t kFormatList = 2;
inline constexpr std::uint16_t kFormatListResponse = 3;
inline constexpr std::uint16_t kDataRequest = 4;
inline constexpr std::uint16_t kDataResponse = 5;
inline constexpr std::uint16_t kCapabilities = 7;
inline constexpr std::uint16_t kResponseOk = 0x0001;
inline constexpr std::uint16_t kResponseFail = 0x0002;
inline constexpr std::uint16_t kAsciiNames = 0x0004;
inline constexpr std::uint32_t kUseLongFormatNames = 0x00000002;

inline constexpr std::uint32_t kUnicodeText = 13;  // CF_UNICODETEXT
inline constexpr std::uint32_t kDib = 8;           // CF_DIB
inline constexpr std::uint32_t kDibV5 = 17;        // CF_DIBV5
inline constexpr std::uint32_t kPngId = 0xC0D0;
inline constexpr std::uint32_t kRtfId = 0xC0D1;
inline constexpr std::string_view kPngName = "PNG";
inline constexpr std::string_view kRtfName = "Rich Text Format";

// Larger answers from the host are taken as failed (64 MiB + 4 KiB).
inline constexpr std::uint64_t kMaxHostData = 67112960;

struct HostFormat {
    std::uint32_t id = 0;
    std::string name;  // UTF-8; empty for the predefined formats
    bool operator==(const HostFormat&) const = default;
};

namespace host {
struct MonitorReady {};
struct Capabilities {
    bool long_names = false;
};
struct FormatList {
    std::vector<HostFormat> formats;
};
struct FormatListResponse {};
struct DataRequest {
    std::uint32_t format = 0;
};
// No data: the host marked the answer failed, or it was too large.
struct DataResponse {
    std::optional<Bytes> data;
};
// Locks, file contents and the temporary directory: not used here.
struct Ignored {
    std::uint16_t type = 0;
};
}  // namespace host

using HostMessage =
    std::variant<host::MonitorReady, host::Capabilities, host::FormatList, host::FormatListResponse,
                 host::DataRequest, host::DataResponse, host::Ignored>;

// One PDU of the host. `long_names`: both sides announced long format
// names, so the format list uses them.
runtime::Result<HostMessage, std::string> read_message(std::span<const std::uint8_t> pdu,
                                                       bool long_names);

// What the host's format list offers.
struct Selection {
    enum class Image : std::uint8_t { None, Png, Bitmap };
    bool text = false;
    Image image = Image::None;
    std::uint32_t image_format = 0;
    std::optional<std::uint32_t> rtf_format{};
    bool operator==(const Selection&) const = default;
};
Selection select(const std::vector<HostFormat>& formats);

// The client's PDUs.
Bytes capabilities_pdu(bool long_names);
Bytes format_list_pdu(const std::vector<HostFormat>& formats, bool long_names);
Bytes format_list_response_pdu(bool ok);
Bytes data_request_pdu(std::uint32_t format);
// Without data: a failed response.
Bytes data_response_pdu(const std::optional<Bytes>& data);

// Host text (UTF-16LE up to the first zero unit) as UTF-8 with LF line ends;
// invalid sequences become U+FFFD.
std::string local_text(std::span<const std::uint8_t> utf16);
// Local text as the host's: UTF-16LE with CR LF line ends and one zero unit.
Bytes host_text(std::string_view utf8);

}  // namespace rdp_engine::clipboard
