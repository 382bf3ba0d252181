/*
 * Checks normalization and the ordering table. Each pair is run in both directions, so Compare
 * stays antisymmetric and LessThan agrees with it.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

namespace vorna::version {
namespace {

TEST(VersionTest, Normalize) {
  EXPECT_EQ(Normalize("  v1.2 \n"), "1.2");
  EXPECT_EQ(Normalize("vV1.2"), "1.2");
  // Only a leading run of v or V is stripped; a v after the digits stays part of the text.
  EXPECT_EQ(Normalize("1.2v"), "1.2v");
  EXPECT_EQ(Normalize(""), "");
}

// Cases include leading "v" and blanks, numeric rather than textual segments ("1.10" after "1.9"),
// suffixes that lose to the bare version, and the different ways a segment can count as 0.
TEST(VersionTest, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"v1.2", "V1.2.0", 0},
      {"1.2", "v1.2", 0},
      {" 1.1.122 ", "1.1.122", 0},
      {"1.10", "1.9", 1},
      {"1.1.122", "1.1.123", -1},
      {"2", "1.99.99", 1},
      {"1.2.0-beta", "1.2.0", -1},
      {"1.2.0+7", "1.2.0", -1},
      {"1.2.0", "1.2.0-rc1", 1},
      {"1.2.0-alpha", "1.2.0-beta", -1},
      {"1.2.0-beta", "1.2.0-beta", 0},
      {"1.2.0-beta", "1.2.1", -1},  // the core decides first
      {"1.x.3", "1.0.3", 0},        // a non-number counts 0
      {"1. 2", "1.2", 0},           // segments are trimmed
      {"1..2", "1.0.2", 0},
      {"", "0.0", 0},
      {"99999999999999999999", "0", 0},  // out of range counts 0
      {"1.2-a-b", "1.2-a", 1},           // the suffix is everything after the first cut
      {"1.2+b-a", "1.2-a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(LessThan(c.a, c.b), c.want < 0) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace vorna::version
