// Grant application: turns the server's grant into a configured vorna0 with the centre peer.
#include <fmt/format.h>

#include "cmd/vorna-client-linux/client.h"
#include "cmd/vorna-client-linux/netinfo.h"
#include "cmd/vorna-client-linux/qos_linux.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

namespace {

constexpr auto kListenStunWait = std::chrono::milliseconds(400);

std::pair<std::string, std::string> StunPairOf(const signal::Grant& g) {
  std::vector<std::string> list;
  for (const auto& s : g.stun_servers) {
    if (!s.host.empty() && s.port > 0) list.push_back(fmt::format("{}:{}", s.host, s.port));
  }
  return sdwan::PickStunPair(list);
}

bool DeviceVanished(const Error& e) {
  const std::string& t = e.text();
  return t.find("file does not exist") != std::string::npos ||
         t.find("no such device") != std::string::npos;
}

}  // namespace

std::optional<sdwan::ListenMapping> Client::prepareListenMapping(const signal::Grant& g) {
  {
    std::lock_guard lock(mu_);
    if (wg_listen_port_ >= 1) return std::nullopt;
  }
  auto [stun, alt] = StunPairOf(g);
  if (g.stun_servers.empty()) {
    std::lock_guard lock(mu_);
    stun = stun_server_;
    alt = stun_alt_;
  }
  std::string pub_v4 =
      env_.first_public_ipv4 ? env_.first_public_ipv4() : firstIPv4(false, ListInterfaces());
  // The exchange (and, on a symmetric NAT, its classification) takes seconds: without the lock.
  return env_.bind_listen ? env_.bind_listen(stun, alt, pub_v4, kListenStunWait)
                          : sdwan::BindListenMappingPair(stun, alt, pub_v4, kListenStunWait);
}

Status Client::applyGrantLocked(const signal::Grant& g,
                                const std::optional<sdwan::ListenMapping>& mapping,
                                const std::string& center_endpoint) {
  std::string addr(str::TrimSpace(g.assigned_ip));
  if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  if (addr.empty() || g.center_server.public_key.empty()) {
    return Failf("grant 缺少 assigned_ip 或 center 公钥");
  }
  markJoinLocked(state::kGranted, addr);
  signalIPWaitLocked();

  std::vector<std::string> parts = str::Split(addr, ".");
  if (parts.size() == 4) subnet_hint_ = fmt::format("{}.{}.{}.0/24", parts[0], parts[1], parts[2]);
  if (g.persistent_keepalive > 0) keepalive_ = static_cast<int>(g.persistent_keepalive);
  qos_mbps_ = static_cast<int>(g.qos_policy.max_bandwidth_mbps);

  center_ =
      PeerSpec{.PublicKey = g.center_server.public_key,
               .Endpoint = center_endpoint,
               .AllowedIPs = sdwan::CenterAllowedIPs(g.center_server.allowed_ips, g.subnet_cidr),
               .Keepalive = keepalive_};

  if (!g.stun_servers.empty()) std::tie(stun_server_, stun_alt_) = StunPairOf(g);

  if (wg_listen_port_ < 1 && mapping) {
    const sdwan::ListenMapping& m = *mapping;
    if (m.error) {
      logWarn("听口 STUN 短窗未到，占位 DERP 并立刻 boot: {}", *m.error);
    } else if (m.local_port > 0) {
      wg_listen_port_ = m.local_port;
      listen_mapped_ = m.mapped;
      listen_nat_ = m.nat_type;
      // A full-cone mapping fixes the capability link once the capability runner exists.
      logInfo("听口 STUN port={} mapped={} nat={}", wg_listen_port_, listen_mapped_, listen_nat_);
    }
  }

  int mtu = g.mtu >= 1 ? static_cast<int>(g.mtu) : cfg_.mtu;
  warnSubnetConflict(addr, subnet_hint_);

  auto bring_up = [&]() -> Status {
    if (Status st = dp().EnsureInterface(kInterfaceName); !st) return st;
    if (Status st = dp().ConfigureAddressMTU(kInterfaceName, addr, mtu, subnet_hint_); !st) {
      return st;
    }
    return dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, {center_}, {});
  };
  Status up = bring_up();
  if (!up && DeviceVanished(up.error())) {
    logWarn("WireGuard 设备丢失，重建 {}: {}", kInterfaceName, up.error());
    (void)dp().TearDownInterface(kInterfaceName);
    up = bring_up();
  }
  if (!up) {
    markJoinLocked(state::kDialing, "");
    return up;
  }
  pinControlLocked();

  if (int p = dp().WGListenPort(kInterfaceName); p > 0) wg_listen_port_ = p;
  if (!sdwan::MappingMatchesListen(listen_mapped_, wg_listen_port_)) {
    logWarn("听口与映射不一致 listen={} mapped={}，清空后占位", wg_listen_port_, listen_mapped_);
    listen_mapped_.clear();
    listen_nat_ = "unknown";
  }
  if (Status st = ApplyInterfaceQoS(exec(), kInterfaceName, qos_mbps_); !st) {
    logWarn("{}", st.error());
  }
  startEchoLocked();
  markJoinLocked(state::kWelded, addr);
  // The caller welds next: the relays the member list needs, and the members already known (a
  // grant replayed over a live session gets no new snapshot from the server).
  return Ok();
}

Status Client::grantApply(const signal::Grant& g, bool guarded,
                          const std::function<void()>& before_weld) {
  std::optional<sdwan::ListenMapping> mapping = prepareListenMapping(g);
  // A centre given by name is looked up once, here: no weld looks it up again under the lock.
  std::string center_ep = EndpointWithAddress(g.center_server.endpoint);
  bool has_table = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || (guarded && (!want_data_ || !assigned_ip_.empty()))) return Ok();
    if (Status st = applyGrantLocked(g, mapping, center_ep); !st) return st;
    has_table = sig_table_.has_value();
  }
  // Until the others hear this member's new endpoint, their handshakes go to the old one: the
  // report goes out first, and the weld (relay dials, a device read) follows.
  if (before_weld) before_weld();
  if (Status w = weld(std::nullopt, {}); !w && has_table) {
    logWarn("按已知名单补焊对端失败: {}", w.error());
  }
  return Ok();
}

void Client::grantTask(uint64_t /*gen*/) {
  std::optional<signal::Grant> grant;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (want_data_ && assigned_ip_.empty() && last_grant_ && last_grant_->Ready()) {
      grant = last_grant_;
    }
  }
  bool joined = false, announced = false;
  std::string sn, ip;
  // Records the join and sends the boot report; once, right after the grant took effect.
  auto announce = [&] {
    announced = true;
    {
      std::lock_guard lock(mu_);
      if (closed_ || assigned_ip_.empty()) return;
      persistRuntimeLocked();
      probe_->startLatencyProbe();
      joined = true;
      sn = cfg_.sn;
      ip = assigned_ip_;
    }
    sendBoot();
  };
  Status st = grant ? grantApply(*grant, true, announce) : Ok();
  if (!st) {
    logWarn("grant 应用失败: {}", st.error());
    return;
  }
  // A grant replayed over a joined session is not applied again, but reported all the same.
  if (!announced) announce();
  if (!joined) return;
  int qos = 0;
  std::string mode;
  {
    std::lock_guard lock(mu_);
    qos = qos_mbps_;
    mode = traffic_mode_;
  }
  logInfo("已连接: sn={} ip={} qos={}Mbps mode={}", sn, ip, qos, mode);
}

Status Client::ApplyGrantForTest(const signal::Grant& g) {
  {
    std::lock_guard lock(mu_);
    last_grant_ = g;
  }
  return grantApply(g, false);
}

}  // namespace vorna::daemon
