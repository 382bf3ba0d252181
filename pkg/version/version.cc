/*
 * Orders version texts. Each side is normalized and split at its first '-' or '+' into a dotted
 * core and a suffix. The cores are compared segment by segment as numbers, and only equal cores
 * fall through to the suffix rule.
 */
#include "pkg/version/version.h"

#include <algorithm>
#include <vector>

#include "pkg/base/strings.h"

namespace vorna::version {
namespace {

struct Parts {
  std::vector<std::string> core;
  bool has_suffix = false;
  std::string suffix;
};

Parts Split(std::string_view v) {
  std::string n = Normalize(v);
  Parts p;
  std::string_view core = n;
  // Only the first '-' or '+' cuts, so "1.2+b-a" has the core "1.2" and the suffix "b-a".
  if (size_t cut = core.find_first_of("-+"); cut != std::string_view::npos) {
    p.has_suffix = true;
    p.suffix = std::string(core.substr(cut + 1));
    core = core.substr(0, cut);
  }
  p.core = str::Split(core, ".");
  return p;
}

// A segment that is not a plain decimal number (or does not fit) counts as 0.
uint64_t Segment(const std::vector<std::string>& segs, size_t i) {
  if (i >= segs.size()) return 0;
  return str::ParseUint(str::TrimSpace(segs[i])).value_or(0);
}

}  // namespace

std::string Normalize(std::string_view v) {
  return std::string(str::TrimLeft(str::TrimSpace(v), "vV"));
}

int Compare(std::string_view a, std::string_view b) {
  Parts pa = Split(a), pb = Split(b);
  // Walking the longer length, with missing segments counted as 0, makes "1.2" equal "1.2.0".
  size_t n = std::max(pa.core.size(), pb.core.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = Segment(pa.core, i), y = Segment(pb.core, i);
    if (x != y) return x < y ? -1 : 1;
  }
  // A suffix makes a version older than the bare one. Two suffixes compare bytewise, so "a-b"
  // sorts after "a" and "1.2-a-b" is newer than "1.2-a".
  if (!pa.has_suffix && !pb.has_suffix) return 0;
  if (!pb.has_suffix) return -1;
  if (!pa.has_suffix) return 1;
  int c = pa.suffix.compare(pb.suffix);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool LessThan(std::string_view a, std::string_view b) { return Compare(a, b) < 0; }

}  // namespace vorna::version
