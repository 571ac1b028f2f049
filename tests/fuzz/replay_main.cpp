// Stand-in for libFuzzer's main in builds without it: runs the fuzz target once on every file named on
// the command line, or found (sorted, not recursively) in a folder named there. Fails when a folder
// holds no input, so an emptied corpus does not pass as tested.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> inputs;
        const fs::path arg(argv[i]);
        if (fs::is_directory(arg)) {
            for (const auto &entry : fs::directory_iterator(arg))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            if (inputs.empty()) {
                std::fprintf(stderr, "%s: no input in this folder\n", argv[i]);
                return 1;
            }
            std::sort(inputs.begin(), inputs.end());
        } else if (fs::is_regular_file(arg)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 1;
        }
        for (const auto &path : inputs) {
            std::printf("Running %s\n", path.string().c_str());
            std::fflush(stdout);
            const auto data = read_all(path);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++runs;
        }
    }
    std::printf("Executed %zu inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
