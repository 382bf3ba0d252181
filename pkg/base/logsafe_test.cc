// Texts from the network on their way into the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna {
namespace {

TEST(LogSafeTest, EscapesWhatCouldForgeOrBreakALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"relay-a 1.2", "relay-a 1.2"},
      {"中继 A", "中继 A"},
      {"x\n2026/12/16 10:00:00 [INFO] 已连接", "x\\n2026/12/16 10:00:00 [INFO] 已连接"},
      {"a\rb\tc\\n", "a\\rb\\tc\\\\n"},
      {std::string("nul\0esc\x1b[31m", 12), "nul\\x00esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"\xff\xfe broken \xe4\xb8", "\\xff\\xfe broken \\xe4\\xb8"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"c1 \xc2\x85 sep \xe2\x80\xa8 end", "c1 \\u0085 sep \\u2028 end"},
  };
  for (const Case& c : cases) EXPECT_EQ(str::LogSafe(c.in), c.want) << c.in;
}

// The default limit is 256 bytes. Longer text keeps the whole characters that fit and gets an
// ellipsis, and the second argument sets another limit.
TEST(LogSafeTest, CutsLongTextsOnACharacterBoundary) {
  EXPECT_EQ(str::LogSafe(std::string(300, 'a')), std::string(256, 'a') + "…");
  EXPECT_EQ(str::LogSafe(std::string(256, 'a')), std::string(256, 'a'));
  // "中" is three bytes: 254 bytes + a whole character would pass 256, so it is left out.
  EXPECT_EQ(str::LogSafe(std::string(254, 'a') + "中b"), std::string(254, 'a') + "…");
  EXPECT_EQ(str::LogSafe("abcdef", 3), "abc…");
}

// Three of ten takes pass and seven count as dropped. After sleeping past the 200 ms window, a
// take passes again.
TEST(LogSafeTest, LineBudgetRefusesPastItsBurstUntilTheWindowEnds) {
  log::LineBudget budget(3, std::chrono::milliseconds(200));
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += budget.Take() ? 1 : 0;
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(budget.Dropped(), 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(budget.Take());
}

}  // namespace
}  // namespace vorna
