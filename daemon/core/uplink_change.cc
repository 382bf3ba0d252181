// The physical uplink moved under a running client: signalling, relays and the listen mapping
// follow it without a restart.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/p2plog/p2plog.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

namespace {

constexpr auto kRestunWait = std::chrono::milliseconds(400);

// "1.2.3.4:5" or "[::1]:5" -> host and port; empty texts when it does not split.
std::pair<std::string, std::string> SplitMapped(std::string_view m) {
  size_t colon = m.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view host = m.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(m.substr(colon + 1))};
}

}  // namespace

void Client::OnUplinkChanged() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  spawn([this](std::stop_token stop) {
    std::string stun, alt;
    bool probe = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      stun = stun_server_;
      alt = stun_alt_;
      probe = !assigned_ip_.empty() && wg_listen_port_ > 0 && !stun.empty();
    }
    // WireGuard owns the listen port, so the probe runs from a fresh port; without the lock.
    std::optional<sdwan::ListenMapping> m;
    if (probe) {
      std::string pub_v4 =
          env_.first_public_ipv4 ? env_.first_public_ipv4() : dp().Addresses().first_ipv4;
      m = env_.bind_listen ? env_.bind_listen(stun, alt, pub_v4, kRestunWait)
                           : sdwan::BindListenMappingPair(stun, alt, pub_v4, kRestunWait);
    }
    if (stop.stop_requested()) return;
    std::shared_ptr<signal::Conn> old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (m) {
        auto [host, port] = SplitMapped(m->mapped);
        if (m->error || host.empty()) {
          // The old mapping belongs to the old uplink: better none than a wrong one.
          listen_mapped_.clear();
          listen_nat_ = "unknown";
          logWarn("网络变化后听口 STUN 未成: {}", m->error ? m->error->text() : "无映射");
        } else {
          // A mapping that keeps the probe's port keeps WireGuard's too (no NAT, or a
          // port-preserving one); otherwise the listen port's outside port is unknown.
          std::string shown = m->mapped.front() == '[' ? "[" + host + "]" : host;
          listen_mapped_ = port == std::to_string(m->local_port)
                               ? fmt::format("{}:{}", shown, wg_listen_port_)
                               : "";
          listen_mapped_port_ = wg_listen_port_;
          listen_nat_ = m->nat_type.empty() ? "unknown" : m->nat_type;
          logInfo("网络变化后听口 STUN port={} mapped={} nat={}", wg_listen_port_, listen_mapped_,
                  listen_nat_);
        }
      }
      last_up_fp_.clear();
      rebindRelaysLocked();
      old = sig_conn_;
    }
    // The session on the old uplink may be dead without knowing it: a new generation dials from
    // the new one, and its grant sends the new facts. The old connection is closed first, with
    // "coming back" (1001), so that stopping its generation cannot tell a server that still
    // hears it that this member left; on a dead path the close waits out its deadline, without
    // the lock.
    if (old) old->CloseResume();
    std::lock_guard lock(mu_);
    if (closed_ || !sig_cancel_) return;
    startSignalLocked();
  });
}

}  // namespace vorna::daemon
