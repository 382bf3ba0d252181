/*
 * Tests FindPeers, PeerPath and NoReplyReason against a fixed three-row view: a direct LAN peer
 * with a handshake, an online TLS-fallback peer behind a loopback proxy with no handshake, and an
 * offline via-member peer.
 */
#include "daemon/local/peer_ping.h"

#include <gtest/gtest.h>

namespace vorna::daemon {
namespace {

ClientView ThreePeers() {
  // Only the TLS relay address is set and the UDP relay is ready; relay_plain is empty.
  ClientView v{.relay_tls = "10.201.0.1:3341", .udp_relay_ready = true};
  v.peers.push_back({.id = "n2",
                     .name = "Member-2",
                     .allowedIps = "10.9.0.12/32",
                     .pubKey = "AbCdEfGh2=",
                     .selectionLevel = "LEVEL_1_LAN_DIRECT",
                     .is_online = true,
                     .last_handshake_unix = 100,
                     .wg_endpoint = "10.201.0.12:51820"});
  v.peers.push_back({.id = "n3",
                     .name = "member-3",
                     .allowedIps = "10.9.0.13/32",
                     .pubKey = "AbCdXyZ3=",
                     .selectionLevel = "LEVEL_4_DERP_FALLBACK",
                     .is_online = true,
                     .wg_endpoint = "127.0.0.1:40001"});
  // Reached by way of another member: no endpoint of its own, and offline now.
  v.peers.push_back({.id = "n4",
                     .name = "10.9.0.12x",
                     .allowedIps = "10.9.0.14/32",
                     .pubKey = "QQQQ4=",
                     .selectionLevel = "LEVEL_VIA_MEMBER"});
  return v;
}

TEST(PeerPing, FindsAPeerByNameIdAddressOrKeyPrefix) {
  const ClientView v = ThreePeers();
  struct Case {
    const char* target;
    std::vector<std::string> ids;
  } cases[] = {
      {"member-2", {"n2"}},    // names ignore letter case
      {" n3 ", {"n3"}},        // node id, trimmed
      {"10.9.0.12", {"n2"}},   // overlay address
      {"AbCdX", {"n3"}},       // key prefix
      {"AbCd", {"n2", "n3"}},  // ambiguous prefix: both, for the error to list
      {"Abc", {}},             // too short to be a prefix
      {"abcdx", {}},           // keys are case-sensitive
      {"10.9.0.99", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PeerDTO* p : FindPeers(v, c.target)) got.push_back(p->id);
    EXPECT_EQ(got, c.ids) << c.target;
  }
}

TEST(PeerPing, NamesThePathAndWhyNoAnswerCame) {
  ClientView v = ThreePeers();
  // n2's endpoint is not loopback, so its path is direct with that endpoint in the text.
  EXPECT_EQ(PeerPath(v, v.peers[0])["text"], "直连 10.201.0.12:51820");
  // n3's loopback endpoint on the fallback level maps to relay-tls, and its node is the view's
  // relay_tls address.
  EXPECT_EQ(PeerPath(v, v.peers[1])["kind"], "relay-tls");
  EXPECT_EQ(PeerPath(v, v.peers[1])["node"], "10.201.0.1:3341");
  // via-member wins although n4 has no endpoint.
  EXPECT_EQ(PeerPath(v, v.peers[2])["kind"], "via-member");
  PeerDTO udp = v.peers[1];
  udp.selectionLevel = "LEVEL_4_DERP_UDP";
  EXPECT_EQ(PeerPath(v, udp)["text"], "UDP 中继");
  // Without an endpoint the kind is "none", even on a relay level.
  udp.wg_endpoint.clear();
  EXPECT_EQ(PeerPath(v, udp)["kind"], "none");

  // n2 is online, has no hold, is on a LAN level and has a handshake, so only the plain time-out
  // is left.
  EXPECT_EQ(NoReplyReason(v, v.peers[0]), "超时无应答");
  EXPECT_EQ(NoReplyReason(v, v.peers[1]), "尚未与对端握手");
  EXPECT_EQ(NoReplyReason(v, v.peers[2]), "对端不在线");
  // With the TLS relay gone, the relay check comes before the handshake check for n3.
  v.relay_tls.clear();
  EXPECT_EQ(NoReplyReason(v, v.peers[1]), "中继未就绪: 保障线路未连接");
  // A level_hold text comes before the relay-specific check and is appended to the relay prefix.
  v.peers[1].level_hold = "本端保障口未就绪";
  EXPECT_EQ(NoReplyReason(v, v.peers[1]), "中继未就绪: 本端保障口未就绪");
}

}  // namespace
}  // namespace vorna::daemon
