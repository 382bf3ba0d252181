/*
 * Builds the central client from the configuration file and the key files, and answers the short
 * commands' queries about it. NewClient loads the configuration, fills in a missing serial number,
 * makes sure the key pair exists, and only then constructs the object. Every accessor takes mu_
 * and returns a copy. Join-state changes go through markLatchLocked and markJoinLocked, which the
 * caller must run with mu_ held. Disconnect and StatusText combine the in-memory state with
 * runtime.json, and StatusText formats its report only after releasing the lock.
 */
#include "cmd/vorna-client-linux/client.h"

#include <fmt/format.h>

#include "pkg/base/exec.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/deviceid/deviceid.h"
#include "pkg/envcap/envcap.h"
#include "pkg/wgkey/wgkey.h"

namespace vorna::daemon {

// Looks the name up as a directory entry under sys_class_net, so the answer reflects the host at
// the moment of the call.
bool InterfaceExists(std::string_view name, const std::string& sys_class_net) {
  // An empty name or one containing '/' cannot name a single entry. For example, "../net" would
  // otherwise resolve to the parent listing itself and read as present.
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  return fs::Exists(fs::Join(sys_class_net, name));
}

namespace {

// Answers "is it installed" truthfully but starts nothing, so a status query never loads kernel
// modules or adds trial links.
class LookOnlyExec : public ExecRunner {
 public:
  // Reports every command as not started with exit code -1, so a back-end probe treats any trial
  // step as unavailable instead of running it.
  ExecResult Run(const std::vector<std::string>&, const ExecOptions&) override {
    return ExecResult{.exit_code = -1, .started = false};
  }
  // Only the installed-program check reaches the real runner, so "is it installed" answers stay
  // accurate.
  bool Has(const std::string& program) override { return RealExec().Has(program); }
};

}  // namespace

std::string DataplaneName() {
  LookOnlyExec exec;
  auto b = envcap::ChooseWGBackend(exec);
  // When no back-end is chosen, the name of kKernel is reported.
  return std::string(envcap::WGBackendName(b ? *b : envcap::WGBackend::kKernel));
}

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& cfg_path, ClientEnv env) {
  auto cfg = LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  // LoadConfig has already applied VORNA_SN, so a serial is generated only when neither the file
  // nor the environment supplies one.
  if (cfg->sn.empty()) {
    cfg->sn = deviceid::GenerateSN();
    // The serial number file keeps it too, so a failed save only costs a regeneration.
    (void)SaveConfig(cfg_path, *cfg);
  }
  // The key pair is ensured after the configuration has loaded, so a broken configuration stops
  // the start before any key file is written.
  auto keys = wgkey::EnsureFilePair(ConfigDir());
  if (!keys) return Fail(keys.error());
  // The constructor is private, so std::make_unique cannot reach it and plain new is used.
  return std::unique_ptr<Client>(
      new Client(cfg_path, std::move(*cfg), keys->private_key, keys->public_key, std::move(env)));
}

Client::Client(std::string cfg_path, ClientConfig cfg, std::string priv, std::string pub,
               ClientEnv env)
    : cfg_path_(std::move(cfg_path)),
      env_(std::move(env)),
      cfg_(std::move(cfg)),
      priv_key_(std::move(priv)),
      pub_key_(std::move(pub)) {}

ClientConfig Client::ConfigCopy() {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::string Client::SN() {
  std::lock_guard lock(mu_);
  return cfg_.sn;
}

std::string Client::PublicKey() {
  std::lock_guard lock(mu_);
  return pub_key_;
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return !assigned_ip_.empty();
}

state::JoinSnapshot Client::Join() {
  std::lock_guard lock(mu_);
  return join_;
}

bool Client::UserStoppedFlag() {
  std::lock_guard lock(mu_);
  return user_stopped_;
}

// Passes the three latch flags and the event to state::ApplyLatch and writes them back. It then
// advances join_ with the same event and derives assigned_ip_ and want_data_ from the new
// snapshot, so IsConnected always agrees with the join phase.
void Client::markLatchLocked(std::string_view event) {
  state::Latch l = state::ApplyLatch(
      {.SessionDead = session_dead_, .UserStopped = user_stopped_, .ForceHold = need_force_update_},
      event);
  session_dead_ = l.SessionDead;
  user_stopped_ = l.UserStopped;
  need_force_update_ = l.ForceHold;
  join_ = state::LatchJoin(join_, event);
  assigned_ip_ = join_.AssignedIP;
  want_data_ = state::WantData(join_);
}

// Does the same refresh of the derived fields for an explicit phase change with an address.
void Client::markJoinLocked(std::string_view next, std::string_view address) {
  join_ = state::ApplyJoin(join_, next, address);
  assigned_ip_ = join_.AssignedIP;
  want_data_ = state::WantData(join_);
}

void Client::MarkUserStopped() {
  std::lock_guard lock(mu_);
  markLatchLocked(state::kEvUserStop);
  // A user stop also drops any pending automatic connect that was queued after an update.
  force_auto_after_update_ = false;
}

Status Client::Disconnect() {
  std::lock_guard lock(mu_);
  // The user's stop outranks a dead session, and either one outranks idle. For example, after
  // MarkUserStopped the phase stays "UserStopped".
  std::string_view next = user_stopped_   ? state::kUserStopped
                          : session_dead_ ? state::kTokenRejected
                                          : state::kIdle;
  markJoinLocked(next, "");
  traffic_mode_.clear();
  derp_active_.clear();
  // runtime.json is written before the interface check, so the file records connected=false even
  // when the call then returns an error.
  saveRuntime(
      {.connected = false, .public_key = pub_key_, .sn = cfg_.sn, .server_url = cfg_.server_url},
      clock());
  if (InterfaceExists(kInterfaceName, env_.sys_class_net)) {
    // Removing the interface belongs to the data plane, which is not built in yet; saying
    // "disconnected" while it is still up would be a lie.
    return Failf("数据面尚未实现");
  }
  logInfo("已断开数据面（信令监督继续）");
  return Ok();
}

std::string Client::StatusText() {
  // The runtime file is read before taking the lock, so file I/O never blocks other callers.
  RuntimeState rt = loadRuntime();
  std::string sn, server, mapped, mode, relay;
  int qos = 0;
  bool auto_connect = false, stopped = false, force = false;
  {
    std::lock_guard lock(mu_);
    sn = cfg_.sn;
    server = cfg_.server_url;
    auto_connect = cfg_.auto_connect;
    mapped = listen_mapped_;
    mode = traffic_mode_;
    qos = qos_mbps_;
    relay = derp_active_;
    stopped = user_stopped_;
    force = need_force_update_;
  }
  // In-memory relay and traffic mode take precedence. When they are empty, as in a status-only
  // process that never joined, the values last written to runtime.json are shown instead.
  if (relay.empty()) relay = rt.derp_active;
  if (mode.empty()) mode = rt.traffic_mode;
  // The ClientEnv hook lets tests pin the back-end name; otherwise the side-effect-free probe
  // runs.
  std::string dataplane = env_.dataplane_name ? env_.dataplane_name() : DataplaneName();
  std::string out;
  out += fmt::format("version: {}\n", kVersion);
  out += fmt::format("sn: {}\n", sn);
  out += fmt::format("server: {}\n", server);
  out += fmt::format("runtime.connected: {}\n", rt.connected);
  out += fmt::format("runtime.assigned_ip: {}\n", rt.assigned_ip);
  out += fmt::format("interface {} exists: {}\n", kInterfaceName,
                     InterfaceExists(kInterfaceName, env_.sys_class_net));
  out += fmt::format("dataplane: {}\n", dataplane);
  out += fmt::format("当前网络流量模式: {}\n", mode);
  out += fmt::format("沃纳保障线路(DERP): {}\n", relay);
  out += fmt::format("P2P映射: {}\n", mapped);
  out += fmt::format("QoS: {} Mbps\n", qos);
  out += fmt::format("auto_connect: {} user_stopped: {} force_update: {}\n", auto_connect, stopped,
                     force);
  return out;
}

std::string Client::GetPasswordEnc() {
  std::lock_guard lock(mu_);
  return cfg_.ui_password_enc;
}

// Trims the text and takes a copy under the lock, then writes the file from that copy after
// release. The in-memory value therefore stays changed even if the save fails.
Status Client::SetPasswordEnc(std::string_view sealed) {
  ClientConfig copy;
  {
    std::lock_guard lock(mu_);
    cfg_.ui_password_enc = std::string(str::TrimSpace(sealed));
    copy = cfg_;
  }
  return SaveConfig(cfg_path_, copy);
}

}  // namespace vorna::daemon
