/*
 * Turns a pending save question into the save card's texts. The view copies the item count and the
 * error, names the item only when there is exactly one, and shortens the remembered folder to a
 * label; without a folder the label stays empty.
 */
#include "app/saving.hpp"

#include <QString>

#include <string_view>

namespace vellicast::app::saving {

namespace {

constexpr std::size_t kFolderLabelChars = 24;

// The last non-empty component of a '/'-separated name, or the whole name.
std::string last_component(std::string_view name) {
    // "photos/2024/" gives "2024": trailing slashes go first, then everything up to the last
    // remaining one. A name of slashes alone is returned whole.
    std::string_view rest = name;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.empty()) break;
        const auto slash = rest.rfind('/');
        return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    }
    return std::string(name);
}

}  // namespace

SavePrompt::View SavePrompt::view() const {
    View v;
    v.count = items.size();
    v.error = error;
    if (items.size() == 1) v.name = last_component(items.front());
    if (folder) {
        std::filesystem::path path = *folder;
        // "/a/b/" names b.
        if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
        const std::filesystem::path leaf = path.filename().empty() ? *folder : path.filename();
        std::u32string label =
            QString::fromUtf8(leaf.native().data(), static_cast<qsizetype>(leaf.native().size()))
                .toStdU32String();
        // Counted in code points, so the cut never splits one: 30 become 23 plus the ellipsis, 24
        // in all.
        if (label.size() > kFolderLabelChars) {
            label.resize(kFolderLabelChars - 1);
            label.push_back(U'\u2026');
        }
        v.folder_label = QString::fromStdU32String(label).toStdString();
    }
    return v;
}

}  // namespace vellicast::app::saving
