// Grant application: turns the server's grant into a configured vorna0 with the centre peer.
#include <fmt/format.h>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/net.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

namespace {

constexpr auto kListenStunWait = std::chrono::milliseconds(400);
constexpr int kPortRetries = 3;
constexpr auto kPortRetryWait = std::chrono::milliseconds(20);

std::pair<std::string, std::string> StunPairOf(const signal::Grant& g) {
  std::vector<std::string> list;
  for (const auto& s : g.stun_servers) {
    if (!s.host.empty() && s.port > 0) list.push_back(fmt::format("{}:{}", s.host, s.port));
  }
  return sdwan::PickStunPair(list);
}

bool PortTaken(const Error& e) {
  return str::ToLower(e.text()).find("address already in use") != std::string::npos;
}

bool DeviceVanished(const Error& e) {
  const std::string& t = e.text();
  return t.find("file does not exist") != std::string::npos ||
         t.find("no such device") != std::string::npos;
}

}  // namespace

bool Client::grantWantedLocked(bool guarded) const {
  return !closed_ && !(guarded && (!want_data_ || !assigned_ip_.empty()));
}

std::optional<Client::ListenStun> Client::listenStunLocked(const signal::Grant& g) {
  if (wg_listen_port_ >= 1) return std::nullopt;
  auto [stun, alt] = StunPairOf(g);
  if (g.stun_servers.empty()) {
    stun = stun_server_;
    alt = stun_alt_;
  }
  return ListenStun{.stun = std::move(stun), .alt = std::move(alt)};
}

sdwan::ListenMapping Client::listenMapping(const ListenStun& s) {
  std::string pub_v4 =
      env_.first_public_ipv4 ? env_.first_public_ipv4() : dp().Addresses().first_ipv4;
  return env_.bind_listen ? env_.bind_listen(s.stun, s.alt, pub_v4, kListenStunWait)
                          : sdwan::BindListenMappingPair(s.stun, s.alt, pub_v4, kListenStunWait);
}

Status Client::beginGrantLocked(const signal::Grant& g, const std::string& center_endpoint,
                                GrantStage& stage) {
  std::string addr(str::TrimSpace(g.assigned_ip));
  if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  if (addr.empty() || g.center_server.public_key.empty()) {
    return Failf("grant 缺少 assigned_ip 或 center 公钥");
  }
  markJoinLocked(state::kGranted, addr);
  signalIPWaitLocked();
  stage.seq = ++grant_seq_;
  stage.addr = addr;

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

  int64_t mtu = g.mtu >= 1 ? g.mtu : cfg_.mtu;
  // The grant's or a hand-edited one: past the bound the relays would cut the larger datagrams.
  if (mtu > net::kMaxTunnelMTU) {
    logWarn("MTU {} 超过上限，按 {} 使用", mtu, net::kMaxTunnelMTU);
    mtu = net::kMaxTunnelMTU;
  }
  if (int fit = net::FitTunnelMTU(static_cast<int>(mtu), dp().UplinkMTU()); fit < mtu) {
    logWarn("上行 MTU {} 容不下隧道 MTU {}，按 {} 使用", dp().UplinkMTU(), mtu, fit);
    mtu = fit;
  }
  stage.mtu = static_cast<int>(mtu);
  dp().WarnSubnetConflict(addr, subnet_hint_);

  // The interface and its address need no listen port: they are made while the STUN exchange is
  // still out.
  Status up = buildInterfaceLocked(stage);
  if (!up) {
    markJoinLocked(state::kDialing, "");
    return up;
  }
  grant_open_ = true;
  return up;
}

Status Client::buildInterfaceLocked(const GrantStage& stage) {
  if (Status st = dp().EnsureInterface(kInterfaceName); !st) return st;
  return dp().ConfigureAddressMTU(kInterfaceName, stage.addr, stage.mtu, subnet_hint_);
}

bool Client::grantStillCurrentLocked(const GrantStage& stage, bool guarded) const {
  if (closed_ || (guarded && !want_data_)) return false;
  return grant_seq_ == stage.seq && join_.Phase == state::kGranted && assigned_ip_ == stage.addr;
}

Status Client::finishGrantLocked(const GrantStage& stage,
                                 const std::optional<sdwan::ListenMapping>& mapping) {
  grant_open_ = false;
  if (wg_listen_port_ < 1 && mapping) {
    const sdwan::ListenMapping& m = *mapping;
    if (m.error) {
      logWarn("听口 STUN 短窗未到，占位 DERP 并立刻 boot: {}", *m.error);
    } else if (m.local_port > 0) {
      wg_listen_port_ = m.local_port;
      listen_mapped_ = m.mapped;
      listen_mapped_port_ = m.local_port;
      listen_nat_ = m.nat_type;
      // A full-cone mapping fixes the capability link once the capability runner exists.
      logInfo("听口 STUN port={} mapped={} nat={}", wg_listen_port_, listen_mapped_, listen_nat_);
    }
  }

  Status up = dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, {center_}, {});
  // The mapped port can be found in use right after the exchange let it go, for a moment (a
  // process still starting holds a copy of the socket; the exchange waits for those, so this is
  // a net) or for good: asked again shortly, then given up. A port change that failed leaves
  // WireGuard listening on no port at all, so giving up means asking the system for one, never
  // leaving the port alone; the mapping goes with the port.
  auto portTaken = [&] { return !up && wg_listen_port_ > 0 && PortTaken(up.error()); };
  if (portTaken()) {
    // Who holds it tells a socket on its way out from one that stays.
    logInfo("听口 {} 被占用，持有者: {}", wg_listen_port_, dp().UDPPortHolders(wg_listen_port_));
    for (int i = 0; i < kPortRetries && portTaken(); ++i) {
      clock().SleepFor(kPortRetryWait);
      up = dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, {center_}, {});
    }
  }
  if (portTaken()) {
    logWarn("听口 {} 已被占用，改由系统选择: {}", wg_listen_port_, up.error());
    wg_listen_port_ = 0;
    listen_mapped_.clear();
    listen_nat_ = "unknown";
    up = dp().SetListenPort(kInterfaceName, 0);
    if (up) up = dp().ApplyWGConfig(kInterfaceName, priv_key_, 0, {center_}, {});
  }
  if (!up && DeviceVanished(up.error())) {
    logWarn("WireGuard 设备丢失，重建 {}: {}", kInterfaceName, up.error());
    (void)dp().TearDownInterface(kInterfaceName);
    up = buildInterfaceLocked(stage);
    if (up) up = dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, {center_}, {});
  }
  if (!up) {
    markJoinLocked(state::kDialing, "");
    return up;
  }
  pinControlLocked();

  if (int p = dp().WGListenPort(kInterfaceName); p > 0) wg_listen_port_ = p;
  // The mapping belongs to the port the exchange ran on; its outside port is the NAT's choice.
  if (listen_mapped_.empty() || wg_listen_port_ < 1 || listen_mapped_port_ != wg_listen_port_) {
    logWarn("听口与映射不一致 listen={} mapped={}，清空后占位", wg_listen_port_, listen_mapped_);
    listen_mapped_.clear();
    listen_nat_ = "unknown";
  }
  startEchoLocked();
  markJoinLocked(state::kWelded, stage.addr);
  joined_at_ = clock().Now();
  // The caller shapes traffic and welds next: the relays the member list needs, and the members
  // already known (a grant replayed over a live session gets no new snapshot from the server).
  return Ok();
}

Status Client::grantApply(const signal::Grant& g, bool guarded,
                          const std::function<void()>& before_weld) {
  // A centre given by name is looked up once, here: no weld looks it up again under the lock.
  std::string center_ep = dp().ResolveEndpoint(g.center_server.endpoint);
  std::optional<ListenStun> stun;
  {
    std::lock_guard lock(mu_);
    if (!grantWantedLocked(guarded)) return Ok();
    stun = listenStunLocked(g);
  }
  // The listen port's STUN exchange waits on servers and the interface on the kernel and
  // wireguard-go: they run side by side, and only WireGuard's listen port waits for both. The
  // exchange takes up to seconds on a symmetric NAT, so it never holds the client lock.
  std::optional<sdwan::ListenMapping> mapping;
  std::jthread exchange;
  if (stun) exchange = std::jthread([&] { mapping = listenMapping(*stun); });
  GrantStage stage;
  Status begun;
  {
    std::lock_guard lock(mu_);
    if (!grantWantedLocked(guarded)) return Ok();
    begun = beginGrantLocked(g, center_ep, stage);
  }
  if (exchange.joinable()) exchange.join();
  if (!begun) return begun;
  bool has_table = false;
  int qos = 0;
  {
    std::lock_guard lock(mu_);
    // A disconnect, a stop or a newer grant while the exchange was out: this one is void.
    if (!grantStillCurrentLocked(stage, guarded)) {
      if (grant_seq_ == stage.seq) grant_open_ = false;
      return Ok();
    }
    if (Status st = finishGrantLocked(stage, mapping); !st) return st;
    has_table = sig_table_.has_value();
    qos = qos_mbps_;
  }
  // Until the others hear this member's new endpoint, their handshakes go to the old one: the
  // report goes out first; shaping (a program run) and the weld (relay dials, a device read)
  // follow.
  if (before_weld) before_weld();
  if (Status st = dp().ApplyQoS(kInterfaceName, qos); !st) logWarn("{}", st.error());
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
    if (want_data_ && assigned_ip_.empty() && last_grant_) {
      if (!last_grant_->Ready()) {
        // Not put in place, and said so: a join waiting on it would otherwise end in a grant
        // timeout that points at the token and the server address.
        last_dial_hint_ = "grant 缺少 assigned_ip 或 center 公钥";
        logWarn("{}", last_dial_hint_);
        signalIPWaitLocked();
        return;
      }
      grant = last_grant_;
    }
  }
  bool joined = false, announced = false;
  std::string sn, ip;
  // Sends the boot report and records the join; once, right after the grant took effect. The
  // others wait for the report before they greet this member, so it goes first: the state file
  // (written through to the disk) and the latency probe follow.
  auto announce = [&] {
    announced = true;
    {
      std::lock_guard lock(mu_);
      if (closed_ || assigned_ip_.empty()) return;
    }
    sendBoot();
    std::lock_guard lock(mu_);
    if (closed_ || assigned_ip_.empty()) return;
    persistRuntimeLocked();
    probe_->startLatencyProbe();
    joined = true;
    sn = cfg_.sn;
    ip = assigned_ip_;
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
