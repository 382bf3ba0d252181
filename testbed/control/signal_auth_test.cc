/*
 * Exercises SignalAuth and ExpectedSignalSignature: fixed signatures for tokens just at, above and
 * below 32 bytes, the order in which Check refuses requests, timestamp checks at the ends of the
 * int64 range, single use of nonces, and which tokens are accepted with and without a token list.
 * Most requests are built by Signed, which signs with the same function the server checks against,
 * so only the fixed values in the first test guard the signing rule itself.
 */
#include "testbed/control/signal_auth.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorna::testbed {
namespace {

// The server clock given to Check in most cases; with a window of 300, timestamps from kNow-300 to
// kNow+300 inclusive pass.
constexpr int64_t kNow = 1700000000;
constexpr char kNonce[] = "0123456789abcdef";

TEST(SignalAuthTest, SignatureKnownValues) {
  // Reference values computed with an independent HMAC implementation: the key is the token
  // itself only at exactly 32 bytes.
  struct Case {
    const char* token;
    const char* hex;
  } cases[] = {
      {"VORNA_NET_0123456789abcdef012345",
       "9d8ce81803f6facd5c869fe5d65d38cd18c72018efb26a96b50761c96dddf98b"},
      {"VORNA_NET_0123456789abcdef0123456",
       "d7ca34899d56dfbb8a115b9fdd64bc28bb2e0024c077aeabe3a4adfc297babf3"},
      {"VORNA_NET_0123456789abcdef01234",
       "ef4b445038d6fa22e0274f671112404433e982fcad43bd7d77457ded2610a746"},
  };
  // The three tokens are 32, 33 and 31 bytes long, so one case keys the HMAC with the token bytes
  // and two with its SHA-256.
  for (const Case& c : cases) {
    EXPECT_EQ(ExpectedSignalSignature(c.token, "1700000000", kNonce), c.hex) << c.token;
  }
}

// Builds a request that passes every check for `token` at `ts`, so a case can spoil one field and
// expect one refusal; because the nonce defaults to kNonce, a second accepted call with the
// default is a replay.
SignalAuthRequest Signed(const std::string& token, int64_t ts, const std::string& nonce = kNonce) {
  std::string t = std::to_string(ts);
  return {"Bearer " + token, t, nonce, ExpectedSignalSignature(token, t, nonce)};
}

TEST(SignalAuthTest, RefusalsInOrder) {
  const std::string good = "VORNA_NET_lab_token_0001";
  struct Case {
    const char* name;
    SignalAuthRequest req;
    int status;
    std::string message;
  } cases[] = {
      {"no bearer", {good, "1700000000", kNonce, ""}, 401, "token无效或者过期。"},
      {"unknown token", Signed("VORNA_NET_other_token_9", kNow), 401, "token无效或者过期。"},
      {"old timestamp", Signed(good, kNow - 301), 401, "timestamp expired server_unix=1700000000"},
      {"future timestamp", Signed(good, kNow + 301), 401,
       "timestamp expired server_unix=1700000000"},
      {"not a number",
       {"Bearer " + good, "soon", kNonce, "x"},
       401,
       "timestamp expired server_unix=1700000000"},
      {"wrong signature",
       {"Bearer " + good, "1700000000", kNonce,
        ExpectedSignalSignature(good, "1700000001", kNonce)},
       401,
       "signature mismatch"},
      {"edge of window", Signed(good, kNow - 300, "edgeedgeedgeedge"), 200, ""},
  };
  // One SignalAuth serves every case, so only the last, accepted case may store a nonce; "no
  // bearer" lacks the "Bearer " prefix and so yields an empty token, and kNow-300 passes because
  // the bound is inclusive while kNow±301 is one second out.
  SignalAuth auth({good}, 300);
  for (const Case& c : cases) {
    SignalAuthDecision d = auth.Check(c.req, kNow);
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
  // Refused handshakes leave no nonce behind.
  EXPECT_EQ(auth.NonceCountForTest(), 1u);
}

TEST(SignalAuthTest, ExtremeTimestampsAreRefusedWithoutOverflow) {
  // Any number the header can carry is compared against the window without overflowing, at any
  // server clock.
  const std::string tok = "VORNA_NET_lab_token_0001";
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t ts, now;
  } cases[] = {{lo, kNow}, {hi, kNow}, {lo + 1, kNow}, {hi, -kNow}, {lo, hi}, {hi, lo}, {0, lo}};
  // Pairs the int64 ends with each other and with kNow; e.g. ts=max at now=min gives an unsigned
  // difference of 2^64-1, far above 300, and no signed subtraction takes place.
  SignalAuth auth({tok}, 300);
  for (const Case& c : cases) {
    SignalAuthDecision d = auth.Check(Signed(tok, c.ts), c.now);
    EXPECT_EQ(d.status, 401) << c.ts << " at " << c.now;
    EXPECT_EQ(d.message, "timestamp expired server_unix=" + std::to_string(c.now));
  }
  // At the very ends of the clock a timestamp inside the window still passes.
  EXPECT_EQ(auth.Check(Signed(tok, hi - 10, "aaaaaaaaaaaaaaaa"), hi).status, 200);
  // A difference of 10 passes at both ends; at hi the nonce expiry saturates at the int64 maximum,
  // at lo it is lo+600.
  EXPECT_EQ(auth.Check(Signed(tok, lo + 10, "bbbbbbbbbbbbbbbb"), lo).status, 200);
}

TEST(SignalAuthTest, NonceIsUsedOnce) {
  const std::string tok = "VORNA_NET_lab_token_0001";
  // An empty list, so the token is accepted by its form alone.
  SignalAuth auth({}, 300);
  EXPECT_EQ(auth.Check(Signed(tok, kNow), kNow).status, 200);
  // kNow+1 is still inside the window and the signature is good; the nonce stored by the first
  // call lasts until kNow+600, so the refusal is for replay.
  SignalAuthDecision again = auth.Check(Signed(tok, kNow), kNow + 1);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.message, "nonce replay");
  EXPECT_EQ(auth.Check(Signed(tok, kNow, "ffffffffffffffff"), kNow).status, 200);
}

TEST(SignalAuthTest, TokenForms) {
  SignalAuth any({}, 300);
  EXPECT_TRUE(any.TokenAccepted("VORNA_NET_123456"));
  // The 16-byte token above is the shortest form accepted.
  EXPECT_FALSE(any.TokenAccepted("VORNA_NET_12345"));      // 15 bytes
  EXPECT_FALSE(any.TokenAccepted("OTHER_NET_123456789"));  // wrong prefix
  // 10 prefix bytes plus 87 make 97, one over the 96-byte limit.
  EXPECT_FALSE(any.TokenAccepted("VORNA_NET_" + std::string(87, 'a')));

  SignalAuth listed({"VORNA_NET_listed_token"}, 300);
  // A non-empty list turns off acceptance by form; AcceptToken can still add tokens afterwards.
  EXPECT_FALSE(listed.TokenAccepted("VORNA_NET_123456"));
  listed.AcceptToken("VORNA_NET_issued_token");
  EXPECT_TRUE(listed.TokenAccepted("VORNA_NET_issued_token"));
  EXPECT_TRUE(listed.TokenAccepted("VORNA_NET_listed_token"));
}

}  // namespace
}  // namespace vorna::testbed
