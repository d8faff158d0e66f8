/*
 * Exercises where the program keeps its data and logs, and what opening the stores there does. The
 * folder tests go from plain path lookup to making the folders, and then to refusing ones that
 * others could change; most pass a FolderEnvironment by hand, so the real HOME does not matter.
 * The refusal cases are tables run through check_control, which builds a folder, asks for it and
 * compares the answer. The fallback folder is looked up through the real TMPDIR, which those tests
 * set and put back before they assert. The last tests open the stores and separate problems that
 * are only reported from the one that stops the start.
 */
#include "logging/capture.hpp"

#include "app/stores.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "support/helpers.hpp"
#include "test_support/peers.hpp"

namespace vellicast::stores {
namespace {

using vellicast::testing::mode_of;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

// Pure path lookup: nothing is made on disk. HOME is needed only when the XDG variable for the
// folder asked for is not usable, so the data and the log lookup can end differently for one
// environment.
TEST(Folders, PathsFromTheEnvironment) {
    struct Case {
        const char* what;
        // In the order HOME, XDG_DATA_HOME, XDG_STATE_HOME. A null pointer is a variable that is
        // not set, which is not the same as an empty one: an empty HOME is used, a missing one is
        // an error.
        FolderEnvironment env;
        const char* data;  // nullptr: the lookup fails with "HOME is not set"
        const char* logs;
    };
    const Case cases[] = {
        {"defaults under HOME",
         {"/h", nullptr, nullptr},
         "/h/.local/share/vellicast",
         "/h/.local/state/vellicast/logs"},
        {"absolute XDG folders", {"/h", "/d", "/s"}, "/d/vellicast", "/s/vellicast/logs"},
        {"a trailing slash", {"/h", "/d/", "/s/"}, "/d/vellicast", "/s/vellicast/logs"},
        {"empty XDG values are unset",
         {"/h", "", ""},
         "/h/.local/share/vellicast",
         "/h/.local/state/vellicast/logs"},
        {"relative XDG values are ignored",
         {"/h", "data", "./state"},
         "/h/.local/share/vellicast",
         "/h/.local/state/vellicast/logs"},
        {"a tilde is not expanded",
         {"/h", "~/data", "~"},
         "/h/.local/share/vellicast",
         "/h/.local/state/vellicast/logs"},
        {"each variable on its own",
         {"/h", "/d", nullptr},
         "/d/vellicast",
         "/h/.local/state/vellicast/logs"},
        {"absolute XDG folders need no HOME",
         {nullptr, "/d", "/s"},
         "/d/vellicast",
         "/s/vellicast/logs"},
        {"no HOME and no usable XDG folder", {nullptr, "rel", ""}, nullptr, nullptr},
        {"no HOME, only the data folder set", {nullptr, "/d", nullptr}, "/d/vellicast", nullptr},
        {"an empty HOME is the working directory",
         {"", nullptr, nullptr},
         ".local/share/vellicast",
         ".local/state/vellicast/logs"},
    };
    for (const Case& c : cases) {
        // Both lookups run for each case, as one can fail while the other succeeds: with only
        // XDG_DATA_HOME at "/d" the data folder is "/d/vellicast" and the log folder fails for
        // want of HOME.
        auto data = data_folder_path(c.env);
        auto logs = log_folder_path(c.env);
        if (c.data) {
            ASSERT_TRUE(data) << c.what << ": " << data.error();
            EXPECT_EQ(data->string(), c.data) << c.what;
        } else {
            ASSERT_FALSE(data) << c.what;
            EXPECT_EQ(data.error(), "HOME is not set") << c.what;
        }
        if (c.logs) {
            ASSERT_TRUE(logs) << c.what << ": " << logs.error();
            EXPECT_EQ(logs->string(), c.logs) << c.what;
        } else {
            ASSERT_FALSE(logs) << c.what;
            EXPECT_EQ(logs.error(), "HOME is not set") << c.what;
        }
    }
}

TEST(Folders, CreatedPrivateUnderHome) {
    TempFolder home;
    const FolderEnvironment env{home.path().c_str(), nullptr, nullptr};
    auto data = data_directory_in(env);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, home.path() / ".local" / "share" / "vellicast");
    auto logs = log_directory_in(env);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, home.path() / ".local" / "state" / "vellicast" / "logs");
    // Every level made on the way is private, not only the last: ".local" did not exist in this
    // home, so it gets 0700 as well.
    for (const auto& p : {home.path() / ".local", home.path() / ".local" / "share", *data,
                          home.path() / ".local" / "state", logs->parent_path(), *logs}) {
        EXPECT_EQ(mode_of(p), 0700) << p;
    }
    // An existing folder is fine, and one left open to others is closed.
    std::filesystem::permissions(*data, std::filesystem::perms(0755));
    // The second call finds the folder at 0755, which others can read but not write. That is put
    // right, to 0700; a folder that others can write is refused instead, as the control cases
    // show.
    ASSERT_TRUE(data_directory_in(env));
    EXPECT_EQ(mode_of(*data), 0700);
}

TEST(Folders, CreatedInTheXdgFoldersLeavingTheirParentsAlone) {
    TempFolder dir;
    std::filesystem::create_directory(dir.path() / "shared");
    std::filesystem::permissions(dir.path() / "shared", std::filesystem::perms(0755));
    // The environment holds bare pointers, so the strings need names that live as long as it does.
    // A c_str() of a temporary would be gone by the next line.
    const std::string data_home = (dir.path() / "shared" / "data").string();
    const std::string state_home = (dir.path() / "shared" / "state").string();
    // HOME is left out on purpose: with both XDG folders absolute it is not needed for making them
    // either.
    const FolderEnvironment env{nullptr, data_home.c_str(), state_home.c_str()};
    auto data = data_directory_in(env);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, dir.path() / "shared" / "data" / "vellicast");
    auto logs = log_directory_in(env);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, dir.path() / "shared" / "state" / "vellicast" / "logs");
    // The XDG folders themselves did not exist, so they are made by the program and are private
    // too. Only "shared" was there before.
    for (const auto& p : {dir.path() / "shared" / "data", *data, logs->parent_path(), *logs}) {
        EXPECT_EQ(mode_of(p), 0700) << p;
    }
    EXPECT_EQ(mode_of(dir.path() / "shared"), 0755) << "an existing parent keeps its mode";
}

TEST(Folders, Failures) {
    const FolderEnvironment unset{nullptr, nullptr, nullptr};
    EXPECT_EQ(data_directory_in(unset).error(), "HOME is not set");
    EXPECT_EQ(log_directory_in(unset).error(), "HOME is not set");

    // A home below a regular file cannot hold folders (also for root).
    TempFolder dir;
    write_file(dir.path() / "file", "x");
    const std::string home = (dir.path() / "file" / "home").string();
    auto blocked = data_directory_in({home.c_str(), nullptr, nullptr});
    ASSERT_FALSE(blocked);
    // The message names the whole folder that was asked for, not the level at which making it
    // stopped.
    EXPECT_EQ(blocked.error(), home + "/.local/share/vellicast: Not a directory (os error 20)");

    // A file where the folder should be.
    TempFolder other;
    std::filesystem::create_directories(other.path() / ".local" / "state" / "vellicast");
    write_file(other.path() / ".local" / "state" / "vellicast" / "logs", "x");
    auto file_in_place = log_directory_in({other.path().c_str(), nullptr, nullptr});
    ASSERT_FALSE(file_in_place);
    // A file at the very end of the path gives the same words as one in the middle, "Not a
    // directory", and not that something already exists.
    EXPECT_EQ(file_in_place.error(),
              (other.path() / ".local" / "state" / "vellicast" / "logs").string() +
                  ": Not a directory (os error 20)");
}

TEST(Folders, EmptyHomeIsTheWorkingDirectory) {
    TempFolder dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto data = data_directory_in({"", nullptr, nullptr});
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion, which could leave the test early.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(data) << data.error();
    // The path stays relative, as HOME was empty. It means the right folder only while the working
    // directory is the same, so the mode is checked through the full path.
    EXPECT_EQ(*data, std::filesystem::path(".local/share/vellicast"));
    EXPECT_EQ(mode_of(dir.path() / ".local" / "share" / "vellicast"), 0700);
}

TEST(Folders, EarlierDataFolderUntilTheNewOneHoldsTheStores) {
    TempFolder dir;
    const auto home = dir.path() / "home";
    const auto earlier = home / "Library" / "Application Support" / "Vellicast";
    const FolderEnvironment env{home.c_str(), nullptr, nullptr};

    EXPECT_EQ(earlier_data_folder(env), std::nullopt) << "no earlier folder";
    // Only the parent is made, so that a plain file can take the place of the folder first.
    std::filesystem::create_directories(earlier.parent_path());
    write_file(earlier, "x");
    EXPECT_EQ(earlier_data_folder(env), std::nullopt) << "a file is no folder";
    std::filesystem::remove(earlier);
    std::filesystem::create_directories(earlier / "bookmarks");
    EXPECT_EQ(earlier_data_folder(env), earlier);
    // The earlier folder is looked for under HOME alone; a data folder from XDG_DATA_HOME does not
    // help to find it.
    EXPECT_EQ(earlier_data_folder({nullptr, "/d", nullptr}), std::nullopt) << "no HOME";

    // A new folder with only settings in it (or nothing) is not used yet.
    ASSERT_TRUE(data_directory_in(env));
    write_file(home / ".local" / "share" / "vellicast" / "settings.json", "{}");
    // So neither the new folder nor a settings file in it counts as having moved: the earlier
    // bookmarks would otherwise go unmentioned while the new place has none.
    EXPECT_EQ(earlier_data_folder(env), earlier);

    // Once the stores have opened there the earlier folder is no longer
    // mentioned, and it is never touched.
    ASSERT_TRUE(Stores::open(home / ".local" / "share" / "vellicast",
                             std::make_shared<connection_store::MemoryCredentialStore>()));
    EXPECT_EQ(earlier_data_folder(env), std::nullopt);
    // The earlier folder still exists, so the answer above changed because of the new place and
    // not because the old one is gone.
    EXPECT_TRUE(std::filesystem::is_directory(earlier / "bookmarks"));

    // The new place comes from XDG_DATA_HOME when that is set.
    const std::string data_home = (dir.path() / "data").string();
    // Nothing has been opened under this other data home, so the earlier folder is mentioned
    // again, although the default place already holds the stores.
    EXPECT_EQ(earlier_data_folder({home.c_str(), data_home.c_str(), nullptr}), earlier);
}

TEST(Folders, FallbackInTheTemporaryDirectory) {
    TempFolder tmp;
    const char* saved = std::getenv("TMPDIR");
    // Copied, because setenv may make the pointer from getenv invalid.
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto folder = fallback_data_directory();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, tmp.path() / "vellicast");
    EXPECT_EQ(mode_of(*folder), 0700);

    // A link planted in its place is refused, not followed.
    std::filesystem::remove(*folder);
    std::filesystem::create_directory(tmp.path() / "elsewhere");
    // The link is made by this user and still refused. The data folder may be such a link, but the
    // fallback has a fixed name in a folder that is often shared.
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", *folder);
    auto planted = fallback_data_directory();
    // Put back before the assertions, so that a failure does not leave the tests after it with a
    // TMPDIR that has been deleted.
    if (saved) {
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(planted);
    EXPECT_NE(planted.error().find("belongs to another user"), std::string::npos);
}

// A data folder base/vellicast (base is XDG_DATA_HOME), with the folders
// made as someone else might have left them.
struct ControlCase {
    const char* what;
    // Gets the base and not the data folder, so a case can also shape the base itself, put folders
    // beside it, or leave everything for the program to make.
    std::function<void(const std::filesystem::path& base)> make;
    // None: the folder is used, and private; else the folder (it or one
    // above it) that is refused.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& base)> refused;
};

// Any user but the one running the tests would do; nothing is ever run as this one.
constexpr uid_t kNobody = 65534;

// The mode is set by chmod after the folder is made, since the umask would cut it down: with 022,
// a folder meant to be 0777 would come out as 0755 and the case would test nothing. chmod also
// sets the sticky bit in 01777.
void own_folder(const std::filesystem::path& folder, int mode) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0) << folder;
}

// Needs root. It follows links, so it cannot be used to give away a link itself.
void given_away(const std::filesystem::path& folder) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << folder;
}

// The three possible answers to which folder is refused: none, the data folder, or the one above
// it. They share one signature so that the tables can name them.
std::optional<std::filesystem::path> used(const std::filesystem::path&) {
    return std::nullopt;
}
std::optional<std::filesystem::path> itself(const std::filesystem::path& base) {
    return base / "vellicast";
}
std::optional<std::filesystem::path> its_base(const std::filesystem::path& base) {
    return base;
}

// Builds the case in a fresh folder, asks for the data folder through XDG_DATA_HOME, and compares.
// When it is used it must end at 0700; when it is refused the error must name the right folder,
// and a refused data folder must keep its mode.
void check_control(const ControlCase& c) {
    TempFolder dir;
    const auto base = dir.path() / "base";
    const auto data = base / "vellicast";
    c.make(base);
    // What someone else put there, if the folder exists: the folder is not
    // made private either (which would hide that it was open).
    if (std::filesystem::is_directory(std::filesystem::symlink_status(data))) {
        // The check before this does not follow links, so a data folder that is a link gets no
        // file and its target stays as the case made it.
        write_file(data / "settings.json", R"({"schema_version": 1, "discovery_enabled": false})");
    }
    // Noted before the program touches anything, to compare with after a refusal.
    const int mode = mode_of(data);
    const std::string base_text = base.string();
    auto folder = data_directory_in({nullptr, base_text.c_str(), nullptr});
    const auto refused = c.refused(base);
    if (!refused) {
        ASSERT_TRUE(folder) << c.what << ": " << folder.error();
        EXPECT_EQ(*folder, data) << c.what;
        // Measured at the end of the link, if there is one: it is the real folder that has to be
        // private.
        EXPECT_EQ(mode_of(std::filesystem::canonical(data)), 0700) << c.what;
        return;
    }
    ASSERT_FALSE(folder) << c.what;
    const std::string whose = "belongs to another user or is open to others";
    // Two forms. When the data folder itself is at fault it is named once; when it is one above,
    // the message names both, so that the user can tell which one to put right.
    EXPECT_EQ(folder.error(), *refused == data ? data.string() + ": the folder " + whose
                                               : data.string() + ": the folder " +
                                                     refused->string() + " above it " + whose)
        << c.what;
    // A folder at 0777 must still be at 0777. Closing it while refusing it would make the next
    // start accept a folder whose contents others may already have changed.
    if (*refused == data) {
        EXPECT_EQ(mode_of(data), mode) << c.what << ": left as it was";
    }
}

TEST(Folders, ADataFolderOthersCanChangeIsRefused) {
    const ControlCase cases[] = {
        {"parents the program makes", [](const auto&) {}, used},
        {"readable by others: made private",
         [](const auto& base) { own_folder(base / "vellicast", 0755); }, used},
        {"below a shared folder with the sticky bit, as the temporary directory",
         [](const auto& base) { own_folder(base, 01777); }, used},
        {"writable by everyone", [](const auto& base) { own_folder(base / "vellicast", 0777); },
         itself},
        {"writable by the group", [](const auto& base) { own_folder(base / "vellicast", 0770); },
         itself},
        // A dotfile manager's link: only its owner, who may write the folder
        // it sits in, can change it.
        {"a link of this user to a folder of theirs: followed",
         [](const auto& base) {
             // The target is open for reading at 0755, so this also shows that it is the target
             // that gets closed to 0700 through the link.
             own_folder(base.parent_path() / "elsewhere", 0755);
             std::filesystem::create_directories(base);
             std::filesystem::create_directory_symlink(base.parent_path() / "elsewhere",
                                                       base / "vellicast");
         },
         used},
        {"a link to a folder everyone can write",
         [](const auto& base) {
             // Here the link is fine and its target is not. The error names the data folder, that
             // is the link's own path, and not the target.
             own_folder(base.parent_path() / "elsewhere", 0777);
             std::filesystem::create_directories(base);
             std::filesystem::create_directory_symlink(base.parent_path() / "elsewhere",
                                                       base / "vellicast");
         },
         itself},
        {"a link in a folder everyone can write, without the sticky bit",
         [](const auto& base) {
             // The target is private, so the refusal can only come from the folder that holds the
             // link.
             own_folder(base.parent_path() / "elsewhere", 0700);
             // The sticky bit makes the difference: with 01777 only the owner of an entry, or of
             // the folder, may rename or remove it, and such a base is accepted above. With 0777
             // anyone could put another link here.
             own_folder(base, 0777);
             std::filesystem::create_directory_symlink(base.parent_path() / "elsewhere",
                                                       base / "vellicast");
         },
         its_base},
        // Whoever can rename what is in the folder above can swap the data
        // folder for one of theirs.
        {"below a folder everyone can write, without the sticky bit",
         [](const auto& base) { own_folder(base, 0777); }, its_base},
    };
    for (const ControlCase& c : cases) check_control(c);
}

TEST(Folders, ADataFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) VC_PEER_MISSING("root, to give a folder to another user");
    const ControlCase cases[] = {
        {"the folder",
         [](const auto& base) {
             // The mode is as strict as it can be, so only the owner is wrong. A check of the mode
             // bits alone would let this one through.
             own_folder(base / "vellicast", 0700);
             given_away(base / "vellicast");
         },
         itself},
        {"the folder, open to all as well",
         [](const auto& base) {
             // Wrong in both ways. Root could close this folder, so the check that its mode is
             // left alone counts most here.
             own_folder(base / "vellicast", 0777);
             given_away(base / "vellicast");
         },
         itself},
        {"a link another user made",
         [](const auto& base) {
             own_folder(base.parent_path() / "elsewhere", 0700);
             // The sticky bit makes the base acceptable, and the target belongs to the running
             // user, which leaves the link's owner as the only fault.
             own_folder(base, 01777);
             std::filesystem::create_directory_symlink(base.parent_path() / "elsewhere",
                                                       base / "vellicast");
             // lchown changes the link itself. chown would follow it and give away the target,
             // which is the next case.
             ASSERT_EQ(::lchown((base / "vellicast").c_str(), kNobody, kNobody), 0);
         },
         itself},
        {"a link to another user's folder",
         [](const auto& base) {
             own_folder(base.parent_path() / "elsewhere", 0700);
             // The reverse of the case before: the link is this user's and the folder it leads to
             // is not.
             given_away(base.parent_path() / "elsewhere");
             std::filesystem::create_directories(base);
             std::filesystem::create_directory_symlink(base.parent_path() / "elsewhere",
                                                       base / "vellicast");
         },
         itself},
        // XDG_DATA_HOME pointing into someone else's folders.
        {"the folder above it, closed to others",
         [](const auto& base) {
             // Closed to writing by others, but its owner can still rename what is in it, and so
             // swap the data folder. The owner of the folder above therefore counts as much as its
             // mode.
             own_folder(base, 0755);
             given_away(base);
         },
         its_base},
    };
    for (const ControlCase& c : cases) check_control(c);

    // The temporary folder that stands in for the data folder follows the
    // same rule.
    TempFolder tmp;
    // Private but someone else's, as a folder made in advance under the known name would be.
    own_folder(tmp.path() / "vellicast", 0700);
    given_away(tmp.path() / "vellicast");
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto fallback = fallback_data_directory();
    if (saved) {
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(fallback);
    // The same words as for the data folder, with the fallback's own path in front.
    EXPECT_EQ(fallback.error(), (tmp.path() / "vellicast").string() +
                                    ": the folder belongs to another user or is open to others");
}

TEST(StoresBundle, OpensAndReportsStartupProblems) {
    TempFolder data;
    // Two different kinds of damage: this file is not JSON at all, while the list of recent hosts
    // is valid JSON of the wrong shape. Both have to count as problems.
    write_file(data.path() / "settings.json", "{ not json");
    write_file(data.path() / "recent.json", "[]");
    // Has to be there before the stores are opened, as the problems are logged during the opening.
    logging::testing::Capture capture;
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    // Damaged settings or recent hosts do not stop the start; the stores open and carry the
    // problems along.
    ASSERT_TRUE(stores) << stores.error().to_string();
    EXPECT_EQ(mode_of(data.path() / "bookmarks"), 0700);
    const auto& problems = (*stores)->startup_problems();
    ASSERT_EQ(problems.size(), 2u);
    // The order is fixed: the settings come first and the recent hosts second.
    EXPECT_TRUE(problems[1].starts_with("recent.json could not be read: ")) << problems[1];
    std::vector<std::string> logged;
    for (const auto& e : capture.events()) {
        // Other parts may log while the folder is opened, so only this module's events are
        // counted.
        if (e.target == "vellicast::stores") {
            EXPECT_EQ(e.level, logging::Level::Warn);
            logged.push_back(e.message);
        }
    }
    ASSERT_EQ(logged.size(), 2u);
    // Each problem is logged once, with the same text and in the same order as the list gives it.
    EXPECT_EQ(logged[0], "startup problem: " + problems[0]);
    EXPECT_EQ(logged[1], "startup problem: " + problems[1]);
    EXPECT_NE((*stores)->credentials(), nullptr);
}

TEST(StoresBundle, CleanFolderHasNoProblems) {
    TempFolder data;
    logging::testing::Capture capture;
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    ASSERT_TRUE(stores);
    // An empty folder is an ordinary first start: files that are not there yet are no problem and
    // give no warning.
    EXPECT_TRUE((*stores)->startup_problems().empty());
    for (const auto& e : capture.events()) EXPECT_NE(e.target, "vellicast::stores") << e.message;
}

TEST(StoresBundle, BookmarkFolderFailureIsTheError) {
    TempFolder data;
    // Unlike the two files above, the bookmarks folder is needed. When it cannot be made, the
    // opening fails as a whole and there are no stores to carry a problem list.
    write_file(data.path() / "bookmarks", "a file where the folder goes");
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    ASSERT_FALSE(stores);
    EXPECT_NE(stores.error().to_string().find("bookmarks"), std::string::npos)
        << stores.error().to_string();
}

}  // namespace
}  // namespace vellicast::stores
