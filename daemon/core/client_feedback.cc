// Feedback, the diagnostic snapshot and the free space: the client's side of the page's support
// and sign-up requests to the control server.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/core/client.h"
#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/clientlogger/clientlogger.h"
#include "pkg/diagdump/snap.h"
#include "pkg/feedbackclient/feedbackclient.h"
#include "pkg/httpclient/client.h"
#include "pkg/official/official_free.h"

namespace vorna::daemon {

// Fills a diagdump::SnapInput and builds the snapshot from it. Client fields and the signalling
// table's peer list are copied while mu_ is held. The data plane's address, WireGuard dump and
// per-peer wire figures are read after the lock is released. A peer with no entry in the wire
// figures gets zeroed stats.
diagdump::Snap Client::collectDiagSnap() {
  diagdump::SnapInput in;
  std::vector<signal::Peer> peers;
  bool sig = SigConnected();
  {
    std::lock_guard lock(mu_);
    in.version = std::string(kVersion);
    in.sn = cfg_.sn;
    in.pub_key = pub_key_;
    // Counts as connected only when an address is assigned and the user has not stopped the
    // client.
    in.connected = !assigned_ip_.empty() && !user_stopped_;
    in.assigned_ip = assigned_ip_;
    in.subnet_cidr = subnet_hint_;
    in.traffic_mode = traffic_mode_;
    in.nat_type = listen_nat_;
    in.stun_mapped = listen_mapped_;
    in.derp_active = derpActiveLocked();
    in.center_endpoint = center_.Endpoint;
    in.center_allowed_ips = center_.AllowedIPs;
    // With no signalling table the snapshot simply lists no peers.
    if (sig_table_) peers = sig_table_->List();
  }
  in.sig_connected = sig;
  in.local_ip = dp().Addresses().local_ipv4;
  in.wg_dump_output = dp().WGDumpText(kInterfaceName);
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  for (const signal::Peer& p : peers) {
    // The lookup uses the trimmed public key, so whitespace around the signalling copy of the key
    // does not lose the match.
    auto it = wire.find(std::string(str::TrimSpace(p.public_key)));
    PeerStats s = it != wire.end() ? it->second : PeerStats{};
    in.peers.push_back(diagdump::PeerInput{
        .public_key = p.public_key,
        .assigned_ip = p.assigned_ip,
        .selection_level = p.selection_level,
        .selected_endpoint = p.selected_endpoint,
        .allowed_ips = p.allowed_ips,
        .is_online = p.is_online,
        .last_handshake = s.last_handshake > 0 ? std::chrono::system_clock::time_point(
                                                     std::chrono::seconds(s.last_handshake))
                                               : std::chrono::system_clock::time_point{},
        .rx = s.rx_bytes,
        .tx = s.tx_bytes});
  }
  in.now = std::chrono::system_clock::now();
  return diagdump::BuildSnap(in);
}

// The serial number, token hint and server URL are read together under mu_. The request is then
// filled and sent with a client built on kSubmitTimeout. When logs are asked for, an encoded
// diagnostic snapshot named runtime.json is packed with the log directory under ConfigDir() and
// the default executable log directory.
Result<std::string> Client::SubmitFeedback(const std::string& category, const std::string& title,
                                           const std::string& description, bool include_logs,
                                           const std::optional<std::vector<std::string>>& images) {
  feedbackclient::SubmitReq req;
  std::string base;
  {
    std::lock_guard lock(mu_);
    req.sn = cfg_.sn;
    req.token_hint = feedbackclient::TokenHint(cfg_.network_token);
    base = serverURLLocked();
  }
  req.category = category;
  req.title = title;
  req.description = description;
  // Without images, images_b64 keeps its default.
  if (images) req.images_b64 = *images;
  req.include_logs = include_logs;
  req.client_ver = std::string(kVersion);
  if (include_logs) {
    std::string snap = diagdump::EncodeSnap(collectDiagSnap());
    auto zip = clientlogger::PackBundle(
        {{"runtime.json", snap}}, false,
        {(std::filesystem::path(ConfigDir()) / "log").string(), clientlogger::DefaultExeLogDir()});
    // A failed pack ends the call before any request is made.
    if (!zip) return std::unexpected(Wrapf(zip.error(), "打包诊断资料失败: {}", zip.error()));
    req.logs_b64 = base64::Encode(*zip);
  }
  httpclient::Client http(feedbackclient::kSubmitTimeout);
  return feedbackclient::SubmitWithClient(&http, base, req);
}

Result<nlohmann::json> Client::GetFeedback(const std::string& public_id) {
  auto r = feedbackclient::Get(ServerURL(), public_id);
  if (!r) return std::unexpected(r.error());
  // Serialising the reply and parsing it again turns whatever feedbackclient::Get returned into an
  // nlohmann::json value.
  return nlohmann::json::parse(r->dump());
}

Result<nlohmann::json> Client::ListMyFeedbacks() {
  std::string sn(str::TrimSpace(SN()));
  // An empty or blank serial number fails at once, without a network request.
  if (sn.empty()) return std::unexpected(Errorf("设备编码未就绪"));
  httpclient::Client http(feedbackclient::kQueryTimeout);
  auto items = feedbackclient::ListMineWithClient(&http, ServerURL(), sn);
  if (!items) return std::unexpected(items.error());
  nlohmann::json a = nlohmann::json::array();
  // Each item is converted by the same dump-and-parse step; an empty list yields an empty JSON
  // array.
  for (const auto& it : *items) a.push_back(nlohmann::json::parse(it.dump()));
  return a;
}

Result<std::string> Client::ApplyFreeSpace() {
  // Works on a copy of the configuration, so the values carried into UpdateSettings are the ones
  // read here.
  ClientConfig cfg = ConfigCopy();
  std::string sn(str::TrimSpace(cfg.sn));
  if (sn.empty()) return std::unexpected(Errorf("设备编码未就绪"));
  httpclient::Client http(official::kApplyFreeTimeout);
  auto tok = official::ApplyFreeWithClient(&http, sn, "linux");
  if (!tok) return std::unexpected(tok.error());
  // The settings are updated with "official", an empty string and the new token, keeping the
  // copied MTU, auto-connect and UI listen values. If this update fails, the token is not returned
  // even though the server issued it.
  if (Status st = UpdateSettings("official", "", *tok, cfg.mtu, cfg.auto_connect, cfg.ui_listen,
                                 std::nullopt);
      !st) {
    return std::unexpected(st.error());
  }
  return *tok;
}

}  // namespace vorna::daemon
