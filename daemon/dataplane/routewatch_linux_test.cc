#include "daemon/dataplane/routewatch_linux.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vorna::daemon {
namespace {

using namespace std::chrono_literals;

void Put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
  while (out.size() % 4 != 0) out.push_back(0);
}

// One netlink message: header, body, and optionally an RTA_OIF attribute.
std::vector<uint8_t> Msg(uint16_t type, int index, bool with_oif = true) {
  std::vector<uint8_t> body;
  if (type == RTM_NEWADDR || type == RTM_DELADDR) {
    ifaddrmsg a{};
    a.ifa_family = AF_INET;
    a.ifa_index = static_cast<uint32_t>(index);
    Put(body, &a, sizeof a);
  } else {
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_table = RT_TABLE_MAIN;
    Put(body, &r, sizeof r);
    rtattr gw{};  // an attribute before the one we look for
    gw.rta_type = RTA_GATEWAY;
    gw.rta_len = RTA_LENGTH(4);
    Put(body, &gw, sizeof gw);
    uint32_t addr = 0x0101a8c0;
    Put(body, &addr, 4);
    if (with_oif) {
      rtattr oif{};
      oif.rta_type = RTA_OIF;
      oif.rta_len = RTA_LENGTH(4);
      Put(body, &oif, sizeof oif);
      int32_t i = index;
      Put(body, &i, 4);
    }
  }
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  std::vector<uint8_t> out;
  Put(out, &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Names(int i) {
  switch (i) {
    case 2: return "eth0";
    case 3: return "wlan0";
    case 7: return "vorna0";
    default: return "";
  }
}

TEST(RouteWatchTest, ParsesTheMessagesThatCanMoveTheUplink) {
  std::vector<uint8_t> link(Msg(RTM_NEWADDR, 2));
  reinterpret_cast<nlmsghdr*>(link.data())->nlmsg_type = RTM_NEWLINK;
  std::vector<uint8_t> d = Cat({Msg(RTM_NEWROUTE, 2), Msg(RTM_DELADDR, 3), link,
                                Msg(RTM_DELROUTE, 0, false), Msg(RTM_NEWADDR, 7)});
  std::vector<NetChange> got = ParseNetChanges(d);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, RTM_NEWROUTE);
  EXPECT_EQ(got[0].ifindex, 2);
  EXPECT_EQ(got[1].type, RTM_DELADDR);
  EXPECT_EQ(got[1].ifindex, 3);
  EXPECT_EQ(got[2].type, RTM_DELROUTE);
  EXPECT_EQ(got[2].ifindex, 0);
  EXPECT_EQ(got[3].ifindex, 7);

  // Truncated or lying lengths end the parse without reading past the datagram.
  std::vector<uint8_t> cut = Msg(RTM_NEWROUTE, 2);
  for (size_t n = 0; n < cut.size(); ++n) {
    EXPECT_TRUE(ParseNetChanges(std::span(cut.data(), n)).empty()) << n;
  }
  std::vector<uint8_t> big = Msg(RTM_NEWADDR, 2);
  reinterpret_cast<nlmsghdr*>(big.data())->nlmsg_len = 4096;
  EXPECT_TRUE(ParseNetChanges(big).empty());
  std::vector<uint8_t> tiny = Msg(RTM_NEWADDR, 2);
  reinterpret_cast<nlmsghdr*>(tiny.data())->nlmsg_len = 3;
  EXPECT_TRUE(ParseNetChanges(tiny).empty());
  // An attribute whose length runs past the message is not read.
  std::vector<uint8_t> bad_attr = Msg(RTM_NEWROUTE, 2);
  reinterpret_cast<rtattr*>(bad_attr.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)))
      ->rta_len = 200;
  got = ParseNetChanges(bad_attr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ifindex, 0);
}

TEST(RouteWatchTest, WhatCountsAsAChange) {
  EXPECT_TRUE(CanMoveUplink({RTM_NEWADDR, 2}, Names));
  EXPECT_TRUE(CanMoveUplink({RTM_DELROUTE, 0}, Names));   // names no interface
  EXPECT_TRUE(CanMoveUplink({RTM_NEWROUTE, 9}, Names));   // gone already: look anyway
  EXPECT_FALSE(CanMoveUplink({RTM_NEWROUTE, 7}, Names));  // our own tunnel
  EXPECT_FALSE(CanMoveUplink({RTM_NEWADDR, 7}, Names));

  const Uplink eth{"eth0", "192.168.1.1", "192.168.1.20"};
  struct Case {
    const char* name;
    Uplink recorded, now;
    bool moved;
  } cases[] = {
      {"same", eth, eth, false},
      {"renumbered", eth, {"eth0", "192.168.1.1", "192.168.1.77"}, true},
      {"new gateway", eth, {"eth0", "192.168.1.254", "192.168.1.20"}, true},
      {"to wifi", eth, {"wlan0", "10.0.0.1", "10.0.0.5"}, true},
      {"no uplink now", eth, {}, false},
      {"first uplink", {}, eth, true},
  };
  for (const Case& c : cases) EXPECT_EQ(UplinkMoved(c.recorded, c.now), c.moved) << c.name;
}

TEST(RouteWatchTest, DebounceWaitsForQuietButNotForever) {
  using TP = Debounce::TimePoint;
  const TP t0{};
  Debounce d(1000ms, 4000ms);
  EXPECT_FALSE(d.Due());
  EXPECT_FALSE(d.Take(t0));
  d.Note(t0);
  d.Note(t0 + 600ms);
  EXPECT_EQ(*d.Due(), t0 + 1600ms);
  EXPECT_FALSE(d.Take(t0 + 1599ms));
  EXPECT_TRUE(d.Take(t0 + 1600ms));
  EXPECT_FALSE(d.Due());  // taken once
  EXPECT_FALSE(d.Take(t0 + 5000ms));

  // A link that keeps flapping is looked at after max_wait all the same.
  const TP t1 = t0 + 10s;
  for (int i = 0; i <= 10; ++i) d.Note(t1 + i * 500ms);
  EXPECT_EQ(*d.Due(), t1 + 4000ms);
  EXPECT_TRUE(d.Take(t1 + 5000ms));
}

// A watch over a socketpair: the test writes routing messages, the watch reads them.
struct Rig {
  std::mutex mu;
  std::condition_variable cv;
  Uplink recorded{"eth0", "10.201.0.1", "10.201.0.11"};
  Uplink host = recorded;
  int reads = 0;
  std::vector<std::pair<Uplink, Uplink>> changes;
  int tx = -1;
  std::unique_ptr<RouteWatch> watch;

  Rig() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    tx = sv[0];
    RouteWatchOptions o;
    o.read = [this] {
      std::lock_guard l(mu);
      ++reads;
      cv.notify_all();
      return host;
    };
    o.recorded = [this] {
      std::lock_guard l(mu);
      return recorded;
    };
    o.changed = [this](const Uplink& before, const Uplink& after) {
      std::lock_guard l(mu);
      changes.emplace_back(before, after);
      recorded = after;
      cv.notify_all();
    };
    o.ifname = Names;
    o.quiet = 20ms;
    o.max_wait = 200ms;
    auto w = RouteWatch::Start(std::move(o), sv[1]);
    EXPECT_TRUE(w.has_value());
    if (w) watch = std::move(*w);
  }
  ~Rig() {
    watch.reset();
    close(tx);
  }
  void Send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(send(tx, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  bool WaitReads(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return reads >= n; });
  }
};

TEST(RouteWatchTest, ReportsOneChangePerSettledBurst) {
  Rig rig;
  ASSERT_TRUE(rig.watch);
  {
    std::lock_guard l(rig.mu);
    rig.host = {"eth0", "10.201.0.1", "10.201.0.51"};
  }
  // Renumbering: the address goes, the routes go, the new address and routes come.
  for (auto d : {Msg(RTM_DELADDR, 2), Msg(RTM_DELROUTE, 2), Msg(RTM_NEWADDR, 2),
                 Cat({Msg(RTM_NEWROUTE, 2), Msg(RTM_NEWROUTE, 2)})}) {
    rig.Send(d);
  }
  ASSERT_TRUE(rig.WaitReads(1));
  {
    std::unique_lock l(rig.mu);
    ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return !rig.changes.empty(); }));
    EXPECT_EQ(rig.changes[0].first.source, "10.201.0.11");
    EXPECT_EQ(rig.changes[0].second.source, "10.201.0.51");
  }

  // Our own interface coming and going is never looked at (a slow machine can only hide a
  // fault here, never invent one).
  int reads_before = 0;
  {
    std::lock_guard l(rig.mu);
    reads_before = rig.reads;
  }
  for (int i = 0; i < 5; ++i) rig.Send(Cat({Msg(RTM_NEWADDR, 7), Msg(RTM_NEWROUTE, 7)}));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard l(rig.mu);
    EXPECT_EQ(rig.reads, reads_before);
  }
  // A change elsewhere that leaves the uplink as it is: looked at, not reported.
  rig.Send(Msg(RTM_NEWROUTE, 3));
  {
    std::unique_lock l(rig.mu);
    int before = rig.reads;
    ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.reads > before; }));
  }
  // The default route gone entirely: nothing to re-bind to, not reported either.
  {
    std::lock_guard l(rig.mu);
    rig.host = {};
  }
  rig.Send(Msg(RTM_DELROUTE, 2));
  {
    std::unique_lock l(rig.mu);
    int before = rig.reads;
    ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.reads > before; }));
  }
  // Back on Wi-Fi: reported.
  {
    std::lock_guard l(rig.mu);
    rig.host = {"wlan0", "10.0.0.1", "10.0.0.5"};
  }
  rig.Send(Msg(RTM_NEWROUTE, 3));
  std::unique_lock l(rig.mu);
  ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.changes.size() >= 2; }));
  EXPECT_EQ(rig.changes.size(), 2u);
  EXPECT_EQ(rig.changes[1].second.device, "wlan0");
}

TEST(RouteWatchTest, StopsPromptlyAndOnAClosedSocket) {
  Rig rig;
  ASSERT_TRUE(rig.watch);
  rig.watch->Stop();
  rig.watch->Stop();  // twice is harmless
  Rig other;
  ASSERT_TRUE(other.watch);
  close(other.tx);
  other.tx = -1;
  other.watch.reset();  // the task already ended on the closed socket, or ends now
}

}  // namespace
}  // namespace vorna::daemon
