// Driver for compilers without libFuzzer: runs the fuzz target over the
// files named on the command line, then over pseudo-random inputs
// (--random=N, fixed seed) so that ctest can give it a quick run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long random_runs = 0;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--random=", 9) == 0) {
      random_runs = std::strtol(argv[i] + 9, nullptr, 10);
      continue;
    }
    ++files;
    std::ifstream file(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::mt19937_64 rng(20261218);
  std::vector<std::uint8_t> input;
  for (long run = 0; run < random_runs; ++run) {
    input.resize(rng() % 2048);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("fuzz replay: %ld random inputs, %d files\n", random_runs, files);
  return 0;
}
