// Signatures made by the minisign tool itself verify, in both its forms.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "updater/minisign.hpp"
#include "updater_testing/fixtures.hpp"

namespace updater::minisign {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(MinisignTool, ItsSignaturesVerifyAndItsKeyIsReadFromItsFile) {
    VC_REQUIRE_PROGRAM("minisign");
    updater_test::TempFolder tmp;
    const fs::path pub = tmp.path() / "key.pub";
    const fs::path sec = tmp.path() / "key.sec";
    const fs::path data = tmp.path() / "update.tar.zst";
    const std::string contents(100'000, 'u');
    // The temporary stream is closed at the end of this statement, so the contents are on file
    // before the tool reads them.
    std::ofstream(data, std::ios::binary) << contents;
    const fs::path log = tmp.path() / "log";
    // With -W the secret key gets no password, so the tool never stops to ask for one.
    ASSERT_EQ(test_support::run_to_end({"minisign", "-G", "-W", "-p", pub, "-s", sec}, log), 0)
        << test_support::tail_of(log);

    // The reader expects the whole key file encoded in Base64 once more, comment line included, so
    // the tool's plain file is wrapped first.
    auto key = PublicKey::from_base64_file(encode_base64(bytes(updater_test::read_file(pub))));
    ASSERT_TRUE(key) << key.error();
    for (const bool legacy : {false, true}) {
        const fs::path sig = tmp.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
        std::vector<std::string> argv = {"minisign", "-S", "-s", sec, "-m", data, "-x", sig};
        // Position 2 is right after "-S", giving "minisign -S -l -s ...", so the option does not
        // split another option from its value.
        if (legacy) argv.insert(argv.begin() + 2, "-l");
        ASSERT_EQ(test_support::run_to_end(argv, log), 0) << test_support::tail_of(log);
        auto signature =
            Signature::from_base64_file(encode_base64(bytes(updater_test::read_file(sig))));
        ASSERT_TRUE(signature) << signature.error();
        // The form is read from the signature file itself; nothing tells the reader which option
        // the tool was given.
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_TRUE(verify(*key, *signature, bytes(contents))) << legacy;
        // One extra byte must break both forms, which shows that the acceptance above depends on
        // the data.
        EXPECT_FALSE(verify(*key, *signature, bytes(contents + "x"))) << legacy;
    }
}

}  // namespace
}  // namespace updater::minisign
