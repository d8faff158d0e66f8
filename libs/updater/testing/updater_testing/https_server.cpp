/*
 * Runs a TLS server inside the test process. The constructor makes the certificates, listens on a
 * loopback port that the system picks and starts an accepting thread, which gives each connection
 * a thread of its own. Such a thread reads one request head, records it, looks up the answer for
 * its path, sends that and closes. The mutex guards the answers, the recorded requests and the
 * list of threads, which tests and server threads share. Stopping goes through a flag and a pipe
 * that wake the waiting threads, so the destructor can join them.
 */
#include "updater_testing/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace updater_test {

namespace {

namespace fs = std::filesystem;

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EC key");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    // X509_add_ext stores a copy, at the end because of the -1, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer and, without an issuer key, is signed
// with its own key; that is how the CA is made. The caller owns the result.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               long serial) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour before now until 24 hours after, so a server object that lives longer
    // than a day would fail verification.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients that connect to an IP address compare it with this entry, so the name in CN
        // would not be enough.
        add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can have, hence the cast
    // to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Lives on the heap behind the unique_ptr, so the threads can keep pointers to it. The context,
// sockets, port and paths are set before the accepting thread starts and are read without the
// lock.
struct HttpsServer::State {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    // The read end is polled by every waiting thread and the write end gets one byte at the stop.
    // Nobody reads that byte, so the pipe stays readable and wakes all of them, not just the
    // first.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    fs::path dir;
    fs::path ca;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<SeenRequest> seen;
    std::vector<std::thread> connections;
    std::thread acceptor;

    // Waits until the socket has something to read or the server stops.
    bool wait_readable(int fd) {
        while (!stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, 200);
            if (n < 0) return false;
            // The stop is looked at first, so it wins over data that is waiting. Any event on the
            // socket, a hangup included, counts as readable, and the read that follows reports
            // what happened.
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
        return false;
    }

    // Owns `fd` and closes it on every path. A head that never reaches its blank line, because the
    // client left, the server stopped or the size limit was hit, gets no answer and is not
    // recorded.
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string request;
        if (wait_readable(fd) && SSL_accept(ssl) == 1) {
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                // Bytes that TLS has already decrypted no longer show up in poll, so waiting while
                // some are pending could hang.
                if (SSL_pending(ssl) == 0 && !wait_readable(fd)) break;
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (request.find("\r\n\r\n") != std::string::npos) respond(ssl, fd, request);
        }
        // Tells the client that the stream ended on purpose, which matters for an answer without
        // Content-Length, whose body ends with the connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    void respond(SSL* ssl, int fd, const std::string& request) {
        SeenRequest seen_request;
        const std::size_t line_end = request.find("\r\n");
        const std::string line = request.substr(0, line_end);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, so 5 characters from 4 on give
        // "/feed". A query string would stay part of the path.
        seen_request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = line_end + 2;
        while (at < request.size()) {
            const std::size_t end = request.find("\r\n", at);
            if (end == at || end == std::string::npos) break;
            const std::string header = request.substr(at, end - at);
            const std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                seen_request.headers[lower(header.substr(0, colon))] = value;
            }
            at = end + 2;
        }
        Answer answer;
        {
            // The request is recorded before anything is sent, so a client that has its answer
            // will find it in requests(). The answer is copied out, so a slow or stalled send
            // doesn't hold the lock.
            std::lock_guard lock(mutex);
            seen.push_back(seen_request);
            const auto it = answers.find(seen_request.path);
            if (it != answers.end()) {
                answer = it->second;
            } else {
                answer.status = 404;
                answer.reason = "Not Found";
            }
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        // Announces the full body even when stall_after cuts it short, so the client keeps waiting
        // for the rest.
        if (answer.content_length)
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
        // A stall point past the end sends the whole body, and the connection still stalls after
        // it.
        const std::size_t send = answer.stall_after
                                     ? std::min(*answer.stall_after, answer.body.size())
                                     : answer.body.size();
        std::size_t sent = 0;
        while (sent < send) {
            // 16384 bytes is the most that one TLS record carries: a body of 40000 goes out as
            // 16384, 16384 and 7232.
            const std::size_t piece = std::min<std::size_t>(send - sent, 16384);
            const int n = SSL_write(ssl, answer.body.data() + sent, static_cast<int>(piece));
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        if (answer.stall_after) {
            // Silent until the client gives up (it closes) or the server stops.
            while (wait_readable(fd)) {
                char buffer[256];
                // Reads below the TLS layer, since the content doesn't matter here; 0 means that
                // the client has closed.
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
        }
    }

    void accept_loop() {
        while (!stopping) {
            if (!wait_readable(listener)) break;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // `fd` is captured by value because the variable ends with this pass of the loop.
            // Finished threads stay in the list until the destructor joins them.
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

HttpsServer::HttpsServer() : state_(std::make_unique<State>()) {
    // A client that gives up mid-answer (an oversize feed, a timeout) closes
    // its end while the server still writes: that is an error of the write,
    // not the end of the test process.
    ::signal(SIGPIPE, SIG_IGN);
    State& s = *state_;
    // A client that gives up mid-body (an oversize feed, a stall) closes its
    // end while an answer is still being written: the write must fail, not
    // kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/updater-https-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    s.dir = pattern;
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "updater test CA", nullptr, nullptr, true, 1);
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, false, 2);
    s.ca = s.dir / "ca.pem";
    FILE* f = std::fopen(s.ca.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);

    // The context takes its own references to the certificate and key, so the local ones can be
    // freed below.
    s.ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(s.ctx, cert);
    SSL_CTX_use_PrivateKey(s.ctx, key);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);

    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listener, 16) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    if (::pipe(s.wake) != 0) throw std::runtime_error("pipe");
    // Started last, since the thread uses the listener, the pipe and the context at once.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The order matters: wake the threads, join the acceptor so that no connection can be added, join
// the connections, and only then close and free what they were using.
HttpsServer::~HttpsServer() {
    State& s = *state_;
    s.stopping = true;
    [[maybe_unused]] const auto n = ::write(s.wake[1], "x", 1);
    s.acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(s.mutex);
        // Joining happens outside the lock because respond() takes the same mutex, and a join
        // under the lock could wait forever.
        connections.swap(s.connections);
    }
    for (auto& t : connections) t.join();
    ::close(s.listener);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    SSL_CTX_free(s.ctx);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
}

std::string HttpsServer::base() const {
    return "https://127.0.0.1:" + std::to_string(state_->port);
}
std::uint16_t HttpsServer::port() const {
    return state_->port;
}
// The reference and the file itself last only as long as the server.
const fs::path& HttpsServer::ca_file() const {
    return state_->ca;
}

// Replaces an earlier answer for the same path and counts for later requests; one already being
// answered has its own copy.
void HttpsServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[path] = std::move(answer);
}

std::vector<SeenRequest> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

}  // namespace updater_test
