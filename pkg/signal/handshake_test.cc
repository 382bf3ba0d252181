/*
 * Unit tests that pin down the handshake error texts, the fatal/hint/code table, server_unix
 * parsing, keepalive clamping and SlotClock wake-ups and timer arming.
 */
#include "pkg/signal/handshake.h"

#include <gtest/gtest.h>

#include "pkg/signal/keepalive.h"

namespace vorna::signal {
namespace {

// Checks the precedence of Hint over Err over the bare code, and that the HandshakeError and its
// cause survive wrapping.
TEST(Handshake, ErrorTexts) {
  EXPECT_EQ(HandshakeErrorText(nullptr), "signal: 握手失败");
  HandshakeError h{.Code = 401, .Hint = "bad token"};
  EXPECT_EQ(HandshakeErrorText(&h), "signal: 握手失败 HTTP 401: bad token");
  HandshakeError e{.Code = 0, .Err = Error("connection refused")};
  EXPECT_EQ(HandshakeErrorText(&e), "signal: 握手失败 HTTP 0: connection refused");
  HandshakeError bare{.Code = 502, .Hint = "  "};
  EXPECT_EQ(HandshakeErrorText(&bare), "signal: 握手失败 HTTP 502");

  Error err = MakeHandshakeError(e);
  ASSERT_NE(err.Find<HandshakeError>(), nullptr);
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "connection refused");
  // Found through a wrapper too.
  Error outer = Wrapf(err, "dial: {}", err);
  EXPECT_EQ(HandshakeCode(&outer), 0);
  EXPECT_NE(outer.Find<HandshakeError>(), nullptr);
}

// Each case builds an error with a HandshakeError, or a plain Error when code is negative, then
// checks fatal, hint and code together.
TEST(Handshake, Classification) {
  struct Case {
    int code;
    std::string hint;
    std::string plain;  // used when code < 0: an error without HandshakeError
    bool fatal;
    std::string want_hint;
  };
  const std::string kTok = "token无效或者过期。";
  for (const Case& c : std::vector<Case>{
           {401, "Timestamp Expired, server_unix=1", "", false, "Timestamp Expired, server_unix=1"},
           {401, "clock skew too large", "", false, "clock skew too large"},
           {401, "who are you", "", true, kTok},
           {401, "", "", true, kTok},
           {403, "banned", "", true, "banned"},
           {429, "slow down", "", false, "slow down"},
           {500, "无效的组网空间 Token", "", true, kTok},
           {400, "缺少组网空间 Token", "", true, kTok},
           {0, "", "", false, "signal: 握手失败 HTTP 0: refused"},
           {-1, "", "signal: 无效 server_url", false, "signal: 无效 server_url"},
           {-1, "", "proxy said HTTP 403 Forbidden", true, "proxy said HTTP 403 Forbidden"},
       }) {
    Error err = c.code >= 0
                    ? MakeHandshakeError({.Code = c.code, .Hint = c.hint, .Err = Error("refused")})
                    : Error(c.plain);
    EXPECT_EQ(HandshakeFatal(&err), c.fatal) << c.code << " " << c.hint << c.plain;
    EXPECT_EQ(HandshakeHint(&err), c.want_hint) << c.code << " " << c.hint << c.plain;
    EXPECT_EQ(HandshakeCode(&err), c.code < 0 ? 0 : c.code);
  }
  EXPECT_FALSE(HandshakeFatal(nullptr));
  EXPECT_EQ(HandshakeHint(nullptr), "");
  EXPECT_EQ(HandshakeCode(nullptr), 0);
  EXPECT_FALSE(TokenInvalidText("   "));
  EXPECT_FALSE(ClockSkewText(" \t"));
}

TEST(Handshake, ServerUnixFromMessage) {
  EXPECT_EQ(ServerUnixFromMessage("timestamp expired server_unix=1700000000, retry"), 1700000000);
  EXPECT_EQ(ServerUnixFromMessage("server_unix=x1"), 0);
  EXPECT_EQ(ServerUnixFromMessage("no clock"), 0);
  // Twenty-three digits overflow int64, so the result is 0.
  EXPECT_EQ(ServerUnixFromMessage("server_unix=99999999999999999999999"), 0);
}

// The clamp table covers non-positive, below-minimum, in-range and above-maximum inputs.
TEST(Keepalive, ClampAndSlotClock) {
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {-3, 25}, {0, 25}, {1, 5}, {4, 5}, {5, 5}, {60, 60}, {120, 120}, {300, 120}}) {
    EXPECT_EQ(ClampKeepalive(in), want) << in;
  }
  auto clock_ptr = NewSlotClock();
  SlotClock& sc = *clock_ptr;
  // A new SlotClock reports the default 25 seconds and has no pending kick.
  EXPECT_EQ(sc.Seconds(), 25);
  EXPECT_FALSE(sc.Kick().TryTake());
  sc.ApplyHello(300);
  sc.ApplyHello(300);  // a second wake-up coalesces with the first
  // A hello of 300 is clamped to 120.
  EXPECT_EQ(sc.Duration(), std::chrono::seconds(120));
  EXPECT_TRUE(sc.Kick().TryTake());
  EXPECT_FALSE(sc.Kick().TryTake());

  struct FakeTimer {
    int stops = 0;
    std::chrono::seconds armed{0};
    void Stop() { ++stops; }
    void Reset(std::chrono::seconds d) { armed = d; }
  } timer;
  // Arming stops the timer once and resets it to the clock's clamped duration.
  SlotClock::ArmTimer(&sc, &timer);
  EXPECT_EQ(timer.stops, 1);
  EXPECT_EQ(timer.armed, std::chrono::seconds(120));
  // A null clock leaves the timer untouched, so the stop count stays 1.
  SlotClock::ArmTimer<FakeTimer>(nullptr, &timer);
  EXPECT_EQ(timer.stops, 1);
}

}  // namespace
}  // namespace vorna::signal
