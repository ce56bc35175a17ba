// Replays a fuzz target's corpus without libFuzzer, so that the inputs the
// fuzzer found stay covered by every build: each file of the directories
// named on the command line goes to the target once, in the order of their
// paths, in a buffer of its exact size. A broken invariant aborts, as under
// the fuzzer; a build with the sanitizers reports the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const std::filesystem::path& input : inputs) {
    // Exactly its size, as libFuzzer hands it over: a read past the end is
    // a read past the buffer.
    const std::size_t size = std::filesystem::file_size(input);
    const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
    std::ifstream file(input, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n", input.c_str());
    LLVMFuzzerTestOneInput(data.get(), size);
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
