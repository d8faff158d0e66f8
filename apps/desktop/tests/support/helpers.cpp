/*
 * Gives a test its surroundings: a scratch folder tied to an object's lifetime, a Qt application
 * that by default needs no screen, and small file helpers. read_file and the two lstat helpers do
 * not throw for a missing path but give an empty string or -1, so a test can poll for a file.
 */
#include "support/helpers.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellicast::testing {

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vellicast-app-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the pattern holds the real name only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Gives the owner back rights a test may have taken from the folder, without which remove_all
    // could not empty it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void ensure_application() {
    if (QCoreApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    // Qt keeps using argc and argv for the application's whole life, so they are static.
    static int argc = 1;
    static char name[] = "vellicast-app-tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives until the process ends
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

long inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_ino);
}

}  // namespace vellicast::testing
