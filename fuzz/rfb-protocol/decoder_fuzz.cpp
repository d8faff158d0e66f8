// Fuzzes the server-message decoder with every encoding it knows (Tight with
// JPEG, the cursor, display and user pseudo-encodings included). The first
// four bytes choose the pixel format, the framebuffer size and how the rest
// is fed (all at once, in chunks, with tiny budgets, Raw pixels straight
// into the rows); the sink checks every
// rectangle against the framebuffer, every cursor and icon against its size
// and the limits, and touches every byte it is given.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "flat_pixels.hpp"
#include "pixel_formats.hpp"
#include "rfb_protocol/decoder.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::decoder;

namespace {

// Stands in for the screen behind the decoder. Broken promises about sizes or bounds abort the
// run; only a bad copy source comes back as an error the decoder can pass on.
class CheckingSink : public DecodeSink {
  public:
    CheckingSink(std::uint32_t w, std::uint32_t h) : fb_(w, h) {}

    VoidResult set_cursor(const std::optional<CursorImage>& c) override {
        if (!c) return {};
        // Multiplied as size_t, so the expected size can't wrap before it is compared.
        if (c->bgra.size() != std::size_t{c->width} * c->height * 4) std::abort();
        if (c->width == 0 || c->height == 0 || c->width > kMaxCursor || c->height > kMaxCursor)
            std::abort();
        touch(c->bgra);
        return {};
    }
    VoidResult write_bgra(Rect r, const std::uint8_t* p, std::size_t stride) override {
        fb_.write(r, p, stride);
        return {};
    }
    VoidResult fill_bgra(Rect r, BgraWord px) override {
        fb_.fill(r, px);
        return {};
    }
    VoidResult copy_rect(Rect d, std::uint16_t sx, std::uint16_t sy) override {
        fb_.check(d);
        // Widened to 32 bits first: sx 65535 plus width 2 would otherwise pass as 1 if kept in 16
        // bits.
        if (std::uint32_t{sx} + d.width > fb_.width() ||
            std::uint32_t{sy} + d.height > fb_.height())
            return runtime::Err{ProtocolError::sink_rejected("copy source")};
        for (std::uint32_t y = 0; y < d.height; ++y)
            std::memmove(fb_.at(d.x, d.y + y), fb_.at(sx, sy + y), std::size_t{d.width} * 4);
        return {};
    }
    Result<LentRows> lend_rows(Rect r) override { return fb_.rows(r); }
    // Clears all pixels and may move the storage, so rows lent earlier must not be used
    // afterwards.
    VoidResult resize(std::uint32_t w, std::uint32_t h) override {
        fb_.resize(w, h);
        return {};
    }
    VoidResult set_displays(const DisplayLayout& l) override {
        // Published only with a transmitted size, which is the framebuffer's.
        if (l.transmitted_width != fb_.width() || l.transmitted_height != fb_.height())
            std::abort();
        if (l.displays.size() > kMaxDisplays) std::abort();
        return {};
    }
    VoidResult set_remote_user(const RemoteUserUpdate& u) override {
        if (u.name.size() > 3 * 1024) std::abort();  // U+FFFD is 3 bytes
        if (u.icon) {
            if (u.icon->bgra.size() != std::size_t{u.icon->width} * u.icon->height * 4)
                std::abort();
            touch(u.icon->bgra);
        }
        return {};
    }

    static constexpr std::uint16_t kMaxCursor = 64;
    static constexpr std::size_t kMaxDisplays = 16;

  private:
    // Adding the bytes to a member gives the reads a use, so a memory checker gets to see each
    // one; the sum may wrap.
    void touch(const std::vector<std::uint8_t>& v) {
        for (std::uint8_t b : v) sum_ += b;
    }
    rfb_fuzz::FlatPixels fb_;
    std::uint32_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Never zero: w is 1 to 160 and h is 1 to 120.
    const std::uint32_t w = 1 + data[1] % 160, h = 1 + data[2] % 120;
    const std::uint8_t mode = data[3];
    ProtocolLimits limits;
    limits.max_clipboard_bytes = 1 << 16;
    limits.max_compressed_bytes = 1 << 20;
    limits.max_media_info_bytes = 1 << 12;
    // Larger than any starting size, which leaves room for messages that grow the framebuffer.
    limits.max_width = 512;
    limits.max_height = 512;
    limits.max_framebuffer_bytes = 512 * 512 * 4;
    // The sink aborts above these same constants, so both sides must keep sharing them.
    limits.max_cursor_dimension = CheckingSink::kMaxCursor;
    limits.max_displays = CheckingSink::kMaxDisplays;
    limits.max_rectangles = 64;
    auto dec = ServerDecoder::create(rfb_fuzz::format_for(data[0]), w, h, limits);
    if (!dec) return 0;
    CheckingSink sink(w, h);
    DecodeScratch scratch(w);

    const std::uint8_t* in = data + 4;
    const std::size_t total = size - 4;
    // Low two bits: 0 feeds everything at once, 1 a single byte, 2 or 3 from 1 to 17 bytes. Mode
    // 14 gives 1 + 14 % 17 = 15.
    const std::size_t chunk = (mode & 3) == 0 ? total : (mode & 3) == 1 ? 1 : 1 + mode % 17;
    DecodeBudget per_call = DecodeBudget::unlimited();
    // Mode 14 has bit 2 set, so its first budget field is 1 + 1 * 64 = 65. The budget is copied
    // afresh for each step.
    if (mode & 4) per_call = DecodeBudget{1 + (mode >> 3) * 64u, 1u << 20, 1};

    std::vector<std::uint8_t> unread;
    std::size_t fed = 0;
    int idle = 0;
    for (int guard = 0; guard < 1'000'000; ++guard) {
        // With nothing buffered, the decoder may still have work left from earlier bytes, so the
        // end of input alone doesn't stop the loop.
        if (unread.empty() && !dec->can_progress_without_input()) {
            if (fed == total) break;
        }
        DecodeBudget budget = per_call;
        // Raw pixels offered for reading in place are copied straight into
        // the rows, as the engine's reads do, cutting pixels anywhere.
        std::optional<Rect> run;
        // Only with nothing buffered: the pixels are taken from the input at `fed`, and buffered
        // bytes would have to come before them.
        if ((mode & 0x80) && unread.empty()) run = dec->raw_in_place(1 + (mode >> 3) * 97u);
        StepResult r = DecodeStep::budget_spent();
        if (run) {
            auto lent = sink.lend_rows(*run);
            if (!lent || !lent->data) std::abort();
            const std::size_t row = std::size_t{run->width} * 4;
            const std::size_t n = std::min({row * run->height, chunk, total - fed});
            // The run has pixels, so zero means the input is used up.
            if (n == 0) break;
            // Rows lie a stride apart, so the copy is split at row ends. With width 10 a row is 40
            // bytes, and n = 50 becomes 40 bytes in row 0 and 10 in row 1.
            for (std::size_t done = 0; done < n;) {
                const std::size_t y = done / row, x = done % row;
                const std::size_t piece = std::min(n - done, row - x);
                if (y * lent->stride + x + piece > lent->length) std::abort();
                std::memcpy(lent->data + y * lent->stride + x, in + fed + done, piece);
                done += piece;
            }
            // Only whole pixels are reported as taken. With n = 7, one pixel counts and the other
            // 3 bytes go to `unread`, so the next pass goes through step(), which gets the cut
            // pixel's start.
            const std::size_t whole = n / 4 * 4;
            unread.assign(in + fed + whole, in + fed + n);
            fed += n;
            if (whole == 0) continue;
            r = dec->took_raw_in_place(whole / 4, sink);
            if (!r) std::abort();  // the pixels of an offered run always fit
        } else {
            r = dec->step(unread, sink, scratch, budget);
        }
        // An error ends the run; the decoder isn't stepped again after one.
        if (!r) break;
        switch (r->kind) {
            case DecodeStep::Kind::NeedBytes: {
                // A request for zero bytes could never be met by feeding more.
                if (r->needed == 0) std::abort();
                if (fed == total) return 0;
                const std::size_t n = std::min(chunk, total - fed);
                unread.insert(unread.end(), in + fed, in + fed + n);
                fed += n;
                idle = 0;
                break;
            }
            case DecodeStep::Kind::BudgetSpent:
                // Four spent budgets in a row are tolerated, the fifth ends the run quietly; new
                // bytes or progress reset the count.
                if (++idle > 4) return 0;
                break;
            default:
                idle = 0;
                if (r->input > unread.size()) std::abort();
                // Bytes the step didn't use stay at the front for the next call.
                unread.erase(unread.begin(),
                             unread.begin() + static_cast<std::ptrdiff_t>(r->input));
                break;
        }
    }
    return 0;
}
