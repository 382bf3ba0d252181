/*
 * Sorts the control server's relay node list into three groups: usable TCP endpoints, UDP nodes
 * passed on unchanged, and one rejection text per refused entry. It also derives views of the TCP
 * list. SplitCatalog does the sorting. TCPFromSignal logs its rejections and keeps only the TCP
 * nodes. SplitByTLS and Rungs only read an existing TCP list or Catalog.
 */
#include "pkg/derp/catalog.h"

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::derp {

std::string NodeEndpoint::Addr() const { return fmt::format("{}:{}", Hostname, Port); }

// The checks run in a fixed order: hostname, then port, then transport. The first one that fails
// decides the rejection text. The "#i" prefix is the entry's index in the input, not in any output
// list.
Catalog SplitCatalog(const std::vector<signal::DerpNode>& nodes) {
  Catalog c;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const signal::DerpNode& n = nodes[i];
    std::string host(str::TrimSpace(n.hostname));
    if (host.empty()) {
      c.Rejected.push_back(fmt::format("#{} 缺 hostname", i));
      continue;
    }
    // Because the range is checked here, the int cast below cannot truncate. Ports 0, -1 and 70000
    // are refused, while 1 and 65535 pass.
    if (n.port < 1 || n.port > 65535) {
      c.Rejected.push_back(fmt::format("#{} {} 端口非法 {}", i, host, n.port));
      continue;
    }
    // Trimming and lowercasing apply only to the comparison. The rejection text shows the
    // transport as received, for example " Quic ".
    const std::string transport = str::ToLower(str::TrimSpace(n.transport));
    if (transport.empty() || transport == "tcp") {
      c.TCP.push_back(NodeEndpoint{.RegionID = std::string(str::TrimSpace(n.region_id)),
                                   .Hostname = std::move(host),
                                   .Port = static_cast<int>(n.port),
                                   .UseTLS = n.use_tls,
                                   .Priority = n.priority});
    } else if (transport == "udp") {
      // UDP entries are copied whole, with hostname and transport untrimmed.
      c.UDP.push_back(n);
    } else {
      c.Rejected.push_back(fmt::format("#{} {} 未知 transport={}", i, host, n.transport));
    }
  }
  return c;
}

std::vector<NodeEndpoint> TCPFromSignal(const std::vector<signal::DerpNode>& nodes) {
  Catalog c = SplitCatalog(nodes);
  for (const auto& r : c.Rejected) logWarn("DERP 节点拒收: {}", r);
  return std::move(c.TCP);
}

std::pair<std::vector<NodeEndpoint>, std::vector<NodeEndpoint>> SplitByTLS(
    const std::vector<NodeEndpoint>& tcp) {
  std::pair<std::vector<NodeEndpoint>, std::vector<NodeEndpoint>> out;
  // Each node goes to the pair side its flag selects, so both sides keep the input order.
  for (const auto& n : tcp) (n.UseTLS ? out.second : out.first).push_back(n);
  return out;
}

sdwan::AutoAvail Rungs(const Catalog& c) {
  sdwan::AutoAvail a;
  // The flags only say whether each kind is present. Any single TLS node sets TLS, and any non-TLS
  // node sets Plain.
  a.UDP = !c.UDP.empty();
  for (const auto& n : c.TCP) {
    if (n.UseTLS) {
      a.TLS = true;
    } else {
      a.Plain = true;
    }
  }
  return a;
}

}  // namespace vorna::derp
