// Scripts of host file-copy messages for one download. Each record: a
// command selector byte, a 16-bit big-endian length, the payload. Whatever
// the host sends, nothing may appear in the destination except the finished
// item, and nothing outside it.

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "logging/filter.hpp"
#include "logging/setup.hpp"
#include "vnc_engine/transfer.hpp"

namespace {

namespace fs = std::filesystem;
using vnc_engine::transfer::ByteSpan;
using vnc_engine::transfer::TransferManager;

// Plays the input as messages to one TransferManager, then inspects what ended up on disk. A
// single Scratch tree serves every run in the process, so each run clears the destination at its
// end. The manager is cancelled and destroyed before the checks begin. A broken rule calls
// abort(), which skips static destructors and so leaves the tree on disk.
constexpr std::array<std::uint16_t, 9> kCommands = {5, 100, 101, 102, 103, 104, 200, 300, 77};

struct Scratch {
    fs::path root;
    fs::path destination;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "vellicast-transfer-fuzz-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        destination = root / "destination";
        fs::create_directory(destination);
        if (auto quiet = logging::Filter::parse("error")) logging::set_filter(*quiet);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    {
        TransferManager manager(nullptr);
        manager.receive_files({"/remote/item"}, scratch.destination, size % 2 == 1);
        const std::uint32_t id = 0;
        std::size_t at = 0;
        while (at + 3 <= size) {
            const std::uint16_t command = kCommands[data[at] % kCommands.size()];
            // Big-endian: bytes 0x01 0x02 give 258.
            const std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
            at += 3;
            // A length beyond the input is cut to what is left, so 500 declared with 20 remaining
            // routes 20 bytes and ends the loop.
            const std::size_t n = length < size - at ? length : size - at;
            manager.route(id, command, ByteSpan(data + at, n));
            at += n;
            while (manager.next_chunk()) {
            }
        }
        manager.cancel_all();
    }
    // Only the finished item may remain, and nothing beside the destination.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(scratch.destination)) {
        const auto name = entry.path().filename().string();
        // Searching at position 0 only makes this a prefix test, so "item 2" passes as well as
        // "item".
        if (name.rfind("item", 0) != 0) abort();
        ++entries;
    }
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.root)) ++beside;
    // The destination itself is the one expected entry of the root.
    if (beside != 1) abort();
    if (entries > 0) {
        // Every link the finished item holds points inside it.
        for (const auto& item : fs::directory_iterator(scratch.destination)) {
            // The trailing slash keeps a sibling such as "item2" from matching the prefix of
            // "item".
            const auto root = item.path().lexically_normal().string() + "/";
            std::error_code walk;
            // For a plain file the constructor sets the error code and the body never runs.
            // Directory links are not followed, so they are checked here as links.
            for (fs::recursive_directory_iterator it(item.path(), walk), end; !walk && it != end;
                 it.increment(walk)) {
                if (!it->is_symlink()) continue;
                const fs::path target = fs::read_symlink(it->path(), walk);
                if (walk) break;
                if (target.is_absolute()) abort();
                // Resolved by text alone: in item/a, "../b" becomes item/b and passes, while
                // "../../x" leaves the item and aborts.
                const auto resolved =
                    (it->path().parent_path() / target).lexically_normal().string();
                if ((resolved + "/").rfind(root, 0) != 0) abort();
            }
        }
        for (const auto& entry : fs::directory_iterator(scratch.destination)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    return 0;
}
