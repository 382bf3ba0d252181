/*
 * Checks how SplitCatalog sorts relay entries, and that Rungs and SplitByTLS read its TCP list
 * correctly. It also checks that TCPFromSignal writes each rejection to the log. The inputs are
 * built with the Node helper, so each case states only the fields it varies.
 */
#include "pkg/derp/catalog.h"

#include <gtest/gtest.h>

#include "pkg/base/log.h"

namespace vorna::derp {
namespace {

// The defaults give a plain TCP entry: an empty transport, no TLS, priority 0 and region "r".
signal::DerpNode Node(std::string host, int64_t port, std::string transport = "", bool tls = false,
                      int64_t prio = 0, std::string region = "r") {
  return signal::DerpNode{.region_id = std::move(region),
                          .hostname = std::move(host),
                          .port = port,
                          .use_tls = tls,
                          .priority = prio,
                          .transport = std::move(transport)};
}

TEST(SplitCatalog, SortsEntriesIntoTCPUDPAndRejected) {
  // Each entry's index appears in its rejection text, so the comments number them to match the
  // expected strings.
  const std::vector<signal::DerpNode> in = {
      Node("  ", 443),                                    // #0 blank host
      Node("a.example", 0),                               // #1
      Node("b.example", 70000),                           // #2
      Node("c.example", 443, "quic"),                     // #3
      Node(" d.example ", 8443, "", false, 5, " cn-1 "),  // #4 TCP, trimmed
      Node("e.example", 443, " TCP ", true, 1),           // #5 TCP, any case
      Node("f.example", 34780, "UDP"),                    // #6 UDP, kept as received
      Node("g.example", 1, "tcp"),                        // #7 lowest port
      Node("h.example", 65535, " Quic "),                 // #8 transport shown as received
      Node("i.example", -1),                              // #9
  };
  Catalog c = SplitCatalog(in);
  // Rejections come out in input order. The #8 text keeps the transport's spaces and case exactly
  // as received.
  EXPECT_EQ(c.Rejected, (std::vector<std::string>{
                            "#0 缺 hostname",
                            "#1 a.example 端口非法 0",
                            "#2 b.example 端口非法 70000",
                            "#3 c.example 未知 transport=quic",
                            "#8 h.example 未知 transport= Quic ",
                            "#9 i.example 端口非法 -1",
                        }));
  ASSERT_EQ(c.TCP.size(), 3u);
  // Both the hostname and the region " cn-1 " arrive trimmed. Priority 5 and the TLS flag pass
  // through unchanged.
  EXPECT_EQ(c.TCP[0], (NodeEndpoint{"cn-1", "d.example", 8443, false, 5}));
  // " TCP " is accepted after trimming and lowercasing, and the region falls back to the helper's
  // "r".
  EXPECT_EQ(c.TCP[1], (NodeEndpoint{"r", "e.example", 443, true, 1}));
  EXPECT_EQ(c.TCP[2].Addr(), "g.example:1");
  ASSERT_EQ(c.UDP.size(), 1u);
  EXPECT_EQ(c.UDP[0].hostname, "f.example");
  // The UDP entry is kept with its raw "UDP" transport.
  EXPECT_EQ(c.UDP[0].transport, "UDP");
}

TEST(SplitCatalog, RungsAndTLSSplit) {
  struct Case {
    std::vector<signal::DerpNode> in;
    bool udp, plain, tls;
  };
  // In the fourth case the udp entry has port 0. The port check rejects it before its transport is
  // read, so UDP stays false.
  const Case cases[] = {
      {{}, false, false, false},
      {{Node("u", 1, "udp")}, true, false, false},
      {{Node("p", 1)}, false, true, false},
      {{Node("t", 1, "tcp", true), Node("x", 0, "udp")}, false, false, true},
      {{Node("u", 1, "udp"), Node("t", 1, "", true), Node("p", 1)}, true, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    sdwan::AutoAvail a = Rungs(SplitCatalog(cases[i].in));
    EXPECT_EQ(a.UDP, cases[i].udp);
    EXPECT_EQ(a.Plain, cases[i].plain);
    EXPECT_EQ(a.TLS, cases[i].tls);
    // Rungs fills only the presence flags and never sets a node reference.
    EXPECT_FALSE(a.UDPNode || a.PlainNode || a.TLSNode);
  }

  // The TLS and non-TLS entries alternate in the input, so the concatenated hostnames prove that
  // each side keeps its relative order.
  auto [plain, tls] = SplitByTLS(
      SplitCatalog({Node("t1", 1, "", true), Node("p1", 1), Node("t2", 2, "", true), Node("p2", 2)})
          .TCP);
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(plain[0].Hostname + plain[1].Hostname, "p1p2");
  EXPECT_EQ(tls[0].Hostname + tls[1].Hostname, "t1t2");
}

TEST(SplitCatalog, TCPFromSignalLogsEveryRejection) {
  // Capture collects the log lines written while it is alive, so Contains can check the warnings.
  log::Capture cap;
  // The quic entry is at input index 2. Its log text says #2 even though only one entry is
  // accepted before it.
  auto tcp = TCPFromSignal({Node("", 1), Node("ok", 443), Node("q", 1, "quic")});
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].Addr(), "ok:443");
  EXPECT_TRUE(cap.Contains("[WARN] DERP 节点拒收: #0 缺 hostname"));
  EXPECT_TRUE(cap.Contains("[WARN] DERP 节点拒收: #2 q 未知 transport=quic"));
}

}  // namespace
}  // namespace vorna::derp
