// vorna-lab-sigprobe: joins a control server over signalling with a given public key and holds the
// session until SIGTERM or SIGINT, printing each grant as one JSON line. It brings up no interface;
// a lab test pairs it with a WireGuard interface of its own to stand in for a member.
//
//   VORNA_NETWORK_TOKEN=... vorna-lab-sigprobe --server URL --pub KEY [--sn SN]
//
// The token comes from the environment so that it does not show in process listings.
// Exit status: 0 after a stop signal or a server close, 1 when the dial fails, 2 for bad usage.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pkg/signal/conn.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: VORNA_NETWORK_TOKEN=... vorna-lab-sigprobe --server URL --pub KEY "
               "[--sn SN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorna;
  signal::DialOpts o;
  o.SN = "lab-sigprobe";
  o.Firmware = "1.1.122";
  o.NodeType = "linux_host";
  o.Proxy = [](const signal::WSURL&) { return std::nullopt; };  // lab addresses only
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--server")
      o.ServerURL = argv[++i];
    else if (a == "--pub")
      o.DevicePub = argv[++i];
    else if (a == "--sn")
      o.SN = argv[++i];
    else
      return Usage();
  }
  const char* token = std::getenv("VORNA_NETWORK_TOKEN");
  if (o.ServerURL.empty() || o.DevicePub.empty() || token == nullptr || *token == '\0') {
    return Usage();
  }
  o.Token = token;

  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  auto conn = signal::Dial({}, o);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().text().c_str());
    return 1;
  }
  signal::Handlers h;
  h.OnGrant = [](const signal::Grant& g) {
    nlohmann::ordered_json j;
    j["event"] = "grant";
    j["assigned_ip"] = g.assigned_ip;
    j["subnet_cidr"] = g.subnet_cidr;
    j["center_pub"] = g.center_server.public_key;
    j["center_endpoint"] = g.center_server.endpoint;
    j["center_allowed_ips"] = g.center_server.allowed_ips;
    std::cout << j.dump() << std::endl;
  };
  std::jthread loop([&](std::stop_token stop) {
    Status st = (*conn)->Loop(stop, h);
    std::cout << nlohmann::json{{"event", "closed"}, {"why", st ? "" : st.error().text()}}.dump()
              << std::endl;
    // Wakes the main thread's sigwait when the server ends the session.
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stop_set, &sig);
  (*conn)->Close();
  loop.request_stop();
  loop.join();
  return 0;
}
