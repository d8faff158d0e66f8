// `cmake --install` of the build tree into a private prefix: the program, its
// desktop entry and its icon land where a freedesktop desktop looks for them,
// and the entry names the program and the icon that were installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/helpers.hpp"
#include "test_support/peers.hpp"

namespace {

using vellicast::testing::read_file;
using vellicast::testing::TempFolder;

int shell(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (in_entry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST(Install, ProgramDesktopEntryAndIconFollowTheFreedesktopLayout) {
    VC_REQUIRE_PROGRAM("cmake");
    TempFolder dir;
    const auto prefix = dir.path() / "usr";
    const auto log = dir.path() / "install.txt";
    ASSERT_EQ(shell("cmake --install '" + std::string(VELLICAST_BUILD_DIR) + "' --prefix '" +
                    prefix.string() + "' >'" + log.string() + "' 2>&1"),
              0)
        << read_file(log);

    const auto program = prefix / "bin" / "vellicast";
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;

    const auto entry_path = prefix / "share" / "applications" / "vellicast.desktop";
    const std::string entry = read_file(entry_path);
    ASSERT_FALSE(entry.empty()) << entry_path;
    const auto keys = entry_keys(entry);
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), "Vellicast");
    EXPECT_EQ(keys.at("Exec"), "vellicast");
    // The icon is named by theme name, and the theme has it.
    const std::string icon = keys.at("Icon");
    EXPECT_EQ(icon.find('/'), std::string::npos) << icon;
    const auto icon_path =
        prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / (icon + ".svg");
    EXPECT_NE(read_file(icon_path).find("<svg"), std::string::npos) << icon_path;

    // The list of installed files names exactly what was installed: an
    // update replaces only a folder that holds nothing else.
    std::set<std::string> listed;
    std::istringstream manifest(read_file(prefix / "share" / "vellicast" / "installed-files"));
    for (std::string line; std::getline(manifest, line);) listed.insert(line);
    std::set<std::string> installed;
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix)) {
        if (!e.is_directory())
            installed.insert(e.path().lexically_relative(prefix).generic_string());
    }
    EXPECT_EQ(listed, installed);

    VC_REQUIRE_PROGRAM("desktop-file-validate");
    const auto report = dir.path() / "validate.txt";
    EXPECT_EQ(shell("desktop-file-validate '" + entry_path.string() + "' >'" + report.string() +
                    "' 2>&1"),
              0)
        << read_file(report);
    EXPECT_EQ(read_file(report), "") << "no warnings either";
}

}  // namespace
