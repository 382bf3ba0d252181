/*
 * Tests the ping output parser, the choice between raw and GBK-decoded text, the address stripper
 * and the two ping runners. The table tests feed each text straight through ParseLatencyMs,
 * hasTimeKeyword, HasReply, DecodeOutput and stripHostIP. The runner tests put a ScriptedRunner
 * and PingEnv callbacks in place of the real program, the interface check and the sleep, so they
 * can record each argv and each pause without waiting. The last test runs the real `ping` against
 * loopback and skips on hosts where that cannot work.
 */
#include "pkg/icmpping/icmpping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <mutex>

namespace vorna::icmpping {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// A Chinese-localised reply line and summary as a Windows host writes them, in GBK:
//   "来自 10.9.0.2 的回复: 字节=32 时间=3ms TTL=64"
const std::string kGbkReply =
    "\xc0\xb4\xd7\xd4 10.9.0.2 \xb5\xc4\xbb\xd8\xb8\xb4: \xd7\xd6\xbd\xda=32 \xca\xb1\xbc\xe4=3ms "
    "TTL=64";
//   "来自 10.9.0.2 的回复: 字节=32 TTL=64"
const std::string kGbkTtlOnly =
    "\xc0\xb4\xd7\xd4 10.9.0.2 \xb5\xc4\xbb\xd8\xb8\xb4: \xd7\xd6\xbd\xda=32 TTL=64";
//   "最短 = 2ms，最长 = 4ms，平均 = 3ms"
const std::string kGbkSummary =
    "\xd7\xee\xb6\xcc = 2ms\xa3\xac\xd7\xee\xb3\xa4 = 4ms\xa3\xac\xc6\xbd\xbe\xf9 = 3ms";
//   "请求超时。"
const std::string kGbkTimeout = "\xc7\xeb\xc7\xf3\xb3\xac\xca\xb1\xa1\xa3";

// The reply line carries "time=12.5 ms", which reads 13 after rounding half up. The statistics
// line's "time 0ms" has no "=" or "<" after the keyword, so it is not taken.
const std::string kLinuxReply =
    "PING 10.9.0.2 (10.9.0.2) from 10.9.0.1 vorna0: 56(84) bytes of data.\n"
    "64 bytes from 10.9.0.2: icmp_seq=1 ttl=64 time=12.5 ms\n\n"
    "--- 10.9.0.2 ping statistics ---\n"
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 12.500/12.500/12.500/0.000 ms\n";
// No reply line and no "ttl=", and its only "time" lacks a sign, so every function here reads it
// as no reply.
const std::string kLinuxLoss =
    "PING 10.9.0.2 (10.9.0.2) 56(84) bytes of data.\n\n"
    "--- 10.9.0.2 ping statistics ---\n"
    "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n";

// Rounding is half up: 12.5 gives 13 and 12.49 gives 12. A positive 0.045 still reads 1, while an
// exact "time=0 ms" stays 0. The twenty-digit figure is expected to come back as INT_MAX rather
// than overflow.
TEST(ParseLatencyMs, Figures) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 1},
      {"Reply from 10.9.0.2: bytes=32 time<1ms TTL=64", 1},
      {"time=12.5 ms", 13},
      {"time=12.49 ms", 12},
      {"time=0 ms", 0},
      {"time<2.5ms", 3},
      {"time<0.4ms", 1},
      {"TIME = 7MS", 7},
      {"来自 10.9.0.2 的回复: 字节=32 时间=3ms TTL=64", 3},
      {"来自 10.9.0.2 的回复: 字节=32 时间<1毫秒 TTL=64", 1},
      {kLinuxReply, 13},  // the summary's "time 0ms" is not a reply time
      {"Minimum = 1ms, Maximum = 3ms, Average = 2ms", 2},
      {"最短 = 2ms，最长 = 4ms，平均 = 3ms", 3},
      {"average = 0.2ms", 1},
      {"time=12ms\n    Minimum = 10ms, Maximum = 50ms, Average = 40ms", 12},  // reply time first
      {std::string("\xff\xfe garbage time=5ms"), 5},  // not UTF-8: still searched
      {"time=99999999999999999999ms", INT_MAX},
      {"", std::nullopt},
      {"Request timed out.", std::nullopt},
      {kLinuxLoss, std::nullopt},
      {"time=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT, so the trace puts the offending text into any failure message.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLatencyMs(c.text), c.want);
  }
}

// hasTimeKeyword needs the sign directly after the keyword, so "时间 = 3ms" fails it. HasReply also
// accepts a bare "TTL=" line with no figure.
TEST(ParseLatencyMs, KeywordsAndReplies) {
  struct Case {
    std::string text;
    bool keyword;
    bool reply;
  };
  const std::vector<Case> cases = {
      {"time=1ms", true, true},
      {"TIME<1ms", true, true},
      {"Average = 3ms", true, true},
      {"时间=3ms", true, true},
      {"时间<1ms", true, true},
      {"平均 = 3ms", true, true},
      {"64 bytes from 10.9.0.2: icmp_seq=1 TTL=64", false, true},  // no figure, still a reply
      {"时间 = 3ms", false, true},  // the keyword test wants the sign right after
      {kLinuxLoss, false, false},
      {"Destination Host Unreachable", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasTimeKeyword(c.text), c.keyword);
    EXPECT_EQ(HasReply(c.text), c.reply);
  }
}

// Raw bytes win when they already hold a time keyword. GBK decoding is used only when the decoded
// text shows a marker: a time, an average or "TTL=". Otherwise the input comes back unchanged,
// both for GBK text without a marker and for bytes that do not decode.
TEST(DecodeOutput, PicksRawOrGbk) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"Linux output stays as it is", kLinuxReply, kLinuxReply},
      {"UTF-8 with a keyword stays as it is", "时间=3ms", "时间=3ms"},
      {"GBK reply line is decoded", kGbkReply, "来自 10.9.0.2 的回复: 字节=32 时间=3ms TTL=64"},
      {"GBK summary is decoded", kGbkSummary, "最短 = 2ms，最长 = 4ms，平均 = 3ms"},
      {"GBK with only TTL= is decoded", kGbkTtlOnly, "来自 10.9.0.2 的回复: 字节=32 TTL=64"},
      {"GBK without any marker stays raw", kGbkTimeout, kGbkTimeout},
      {"bytes that are not GBK stay raw", "\xff\xff\x80 lost", "\xff\xff\x80 lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeOutput(c.raw), c.want);
  }
  // Ties decoding to parsing: the decoded reply line must yield its 3 ms, and the TTL-only line
  // must count as a reply.
  EXPECT_EQ(ParseLatencyMs(DecodeOutput(kGbkReply)), 3);
  EXPECT_TRUE(HasReply(DecodeOutput(kGbkTtlOnly)));
}

// Only the address part is kept, even when the prefix is invalid ("/33"). IPv6 comes back in
// canonical form, and an IPv4-mapped address comes back as plain dotted IPv4. A non-address before
// the slash gives "".
TEST(StripHostIP, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"10.9.0.7/32", "10.9.0.7"},
      {"10.9.0.7/24", "10.9.0.7"},  // the address, not the network
      {"10.9.0.7", "10.9.0.7"},
      {"10.9.0.7/33", "10.9.0.7"},  // bad prefix: the part before the slash
      {"10.9.0.7/abc/x", "10.9.0.7"},
      {"fd00:0::0001/128", "fd00::1"},
      {"::ffff:10.9.0.7", "10.9.0.7"},
      {"/32", ""},
      {"host/32", ""},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripHostIP(c.in), c.want);
  }
}

// Answers every run with the next scripted output (the last one repeats) and records the calls.
class ScriptedRunner : public ExecRunner {
 public:
  // The script needs at least one entry, because Run reads front() without checking.
  explicit ScriptedRunner(std::deque<ExecResult> script) : script_(std::move(script)) {}
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions&) override {
    // The lock makes concurrent Run calls record and pop one at a time.
    std::lock_guard lock(mu_);
    calls.push_back(argv);
    ExecResult r = script_.front();
    // The last entry is never popped, so a one-entry script answers every attempt with the same
    // output, for example all 4 loss results below.
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  // Reports every program as present.
  bool Has(const std::string&) override { return true; }
  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  std::deque<ExecResult> script_;
};

// Builds a finished run with only the status and output set; the other fields keep their defaults.
ExecResult out(std::string text, int code = 0) {
  return ExecResult{.exit_code = code, .output = std::move(text)};
}

// With vorna0 present, "-I vorna0" is used whatever the source is. Without it, "-I <source>"
// appears only when the source is an IP address, so the name "vorna0" given as a source is
// dropped. Each case also expects exactly one interface query, for "vorna0".
TEST(PingOnceLinux, ArgumentsFollowTheOverlayInterface) {
  struct Case {
    std::string name;
    bool overlay;
    std::string source;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"overlay up", true, "10.9.0.1", {"ping", "-c", "1", "-W", "3", "-I", "vorna0", "10.9.0.2"}},
      {"no overlay, source address",
       false,
       "10.9.0.1",
       {"ping", "-c", "1", "-W", "3", "-I", "10.9.0.1", "10.9.0.2"}},
      {"no overlay, no source", false, "", {"ping", "-c", "1", "-W", "3", "10.9.0.2"}},
      {"no overlay, source not an address",
       false,
       "vorna0",
       {"ping", "-c", "1", "-W", "3", "10.9.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner run({out(kLinuxReply)});
    std::vector<std::string> asked;
    // The callback records each name asked about, so the test can check that only the overlay is
    // queried.
    PingEnv env{.exec = &run, .interfaceExists = [&](std::string_view n) {
                  asked.emplace_back(n);
                  return c.overlay;
                }};
    // 13 is kLinuxReply's 12.5 ms rounded up.
    EXPECT_EQ(pingOnceLinux("10.9.0.2", c.source, env), 13);
    EXPECT_THAT(run.calls, ElementsAre(c.argv));
    EXPECT_THAT(asked, ElementsAre("vorna0"));
  }
}

TEST(PingOnceLinux, Results) {
  // Runs one attempt against a single scripted answer, with no overlay and no source.
  auto once = [](ExecResult r) {
    ScriptedRunner run({std::move(r)});
    return pingOnceLinux(
        "10.9.0.2", "",
        PingEnv{.exec = &run, .interfaceExists = [](std::string_view) { return false; }});
  };
  EXPECT_EQ(once(out(kGbkReply)), 3);
  // -1 here comes from the missing reply, not from status 1.
  EXPECT_EQ(once(out(kLinuxLoss, 1)), -1);  // a failing status alone is not an error
  EXPECT_EQ(once(out("ping: connect: Network is unreachable", 2)), -1);
  // started=false means the command never ran; the result is -1.
  EXPECT_EQ(once(ExecResult{.exit_code = -1, .started = false}), -1);
  // A reply without a figure counts; its time is the command's, at least 1 ms.
  EXPECT_GE(once(out("64 bytes from 10.9.0.2: icmp_seq=1 ttl=64")), 1);
  EXPECT_GE(once(out(kGbkTtlOnly)), 1);
  // A figure found in output of a failing status is still used.
  EXPECT_EQ(once(out("time=4 ms", 1)), 4);
}

TEST(PingHostViaSDWAN, RetriesAndInputs) {
  auto noOverlay = [](std::string_view) { return false; };
  {
    SCOPED_TRACE("answers at the third attempt; destination trimmed, source cut at the slash");
    ScriptedRunner run({out(kLinuxLoss, 1), out(kLinuxLoss, 1), out("time=8 ms")});
    std::vector<milliseconds> slept;
    PingEnv env{.exec = &run,
                .sleep =
                    [&](milliseconds d) {
                      slept.push_back(d);
                      return true;
                    },
                .interfaceExists = noOverlay};
    // The destination is trimmed, and the source is trimmed and cut at the slash to 10.9.0.1. The
    // third scripted answer gives 8.
    EXPECT_EQ(pingHostViaSDWAN(" 10.9.0.2\n", " 10.9.0.1/32 ", env), 8);
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_THAT(run.calls[2],
                ElementsAre("ping", "-c", "1", "-W", "3", "-I", "10.9.0.1", "10.9.0.2"));
    // Only two pauses: one after each failed attempt, and none after the answer.
    EXPECT_THAT(slept, ElementsAre(milliseconds(300), milliseconds(300)));
  }
  {
    SCOPED_TRACE("never answers: 4 attempts, a pause after each");
    ScriptedRunner run({out(kLinuxLoss, 1)});
    int sleeps = 0;
    PingEnv env{.exec = &run,
                .sleep = [&](milliseconds) { return ++sleeps > 0; },
                .interfaceExists = noOverlay};
    EXPECT_EQ(pingHostViaSDWAN("10.9.0.2", "", env), -1);
    EXPECT_EQ(run.calls.size(), 4u);
    // Four sleeps for four attempts: a pause follows even the last failure.
    EXPECT_EQ(sleeps, 4);
  }
  {
    SCOPED_TRACE("a sleep that refuses ends the retries");
    ScriptedRunner run({out(kLinuxLoss, 1)});
    PingEnv env{
        .exec = &run, .sleep = [](milliseconds) { return false; }, .interfaceExists = noOverlay};
    EXPECT_EQ(pingHostViaSDWAN("10.9.0.2", "", env), -1);
    // The sleep refuses after the first attempt, so the loop stops with one run.
    EXPECT_EQ(run.calls.size(), 1u);
  }
  // Empty text, a host name, a CIDR and host:port are all refused before any command runs.
  for (std::string bad : {"", "example.com", "10.9.0.2/32", "10.9.0.2:80"}) {
    SCOPED_TRACE("not an address: " + bad);
    ScriptedRunner run({out("time=1 ms")});
    EXPECT_EQ(pingHostViaSDWAN(bad, "", PingEnv{.exec = &run, .interfaceExists = noOverlay}), -1);
    EXPECT_TRUE(run.calls.empty());
  }
  {
    SCOPED_TRACE("a source starting with a slash is kept whole, so it is no address");
    ScriptedRunner run({out("time=1 ms")});
    EXPECT_EQ(pingHostViaSDWAN("10.9.0.2", "/10.9.0.1",
                               PingEnv{.exec = &run, .interfaceExists = noOverlay}),
              1);
    EXPECT_THAT(run.calls[0], ElementsAre("ping", "-c", "1", "-W", "3", "10.9.0.2"));
  }
}

// The real program against loopback, when this host has a working ping.
TEST(PingOnceLinux, RealPingOfLoopback) {
  // Skips unless `ping` exists and can already reach loopback within 10 s, so hosts without ICMP
  // rights do not fail.
  if (!RealExec().Has("ping") ||
      !RealExec()
           .Run({"ping", "-c", "1", "-W", "3", "127.0.0.1"}, {.timeout = milliseconds(10000)})
           .ok()) {
    GTEST_SKIP() << "no working ping on this host";
  }
  PingEnv env{.interfaceExists = [](std::string_view) { return false; }};
  int ms = pingOnceLinux("127.0.0.1", "127.0.0.1", env);
  EXPECT_GE(ms, 0);
  // A counted reply has to arrive within the "-W 3" wait, so its figure stays under 3000.
  EXPECT_LT(ms, 3000);
}

}  // namespace
}  // namespace vorna::icmpping
