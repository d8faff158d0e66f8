// Shared pieces of the application tests: a private temporary folder, the
// one QGuiApplication, and reading files and modes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vellicast::testing {

// A fresh folder under the system's temporary directory, removed with it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The test process's QGuiApplication (offscreen), made on first use.
void ensure_application();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Permission bits of a path (lstat), or -1.
int mode_of(const std::filesystem::path& path);
// The inode of a path (lstat), or -1: an atomic rewrite gives a new one.
long inode_of(const std::filesystem::path& path);
// How often `needle` stands in `text`, overlapping runs counted.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace vellicast::testing
