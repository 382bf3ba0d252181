// Driver for fuzz targets in ordinary (non-libFuzzer) builds: runs every file of the corpus
// directories given on the command line, then a bounded number of deterministic mutations of
// them (bit flips, byte changes, cuts, splices, repeats). The count comes from
// VORNA_FUZZ_ITERATIONS (default 20000), so a CI run stays short and repeatable.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Directories are walked recursively with their names sorted, so the corpus order, and with it
// every mutation, is the same on each run; paths that cannot be stat'ed and directories that
// cannot be opened are skipped.
void Collect(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) Collect(path + "/" + n, out);
    return;
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  out.push_back(ss.str());
}

struct Rng {
  // A fixed seed makes the xorshift sequence, and so every mutated input, identical across runs.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Below(0) returns 0 instead of dividing by zero.
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(Next() % n); }
};

void Run(const std::string& in) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) Collect(argv[i], corpus);
  // The empty input is always added, so the corpus is never empty and Below(corpus.size()) always
  // gives a valid index.
  corpus.push_back("");
  for (const auto& c : corpus) Run(c);

  long iterations = 20000;
  // atol of a non-number gives 0, which runs the corpus without mutations.
  if (const char* env = getenv("VORNA_FUZZ_ITERATIONS")) iterations = atol(env);
  Rng rng;
  static const char* kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "-1", "1e999",
                                  "\\u0000", "\xff", "\x00", "true", "0", "99999999999999999999"};
  for (long it = 0; it < iterations; ++it) {
    std::string s = corpus[rng.Below(corpus.size())];
    // Each mutant applies one to four edits to a copy of a corpus entry.
    int edits = 1 + int(rng.Below(4));
    for (int e = 0; e < edits; ++e) {
      switch (rng.Below(7)) {
        case 0:
          if (!s.empty()) s[rng.Below(s.size())] ^= char(1u << rng.Below(8));
          break;
        case 1:
          if (!s.empty()) s[rng.Below(s.size())] = char(rng.Next());
          break;
        case 2:
          // Truncates to a strictly shorter length, possibly to empty.
          if (!s.empty()) s.resize(rng.Below(s.size()));
          break;
        case 3: {
          const std::string& o = corpus[rng.Below(corpus.size())];
          // Splices a suffix of another corpus entry in at a random position.
          if (!o.empty()) s.insert(rng.Below(s.size() + 1), o.substr(rng.Below(o.size())));
          break;
        }
        case 4:
          if (!s.empty()) {
            size_t a = rng.Below(s.size());
            // Duplicates a run of 1 to 64 bytes in place: with 10 bytes and a at 7, n is 1 to 3.
            size_t n = 1 + rng.Below(std::min<size_t>(64, s.size() - a));
            s.insert(a, s.substr(a, n));
          }
          break;
        case 5:
          s.insert(rng.Below(s.size() + 1), kTokens[rng.Below(std::size(kTokens))]);
          break;
        default:
          if (!s.empty()) {
            size_t a = rng.Below(s.size());
            // Erases 1 to 16 bytes, never past the end.
            s.erase(a, 1 + rng.Below(std::min<size_t>(16, s.size() - a)));
          }
      }
    }
    Run(s);
  }
  std::printf("fuzz replay: %zu corpus inputs, %ld mutations, no failure\n", corpus.size(), iterations);
  return 0;
}
