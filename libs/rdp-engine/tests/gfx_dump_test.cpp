// Graphics Pipeline recordings: the file's layout and mode, a name already
// taken, the size limit and a failing write.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "gfx_dump.hpp"
#include "logging/capture.hpp"
#include "test_support/process.hpp"

namespace {

using rdp_engine::gfx_dump::GfxDump;
using Bytes = std::vector<std::uint8_t>;
constexpr const char* kTarget = "rdp_engine::gfx_dump";

// A path that cannot be opened gives an empty vector rather than an error, so a missing file shows
// up as a failed comparison in the caller.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GfxDump, RecordsAreLengthAndMessageAfterTheMagic) {
    test_support::ScratchDir dir("gfx-dump");
    // The recording holds screen content: only its owner may read it,
    // whatever the process's file-creation mask allows.
    const mode_t old = ::umask(0);
    // With the mask at 0 nothing strips permission bits, so the 0600 checked below must come from
    // create itself. The old mask is put back before the first assertion that could leave the
    // test.
    auto dump = GfxDump::create(dir.path());
    ::umask(old);
    ASSERT_TRUE(dump);
    const auto path = dump->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().rfind("gfx-", 0), 0u);
    EXPECT_EQ(path.extension(), ".dump");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Bytes small{1, 2, 3};
    // 20000 is 0x4E20, a length that needs two bytes, so the byte order of the length field
    // becomes visible.
    const Bytes large(20000, 0xAB);
    ASSERT_TRUE(dump->record(small));
    // Each record is in the file when the call returns.
    EXPECT_EQ(file_bytes(path),
              (Bytes{'V', 'L', 'G', 'F', 'X', 'D', '0', '2', 3, 0, 0, 0, 1, 2, 3}));
    ASSERT_TRUE(dump->record(large));
    // An empty message is still a record: four length bytes of zero and no payload.
    ASSERT_TRUE(dump->record({}));
    EXPECT_EQ(dump->written(), 8u + 7 + 20004 + 4);
    // Destroying the recorder must add nothing: the file read afterwards has the size that
    // written() reported.
    dump.reset();
    const Bytes all = file_bytes(path);
    ASSERT_EQ(all.size(), 8u + 7 + 20004 + 4);
    // The second record starts at 8 + 7 = 15. Its length 0x4E20 is stored low byte first, and its
    // payload starts at 15 + 4 = 19.
    EXPECT_EQ(all[15], 0x20);
    EXPECT_EQ(all[16], 0x4E);
    EXPECT_EQ(all[19], 0xAB);
    // The last four bytes are the empty record's length, so the large payload ends at the fifth
    // byte from the end.
    EXPECT_EQ(all[all.size() - 5], 0xAB);
}

TEST(GfxDump, AFolderThatIsMissingOrANameThatIsTakenStartsNoRecording) {
    logging::testing::Capture capture;
    test_support::ScratchDir dir("gfx-dump-taken");
    EXPECT_FALSE(GfxDump::create(dir.path() / "missing"));
    EXPECT_TRUE(
        capture.contains(logging::Level::Warn, kTarget, "graphics pipeline recording not started"));

    // Every name of the next seconds is taken, as by another connection in
    // the same millisecond: nothing is overwritten.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A file name holds its creation time in milliseconds. The taken names cover three seconds
    // from now, so create must run within that time to meet one of them.
    for (long long ms = now; ms < now + 3000; ++ms) {
        std::ofstream(dir.path() / ("gfx-" + std::to_string(ms) + ".dump")) << "x";
    }
    // Without this the warning about the missing folder would satisfy the second check too.
    capture.clear();
    EXPECT_FALSE(GfxDump::create(dir.path()));
    EXPECT_TRUE(
        capture.contains(logging::Level::Warn, kTarget, "graphics pipeline recording not started"));
    EXPECT_EQ(file_bytes(dir.path() / ("gfx-" + std::to_string(now + 1) + ".dump")), (Bytes{'x'}));
}

TEST(GfxDump, TheSizeLimitEndsTheRecordingWithEveryEarlierRecordIntact) {
    logging::testing::Capture capture;
    test_support::ScratchDir dir("gfx-dump-limit");
    auto dump = GfxDump::create(dir.path(), 100);
    ASSERT_TRUE(dump);
    const auto path = dump->path();
    ASSERT_TRUE(dump->record(Bytes(50, 1)));  // 8 + 54 = 62
    ASSERT_TRUE(dump->record(Bytes(34, 2)));  // exactly 100
    // The limit counts the magic and the length fields. Even an empty record would bring the file
    // to 104 bytes, so it is refused.
    EXPECT_FALSE(dump->record(Bytes(0)));
    EXPECT_EQ(capture.find(kTarget, "graphics pipeline recording stopped at its size limit")
                  ->field("bytes"),
              "100");
    dump.reset();
    // The refused record leaves no partial length field behind.
    EXPECT_EQ(file_bytes(path).size(), 100u);
}

TEST(GfxDump, AFailedWriteEndsTheRecording) {
    logging::testing::Capture capture;
    test_support::ScratchDir dir("gfx-dump-write");
    auto dump = GfxDump::create(dir.path());
    ASSERT_TRUE(dump);
    // Files of this process may not grow past 64 bytes for a moment.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit returns an error instead.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The record would take the file to 8 + 204 = 212 bytes. The result is kept and checked only
    // after the limit and the signal handler are back in place.
    const bool recorded = dump->record(Bytes(200, 7));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget,
                                 "graphics pipeline recording stopped: the write failed"));
}

}  // namespace
