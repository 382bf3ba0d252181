/*
 * Pins the wire format of the signalling messages and the helpers built on it. Encode is checked
 * against exact JSON text, so any change to key order, key names or which empty fields are left
 * out shows up here. Decode is checked for round trips, for keeping an absent optional apart from
 * a present zero, and for refusing wrongly typed, oversized or deeply nested input while skipping
 * unknown keys. The Facts tests pin the Up fingerprint, the trimming and defaulting done by
 * BuildFacts, and which capability items CapsReport chooses to send.
 */
#include "pkg/signal/messages.h"

#include <gtest/gtest.h>

#include "pkg/base/strings.h"

namespace vorna::signal {
namespace {

TEST(Messages, KnownGoodEncodings) {
  // Omitted-when-empty keys disappear; the others are written even when empty.
  Up resync;
  resync.version = Version;
  resync.event = "up";
  resync.kind = "resync";
  // Up leaves its empty fields out entirely, so a resync carries only version, event and kind.
  EXPECT_EQ(Encode(resync), R"({"version":1,"event":"up","kind":"resync"})");

  LostMsg lost{.version = 1, .event = "lost", .kind = "l0", .peer = "P"};
  EXPECT_EQ(Encode(lost), R"({"version":1,"event":"lost","kind":"l0","peer":"P"})");

  Peer p{.public_key = "K"};
  // Peer writes these keys even at their zero values (empty strings, an empty list, false), while
  // keys such as weak and via_pub do not appear at all when unset.
  EXPECT_EQ(Encode(p), R"({"node_id":"","public_key":"K","assigned_ip":"","allowed_ips":[],)"
                       R"("selected_endpoint":"","selection_level":"","use_derp_fallback":false,)"
                       R"("use_turn_relay":false,"is_online":false})");

  DerpNode n{.region_id = "r", .hostname = "h", .port = 443};
  // A DerpNode inside the list is written with its own zero fields as well, such as use_tls false
  // and priority 0.
  EXPECT_EQ(Encode(DerpMsg{.version = 1, .event = "derp", .derp_nodes = {n}}),
            R"({"version":1,"event":"derp","fingerprint":"","derp_nodes":[{"region_id":"r",)"
            R"("hostname":"h","port":443,"use_tls":false,"priority":0}]})");

  CapMsg cap{.version = 1,
             .event = "cap",
             .cpu_pct = 3,
             .mem_pct = 40,
             .fwd = 1,
             .caps = {{.id = "tun", .have = 1, .sticky = 1}, {.id = "echo"}}};
  // The second item sets only id, yet have is still written as 0 while sticky, also 0, is left
  // out.
  EXPECT_EQ(Encode(cap), R"({"version":1,"event":"cap","cpu_pct":3,"mem_pct":40,"fwd":1,"caps":[)"
                         R"({"id":"tun","have":1,"sticky":1},{"id":"echo","have":0}]})");

  Diff d{.version = 1, .event = "diff", .seq = 2, .base = 1, .del = {"A"}};
  // The del member is written under the key "delete", and the empty add and update lists are left
  // out.
  EXPECT_EQ(Encode(d), R"({"version":1,"event":"diff","seq":2,"base":1,"delete":["A"]})");

  Grant g{.version = 1, .event = "grant", .assigned_ip = "10.9.0.2/24"};
  // The nested center_server and qos_policy objects are written with all their zero fields even
  // though nothing in them was set.
  EXPECT_EQ(Encode(g), R"({"version":1,"event":"grant","assigned_ip":"10.9.0.2/24","mtu":0,)"
                       R"("persistent_keepalive":0,"center_server":{"public_key":"","endpoint":"",)"
                       R"("allowed_ips":[]},"qos_policy":{"max_bandwidth_mbps":0,"max_rx_kbps":0,)"
                       R"("max_tx_kbps":0}})");
}

TEST(Messages, RoundTripKeepsEveryField) {
  Grant g{.version = 1,
          .event = "grant",
          .server_unix = 1700000000,
          .assigned_ip = "10.9.0.2/24",
          .subnet_cidr = "10.9.0.0/24",
          .mtu = 1380,
          .persistent_keepalive = 25,
          .center_server = {"C", "1.2.3.4:51820", {"10.9.0.1/32"}},
          .derp_nodes = {{"r1", "relay", 8443, true, 2, "udp"}},
          .stun_servers = {{"stun", 3478}},
          .turn_servers = {{"t", 3478, "realm", "u", "p", 600, 1}},
          .derp_udp_token = "abcd",
          .qos_policy = {100, 2, 3}};
  // The round trip is compared by re-encoding both sides, so every field that Encode writes must
  // survive Decode unchanged.
  auto back = Decode<Grant>(Encode(g));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Encode(*back), Encode(g));
  EXPECT_TRUE(back->Ready());
  // Ready is false for a grant that has only an address; the fully filled grant above passes.
  EXPECT_FALSE(Grant{.assigned_ip = "x"}.Ready());

  Up u{.version = 1,
       .event = "up",
       .kind = "facts",
       .lan_cidrs = {"a", "b"},
       .stun_mapped_peers = {{"_", "1.2.3.4:5"}}};
  auto ub = Decode<Up>(Encode(u));
  ASSERT_TRUE(ub);
  EXPECT_EQ(ub->stun_mapped_peers.at("_"), "1.2.3.4:5");
  EXPECT_EQ(ub->lan_cidrs, u.lan_cidrs);
}

TEST(Messages, PatchKeepsAbsentApartFromZero) {
  // Every key here carries a zero-like value, and the optional members must record that the key
  // was present, not just what its value was.
  auto with = Decode<PeerPatch>(
      R"({"public_key":"K","weak":false,"allowed_ips":[],"via_pub":"","node_id":null})");
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->weak.has_value());
  EXPECT_FALSE(*with->weak);
  ASSERT_TRUE(with->allowed_ips.has_value());
  EXPECT_TRUE(with->allowed_ips->empty());
  EXPECT_EQ(with->via_pub, std::optional<std::string>(""));
  EXPECT_FALSE(with->node_id.has_value());  // null counts as absent
  EXPECT_FALSE(with->is_online.has_value());
  // A present zero value is written back; an absent one is not.
  EXPECT_EQ(Encode(*with), R"({"public_key":"K","allowed_ips":[],"weak":false,"via_pub":""})");
}

TEST(Messages, DecodingIsLenientOnKeysStrictOnTypes) {
  // Unknown keys such as "extra" are skipped however deeply they nest, and a missing version
  // decodes as 0.
  auto h = Decode<Hello>(R"({"event":"hello","keepalive_s":10,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->keepalive_s, 10);
  EXPECT_EQ(h->version, 0);

  struct Bad {
    const char* text;
  };
  // Each text must be refused: not JSON at all, a JSON value that is not an object, a number sent
  // as a string, a fraction or a value too large for the field, a wrong type for event, or text
  // after the object.
  for (const Bad& b : std::initializer_list<Bad>{
           {""},
           {"nope"},
           {"[1,2]"},
           {"\"hello\""},
           {"null"},
           {R"({"event":"hello","keepalive_s":"10"})"},
           {R"({"event":"hello","keepalive_s":1.5})"},
           {R"({"event":"hello","keepalive_s":18446744073709551615})"},
           {R"({"event":1})"},
           {R"({"event":"hello"} trailing)"},
       }) {
    EXPECT_FALSE(Decode<Hello>(b.text)) << b.text;
  }
  // Nested records and list elements are checked too.
  EXPECT_FALSE(Decode<Snap>(R"({"seq":1,"peers":[{"public_key":5}]})"));
  EXPECT_FALSE(Decode<Snap>(R"({"seq":1,"peers":{}})"));
  EXPECT_FALSE(Decode<Up>(R"({"stun_mapped_peers":{"_":1}})"));
  // CapItem fields are int: a value beyond that range is refused, not truncated.
  EXPECT_FALSE(Decode<CapMsg>(R"({"caps":[{"id":"x","have":4294967297}]})"));
  // Deep nesting is refused before building anything.
  std::string deep = R"({"event":"x","y":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // Depth 100 is refused and depth 10 is accepted, so the nesting limit lies somewhere between the
  // two.
  EXPECT_FALSE(Decode<Envelope>(deep));
  std::string shallow = R"({"event":"x","y":)" + std::string(10, '[') + std::string(10, ']') + "}";
  EXPECT_TRUE(Decode<Envelope>(shallow));
}

// A reason in another encoding (GBK "封禁") must not make the kick vanish.
TEST(Messages, TextThatIsNotUTF8IsRepairedNotDropped) {
  // The why value is four bytes that are not valid UTF-8; both the envelope and the full Kick must
  // still decode.
  const std::string text = "{\"version\":1,\"event\":\"kick\",\"why\":\"\xb7\xe2\xbd\xfb\"}";
  auto env = Decode<Envelope>(text);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->event, "kick");
  auto k = Decode<Kick>(text);
  ASSERT_TRUE(k) << k.error().text();
  // Each invalid byte is replaced by one replacement character, so the four bytes come back as
  // four.
  EXPECT_EQ(k->why, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(str::ToValidUTF8("ok 中文 \xff"), "ok 中文 \xEF\xBF\xBD");
  EXPECT_TRUE(str::ValidUTF8("ok 中文"));
  // A multibyte sequence cut short is not valid.
  EXPECT_FALSE(str::ValidUTF8("\xe4\xb8"));
}

TEST(Facts, FingerprintIsOrderFreeAndDefaultsNat) {
  // Fixed outputs pin the hash itself, so fingerprints stay the same from one build to the next.
  EXPECT_EQ(fnv32hex(""), "811c9dc5");
  EXPECT_EQ(fnv32hex("a"), "e40c292c");
  EXPECT_EQ(UpFingerprint("full", "192.168.1.2", {"10.0.0.0/8", "192.168.1.0/24"}, "", ""),
            UpFingerprint("full", "192.168.1.2", {"192.168.1.0/24", "10.0.0.0/8"}, "", ""));
  // The five inputs are joined with "|" and the CIDR list with ","; the check above shows the list
  // is brought into one order first, so its input order does not matter.
  EXPECT_EQ(UpFingerprint("a", "b", {"c", "d"}, "e", "f"), fnv32hex("a|b|c,d|e|f"));
  // With every input empty, the hashed text is just the four separators.
  EXPECT_EQ(UpFingerprint("", "", {}, "", ""), fnv32hex("||||"));

  UpCoord c{.SN = " SN1 ",
            .PublicKey = " PK ",
            .NATType = "  ",
            .LocalIP = "192.168.1.2",
            .LanCIDRs = {"192.168.1.0/24"},
            .StunMapped = "1.2.3.4:5"};
  // BuildFacts trims SN and PublicKey and turns a blank NAT type into "unknown"; the fingerprint
  // is taken over the defaulted value, not the raw one.
  Up u = BuildFacts(c);
  EXPECT_EQ(u.kind, "facts");
  EXPECT_EQ(u.sn, "SN1");
  EXPECT_EQ(u.public_key, "PK");
  EXPECT_EQ(u.nat_type, "unknown");
  EXPECT_EQ(u.fingerprint,
            UpFingerprint("unknown", "192.168.1.2", {"192.168.1.0/24"}, "1.2.3.4:5", ""));
}

TEST(Facts, CapsReportSendsChangesAndAbsentNonSticky) {
  std::map<std::string, CapItem> prev{
      {"tun", {"tun", 1, 0}}, {"echo", {"echo", 0, 0}}, {"overlay", {"overlay", 1, 0}}};
  std::vector<CapItem> cur{{"tun", 1, 1}, {"echo", 0, 0}, {"derp", 0, 0}, {"overlay", 1, 0}};
  // derp is new, and echo is reported although unchanged because it has have 0 and is not sticky;
  // tun, whose only change is sticky going from 0 to 1, and overlay, unchanged with have 1, are
  // left out. The result comes back as derp then echo, not in input order.
  auto got = CapsReport(prev, cur);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "derp");
  EXPECT_EQ(got[1].id, "echo");

  // Absent tun/turn and sticky items are not re-reported; changed ones keep their sticky flag.
  std::map<std::string, CapItem> prev2{{"tun", {"tun", 0, 0}},
                                       {"turn", {"turn", 0, 0}},
                                       {"fwd", {"fwd", 0, 1}},
                                       {"echo", {"echo", 0, 0}}};
  std::vector<CapItem> cur2{{"tun", 0, 0}, {"turn", 0, 0}, {"fwd", 0, 1}, {"echo", 1, 1}};
  auto got2 = CapsReport(prev2, cur2);
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0].id, "echo");
  EXPECT_EQ(got2[0].sticky, 1);
  // An unchanged item with have 1 gives an empty report.
  EXPECT_TRUE(CapsReport({{"x", {"x", 1, 0}}}, {{"x", 1, 0}}).empty());
}

}  // namespace
}  // namespace vorna::signal
