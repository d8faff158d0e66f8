// Unpacking with libarchive. The entry paths are checked here (after the
// first component is dropped) and joined onto the destination; libarchive's
// own secure flags guard the writing: it never writes through a symbolic link
// and refuses "..".
#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace updater {

namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing an open writer also closes it, but what that close reports is lost here. On the way to
// success extract_archive therefore calls archive_write_close itself.
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive returns null when it has recorded no message, and building a std::string from null is
// undefined, hence the fallback text.
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The parts between the slashes, empty ones included.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The test is <= so that a path ending in a slash still yields its last, empty part: "a//b/"
    // gives "a", "", "b", "", and an empty path gives one empty part. strip_first and follow_link
    // skip the empty ones.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The path's components without the first one; none when the path is
// absolute, holds "..", or is the top-level folder itself.
struct Relative {
    std::vector<std::string> parts;
};

// An error means the path must stop the unpacking; an empty optional means nothing is left below
// the first component. Empty and "." parts vanish before the first is dropped, so "./app//bin/x"
// gives bin, x, and "app/" gives none. A ".." is refused even in "app/a/../b", which would stay
// inside. A returned Relative has at least one part, which follow_link relies on.
runtime::Result<std::optional<Relative>, std::string> strip_first(std::string_view path) {
    if (path.empty()) return runtime::Err{std::string("an entry has an empty path")};
    if (path.front() == '/')
        return runtime::Err{fmt::format("the entry {} has an absolute path", path)};
    std::vector<std::string> parts;
    for (std::string& part : components(path)) {
        if (part == "..")
            return runtime::Err{fmt::format("the entry {} leads out of the folder", path)};
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    if (parts.size() <= 1) return std::optional<Relative>{};
    parts.erase(parts.begin());
    return std::optional<Relative>(Relative{std::move(parts)});
}

fs::path join(const fs::path& root, const Relative& rel) {
    fs::path out = root;
    for (const auto& p : rel.parts) out /= p;
    return out;
}

// strip_first has already removed empty and "." parts, so "app/a//b" and "app/./a/b" share the key
// "a/b". The sets and the link map in extract_archive depend on that one spelling per path.
std::string key_of(const std::vector<std::string>& parts) {
    std::string key;
    for (const auto& p : parts) {
        if (!key.empty()) key += '/';
        key += p;
    }
    return key;
}

// The symbolic links unpacked so far, by their path below the root.
struct Link {
    std::string target;
    std::string name;  // the entry's own path, for the failure text
};
using Links = std::map<std::string, Link>;

// Loop means that more than kMaxLinkHops links were followed, be it a true cycle or just a long
// chain.
enum class LinkEnd { Inside, Outside, Loop };

// Where a symbolic link leads when the system follows it: from the link's own
// folder, through the links already unpacked (a link to ".." and a second one
// through it reach above the root, although each reads as staying inside).
LinkEnd follow_link(const Relative& link, std::string_view target, const Links& links) {
    if (target.empty() || target.front() == '/') return LinkEnd::Outside;
    // `at` is the current place below the root, one element per level; empty means the root
    // itself. The link's own name is left off because a relative target starts from the folder
    // that holds the link.
    std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
    std::deque<std::string> pending;
    for (auto& c : components(target)) pending.push_back(std::move(c));
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return LinkEnd::Outside;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        // A path with no recorded link counts as an ordinary file or folder, and a link unpacked
        // later can make that wrong. A link "a" to "d/e/../.." ends at the root and passes, but
        // once "d/e" is itself a link to "..", the same target climbs above the root. The second
        // check at the end of extract_archive catches this.
        const auto through = links.find(key_of(at));
        if (through == links.end()) continue;
        if (++hops > kMaxLinkHops) return LinkEnd::Loop;
        // The link's name gives way to its target, whose parts go ahead of those still pending.
        // With "d/up" recorded as a link to "..", the target "d/up/.." brings `at` to d, then to
        // the root, and the remaining ".." is Outside.
        at.pop_back();
        const std::string& next = through->second.target;
        if (next.empty() || next.front() == '/') return LinkEnd::Outside;
        const auto more = components(next);
        pending.insert(pending.begin(), more.begin(), more.end());
    }
    return LinkEnd::Inside;
}

runtime::Result<void, std::string> check_link(const Relative& link, std::string_view target,
                                              const Links& links, std::string_view name) {
    switch (follow_link(link, target, links)) {
        case LinkEnd::Inside:
            return {};
        case LinkEnd::Outside:
            return runtime::Err{fmt::format("the symbolic link {} leads out of the folder", name)};
        case LinkEnd::Loop:
            return runtime::Err{
                fmt::format("the symbolic link {} leads through a loop of links", name)};
    }
    return {};
}

// The entry's data, never past the size its header declared (which the
// limits counted).
runtime::Result<void, std::string> copy_data(archive* in, archive* out, std::string_view name,
                                             std::uint64_t declared) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return runtime::Err{fmt::format("{}: {}", name, error_of(in))};
        // The offset is compared first so that the subtraction cannot wrap; adding offset and size
        // instead could overflow. With 10 bytes declared, a block of 3 at offset 8 is refused
        // because 3 is more than the 2 left.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
            size > declared - static_cast<std::uint64_t>(offset))
            return runtime::Err{
                fmt::format("the entry {} holds more than its declared size", name)};
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out))};
    }
}

}  // namespace

// The destination must exist already. After an error, whatever was written so far stays there;
// install_archive unpacks into a staging folder that is removed on failure.
runtime::Result<void, std::string> extract_archive(std::span<const std::byte> bytes,
                                                   const fs::path& destination,
                                                   const UnpackLimits& limits) {
    std::error_code ec;
    // ARCHIVE_EXTRACT_SECURE_SYMLINKS looks at the folders leading to an entry, so a symbolic link
    // in the destination's own path has to be resolved before entry paths are joined onto it.
    const fs::path root = fs::canonical(destination, ec);
    if (ec) return runtime::Err{fmt::format("{}: {}", destination.string(), ec.message())};

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return runtime::Err{std::string("the archive reader could not be created")};
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_zstd(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_gzip(in.get());
    // Modes and times, never owners; set-id bits are dropped without PERM.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return runtime::Err{error_of(in.get())};

    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;
    std::set<std::string> seen;   // every path below the root
    std::set<std::string> files;  // the regular files among them (hard links too)
    Links links;
    bool any = false;
    while (true) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return runtime::Err{error_of(in.get())};
        if (++entries > limits.entries)
            return runtime::Err{
                fmt::format("the archive holds more than {} entries", limits.entries)};
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        const la_int64_t size =
            archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : 0;
        const std::uint64_t declared = size > 0 ? static_cast<std::uint64_t>(size) : 0;
        VC_TRY_ASSIGN(const std::optional<Relative> rel, strip_first(name));
        if (!rel) {
            // The top-level folder, or a file beside it: not unpacked, but
            // the reader inflates its data to pass over it.
            if (declared > limits.bytes - unpacked)
                return runtime::Err{
                    fmt::format("the archive unpacks to more than {} bytes", limits.bytes)};
            unpacked += declared;
            continue;
        }
        const std::string key = key_of(rel->parts);
        // Folders and links count as well as files, so a path cannot first be one kind of entry
        // and later another.
        if (!seen.insert(key).second)
            return runtime::Err{fmt::format("the archive holds {} twice", key)};

        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink != nullptr) {
            // A hard link names its target as an archive path, so the target loses its first
            // component just like an entry path. It is then rewritten to the full path on disk,
            // since libarchive would otherwise resolve it against the working directory.
            VC_TRY_ASSIGN(const std::optional<Relative> to, strip_first(hardlink));
            if (!to)
                return runtime::Err{fmt::format("the hard link {} leads out of the folder", name)};
            if (!files.contains(key_of(to->parts)))
                return runtime::Err{
                    fmt::format("the hard link {} names no file unpacked before it", name)};
            const std::string target = join(root, *to).string();
            archive_entry_set_hardlink(entry, target.c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr)
                return runtime::Err{
                    fmt::format("the symbolic link {} leads out of the folder", name)};
            VC_TRY(check_link(*rel, target, links, name));
            links.emplace(key, Link{target, name});
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return runtime::Err{
                fmt::format("the entry {} is neither a file, a folder nor a link", name)};
        }
        if (declared > limits.bytes - unpacked)
            return runtime::Err{
                fmt::format("the archive unpacks to more than {} bytes", limits.bytes)};
        unpacked += declared;

        const std::string path = join(root, *rel).string();
        archive_entry_set_pathname(entry, path.c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out.get()))};
        if (declared > 0) VC_TRY(copy_data(in.get(), out.get(), name, declared));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out.get()))};
        if (type == AE_IFREG) files.insert(key);
        any = true;
    }
    // libarchive puts off some folder modes and times until the close, so a failure can still
    // surface here after every entry was written.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return runtime::Err{error_of(out.get())};
    if (!any) return runtime::Err{std::string("the archive holds no files")};
    // A link made later can change where an earlier one leads.
    for (const auto& [key, link] : links)
        VC_TRY(check_link(Relative{components(key)}, link.target, links, link.name));
    return {};
}

}  // namespace updater
