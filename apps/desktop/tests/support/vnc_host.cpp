/*
 * Plays the server side of an RFB 3.8 connection for the client under test. The single script,
 * serve(), goes through the handshake in protocol order, checks the password answer if there is
 * one to check, and then consumes client messages until a read comes up short. Its findings go
 * into atomic counters and two lists under a mutex, so a test can poll them while the script is
 * still running.
 */
#include "support/vnc_host.hpp"

#include "vnc_engine/auth.hpp"

namespace vellicast::testing {

namespace {

using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::u32;

// Reads four bytes, highest first: 0, 0, 1, 2 gives 258. The caller makes sure that at + 3 lies
// inside the buffer.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

// A constant challenge makes the right answer depend on the password alone.
constexpr std::uint8_t kChallenge = 0x5a;

}  // namespace

VncHost::VncHost(std::optional<std::string> password, std::string address, std::uint16_t port)
    : password_(std::move(password)),
      server_(std::make_unique<vnc_test::ScriptServer>(
          std::vector<vnc_test::ScriptServer::Script>{[this](vnc_test::Peer& p) { serve(p); }},
          std::move(address), port)) {}

VncHost::~VncHost() {
    // The script captured this and writes to the counters and lists, so the server goes before
    // them.
    server_.reset();
}

std::vector<std::vector<std::int32_t>> VncHost::encodings() const {
    std::lock_guard lock(mutex_);
    return encodings_;
}

std::vector<std::string> VncHost::cut_texts() const {
    std::lock_guard lock(mutex_);
    return cut_texts_;
}

void VncHost::serve(vnc_test::Peer& peer) {
    const Bytes banner = bytes("RFB 003.008\n");
    peer.send(banner);
    if (peer.read(12).size() != 12) return;
    if (password_) {
        peer.send({1, 2});
        if (peer.read(1).size() != 1) return;
        std::array<std::uint8_t, 16> challenge;
        challenge.fill(kChallenge);
        peer.send(Bytes(challenge.begin(), challenge.end()));
        const Bytes answer = peer.read(16);
        if (answer.size() == 16) ++answers_;
        const auto expected = vnc_engine::auth::encrypt_vnc_challenge(
            challenge,
            {reinterpret_cast<const std::uint8_t*>(password_->data()), password_->size()});
        if (!expected || answer != Bytes(expected->begin(), expected->end())) {
            ++refused_;
            // The 14 is the byte length of the reason and has to change with its text.
            peer.send(concat({u32(1), u32(14), bytes("wrong password")}));
            return;
        }
    } else {
        peer.send({1, 1});
        if (peer.read(1).size() != 1) return;
    }
    ++accepted_;
    peer.send(u32(0));
    if (peer.read(1).size() != 1) return;  // ClientInit
    peer.send(concat({{0, 8, 0, 6, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                      u32(4),
                      bytes("host")}));
    ++running_;
    for (;;) {
        // RFB messages carry no common length field, so each branch has to consume its message
        // exactly; one byte too few and the next type would be read out of a payload.
        const Bytes type = peer.read(1);
        if (type.empty()) break;
        if (type[0] == 0) {
            if (peer.read(19).size() != 19) break;
        } else if (type[0] == 2) {
            const Bytes head = peer.read(3);
            if (head.size() != 3) break;
            // The byte at 0 is padding. Bytes 0 and 3 after it give 3 encodings, so 12 bytes
            // follow.
            const std::size_t count = std::size_t{head[1]} << 8 | head[2];
            const Bytes list = peer.read(4 * count);
            if (list.size() != 4 * count) break;
            std::vector<std::int32_t> numbers;
            for (std::size_t i = 0; i < count; ++i) {
                numbers.push_back(static_cast<std::int32_t>(be32(list, 4 * i)));
            }
            std::lock_guard lock(mutex_);
            encodings_.push_back(std::move(numbers));
        } else if (type[0] == 3) {
            if (peer.read(9).size() != 9) break;
        } else if (type[0] == 4) {
            if (peer.read(7).size() != 7) break;
        } else if (type[0] == 5) {
            if (peer.read(5).size() != 5) break;
        } else if (type[0] == 6) {
            const Bytes head = peer.read(7);
            if (head.size() != 7) break;
            const Bytes text = peer.read(be32(head, 3));
            std::lock_guard lock(mutex_);
            cut_texts_.emplace_back(text.begin(), text.end());
        } else {
            // The length of an unknown message can't be known, so there is no way to find the next
            // one.
            peer.drain();
            break;
        }
    }
    // Lowered before ended_ rises, so a test that sees the end counted finds running() already
    // down.
    --running_;
    ++ended_;
}

}  // namespace vellicast::testing
