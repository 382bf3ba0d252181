/*
 * Exercises Table through its public operations: a snapshot followed by chained diffs, the refusal
 * of a diff whose base does not match, field-level patching both directly and through decoded
 * JSON, and the selection-level helpers. Keys renders each listed peer as "key=ip", so each
 * expected vector checks order and content together.
 */
#include "pkg/signal/table.h"

#include <gtest/gtest.h>

namespace vorna::signal {
namespace {

// Builds a peer with only the fields these tests compare; every other field keeps its default.
Peer P(std::string key, std::string ip = "", bool online = false, std::string level = "") {
  return Peer{.public_key = std::move(key),
              .assigned_ip = std::move(ip),
              .selection_level = std::move(level),
              .is_online = online};
}

std::vector<std::string> Keys(const Table& t) {
  std::vector<std::string> out;
  for (const auto& p : t.List()) out.push_back(p.public_key + "=" + p.assigned_ip);
  return out;
}

TEST(Table, SnapThenDiffKeepsOrderAndReplacesInPlace) {
  Table t = NewTable();
  // The empty-key peer is dropped, so three of the four peers are kept.
  t.ApplySnap(Snap{.seq = 7, .peers = {P("A", "1"), P("", "x"), P("B", "2"), P("C", "3")}});
  EXPECT_EQ(t.Seq, 7);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"A=1", "B=2", "C=3"}));

  ASSERT_TRUE(t.ApplyDiff(Diff{
      .seq = 8, .base = 7, .add = {P("D", "4"), P("B", "2b"), P("")}, .del = {"A", "nobody"}}));
  EXPECT_EQ(t.Seq, 8);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"B=2b", "C=3", "D=4"}));
  // Order holds no leftover entry for the deleted A.
  EXPECT_EQ(t.Order.size(), 3u);

  // Add and delete in one diff: deleted. An update may patch a peer added by the same diff;
  // an update of an unknown key is ignored.
  ASSERT_TRUE(t.ApplyDiff(Diff{.seq = 9,
                               .base = 8,
                               .add = {P("E", "5"), P("F", "6")},
                               .update = {{.public_key = "F", .assigned_ip = "6b"},
                                          {.public_key = "zz", .assigned_ip = "q"}},
                               .del = {"E"}}));
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"B=2b", "C=3", "D=4", "F=6b"}));

  // A delete of an unknown key alone still advances the sequence.
  ASSERT_TRUE(t.ApplyDiff(Diff{.seq = 12, .base = 9, .del = {"unknown"}}));
  // seq jumps from 9 to 12 here; only base has to match.
  EXPECT_EQ(t.Seq, 12);
  EXPECT_EQ(t.List().size(), 4u);

  // A snapshot listing a key twice keeps the later record, listed twice.
  t.ApplySnap(Snap{.seq = 1, .peers = {P("A", "1"), P("A", "2")}});
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"A=2", "A=2"}));
}

TEST(Table, BaseMismatchChangesNothing) {
  Table t = NewTable();
  auto r = t.ApplyDiff(Diff{.seq = 6, .base = 5, .add = {P("A")}});
  ASSERT_FALSE(r);
  // The error text carries both numbers, here the diff's base 5 and the table's seq 0.
  EXPECT_EQ(r.error().text(), "signal: diff.base=5 本地 seq=0");
  EXPECT_EQ(t.Seq, 0);
  EXPECT_TRUE(t.List().empty());
  // A new table takes a diff with base 0.
  EXPECT_TRUE(t.ApplyDiff(Diff{.seq = 1, .base = 0, .add = {P("A")}}));
  EXPECT_EQ(t.List().size(), 1u);
}

TEST(Table, PatchAppliesPresentFieldsOnly) {
  Peer base{.node_id = "n",
            .public_key = "K",
            .assigned_ip = "10.9.0.2",
            .allowed_ips = {"10.9.0.2/32"},
            .selection_level = "L",
            .weak = true,
            .via_pub = "V",
            .is_online = true};
  // The patch names a different public key, yet only present fields are applied, so nothing
  // changes, not even the key.
  Peer same = ApplyPatch(base, PeerPatch{.public_key = "other"});
  EXPECT_EQ(Encode(same), Encode(base));

  // Present zero values clear their fields, while the absent node_id and selection_level are kept.
  Peer cleared = ApplyPatch(base, PeerPatch{.public_key = "K",
                                            .allowed_ips = std::vector<std::string>{},
                                            .weak = false,
                                            .via_pub = "",
                                            .is_online = false});
  EXPECT_TRUE(cleared.allowed_ips.empty());
  EXPECT_FALSE(cleared.weak);
  EXPECT_EQ(cleared.via_pub, "");
  EXPECT_FALSE(cleared.is_online);
  EXPECT_EQ(cleared.public_key, "K");
  EXPECT_EQ(cleared.node_id, "n");
  EXPECT_EQ(cleared.selection_level, "L");

  // Through the decoder: "weak":false clears, an absent "weak" keeps.
  Table t = NewTable();
  t.ApplySnap(Snap{.seq = 1, .peers = {base}});
  auto d1 = Decode<Diff>(R"({"seq":2,"base":1,"update":[{"public_key":"K","assigned_ip":"x"}]})");
  ASSERT_TRUE(d1);
  ASSERT_TRUE(t.ApplyDiff(*d1));
  // The first update omits weak, so it stays true.
  EXPECT_TRUE(t.List()[0].weak);
  auto d2 = Decode<Diff>(R"({"seq":3,"base":2,"update":[{"public_key":"K","weak":false}]})");
  ASSERT_TRUE(d2);
  ASSERT_TRUE(t.ApplyDiff(*d2));
  // The second update sets weak to false and keeps the address set by the first.
  EXPECT_FALSE(t.List()[0].weak);
  EXPECT_EQ(t.List()[0].assigned_ip, "x");
}

TEST(Table, LostLevelAndOnlineLevels) {
  Table t = NewTable();
  t.ApplySnap(Snap{.seq = 1,
                   .peers = {P("A", "", true, "L1"), P("B", "", false, "L2"),
                             P("SELF", "", true, "L3"), P("C", "", true, "")}});
  EXPECT_TRUE(t.SetLostLevel("A", "LX"));
  EXPECT_FALSE(t.SetLostLevel("a", "LX"));  // keys are exact
  // A now has LX, B is offline, SELF is skipped once the given key is trimmed, and C's empty level
  // is still listed.
  EXPECT_EQ(OnlineLevels("  SELF \n", t.List()), (std::vector<std::string>{"LX", ""}));
}

}  // namespace
}  // namespace vorna::signal
