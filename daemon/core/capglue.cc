// The capability runner's glue: the edges of a slot from the peer table and the device, one slot
// (observe, report lost peers, ping the load), answers to "capq", the environment facts and the
// lost-peer weld that moves a silent peer one rung down the relay ladder.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/capslot/runner.h"
#include "pkg/derp/catalog.h"
#include "pkg/envcap/envcap.h"
#include "pkg/p2plog/p2plog.h"
#include "pkg/sdwan/stun.h"

namespace vorna::daemon {

std::shared_ptr<capslot::Runner> Client::newCapRunLocked(std::shared_ptr<echo::Agent> agent) {
  std::shared_ptr<capslot::Runner> run = capslot::Runner::New(std::move(agent));
  if (sig_slot_) run->SetSlot(sig_slot_->Duration());
  // The grant application learnt the listen port's NAT just before it builds the runner.
  run->SetLink("fixed", listen_nat_ == sdwan::kNATFullCone ? 1 : 0);
  run->SetProbe([this] { return envFactItems(); });
  run->SetOnLostWeld([this](const signal::LostMsg& m) { lostWeld(m); });
  return run;
}

std::vector<signal::CapItem> Client::envFactItems() {
  envcap::Facts f;
  {
    std::lock_guard lock(mu_);
    f.Tun = !assigned_ip_.empty();
    f.Echo = echo_ag_ != nullptr;
    f.Derp = derp_fo_ != nullptr;
    f.Overlay = !assigned_ip_.empty() && envcap::OverlayInputOK(kInterfaceName);
  }
  return envcap::Items(f);
}

std::vector<capslot::Edge> Client::collectCapEdgesLocked(
    const std::map<std::string, PeerStats>& wire) {
  if (!sig_table_) return {};
  return capslot::CollectEdges(sig_table_->List(), [&wire](const std::string& pub) {
    auto it = wire.find(pub);
    PeerStats s = it != wire.end() ? it->second : PeerStats{};
    return capslot::WireFigures{
        .HsUnix = s.last_handshake, .Rx = s.rx_bytes, .Tx = s.tx_bytes, .Endpoint = s.endpoint};
  });
}

void Client::RunCapSlot() { runCapSlot({}); }

void Client::spawnCapSlot() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  spawn([this](std::stop_token stop) { runCapSlot(stop); }, "vorna-capslot");
}

void Client::runCapSlot(std::stop_token stop) {
  std::shared_ptr<capslot::Runner> run;
  std::shared_ptr<signal::Conn> conn;
  std::vector<capslot::Edge> edges;
  bool retry = false;
  // One read of the device for every peer, before the client lock is taken.
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  {
    std::lock_guard lock(mu_);
    if (!sig_conn_ || assigned_ip_.empty()) return;
    if (!cap_run_) cap_run_ = newCapRunLocked(echo_ag_);
    run = cap_run_;
    conn = sig_conn_;
    edges = collectCapEdgesLocked(wire);
    retry = sig_table_.has_value() && (wg_retry_.load() || keepalivesOutOfStepLocked(wire));
  }
  capslot::Flush(conn, run.get(), run->Tick(stop, edges));
  if (!retry) return;
  (void)weld(std::nullopt, {});
}

void Client::answerCapQ() {
  std::shared_ptr<capslot::Runner> run;
  std::shared_ptr<signal::Conn> conn;
  std::vector<capslot::Edge> edges;
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  {
    std::lock_guard lock(mu_);
    if (!sig_conn_ || closed_) return;
    if (!cap_run_) cap_run_ = newCapRunLocked(echo_ag_);
    run = cap_run_;
    conn = sig_conn_;
    edges = collectCapEdgesLocked(wire);
  }
  // The answer probes peers for up to a slot's worth of time: never on the receive loop.
  spawn([run, conn,
         edges](std::stop_token stop) { (void)capslot::ReplyCapq(conn, run.get(), edges, stop); },
        "vorna-capq");
}

void Client::lostWeld(const signal::LostMsg& m) {
  std::lock_guard lock(mu_);
  if (!sig_table_) return;
  derp::Catalog cat =
      derp::SplitCatalog(last_grant_ ? last_grant_->derp_nodes : std::vector<signal::DerpNode>{});
  sdwan::AutoAvail avail = derp::Rungs(cat);
  std::string next = avail.StayOrNextAutoRelay(m.mode).SelectionLevel;
  if (str::TrimSpace(next).empty()) return;
  if (m.peer.empty() || !sig_table_->SetLostLevel(m.peer, next)) return;
  level_why_[m.peer] = LevelWhy{.level = next, .by = "ladder", .from = m.mode, .since = unixNow()};
  p2plog::Log("lost-weld peer={} from={} to={}", m.peer.substr(0, 8), m.mode, next);
  // Called from the runner's slot: the weld runs on the weld task, never inside the slot.
  requestWeldLocked({});
}

std::shared_ptr<capslot::Runner> Client::CapRunnerForTest() {
  std::lock_guard lock(mu_);
  return cap_run_;
}

}  // namespace vorna::daemon
