// The libcurl client: HTTPS only (for the request and every redirect), a
// connect time-out and a stall abort instead of a whole-transfer time limit,
// and a body cap that is checked against Content-Length and while reading.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "threads.hpp"
#include "updater/http.hpp"

namespace updater {

namespace {

// libcurl's global set-up has to come before its other calls, and call_once makes a second thread
// wait until it is done. Both the CurlClient constructor and url_scheme come through here, as
// either may be first.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// HTTP/2 and later carry no reason phrase; the usual one stands in.
std::string_view standard_reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// The state of one request, handed to libcurl's C callbacks as a plain pointer; it lives on the
// stack of CurlClient::get while the transfer runs. A callback can signal failure only by its
// return value, so it leaves the text in `failure` for get to report.
struct Transfer {
    const Request& request;
    BodyReader& reader;
    ResponseHead head;
    bool head_delivered = false;
    std::uint64_t received = 0;
    std::optional<std::string> failure;

    runtime::Result<void, std::string> deliver_head() {
        // Set before the reader is called, so that the head is handed over at most once even if
        // the reader refuses it.
        head_delivered = true;
        if (head.reason.empty()) head.reason = std::string(standard_reason(head.status));
        return reader.head(head);
    }

    // libcurl calls this for each header line, the status line and the closing blank line
    // included. Returning n goes on; returning 0 aborts the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or an interim one) starts afresh.
            t.head = ResponseHead{};
            const std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // "HTTP/1.1 404 Not Found" gives the status 404 and the reason "Not Found".
                // "HTTP/2 200" has no second space, so the reason stays empty and deliver_head
                // fills in the usual one, if it knows any.
                std::string_view rest = line.substr(sp + 1);
                const std::size_t sp2 = rest.find(' ');
                const std::string_view code = trim(rest.substr(0, sp2));
                std::from_chars(code.data(), code.data() + code.size(), t.head.status);
                if (sp2 != std::string_view::npos)
                    t.head.reason = std::string(trim(rest.substr(sp2 + 1)));
            }
            return n;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            iequals(trim(line.substr(0, colon)), "content-length")) {
            t.head.content_length = std::string(trim(line.substr(colon + 1)));
            return n;
        }
        // Only a 2xx response is refused for its announced length; the body of an error response
        // is still capped as it arrives, in on_body.
        if (trim(line).empty() && t.head.status >= 200 && t.head.status <= 299 &&
            t.head.content_length) {
            // The end of the final response's headers: a body announced larger
            // than allowed is refused before it is read.
            std::uint64_t announced = 0;
            const std::string& v = *t.head.content_length;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
            // A length that is malformed or does not fit 64 bits is passed over here, and on_body
            // counts what really arrives.
            if (ec == std::errc{} && end == v.data() + v.size() && announced > t.request.max_body) {
                t.failure = t.request.too_large;
                return 0;
            }
        }
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (redirect_status(t.head.status)) return n;  // the body of a redirect being followed
        if (!t.head_delivered) {
            if (auto r = t.deliver_head(); !r) {
                t.failure = std::move(r).error();
                return 0;
            }
        }
        // Checked before the reader sees the bytes, so it never gets more than max_body in total.
        // With a cap of 100 and 90 received, a chunk of 11 is refused whole. The std::min keeps
        // the unsigned subtraction from wrapping.
        if (n > t.request.max_body - std::min(t.received, t.request.max_body)) {
            t.failure = t.request.too_large;
            return 0;
        }
        t.received += n;
        if (auto r = t.reader.chunk(std::as_bytes(std::span(data, n))); !r) {
            t.failure = std::move(r).error();
            return 0;
        }
        return n;
    }
};

// A result other than 0 makes libcurl abort the transfer, and get then returns an error.
int stop_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return threads::stopping() ? 1 : 0;
}

// Each get builds its own easy handle and Transfer and only reads settings_, so no connection or
// response state carries over to the next request.
class CurlClient final : public HttpClient {
  public:
    explicit CurlClient(TransferSettings settings) : settings_(std::move(settings)) { init_curl(); }

    // An HTTP error status is not a failure at this level: a 404 reaches the reader as the status
    // in the head, and get succeeds unless the reader refuses it.
    runtime::Result<void, std::string> get(const Request& request, BodyReader& reader) override {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return runtime::Err{std::string("the HTTP client could not be created")};
        CURL* h = easy.get();
        char error[CURL_ERROR_SIZE] = {};
        Transfer transfer{request, reader, {}, false, 0, std::nullopt};

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        for (const auto& [name, value] : request.headers) {
            const std::string line = name + ": " + value;
            // On failure the old list still belongs to `headers` and is freed with it. On success
            // `grown` is the whole list, often at the same address, so ownership is released
            // before the reset; otherwise the reset would free the list it was just given.
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (grown == nullptr) return runtime::Err{std::string("out of memory")};
            (void)headers.release();
            headers.reset(grown);
        }
        const TransferLimits& limits = settings_.limits;
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Without this libcurl may use signals for time-outs while resolving names, which does not
        // suit a process with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Nothing but HTTPS, for the request and for every redirect.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings_.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.stall_bytes));
        // The cast to seconds rounds down and 0 would turn the stall check off, so the time is at
        // least 1: 500 ms becomes 1 s instead of 0.
        curl_easy_setopt(
            h, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::seconds>(limits.stall_time).count())));
        if (!settings_.user_agent.empty())
            curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        // A process that exits does not wait for a transfer.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_when_exiting);

        const CURLcode rc = curl_easy_perform(h);
        // Looked at before rc, because a callback that stops the transfer shows up in rc only as a
        // general write error, while `failure` holds the actual reason.
        if (transfer.failure) return runtime::Err{std::move(*transfer.failure)};
        if (rc != CURLE_OK) {
            return runtime::Err{error[0] != '\0' ? std::string(error)
                                                 : std::string(curl_easy_strerror(rc))};
        }
        // on_body delivers the head with the first body bytes, so a response without a body, such
        // as a 204, gets its head delivered here.
        if (!transfer.head_delivered) VC_TRY(transfer.deliver_head());
        return {};
    }

  private:
    TransferSettings settings_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(TransferSettings settings) {
    return std::make_unique<CurlClient>(std::move(settings));
}

// With the flags at 0, libcurl refuses a URL without a scheme and one whose scheme it does not
// support. Other schemes than https can still come back, in lower case, so the caller has to
// compare the result itself.
runtime::Result<std::string, std::string> url_scheme(const std::string& url) {
    init_curl();
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return runtime::Err{std::string("out of memory")};
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return runtime::Err{std::string(curl_url_strerror(rc))};
    char* scheme = nullptr;
    if (const CURLUcode rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK)
        return runtime::Err{std::string(curl_url_strerror(rc))};
    std::string out(scheme);
    curl_free(scheme);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the verdict and the error text matter here; the scheme is dropped.
runtime::Result<void, std::string> parse_url(const std::string& url) {
    VC_TRY(url_scheme(url));
    return {};
}

}  // namespace updater
