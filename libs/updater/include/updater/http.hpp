#pragma once
// The HTTP side of the updater: one GET at a time, HTTPS only (also for every
// redirect), with a connect time-out, an abort when the transfer stalls and a
// cap on the body. The curl client is the real one; tests may put their own
// behind the interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace updater {

// How a transfer may behave before it is given up.
struct TransferLimits {
    // Name resolution, TCP connect and TLS handshake together.
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer that moves fewer than `stall_bytes` bytes per second for this
    // long is aborted (a server that stops answering).
    std::chrono::milliseconds stall_time{30'000};
    std::uint32_t stall_bytes = 1;
    long max_redirects = 5;
};

// What the client connects with, beyond the limits.
struct TransferSettings {
    TransferLimits limits;
    // The certificate authorities to trust; empty: the system's.
    std::filesystem::path ca_file;
    std::string user_agent;
};

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body may not be larger; the transfer ends with `too_large` text.
    std::uint64_t max_body = 0;
    std::string too_large;  // the failure text when the body passes max_body
};

// The final response's status line and the headers the updater reads.
struct ResponseHead {
    long status = 0;
    std::string reason;                         // the reason phrase, may be empty
    std::optional<std::string> content_length;  // the raw header value
};

// Receives the response of one request. A failure of either call ends the
// transfer with that text.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    // Once, before any chunk (also for an empty body).
    virtual runtime::Result<void, std::string> head(const ResponseHead& head) = 0;
    virtual runtime::Result<void, std::string> chunk(std::span<const std::byte> bytes) = 0;
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // The GET; the error is the transfer's failure text (or a reader's).
    virtual runtime::Result<void, std::string> get(const Request& request, BodyReader& reader) = 0;
};

// The libcurl client with these settings.
std::unique_ptr<HttpClient> make_curl_client(TransferSettings settings);

// Parses an absolute URL (libcurl's parser). Fails with its message.
runtime::Result<void, std::string> parse_url(const std::string& url);
// The scheme of a URL that parses, in lower case.
runtime::Result<std::string, std::string> url_scheme(const std::string& url);

}  // namespace updater
