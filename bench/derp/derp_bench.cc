// TCP relay client on loopback: throughput as a share of a direct UDP path measured in the same
// run, the relay clients' CPU per datagram, frames per relay write, and threads per relayed peer.
//
// Two relay clients, each with a stand-in WireGuard socket, exchange 1400-byte datagrams through
// the lab relay server, which runs in a child process so that its CPU is not counted; the direct
// path sends the same datagrams from one UDP socket to another. Each path runs for the same wall
// time with the same sender (bursts of sendmmsg with a short pause); the figures are delivered
// datagrams per second and their ratio. The relay clients' CPU is the process's CPU less the
// sender's and the receiver's own threads. Last, with the two clients connected and quiet, the
// wake-ups (context switches) of every thread but the bench's own. Nothing is asserted.
//
//   derp_bench [seconds per path, default 2] [idle seconds, default 10]
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/net.h"
#include "pkg/derp/client.h"
#include "pkg/metrics/metrics.h"
#include "testbed/derp/derp_server.h"

namespace {

using namespace std::chrono_literals;
using vorna::net::UDPAddr;
using vorna::net::UDPSocket;

constexpr size_t kDatagram = 1400;
constexpr int kBurst = 32;

UDPAddr Loop(int port) {
  return UDPAddr{vorna::net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)};
}

double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Context switches of every thread of the process but `skip`.
uint64_t Wakeups(pid_t skip) {
  uint64_t sum = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == std::to_string(skip)) continue;
    std::ifstream f(e.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        sum += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return sum;
}

struct PathResult {
  double datagramsPerSec = 0;
  double sent = 0;
  double delivered = 0;
  double otherCPU = 0;  // CPU of everything in the process but the sender and the receiver
};

// Sends to `to` from `tx` for `d` and counts what `rx` receives.
PathResult Run(UDPSocket& tx, const UDPAddr& to, UDPSocket& rx, std::chrono::milliseconds d) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> got{0};
  std::atomic<double> rxCPU{0};
  const double cpu0 = CPUSeconds(RUSAGE_SELF);
  const double main0 = CPUSeconds(RUSAGE_THREAD);
  std::thread reader([&] {
    const double t0 = CPUSeconds(RUSAGE_THREAD);
    std::vector<uint8_t> buf(4096);
    while (!done.load()) {
      auto p = rx.ReadFrom(buf, std::chrono::steady_clock::now() + 50ms);
      if (p) ++got;
    }
    rxCPU = CPUSeconds(RUSAGE_THREAD) - t0;
  });
  const std::vector<uint8_t> payload(kDatagram, 0x5a);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<iovec, kBurst> iov;
  std::array<mmsghdr, kBurst> msgs{};
  for (int i = 0; i < kBurst; ++i) {
    iov[i] = {const_cast<uint8_t*>(payload.data()), payload.size()};
    msgs[i].msg_hdr.msg_name = &sa;
    msgs[i].msg_hdr.msg_namelen = sizeof sa;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - start < d) {
    const int n = ::sendmmsg(tx.fd(), msgs.data(), kBurst, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
    // A little pacing keeps the sender from measuring only its own drops.
    std::this_thread::sleep_for(50us);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mainCPU = CPUSeconds(RUSAGE_THREAD) - main0;
  std::this_thread::sleep_for(200ms);  // let in-flight datagrams land
  done = true;
  reader.join();
  PathResult r;
  r.sent = static_cast<double>(sent);
  r.delivered = static_cast<double>(got.load());
  r.datagramsPerSec = r.delivered / secs;
  r.otherCPU = CPUSeconds(RUSAGE_SELF) - cpu0 - mainCPU - rxCPU.load();
  return r;
}

// The lab relay in a child process: returns its port, or 0. It ends when `*hold` is closed.
uint16_t StartRelayChild(pid_t* pid, int* hold) {
  int portPipe[2], holdPipe[2];
  if (pipe(portPipe) != 0 || pipe(holdPipe) != 0) return 0;
  *pid = fork();
  if (*pid < 0) return 0;
  if (*pid == 0) {
    close(portPipe[0]);
    close(holdPipe[1]);
    auto relay = vorna::testbed::DerpServer::Start({});
    const uint16_t port = relay ? (*relay)->port() : 0;
    (void)!write(portPipe[1], &port, sizeof port);
    char c;
    while (read(holdPipe[0], &c, 1) > 0) {
    }
    if (relay) (*relay)->Stop();
    _exit(0);
  }
  close(portPipe[1]);
  close(holdPipe[0]);
  *hold = holdPipe[1];
  uint16_t port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
  close(portPipe[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const auto per = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
  const auto idle = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  pid_t child = -1;
  int hold = -1;
  const uint16_t relayPort = StartRelayChild(&child, &hold);
  if (relayPort == 0) {
    std::fprintf(stderr, "lab relay did not start\n");
    return 1;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", relayPort);
  const std::string keyA = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa1111111111A=";
  const std::string keyB = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbb2222222222B=";
  auto wgA = *UDPSocket::Listen("127.0.0.1:0");
  auto wgB = *UDPSocket::Listen("127.0.0.1:0");
  (void)wgB.SetReadBuffer(4 << 20);
  const int threads0 = Threads();
  auto a = std::make_unique<vorna::derp::DERPClient>(addr, false, keyA);
  auto b = std::make_unique<vorna::derp::DERPClient>(addr, false, keyB);
  if (!a->Start() || !b->Start()) {
    std::fprintf(stderr, "relay clients did not connect\n");
    return 1;
  }
  const int proxyAB = *a->RegisterPeer(keyB, "", wgA.LocalAddr().port);
  (void)b->RegisterPeer(keyA, "", wgB.LocalAddr().port);
  // Both are identified once a datagram makes it across.
  bool through = false;
  std::array<uint8_t, 64> probe{};
  for (int i = 0; i < 100 && !through; ++i) {
    (void)wgA.WriteTo(std::span(probe).first(8), Loop(proxyAB));
    through = wgB.ReadFrom(probe, std::chrono::steady_clock::now() + 50ms).has_value();
  }
  if (!through) {
    std::fprintf(stderr, "no datagram made it through the relay\n");
    return 1;
  }

  auto dtx = *UDPSocket::Listen("127.0.0.1:0");
  auto drx = *UDPSocket::Listen("127.0.0.1:0");
  (void)drx.SetReadBuffer(4 << 20);
  const PathResult direct = Run(dtx, Loop(drx.LocalAddr().port), drx, per);
  vorna::metrics::ResetForTest();
  const PathResult relayed = Run(wgA, Loop(proxyAB), wgB, per);
  const uint64_t writes = vorna::metrics::Value(vorna::metrics::Counter::kRelayWrites);
  const uint64_t frames = vorna::metrics::Value(vorna::metrics::Counter::kRelayFrames);
  const int threadsTwoClients = Threads() - threads0;

  // Threads of one more client as it gains relayed peers.
  const int threads1 = Threads();
  vorna::derp::DERPClient c(addr, false, "CCCCccccCCCCccccCCCCccccCCCCcccc3333333333C=");
  (void)c.Start();
  int at10 = 0, at200 = 0;
  for (int i = 0; i < 200; ++i) {
    (void)c.RegisterPeer(fmt::format("peer{:04}-padding-padding-padding-xxxxxxx=", i), "",
                         wgA.LocalAddr().port);
    if (i + 1 == 10) at10 = Threads() - threads1;
  }
  at200 = Threads() - threads1;
  c.Stop();

  // Quiet: the two clients stay connected with one peer each and nothing to carry.
  std::this_thread::sleep_for(2s);  // the last datagrams' acknowledgements settle
  const uint64_t w0 = Wakeups(gettid());
  std::this_thread::sleep_for(idle);
  const uint64_t w1 = Wakeups(gettid());

  a->Stop();
  b->Stop();
  close(hold);
  waitpid(child, nullptr, 0);

  std::printf("direct UDP     %10.0f datagrams/s %8.1f Mbit/s (%.0f%% of sent)\n",
              direct.datagramsPerSec, direct.datagramsPerSec * kDatagram * 8 / 1e6,
              direct.sent > 0 ? 100 * direct.delivered / direct.sent : 0.0);
  std::printf("TCP relay      %10.0f datagrams/s %8.1f Mbit/s (%.0f%% of sent)\n",
              relayed.datagramsPerSec, relayed.datagramsPerSec * kDatagram * 8 / 1e6,
              relayed.sent > 0 ? 100 * relayed.delivered / relayed.sent : 0.0);
  std::printf("relay/direct   %10.3f\n",
              direct.datagramsPerSec > 0 ? relayed.datagramsPerSec / direct.datagramsPerSec : 0.0);
  std::printf("relay clients CPU per datagram  %8.2f us (both clients, %.2f CPU-s)\n",
              relayed.delivered > 0 ? relayed.otherCPU / relayed.delivered * 1e6 : 0.0,
              relayed.otherCPU);
  if (writes > 0) {
    std::printf("frames per relay write  %8.2f (%llu frames, %llu writes)\n",
                static_cast<double>(frames) / static_cast<double>(writes),
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(writes));
  } else {
    std::printf("frames per relay write  n/a (writes not counted)\n");
  }
  std::printf("threads: two clients %d; one client with 10 peers %d, with 200 peers %d\n",
              threadsTwoClients, at10, at200);
  if (idle.count() > 0) {
    std::printf("idle wake-ups, two connected clients: %.2f per second\n",
                static_cast<double>(w1 - w0) / static_cast<double>(idle.count()));
  }
  return 0;
}
