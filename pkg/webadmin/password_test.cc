/*
 * Tests sealing, opening, verification and key-label handling. Seal round-trips check field sizes
 * and trimming, and that two seals of one password differ. Length rules count UTF-8 bytes. A table
 * of damaged sealed texts must each fail with a given error or with any error. The KeyLabelTest
 * fixture gives each test its own temporary directory, used to check file mode, reuse of an
 * existing label, and that bad or unreadable label files are left alone.
 */
#include "pkg/webadmin/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/base64.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::webadmin {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kLabel = "abcdefghijklmnopqrstuvwxyz";

TEST(Seal, RoundTripWithFieldSizesAndFreshSaltAndNonce) {
  auto a = SealPassword("  secret-1 ", kLabel);
  auto b = SealPassword("secret-1", kLabel);
  ASSERT_TRUE(a && b);
  // The two seals differ only because each call draws a new salt and nonce. Both must still open
  // to the same password.
  EXPECT_NE(*a, *b);
  // 16-byte salt, 12-byte nonce, 8-byte password + 16-byte tag, unpadded URL-safe Base64.
  EXPECT_THAT(*a, MatchesRegex(R"(v1\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{32})"));
  for (const auto& sealed : {*a, *b}) {
    EXPECT_EQ(openPassword(sealed, kLabel).value_or("<error>"), "secret-1");
    EXPECT_TRUE(VerifyPassword("secret-1", sealed, kLabel));
    EXPECT_TRUE(VerifyPassword(" secret-1\n", sealed, kLabel));
    EXPECT_FALSE(VerifyPassword("secret-2", sealed, kLabel));
    EXPECT_FALSE(VerifyPassword("secret-", sealed, kLabel));
    // Another label derives another key, so the GCM tag check fails and verification returns
    // false.
    EXPECT_FALSE(VerifyPassword("secret-1", sealed, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    EXPECT_FALSE(VerifyPassword("   ", sealed, kLabel));
    EXPECT_TRUE(HasPassword(sealed));
  }
  EXPECT_FALSE(VerifyPassword("secret-1", "  ", kLabel));
}

TEST(Seal, LengthRulesCountUTF8Bytes) {
  struct Case {
    const char* plain;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", "管理密码不能为空"},
      {" \t\n", "管理密码不能为空"},
      {"abcde", "管理密码至少 6 位"},
      {"  abcde  ", "管理密码至少 6 位"},
      {"abcdef", nullptr},
      {"密码", nullptr},  // two Chinese characters are six bytes
  };
  for (const auto& c : cases) {
    auto sealed = SealPassword(c.plain, kLabel);
    if (c.error == nullptr) {
      ASSERT_TRUE(sealed) << c.plain << ": " << sealed.error().text();
      EXPECT_TRUE(VerifyPassword(c.plain, *sealed, kLabel)) << c.plain;
    } else {
      ASSERT_FALSE(sealed) << c.plain;
      EXPECT_EQ(sealed.error().text(), c.error) << c.plain;
    }
  }
}

TEST(Open, DamagedTextsFail) {
  auto sealed = SealPassword("secret-1", kLabel);
  ASSERT_TRUE(sealed);
  // substr(3) removes "v1.", leaving the salt, nonce and ciphertext fields.
  auto fields = str::Split(sealed->substr(3), ".");
  ASSERT_EQ(fields.size(), 3u);
  std::string flipped = fields[2];
  // Always changes the character, so the decoded ciphertext differs and the tag check must fail.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // Decodes to 11 bytes, one short of the 12-byte nonce, so the nonce length check fails.
  const std::string short_nonce = base64::EncodeURL(std::string(11, 'n'), false);

  struct Case {
    std::string text;
    const char* error;  // expected text, or nullptr for "any error"
  };
  const Case cases[] = {
      {"", "密文格式无效"},
      {"v2." + sealed->substr(3), "密文格式无效"},
      {"V1." + sealed->substr(3), "密文格式无效"},
      {"v1." + fields[0] + "." + fields[1], "密文段数无效"},
      {*sealed + ".extra", "密文段数无效"},
      {"v1.", "密文段数无效"},
      {"v1." + fields[0] + "." + fields[1] + "=." + fields[2], nullptr},  // padding not allowed
      {"v1." + fields[0] + "." + fields[1] + ".a+b/", nullptr},           // standard alphabet
      {"v1." + fields[0] + "." + short_nonce + "." + fields[2], nullptr},
      {"v1." + fields[0] + "." + fields[1] + "." + flipped, nullptr},
      {"v1." + fields[0] + "." + fields[1] + "." + fields[2].substr(0, 20), nullptr},
      {"v1." + fields[0] + "." + fields[1] + ".", nullptr},
      {"v1.." + fields[1] + "." + fields[2], nullptr},  // another salt gives another key
  };
  for (const auto& c : cases) {
    auto opened = openPassword(c.text, kLabel);
    ASSERT_FALSE(opened) << c.text;
    if (c.error) {
      EXPECT_EQ(opened.error().text(), c.error) << c.text;
    }
    EXPECT_FALSE(VerifyPassword("secret-1", c.text, kLabel)) << c.text;
  }
}

TEST(HasPassword, PrefixOnly) {
  EXPECT_TRUE(HasPassword(" v1.anything "));
  EXPECT_FALSE(HasPassword(""));
  EXPECT_FALSE(HasPassword("   "));
  EXPECT_FALSE(HasPassword("v2.abc"));
  EXPECT_FALSE(HasPassword("plain-password"));
}

class KeyLabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the umask so the mode checked later does not depend on the environment running the
    // tests.
    umask(022);
    // The process id and test name keep parallel runs and separate tests from sharing a directory.
    // remove_all clears anything left by an earlier crash.
    root_ = std::filesystem::temp_directory_path() /
            ("webadmin_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
};

TEST_F(KeyLabelTest, MadeOnceWithMode0600AndKept) {
  auto label = LoadOrCreateKeyLabel(P("etc/vorna"));
  ASSERT_TRUE(label) << label.error().text();
  // [!-~] is 0x21..0x7e, the 94-character alphabet without the blank.
  EXPECT_THAT(*label, MatchesRegex(R"([!-~]{26})"));
  struct stat st {};
  ASSERT_EQ(stat(P("etc/vorna/.vorna_admin_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::ReadFile(P("etc/vorna/.vorna_admin_key")).value_or(""), *label);
  EXPECT_EQ(LoadOrCreateKeyLabel(P("etc/vorna")).value_or(""), *label);
  // The only entry must be the label file itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "etc/vorna"), {}), 1)
      << "no temporary file is left behind";

  auto sealed = SealPassword("secret-1", *label);
  ASSERT_TRUE(sealed);
  // Loading again returns the same label, so a password sealed earlier still verifies.
  EXPECT_TRUE(VerifyPassword("secret-1", *sealed, *LoadOrCreateKeyLabel(P("etc/vorna"))));
}

TEST_F(KeyLabelTest, BadLabelFileIsAnErrorAndLeftAlone) {
  // Every bad case except the empty one is near 26 bytes. The three 26-byte cases each contain a
  // newline, a 0x01 byte, or the six UTF-8 bytes of "密码".
  const std::string contents[] = {
      "",
      std::string(25, 'k'),
      std::string(27, 'k'),
      std::string(25, 'k') + "\n",
      std::string(13, 'k') + "\x01" + std::string(12, 'k'),
      std::string(10, 'k') + "密码" + std::string(10, 'k'),
  };
  for (const auto& content : contents) {
    ASSERT_TRUE(fs::WriteFile(P(".vorna_admin_key"), content, 0600));
    auto label = LoadOrCreateKeyLabel(root_.string());
    ASSERT_FALSE(label) << content;
    EXPECT_THAT(label.error().text(), HasSubstr(".vorna_admin_key"));
    EXPECT_EQ(fs::ReadFile(P(".vorna_admin_key")).value_or("<missing>"), content);
  }
  // A blank is printable: a hand-made label may hold one.
  const std::string with_blank = std::string(13, 'k') + " " + std::string(12, 'k');
  ASSERT_TRUE(fs::WriteFile(P(".vorna_admin_key"), with_blank, 0600));
  EXPECT_EQ(LoadOrCreateKeyLabel(root_.string()).value_or(""), with_blank);
}

TEST_F(KeyLabelTest, UnreadableLabelIsNotReplaced) {
  // A directory at the label path makes reading fail for a reason other than a missing file, so no
  // label is created and the directory stays in place.
  std::filesystem::create_directories(root_ / ".vorna_admin_key");
  EXPECT_FALSE(LoadOrCreateKeyLabel(root_.string()));
  EXPECT_TRUE(fs::IsDir(P(".vorna_admin_key")));
}

}  // namespace
}  // namespace vorna::webadmin
