#include "inflate_stream.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace rfb_protocol::inflate {

namespace {

#ifdef RFB_PROTOCOL_INFLATE_CROSS_CHECK
std::atomic<bool> g_cross_check{true};  // fuzz builds
#else
std::atomic<bool> g_cross_check{false};
#endif

// ISA-L counts in 32 bits; longer spans go in pieces.
constexpr std::size_t kMaxSpan = std::numeric_limits<std::uint32_t>::max();

// Something for next_in to point at when the caller has no input.
const std::uint8_t kNoInput = 0;

[[noreturn]] void diverged(const char* what) {
    std::fprintf(stderr, "inflate cross-check: %s\n", what);
    std::abort();
}

}  // namespace

void set_cross_check(bool on) {
    g_cross_check.store(on, std::memory_order_relaxed);
}

bool cross_check() {
    return g_cross_check.load(std::memory_order_relaxed);
}

struct Stream::State {
    inflate_state isal;
    std::uint8_t header[6]{};  // CMF, FLG and a dictionary id
    std::uint8_t header_len = 0;
    bool started = false;  // header accepted, ISA-L running
    bool failed = false;
    bool ended = false;
};

// zlib beside ISA-L on the same bytes. Both outputs are prefixes of one
// stream, so they are compared as far as both have come.
struct Stream::Shadow {
    z_stream zs{};
    bool ready = false;
    bool failed = false;
    bool ended = false;
    std::vector<std::uint8_t> zlib_out;  // not yet matched
    std::vector<std::uint8_t> isal_out;  // not yet matched

    Shadow() { ready = inflateInit(&zs) == Z_OK; }
    ~Shadow() {
        if (ready) inflateEnd(&zs);
    }
    Shadow(const Shadow&) = delete;
    Shadow& operator=(const Shadow&) = delete;

    // Runs zlib over all of `n` bytes with as much output room as it wants;
    // answers the bytes it left after the end of its stream.
    std::size_t feed(const std::uint8_t* in, std::size_t n) {
        if (!ready) failed = true;
        if (failed) return 0;
        if (ended) return n;
        std::uint8_t chunk[16384];
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs.next_out = chunk;
            zs.avail_out = sizeof chunk;
            const int rc = ::inflate(&zs, Z_SYNC_FLUSH);
            const std::size_t made = sizeof chunk - zs.avail_out;
            zlib_out.insert(zlib_out.end(), chunk, chunk + made);
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failed = true;
                break;
            }
            if (zs.avail_in == 0 && zs.avail_out != 0) break;
            if (rc == Z_BUF_ERROR && made == 0) break;
        }
        const std::size_t left = ended ? zs.avail_in : 0;
        zs.next_in = nullptr;
        zs.next_out = nullptr;
        return left;
    }

    void compare() {
        const std::size_t n = std::min(zlib_out.size(), isal_out.size());
        if (n > 0 && std::memcmp(zlib_out.data(), isal_out.data(), n) != 0)
            diverged("ISA-L and zlib produced different bytes");
        zlib_out.erase(zlib_out.begin(), zlib_out.begin() + static_cast<std::ptrdiff_t>(n));
        isal_out.erase(isal_out.begin(), isal_out.begin() + static_cast<std::ptrdiff_t>(n));
        // Where zlib refused, the stream is broken: ISA-L, which checks the
        // Huffman tables of a block less strictly, may decode on (within
        // every size limit of its callers); there is nothing left to match.
        if (failed) {
            zlib_out.clear();
            isal_out.clear();
        }
    }

    void check(const std::uint8_t* in, std::size_t in_len, const std::uint8_t* out,
               const Progress& p) {
        if (failed) return;
        if (feed(in, p.consumed) != 0) diverged("ISA-L consumed bytes past the stream's end");
        if (p.error) {
            // ISA-L looks a few bits further ahead than zlib and may refuse a
            // broken stream before zlib has decided (or before zlib has
            // written its last good bytes). Where zlib refuses too, what
            // ISA-L wrote is void (it may have copied part of a bad match);
            // otherwise its bytes must still be zlib's. Refusing good data
            // is what the fixtures of the tests catch.
            if (!failed) (void)feed(in + p.consumed, in_len - p.consumed);
            if (!failed) {
                isal_out.insert(isal_out.end(), out, out + p.produced);
                compare();
                if (ended) diverged("ISA-L refused a stream that zlib ended well");
            }
            isal_out.clear();
            zlib_out.clear();
            failed = true;  // nothing further to compare
        } else {
            isal_out.insert(isal_out.end(), out, out + p.produced);
            compare();
        }
        if (p.stream_end && (!ended || !zlib_out.empty()))
            diverged("ISA-L ended a stream that zlib did not");
    }
};

Stream::Stream() : state_(std::make_unique<State>()) {
    if (cross_check()) shadow_ = std::make_unique<Shadow>();
}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

Stream::Progress Stream::inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                                 std::size_t out_len) {
    Progress p;
    State& s = *state_;
    if (s.failed) {
        p.error = true;
    } else if (s.ended) {
        p.stream_end = true;
    } else {
        // The zlib header, checked as zlib checks it (a declared window of
        // at most 32 KiB; no preset dictionary: no RFB stream uses one).
        while (!s.started && p.consumed < in_len) {
            s.header[s.header_len++] = in[p.consumed++];
            if (s.header_len < 2) continue;
            const unsigned cmf = s.header[0], flg = s.header[1];
            const bool dictionary = (flg & 0x20) != 0;
            if ((cmf << 8 | flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7) {
                s.failed = true;
                p.error = true;
                break;
            }
            // Like zlib, the dictionary's id is read before the refusal.
            if (dictionary) {
                if (s.header_len < 6) continue;
                s.failed = true;
                p.error = true;
                break;
            }
            isal_inflate_init(&s.isal);
            s.isal.crc_flag = ISAL_ZLIB_NO_HDR_VER;
            // zlib looks back over its whole 32 KiB window whatever the
            // header declares; so does ISA-L with its default.
            s.isal.hist_bits = 0;
            s.started = true;
        }
        // Output can come without new input (bits and bytes ISA-L holds).
        while (s.started && !p.error) {
            const std::size_t in_n = std::min(in_len - p.consumed, kMaxSpan);
            const std::size_t out_n = std::min(out_len - p.produced, kMaxSpan);
            s.isal.next_in = const_cast<std::uint8_t*>(in_n ? in + p.consumed : &kNoInput);
            s.isal.avail_in = static_cast<std::uint32_t>(in_n);
            s.isal.next_out = out + p.produced;
            s.isal.avail_out = static_cast<std::uint32_t>(out_n);
            const int rc = isal_inflate(&s.isal);
            const std::size_t used = in_n - s.isal.avail_in;
            const std::size_t made = out_n - s.isal.avail_out;
            p.consumed += used;
            p.produced += made;
            s.isal.next_in = nullptr;
            s.isal.next_out = nullptr;
            if (rc < 0 || rc == ISAL_NEED_DICT) {
                s.failed = true;
                p.error = true;
                break;
            }
            if (s.isal.block_state == ISAL_BLOCK_FINISH) {
                // Whole bytes read ahead past the trailer belong to whatever
                // follows the stream.
                const std::size_t ahead =
                    static_cast<std::size_t>(std::max<std::int32_t>(s.isal.read_in_length, 0) / 8);
                p.consumed -= std::min(ahead, used);
                s.ended = true;
                p.stream_end = true;
                break;
            }
            // Either side used up (within ISA-L's 32-bit spans) ends the call.
            if (p.consumed == in_len || p.produced == out_len) break;
            if (used == 0 && made == 0) break;
        }
    }
    if (shadow_) shadow_->check(in, in_len, out, p);
    return p;
}

}  // namespace rfb_protocol::inflate
