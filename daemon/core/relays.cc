// Relay uplinks and the echo agent: which relay clients run for the current peer set, how the weld
// reaches them, and the overlay echo agent started with each grant.
#include <fmt/format.h>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/derp/catalog.h"
#include "pkg/hostload/hostload.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// ---- Planning ----

namespace {

constexpr auto kUDPRedialPause = std::chrono::seconds(30);

std::string GrantFingerprint(const signal::Grant& g) {
  std::string fp = g.derp_udp_token;
  for (const auto& n : g.derp_nodes) {
    fp += "|" + n.hostname + ":" + std::to_string(n.port) + "/" + n.transport;
  }
  for (const auto& s : g.stun_servers) fp += "|" + s.host + ":" + std::to_string(s.port);
  return fp;
}

}  // namespace

Client::UplinkPlan Client::snapshotUplinksLocked(const sdwan::NeedUplink& need) {
  UplinkPlan plan;
  plan.closed = closed_;
  plan.pub = pub_key_;
  plan.grant = last_grant_;
  plan.need = need;
  plan.udp_cur = derp_udp_;
  if (plan.grant) {
    plan.udp_fp = GrantFingerprint(*plan.grant);
    plan.udp_skip_dial = plan.udp_fp == udp_fail_fp_ &&
                         std::chrono::steady_clock::now() - udp_fail_at_ < kUDPRedialPause;
  }
  std::vector<signal::DerpNode> catalog;
  if (plan.grant) catalog = plan.grant->derp_nodes;
  auto [plain, tls] = derp::SplitByTLS(tcpDERPNodes(catalog));
  plan.plain = {.cur = derp_plain_, .next = nullptr, .nodes = plain, .wanted = need.Plain};
  plan.tls = {.cur = derp_fo_, .next = nullptr, .nodes = tls, .wanted = need.TLS};
  return plan;
}

void Client::prepareUplinks(UplinkPlan& plan) {
  if (plan.closed) return;
  if (plan.need.UDP && plan.grant &&
      !(plan.udp_cur && plan.udp_cur->SameAsGrant(plan.pub, *plan.grant)) && !plan.udp_skip_dial) {
    // DNS and the route query of the dial run here, without the client lock.
    if (auto c = derpudp::DialGrant(plan.pub, *plan.grant)) {
      plan.udp_new = std::move(*c);
    } else {
      plan.udp_failed = true;
    }
  }
  for (UplinkPlan::Failover* f : {&plan.plain, &plan.tls}) {
    if (!f->wanted || f->nodes.empty() || !f->cur) continue;
    // Moving a running client to new nodes dials them: never under the client lock.
    derp::FailoverClient::Replaced r = f->cur->ReplaceNodes(f->nodes);
    if (r.Client && r.Client != f->cur) f->next = std::move(r.Client);
  }
}

void Client::commitUplinksLocked(UplinkPlan& plan, bool keep) {
  keep = keep && !closed_;
  // UDP relay.
  if (plan.udp_failed) {
    udp_fail_fp_ = plan.udp_fp;
    udp_fail_at_ = std::chrono::steady_clock::now();
  }
  if (plan.udp_new) {
    if (keep && derp_udp_ == plan.udp_cur) {
      std::shared_ptr<derpudp::Client> old = std::exchange(derp_udp_, std::move(plan.udp_new));
      if (old) spawn([old](std::stop_token) { old->Close(); });
      udp_fail_fp_.clear();
      logInfo("沃纳 UDP 中继已拨号");
    } else {
      spawn([c = std::move(plan.udp_new)](std::stop_token) { c->Close(); });
    }
  }
  if (keep && !plan.need.UDP && derp_udp_) {
    spawn([c = std::move(derp_udp_)](std::stop_token) { c->Close(); });
    derp_udp_.reset();
  }
  // TCP relays.
  struct Slot {
    UplinkPlan::Failover* f;
    FailoverSlot slot;
    const char* label;
  };
  for (const Slot& s : {Slot{&plan.plain, &Client::derp_plain_, "沃纳中继TCP"},
                        Slot{&plan.tls, &Client::derp_fo_, "沃纳保障线路"}}) {
    std::shared_ptr<derp::FailoverClient>& cur = this->*s.slot;
    if (!keep || cur != s.f->cur) {
      // Disconnected, closed, or the slot changed meanwhile: what this weld made is not used.
      retireFailoverLocked(std::move(s.f->next));
      continue;
    }
    if (!s.f->wanted || s.f->nodes.empty()) {
      retireFailoverLocked(std::move(cur));
      cur.reset();
      continue;
    }
    if (s.f->next) {
      cur = std::move(s.f->next);
    } else if (!cur) {
      startFailoverLocked(s.slot, s.f->nodes, s.label);
    }
  }
}

bool Client::UDPRelayReady() {
  std::lock_guard lock(mu_);
  return derp_udp_ != nullptr;
}

// ---- TCP relays ----

std::vector<derp::NodeEndpoint> tcpDERPNodes(const std::vector<signal::DerpNode>& nodes) {
  return derp::TCPFromSignal(nodes);
}

void Client::startFailoverLocked(FailoverSlot slot, const std::vector<derp::NodeEndpoint>& nodes,
                                 const std::string& label) {
  std::shared_ptr<derp::FailoverClient>& cur = this->*slot;
  std::shared_ptr<derp::FailoverClient> fo = derp::NewFailoverClient(nodes, pub_key_);
  if (!fo) return;
  fo->SetOnSwitch([label](const derp::SwitchEvent& e) {
    logInfo("{} 切换 {} -> {} ({})", label, e.FromAddr, e.ToAddr, e.Reason);
  });
  // The mapping arrives on a relay task; the report goes out from a task of ours, so that the
  // relay's own stop never waits for the client lock.
  fo->SetOnPunchMapped(
      [this](const std::string&) { spawn([this](std::stop_token) { MaybeSendUp(); }); });
  if (!stun_server_.empty()) fo->SetStunServer(stun_server_);
  cur = fo;
  spawn([this, fo, slot, label](std::stop_token) {
    Status st = fo->Start();
    {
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
      if (!sig_table_ || closed_) return;
      wg_retry_.store(true);
    }
    if (Status w = weld(std::nullopt, {}); !w) logWarn("中继连上后重焊失败: {}", w.error());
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

void Client::rebindRelaysLocked() {
  if (derp_udp_) derp_udp_->Rebind();
  for (const auto& fo : {derp_fo_, derp_plain_}) {
    if (!fo) continue;
    // Dials take up to 8 s per node: never under the client lock.
    spawn([fo](std::stop_token) {
      if (Status st = fo->Rebind(); !st) logWarn("中继重连失败: {}", st.error());
    });
  }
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
  for (auto& close : Closers()) close();
}

std::vector<std::function<void()>> Client::Uplinks::Closers() {
  std::vector<std::function<void()>> out;
  if (fo) out.push_back([fo = std::move(fo)] { fo->Stop(); });
  if (plain) out.push_back([plain = std::move(plain)] { plain->Stop(); });
  if (udp) out.push_back([udp = std::move(udp)] { udp->Close(); });
  if (echo) out.push_back([echo = std::move(echo)] { echo->Close(); });
  return out;
}

// ---- Echo agent ----

echo::Load HostEchoLoad() {
  hostload::Load l = hostload::Snapshot();
  return echo::Load{.CPU = l.CPU, .Mem = l.Mem, .Fwd = l.Fwd};
}

Result<std::shared_ptr<echo::Agent>> Client::listenEcho() {
  if (env_.echo_listen) return env_.echo_listen();
  return echo::Agent::Listen(HostEchoLoad);
}

void Client::startEchoLocked() {
  if (echo_ag_) {
    echo_ag_->Close();
    echo_ag_.reset();
  }
  auto ag = listenEcho();
  if (!ag) {
    logWarn("overlay echo 听口失败: {}", ag.error());
    cap_run_ = newCapRunLocked(nullptr);
    return;
  }
  echo_ag_ = std::move(*ag);
  cap_run_ = newCapRunLocked(echo_ag_);
}

}  // namespace vorna::daemon
