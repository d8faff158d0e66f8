/*
 * Drives a server-message decoder over a byte stream and records what comes out, so that runs over
 * differently cut input can be compared. run() builds the decoder and a RecordingSink, then moves
 * bytes from the fixture's stream into a pending buffer, steps the decoder and drops the bytes
 * each step consumed. The sink paints into its own framebuffer and appends to its logs, which
 * run() moves into the Outcome at the end. Deflater and deflate_whole make zlib data, while digest
 * and describe turn results into short text.
 */
#include "rfb_protocol_testing/decoder_harness.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "inflate_stream.hpp"

namespace rfb_test {

// Every stream a test makes inflates each byte with zlib as well and stops
// the test program where ISA-L and zlib disagree.
namespace {
// The constant exists for the side effect of its initialiser, which runs during static
// initialisation, so tests need no set-up call of their own.
const bool kInflateCrossChecked = [] {
    rfb_protocol::inflate::set_cross_check(true);
    return true;
}();
}  // namespace

// zs_ is value-initialised in the class, so its allocator hooks are null and zlib uses its own.
Deflater::Deflater() {
    deflateInit(&zs_, 6);
}
Deflater::~Deflater() {
    deflateEnd(&zs_);
}

// The dictionary carries over from call to call, so chunks must be inflated in the order they were
// made. The first buffer is a guess, 214 bytes for 100 bytes of input, and grows as needed.
Buf Deflater::chunk(const Buf& data) {
    Buf out(data.size() + data.size() / 2 + 64);
    zs_.next_in = const_cast<Bytef*>(data.data());
    zs_.avail_in = static_cast<uInt>(data.size());
    std::size_t used = 0;
    for (;;) {
        // Set again on each pass, because the resize below may move the buffer.
        zs_.next_out = out.data() + used;
        zs_.avail_out = static_cast<uInt>(out.size() - used);
        deflate(&zs_, Z_SYNC_FLUSH);
        used = out.size() - zs_.avail_out;
        // Room left over means the flush is complete. A full buffer may hide pending output, so
        // deflate runs again with the same flush mode and more space.
        if (zs_.avail_out != 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
}

Buf deflate_whole(const Buf& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Buf out(len);
    // compressBound gives the worst case, so the output fits. compress then overwrites len with
    // the real size, to which the buffer is cut.
    compress(out.data(), &len, data.data(), static_cast<uLong>(data.size()));
    out.resize(len);
    return out;
}

namespace {
// Puts the first byte in the low bits whatever the host's byte order: 10 20 30 00 (hex) becomes
// 0x00302010.
BgraWord load(const std::uint8_t* p) {
    return BgraWord{p[0]} | BgraWord{p[1]} << 8 | BgraWord{p[2]} << 16 | BgraWord{p[3]} << 24;
}
}  // namespace

RecordingSink::RecordingSink(std::uint32_t w, std::uint32_t h)
    : width(w), height(h), fb(std::size_t{w} * h, 0) {}

void RecordingSink::note(std::string event) {
    // Must come before the push: events.size() is then the index the new event is about to get.
    log.push_back(kOther | events.size());
    events.push_back(std::move(event));
}

// Stands first in each sink call, so a failing call leaves the framebuffer and the records
// untouched. fail_with stays set, so later calls fail too.
#define RECORD_FAIL()                    \
    if (fail_with) return runtime::Err { \
            *fail_with                   \
        }

VoidResult RecordingSink::set_cursor(const std::optional<CursorImage>& c) {
    RECORD_FAIL();
    cursors.push_back(c);
    note(c ? "cursor " + std::to_string(c->width) + "x" + std::to_string(c->height) + " hot " +
                 std::to_string(c->hotspot_x) + "," + std::to_string(c->hotspot_y) +
                 (c->scaled ? " scaled" : "") + " " + digest(c->bgra)
           : "cursor none");
    return {};
}

// The stride counts bytes, while fb is indexed in pixels. The rectangle must lie inside the
// framebuffer.
VoidResult RecordingSink::write_bgra(Rect r, const std::uint8_t* bgra, std::size_t stride) {
    RECORD_FAIL();
    ++write_calls;
    writes.push_back(r);
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x) {
            const BgraWord w = load(bgra + y * stride + x * 4);
            fb[(r.y + y) * width + r.x + x] = w;
            // Pixel (2, 3) with word 0x00112233 is logged as 0x0002000300112233.
            log.push_back(std::uint64_t{r.x + x} << 48 | std::uint64_t{r.y + y} << 32 | w);
        }
    return {};
}

VoidResult RecordingSink::fill_bgra(Rect r, BgraWord p) {
    RECORD_FAIL();
    ++fill_calls;
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x) {
            fb[(r.y + y) * width + r.x + x] = p;
            log.push_back(std::uint64_t{r.x + x} << 48 | std::uint64_t{r.y + y} << 32 | p);
        }
    return {};
}

// Logs a single event instead of pixels, so the log alone does not give the copied colours; those
// are found in fb.
VoidResult RecordingSink::copy_rect(Rect d, std::uint16_t sx, std::uint16_t sy) {
    RECORD_FAIL();
    if (std::uint32_t{sx} + d.width > width || std::uint32_t{sy} + d.height > height)
        return runtime::Err{ProtocolError::sink_rejected("copy source")};
    // Source and destination may overlap. Reading the whole source first keeps pixels already
    // written from being copied again.
    std::vector<BgraWord> tmp(std::size_t{d.width} * d.height);
    for (std::uint32_t y = 0; y < d.height; ++y)
        for (std::uint32_t x = 0; x < d.width; ++x)
            tmp[y * d.width + x] = fb[(sy + y) * width + sx + x];
    for (std::uint32_t y = 0; y < d.height; ++y)
        for (std::uint32_t x = 0; x < d.width; ++x)
            fb[(d.y + y) * width + d.x + x] = tmp[y * d.width + x];
    note("copy " + std::to_string(d.x) + "," + std::to_string(d.y) + " " + std::to_string(d.width) +
         "x" + std::to_string(d.height) + " from " + std::to_string(sx) + "," + std::to_string(sy));
    return {};
}

// Pixels written through the lent rows reach fb without passing through log or write_calls. The
// request is noted even when the sink declines by returning empty rows.
Result<LentRows> RecordingSink::lend_rows(Rect r) {
    RECORD_FAIL();
    lends.push_back(std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                    std::to_string(r.width) + "x" + std::to_string(r.height));
    if (!lend) return LentRows{};
    // The length stops at the last pixel of the last row instead of a full stride: a 3x2 rectangle
    // in a framebuffer 10 wide gives (1 * 10 + 3) * 4 = 52 bytes. The height must be at least 1.
    return LentRows{reinterpret_cast<std::uint8_t*>(&fb[r.y * width + r.x]),
                    (std::size_t{r.height - 1u} * width + r.width) * 4, std::size_t{width} * 4};
}

// Returning false declines the rows and leaves them to the caller. Accepted rows are painted
// before the call returns, straight into fb and past the pixel log; they are added to `deferred`
// only if painting succeeded.
Result<bool> RecordingSink::defer_hextile(const hextile::TileRows& rows, Bytes bytes,
                                          const WirePixelFormat& format) {
    RECORD_FAIL();
    if (defer_rows_bytes == 0) return false;
    const Rect& a = rows.area;
    if (std::uint32_t{a.x} + a.width > width || std::uint32_t{a.y} + a.height > height)
        return runtime::Err{ProtocolError::of(ProtocolErrorKind::RectOutsideFramebuffer)};
    const hextile::Target target{reinterpret_cast<std::uint8_t*>(&fb[a.y * width + a.x]),
                                 std::size_t{width} * 4,
                                 (std::size_t{a.height - 1u} * width + a.width) * 4};
    auto painted = hextile::Painter(format).paint(bytes, rows, target);
    if (!painted) return runtime::Err{painted.error()};
    deferred.push_back(rows);
    return true;
}

// Clears the picture to zero and may reallocate fb, so rows lent earlier must not be used
// afterwards.
VoidResult RecordingSink::resize(std::uint32_t w, std::uint32_t h) {
    RECORD_FAIL();
    width = w;
    height = h;
    fb.assign(std::size_t{w} * h, 0);
    note("resize " + std::to_string(w) + "x" + std::to_string(h));
    return {};
}

VoidResult RecordingSink::set_displays(const DisplayLayout& l) {
    RECORD_FAIL();
    layouts.push_back(l);
    std::string t = "displays " + std::to_string(l.displays.size());
    for (const RemoteDisplay& d : l.displays)
        t += " [" + std::to_string(d.id) + " " + std::to_string(d.x) + "," + std::to_string(d.y) +
             " " + std::to_string(d.width) + "x" + std::to_string(d.height) +
             (d.is_main ? " main" : "") + "]";
    t += " current " + (l.current_display ? std::to_string(*l.current_display) : "none");
    t += " desktop " + std::to_string(l.desktop_width) + "x" + std::to_string(l.desktop_height);
    t += " sent " + std::to_string(l.transmitted_width) + "x" +
         std::to_string(l.transmitted_height) + (l.obscured ? " obscured" : "");
    note(t);
    return {};
}

VoidResult RecordingSink::set_remote_user(const RemoteUserUpdate& u) {
    RECORD_FAIL();
    users.push_back(u);
    note("user " + u.name +
         (u.icon ? " icon " + std::to_string(u.icon->width) + "x" + std::to_string(u.icon->height) +
                       " " + digest(u.icon->bgra)
                 : ""));
    return {};
}

std::string digest(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// Payloads appear by size only, so two messages with equal sizes but different contents can read
// the same. A variant alternative without a branch here compiles and gives an empty string.
std::string describe(const ServerMessage& m) {
    std::ostringstream o;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UpdateDone>)
                o << "UpdateDone " << v.rectangles;
            else if constexpr (std::is_same_v<T, Bell>)
                o << "Bell";
            else if constexpr (std::is_same_v<T, CutText>)
                o << "CutText " << v.text;
            else if constexpr (std::is_same_v<T, ExtendedClipboard>)
                o << "ExtendedClipboard " << v.flags << " "
                  << (v.payload ? std::to_string(v.payload->size()) : "none");
            else if constexpr (std::is_same_v<T, ColourMap>)
                o << "ColourMap";
            else if constexpr (std::is_same_v<T, EncryptionInfo>)
                o << "EncryptionInfo";
            else if constexpr (std::is_same_v<T, MediaInfo>)
                o << "MediaInfo " << v.payload.size();
            else if constexpr (std::is_same_v<T, OtherMediaInfo>)
                o << "OtherMediaInfo " << v.encoding << " " << v.payload.size();
            else if constexpr (std::is_same_v<T, MiscStatus>)
                o << "MiscStatus " << v.first << " " << v.second;
            else if constexpr (std::is_same_v<T, Pasteboard>)
                o << "Pasteboard " << v.value << " "
                  << (v.payload ? std::to_string(v.payload->size()) : "none");
            else if constexpr (std::is_same_v<T, DropPasteboard>)
                o << "DropPasteboard " << v.value << " "
                  << (v.payload ? std::to_string(v.payload->size()) : "none");
            else if constexpr (std::is_same_v<T, FileRequest>)
                o << "FileRequest " << v.request_id << " " << v.path;
            else if constexpr (std::is_same_v<T, FileCopy>)
                o << "FileCopy " << v.command << " " << v.transfer_id << " " << v.payload.size();
        },
        m);
    return o.str();
}

// Returns whatever was gathered up to the end of input, an error or a stall, so a failed run still
// has its pixels and messages. Only a failure to create the decoder returns an Outcome with
// nothing but the error.
Outcome run(const Fixture& f, const Feed& feed) {
    Outcome out;
    auto dec = ServerDecoder::create(f.format, f.width, f.height, f.limits);
    if (!dec) {
        out.error = dec.error();
        return out;
    }
    RecordingSink sink(f.width, f.height);
    sink.lend = feed.lend;
    sink.defer_rows_bytes = feed.defer_hextile;
    DecodeScratch scratch(f.width);
    Buf unread;
    std::size_t fed = 0;
    // Appends the next slice and returns false once the stream is used up. With 10 bytes,
    // first_chunk 3 and chunk 4 the slices are 3, 4 and 3; with chunk 0 they are 3 and 7.
    auto feed_more = [&]() {
        if (fed >= f.stream.size()) return false;
        std::size_t n = f.stream.size() - fed;
        if (fed == 0 && feed.first_chunk)
            n = std::min(n, feed.first_chunk);
        else if (feed.chunk)
            n = std::min(n, feed.chunk);
        unread.insert(unread.end(), f.stream.begin() + fed, f.stream.begin() + fed + n);
        fed += n;
        return true;
    };
    feed_more();
    int idle = 0;
    for (std::size_t guard = 0; guard < 50'000'000; ++guard) {
        DecodeBudget budget = feed.budget;
        std::optional<Rect> in_place;
        // Only with no pending input: bytes in `unread` come earlier in the stream than those at
        // `fed`, and copying past them would break the order.
        if (feed.in_place && unread.empty()) in_place = dec->raw_in_place(feed.in_place);
        StepResult r = DecodeStep::budget_spent();
        if (in_place) {
            const std::size_t row = std::size_t{in_place->width} * 4;
            const std::size_t n =
                std::min({row * in_place->height, feed.in_place, f.stream.size() - fed});
            if (n == 0) break;
            for (std::size_t done = 0; done < n;) {
                // Rows of the rectangle lie sink.width pixels apart, so each copy stops at a row's
                // end. For a width of 3, row is 12 and done = 14 resumes at y = 1, byte 2.
                const std::size_t y = done / row, x = done % row;
                const std::size_t piece = std::min(n - done, row - x);
                std::memcpy(reinterpret_cast<std::uint8_t*>(
                                &sink.fb[(in_place->y + y) * sink.width + in_place->x]) +
                                x,
                            f.stream.data() + fed + done, piece);
                done += piece;
            }
            // The decoder is told of whole pixels only. With n = 10, two pixels are reported and
            // the last 2 bytes go to `unread`, which makes the next turn use step().
            const std::size_t whole = n / 4 * 4;
            unread.assign(f.stream.begin() + static_cast<std::ptrdiff_t>(fed + whole),
                          f.stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
            fed += n;
            if (whole == 0) continue;
            r = dec->took_raw_in_place(whole / 4, sink);
        } else {
            r = dec->step(unread, sink, scratch, budget);
        }
        if (!r) {
            out.error = r.error();
            break;
        }
        const DecodeStep& st = *r;
        // Asking for bytes after the stream has ended is the normal way out of the loop.
        if (st.kind == DecodeStep::Kind::NeedBytes) {
            if (!feed_more()) break;
            idle = 0;
            continue;
        }
        // The fourth spent budget in a row, with no progress or new input between, counts as a
        // stall.
        if (st.kind == DecodeStep::Kind::BudgetSpent) {
            if (++idle > 3) {
                out.stalled = true;
                break;
            }
            continue;
        }
        idle = 0;
        out.output += st.output;
        unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(st.input));
        if (st.kind == DecodeStep::Kind::Message) out.messages.push_back(*st.message);
        // Input is held back while the decoder can still go on without it.
        if (unread.empty() && !dec->can_progress_without_input()) feed_more();
    }
    out.events = std::move(sink.events);
    out.lends = std::move(sink.lends);
    out.deferred = std::move(sink.deferred);
    out.log = std::move(sink.log);
    out.fb = std::move(sink.fb);
    out.width = dec->width();
    out.height = dec->height();
    // Adds bytes handed over but not consumed to those not yet handed over: 5 pending with 60 of
    // 100 fed gives 45.
    out.unread = unread.size() + (f.stream.size() - fed);
    out.tally = sink.encoding_tally();
    out.cursors = std::move(sink.cursors);
    out.layouts = std::move(sink.layouts);
    out.users = std::move(sink.users);
    return out;
}

}  // namespace rfb_test
