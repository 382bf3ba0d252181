#include "pkg/base/udp_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/base/own_netns.h"

namespace vorna::net {
namespace {

// One datagram and the index of the receiver it is sent to; equality compares both members.
struct Sent {
  int to;  // index of the receiving socket
  std::vector<uint8_t> bytes;
  bool operator==(const Sent&) const = default;
};

class Receivers {
 public:
  explicit Receivers(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      // An 8 MiB receive buffer lets a whole case queue up before draining. SO_RCVBUFFORCE needs
      // privilege, so its failure is ignored and the default size stays.
      const int big = 8 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back(fd);
      addrs_.push_back(a);
    }
  }
  ~Receivers() {
    for (int fd : fds_) ::close(fd);
  }
  sockaddr_in* addr(int i) { return &addrs_[i]; }
  // What each socket received, in order, as (socket, bytes).
  std::vector<std::vector<uint8_t>> Drain(int i) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      const ssize_t r = ::recv(fds_[i], buf.data(), buf.size(), 0);
      // The socket is nonblocking, so the loop ends on EAGAIN once the queue is empty, or on any
      // other error.
      if (r < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + r);
    }
    return out;
  }

 private:
  std::vector<int> fds_;
  std::vector<sockaddr_in> addrs_;
};

// Sends the datagrams (two iovecs each: a 3-byte head and the rest, as the relays gather them)
// the way callers do: looping on short counts. Returns whether every call succeeded.
bool SendAll(int fd, Receivers& rx, const std::vector<Sent>& dgrams, UDPBatchState& st) {
  const size_t n = dgrams.size();
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iov(2 * n);
  std::vector<sockaddr_in> to(n);
  for (size_t i = 0; i < n; ++i) {
    to[i] = *rx.addr(dgrams[i].to);
    // Nonzero padding means runs to one receiver are recognised only if the address comparison
    // ignores sin_zero.
    std::memset(to[i].sin_zero, 0x5a, sizeof to[i].sin_zero);  // padding nobody cleared
    const auto& b = dgrams[i].bytes;
    // A datagram of under 3 bytes goes entirely into the head, leaving a zero-length second iovec.
    const size_t head = std::min<size_t>(3, b.size());
    iov[2 * i] = {const_cast<uint8_t*>(b.data()), head};
    iov[2 * i + 1] = {const_cast<uint8_t*>(b.data()) + head, b.size() - head};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &to[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_hdr.msg_iov = &iov[2 * i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  for (size_t off = 0; off < n;) {
    const int r = SendUDPBatch(fd, msgs.data() + off, static_cast<unsigned>(n - off), 0, st);
    // A count of zero would never advance and -1 is a failure, so both end the send as
    // unsuccessful.
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

std::vector<Sent> Datagrams(const std::vector<std::pair<int, size_t>>& spec) {
  std::vector<Sent> out;
  uint8_t seq = 0;
  for (auto [to, len] : spec) {
    Sent s{to, std::vector<uint8_t>(len)};
    // Bytes start from each datagram's own sequence number, so datagrams of equal length differ
    // and any reorder or mix-up shows in the comparison.
    for (size_t i = 0; i < len; ++i) s.bytes[i] = static_cast<uint8_t>(seq + i * 7);
    ++seq;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::pair<int, size_t>> Repeat(int to, size_t len, int times) {
  return std::vector<std::pair<int, size_t>>(times, {to, len});
}

std::vector<std::pair<int, size_t>> Concat(
    std::initializer_list<std::vector<std::pair<int, size_t>>> parts) {
  std::vector<std::pair<int, size_t>> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Whatever the batch looks like, each receiver gets exactly its datagrams, whole and in order,
// and runs of one size for one address went out segmented.
TEST(UDPBatch, EveryDatagramArrivesAsSent) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, size_t>> spec;
    bool segments;  // a segmented send is expected
    size_t refused = SIZE_MAX;
    bool segmenting = true;
  };
  // "sizes that only grow" expects no segmented send, because a longer datagram cannot follow a
  // shorter one in a run. "a shorter one after a longer" segments 200 then 100, since only the
  // last segment may be shorter. 150 datagrams exceed 64 segments per send and 60 × 1400 bytes
  // exceed 65000 bytes, so both split into several runs. Empty datagrams never join a run.
  const std::vector<Case> cases = {
      {"one run", Repeat(0, 1000, 10), true},
      {"a shorter datagram ends a run",
       Concat({Repeat(0, 1000, 5), {{0, 300}}, Repeat(0, 1000, 4)}), true},
      {"a longer one too", Concat({Repeat(0, 300, 3), Repeat(0, 1000, 3)}), true},
      {"sizes that only grow", {{0, 100}, {0, 200}, {0, 300}, {0, 400}, {0, 500}}, false},
      {"a shorter one after a longer", {{0, 200}, {0, 100}}, true},
      {"two addresses taking turns", {{0, 500}, {1, 500}, {0, 500}, {1, 500}}, false},
      {"two addresses in runs", Concat({Repeat(0, 500, 6), Repeat(1, 500, 6)}), true},
      {"more than a send's segments", Repeat(0, 200, 150), true},
      {"more than a datagram's bytes", Repeat(0, 1400, 60), true},
      {"empty datagrams", Concat({Repeat(0, 0, 3), Repeat(0, 10, 3)}), true},
      {"segmenting off", Repeat(0, 1000, 10), false, SIZE_MAX, false},
      {"a refused size goes singly", Repeat(0, 1000, 10), false, 1000},
      {"below the refused size still segments", Repeat(0, 999, 10), true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receivers rx(2);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    UDPBatchState st;
    // The preset state stands for a socket where segmenting was already turned off or refused at a
    // size. A refused size of 1000 blocks runs of 1000 bytes but not runs of 999.
    st.refusedSize = c.refused;
    st.segmenting = c.segmenting;
    const auto dgrams = Datagrams(c.spec);
    ASSERT_TRUE(SendAll(fd, rx, dgrams, st));
    ::close(fd);
    for (int r = 0; r < 2; ++r) {
      std::vector<std::vector<uint8_t>> want;
      for (const auto& d : dgrams) {
        if (d.to == r) want.push_back(d.bytes);
      }
      EXPECT_EQ(rx.Drain(r), want) << "receiver " << r;
    }
    // Only whether any segmented send happened is checked, not how many.
    EXPECT_EQ(st.segmentedSends > 0, c.segments);
  }
}

// A route whose MTU cannot carry a segment refuses the segmented send; the datagrams still go
// (fragmented, as any datagram of that size would be) and smaller runs keep being segmented.
TEST(UDPBatch, ASegmentTheRouteRefusesGoesSingly) {
  // On a loopback MTU of 1200, a 1400-byte segment is refused. That records 1400 as the refused
  // size and sends those datagrams through sendmmsg, while 1000-byte runs still fit and are
  // segmented.
  const std::string skipped = RunInOwnNetns({{"ip", "link", "set", "lo", "mtu", "1200"}}, [&] {
    Receivers rx(1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    UDPBatchState st;
    const auto big = Datagrams(Repeat(0, 1400, 8));
    ASSERT_TRUE(SendAll(fd, rx, big, st));
    EXPECT_EQ(st.refusedSize, 1400u);
    EXPECT_EQ(st.segmentedSends, 0u);
    const auto small = Datagrams(Repeat(0, 1000, 8));
    ASSERT_TRUE(SendAll(fd, rx, small, st));
    EXPECT_GT(st.segmentedSends, 0u);
    ::close(fd);
    std::vector<std::vector<uint8_t>> want;
    for (const auto* set : {&big, &small}) {
      for (const auto& d : *set) want.push_back(d.bytes);
    }
    EXPECT_EQ(rx.Drain(0), want);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vorna::net
