// The overlay echo agent: measures the round-trip time to another member through the tunnel with a
// 16-byte UDP request and reply (packet.h), and answers the same requests from other members. Every
// packet it sends carries this host's load (CPU %, memory %, IPv4 forwarding), taken from the load
// function given at Listen.
//
// The agent talks only to the overlay network: datagrams from any other source are dropped unread,
// and Probe refuses any other destination. That keeps the port from answering the physical LAN
// or the internet even though it listens on every IPv4 address.
//
// Ownership and threads: Listen opens the socket and starts one read loop thread, which answers
// requests and hands replies to the waiting probes. Probe may be called from any number of threads
// at once; each probe gets its own sequence number and waits only for its own reply. Close (also
// run by the destructor) may be called from any thread except the load function's; it wakes the
// waiting probes, closes the socket and joins the read loop. A closed agent is never reopened.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/echo/packet.h"

namespace vorna::echo {

// The overlay network 10.9.0.0/16 that every member address lies in.
net::IPNet OverlayNet();

// True for an IPv4 address in 10.9.0.0/16, also in its IPv4-mapped IPv6 form; false for anything
// else, including an invalid (absent) address.
bool IsOverlay(const net::IP& ip);

// "10.9.0.7/24 " -> "10.9.0.7": trims, cuts at the first "/", parses; the address as dotted quad
// when it is an overlay address, else "".
std::string OverlayHost(std::string_view assigned);

// This host's load as the agent sends it. Values outside 0-100 are sent as 0 or 100, and any
// non-zero forwarding value as 1.
struct Load {
  int CPU = 0;
  int Mem = 0;
  int Fwd = 0;
};
using LoadFunc = std::function<Load()>;

// Where the agent listens and whom it talks to. The daemon uses the defaults. Tests that run
// several agents on one host without root narrow them to loopback addresses.
struct Options {
  std::string listen = "0.0.0.0:51880";
  uint16_t peer_port = Port;          // the port probes are sent to
  net::IPNet overlay = OverlayNet();  // the only addresses the agent answers and probes
};

using Duration = std::chrono::steady_clock::duration;

class Agent {
 public:
  // Opens the agent. A missing load function reports zeros. Errors are the socket's
  // ("listen udp4 0.0.0.0:51880: bind: address already in use").
  static Result<std::shared_ptr<Agent>> Listen(LoadFunc load, Options opts = {});

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends one request to the peer's overlay address and waits for the reply until `deadline` or a
  // stop request. Returns the round-trip time, or nothing when the address is not an overlay
  // address, the agent is closed, sending failed or no reply came in time. Only a reply from the
  // probed address counts. The load carried in the reply is not used.
  std::optional<Duration> Probe(std::string_view peer,
                                std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop = {});
  std::optional<Duration> Probe(std::string_view peer, Duration timeout,
                                std::stop_token stop = {}) {
    return Probe(peer, std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

  // Idempotent.
  void Close();

  // The bound address (for tests that listen on port 0); empty after Close.
  net::UDPAddr LocalAddr() const { return conn_.LocalAddr(); }

 private:
  Agent(LoadFunc load, Options opts, net::UDPSocket conn);
  void readLoop();
  Packet snapLoad(uint8_t type, uint32_t seq) const;

  struct Pending {
    net::IP peer;
    std::optional<std::chrono::steady_clock::time_point> replied;
  };

  const LoadFunc load_;
  const Options opts_;
  net::UDPSocket conn_;
  std::atomic<uint32_t> seq_{0};

  std::mutex mu_;
  std::condition_variable_any cv_;     // a reply arrived or the agent closed
  std::map<uint32_t, Pending*> wait_;  // guarded by mu_; entries live on their Probe's stack
  bool closed_ = false;                // guarded by mu_

  std::atomic<bool> stop_{false};
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace vorna::echo
