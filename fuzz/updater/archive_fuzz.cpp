// A downloaded update archive is unpacked before anything else looks at it:
// whatever the bytes, the unpacking stays within its input and its limits,
// writes nothing beside the destination folder, and an archive it accepts
// holds no link that leads out of that folder. Each input is unpacked into a
// fresh folder of its own, removed afterwards. The checksums of plain tar
// headers are set right first, so that changed names, types and sizes reach
// the unpacking instead of stopping at the reader's checksum test.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "updater/archive.hpp"

namespace {

namespace fs = std::filesystem;

// Small limits keep each run short; the limits' own checks are exercised the
// same way at any size.
constexpr updater::UnpackLimits kLimits{.bytes = 1u << 20, .entries = 256};

bool inside(const fs::path& path, const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Every symbolic link below `root` ends inside it: its target is followed
// from the link's folder through what exists, and the rest of it (a name
// that is not there yet) is taken as written.
bool links_stay_inside(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) return false;
        const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
        if (ec) {
            // A loop of links the system gives up on leads nowhere.
            ec.clear();
            continue;
        }
        if (!inside(resolved, root)) return false;
    }
    return !ec;
}

// Sets the checksum of every ustar header on a 512-byte boundary of an
// uncompressed tar to the sum of its bytes (the checksum field as spaces).
void repair_checksums(std::vector<std::uint8_t>& tar) {
    constexpr std::size_t kBlock = 512, kSum = 148, kSumSize = 8, kMagic = 257;
    if (tar.size() >= 4 &&
        ((tar[0] == 0x1f && tar[1] == 0x8b) || (tar[0] == 0xfd && tar[1] == '7') ||
         (tar[0] == 0x28 && tar[1] == 0xb5 && tar[2] == 0x2f && tar[3] == 0xfd)))
        return;
    for (std::size_t at = 0; at + kBlock <= tar.size(); at += kBlock) {
        std::uint8_t* header = tar.data() + at;
        if (std::memcmp(header + kMagic, "ustar", 5) != 0) continue;
        std::memset(header + kSum, ' ', kSumSize);
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) sum += header[i];
        std::snprintf(reinterpret_cast<char*>(header + kSum), kSumSize, "%06o", sum & 0777777u);
        header[kSum + 7] = ' ';
    }
}

// Removes `path` and what it holds without following links; folders the
// archive made unreadable are opened up first.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) std::abort();
    if (fs::is_directory(status)) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        if (ec) std::abort();
        for (const auto& entry : fs::directory_iterator(path, ec)) remove_tree(entry.path());
        if (ec) std::abort();
    }
    fs::remove(path, ec);
    if (ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string scratch = (fs::temp_directory_path() / "vellicast-fuzz-archive-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr) std::abort();
    const fs::path parent = fs::canonical(scratch);
    const fs::path destination = parent / "unpacked";
    fs::create_directory(destination);

    std::vector<std::uint8_t> bytes(data, data + size);
    repair_checksums(bytes);
    const auto result =
        updater::extract_archive(std::as_bytes(std::span(bytes)), destination, kLimits);

    // Nothing lands beside the destination, whether the unpacking failed or not.
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(parent))
        beside += entry.path() != destination ? 1 : 0;
    if (beside != 0) __builtin_trap();
    if (result && !links_stay_inside(destination)) __builtin_trap();

    remove_tree(parent);
    return 0;
}
