// Relay uplinks and the echo agent: which relay clients run for the current peer set, how the weld
// reaches them, and the overlay echo agent started with each grant.
#include <fmt/format.h>

#include "cmd/vorna-client-linux/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/derp/catalog.h"
#include "pkg/hostload/hostload.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// ---- UDP relay ----

void Client::startDerpUDPLocked(const signal::Grant& g) {
  derpudp::startDerpUDPLocked(derp_udp_, pub_key_, g);
}

bool Client::UDPRelayReady() {
  std::lock_guard lock(mu_);
  return derp_udp_ != nullptr;
}

void Client::syncUplinksLocked(const sdwan::NeedUplink& need) {
  if (closed_) return;
  if (need.UDP) {
    if (last_grant_) startDerpUDPLocked(*last_grant_);
  } else if (derp_udp_) {
    derp_udp_->Close();
    derp_udp_.reset();
  }
  std::vector<signal::DerpNode> catalog;
  if (last_grant_) catalog = last_grant_->derp_nodes;
  startDERPLocked(tcpDERPNodes(catalog), need);
}

// ---- TCP relays ----

std::vector<derp::NodeEndpoint> tcpDERPNodes(const std::vector<signal::DerpNode>& nodes) {
  return derp::TCPFromSignal(nodes);
}

void Client::startDERPLocked(const std::vector<derp::NodeEndpoint>& tcp,
                             const sdwan::NeedUplink& need) {
  auto [plain, tls] = derp::SplitByTLS(tcp);
  syncFailoverLocked(&Client::derp_plain_, plain, need.Plain, "沃纳中继TCP");
  syncFailoverLocked(&Client::derp_fo_, tls, need.TLS, "沃纳保障线路");
}

void Client::syncFailoverLocked(FailoverSlot slot, const std::vector<derp::NodeEndpoint>& nodes,
                                bool wanted, const std::string& label) {
  std::shared_ptr<derp::FailoverClient>& cur = this->*slot;
  if (!wanted || nodes.empty()) {
    retireFailoverLocked(std::move(cur));
    cur.reset();
    return;
  }
  if (cur) {
    derp::FailoverClient::Replaced r = cur->ReplaceNodes(nodes);
    if (r.Client) cur = std::move(r.Client);
    return;
  }
  std::shared_ptr<derp::FailoverClient> fo = derp::NewFailoverClient(nodes, pub_key_);
  if (!fo) return;
  fo->SetOnSwitch([label](const derp::SwitchEvent& e) {
    logInfo("{} 切换 {} -> {} ({})", label, e.FromAddr, e.ToAddr, e.Reason);
  });
  // The mapping arrives on a relay task; the report goes out from a task of ours, so that the
  // relay's own stop never waits for the client lock.
  fo->SetOnPunchMapped([this](const std::string&) {
    spawn([this](std::stop_token) { MaybeSendUp(); });
  });
  if (!stun_server_.empty()) fo->SetStunServer(stun_server_);
  cur = fo;
  spawn([this, fo, slot, label](std::stop_token) {
    Status st = fo->Start();
    std::lock_guard lock(mu_);
    if (this->*slot != fo) {
      retireFailoverLocked(fo);
      return;
    }
    if (!st) {
      logWarn("{} 首连失败，将后台重试: {}", label, st.error());
    } else {
      logInfo("{} 已连接: {}", label, fo->ActiveAddr());
    }
    if (sig_table_ && !closed_) {
      wg_retry_.store(true);
      if (Status w = applySignalPeersLocked(tablePeersLocked(), {}); !w) {
        logWarn("中继连上后重焊失败: {}", w.error());
      }
    }
  });
}

void Client::retireFailoverLocked(std::shared_ptr<derp::FailoverClient> fo) {
  if (!fo) return;
  // Stopping may wait for a dial in progress (up to its time-out): never under the client lock.
  spawn([fo](std::stop_token) { fo->Stop(); });
}

void Client::stopDERPLocked() {
  retireFailoverLocked(std::move(derp_fo_));
  derp_fo_.reset();
  retireFailoverLocked(std::move(derp_plain_));
  derp_plain_.reset();
}

std::string Client::derpActiveLocked() const { return derp_fo_ ? derp_fo_->ActiveAddr() : ""; }

Client::Uplinks Client::takeUplinksLocked() {
  Uplinks u;
  u.udp = std::move(derp_udp_);
  derp_udp_.reset();
  u.echo = std::move(echo_ag_);
  echo_ag_.reset();
  u.fo = std::move(derp_fo_);
  derp_fo_.reset();
  u.plain = std::move(derp_plain_);
  derp_plain_.reset();
  return u;
}

void Client::Uplinks::Close() {
  if (fo) fo->Stop();
  if (plain) plain->Stop();
  if (udp) udp->Close();
  if (echo) echo->Close();
}

// ---- Echo agent ----

echo::Load HostEchoLoad() {
  hostload::Load l = hostload::Snapshot();
  return echo::Load{.CPU = l.CPU, .Mem = l.Mem, .Fwd = l.Fwd};
}

void Client::startEchoLocked() {
  if (echo_ag_) {
    echo_ag_->Close();
    echo_ag_.reset();
  }
  auto ag = echo::Agent::Listen(HostEchoLoad);
  if (!ag) {
    logWarn("overlay echo 听口失败: {}", ag.error());
    cap_run_ = newCapRunLocked(nullptr);
    return;
  }
  echo_ag_ = std::move(*ag);
  cap_run_ = newCapRunLocked(echo_ag_);
}

}  // namespace vorna::daemon
