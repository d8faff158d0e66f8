#pragma once
// Fixtures of the updater's tests: minisign keys and signatures made with
// libsodium, update archives made with libarchive (also malformed ones), and
// an installed program folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

class SigningKey {
  public:
    SigningKey();
    // Base64 of the public-key file, as the program carries it.
    std::string public_key_base64() const;
    std::string public_key_file() const;
    // Base64 of a signature file over `data`.
    std::string sign_base64(const std::string& data, bool prehashed = true,
                            const std::string& trusted_comment = "timestamp:1 file:update") const;
    std::string sign_file(const std::string& data, bool prehashed = true,
                          const std::string& trusted_comment = "timestamp:1 file:update") const;
    // Base64 of a signature file whose trusted comment names the release,
    // as a release is signed: "vellicast <version> <platform>".
    std::string sign_release_base64(const std::string& data, const std::string& version,
                                    const std::string& platform = "linux-x86_64",
                                    bool prehashed = true) const;
    std::array<std::uint8_t, 8> id{};

  private:
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

struct Entry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo } kind = Kind::File;
    std::string path;
    std::string contents;  // the file's bytes, or the link's target
    int mode = 0644;
    std::uint64_t zeros = 0;  // a file's zero bytes after its contents, written in pieces
};

enum class Compression { Zstd, Xz, Gzip };

std::string make_archive(const std::vector<Entry>& entries,
                         Compression compression = Compression::Zstd);

// The entries of a program folder "vellicast-<version>/" whose program prints
// `marker`, with its manifest.
std::vector<Entry> program_entries(const std::string& version, const std::string& marker);

// An installed program folder at `folder` (created) whose program holds
// `marker`.
void install_program(const std::filesystem::path& folder, const std::string& marker);
// What the installed program holds ("" when it is missing).
std::string program_marker(const std::filesystem::path& folder);

std::string read_file(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed at the end.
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

}  // namespace updater_test
