/*
 * Carries RFB messages between the host and a Peer, in the clear at first and inside sealed
 * records later. Each direction switches on its own: seal_from_now makes wire and send seal what
 * the host writes, while reads stay plain until read_message sees the client's switch message.
 * From then on read opens records into pending_ and serves bytes from there, so message and record
 * boundaries need not match. The remaining functions decode one encrypted input event.
 */
#include "vnc_engine_testing/apple_host_channel.hpp"

#include <algorithm>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

// Splits into records of at most 32768 payload bytes: 70000 bytes become 32768, 32768 and 4464.
// Empty data yields no record.
Bytes HostChannel::wire(const Bytes& data) {
    if (!records_) return data;
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, data.size() - at);
        const Bytes record =
            records_->seal(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// The lock covers sealing and writing together, so records from two threads reach the client in
// the order they were sealed.
bool HostChannel::send(const Bytes& data) {
    std::lock_guard lock(send_mutex_);
    return peer_.send(wire(data));
}

void HostChannel::seal_from_now(const std::array<std::uint8_t, 16>& k1,
                                const std::array<std::uint8_t, 16>& k2) {
    records_.emplace(k1, k2);
}

// Returns fewer than n bytes when the client leaves or a record does not open; callers compare the
// size. Plain reads take exactly n bytes, so nothing of the first record is consumed before the
// switch.
Bytes HostChannel::read(std::size_t n) {
    if (!client_sealed_) return peer_.read(n);
    while (pending_.size() < n) {
        const Bytes head = peer_.read(2);
        if (head.size() != 2) break;  // the client left
        const std::size_t length = get_be(head.data(), 2);
        const Bytes body = peer_.read(length);
        if (body.size() != length) break;  // cut off by the client leaving
        auto payload = records_->open(concat({head, body}));
        if (!payload) {
            peer_.fail("a record from the client does not open");
            break;
        }
        // A record may hold more than was asked for: after read(1) on 16 payload bytes, 15 stay
        // here for the next call.
        pending_.insert(pending_.end(), payload->begin(), payload->end());
    }
    const std::size_t take = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

// Reads the type, then as many bytes as that type's layout needs, and keeps the whole message in
// m.bytes, type included. Nothing is returned when the client leaves, a length passes its cap or
// the message is not understood; only the last also records a failure here.
std::optional<ClientMessage> HostChannel::read_message() {
    ClientMessage m;
    m.bytes = read(1);
    if (m.bytes.empty()) return std::nullopt;
    m.type = m.bytes[0];
    auto more = [&](std::size_t n) {
        const Bytes b = read(n);
        m.bytes.insert(m.bytes.end(), b.begin(), b.end());
        return b.size() == n;
    };
    // Counts from the start of the message, so the offsets below are positions in m.bytes.
    auto to_total = [&](std::size_t total) { return more(total - m.bytes.size()); };
    bool ok = false;
    switch (m.type) {
        case 0:
            ok = to_total(20);
            break;
        case 2:
            // The count at byte 2 is read only once the first 4 bytes are in: 3 encodings make 4 +
            // 12 = 16 bytes.
            ok = to_total(4) && more(4 * get_be(m.bytes.data() + 2, 2));
            break;
        case 3:
            ok = to_total(10);
            break;
        case 4:
            ok = to_total(8);
            break;
        case 5:
            ok = to_total(6);
            break;
        case 6:
            // The length is unsigned and capped at 1 MiB before anything is read for it, so a
            // negative one counts as too large.
            ok = to_total(8) && get_be(m.bytes.data() + 4, 4) <= (1u << 20) &&
                 more(get_be(m.bytes.data() + 4, 4));
            break;
        case 8:  // server scaling
            ok = to_total(10);
            break;
        case 9:  // automatic framebuffer updates
            ok = to_total(16);
            break;
        case 10:
            ok = to_total(4);
            break;
        case 11:  // pasteboard request
        case 13:  // display choice
        case 14:  // drag
        case 20:  // console visibility
            ok = to_total(8);
            break;
        case 16:
            ok = to_total(18);
            break;
        case 18: {
            // 1: the encryption request (12 bytes); 2: the switch (8 bytes),
            // the last bytes the client sends in the clear.
            if (!to_total(4)) break;
            const std::uint64_t sub = get_be(m.bytes.data() + 2, 2);
            if (sub != 1 && sub != 2) {
                peer_.fail("unknown encryption message " + std::to_string(sub));
                return std::nullopt;
            }
            ok = to_total(sub == 1 ? 12 : 8);
            if (ok && sub == 2) {
                // Without records there would be no keys to open what follows the switch.
                if (!records_) {
                    peer_.fail("switch message before the encryption info");
                    return std::nullopt;
                }
                if (client_sealed_) {
                    peer_.fail("second switch message inside records");
                    return std::nullopt;
                }
                // Set before returning, so the very next byte is already taken from a record.
                client_sealed_ = true;
            }
            break;
        }
        case 21:
            ok = to_total(8);
            break;
        case 34:  // file copy: the length counts version, command, id and payload
            ok = to_total(6) && get_be(m.bytes.data() + 2, 4) <= (1u << 24) &&
                 more(get_be(m.bytes.data() + 2, 4));
            break;
        case 31:  // pasteboard send
        case 32:  // drop
            ok = to_total(16) && get_be(m.bytes.data() + 12, 4) <= (1u << 24) &&
                 more(get_be(m.bytes.data() + 12, 4));
            break;
        case 33:
        case 28:  // the media offer
        case 29:  // display configuration
            // The 16-bit length at byte 2 counts only what follows the first 4 bytes.
            ok = to_total(4) && more(get_be(m.bytes.data() + 2, 2));
            break;
        default:
            // An unknown type has an unknown length, so the start of the next message cannot be
            // found and reading has to end.
            peer_.fail("unknown client message type " + std::to_string(m.type));
            return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return m;
}

// Bytes 2 to 5 of the decrypted block, big-endian.
std::uint32_t InputBlock::keysym() const {
    return static_cast<std::uint32_t>(get_be(block.data() + 2, 4));
}

std::uint16_t InputBlock::apple_code() const {
    return static_cast<std::uint16_t>(get_be(block.data() + 14, 2));
}

// The 18 bytes are type, flag and one AES block, which is decrypted on its own with the given key.
// Any other type or size gives nothing.
std::optional<InputBlock> open_input_event(const ClientMessage& message,
                                           const std::array<std::uint8_t, 16>& key) {
    if (message.type != 16 || message.bytes.size() != 18) return std::nullopt;
    InputBlock out;
    out.apple_code_flag = message.bytes[1] == 1;
    const Bytes plain = aes_ecb(key, message.bytes.data() + 2, 16, false);
    std::copy(plain.begin(), plain.end(), out.block.begin());
    return out;
}

}  // namespace vnc_test::apple
