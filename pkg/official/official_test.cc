/*
 * Checks the official-build settings and the helpers that turn a mode name and a server URL into a
 * mode, the address to use and the address to store, plus the token and whole-config readiness
 * rules, all through table-driven cases.
 */
#include "pkg/official/official.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::official {
namespace {

TEST(OfficialTest, BuildSettingsHaveTheExpectedShape) {
  // The prefix is an upper-case word, "_", an upper-case word, "_": ten bytes in all.
  EXPECT_EQ(NetworkTokenPrefix().size(), 10u);
  EXPECT_TRUE(NetworkTokenPrefix().ends_with("_"));
  // The cases below append slashes to this address and still expect "official", which relies on
  // the default carrying none itself.
  EXPECT_FALSE(DefaultServerURL().ends_with("/"));
  EXPECT_TRUE(DefaultServerURL().starts_with("http://"));
}

// Only the word custom, in any case and with surrounding white space, maps to "custom"; anything
// else, including the empty string and near misses such as "customs", becomes "official".
TEST(OfficialTest, NormalizeMode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"custom", "custom"},     {"Custom", "custom"}, {"  CUSTOM\t", "custom"},
      {"official", "official"}, {"", "official"},     {"self-hosted", "official"},
      {"customs", "official"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMode(c.in), c.want) << c.in;
}

// A URL counts as official when, after trimming, lower-casing and dropping trailing slashes, it
// equals the built-in address or nothing is left; e.g. "/" reduces to empty and so is official.
TEST(OfficialTest, DetectMode) {
  std::string builtin = DefaultServerURL();
  std::string upper = builtin;
  // An upper-cased copy shows that the comparison ignores case.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "official"},
      {"  ", "official"},
      {builtin, "official"},
      {builtin + "/", "official"},
      {" " + upper + "//", "official"},
      {"http://ctl.example:9000", "custom"},
      {"/", "official"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMode(c.in), c.want) << c.in;
}

// In custom mode the URL loses surrounding spaces and trailing slashes and spaces, in both forms;
// in official or empty mode the given URL is ignored, the default is used and nothing is stored.
TEST(OfficialTest, ResolveAndPersistServerURL) {
  struct Case {
    const char* mode;
    const char* url;
    std::string resolved;
    std::string persisted;
  } cases[] = {
      {"custom", " http://ctl.example:9000/// ", "http://ctl.example:9000",
       "http://ctl.example:9000"},
      {"CUSTOM", "", "", ""},
      {"custom", "http://ctl.example / /", "http://ctl.example", "http://ctl.example"},
      {"official", "http://ctl.example:9000", DefaultServerURL(), ""},
      {"", "http://ctl.example:9000", DefaultServerURL(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveServerURL(c.mode, c.url), c.resolved) << c.mode << " " << c.url;
    EXPECT_EQ(PersistServerURL(c.mode, c.url), c.persisted) << c.mode << " " << c.url;
  }
}

// Accepted lengths run from 16 to 96 bytes inclusive, measured after trimming; the prefix must
// open the token and no control character, DEL included, may appear.
TEST(OfficialTest, TokenReadyBounds) {
  std::string p(NetworkTokenPrefix());
  // Builds a token of exactly len bytes, the prefix padded with 'a'; e.g. tok(16) is the ten-byte
  // prefix plus six letters.
  auto tok = [&](size_t len) { return p + std::string(len - p.size(), 'a'); };
  struct Case {
    std::string token;
    bool want;
  } cases[] = {
      {tok(16), true},
      {tok(96), true},
      {tok(15), false},
      {tok(97), false},
      {"  " + tok(96) + "\n", true},  // judged after trimming
      {std::string(20, 'a'), false},  // no prefix
      {"x" + tok(20), false},         // prefix not at the start
      {"", false},
      {p + "abcdefgh\r\nX-Evil: 1", false},  // a control character could split a header
      {p + "abc\tdefghijk", false},
      {p + "abcdefghij\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenReady(c.token), c.want) << "[" << c.token << "]";
}

TEST(OfficialTest, ConfigReady) {
  // The prefix plus ten digits makes twenty bytes, inside the accepted range.
  std::string good = std::string(NetworkTokenPrefix()) + "0123456789";
  EXPECT_TRUE(ConfigReady("official", "", good));
  EXPECT_TRUE(ConfigReady("custom", "http://ctl.example", good));
  // A custom mode needs a non-blank address, and any mode needs a ready token.
  EXPECT_FALSE(ConfigReady("custom", "  ", good));
  EXPECT_FALSE(ConfigReady("official", "", "short"));
}

}  // namespace
}  // namespace vorna::official
