/*
 * Tests snapshot building and encoding against a fixed dump of one interface line and two peers.
 * PeerEPFromDumpTest covers both dump forms, key trimming and exact key matching. The SnapTest
 * cases compare the full encoded text to check key order, omitted fields and redaction. They then
 * check the note's condition, handshake ages, failed dump commands and invalid UTF-8. JoinedInput
 * is the shared starting point that each case edits.
 */
#include "pkg/diagdump/snap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorna::diagdump {
namespace {

using namespace std::chrono_literals;

// These key-shaped base64 constants must be recognised by redaction. The tests search the output
// for kPriv and kPSK to prove they are gone.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kSelf = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string kPeerA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPeerB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
const std::string kPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// What `wg show vorna0 dump` prints: the interface line, then one line per peer.
const std::string kDump = kPriv + "\t" + kSelf + "\t51820\toff\n" + kPeerA + "\t" + kPSK +
                          "\t203.0.113.5:51820\t10.9.0.2/32\t1700000000\t100\t200\t25\n" + kPeerB +
                          "\t(none)\t(none)\t10.9.0.3/32\t0\t0\t0\toff\n";

TEST(PeerEPFromDumpTest, Cases) {
  // Mixed case and blanks around the values check that the key=value path folds the prefix and
  // trims the value.
  const std::string kv = "private_key=REDACTED\nlisten_port=51820\npublic_key=" + kPeerA +
                         "\nendpoint=198.51.100.7:4500\nPUBLIC_KEY= " + kPeerB +
                         "\nEndpoint= 127.0.0.1:40001 \n";
  // Each case gives a dump, a wanted key and the expected endpoint; kDump cases use tab lines and
  // kv cases use key=value lines.
  struct {
    std::string dump, key, want;
  } cases[] = {
      {kDump, kPeerA, "203.0.113.5:51820"},
      {kDump, "  " + kPeerA + "\t", "203.0.113.5:51820"},
      {kDump, kPeerB, ""},  // no endpoint yet
      {kDump, kSelf, ""},   // the interface line starts with the private key, never a peer key
      {kDump, "", ""},
      {kv, kPeerA, "198.51.100.7:4500"},
      {kv, kPeerB, "127.0.0.1:40001"},
      {kv, "unknown", ""},
      // A short line whose second field is the endpoint.
      {kPeerA + "\t127.0.0.1:40002", kPeerA, "127.0.0.1:40002"},
      {kPeerA + "\tREDACTED\t(none)", kPeerA, ""},
      // Keys compare exactly: no case folding, no prefix match.
      {kDump, kPeerA.substr(0, 20), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerEPFromDump(c.dump, c.key), c.want) << c.key;
}

// Peer A's handshake is 100 s before now, so its hs_age_s is 100. Peer B keeps every default, so
// only its public_key and is_online appear in the JSON.
SnapInput JoinedInput() {
  SnapInput in;
  in.version = "1.1.122";
  in.sn = "LX0123456789";
  in.pub_key = kSelf;
  in.connected = true;
  in.sig_connected = true;
  in.assigned_ip = "10.9.0.4";
  in.subnet_cidr = "10.9.0.0/24";
  in.traffic_mode = "直连 1";
  in.local_ip = "192.168.1.20";
  in.nat_type = "full_cone";
  in.stun_mapped = "203.0.113.9:51820";
  in.derp_active = "relay1.lab:443";
  in.center_endpoint = "198.51.100.1:51820";
  in.center_allowed_ips = {"10.9.0.1/32"};
  in.wg_dump_output = kDump;
  in.now = std::chrono::system_clock::time_point(1700000100s);
  PeerInput a;
  a.public_key = kPeerA;
  a.assigned_ip = "10.9.0.2";
  a.selection_level = "LEVEL_1_LAN_DIRECT";
  a.selected_endpoint = "203.0.113.5:51820";
  a.allowed_ips = {"10.9.0.2/32"};
  a.is_online = true;
  a.last_handshake = std::chrono::system_clock::time_point(1700000000s);
  a.rx = 100;
  a.tx = 200;
  PeerInput b;
  b.public_key = kPeerB;
  in.peers = {a, b};
  return in;
}

// Comparing the whole text checks key order, indentation and which empty fields are left out.
TEST(SnapTest, FullSnapshotEncodesInOrderWithSecretsRedacted) {
  std::string out = EncodeSnap(BuildSnap(JoinedInput()));
  const std::string redacted_dump = "REDACTED\t" + kSelf + "\t51820\toff\n" + kPeerA +
                                    "\tREDACTED\t203.0.113.5:51820\t10.9.0.2/32\t1700000000\t100\t"
                                    "200\t25\n" +
                                    kPeerB + "\t(none)\t(none)\t10.9.0.3/32\t0\t0\t0\toff\n";
  // Encoding the expected dump through the JSON library gives the same escaping of tabs and
  // newlines that EncodeSnap produces.
  nlohmann::ordered_json dump_text = redacted_dump;
  const std::string want = R"({
  "platform": "linux",
  "version": "1.1.122",
  "sn": "LX0123456789",
  "pub_key": ")" + kSelf + R"(",
  "connected": true,
  "sig_connected": true,
  "assigned_ip": "10.9.0.4",
  "subnet_cidr": "10.9.0.0/24",
  "traffic_mode": "直连 1",
  "local_ip": "192.168.1.20",
  "nat_type": "full_cone",
  "stun_mapped": "203.0.113.9:51820",
  "derp_active": "relay1.lab:443",
  "center_endpoint": "198.51.100.1:51820",
  "center_allowed_ips": [
    "10.9.0.1/32"
  ],
  "wg_dump": )" + dump_text.dump() +
                           R"(,
  "peers": [
    {
      "public_key": ")" + kPeerA +
                           R"(",
      "assigned_ip": "10.9.0.2",
      "selection_level": "LEVEL_1_LAN_DIRECT",
      "selected_endpoint": "203.0.113.5:51820",
      "allowed_ips": [
        "10.9.0.2/32"
      ],
      "is_online": true,
      "wg_endpoint": "203.0.113.5:51820",
      "hs_age_s": 100,
      "rx": 100,
      "tx": 200
    },
    {
      "public_key": ")" + kPeerB +
                           R"(",
      "is_online": false
    }
  ]
})";
  EXPECT_EQ(out, want);
  // Neither the private key nor the preshared key may appear anywhere in the output, including the
  // dump.
  EXPECT_EQ(out.find(kPriv), std::string::npos);
  EXPECT_EQ(out.find(kPSK), std::string::npos);
}

// Only the first row has an address, live signalling and no peers, so only that row expects the
// note.
TEST(SnapTest, NoteOnlyForAJoinedNodeWithoutPeers) {
  struct {
    const char* name;
    std::string ip;
    bool sig;
    bool peers;
    bool note;
  } cases[] = {
      {"joined, empty list", "10.9.0.4", true, false, true},
      {"joined, with peers", "10.9.0.4", true, true, false},
      {"signalling down", "10.9.0.4", false, false, false},
      {"no address", "", true, false, false},
  };
  for (const auto& c : cases) {
    SnapInput in = JoinedInput();
    in.assigned_ip = c.ip;
    in.sig_connected = c.sig;
    if (!c.peers) in.peers.clear();
    Snap s = BuildSnap(in);
    std::vector<std::string> want;
    if (c.note) want.emplace_back(kNoteJoinedNoPeers);
    EXPECT_EQ(s.notes, want) << c.name;
  }
  SnapInput in = JoinedInput();
  in.peers.clear();
  EXPECT_NE(EncodeSnap(BuildSnap(in)).find("\"notes\": [\n    \"已入网但名单空\"\n  ]\n}"),
            std::string::npos);
}

TEST(SnapTest, EmptySnapshotKeepsOnlyTheFixedKeys) {
  // With every optional field empty, only the three always-written keys remain.
  EXPECT_EQ(
      EncodeSnap(BuildSnap(SnapInput{})),
      "{\n  \"platform\": \"linux\",\n  \"connected\": false,\n  \"sig_connected\": false\n}");
}

// Only the first peer is kept, and each case sets its handshake time relative to the fixed now.
TEST(SnapTest, HandshakeAges) {
  SnapInput in = JoinedInput();
  in.peers.resize(1);
  struct {
    std::chrono::system_clock::time_point hs;
    int64_t want;
  } cases[] = {
      {in.now - 42s, 42},
      {in.now - 1500ms, 1},
      {in.now, 0},                                   // this very second: left out
      {in.now + 5s, 0},                              // a clock that went back
      {std::chrono::system_clock::time_point{}, 0},  // never
  };
  for (const auto& c : cases) {
    in.peers[0].last_handshake = c.hs;
    EXPECT_EQ(BuildSnap(in).peers[0].hs_age_s, c.want);
  }
}

TEST(SnapTest, FailedDumpCommandKeepsOutputAndError) {
  SnapInput in = JoinedInput();
  in.wg_dump_output = "Unable to access interface: No such device\n";
  in.wg_dump_error = "exit status 1";
  Snap s = BuildSnap(in);
  // The output's trailing newline is trimmed before the error is appended. With no dump lines, the
  // peer gets no endpoint.
  EXPECT_EQ(s.wg_dump, "Unable to access interface: No such device\nexit status 1");
  EXPECT_EQ(s.peers[0].wg_endpoint, "");

  in.wg_dump_output = "";
  in.wg_dump_error = "exec: \"wg\": executable file not found in $PATH";
  // An empty output leaves only the error text.
  EXPECT_EQ(BuildSnap(in).wg_dump, in.wg_dump_error);
}

TEST(SnapTest, InvalidUTF8IsReplacedNotFatal) {
  SnapInput in;
  // The byte 0xFF never occurs in UTF-8. Encoding must replace it with EF BF BD (U+FFFD) rather
  // than fall back to kMarshalFailed.
  in.wg_dump_error = "bad \xff byte";
  std::string out = EncodeSnap(BuildSnap(in));
  EXPECT_NE(out.find("bad \xef\xbf\xbd byte"), std::string::npos) << out;
  EXPECT_NE(out, kMarshalFailed);
}

}  // namespace
}  // namespace vorna::diagdump
