// Unpacking with libarchive. The entry paths are checked here (after the
// first component is dropped) and joined onto the destination; libarchive's
// own secure flags guard the writing: it never writes through a symbolic link
// and refuses "..".
#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace updater {

namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The path's components without the first one; none when the path is
// absolute, holds "..", or is the top-level folder itself.
struct Relative {
    std::vector<std::string> parts;
};

runtime::Result<std::optional<Relative>, std::string> strip_first(std::string_view path) {
    if (path.empty()) return runtime::Err{std::string("an entry has an empty path")};
    if (path.front() == '/') return runtime::Err{fmt::format("the entry {} has an absolute path", path)};
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return runtime::Err{fmt::format("the entry {} leads out of the folder", path)};
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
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

// A symbolic link's target, taken from the link's own folder, must stay
// inside the unpacked folder.
bool link_stays_inside(const Relative& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

runtime::Result<void, std::string> copy_data(archive* in, archive* out, std::string_view name) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return runtime::Err{fmt::format("{}: {}", name, error_of(in))};
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out))};
    }
}

}  // namespace

runtime::Result<void, std::string> extract_archive(std::span<const std::byte> bytes,
                                                   const fs::path& destination) {
    std::error_code ec;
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
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return runtime::Err{error_of(in.get())};

    bool any = false;
    while (true) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return runtime::Err{error_of(in.get())};
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        VC_TRY_ASSIGN(const std::optional<Relative> rel, strip_first(name));
        if (!rel) continue;  // the top-level folder

        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink != nullptr) {
            VC_TRY_ASSIGN(const std::optional<Relative> to, strip_first(hardlink));
            if (!to) return runtime::Err{fmt::format("the hard link {} leads out of the folder", name)};
            const std::string target = join(root, *to).string();
            archive_entry_set_hardlink(entry, target.c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(*rel, target))
                return runtime::Err{fmt::format("the symbolic link {} leads out of the folder", name)};
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return runtime::Err{fmt::format("the entry {} is neither a file, a folder nor a link", name)};
        }
        const std::string path = join(root, *rel).string();
        archive_entry_set_pathname(entry, path.c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out.get()))};
        if (archive_entry_size(entry) > 0) VC_TRY(copy_data(in.get(), out.get(), name));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return runtime::Err{fmt::format("{}: {}", name, error_of(out.get()))};
        any = true;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return runtime::Err{error_of(out.get())};
    if (!any) return runtime::Err{std::string("the archive holds no files")};
    return {};
}

}  // namespace updater
