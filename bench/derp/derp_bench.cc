// Relay throughput on loopback, as a share of a direct UDP path measured in the same run.
//
// Two relay clients, each with a stand-in WireGuard socket, exchange 1400-byte datagrams through
// the lab relay server; the direct path sends the same datagrams from one UDP socket to another.
// Each path runs for the same wall time with the same sender; the figure is delivered bytes per
// second, and the result is their ratio. Nothing is asserted.
//
//   derp_bench [seconds per path, default 2]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/base/net.h"
#include "pkg/derp/client.h"
#include "testbed/derp/derp_server.h"

namespace {

using namespace std::chrono_literals;
using vorna::net::UDPAddr;
using vorna::net::UDPSocket;

constexpr size_t kDatagram = 1400;

UDPAddr Loop(int port) {
  return UDPAddr{vorna::net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)};
}

// Sends to `to` from `tx` for `d` and counts what `rx` receives; returns delivered bytes/s.
double Run(UDPSocket& tx, const UDPAddr& to, UDPSocket& rx, std::chrono::milliseconds d) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bytes{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    while (!done.load()) {
      auto p = rx.ReadFrom(buf, std::chrono::steady_clock::now() + 50ms);
      if (p) bytes += p->n;
    }
  });
  const std::vector<uint8_t> payload(kDatagram, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - start < d) {
    (void)tx.WriteTo(payload, to);
    // A little pacing keeps the sender from measuring only its own drops.
    if (++sent % 32 == 0) std::this_thread::sleep_for(50us);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(200ms);  // let in-flight datagrams land
  done = true;
  reader.join();
  return static_cast<double>(bytes.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const auto per = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
  auto relay = vorna::testbed::DerpServer::Start({});
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().text().c_str());
    return 1;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", (*relay)->port());
  const std::string keyA = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa1111111111A=";
  const std::string keyB = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbb2222222222B=";
  auto wgA = *UDPSocket::Listen("127.0.0.1:0");
  auto wgB = *UDPSocket::Listen("127.0.0.1:0");
  vorna::derp::DERPClient a(addr, false, keyA), b(addr, false, keyB);
  if (!a.Start() || !b.Start()) {
    std::fprintf(stderr, "relay clients did not connect\n");
    return 1;
  }
  const int proxyAB = *a.RegisterPeer(keyB, "", wgA.LocalAddr().port);
  (void)b.RegisterPeer(keyA, "", wgB.LocalAddr().port);
  (*relay)->WaitForLine("client key=" + keyB.substr(0, 32), 5s);
  (*relay)->WaitForLine("client key=" + keyA.substr(0, 32), 5s);

  auto dtx = *UDPSocket::Listen("127.0.0.1:0");
  auto drx = *UDPSocket::Listen("127.0.0.1:0");
  const double direct = Run(dtx, Loop(drx.LocalAddr().port), drx, per);
  const double relayed = Run(wgA, Loop(proxyAB), wgB, per);
  a.Stop();
  b.Stop();
  (*relay)->Stop();
  std::printf("direct UDP   %8.1f Mbit/s\n", direct * 8 / 1e6);
  std::printf("TCP relay    %8.1f Mbit/s\n", relayed * 8 / 1e6);
  std::printf("relay/direct %8.3f\n", direct > 0 ? relayed / direct : 0.0);
  return 0;
}
