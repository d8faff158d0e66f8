// Received bytes through the record opener: the first input byte picks the
// read size and the receive buffer's capacity, the rest is the stream. Then
// the same bytes as a payload: sealed and opened again, they must come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vnc_engine/apple_record.hpp"

namespace rec = vnc_engine::apple_record;

namespace {
// Two independent passes share this fixed key and IV. The first accepts errors from the opener and
// simply stops, so it looks for crashes on arbitrary bytes. The second aborts on an error or a
// mismatch, with the reader starting from the writer's key and IV and taking the records in sealed
// order.
constexpr std::array<std::uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<std::uint8_t, 16> kIv{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Ranges from 1 to 64, never 0, so the loop below advances. A first byte of 0x85 gives chunks
    // of 6 and the 40,000 capacity.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::size_t capacity = data[0] & 0x80 ? 40'000 : 70'000;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    {
        rec::AppleRecordOpener opener(rec::AppleRecordReader(kKey, kIv));
        session_core::buffer::FixedIoBuffer receive(capacity);
        for (std::size_t off = 0; off < stream.size(); off += chunk) {
            opener.push(stream.subspan(off, std::min(chunk, stream.size() - off)));
            if (opener.drain(receive).is_err()) break;
            // Emptied once over half full, to leave room for later drains.
            if (receive.len() > capacity / 2) (void)receive.consume(receive.len());
        }
    }
    {
        runtime::SeededRandom random(size);
        rec::AppleRecordWriter writer(kKey, kIv, &random);
        rec::AppleRecordReader reader(kKey, kIv);
        std::vector<std::uint8_t> sealed;
        if (writer.seal_all(stream, sealed).is_err()) std::abort();
        std::size_t off = 0;
        std::size_t got = 0;
        while (off < sealed.size()) {
            auto step = reader.open_next(std::span(sealed).subspan(off));
            if (step.is_err()) std::abort();
            auto* opened = std::get_if<rec::AppleRecordReader::Opened>(&*step);
            if (!opened) std::abort();
            // The size test comes first because it bounds the memcmp; got never exceeds the stream
            // size, so the subtraction cannot wrap.
            if (opened->payload.size() > stream.size() - got ||
                std::memcmp(opened->payload.data(), stream.data() + got, opened->payload.size()) !=
                    0) {
                std::abort();
            }
            got += opened->payload.size();
            off += opened->consumed;
        }
        // Catches a tail that was never sealed, which the per-record comparison would miss.
        if (got != stream.size()) std::abort();
    }
    return 0;
}
