/*
 * Tests the engine's key derivation, its request signature, and the shape of random UUIDs and
 * nonces. Each test builds what it needs itself, so no state is shared and they can run in any
 * order.
 */
#include "pkg/crypto/crypto_engine.h"

#include <gtest/gtest.h>

#include <set>

namespace vorna::crypto {
namespace {

TEST(CryptoEngine, KeyIsTokenOnlyAtExactly32Bytes) {
  const std::string t32(32, 'k');
  auto e32 = NewCryptoEngine(t32);
  EXPECT_EQ(std::string(e32.key().begin(), e32.key().end()), t32);
  // The lengths 31 and 33 sit on either side of 32, and 0 covers an empty token. Each of them must
  // be hashed rather than used as it is.
  for (size_t n : {0u, 31u, 33u}) {
    std::string t(n, 'k');
    EXPECT_EQ(NewCryptoEngine(t).key(), Sha256(t)) << n;
  }
}

TEST(CryptoEngine, SignatureIsHmacOverLineFeedJoinedFields) {
  // Reference values from `openssl dgst -sha256 -hmac`.
  auto e = NewCryptoEngine(std::string(32, 'k'));
  // The five fields are joined with line feeds. The empty last field leaves a trailing line feed
  // after the path, as the printf line below shows.
  std::string sig =
      e.ComputeSignature("1700000000", "0123456789abcdef", "GET", "/api/v1/signal", "");
  // printf '1700000000\n0123456789abcdef\nGET\n/api/v1/signal\n' | openssl dgst -sha256 -hmac
  // kkk...k
  EXPECT_EQ(sig, "5ebaeae8ebe2e77706b3abe0d70a0feb2f15534650d856d811d61f57d3f5a15a");
  // 64 hex digits encode the 32 bytes of an HMAC-SHA256 result.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_NE(sig, e.ComputeSignature("1700000001", "0123456789abcdef", "GET", "/api/v1/signal", ""));
}

TEST(Nonce, UuidV4FormAndNonceShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = NewUUIDv4();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
    EXPECT_EQ((*u)[14], '4');
    // Position 19 holds the variant digit, so it must be one of 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    auto n = NewNonce();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->size(), 16u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Position 12 is where the version digit at 14 falls once the two dashes before it are
    // dropped.
    EXPECT_EQ((*n)[12], '4');
    seen.insert(*n);
  }
  // A repeated nonce would collapse in the set and leave fewer than 50 entries.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vorna::crypto
