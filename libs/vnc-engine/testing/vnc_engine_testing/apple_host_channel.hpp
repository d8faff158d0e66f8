#pragma once
// The host's end of the stream after the sign-in: the client's messages
// read in the clear, then out of records, and its encrypted input events
// opened.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vnc_engine_testing/apple_host_records.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

struct ClientMessage {
    std::uint8_t type = 0;
    Bytes bytes;  // the whole message, type byte included
};

// The host's end of the stream after the sign-in: messages from the client
// are read in the clear until its switch message, then out of records;
// what the host sends is sealed once `seal_from_now` was called.
class HostChannel {
  public:
    explicit HostChannel(Peer& peer) : peer_(peer) {}
    // False once the client is gone.
    bool send(const Bytes& bytes);
    // What `send` would put on the wire: the bytes themselves before
    // `seal_from_now`, records of at most 32,768 bytes each after it.
    Bytes wire(const Bytes& bytes);
    // Installs the record keys; from now on the host's bytes are sealed and
    // the client's are opened once its switch message went by.
    void seal_from_now(const std::array<std::uint8_t, 16>& k1,
                       const std::array<std::uint8_t, 16>& k2);
    // One client message; none at the end of the stream, on a message the
    // host does not know or on a record that does not open (recorded).
    std::optional<ClientMessage> read_message();
    // True once the client's switch message was read.
    bool client_switched() const { return client_sealed_; }
    Bytes read(std::size_t n);
    Peer& peer() { return peer_; }

  private:
    Peer& peer_;
    // Sends come from the host's thread and from the test's (announcements).
    std::mutex send_mutex_;
    std::optional<HostRecords> records_;
    bool client_sealed_ = false;
    Bytes pending_;
};

// A decrypted encrypted input event (message type 16).
struct InputBlock {
    bool apple_code_flag = false;
    std::array<std::uint8_t, 16> block{};
    bool is_key() const { return block[0] == 0xFF; }
    bool down() const { return block[1] == 1; }
    std::uint32_t keysym() const;
    std::uint16_t apple_code() const;
};
// None when the message is not an 18-byte type-16 message.
std::optional<InputBlock> open_input_event(const ClientMessage& message,
                                           const std::array<std::uint8_t, 16>& key);

}  // namespace vnc_test::apple
