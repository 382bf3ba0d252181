/*
 * Tests for the exporter. A fixed three-peer ClientView feeds MetricsText, whose output is checked
 * twice: against the text-format rules by checkExposition, and for specific sample lines. A
 * MetricsServer on a loopback port chosen by the system is then scraped over real connections to
 * check status codes, the Host screen, the refusal of bodies and the per-source connection cap.
 * Each server test polls Address() until it is non-empty before connecting, because the listener
 * binds on its own thread.
 */
#include "daemon/local/metrics_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/httpd/test_client.h"
#include "pkg/metrics/metrics.h"

namespace vorna::daemon {
namespace {

using ::testing::HasSubstr;

// now is 1000 and member-2's handshake is at 990, which gives the age of 10 expected below. The
// second id carries a quote and a newline to exercise label escaping. m4 has no handshake, so it
// must get no age series at all.
ClientView Sample() {
  ClientView v{.join_phase = "Welded",
               .address = "10.9.0.11",
               .signalling_connected = true,
               .relay_plain = "10.201.0.1:3340",
               .now = 1000};
  // member-2 and the escaped-id peer are both online on LEVEL_1_LAN_DIRECT, which gives the count
  // of 2 in vorna_peers. m4 alone makes the offline LEVEL_4 count of 1.
  v.peers.push_back({.id = "member-2",
                     .allowedIps = "10.9.0.12/32",
                     .selectionLevel = "LEVEL_1_LAN_DIRECT",
                     .is_online = true,
                     .rx_bytes = 1234,
                     .tx_bytes = 5678,
                     .last_handshake_unix = 990});
  v.peers.push_back({.id = "bad\"id\n",
                     .allowedIps = "10.9.0.13/32",
                     .selectionLevel = "LEVEL_1_LAN_DIRECT",
                     .is_online = true});
  v.peers.push_back(
      {.id = "m4", .allowedIps = "10.9.0.14/32", .selectionLevel = "LEVEL_4_DERP_UDP"});
  return v;
}

// The rules of the text format a scraper relies on: every sample belongs to a family declared
// once before it, names and label sets are well formed, values are numbers, counters end in
// _total, and no series appears twice. Returns the problems found.
std::vector<std::string> checkExposition(const std::string& text) {
  // A sample line is: a metric name, an optional braced label list, one space, then a decimal or
  // exponent number, ±Inf or NaN. Label values may hold backslash escapes but no raw quote,
  // backslash or newline.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? )"
      R"(([-+]?[0-9.]+(e[-+]?[0-9]+)?|[-+]Inf|NaN)$)");
  std::map<std::string, std::string> types;
  std::set<std::string> series;
  std::vector<std::string> bad;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream f(line.substr(7));
      std::string name, type;
      f >> name >> type;
      if (types.contains(name)) bad.push_back("TYPE twice: " + name);
      if (type == "counter" && !name.ends_with("_total")) bad.push_back("counter name: " + name);
      types[name] = type;
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, sample)) {
      bad.push_back("malformed: " + line);
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    // Histogram samples are named with _bucket, _sum or _count; such a name is mapped back to its
    // base only if the base was declared a histogram. std::min keeps substr from underflowing when
    // the name is shorter than the suffix.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string base = name.substr(0, name.size() - std::min(name.size(), strlen(suffix)));
      if (name.ends_with(suffix) && types.contains(base) && types[base] == "histogram") {
        family = base;
      }
    }
    if (!types.contains(family)) bad.push_back("no TYPE before: " + line);
    // The key is the line up to its last space, that is the name plus labels without the value, so
    // a repeated label set counts as a duplicate even when the values differ.
    if (!series.insert(line.substr(0, line.rfind(' '))).second) bad.push_back("twice: " + line);
  }
  return bad;
}

TEST(Metrics, ExpositionFollowsTheFormatAndNaming) {
  // The counters are process-wide; resetting them makes the expected totals exact (1 kick, 2
  // writes, 9 frames, 0 failovers, 0 lost reports) whatever ran before.
  metrics::ResetForTest();
  metrics::Inc(metrics::Counter::kSignalKicks);
  metrics::Inc(metrics::Counter::kRelayWrites, 2);
  metrics::Inc(metrics::Counter::kRelayFrames, 9);
  // 0.004 s lands in the le="0.005" bucket, giving the bucket value of 1 and the _count of 1
  // checked below.
  metrics::ObserveEchoRTT(0.004);
  std::string t = MetricsText(Sample(), std::pair{std::string("available"), true});
  EXPECT_THAT(checkExposition(t), ::testing::IsEmpty()) << t;
  for (const char* want : {
           "vorna_join_phase{phase=\"Welded\"} 1\n",
           "vorna_join_phase{phase=\"Dialing\"} 0\n",
           "vorna_signalling_connected 1\n",
           "vorna_peers{level=\"LEVEL_1_LAN_DIRECT\",state=\"online\"} 2\n",
           "vorna_peers{level=\"LEVEL_4_DERP_UDP\",state=\"offline\"} 1\n",
           "vorna_peer_received_bytes_total{peer=\"member-2\",address=\"10.9.0.12\"} 1234\n",
           "vorna_peer_sent_bytes_total{peer=\"member-2\",address=\"10.9.0.12\"} 5678\n",
           "vorna_peer_last_handshake_age_seconds{peer=\"member-2\",address=\"10.9.0.12\"} 10\n",
           "vorna_peer_received_bytes_total{peer=\"bad\\\"id\\n\",address=\"10.9.0.13\"} 0\n",
           "vorna_relay_connections{relay=\"plain\"} 1\n",
           "vorna_relay_connections{relay=\"tls\"} 0\n",
           "vorna_signalling_kicks_total 1\n",
           "vorna_relay_failovers_total 0\n",
           "vorna_relay_writes_total 2\n",
           "vorna_relay_frames_total 9\n",
           "vorna_lost_reports_total 0\n",
           "vorna_echo_rtt_seconds_bucket{le=\"0.005\"} 1\n",
           "vorna_echo_rtt_seconds_count 1\n",
           "vorna_update_state{phase=\"available\"} 1\n",
           "vorna_update_available 1\n",
       }) {
    EXPECT_THAT(t, HasSubstr(want));
  }
  // A peer without a handshake has no age at all (not a huge one).
  EXPECT_THAT(t, ::testing::Not(HasSubstr("vorna_peer_last_handshake_age_seconds{peer=\"m4\"")));
}

TEST(Metrics, ServedOnItsOwnListenerWithoutALogin) {
  // Port 0 lets the system pick a free port, which is read back through Address(). No update
  // source is given, so the served text must report the phase "none".
  MetricsServer srv("127.0.0.1:0", MetricsSources{.live = [] { return Sample(); }});
  std::string addr;
  // Up to 200 polls 25 ms apart, about 5 seconds, for the background thread to bind.
  for (int i = 0; i < 200 && (addr = srv.Address()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(addr.empty());
  auto r = httpd::testing::Fetch(addr, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("vorna_join_phase{phase=\"Welded\"} 1\n"));
  EXPECT_THAT(r.body, HasSubstr("vorna_update_state{phase=\"none\"} 1\n"));
  EXPECT_THAT(checkExposition(r.body), ::testing::IsEmpty());
  // Only /metrics knows the path, so a POST there is 405 while unknown paths below are 404.
  EXPECT_EQ(httpd::testing::Fetch(addr, "POST", "/metrics").status, 405);
  // Nothing of the page or its API lives here.
  for (const char* path : {"/", "/api/local/status", "/api/local/config", "/metrics/x"}) {
    EXPECT_EQ(httpd::testing::Fetch(addr, "GET", path).status, 404) << path;
  }
}

std::string waitAddress(MetricsServer& srv) {
  std::string addr;
  for (int i = 0; i < 200 && (addr = srv.Address()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return addr;
}

// The status line of a raw exchange ("" when the server closed without a reply).
std::string statusOf(const std::string& reply) {
  // find gives npos when there is no CRLF; the min clamps it to the reply's size, so the whole
  // reply, possibly empty, is returned.
  return reply.substr(0, std::min(reply.find("\r\n"), reply.size()));
}

// A page in the user's browser reaches a loopback listener under a name of its own (DNS
// rebinding); such a Host must be refused like on the page, and the listener must never read a
// body it has no use for.
TEST(Metrics, ListenerScreensHostAndNeverReadsABody) {
  // The allowed name is listed in mixed case while requests send "metrics.lan:9464", so this case
  // expects the match to ignore letter case and the port.
  MetricsServer srv("127.0.0.1:0", MetricsSources{.live = [] { return Sample(); }},
                    {"Metrics.LAN"});
  std::string addr = waitAddress(srv);
  ASSERT_FALSE(addr.empty());
  struct Case {
    std::string host;
    std::string want;
  };
  // The bound address, localhost, the IPv6 loopback literal and the listed name pass. Two names
  // not on the list are refused with 421, including one that merely begins with "localhost.".
  for (const Case& c : std::vector<Case>{{addr, "HTTP/1.1 200 OK"},
                                         {"localhost:9464", "HTTP/1.1 200 OK"},
                                         {"[::1]:9464", "HTTP/1.1 200 OK"},
                                         {"metrics.lan:9464", "HTTP/1.1 200 OK"},
                                         {"rebind.attacker.example:9464", "HTTP/1.1 421"},
                                         {"localhost.attacker.example", "HTTP/1.1 421"}}) {
    httpd::testing::Conn conn(addr);
    std::string reply =
        conn.Raw("GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(statusOf(reply), ::testing::StartsWith(c.want)) << c.host;
    // A refused request must carry no figures: the peer counter appears exactly when the status is
    // 200.
    EXPECT_EQ(reply.find("vorna_peer_received_bytes_total") != std::string::npos,
              c.want.ends_with("200 OK"))
        << c.host;
  }
  // A body is announced and never sent: the answer comes from the header alone.
  for (std::string extra : {std::string("Content-Length: 16777216\r\n"),
                            std::string("Transfer-Encoding: chunked\r\n")}) {
    // Neither the 16 MiB length nor the chunked coding is followed by any body bytes, so a 413 can
    // only come from the header. GET is included because the rule holds for every method.
    for (std::string method : {"POST", "GET"}) {
      httpd::testing::Conn conn(addr);
      std::string reply =
          conn.Raw(method + " /metrics HTTP/1.1\r\nHost: " + addr + "\r\n" + extra + "\r\n");
      EXPECT_THAT(statusOf(reply), ::testing::StartsWith("HTTP/1.1 413")) << method << " " << extra;
    }
  }
  // An explicit Content-Length of 0 announces no body and is let through.
  EXPECT_EQ(httpd::testing::Fetch(addr, "GET", "/metrics", "", {{"Content-Length", "0"}}).status,
            200);
}

TEST(Metrics, ListenerBoundsConnectionsPerSource) {
  MetricsServer srv("127.0.0.1:0", MetricsSources{.live = [] { return Sample(); }});
  std::string addr = waitAddress(srv);
  ASSERT_FALSE(addr.empty());
  std::vector<std::unique_ptr<httpd::testing::Conn>> held;
  // Fills the per-source allowance exactly, with every connection coming from the same loopback
  // source.
  for (size_t i = 0; i < kMetricsConnectionsPerSource; ++i) {
    held.push_back(std::make_unique<httpd::testing::Conn>(addr));
    // A request each, so every connection is registered before the next one comes.
    EXPECT_EQ(held.back()->Do("GET", "/metrics").status, 200);
  }
  httpd::testing::Conn extra(addr);
  // One connection past the allowance from that source is closed by the server within 5 seconds.
  EXPECT_TRUE(extra.ClosedByPeer(std::chrono::seconds(5)));
  held.clear();
  // The closes reach the server on its own time; a scrape gets in once they have.
  int status = 0;
  // Up to 100 tries 20 ms apart, because the server may count the dropped connections for a while.
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = httpd::testing::Fetch(addr, "GET", "/metrics").status;
  }
  EXPECT_EQ(status, 200);
}

TEST(Metrics, OffUnlessSet) {
  // Whitespace alone counts as off, just like the empty text.
  for (const char* off : {"", "  ", "off", "disabled"}) EXPECT_FALSE(MetricsEnabled(off)) << off;
  EXPECT_TRUE(MetricsEnabled("127.0.0.1:9464"));
}

}  // namespace
}  // namespace vorna::daemon
