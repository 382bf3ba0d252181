/*
 * Checks the key helpers against fixed Curve25519 vectors and the clamping and Base64 rules, then
 * runs EnsureFilePair in a fresh temporary directory for each test. The file tests cover first
 * creation with its file modes, reuse of an existing key, repair of a stale public key, refusal to
 * replace a corrupt or unreadable private key, and agreement among threads that all start on an
 * empty directory. KeyFilesTest names each directory after the process id and the test name, and
 * removes it both before and after the test.
 */
#include "pkg/wgkey/wgkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/fs.h"

namespace vorna::wgkey {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads two hex digits per byte for 32 bytes, so the input must hold at least 64 digits.
Key FromHex(std::string_view hex) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = uint8_t(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(Keys, PublicKeyMatchesKnownCurve25519Vectors) {
  // Key pairs from RFC 7748, section 6.1.
  struct Case {
    const char* priv;
    const char* pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    auto pub = PublicKey(FromHex(c.priv));
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(KeyToHex(*pub), c.pub);
  }
}

// The two private keys come from separate random draws of 32 bytes, so they are expected to
// differ.
TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const Key& k : {*a, *b}) {
    // The mask 248 clears the low three bits of the first byte.
    EXPECT_EQ(k[0] & 7, 0);
    // Masking with 127 and then setting 64 leaves the top two bits of the last byte as 0 then 1,
    // so the masked value is 0x40.
    EXPECT_EQ(k[31] & 0xc0, 0x40);
  }
}

TEST(Keys, ParseKeyAcceptsOnlyBase64Of32Bytes) {
  Key k = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string text = EncodeKey(k);
  // Padded Base64 of 32 bytes takes 11 groups of 4 characters, which is 44.
  ASSERT_EQ(text.size(), 44u);
  auto parsed = ParseKey(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, k);

  // The 31-byte and 33-byte inputs also encode to 44 characters, so ParseKey must reject them by
  // their decoded length, not by their text length.
  const std::string bad[] = {
      "",
      text + "\n",         // callers trim; the key text itself has no blanks
      text.substr(0, 43),  // padding missing
      base64::Encode(std::string(31, 'a')),
      base64::Encode(std::string(33, 'a')),
      "not a key at all, not a key at all, not a k=",
  };
  for (const auto& t : bad) EXPECT_FALSE(ParseKey(t)) << t;
}

class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the umask so the modes that the tests assert do not depend on the environment running
    // them.
    umask(022);
    root_ = std::filesystem::temp_directory_path() /
            ("wgkey_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // A missing or unreadable file yields "<missing>", so the comparison fails instead of aborting
  // the test.
  std::string Read(const std::string& rel) { return fs::ReadFile(P(rel)).value_or("<missing>"); }
  mode_t Mode(const std::string& rel) {
    // If stat fails, st stays zeroed and the result is 0, which fails any mode check.
    struct stat st {};
    stat(P(rel).c_str(), &st);
    return st.st_mode & 07777;
  }

  std::filesystem::path root_;
};

TEST_F(KeyFilesTest, MissingPairIsCreatedWithModesAndKeptAfterwards) {
  auto pair = EnsureFilePair(P("etc/vorna"));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(Mode("etc/vorna"), 0700u);
  EXPECT_EQ(Mode("etc/vorna/private.key"), 0600u);
  EXPECT_EQ(Mode("etc/vorna/public.key"), 0644u);
  EXPECT_EQ(Read("etc/vorna/private.key"), pair->private_key + "\n");
  EXPECT_EQ(Read("etc/vorna/public.key"), pair->public_key + "\n");
  auto priv = ParseKey(pair->private_key);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EncodeKey(*PublicKey(*priv)), pair->public_key);

  auto again = EnsureFilePair(P("etc/vorna"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, pair->private_key);
  EXPECT_EQ(again->public_key, pair->public_key);
}

TEST_F(KeyFilesTest, KeyWithoutNewlineIsAcceptedAndStalePublicKeyRepaired) {
  const Key priv = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The leading blanks and the absent newline check that the stored text is trimmed before it is
  // parsed.
  ASSERT_TRUE(fs::WriteFile(P("private.key"), "  " + EncodeKey(priv), 0600));
  ASSERT_TRUE(fs::WriteFile(P("public.key"), "stale\n", 0640));

  auto pair = EnsureFilePair(root_.string());
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->private_key, EncodeKey(priv));
  const std::string want_pub =
      EncodeKey(FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(pair->public_key, want_pub);
  EXPECT_EQ(Read("public.key"), want_pub + "\n");
  // public.key is written with 0640 on purpose, to show that the rewrite keeps the existing mode
  // instead of applying 0644.
  EXPECT_EQ(Mode("public.key"), 0640u) << "rewriting keeps the existing file's mode";
  EXPECT_EQ(Read("private.key"), "  " + EncodeKey(priv)) << "the private key file is not touched";
}

TEST_F(KeyFilesTest, CorruptPrivateKeyIsReportedAndNeverReplaced) {
  const std::string contents[] = {
      "",
      "garbage\n",
      base64::Encode(std::string(16, 'k')) + "\n",
  };
  for (const auto& content : contents) {
    ASSERT_TRUE(fs::WriteFile(P("private.key"), content, 0600));
    ASSERT_TRUE(fs::Remove(P("public.key")));
    auto pair = EnsureFilePair(root_.string());
    ASSERT_FALSE(pair) << content;
    EXPECT_THAT(pair.error().text(), StartsWith("本地私钥损坏: ")) << content;
    EXPECT_EQ(Read("private.key"), content);
    EXPECT_FALSE(fs::Exists(P("public.key")));
  }
}

TEST_F(KeyFilesTest, UnreadablePrivateKeyIsAnErrorNotANewIdentity) {
  // A directory under the key's name exists but fails to read with an error other than a missing
  // file, so no new key may be generated.
  std::filesystem::create_directories(root_ / "private.key");  // exists, but cannot be read
  auto pair = EnsureFilePair(root_.string());
  ASSERT_FALSE(pair);
  EXPECT_THAT(pair.error().text(), HasSubstr("private.key"));
  EXPECT_TRUE(fs::IsDir(P("private.key")));
  EXPECT_FALSE(fs::Exists(P("public.key")));
}

TEST_F(KeyFilesTest, DirectoryThatCannotBeCreatedIsAnError) {
  // A regular file in the path makes creating "file/keys" fail.
  ASSERT_TRUE(fs::WriteFile(P("file"), "x", 0644));
  EXPECT_FALSE(EnsureFilePair(P("file/keys")));
}

TEST_F(KeyFilesTest, ProcessesStartingTogetherAgreeOnOneIdentity) {
  // The daemon and a short command can both find the directory empty; whoever loses the race
  // must take the winner's key instead of writing its own over it.
  for (int round = 0; round < 20; ++round) {
    const std::string dir = P("race" + std::to_string(round));
    std::atomic<int> ready{0};
    std::vector<std::string> pubs(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pubs.size(); ++i) {
      // Each thread spins until all six have started, so their calls to EnsureFilePair overlap as
      // closely as possible.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < int(pubs.size())) std::this_thread::yield();
        auto pair = EnsureFilePair(dir);
        pubs[i] = pair ? pair->public_key : "error: " + pair.error().text();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& pub : pubs) EXPECT_EQ(pub, pubs[0]) << "round " << round;
    EXPECT_EQ(Read("race" + std::to_string(round) + "/public.key"), pubs[0] + "\n");
    EXPECT_EQ(Mode("race" + std::to_string(round) + "/private.key"), 0600u);
    // Exactly two entries, private.key and public.key, must remain in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator{}),
              2)
        << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace vorna::wgkey
