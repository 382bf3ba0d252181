/*
 * Builds and runs the daemon's network client. NewClient loads client.yaml, fills in a serial
 * number and, unless look_only, a key pair, picks a host data plane and starts the signalling
 * watcher. One mutex, mu_, guards the join state, the configuration copy and the signalling
 * fields, and the plain accessors copy a field under it. Background work runs on tasks started by
 * spawn and joined by joinTasks under a separate tasks_mu_. Connect validates, checks the host and
 * replays a held grant; Disconnect tears down only the data plane; Shutdown closes everything
 * within a time budget, and Reopen undoes it if no later shutdown intervened.
 */
#include "daemon/core/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/exec.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/deviceid/deviceid.h"
#include "pkg/envcap/envcap.h"
#include "pkg/official/official.h"
#include "pkg/wgkey/wgkey.h"

namespace vorna::daemon {

// Empty names and names containing '/' are rejected, so the name cannot reach outside
// sys_class_net. Otherwise the interface exists when an entry of that name is present there.
bool InterfaceExists(std::string_view name, const std::string& sys_class_net) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  return fs::Exists(fs::Join(sys_class_net, name));
}

// After trimming, a hint counts when any of the three server phrases appears anywhere in it. A
// blank hint never counts.
bool IsTokenInvalidHint(std::string_view hint) {
  std::string_view h = str::TrimSpace(hint);
  if (h.empty()) return false;
  for (std::string_view t : {"token无效或者过期。", "无效的组网空间 Token", "缺少组网空间 Token"}) {
    if (h.find(t) != std::string_view::npos) return true;
  }
  return false;
}

SecureClient::SecureClient(std::string_view server_url, std::string_view token) {
  std::string_view u = str::TrimSpace(server_url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  server_url_ = std::string(u);
  token_ = std::string(str::TrimSpace(token));
}

// Wall-clock seconds plus the stored offset. For example, a clock at 1000 s with an offset of -3
// gives 997.
int64_t SecureClient::nowUnix(Clock& clock) const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch());
  return s.count() + clock_offset_sec_.load();
}

// A failed load stops here with its error, so an unreadable configuration never gets a generated
// serial number written over it.
Result<std::unique_ptr<Client>> Client::NewClient(const std::string& cfg_path, ClientEnv env) {
  auto cfg = LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  // A look-only client reads the stored serial number and writes nothing. Any other client with an
  // empty sn generates one and saves it.
  if (cfg->sn.empty() && env.look_only) {
    cfg->sn = deviceid::StoredSN();
  } else if (cfg->sn.empty()) {
    std::string sn = deviceid::GenerateSN();
    // The serial number file keeps it too, so a failed save only costs a regeneration. Another
    // process starting at the same moment may have saved one first: that one is kept.
    auto saved = UpdateConfig(cfg_path, *cfg, [&](ClientConfig& disk) {
      if (disk.sn.empty()) disk.sn = sn;
    });
    // The saved record wins when it has an sn, which may be one another process wrote first. When
    // the save failed, the generated value is used for this run.
    cfg->sn = saved && !saved->sn.empty() ? saved->sn : sn;
  }
  wgkey::KeyPair keys;
  // Look-only clients skip the key files, so keys stays empty.
  if (!env.look_only) {
    auto made = wgkey::EnsureFilePair(ConfigDir());
    if (!made) return Fail(made.error());
    keys = std::move(*made);
  }
  std::unique_ptr<Host> owned;
  // A host given in env is used but not owned. Otherwise make_host must exist and return a host,
  // which the client then owns.
  if (env.host == nullptr) {
    if (!env.make_host) return Failf("{}", "没有可用的主机数据面");
    owned = env.make_host(env.probe_backend, env.exec);
    if (owned == nullptr) return Failf("{}", "没有可用的主机数据面");
  }
  std::unique_ptr<Client> c(new Client(cfg_path, std::move(*cfg), keys.private_key, keys.public_key,
                                       std::move(env), std::move(owned)));
  // A wireguard-go that dies takes vorna0 with it: the run loop looks at once instead of at its
  // next tick.
  c->dp().SetOnInterfaceLost(
      [wake = c->loop_wake_](const std::string&, const std::string&) { wake->Fire(); });
  // The watcher starts only after the client is fully built, because its task reads the client's
  // fields.
  c->startWatcher();
  return c;
}

void Client::startWatcher() {
  // Without signal_watcher nothing redials on its own.
  if (!env_.signal_watcher) return;
  // The slot length is read once, so the watcher keeps this period even if the slot clock changes
  // later.
  int64_t period = SlotSeconds();
  spawn(
      [this, period](std::stop_token stop) {
        while (clock().SleepFor(std::chrono::seconds(period), stop)) {
          if (stop.stop_requested()) return;
          bool dial = false;
          {
            std::lock_guard lock(mu_);
            if (closed_) return;
            // A dial is due only when there is no connection, a token is set and the session is
            // not marked dead.
            dial = sig_conn_ == nullptr && !tokenLocked().empty() && !session_dead_;
          }
          // EnsureSignal is called after mu_ is released.
          if (dial) EnsureSignal();
        }
      },
      "vorna-watcher");
}

Client::Client(std::string cfg_path, ClientConfig cfg, std::string priv, std::string pub,
               ClientEnv env, std::unique_ptr<Host> owned)
    : cfg_path_(std::move(cfg_path)),
      env_(std::move(env)),
      owned_host_(std::move(owned)),
      dp_(env_.host != nullptr ? env_.host : owned_host_.get()),
      cfg_(std::move(cfg)),
      priv_key_(std::move(priv)),
      pub_key_(std::move(pub)),
      replayer_(env_.clock != nullptr ? *env_.clock : RealClock()) {
  // The secure client takes the URL resolved from api_mode, so official mode uses the built-in
  // server even though server_url is empty.
  sec_ = SecureClient::NewSecureClient(official::ResolveServerURL(cfg_.api_mode, cfg_.server_url),
                                       cfg_.network_token);
  sig_slot_ = signal::NewSlotClock();
  LatencyProbeHooks hooks{.isConnected = [this] { return IsConnected(); },
                          .assignedAddress = [this] { return AssignedIP(); }};
  // An injected ping wins. An injected host without one gets a ping that always answers -1, so the
  // probe never sends from a test host. Otherwise the hooks keep their own default.
  if (env_.latency_ping) {
    hooks.ping = env_.latency_ping;
  } else if (env_.host != nullptr) {
    hooks.ping = [](const std::string&, const std::string&, std::stop_token) { return -1; };
  }
  probe_ = std::make_unique<LatencyProbe>(std::move(hooks));
}

// closed_ is set first so the watcher and new work stop. Signalling is closed and cancelled under
// the lock. The uplinks are closed after the lock is released, and then the probe and the replayer
// are stopped. The final join has no deadline.
Client::~Client() {
  Uplinks uplinks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (sig_conn_) sig_conn_->Close();
    if (sig_cancel_) sig_cancel_->request_stop();
    uplinks = takeUplinksLocked();
  }
  uplinks.Close();
  probe_->Stop();
  replayer_.Stop();
  joinTasks(std::nullopt);
}

// ---- tasks ----

std::stop_source Client::spawn(std::function<void(std::stop_token)> fn, const char* name) {
  // Only tasks whose done flag is set are joined, so reaping never blocks. The calling thread is
  // skipped because a thread cannot join itself.
  std::lock_guard lock(tasks_mu_);
  // Reap finished tasks so a long-lived client does not collect dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // done is set only after fn returns, so a reaped thread has already left its work.
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done, name](std::stop_token st) {
                          SetThreadName(name);
                          fn(st);
                          done->store(true);
                        }),
                        done});
  // The returned stop source lets the caller stop just this task.
  return tasks_.back().thread.get_stop_source();
}

// Returns true when every task was joined, or when the only one left is the calling task itself.
bool Client::joinTasks(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Tasks left running: the calling task itself (a self-update shuts the client down from one),
  // and with a deadline the ones that outlive it. They stay in the list, so the destructor still
  // joins them; a process that exits now simply ends them.
  std::list<Task> left;
  bool all = true;
  // Tasks may start further tasks while finishing (a supervisor's exit starts the next
  // generation, refused once closed_), so drain until the list stays empty.
  for (int round = 0; round < 8; ++round) {
    std::list<Task> taken;
    {
      std::lock_guard lock(tasks_mu_);
      taken.swap(tasks_);
    }
    if (taken.empty()) break;
    // Stop is requested of all taken tasks before any is waited on, so they wind down together
    // rather than one after another.
    for (auto& t : taken) t.thread.request_stop();
    for (auto it = taken.begin(); it != taken.end();) {
      const bool self = it->thread.get_id() == std::this_thread::get_id();
      if (self && !deadline) {
        // The destructor running on a task of its own: nobody is left to join it.
        it->thread.detach();
        it = taken.erase(it);
        continue;
      }
      // A task on the calling thread never counts as finished. Others are polled every 5 ms until
      // done or past the deadline; without a deadline, join simply blocks.
      bool finished = !self;
      if (finished && deadline) {
        while (!it->done->load() && std::chrono::steady_clock::now() < *deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        finished = it->done->load();
      }
      if (finished) {
        it->thread.join();
        it = taken.erase(it);
      } else {
        // all drops to false only for a task other than the caller that outlived the deadline.
        all = all && self;
        auto next = std::next(it);
        left.splice(left.end(), taken, it);
        it = next;
      }
    }
  }
  // The tasks left over go back into tasks_, after any started meanwhile.
  std::lock_guard lock(tasks_mu_);
  tasks_.splice(tasks_.end(), left);
  return all;
}

// ---- plain reads ----

ClientConfig Client::ConfigCopy() {
  // The plain reads here each copy their field under mu_, so the caller gets a consistent value
  // without holding the lock.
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
// Connected means only that an address is assigned; the interface is not checked.
bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return !assigned_ip_.empty();
}
std::string Client::AssignedIP() {
  std::lock_guard lock(mu_);
  return assigned_ip_;
}
state::JoinSnapshot Client::Join() {
  std::lock_guard lock(mu_);
  return join_;
}
std::string Client::SubnetHint() {
  std::lock_guard lock(mu_);
  return subnet_hint_;
}
int Client::QoSMbps() {
  std::lock_guard lock(mu_);
  return qos_mbps_;
}
int Client::Keepalive() {
  std::lock_guard lock(mu_);
  return keepalive_;
}
PeerSpec Client::Center() {
  std::lock_guard lock(mu_);
  return center_;
}
int Client::ListenPort() {
  std::lock_guard lock(mu_);
  return wg_listen_port_;
}
std::string Client::ListenMapped() {
  std::lock_guard lock(mu_);
  return listen_mapped_;
}
std::string Client::TrafficMode() {
  std::lock_guard lock(mu_);
  return traffic_mode_;
}
uint64_t Client::SigGen() {
  std::lock_guard lock(mu_);
  return sig_gen_;
}
std::optional<signal::Grant> Client::LastGrant() {
  std::lock_guard lock(mu_);
  return last_grant_;
}
std::shared_ptr<SecureClient> Client::Secure() {
  std::lock_guard lock(mu_);
  return sec_;
}
std::string Client::LastDialHint() {
  std::lock_guard lock(mu_);
  return last_dial_hint_;
}
bool Client::IsSessionDead() {
  std::lock_guard lock(mu_);
  return session_dead_;
}
bool Client::UserStoppedFlag() {
  std::lock_guard lock(mu_);
  return user_stopped_;
}
bool Client::NeedForceUpdate() {
  std::lock_guard lock(mu_);
  return need_force_update_;
}
std::string Client::ForceUpdateMessage() {
  std::lock_guard lock(mu_);
  // The message is returned only while the forced-update latch is set; otherwise the text is
  // empty.
  return need_force_update_ ? "当前客户端版本过低或已被管控端封禁，请升级到最新版本后再组网" : "";
}
// Asks the data plane directly, without mu_.
bool Client::InterfaceUp() { return dp().InterfaceExists(kInterfaceName); }

// ---- join state ----

std::string Client::tokenLocked() const { return std::string(str::TrimSpace(cfg_.network_token)); }

std::string Client::serverURLLocked() const {
  return official::ResolveServerURL(cfg_.api_mode, cfg_.server_url);
}

// Applies one event to the three latch flags and to the join snapshot, then derives assigned_ip_
// and want_data_ from join_ again, so they cannot drift from it.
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

void Client::markJoinLocked(std::string_view next, std::string_view address) {
  join_ = state::ApplyJoin(join_, next, address);
  assigned_ip_ = join_.AssignedIP;
  want_data_ = state::WantData(join_);
}

// The wake is created on first use. Notify lets a WaitIP blocked on it check the address again.
void Client::signalIPWaitLocked() {
  if (!ip_wait_) ip_wait_ = std::make_shared<Wake>();
  ip_wait_->Notify();
}

// Runs only while the in-memory token is blank. It copies the disk token, takes the disk api_mode
// only when its own is empty, and rebuilds the secure client. server_url is not read from disk.
void Client::refreshTokenFromDiskLocked() {
  if (!str::TrimSpace(cfg_.network_token).empty()) return;
  auto disk = LoadConfig(cfg_path_);
  if (!disk) return;
  std::string tok(str::TrimSpace(disk->network_token));
  if (tok.empty()) return;
  cfg_.network_token = tok;
  if (cfg_.api_mode.empty()) cfg_.api_mode = disk->api_mode;
  sec_ = SecureClient::NewSecureClient(serverURLLocked(), tok);
  logInfo("已从 {} 补回组网 Token（len={}）", cfg_path_, tok.size());
}

bool Client::TokenReady() {
  std::lock_guard lock(mu_);
  refreshTokenFromDiskLocked();
  return official::ConfigReady(cfg_.api_mode, cfg_.server_url, cfg_.network_token);
}

bool Client::AutoConnectEnabled() {
  std::lock_guard lock(mu_);
  refreshTokenFromDiskLocked();
  // Either the saved auto_connect or the one-time flag after an update allows it. Every latch
  // still blocks, and so does an unready configuration.
  return (cfg_.auto_connect || force_auto_after_update_) &&
         official::ConfigReady(cfg_.api_mode, cfg_.server_url, cfg_.network_token) &&
         !user_stopped_ && !need_force_update_ && !session_dead_;
}

Status Client::ValidateConfig() {
  std::lock_guard lock(mu_);
  refreshTokenFromDiskLocked();
  return daemon::ValidateConfig(cfg_);
}

// The hint must name a bad token. The token then stays invalid unless a different non-empty token
// replaced the rejected one. For example, with "A" rejected and "B" current this is false; with
// "A" current, or nothing recorded, it is true.
bool Client::tokenInvalidLocked() {
  if (!IsTokenInvalidHint(last_dial_hint_)) return false;
  std::string cur = tokenLocked();
  return !(!rejected_token_.empty() && !cur.empty() && rejected_token_ != cur);
}

bool Client::TokenInvalid() {
  std::lock_guard lock(mu_);
  return tokenInvalidLocked();
}

// The latch and the rejected token are recorded first. Disconnect then runs without mu_ held,
// because its teardown locks mu_ itself. Finally signalling is halted and the held URL, token and
// key are cleared, so no later dial reuses them.
void Client::RejectInvalidToken() {
  {
    std::lock_guard lock(mu_);
    if (!tokenInvalidLocked()) return;
    markLatchLocked(state::kEvTokenFatal);
    rejected_token_ = tokenLocked();
    force_auto_after_update_ = false;
    last_dial_hint_ = "token无效或者过期。";
  }
  (void)Disconnect();
  {
    std::lock_guard lock(mu_);
    haltSignalLocked(true);
    sig_hold_url_.clear();
    sig_hold_tok_.clear();
    sig_hold_pub_.clear();
  }
  logWarn("第40条 Token 无效，已停止全部连接");
}

void Client::MarkUserStopped() {
  std::lock_guard lock(mu_);
  markLatchLocked(state::kEvUserStop);
  force_auto_after_update_ = false;
}

void Client::ClearUserStopped() {
  std::lock_guard lock(mu_);
  // Forgetting the rejected token lets the hint alone decide validity again on the next check.
  markLatchLocked(state::kEvUserConnect);
  rejected_token_.clear();
}

void Client::EnableForceAutoAfterUpdate() {
  std::lock_guard lock(mu_);
  force_auto_after_update_ = true;
  markLatchLocked(state::kEvUserConnect);
}

void Client::ClearForceUpdate() {
  std::lock_guard lock(mu_);
  markLatchLocked(state::kEvOtaCurrent);
}

// The slot clock is created on first use, so callers never see it null.
std::shared_ptr<signal::SlotClock> Client::slotClockLocked() {
  if (!sig_slot_) sig_slot_ = signal::NewSlotClock();
  return sig_slot_;
}

std::shared_ptr<signal::SlotClock> Client::SlotClock() {
  std::lock_guard lock(mu_);
  return slotClockLocked();
}

int Client::SlotSeconds() { return static_cast<int>(SlotClock()->Seconds()); }

bool Client::TakeSlotKick() { return SlotClock()->Kick().TryTake(); }

void Client::SetSlotKickListener(std::function<void()> listener) {
  loop_wake_->Set(std::move(listener));
}

bool Client::SigConnected() {
  std::shared_ptr<signal::Conn> conn;
  int64_t sec = 0;
  {
    std::lock_guard lock(mu_);
    conn = sig_conn_;
    sec = slotClockLocked()->Seconds();
  }
  // The connection counts as stale after six slots of silence; with a 10 s slot that is 60 s.
  return conn != nullptr && !conn->Stale(std::chrono::seconds(6 * sec));
}

void Client::persistRuntimeLocked() {
  saveRuntime({.connected = true,
               .assigned_ip = assigned_ip_,
               .public_key = pub_key_,
               .sn = cfg_.sn,
               .server_url = cfg_.server_url,
               .derp_active = derpActiveLocked(),
               .traffic_mode = traffic_mode_},
              clock());
}

// Returns true as soon as an address is assigned, and false as soon as a dial hint is set.
// Otherwise it waits on the shared wake and checks again. At the deadline, or when a wait times
// out, the answer is whatever IsConnected says then.
bool Client::WaitIP(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lock(mu_);
      if (!assigned_ip_.empty()) return true;
      if (!str::TrimSpace(last_dial_hint_).empty()) return false;
      if (!ip_wait_) ip_wait_ = std::make_shared<Wake>();
      w = ip_wait_;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !w->WaitFor(left)) {
      return IsConnected();
    }
  }
}

// An injected readiness check wins; otherwise the data plane's backend is mapped onto the envcap
// kind.
Status Client::readinessCheck() {
  if (env_.readiness) return env_.readiness();
  envcap::WGBackend b = dp().backend() == wg::Backend::kUserspace ? envcap::WGBackend::kUserspace
                                                                  : envcap::WGBackend::kKernel;
  return envcap::ReadyForUpgrade(b, RealExec());
}

// Validation comes first; it also reloads a blank token from disk. Then the user-connect latch and
// the host checks run under mu_, and the readiness check runs outside it. A client already
// connected with its interface up returns at once.
Status Client::Connect() {
  if (Status st = ValidateConfig(); !st) return st;
  {
    std::lock_guard lock(mu_);
    markLatchLocked(state::kEvUserConnect);
    if (Status st = dp().CheckWireGuard(); !st) return st;
    if (Status st = dp().checkIPRoute(); !st) return st;
  }
  if (Status st = readinessCheck(); !st) return st;
  std::optional<signal::Grant> grant;
  uint64_t gen = 0;
  std::string tok;
  {
    std::lock_guard lock(mu_);
    if (sig_conn_ && !assigned_ip_.empty() && dp().InterfaceExists(kInterfaceName)) {
      logInfo("已在组网，跳过重拨信令 ip={}", assigned_ip_);
      return Ok();
    }
    const uint64_t before = sig_gen_;
    ensureSignalLocked();
    // A new dial starts here (after a rejected token or a dead session the old one was stopped for
    // good): the hint of the old dial must not decide this one before it has even been tried.
    if (sig_gen_ != before) last_dial_hint_.clear();
    grant = last_grant_;
    gen = sig_gen_;
    tok = tokenLocked();
  }
  // A grant already held is replayed through handlers bound to the current generation and token,
  // outside mu_, so the join can finish without waiting for a new frame.
  if (grant && grant->Ready()) {
    signal::Handlers h = signalHandlers(gen, tok);
    h.OnGrant(*grant);
  }
  std::lock_guard lock(mu_);
  force_auto_after_update_ = false;
  // Runtime state and the latency probe start only once an address is assigned; otherwise the
  // grant frame will finish the join.
  if (!assigned_ip_.empty()) {
    persistRuntimeLocked();
    probe_->startLatencyProbe();
    logInfo("已连接: sn={} ip={} qos={}Mbps mode={}", cfg_.sn, assigned_ip_, qos_mbps_,
            traffic_mode_);
  } else {
    logInfo("已请求入网，等待 grant 帧");
  }
  return Ok();
}

Status Client::Disconnect() {
  tearDownDataPlane();
  // The probe's passes take the client lock, so it is stopped (and joined) after it is released.
  probe_->Stop();
  return Ok();
}

void Client::tearDownDataPlane() {
  std::lock_guard lock(mu_);
  // The phase left behind ranks the user's stop above a dead session, and a dead session above
  // plain idle.
  std::string_view next = user_stopped_   ? state::kUserStopped
                          : session_dead_ ? state::kTokenRejected
                                          : state::kIdle;
  markJoinLocked(next, "");
  if (echo_ag_) {
    echo_ag_->Close();
    echo_ag_.reset();
  }
  cap_run_.reset();
  // The UDP relay stays: it is ready for the next join while nobody is online.
  stopDERPLocked();
  ui_peers_.clear();
  dp().ClearQoS(kInterfaceName);
  if (Status st = dp().TearDownInterface(kInterfaceName); !st) {
    logErr("拆除接口: {}", st.error());
  }
  traffic_mode_.clear();
  // The record keeps the key, sn and URL but marks the client disconnected and drops the address.
  saveRuntime(
      {.connected = false, .public_key = pub_key_, .sn = cfg_.sn, .server_url = cfg_.server_url},
      clock());
  logInfo("已断开数据面（信令监督继续）");
}

Status Client::Shutdown() {
  // A stop signal can come while a self-update shuts the client down: the second call waits for
  // the first (which is bounded) instead of racing it over the same connections and threads, and
  // then finds little left to do.
  std::lock_guard serial(shutdown_mu_);
  std::shared_ptr<signal::Conn> conn;
  std::optional<std::stop_source> cancel;
  std::string sn, pub, server;
  Uplinks uplinks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++shutdowns_;
    markJoinLocked(state::kIdle, "");
    conn = std::move(sig_conn_);
    sig_conn_.reset();
    cancel = std::move(sig_cancel_);
    sig_cancel_.reset();
    // A reopened client starts a fresh signalling generation.
    sig_hold_url_.clear();
    sig_hold_tok_.clear();
    sig_hold_pub_.clear();
    uplinks = takeUplinksLocked();
    cap_run_.reset();
    ui_peers_.clear();
    traffic_mode_.clear();
    sn = cfg_.sn;
    pub = pub_key_;
    server = cfg_.server_url;
  }
  // Cleared outside mu_, since it is read without the lock.
  wg_retry_.store(false);
  // Signalling first, while everything else still stands: the server hears 1000, and a dial in
  // progress gives up.
  if (cancel) cancel->request_stop();
  if (conn) conn->Close();
  // Whatever may wait on the network (a relay dial, a probe) stops on a task of its own, so the
  // host state below never waits for it.
  for (auto& close : uplinks.Closers()) spawn([close](std::stop_token) { close(); });
  spawn([this](std::stop_token) { probe_->Stop(); });
  dp().ClearQoS(kInterfaceName);
  if (Status st = dp().TearDownInterface(kInterfaceName); !st) {
    logErr("拆除接口: {}", st.error());
  }
  saveRuntime({.connected = false, .public_key = pub, .sn = sn, .server_url = server}, clock());
  logInfo("已退出（信令已关）");
  // Only now the joins, within a budget: a task still busy after it (a download, a silent relay)
  // is left to the destructor, or to the process exit that follows.
  if (!joinTasks(std::chrono::steady_clock::now() + kShutdownJoinBudget)) {
    logWarn("退出时仍有后台任务未结束，不再等待");
  }
  return Ok();
}

uint64_t Client::ShutdownCount() {
  std::lock_guard lock(mu_);
  return shutdowns_;
}

// Succeeds only while closed and when no shutdown happened since the caller read the count. For
// example, a caller that read 3 is refused once a second Shutdown has made it 4.
bool Client::Reopen(uint64_t shutdown) {
  std::lock_guard serial(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    if (!closed_ || shutdowns_ != shutdown) return false;
    closed_ = false;
  }
  startWatcher();
  logInfo("客户端已恢复运行，等待重新入网");
  return true;
}

std::string Client::GetPasswordEnc() {
  // The watch calls back only when the file changed and loads. The callback takes mu_ itself, so
  // Refresh runs without it. Only ui_password_enc is taken from disk.
  cfg_watch_.Refresh(cfg_path_, [this](const ClientConfig& disk) {
    std::lock_guard lock(mu_);
    cfg_.ui_password_enc = disk.ui_password_enc;
  });
  std::lock_guard lock(mu_);
  return cfg_.ui_password_enc;
}

// The file lock is held across both the memory change and the disk update, so another writer
// cannot slip in between. The memory copy serves as the record to start from when the file is
// missing, and the file's other fields are kept.
Status Client::SetPasswordEnc(std::string_view sealed) {
  std::string text(str::TrimSpace(sealed));
  ConfigLock save(cfg_path_);
  ClientConfig fallback;
  {
    std::lock_guard lock(mu_);
    cfg_.ui_password_enc = text;
    fallback = cfg_;
  }
  auto saved = UpdateConfigLocked(save, cfg_path_, fallback,
                                  [&](ClientConfig& disk) { disk.ui_password_enc = text; });
  if (!saved) return Fail(saved.error());
  return Ok();
}

// ---- test hooks ----

void Client::MarkJoinForTest(std::string_view phase, std::string_view address) {
  // The test hooks set fields directly under mu_, skipping validation and persistence.
  std::lock_guard lock(mu_);
  markJoinLocked(phase, address);
}
void Client::SetDialHintForTest(std::string hint) {
  std::lock_guard lock(mu_);
  last_dial_hint_ = std::move(hint);
}
void Client::SetTokenForTest(std::string token) {
  std::lock_guard lock(mu_);
  cfg_.network_token = std::move(token);
}
void Client::SetServerURLForTest(std::string url) {
  std::lock_guard lock(mu_);
  cfg_.server_url = std::move(url);
}
void Client::SetBusyForTest(applygate::KeySet busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
}

}  // namespace vorna::daemon
