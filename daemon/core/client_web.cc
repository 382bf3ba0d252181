// What the web page reads from and asks of the client: peer rows with live numbers, the local
// configuration, the settings update, the latency figures and the path watch's metadata.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/net.h"
#include "pkg/base/strings.h"
#include "pkg/official/official.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// Reads ui_peers_, so the caller holds mu_. Each row's online flag and allowed IPs go to
// TargetsFromRows together with this client's own public key.
void Client::updateProbeTargetsLocked() {
  std::vector<ProbeRow> rows;
  rows.reserve(ui_peers_.size());
  for (const PeerDTO& r : ui_peers_) {
    rows.push_back(ProbeRow{
        .id = r.id, .pubKey = r.pubKey, .online = r.is_online, .allowedIps = r.allowedIps});
  }
  probe_->SetTargets(TargetsFromRows(rows, pub_key_));
}

// Takes no client lock and delegates the ping to the probe.
int Client::PingOverlay(const std::string& ip) { return probe_->pingHost(ip); }

// Returns the assigned IP and selection level recorded for this public key in the latest
// signalling table. An empty pair comes back when the key is empty, no table exists, or the key is
// unknown.
std::pair<std::string, std::string> Client::pathwatchMeta(const std::string& pub) {
  if (pub.empty()) return {};
  std::lock_guard lock(mu_);
  if (!sig_table_) return {};
  auto it = sig_table_->ByPub.find(pub);
  if (it == sig_table_->ByPub.end()) return {};
  return {it->second.assigned_ip, it->second.selection_level};
}

// The token is re-read from disk and trimmed. The log records only its length. server_url is
// echoed only in custom mode, and an unset auto_install_service shows as true.
nlohmann::json Client::LocalConfigMap() {
  std::lock_guard lock(mu_);
  refreshTokenFromDiskLocked();
  std::string mode = official::NormalizeMode(cfg_.api_mode);
  std::string token(str::TrimSpace(cfg_.network_token));
  bool ready = official::ConfigReady(cfg_.api_mode, cfg_.server_url, cfg_.network_token);
  logInfo("config 回显 path={} token_ready={} token_len={}", cfg_path_, ready, token.size());
  return nlohmann::json{{"api_mode", mode},
                        {"server_url", mode == "custom" ? cfg_.server_url : std::string()},
                        {"network_token", token},
                        {"mtu", cfg_.mtu},
                        {"auto_connect", cfg_.auto_connect},
                        {"ui_listen", cfg_.ui_listen},
                        {"auto_install_service", cfg_.auto_install_service.value_or(true)},
                        {"sn", cfg_.sn},
                        {"token_ready", ready},
                        {"network_token_prefix", official::NetworkTokenPrefix()}};
}

// Takes mu_ itself, so UpdateSettings calls it only after its own locked sections end.
std::string Client::ServerURL() {
  std::lock_guard lock(mu_);
  return serverURLLocked();
}

Status Client::UpdateSettings(std::string_view api_mode, std::string_view server_url,
                              std::string_view network_token, int mtu, bool auto_connect,
                              std::string_view ui_listen, std::optional<bool> auto_install) {
  std::string token(str::TrimSpace(network_token));
  ClientConfig cand;
  {
    std::lock_guard lock(mu_);
    std::string stored;
    // The file's token is preferred over memory, so a token written by another process is kept.
    if (auto disk = LoadConfig(cfg_path_))
      stored = std::string(str::TrimSpace(disk->network_token));
    if (stored.empty()) stored = tokenLocked();
    // A page that submits an empty token never clears a stored token.
    if (token.empty() && !stored.empty()) {
      logInfo("设置页提交空 Token，已保留 yaml 中的组网 Token");
      token = stored;
    }
    cand = cfg_;
  }
  std::string mode = official::NormalizeMode(api_mode);
  std::string addr = official::PersistServerURL(mode, server_url);
  std::string listen(str::TrimSpace(ui_listen));
  // Fallback order for the listen address: the submitted value, then the current config, then
  // kDefaultUIListen.
  if (listen.empty()) listen = std::string(str::TrimSpace(cand.ui_listen));
  if (listen.empty()) listen = std::string(kDefaultUIListen);
  // An MTU of 0 or below becomes the default. Anything above kMaxTunnelMTU is refused before any
  // state changes; the test shows 8921 refused and 8920 accepted.
  if (mtu < 1) mtu = kDefaultMTU;
  if (mtu > net::kMaxTunnelMTU)
    return Fail(Error(fmt::format("MTU 不能大于 {}", net::kMaxTunnelMTU)));
  // The same fields go into the candidate that is validated and into the live record.
  auto put = [&](ClientConfig& c) {
    c.api_mode = mode;
    c.server_url = addr;
    c.network_token = token;
    c.mtu = mtu;
    c.auto_connect = auto_connect;
    c.ui_listen = listen;
  };
  put(cand);
  // Validation runs on a copy, so a refused save leaves cfg_ untouched.
  if (Status st = ValidatePartial(cand); !st) return st;

  bool space_changed = false, had_ip = false;
  std::string old_listen;
  ClientConfig fallback;
  // Held from the change in memory to the end of the write, so that memory and file take
  // concurrent saves in one order.
  std::optional<ConfigLock> save(std::in_place, cfg_path_);
  {
    std::lock_guard lock(mu_);
    std::string cur_mode = official::NormalizeMode(cfg_.api_mode);
    // Both server addresses pass through PersistServerURL before comparison, so only a real change
    // of network counts.
    space_changed = token != tokenLocked() || mode != cur_mode ||
                    addr != official::PersistServerURL(cur_mode, cfg_.server_url);
    had_ip = !assigned_ip_.empty();
    old_listen = cfg_.ui_listen;
    put(cfg_);
    // auto_install changes the setting only when given; std::nullopt keeps the current value.
    if (auto_install) cfg_.auto_install_service = *auto_install;
    if (space_changed) {
      markLatchLocked(state::kEvTokenChanged);
      last_dial_hint_.clear();
      rejected_token_.clear();
    }
    // The secure client is rebuilt on every save with the new server and token, even when nothing
    // changed.
    sec_ = SecureClient::NewSecureClient(serverURLLocked(), token);
    fallback = cfg_;
  }
  // Only the page's own fields go into the file: the rest (the password `passwd` may have just
  // written) stay as the file holds them.
  auto saved = UpdateConfigLocked(*save, cfg_path_, fallback, [&](ClientConfig& disk) {
    put(disk);
    if (auto_install) disk.auto_install_service = *auto_install;
  });
  // The file lock is released before the disconnect and reconnect steps; a failed write returns
  // before them.
  save.reset();
  if (!saved) return Fail(saved.error());

  // Disconnect's result is ignored. The cached grant, the signalling table and the peer rows are
  // then dropped, so nothing from the previous network stays visible.
  if (space_changed) {
    (void)Disconnect();
    std::lock_guard lock(mu_);
    last_grant_.reset();
    sig_table_.reset();
    ui_peers_.clear();
  }
  EnsureSignal();
  // A reconnect needs a changed network, a ready config, and either an address held before the
  // save or auto_connect. A token change with auto_connect off and no address does not connect.
  if (space_changed && official::ConfigReady(mode, addr, token) && (had_ip || auto_connect)) {
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    // Connect runs on a spawned task, so the save returns without waiting for the join.
    if (!closed) spawn([this](std::stop_token) { (void)Connect(); });
  }
  std::string server = ServerURL();
  if (OnSettingsSaved) OnSettingsSaved(server);
  // A listen change is only logged; the running UI keeps its address until a restart.
  if (str::TrimSpace(old_listen) != listen) {
    logInfo("ui_listen 已改为 {}（需重启服务后生效）", listen);
  }
  return Ok();
}

}  // namespace vorna::daemon
