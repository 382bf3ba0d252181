// vorna-dp-tool: drives the daemon's data-plane functions inside a lab namespace.
//
// Reads one command a line from standard input and answers each with one JSON line on standard
// output: {"cmd": ..., "ok": true|false, "error": ..., "log": [process log lines], ...results}.
// A wireguard-go child that dies on its own is announced as {"event": "lost", ...}. The process
// lives as long as standard input is open, so the supervised child lives with it.
//
//   vorna-dp-tool [--backend userspace|kernel] [--name vorna0]
//   commands:
//     up <address[/prefix]> <mtu> [subnet]     create the interface, address, MTU, link, route
//     apply <json> {"private_key","listen_port","peers":[{"public_key",
//                                               "endpoint","allowed_ips":[..],"keepalive"}],"remove":[..]}
//     stats [public_key]                        interface totals, or one peer
//     peers                                     the device as our WireGuard control reads it:
//                                               listen port and every peer, whole
//     port | dump | exists | down | quit
//     hold-forwarding                           forwarding switches, FORWARD and MSS rules
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/dataplane/hostnet_linux.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/iproute/iproute.h"

using nlohmann::json;
using namespace vorna;
using namespace vorna::daemon;

namespace {

std::mutex g_out;

void Emit(const json& j) {
  std::lock_guard lock(g_out);
  std::cout << j.dump() << std::endl;
}

json Run(Dataplane& dp, HostNet& hostnet, const std::string& name, const std::string& line) {
  std::string_view rest = str::TrimSpace(line);
  std::string cmd(rest.substr(0, rest.find(' ')));
  rest = rest.size() > cmd.size() ? str::TrimSpace(rest.substr(cmd.size())) : "";
  std::vector<std::string> args = str::Fields(rest);
  json out = {{"cmd", cmd}, {"ok", true}};
  log::Capture cap;
  auto status = [&](const Status& st) {
    if (!st) {
      out["ok"] = false;
      out["error"] = st.error().text();
    }
  };
  if (cmd == "up" && args.size() >= 2) {
    Status st = dp.EnsureInterface(name);
    if (st) {
      st = dp.ConfigureAddressMTU(name, args[0],
                                  static_cast<int>(str::ParseInt(args[1]).value_or(0)),
                                  args.size() > 2 ? args[2] : "");
    }
    status(st);
  } else if (cmd == "apply") {
    try {
      json j = json::parse(rest);
      std::vector<PeerSpec> peers;
      for (const json& p : j.value("peers", json::array())) {
        peers.push_back(PeerSpec{.PublicKey = p.value("public_key", ""),
                                 .Endpoint = p.value("endpoint", ""),
                                 .AllowedIPs = p.value("allowed_ips", std::vector<std::string>{}),
                                 .Keepalive = p.value("keepalive", 0)});
      }
      status(dp.ApplyWGConfig(name, j.value("private_key", ""), j.value("listen_port", 0), peers,
                              j.value("remove", std::vector<std::string>{})));
    } catch (const json::exception& e) {
      out["ok"] = false;
      out["error"] = std::string("bad json: ") + e.what();
    }
  } else if (cmd == "stats") {
    if (args.empty()) {
      TransferStats t = dp.InterfaceTransferStats(name);
      out["rx"] = t.rx_bytes;
      out["tx"] = t.tx_bytes;
      out["handshake"] = t.latest_handshake;
    } else {
      PeerStats p = dp.PeerWireStats(name, args[0]);
      out["rx"] = p.rx_bytes;
      out["tx"] = p.tx_bytes;
      out["handshake"] = p.last_handshake;
      out["endpoint"] = p.endpoint;
    }
  } else if (cmd == "port") {
    out["port"] = dp.WGListenPort(name);
  } else if (cmd == "peers") {
    Result<wg::Device> dev = dp.ReadDevice(name);
    if (!dev) {
      out["ok"] = false;
      out["error"] = dev.error().text();
    } else {
      out["listen_port"] = dev->listen_port;
      out["public_key"] = dev->public_key ? dev->public_key->ToBase64() : "";
      json peers = json::array();
      for (const wg::Peer& p : dev->peers) {
        json allowed = json::array();
        for (const wg::Prefix& a : p.allowed_ips) allowed.push_back(a.ToString());
        peers.push_back({{"public_key", p.public_key.ToBase64()},
                         {"endpoint", p.endpoint ? p.endpoint->ToString() : ""},
                         {"allowed_ips", allowed},
                         {"keepalive", p.persistent_keepalive},
                         {"rx", p.rx_bytes},
                         {"tx", p.tx_bytes},
                         {"handshake", p.last_handshake_sec}});
      }
      out["peers"] = peers;
    }
  } else if (cmd == "dump") {
    out["dump"] = dp.WGDumpText(name);
  } else if (cmd == "exists") {
    out["exists"] = dp.InterfaceExists(name);
    out["supervised"] = dp.UserspaceRunning(name);
  } else if (cmd == "down") {
    status(dp.TearDownInterface(name));
  } else if (cmd == "hold-forwarding") {
    hostnet.holdOverlayFwd(name);
    out["held"] = hostnet.HoldsForwarding();
  } else {
    out["ok"] = false;
    out["error"] = "unknown command: " + cmd;
  }
  out["log"] = cap.Lines();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  wg::Backend backend = wg::Backend::kUserspace;
  std::string name = kInterfaceName;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--backend") {
      backend = value == "kernel" ? wg::Backend::kKernel : wg::Backend::kUserspace;
    } else if (flag == "--name") {
      name = value;
    }
  }
  std::unique_ptr<wg::Control> control = wg::NewControl(backend);
  HostNet hostnet(RealExec(), ProcForwardHooks());
  // The daemon's own runner: the `ip` commands of the set-up go over rtnetlink as in a join.
  Dataplane dp(DataplaneEnv{.backend = backend,
                            .exec = iproute::FastExec(),
                            .control = *control,
                            .hostnet = hostnet,
                            .clock = RealClock(),
                            .launcher = &RealLauncher()});
  dp.SetOnInterfaceLost([](const std::string& n, const std::string& why) {
    Emit({{"event", "lost"}, {"name", n}, {"why", why}});
  });
  Emit({{"event", "ready"}, {"backend", std::string(wg::BackendName(backend))}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (str::TrimSpace(line).empty()) continue;
    if (str::TrimSpace(line) == "quit") break;
    Emit(Run(dp, hostnet, name, line));
  }
  return 0;
}
