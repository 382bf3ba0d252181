// The UDP relay client on loopback: datagrams per second it carries, the CPU its threads spend per
// datagram, and how many threads a client runs as relayed peers are registered.
//
// Two relay clients, each with a stand-in WireGuard socket, carry 1400-byte datagrams from one
// WireGuard to the other through the lab UDP relay server; a direct UDP path (one socket to
// another) runs for the same wall time with the same sender, so the relayed rate is also given as
// a share of it. The clients' CPU is read per thread from /proc (threads that appeared while they
// were dialled and their peers registered), so the sender, the receiver and the relay server are
// not counted; the relay server's CPU is shown apart. Nothing is asserted.
//
//   derpudp_bench [seconds per path, default 2]
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/net.h"
#include "pkg/derpudp/client.h"
#include "testbed/derpudp/relay_server.h"

namespace {

using namespace std::chrono_literals;
using vorna::net::UDPAddr;
using vorna::net::UDPSocket;

constexpr size_t kDatagram = 1400;
constexpr unsigned kBatch = 32;
const std::string kTokenHex = "00112233445566778899aabbccddeeff";

std::set<int> Tids() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return out;
}

std::set<int> Minus(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  for (int t : a) {
    if (!b.contains(t)) out.insert(t);
  }
  return out;
}

// Nanoseconds the threads have run on a CPU (threads that are gone count nothing).
uint64_t CpuNs(const std::set<int>& tids) {
  uint64_t sum = 0;
  for (int t : tids) {
    std::ifstream f(fmt::format("/proc/self/task/{}/schedstat", t));
    uint64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

sockaddr_in Sin(const UDPAddr& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.port);
  std::memcpy(&sin.sin_addr, a.ip.As4().data(), 4);
  return sin;
}

UDPAddr Loop(int port) {
  return UDPAddr{vorna::net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)};
}

struct Figures {
  double sent = 0;       // datagrams/s offered
  double delivered = 0;  // datagrams/s received
  uint64_t count = 0;    // datagrams received
};

// Sends from `tx` to `to` in batches for `d` and counts what `rx` receives.
Figures Run(UDPSocket& tx, const UDPAddr& to, UDPSocket& rx, std::chrono::milliseconds d) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd pfd{.fd = rx.fd(), .events = POLLIN, .revents = 0};
    while (!done.load()) {
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int n = ::recvmmsg(rx.fd(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) got += static_cast<uint64_t>(n);
    }
  });
  const std::vector<uint8_t> payload(kDatagram, 0x5a);
  sockaddr_in sin = Sin(to);
  iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
  std::array<mmsghdr, kBatch> msgs{};
  for (auto& m : msgs) {
    m.msg_hdr.msg_name = &sin;
    m.msg_hdr.msg_namelen = sizeof sin;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - start < d) {
    const int n = ::sendmmsg(tx.fd(), msgs.data(), kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
    // A little pacing keeps the sender from measuring only its own drops.
    std::this_thread::sleep_for(50us);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(200ms);  // let in-flight datagrams land
  done = true;
  reader.join();
  return Figures{static_cast<double>(sent) / secs, static_cast<double>(got.load()) / secs,
                 got.load()};
}

vorna::derpudp::Env LoopbackEnv() {
  return vorna::derpudp::Env{
      .open_uplink = [](const UDPAddr&) { return UDPSocket::Listen("127.0.0.1:0"); },
      .route_src = [](const UDPAddr&) { return std::optional(vorna::net::IP::V4(127, 0, 0, 1)); }};
}

// Distinct in its first 32 characters, the key id.
std::string PeerKey(int i) { return fmt::format("{:x<43}=", fmt::format("peer{:04d}", i)); }

}  // namespace

int main(int argc, char** argv) {
  const auto per = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
  const auto before_relay = Tids();
  vorna::testbed::RelayServerOptions o;
  o.control_listen = "";
  o.tokens = {kTokenHex};
  auto relay = vorna::testbed::RelayServer::Start(o);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().text().c_str());
    return 1;
  }
  const auto relay_tids = Minus(Tids(), before_relay);
  const std::string addr = fmt::format("127.0.0.1:{}", (*relay)->port());
  const auto token = *vorna::derpudp::ParseTokenHex(kTokenHex);
  const std::string keyA = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa1111111111A=";
  const std::string keyB = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbb2222222222B=";
  auto wgA = *UDPSocket::Listen("127.0.0.1:0");
  auto wgB = *UDPSocket::Listen("127.0.0.1:0");
  (void)wgB.SetReadBuffer(4 << 20);
  (void)wgA.SetWriteBuffer(4 << 20);

  const auto before_clients = Tids();
  auto a = vorna::derpudp::Client::Dial(addr, keyA, token, LoopbackEnv());
  auto b = vorna::derpudp::Client::Dial(addr, keyB, token, LoopbackEnv());
  if (!a || !b) {
    std::fprintf(stderr, "relay clients did not dial\n");
    return 1;
  }
  const int proxyAB = *(*a)->RegisterPeer(keyB, wgA.LocalAddr().port);
  (void)(*b)->RegisterPeer(keyA, wgB.LocalAddr().port);
  const auto client_tids = Minus(Tids(), before_clients);
  for (int i = 0; i < 500; ++i) {
    if ((*relay)->Members().size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }

  auto dtx = *UDPSocket::Listen("127.0.0.1:0");
  auto drx = *UDPSocket::Listen("127.0.0.1:0");
  (void)drx.SetReadBuffer(4 << 20);
  (void)dtx.SetWriteBuffer(4 << 20);
  const Figures direct = Run(dtx, Loop(drx.LocalAddr().port), drx, per);

  const uint64_t client0 = CpuNs(client_tids), relay0 = CpuNs(relay_tids);
  const Figures relayed = Run(wgA, Loop(proxyAB), wgB, per);
  const uint64_t client_ns = CpuNs(client_tids) - client0;
  const uint64_t relay_ns = CpuNs(relay_tids) - relay0;
  (*a)->Close();
  (*b)->Close();

  // Threads of one client as relayed peers are registered.
  const auto before_c = Tids();
  auto c = vorna::derpudp::Client::Dial(addr, "CCCCccccCCCCccccCCCCccccCCCCcccc3333333333C=", token,
                                        LoopbackEnv());
  std::vector<std::pair<int, size_t>> threads;
  int registered = 0;
  for (int want : {0, 10, 200}) {
    for (; registered < want; ++registered) (void)(*c)->RegisterPeer(PeerKey(registered), 51820);
    threads.emplace_back(want, Minus(Tids(), before_c).size());
  }
  (*c)->Close();
  (*relay)->Stop();

  const auto per_dgram = [](uint64_t ns, uint64_t n) {
    return n > 0 ? static_cast<double>(ns) / static_cast<double>(n) : 0.0;
  };
  std::printf("direct UDP       %10.0f datagrams/s\n", direct.delivered);
  std::printf("UDP relay        %10.0f datagrams/s (offered %.0f/s), %.1f Mbit/s\n",
              relayed.delivered, relayed.sent, relayed.delivered * kDatagram * 8 / 1e6);
  std::printf("relay/direct     %10.3f\n",
              direct.delivered > 0 ? relayed.delivered / direct.delivered : 0.0);
  std::printf("client CPU       %10.0f ns per datagram (both clients)\n",
              per_dgram(client_ns, relayed.count));
  std::printf("relay server CPU %10.0f ns per datagram\n", per_dgram(relay_ns, relayed.count));
  std::printf("threads of a client:");
  for (auto [peers, n] : threads) std::printf(" %d peers -> %zu", peers, n);
  std::printf("\n");
  return 0;
}
