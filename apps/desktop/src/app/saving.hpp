// The question where to save files dragged out of a session, while it waits
// for the user's answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellicast_ui/codes.hpp"

namespace vellicast::app::saving {

// TabData.save_error: why the save card's last answer went nowhere.
using vellicast_ui::codes::SaveError;

struct SavePrompt {
    // The host's names of the dragged items.
    std::vector<std::string> items;
    // The folder remembered from the last save, if any.
    std::optional<std::filesystem::path> folder;
    // Why the last answer went nowhere.
    SaveError error = SaveError::None;

    struct View {
        // The single item's name; empty for several.
        std::string name;
        std::string folder_label;
        std::size_t count = 0;
        SaveError error = SaveError::None;
    };
    // The save card's texts.
    View view() const;
};

}  // namespace vellicast::app::saving
