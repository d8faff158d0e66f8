// The question where to save files dragged out of a session, while it waits
// for the user's answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellicast::app::saving {

struct SavePrompt {
    // The host's names of the dragged items.
    std::vector<std::string> items;
    // The folder remembered from the last save, if any.
    std::optional<std::filesystem::path> folder;
    // Why the last answer went nowhere: 0 none, 1 the session took no
    // request, 2 the folder cannot be used.
    int error = 0;

    struct View {
        // The single item's name; empty for several.
        std::string name;
        std::string folder_label;
        std::size_t count = 0;
        int error = 0;
    };
    // The save card's texts.
    View view() const;
};

}  // namespace vellicast::app::saving
