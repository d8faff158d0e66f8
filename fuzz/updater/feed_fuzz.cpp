// The update feed, the minisign texts it carries and the trusted comment
// inside a signature come from the update server: every reader of them must
// stay within its input and its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/update.hpp"
#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = updater::read_release(text)) {
        // What was read writes back to a version that reads again the same.
        auto again = updater::Version::parse(release->version.to_string());
        if (!again || updater::compare(*again, release->version) != 0) __builtin_trap();
    }
    (void)updater::read_download(text, "linux-x86_64");
    (void)updater::Version::parse(text);
    (void)updater::minisign::Signature::from_base64_file(text);
    (void)updater::minisign::Signature::from_file_text(text);
    (void)updater::minisign::PublicKey::from_base64_file(text);
    if (auto release = updater::read_release_comment(text)) {
        // A comment that names a release is the one the release would be signed with.
        auto again = updater::read_release_comment(
            updater::release_comment(release->version, release->platform));
        if (!again || updater::compare(again->version, release->version) != 0 ||
            again->platform != release->platform)
            __builtin_trap();
    }
    return 0;
}
