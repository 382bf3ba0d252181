// vorna-stun-tool: runs the client's STUN discovery and NAT classification once, from the command
// line (for example inside a lab namespace), and prints the outcome as one JSON object.
//
//   vorna-stun-tool [--wait-ms N] [--underlay] SERVER [SERVER...]
//
// The servers are picked into primary and alternate as the client does with its grant's list.
// --underlay installs the underlay binding hook the way the daemon's run loop does.
// Exit status: 0 with a mapping, 1 when discovery failed, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/netbind/underlay.h"
#include "pkg/sdwan/stun.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vorna-stun-tool [--wait-ms N] [--underlay] SERVER [SERVER...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorna;
  int64_t wait_ms = 400;
  bool underlay = false;
  std::vector<std::string> servers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--wait-ms" && i + 1 < argc) {
      auto v = str::ParseInt(argv[++i]);
      if (!v) return Usage();
      wait_ms = *v;
    } else if (a == "--underlay") {
      underlay = true;
    } else if (a.starts_with("-")) {
      return Usage();
    } else {
      servers.push_back(a);
    }
  }
  if (servers.empty()) return Usage();
  if (underlay) netbind::Install(sdwan::SocketControl);

  const auto [primary, alternate] = sdwan::PickStunPair(servers);
  const auto started = std::chrono::steady_clock::now();
  const sdwan::ListenMapping m =
      sdwan::BindListenMappingPair(primary, alternate, "", std::chrono::milliseconds(wait_ms));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  nlohmann::ordered_json out;
  out["primary"] = primary;
  out["alternate"] = alternate;
  out["nat_type"] = m.nat_type;
  out["mapped"] = m.mapped;
  out["local_port"] = m.local_port;
  out["mapping_matches_listen"] = sdwan::MappingMatchesListen(m.mapped, m.local_port);
  out["error"] = m.error ? m.error->text() : "";
  out["timeout"] = m.error ? sdwan::IsSTUNTimeout(*m.error) : false;
  out["elapsed_ms"] = took.count();
  std::printf("%s\n", out.dump().c_str());
  return m.error ? 1 : 0;
}
