// Binary property lists: the flat writer, the bounded reader and the
// scanner for embedded lists.

#include "apple_media/plist.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "runtime/utf8.hpp"

namespace apple_media::plist {

namespace {

using runtime::Err;

constexpr std::uint64_t kMaxObjects = 64;
constexpr std::uint64_t kMaxDictEntries = 64;
constexpr unsigned kMaxDepth = 4;
constexpr std::size_t kTrailer = 32;
// The eight header bytes plus the trailer; anything shorter cannot hold both.
constexpr std::size_t kMinList = 40;
constexpr std::uint64_t kBudgetFactor = 4;

// What one read (or one scan) may spend. A list without shared references
// visits each of its objects once and copies each payload once; a budget of
// a few times the input size leaves room for honest sharing and stops a
// list whose references fan out.
struct Budget {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    bool spent = false;

    // A 100-byte input may copy 400 payload bytes and visit 464 objects. The extra kMaxObjects
    // keeps short lists from running out of visits.
    static Budget for_input(std::size_t length) {
        const std::uint64_t n = static_cast<std::uint64_t>(length) * kBudgetFactor;
        return {n + kMaxObjects, n, false};
    }
    bool take_object() {
        // The comma expression records the refusal and returns false. The spent flag lets
        // embedded_values tell an exhausted budget from an ordinary parse failure.
        if (objects == 0) return spent = true, false;
        --objects;
        return true;
    }
    bool take_bytes(std::uint64_t n) {
        if (n > bytes) return spent = true, false;
        bytes -= n;
        return true;
    }
};

// Callers keep n at 8 or below; with more, the leading bytes would be shifted out of the result.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Besides the bit patterns this rejects overlong forms, surrogates and values above 0x10FFFF. C0
// 80 decodes to 0, below the two-byte minimum of 0x80, and ED A0 80 decodes to the surrogate
// 0xD800, so both fail.
bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0)
            n = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            n = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            n = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // n counts continuation bytes only, so n + 1 bytes must remain, including the lead byte.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Reads the trailer at the end of the input, loads the offset table it points to, then follows
// references recursively from the top object. Limits and budget are held by reference and must
// outlive the parser. One instance serves one run, because run appends to offsets_ without
// clearing it.
class Parser {
  public:
    Parser(std::span<const std::uint8_t> bytes, const MediaLimits& limits, Budget& budget)
        : bytes_(bytes), limits_(limits), budget_(budget) {}

    runtime::Result<Value, MediaError> run() {
        const std::size_t len = bytes_.size();
        if (len > limits_.max_plist_bytes) return Err{MediaError::limit_exceeded("plist bytes")};
        if (len < kMinList || std::memcmp(bytes_.data(), "bplist", 6) != 0)
            return Err{MediaError::malformed("plist header")};
        // The trailer is found by counting back from the end, so the span has to end exactly where
        // the list ends. This is why embedded_values has to try several lengths.
        const std::uint8_t* t = bytes_.data() + len - kTrailer;
        const std::size_t entry = t[6];
        ref_size_ = t[7];
        const std::uint64_t count = read_be(t + 8, 8);
        const std::uint64_t top = read_be(t + 16, 8);
        const std::uint64_t table = read_be(t + 24, 8);
        if (entry < 1 || entry > 8 || ref_size_ < 1 || ref_size_ > 8 || count < 1 ||
            count > kMaxObjects || top >= count)
            return Err{MediaError::malformed("plist trailer")};
        // At most 8 * 64 = 512, so the product cannot overflow. The table position is an arbitrary
        // 64-bit number, so the next check rules out wrap-around before adding to it.
        const std::uint64_t table_len = entry * count;
        if (table > std::numeric_limits<std::uint64_t>::max() - table_len ||
            table + table_len > len - kTrailer)
            return Err{MediaError::malformed("plist offset table")};
        // Offsets are stored unchecked; object() tests each one when a reference reaches it, so a
        // bad offset that nothing refers to does not fail the list.
        offsets_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i)
            offsets_.push_back(read_be(bytes_.data() + table + i * entry, entry));
        return object(top, 0);
    }

  private:
    runtime::Result<Value, MediaError> object(std::uint64_t ref, unsigned depth) {
        // Must precede the use of path_, which has kMaxDepth + 1 slots. The top object is at depth
        // 0, so a dictionary at depth 4 can only be read if it is empty.
        if (depth > kMaxDepth) return Err{MediaError::malformed("plist depth")};
        if (ref >= offsets_.size()) return Err{MediaError::malformed("plist object reference")};
        const std::uint64_t offset = offsets_[ref];
        if (offset >= bytes_.size()) return Err{MediaError::malformed("plist object offset")};
        // Only the first depth slots are the current ancestors; later ones are left over from
        // siblings. An object shared by two branches is therefore allowed, and only one that
        // contains itself is refused.
        if (std::find(path_.begin(), path_.begin() + depth, ref) != path_.begin() + depth)
            return Err{MediaError::malformed("plist reference cycle")};
        if (!budget_.take_object()) return Err{MediaError::limit_exceeded("plist expansion")};
        path_[depth] = ref;

        const std::size_t len = bytes_.size();
        const std::uint8_t marker = bytes_[offset];
        const std::uint8_t kind = marker >> 4;
        const std::uint8_t low = marker & 0x0F;
        std::uint64_t pos = offset + 1;

        if (kind == 0x1) {
            // The low nibble is the base-2 logarithm of the width, so 0 to 3 mean 1, 2, 4 or 8
            // bytes.
            if (low > 3) return Err{MediaError::malformed("plist int width")};
            const std::size_t width = std::size_t{1} << low;
            // pos is at most len, because offset was checked to be below it, so the subtraction
            // cannot wrap.
            if (len - pos < width) return Err{MediaError::truncated("plist int")};
            const std::uint64_t v = read_be(bytes_.data() + pos, width);
            // Eight-byte integers are signed in this format, so a set top bit means a negative
            // number, which the unsigned Value does not represent here.
            if (v >> 63) return Err{MediaError::malformed("plist int")};
            return Value{v};
        }
        // Data, the two string types and dictionaries remain. Any other type that is reached, such
        // as an array, a boolean or a date, fails the whole list.
        if (kind != 0x4 && kind != 0x5 && kind != 0x6 && kind != 0xD)
            return Err{MediaError::malformed("plist object type")};

        std::uint64_t count = low;
        // A nibble of 15 means the count follows as an integer object: 5F 10 14 starts a string of
        // 20 bytes.
        if (low == 15) {
            if (pos >= len) return Err{MediaError::truncated("plist size")};
            const std::uint8_t size_marker = bytes_[pos];
            if ((size_marker >> 4) != 0x1) return Err{MediaError::malformed("plist size marker")};
            if ((size_marker & 0x0F) > 3) return Err{MediaError::malformed("plist size width")};
            const std::size_t width = std::size_t{1} << (size_marker & 0x0F);
            ++pos;
            if (len - pos < width) return Err{MediaError::truncated("plist size")};
            count = read_be(bytes_.data() + pos, width);
            pos += width;
        }
        const std::uint64_t room = len - pos;

        switch (kind) {
            case 0x4: {
                if (count > limits_.max_plist_bytes)
                    return Err{MediaError::limit_exceeded("plist data")};
                if (count > room) return Err{MediaError::truncated("plist data")};
                // Charged after the length checks and before the copy, so only payloads that
                // really fit count against the budget, and none is copied without being paid for.
                if (!budget_.take_bytes(count))
                    return Err{MediaError::limit_exceeded("plist expansion")};
                const auto* p = bytes_.data() + pos;
                return Value{Bytes(p, p + count)};
            }
            case 0x5: {
                if (count > limits_.max_plist_bytes)
                    return Err{MediaError::limit_exceeded("plist string")};
                if (count > room) return Err{MediaError::truncated("plist string")};
                const auto text = bytes_.subspan(pos, count);
                // The reader accepts UTF-8 in this string type, whereas write_dict emits plain
                // ASCII only.
                if (!valid_utf8(text)) return Err{MediaError::malformed("plist string")};
                if (!budget_.take_bytes(count))
                    return Err{MediaError::limit_exceeded("plist expansion")};
                return Value{std::string(text.begin(), text.end())};
            }
            case 0x6: {
                // The count is in 16-bit units. Testing the top bit first keeps the doubling from
                // wrapping: 2^63 units would double to 0 and pass the limit.
                if ((count >> 63) != 0 || count * 2 > limits_.max_plist_bytes)
                    return Err{MediaError::overflow("plist utf16 string")};
                if (count * 2 > room) return Err{MediaError::truncated("plist utf16 string")};
                if (!budget_.take_bytes(count * 2))
                    return Err{MediaError::limit_exceeded("plist expansion")};
                std::string out;
                const std::uint8_t* p = bytes_.data() + pos;
                for (std::uint64_t i = 0; i < count; ++i) {
                    std::uint32_t unit = (std::uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
                    // A low surrogate seen here has no partner, since a valid pair is consumed
                    // whole by the extra increment below.
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return Err{MediaError::malformed("plist utf16 string")};
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (i + 1 >= count) return Err{MediaError::malformed("plist utf16 string")};
                        const std::uint32_t next =
                            (std::uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
                        if (next < 0xDC00 || next > 0xDFFF)
                            return Err{MediaError::malformed("plist utf16 string")};
                        // Joins ten bits from each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                        ++i;
                    }
                    runtime::append_utf8(out, static_cast<char32_t>(unit));
                }
                return Value{std::move(out)};
            }
            // Only dictionaries get here, as the type check above lets nothing else through. All
            // key references come first, then all value references: with two entries the order is
            // key 0, key 1, value 0, value 1. Duplicate keys are kept in file order, so a lookup
            // has to choose; parse_answer takes the first.
            default: {
                if (count > kMaxDictEntries)
                    return Err{MediaError::limit_exceeded("plist dict entries")};
                const std::uint64_t refs_len = count * 2 * ref_size_;
                if (refs_len / 2 / ref_size_ != count)
                    return Err{MediaError::overflow("plist dict")};
                if (refs_len > room) return Err{MediaError::truncated("plist dict")};
                const std::uint8_t* refs = bytes_.data() + pos;
                Dict dict;
                dict.reserve(count);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const std::uint64_t key_ref = read_be(refs + i * ref_size_, ref_size_);
                    const std::uint64_t value_ref =
                        read_be(refs + (count + i) * ref_size_, ref_size_);
                    // Keys go through the same recursion as values, so they also use up depth and
                    // budget.
                    auto key = object(key_ref, depth + 1);
                    if (!key) return Err{key.error()};
                    if (!key->is_string()) return Err{MediaError::malformed("plist dict key")};
                    auto value = object(value_ref, depth + 1);
                    if (!value) return Err{value.error()};
                    dict.push_back(Entry{std::get<2>(std::move(key->v)), std::move(*value)});
                }
                return Value{std::move(dict)};
            }
        }
    }

    std::span<const std::uint8_t> bytes_;
    const MediaLimits& limits_;
    Budget& budget_;
    std::vector<std::uint64_t> offsets_;
    std::size_t ref_size_ = 1;
    // The references from the top object down to the one being read.
    std::array<std::uint64_t, kMaxDepth + 1> path_{};
};

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// char may be signed, in which case bytes from 0x80 up are negative and would pass the comparison
// without the cast.
bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool Value::operator==(const Value& other) const {
    return v == other.v;
}

// Picks the smallest of the widths 1, 2, 4 and 8 that holds the value; 300 becomes 11 01 2C.
Bytes encode_int(std::uint64_t value) {
    Bytes out;
    std::size_t width;
    if (value < 256)
        out.push_back(0x10), width = 1;
    else if (value < 65'536)
        out.push_back(0x11), width = 2;
    else if (value < (std::uint64_t{1} << 32))
        out.push_back(0x12), width = 4;
    else
        out.push_back(0x13), width = 8;
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// 14 is the longest length that fits the marker, since 15 announces a separate size. Twenty data
// bytes start with 4F 10 14, three bytes with 43.
Bytes encode_sized(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    Bytes out;
    if (payload.size() <= 14) {
        out.push_back(static_cast<std::uint8_t>(kind * 16 + payload.size()));
    } else {
        out.push_back(static_cast<std::uint8_t>(kind * 16 + 15));
        append(out, encode_int(payload.size()));
    }
    append(out, payload);
    return out;
}

// Lays out object 0 as the dictionary, objects 1 to n as the keys and n + 1 to 2n as the values.
// The references written into the dictionary assume this order, so all keys have to be appended
// before the first value.
runtime::Result<Bytes, MediaError> write_dict(std::span<const WriteEntry> entries) {
    const std::size_t n = entries.size();
    if (n > 126) return Err{MediaError::limit_exceeded("plist entries")};
    // The entry count sits in the marker's low nibble, where 15 would mean that a size follows.
    // This bound also keeps the references within one byte, as there are at most 29 objects.
    if (n > 14) return Err{MediaError::limit_exceeded("plist collection size")};

    std::vector<Bytes> objects;
    objects.reserve(2 * n + 1);
    Bytes dict{static_cast<std::uint8_t>(0xD0 + n)};
    for (std::size_t i = 1; i <= 2 * n; ++i) dict.push_back(static_cast<std::uint8_t>(i));
    objects.push_back(std::move(dict));
    for (const auto& e : entries) {
        if (!ascii(e.key)) return Err{MediaError::malformed("non-ascii plist string")};
        objects.push_back(encode_sized(0x5, as_bytes(e.key)));
    }
    for (const auto& e : entries) {
        if (const auto* i = std::get_if<std::uint64_t>(&e.value)) {
            objects.push_back(encode_int(*i));
        } else if (const auto* d = std::get_if<std::span<const std::uint8_t>>(&e.value)) {
            objects.push_back(encode_sized(0x4, *d));
        } else if (const auto* s = std::get_if<std::string_view>(&e.value)) {
            if (!ascii(*s)) return Err{MediaError::malformed("non-ascii plist string")};
            objects.push_back(encode_sized(0x5, as_bytes(*s)));
        } else {
            return Err{MediaError::malformed("nested plist dict")};
        }
    }

    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        // out already holds the eight header bytes, so offsets count from the start of the list,
        // as the reader expects.
        offsets.push_back(out.size());
        append(out, o);
    }
    const std::uint64_t table = out.size();
    const std::uint64_t count = objects.size();
    // Picks the width with some slack, since each offset is below table. With table 250 and 7
    // objects the sum is 257, so two bytes are used although one would do.
    const std::size_t entry = table + 2 * count >= 65'536 ? 4 : table + count > 255 ? 2 : 1;
    for (const auto off : offsets)
        for (std::size_t i = entry; i-- > 0;)
            out.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
    // With the three 8-byte numbers that follow, this forms the 32-byte trailer. The offset width
    // and the reference width of 1 land at positions 6 and 7, where Parser::run reads them.
    const std::uint8_t head[8] = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(entry), 1};
    out.insert(out.end(), head, head + 8);
    for (const std::uint64_t v : {count, std::uint64_t{0}, table})
        for (std::size_t i = 8; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

runtime::Result<Value, MediaError> parse(std::span<const std::uint8_t> bytes,
                                         const MediaLimits& limits) {
    Budget budget = Budget::for_input(bytes.size());
    return Parser(bytes, limits, budget).run();
}

runtime::Result<std::vector<Value>, MediaError> embedded_values(std::span<const std::uint8_t> bytes,
                                                                const MediaLimits& limits) {
    std::vector<Value> values;
    const std::size_t len = bytes.size();
    if (len < 6) return values;
    // One budget, sized by the whole input, covers all attempts, so many overlapping candidates
    // cannot each spend a full allowance.
    Budget budget = Budget::for_input(len);
    std::size_t attempts = 0;

    // One parse of a candidate; true when it gave a value. A spent budget
    // ends the scan.
    auto attempt =
        [&](std::span<const std::uint8_t> candidate) -> runtime::Result<bool, MediaError> {
        if (++attempts > kMaxScanAttempts) return Err{MediaError::limit_exceeded("plist scan")};
        auto parsed = Parser(candidate, limits, budget).run();
        // Must be tested before the plain failure below, which would otherwise hide the exhausted
        // budget and let the scan go on.
        if (budget.spent) return Err{MediaError::limit_exceeded("plist expansion")};
        if (!parsed) return false;
        values.push_back(std::move(*parsed));
        return true;
    };

    std::size_t off = 0;
    while (off + 6 <= len) {
        if (std::memcmp(bytes.data() + off, "bplist", 6) != 0) {
            ++off;
            continue;
        }
        // Reaching the maximum ends the scan quietly and returns the values found so far.
        if (values.size() >= kMaxEmbeddedValues) break;
        const auto rest = bytes.subspan(off);
        VC_TRY_ASSIGN(bool found, attempt(rest));
        // A list followed by other bytes: try the even lengths from the
        // shortest possible list up.
        for (std::size_t n = kMinList; !found && rest.size() > kMinList && n < rest.size();
             n += 2) {
            VC_TRY_ASSIGN(found, attempt(rest.first(n)));
        }
        // Advances past the six matched letters only, whether or not a list was found, so a list
        // stored inside another one's data is tried as a candidate of its own.
        if (off + 6 < len && len - (off + 6) >= 6)
            off += 6;
        else
            break;
    }
    return values;
}

}  // namespace apple_media::plist
