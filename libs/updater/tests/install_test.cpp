/*
 * Runs install_archive on real folders under a temporary directory and checks which program is
 * there afterwards, by its marker "old" or "new". Failures and kills are injected through the
 * probe, a callback the installation calls after it has unpacked the archive and again after it
 * has swapped the folders. The clean-up of interrupted installations is tested against both a dead
 * installation and one that still holds its lock. Each test puts the program folder directly
 * inside its own temporary folder, because the search for leftovers looks at the siblings of the
 * program folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "updater/install.hpp"
#include "updater_testing/fixtures.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using updater_test::Entry;
using Kind = updater_test::Entry::Kind;

// Lets the tests pass an archive as a string. The bytes are only viewed, not copied, so the string
// has to live until the call returns; a temporary in the caller's expression does.
runtime::Result<void, std::string> install(const std::string& archive, const fs::path& folder,
                                           const InstallProbe& probe = {}) {
    return install_archive(std::as_bytes(std::span(archive.data(), archive.size())), folder, probe);
}

// Only the program's folder is left beside it: no staging folder remains.
void expect_nothing_beside(const fs::path& folder) {
    // The iterator also yields names that begin with a dot, so a hidden staging folder is noticed.
    // The check holds only where the program folder is the sole entry of its parent.
    for (const auto& e : fs::directory_iterator(folder.parent_path()))
        EXPECT_EQ(e.path(), folder) << "left behind: " << e.path();
}

TEST(Install, ReplacesTheProgramFolder) {
    updater_test::TempFolder tmp;
    const fs::path folder = tmp.path() / "vellicast";
    updater_test::install_program(folder, "old");
    auto r = install(updater_test::make_archive(updater_test::program_entries("1.0.108", "new")),
                     folder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(updater_test::program_marker(folder), "new");
    expect_nothing_beside(folder);
}

TEST(Install, MovesTheOldFolderBackOnEveryFailure) {
    const std::string good =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    // The two steps need different recoveries: at Unpacked the old program is still in place,
    // while at Swapped the new one has already taken its folder and must give it back.
    for (const InstallStep failing : {InstallStep::Unpacked, InstallStep::Swapped}) {
        updater_test::TempFolder tmp;
        const fs::path folder = tmp.path() / "vellicast";
        updater_test::install_program(folder, "old");
        auto r = install(good, folder,
                         [failing](InstallStep step) -> runtime::Result<void, std::string> {
                             // An error returned by the probe ends the installation as if the step
                             // itself had failed, and its text must reach the caller unchanged.
                             if (step == failing) return runtime::Err{std::string("disk on fire")};
                             return {};
                         });
        ASSERT_FALSE(r) << static_cast<int>(failing);
        EXPECT_EQ(r.error(), "disk on fire");
        EXPECT_EQ(updater_test::program_marker(folder), "old") << static_cast<int>(failing);
        expect_nothing_beside(folder);
    }
}

// The process killed at any step (SIGKILL, a crash, a power cut after the
// writes reached the disk) leaves a whole program in the folder, the old one
// or the new; the next start removes what the installation left beside it.
TEST(Install, AKilledInstallationLeavesAWholeProgramAndTheNextStartTidiesUp) {
    const std::string good =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    // Each step is paired with the program that must be found after the kill: before the swap it
    // is still the old one, after it the new one.
    const std::pair<InstallStep, const char*> steps[] = {{InstallStep::Unpacked, "old"},
                                                         {InstallStep::Swapped, "new"}};
    for (const auto& [killed_at, program] : steps) {
        SCOPED_TRACE(program);
        updater_test::TempFolder tmp;
        const fs::path folder = tmp.path() / "vellicast";
        updater_test::install_program(folder, "old");
        // The installation runs in a child process because the kill ends the whole process, which
        // would otherwise be the test run itself.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)install(
                good, folder,
                [killed_at = killed_at](InstallStep step) -> runtime::Result<void, std::string> {
                    // SIGKILL cannot be caught and no destructor runs, so whatever the
                    // installation would tidy up on its way out stays on disk for the clean-up
                    // below.
                    if (step == killed_at) ::kill(::getpid(), SIGKILL);
                    return {};
                });
            ::_exit(0);
        }
        // A child that was never killed leaves with exit code 0, and the signal check below then
        // fails, so a probe that is not called cannot pass unnoticed.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(updater_test::program_marker(folder), program);
        // The marker alone would not show that the program can be started, so its execute
        // permission is checked as well.
        EXPECT_EQ(::access((folder / kProgram).c_str(), X_OK), 0);

        auto cleared = clear_interrupted_install(folder);
        ASSERT_TRUE(cleared) << cleared.error();
        // The count is of folders removed: one staging folder for the one killed installation.
        EXPECT_EQ(*cleared, 1u);
        expect_nothing_beside(folder);
        EXPECT_EQ(updater_test::program_marker(folder), program);
    }
}

TEST(Install, TheCleanUpLeavesARunningInstallationAndOtherFolders) {
    updater_test::TempFolder tmp;
    const fs::path folder = tmp.path() / "vellicast";
    updater_test::install_program(folder, "old");
    // The clean-up goes by name: a leftover of this program starts with a dot, the program
    // folder's name and ".update-". The second folder has the same form but another program's
    // name.
    const fs::path running = tmp.path() / ".vellicast.update-running";
    const fs::path other = tmp.path() / ".other.update-left";
    fs::create_directories(running / "new");
    fs::create_directories(other);
    // A lock on the staging folder marks an installation as running. flock locks belong to the
    // open file description, so the clean-up meets a conflict even though it runs in the same
    // process as the holder.
    const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto cleared = clear_interrupted_install(folder);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, 0u);
    EXPECT_TRUE(fs::exists(running / "new"));
    EXPECT_TRUE(fs::exists(other));
    ::close(lock);
    // Closing the descriptor releases the lock, which turns the same folder into a leftover. The
    // count is 1 and not 2 because the other program's folder still does not qualify.
    EXPECT_EQ(*clear_interrupted_install(folder), 1u);
    EXPECT_FALSE(fs::exists(running));
}

TEST(Install, LeavesTheFolderWhenTheUpdateIsUnusable) {
    auto without_program = updater_test::program_entries("1.0.108", "new");
    // Matching the end of the path finds the program whatever the archive's top folder is called.
    std::erase_if(without_program,
                  [](const Entry& e) { return e.path.ends_with("bin/vellicast"); });
    auto escaping = updater_test::program_entries("1.0.108", "new");
    // Traced from the unpacking root, "top" goes one level down, the first ".." comes back to the
    // root and the second leaves it.
    escaping.push_back({Kind::File, "top/../../pwned", "x"});
    // A null text means that only the failure is checked, since the message for bytes that are no
    // archive is not pinned here.
    const std::pair<std::string, const char*> cases[] = {
        {updater_test::make_archive(without_program), "the update does not hold the program"},
        {updater_test::make_archive(escaping), "the entry top/../../pwned leads out of the folder"},
        {std::string("not an archive at all"), nullptr},
    };
    for (const auto& [archive, text] : cases) {
        updater_test::TempFolder tmp;
        const fs::path folder = tmp.path() / "vellicast";
        updater_test::install_program(folder, "old");
        auto r = install(archive, folder);
        ASSERT_FALSE(r);
        if (text != nullptr) {
            EXPECT_EQ(r.error(), text);
        }
        EXPECT_EQ(updater_test::program_marker(folder), "old");
        EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
        expect_nothing_beside(folder);
    }
}

TEST(Install, ReplacesOnlyAFolderThatHoldsNothingButTheProgram) {
    const std::string good =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    // A shared prefix: the program's files beside other programs' files.
    updater_test::TempFolder tmp;
    const fs::path prefix = tmp.path() / "prefix";
    updater_test::install_program(prefix, "old");
    // A single foreign file is enough to refuse, because replacing the whole folder would delete
    // it along with the old program.
    std::ofstream(prefix / "bin/other-tool") << "keep me";
    auto shared = install(good, prefix);
    ASSERT_FALSE(shared);
    // The message names the file relative to the folder, so the user can see what stands in the
    // way.
    EXPECT_EQ(
        shared.error(),
        prefix.string() + " holds bin/other-tool, which is not part of the installed program");
    EXPECT_EQ(updater_test::read_file(prefix / "bin/other-tool"), "keep me");

    // No manifest: not an installed program at all.
    const fs::path plain = tmp.path() / "plain";
    fs::create_directories(plain / "bin");
    std::ofstream(plain / "bin/vellicast") << "x";
    auto r = install(good, plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), plain.string() + " is not an installed program folder");
    EXPECT_EQ(updater_test::read_file(plain / "bin/vellicast"), "x");
}

TEST(Install, FindsTheProgramFolderOfTheExecutable) {
    // An executable in a `bin` folder belongs to the folder above it; anywhere else the folder
    // that holds it is the answer, as for a program started from a build tree.
    EXPECT_EQ(program_folder("/opt/vellicast/bin/vellicast"), "/opt/vellicast");
    EXPECT_EQ(program_folder("/home/u/build/apps/desktop/vellicast"), "/home/u/build/apps/desktop");
}

}  // namespace
}  // namespace updater
