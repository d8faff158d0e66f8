#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: a test CA and a
// server certificate for 127.0.0.1 made at start, answers per path, and a
// record of the requests it saw.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater_test {

struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool content_length = true;  // without it the body ends with the connection
    // After this many body bytes the server stops sending (and waits).
    std::optional<std::size_t> stall_after;
};

struct SeenRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string base() const;
    std::uint16_t port() const;
    // The CA that signed the server's certificate, as a PEM file.
    const std::filesystem::path& ca_file() const;

    void answer(const std::string& path, Answer answer);
    std::vector<SeenRequest> requests() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace updater_test
