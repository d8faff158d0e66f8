// The normal build's form of a fuzz target: its entry point run once on each
// file it is given (a folder gives its files, in name order), as libFuzzer
// does when handed files. Every target's seeds are replayed this way by the
// tests, so that they stay regression cases and the targets keep building.
// Running no input at all is a failure: a moved or empty seed folder must
// not pass as a replay.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// A target that sets itself up defines this; most do not.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        if (ec) return false;
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
        return true;
    }
    if (!fs::is_regular_file(path, ec)) return false;
    inputs.push_back(path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to run\n");
        return 2;
    }
    for (const fs::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        // A buffer of exactly the input's size (never a null pointer), so
        // that a sanitizer build sees a read past its end.
        const std::size_t size = bytes.size();
        const auto data = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
        std::copy(bytes.begin(), bytes.end(), data.get());
        // Named before it runs: a crash leaves the input's name last.
        std::fprintf(stderr, "%s (%zu bytes)\n", input.c_str(), size);
        (void)LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::printf("%zu inputs ran\n", inputs.size());
    return 0;
}
