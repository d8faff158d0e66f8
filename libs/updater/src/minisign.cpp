/*
 * Parses minisign public keys and signatures and checks them with libsodium. Key and signature
 * text is split into lines, each base64 line is decoded to an exact size, and the fields are then
 * cut out at fixed offsets. The from_base64_file variants first strip one more base64 layer that
 * wraps the whole file text. verify takes the two parsed values and the data, and succeeds only
 * when both the data's signature and the signature over the trusted comment hold.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace updater::minisign {

namespace {

// Two algorithm bytes, eight key id bytes and the 32-byte key, 42 in all; a signature has the same
// first ten bytes and then 64 more.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure. Without the library no signature can be checked, hence the abort.
        if (sodium_init() < 0) std::abort();
    });
}

runtime::Err<std::string> invalid() {
    return runtime::Err{std::string(kInvalidEncoding)};
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines at the end are dropped, so
    // extra final newlines don't upset the callers' line counts; blank lines in the middle stay
    // and do count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The exact size is what lets the callers index the result at fixed offsets with no further length
// tests.
runtime::Result<std::vector<std::uint8_t>, std::string> decode_exact(std::string_view line,
                                                                     std::size_t size) {
    auto decoded = decode_base64(line);
    if (!decoded || decoded->size() != size) return invalid();
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace

runtime::Result<std::string, std::string> decode_base64(std::string_view text) {
    init_sodium();
    // Three bytes for each full group of four characters, plus three for a partial group: 10
    // characters give room for 9 bytes. Skipped white space only lowers the need.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a foreign character and still return 0, so the
    // end must also be compared with the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return invalid();
    }
    out.resize(written);
    return out;
}

std::string encode_base64(std::span<const std::byte> bytes) {
    init_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL, which is cut off here: one byte needs a buffer of
    // 5 and leaves 4 characters.
    out.resize(std::strlen(out.c_str()));
    return out;
}

runtime::Result<PublicKey, std::string> PublicKey::from_file_text(std::string_view text) {
    auto lines = lines_of(text);
    // The comment line is optional for a key, so a bare base64 line is accepted too.
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return invalid();
    VC_TRY_ASSIGN(auto raw, decode_exact(lines[0], kKeyBytes));
    if (raw[0] != 'E' || raw[1] != 'd') return runtime::Err{std::string(kUnsupportedAlgorithm)};
    PublicKey key;
    // Bytes 2 to 9 are the id and 10 to 41 the key.
    std::copy_n(raw.begin() + 2, 8, key.id.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

runtime::Result<PublicKey, std::string> PublicKey::from_base64_file(std::string_view text) {
    VC_TRY_ASSIGN(auto file, decode_base64(text));
    return from_file_text(file);
}

runtime::Result<Signature, std::string> Signature::from_file_text(std::string_view text) {
    const auto lines = lines_of(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature, in that order.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return invalid();
    VC_TRY_ASSIGN(auto raw, decode_exact(lines[1], kSignatureBytes));
    Signature sig;
    // The two algorithm marks differ only in the case of the second letter: "ED" signs a hash of
    // the data, "Ed" the data itself.
    if (raw[0] == 'E' && raw[1] == 'D') {
        sig.prehashed = true;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        sig.prehashed = false;
    } else {
        return runtime::Err{std::string(kUnexpectedAlgorithm)};
    }
    std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
    // Copied, because the line is a view into text that from_base64_file drops on return. The
    // prefix is left out, as verify needs the bare comment.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    VC_TRY_ASSIGN(auto global, decode_exact(lines[3], 64));
    std::copy(global.begin(), global.end(), sig.global_signature.begin());
    return sig;
}

runtime::Result<Signature, std::string> Signature::from_base64_file(std::string_view text) {
    VC_TRY_ASSIGN(auto file, decode_base64(text));
    return from_file_text(file);
}

runtime::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const std::byte> data) {
    init_sodium();
    if (key.id != signature.key_id) return runtime::Err{std::string(kOtherKey)};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int ok = -1;
    if (signature.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // An unkeyed 64-byte BLAKE2b hash; the size and the missing key must match what the signer
        // used, or no prehashed signature verifies.
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash,
                                         key.key.data());
    } else {
        ok = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(),
                                         key.key.data());
    }
    if (ok != 0) return runtime::Err{std::string(kVerificationFailed)};
    // The global signature binds the trusted comment to the signature.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 signature bytes followed directly by the comment, so a 20-byte
    // comment makes 84 bytes.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return runtime::Err{std::string(kVerificationFailed)};
    }
    return {};
}

}  // namespace updater::minisign
