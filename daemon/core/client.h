// The central client object: it owns the loaded configuration, the device identity (serial number
// and WireGuard key pair), the join state with its three latches, the signalling supervisor and
// its peer table, the WireGuard data plane it was given, and the apply gate between the two.
//
// Locking: one mutex (`mu_`, the client lock) guards every field below it. Operations whose names
// end in `Locked` expect the caller to hold it; every other public operation takes it itself, so
// any thread may call them. The apply gate's lock is taken inside the client lock only. Callbacks
// (`OnOta`, `OnSettingsSaved`) are called without the lock. Nothing that waits on the network or on
// a slow device runs under the client lock: relay dials, name lookups, STUN, the capability
// runner's busy set and device reads happen before it is taken, and the result is committed under
// it. Welds are serialised by `weld_mu_`, taken before the client lock; the signalling receive
// loop only records the member list and queues a weld on the weld task.
//
// Threads the client owns (all std::jthread, all joined by Shutdown or the destructor): the signal
// watcher, one signalling supervisor per generation, and short tasks started by the signalling
// handlers (grant application, re-weld after a relay change, the update callback); the replay
// series of the apply gate lives in its Replayer. Nothing outlives the client.
//
// The implementation is split: client.cc (construction, join state, connect/disconnect/shutdown,
// status), grant.cc (grant application), signal_glue.cc (supervisor and handlers), weld.cc (peers
// to WireGuard).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/api/client_view.h"
#include "daemon/api/host.h"
#include "daemon/api/local_client.h"
#include "daemon/api/loop_client.h"
#include "daemon/api/version.h"
#include "daemon/config/config.h"
#include "daemon/probe/latency_probe.h"
#include "pkg/applygate/gate.h"
#include "pkg/applygate/replay.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/exec.h"
#include "pkg/base/wake.h"
#include "pkg/capslot/runner.h"
#include "pkg/derp/catalog.h"
#include "pkg/derp/failover.h"
#include "pkg/derpudp/client.h"
#include "pkg/diagdump/snap.h"
#include "pkg/echo/agent.h"
#include "pkg/sdwan/levels.h"
#include "pkg/sdwan/stun.h"
#include "pkg/signal/conn.h"
#include "pkg/signal/keepalive.h"
#include "pkg/signal/messages.h"
#include "pkg/signal/table.h"
#include "pkg/state/state.h"

namespace vorna::daemon {

// How long Shutdown waits for the client's tasks once the host state is torn down.
inline constexpr std::chrono::seconds kShutdownJoinBudget{2};

// Whether a network interface of this name exists (looked up under `sys_class_net`).
bool InterfaceExists(std::string_view name, const std::string& sys_class_net = "/sys/class/net");

// Token-invalid dial hints: the ones that mean "this token will never be accepted".
bool IsTokenInvalidHint(std::string_view hint);

// The control server's URL and token, and the offset of its clock from ours.
class SecureClient {
 public:
  SecureClient() = default;
  SecureClient(std::string_view server_url, std::string_view token);
  static std::shared_ptr<SecureClient> NewSecureClient(std::string_view server_url,
                                                       std::string_view token) {
    return std::make_shared<SecureClient>(server_url, token);
  }
  const std::string& ServerURL() const { return server_url_; }
  const std::string& NetworkToken() const { return token_; }
  void SetClockOffset(int64_t s) { clock_offset_sec_.store(s); }
  int64_t ClockOffset() const { return clock_offset_sec_.load(); }
  // Local Unix seconds plus the server's offset.
  int64_t nowUnix(Clock& clock) const;

 private:
  std::string server_url_;
  std::string token_;
  std::atomic<int64_t> clock_offset_sec_{0};
};

// What the client reads from and does to the host; tests point it elsewhere.
struct ClientEnv {
  std::string sys_class_net = "/sys/class/net";
  // The WireGuard back-end the status shows; unset: the data plane's back-end.
  std::function<std::string()> dataplane_name;
  Clock* clock = nullptr;  // nullptr: the real clock
  // The host to use, or (when unset) the maker of the client's own host, called by NewClient with
  // `probe_backend` and `exec`. One of them is required.
  Host* host = nullptr;
  std::function<std::unique_ptr<Host>(bool probe_backend, ExecRunner* exec)> make_host;
  ExecRunner* exec = nullptr;  // the host commands of a host NewClient makes; nullptr: its default
  // When NewClient makes the host: probe like a daemon (may load the module) or only look
  // (commands that must not change the host).
  bool probe_backend = true;
  // The commands that only read or tear down must never dial the control server.
  bool signal_watcher = true;
  // Leaves the host's files as they are: no serial number made or saved and no key pair written
  // (the client then holds no keys). For a command that only looks, on a host not set up yet.
  bool look_only = false;
  // Environment readiness before a join and before every signalling dial; unset: the host check
  // for the data plane's back-end.
  std::function<Status()> readiness;
  // Signalling TCP from the physical uplink; off: plain resolve and connect (tests on loopback).
  bool underlay_dial = true;
  // A weld of its own when a staggered greeting falls due; off: the greeting goes out with the
  // next weld (tests that count a weld's reads and writes).
  bool greet_timer = true;
  // The listen-port STUN exchange; unset: sdwan::BindListenMappingPair.
  std::function<sdwan::ListenMapping(std::string_view, std::string_view, std::string_view,
                                     sdwan::Duration)>
      bind_listen;
  // The host's first public IPv4 address; unset: from the host's interfaces.
  std::function<std::string()> first_public_ipv4;
  // The latency probe's ping. Unset: the real `ping` when the client built its own data plane,
  // and "no answer" when a data plane was injected (tests must not ping overlay addresses).
  std::function<int(const std::string&, const std::string&, std::stop_token)> latency_ping;
  // Opens the overlay echo agent. Unset: the real echo port over the host's load. Tests narrow
  // it to loopback so that no probe leaves the machine.
  std::function<Result<std::shared_ptr<echo::Agent>>()> echo_listen;
  // Turns the host's IPv4 forwarding on and says whether it is on. Unset: the host's own switch.
  std::function<bool()> enable_forward;
};

// The host's load as the overlay echo agent carries it.
echo::Load HostEchoLoad();
// The TCP nodes of a relay catalogue; refused entries are logged.
std::vector<derp::NodeEndpoint> tcpDERPNodes(const std::vector<signal::DerpNode>& nodes);

class Client : public LoopClient, public LocalClient {
 public:
  // Loads the configuration at `cfg_path`; generates and saves a serial number when there is none
  // (a failed save is ignored) and makes sure the key pair exists in ConfigDir(). A configuration
  // that does not load, or a private key that is corrupt, is an error and nothing is written.
  // Starts the signal watcher unless `env.signal_watcher` is off.
  static Result<std::unique_ptr<Client>> NewClient(const std::string& cfg_path, ClientEnv env = {});

  ~Client() override;  // stops and joins every thread the client started
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ConfigPath() const override { return cfg_path_; }
  ClientConfig ConfigCopy() override;
  std::string SN();
  std::string PublicKey();
  state::JoinSnapshot Join();
  std::string SubnetHint();
  int QoSMbps();
  int Keepalive();
  PeerSpec Center();
  int ListenPort();
  std::string TrafficMode();
  uint64_t SigGen();
  std::optional<signal::Grant> LastGrant();
  std::shared_ptr<SecureClient> Secure();
  bool NeedForceUpdate();
  void ClearForceUpdate();
  std::string ForceUpdateMessage();
  bool UDPRelayReady();
  std::string ListenMapped();

  // LoopClient.
  bool IsConnected() override;
  std::string AssignedIP() override;
  bool TokenReady() override;
  bool AutoConnectEnabled() override;
  Status ValidateConfig() override;
  Status Connect() override;
  bool WaitIP(std::chrono::milliseconds d) override;
  std::string LastDialHint() override;
  bool TokenInvalid() override;
  void RejectInvalidToken() override;
  bool SigConnected() override;
  bool IsSessionDead() override;
  bool UserStoppedFlag() override;
  void MarkUserStopped() override;
  void ClearUserStopped() override;
  void EnableForceAutoAfterUpdate() override;
  // Tears the data plane down and records connected=false in runtime.json; signalling is kept.
  Status Disconnect() override;
  // Closes signalling (1000), removes the interface, records connected=false, and then joins the
  // client's threads within kShutdownJoinBudget (the rest are joined by the destructor). After it
  // the client dials nothing more until Reopen. A second call, also a concurrent one, waits for
  // the first and repeats only the harmless host steps.
  Status Shutdown() override;
  // How many times Shutdown has run.
  uint64_t ShutdownCount();
  // Undoes Shutdown number `shutdown` (a self-update whose restart failed): signalling may dial
  // again and the run loop can join again. Refused (false) when the client is open or was shut
  // down again since, for example by a stop signal.
  bool Reopen(uint64_t shutdown);
  void EnsureSignal() override;
  void KickStaleSignal() override;
  void MaybeSendUp() override;
  void RunCapSlot() override;
  int SlotSeconds() override;
  bool TakeSlotKick() override;
  void SetSlotKickListener(std::function<void()> listener) override;
  bool InterfaceUp() override;

  // The file view of the "status" command: this client's view beside runtime.json
  // (client_view.cc).
  std::string StatusText();

  // The host's uplink moved (address, device or default route): on a task of its own, runs the
  // listen port's STUN again, re-dials signalling from the new uplink (whose new session reports
  // the new facts) and re-binds the relay clients. Never blocks the caller.
  void OnUplinkChanged();

  // ---- The web page's views and requests (client_web.cc) ----
  nlohmann::json LocalConfigMap() override;
  // The settings form: validates, stores, saves, and re-joins when the networking space changed.
  Status UpdateSettings(std::string_view api_mode, std::string_view server_url,
                        std::string_view network_token, int mtu, bool auto_connect,
                        std::string_view ui_listen, std::optional<bool> auto_install) override;
  // The effective control server address.
  std::string ServerURL();
  // One ping over the overlay for the page; -1 without an answer.
  int PingOverlay(const std::string& ip) override;
  // The one view every face renders (client_view.cc): reads the device once, before the lock.
  ClientView View(ViewParts parts) override;
  // Support requests (client_feedback.cc).
  diagdump::Snap collectDiagSnap();
  Result<std::string> SubmitFeedback(
      const std::string& category, const std::string& title, const std::string& description,
      bool include_logs, const std::optional<std::vector<std::string>>& images) override;
  Result<nlohmann::json> GetFeedback(const std::string& public_id) override;
  Result<nlohmann::json> ListMyFeedbacks() override;
  // Asks the official server for a free space and saves its token as the new configuration.
  Result<std::string> ApplyFreeSpace() override;
  // The path watch's metadata of a peer: (assigned address, selection level), or empty texts.
  std::pair<std::string, std::string> pathwatchMeta(const std::string& pub);

  // The sealed web administrator password (may be empty), read again from the configuration file
  // whenever the file changed, so that `passwd` beside a running daemon takes effect at once.
  // Takes the ConfigLock order: never call with mu_ held.
  std::string GetPasswordEnc() override;
  // Stores the trimmed sealed text and saves it into the configuration file (the other fields as
  // the file holds them); the in-memory value stays changed even when the save fails, whose error
  // is returned.
  Status SetPasswordEnc(std::string_view sealed) override;

  // Set once by the run loop right after construction, before anything runs.
  std::function<void(std::string)> OnSettingsSaved;
  std::function<void(signal::OtaMsg)> OnOta;

  // The handler set of one signalling generation (used by the supervisor and by Connect's replay).
  signal::Handlers signalHandlers(uint64_t gen, std::string dial_tok);
  // Sends the "boot" report now (after a grant).
  void sendBoot();
  std::shared_ptr<signal::SlotClock> SlotClock();

  // Test hooks.
  void SetPeersForTest(const std::vector<signal::Peer>& peers);
  Status WeldForTest(const std::vector<signal::Peer>& peers, const std::vector<std::string>& rm);
  // What the capability slot decides from a read of the device: weld for the keepalives or not.
  bool KeepalivesOutOfStepForTest();
  Status ApplyGrantForTest(const signal::Grant& g);
  void MarkJoinForTest(std::string_view phase, std::string_view address);
  void SetDialHintForTest(std::string hint);
  void SetTokenForTest(std::string token);
  void SetServerURLForTest(std::string url);
  void SetBusyForTest(applygate::KeySet busy);
  bool ReplayArmedForTest() const { return retry_arm_.load() != 0; }
  std::shared_ptr<capslot::Runner> CapRunnerForTest();
  // How long taking the client lock waited just now.
  std::chrono::nanoseconds LockWaitForTest();
  // Waits until no weld is queued or running, a grant's own weld included.
  void WaitWeldsForTest();

 private:
  Client(std::string cfg_path, ClientConfig cfg, std::string priv, std::string pub, ClientEnv env,
         std::unique_ptr<Host> owned);

  Clock& clock() { return env_.clock != nullptr ? *env_.clock : RealClock(); }
  Host& dp() { return *dp_; }

  // Join state.
  void markLatchLocked(std::string_view event);
  void markJoinLocked(std::string_view next, std::string_view address);
  void refreshTokenFromDiskLocked();
  bool tokenInvalidLocked();
  void persistRuntimeLocked();
  void signalIPWaitLocked();
  std::string serverURLLocked() const;
  std::string tokenLocked() const;
  Status readinessCheck();

  // Grant application, in two steps under the lock: the interface and its address
  // (`beginGrantLocked`), then WireGuard with the listen port and the centre peer
  // (`finishGrantLocked`). The listen port's STUN exchange runs between them, without the lock.
  struct ListenStun {
    std::string stun, alt;
  };
  struct GrantStage {
    uint64_t seq = 0;
    std::string addr;
    int mtu = 0;
  };
  std::optional<ListenStun> listenStunLocked(const signal::Grant& g);  // none: port chosen
  sdwan::ListenMapping listenMapping(const ListenStun& s);
  Status beginGrantLocked(const signal::Grant& g, const std::string& center_endpoint,
                          GrantStage& stage);
  bool grantStillCurrentLocked(const GrantStage& stage, bool guarded) const;
  Status finishGrantLocked(const GrantStage& stage,
                           const std::optional<sdwan::ListenMapping>& mapping);
  Status buildInterfaceLocked(const GrantStage& stage);  // vorna0 with its address, MTU, route
  // Whether a grant is to be applied now (`guarded`: only while a join is wanted and not done).
  bool grantWantedLocked(bool guarded) const;
  // The whole application: both steps with the exchange, `before_weld` (when the grant took
  // effect), traffic shaping, then the weld. `guarded`: only while a join is wanted and not done
  // yet (a replayed grant does nothing then).
  Status grantApply(const signal::Grant& g, bool guarded,
                    const std::function<void()>& before_weld = nullptr);
  void grantTask(uint64_t gen);
  void pinControlLocked() {}
  // Relay uplinks (relays.cc): the relay clients the current peer set needs. Dials and node
  // changes happen in `prepareUplinks` without the client lock; `commitUplinksLocked` stores
  // what it made, or retires it when the client was disconnected or closed meanwhile.
  struct UplinkPlan {
    bool closed = false;
    std::string pub;
    std::optional<signal::Grant> grant;
    sdwan::NeedUplink need;
    // UDP relay: the client in the slot, and the one dialled to replace it.
    std::shared_ptr<derpudp::Client> udp_cur, udp_new;
    bool udp_skip_dial = false;  // the same grant failed a moment ago
    std::string udp_fp;
    bool udp_failed = false;
    // TCP relays: the client in each slot, the nodes wanted, and the replacement made.
    struct Failover {
      std::shared_ptr<derp::FailoverClient> cur, next;
      std::vector<derp::NodeEndpoint> nodes;
      bool wanted = false;
    } plain, tls;
  };
  UplinkPlan snapshotUplinksLocked(const sdwan::NeedUplink& need);
  void prepareUplinks(UplinkPlan& plan);
  void commitUplinksLocked(UplinkPlan& plan, bool keep);
  using FailoverSlot = std::shared_ptr<derp::FailoverClient> Client::*;
  // Starts a new failover client for the slot (its dial runs on a task).
  void startFailoverLocked(FailoverSlot slot, const std::vector<derp::NodeEndpoint>& nodes,
                           const std::string& label);
  // Stops a failover client that is no longer stored, on a task of its own.
  void retireFailoverLocked(std::shared_ptr<derp::FailoverClient> fo);
  // Stops and forgets both TCP relay failover clients (the UDP relay stays).
  void stopDERPLocked();
  // The host's address or default route changed: every relay client opens its connection or
  // uplink again from the new source, on tasks of its own (the old ones carry on meanwhile).
  void rebindRelaysLocked();
  std::string derpActiveLocked() const;
  // What Shutdown takes out under the lock and closes outside it.
  struct Uplinks {
    std::shared_ptr<derpudp::Client> udp;
    std::shared_ptr<echo::Agent> echo;
    std::shared_ptr<derp::FailoverClient> fo, plain;
    void Close();
    // One closing step per piece, for running them apart; the pieces move into the steps.
    std::vector<std::function<void()>> Closers();
  };
  Uplinks takeUplinksLocked();
  // Closes the overlay echo agent of the previous grant, opens a new one and builds the
  // capability runner over it (capglue.cc).
  void startEchoLocked();
  Result<std::shared_ptr<echo::Agent>> listenEcho();
  std::shared_ptr<capslot::Runner> newCapRunLocked(std::shared_ptr<echo::Agent> agent);
  // The capability report's environment items; takes mu_.
  std::vector<signal::CapItem> envFactItems();
  std::vector<capslot::Edge> collectCapEdgesLocked(const std::map<std::string, PeerStats>& wire);
  void runCapSlot(std::stop_token stop);
  void spawnCapSlot();
  // Answers "capq" on a task of its own.
  void answerCapQ();
  // Moves a peer reported lost one rung down the relay ladder and welds again; takes mu_.
  void lostWeld(const signal::LostMsg& m);

  // Signalling glue.
  void ensureSignalLocked();
  void startSignalLocked();
  void haltSignalLocked(bool leave);
  bool dialStale(uint64_t gen, const std::string& dial_tok);
  void supervise(std::stop_token stop, uint64_t gen, std::string dial_tok, signal::DialOpts opts);
  void applyHello(const signal::Hello& h);
  signal::Up buildUpLocked(bool full);
  void logEvt(std::string_view event, std::string_view latch, std::string_view level,
              int close_code);
  std::shared_ptr<signal::SlotClock> slotClockLocked();

  // Disconnect's work under the lock (takes mu_ itself).
  void tearDownDataPlane();
  // Web views.
  void refreshUIPeerWireStatsLocked(const std::map<std::string, PeerStats>& wire);
  // The client's own part of a view (everything but the device and signalling's liveness).
  void viewLocked(ClientView& v);
  void updateProbeTargetsLocked();

  // Weld. Everything slow (relay dials, the device read, the busy set, name resolution) is
  // prepared without the client lock; the result is committed under it. Welds run one at a time:
  // `weld_mu_` is taken before `mu_`, never while holding it.
  struct WeldPrep;
  // Welds `peers` (the current table when absent) and removes `remove`. Takes both locks itself.
  Status weld(std::optional<std::vector<signal::Peer>> peers, std::vector<std::string> remove);
  Status commitWeldLocked(WeldPrep& prep, const std::vector<signal::Peer>& peers,
                          const std::vector<std::string>& remove);
  // The peers of `specs` that the device holds with another endpoint and no live session
  // (`dead`): they get a fresh handshake.
  std::vector<std::string> staleHandshakePeers(const WeldPrep& prep,
                                               const std::vector<PeerSpec>& specs,
                                               const applygate::KeySet& dead) const;
  // Sets each spec's keepalive. WireGuard greets a peer the moment its keepalive is turned on and
  // then keeps greeting it for as long as it is on; greetings to endpoints that never answer fill
  // the device's one socket (wireguard-go then stalls, its control socket included). So the
  // keepalive goes to the centre, to peers with a live session, and to a bounded number of peers
  // being greeted for the first time (new on the device or moved); the others are reached when
  // traffic or their own greeting starts a session, and get it then.
  void assignKeepalivesLocked(const WeldPrep& prep, std::vector<PeerSpec>& specs,
                              const applygate::KeySet& dead, const std::vector<std::string>& renew);
  // Whether the device's keepalives differ from what a weld would set now (a session came up,
  // or a greeting ended unanswered): the capability slot then welds.
  bool keepalivesOutOfStepLocked(const std::map<std::string, PeerStats>& wire);
  // The greeting window: WireGuard retries an unanswered handshake for 90 s.
  static constexpr std::chrono::seconds kGreetWindow{90};
  // Peers greeted at once; each greeting is one datagram every 5 s for the window.
  static constexpr size_t kGreetMax = 64;
  // A member that joins greets its peers at once, and its boot report has them learn its new
  // endpoint at the same moment, so they would greet it back at once: each side then answers the
  // other's initiation, which drops its own handshake, and throws the answer to its own away; the
  // pair waits for WireGuard's 5 s retry. A member past its own join greets a peer it learns of
  // this much later, by which time the newcomer's greeting has made the session (or, behind a
  // NAT, has opened the way for this one).
  static constexpr std::chrono::milliseconds kGreetStagger{250};
  // How long after its own grant a member counts as the newcomer that greets first.
  static constexpr std::chrono::seconds kNewcomer{3};
  // What asked for a weld. After a diff a failed weld asks the server for a fresh snapshot on the
  // connection of the moment: the diff is in the table already and will not come again, and the
  // snapshot's weld tries the device anew. A snapshot's failure is only logged.
  enum class WeldCause { kChange, kSnap, kDiff };
  // Queues a weld of the current table on the weld task; coalesces with one already queued.
  void requestWeldLocked(std::vector<std::string> remove, WeldCause cause = WeldCause::kChange);
  // The page rows of a member list.
  std::vector<PeerDTO> peerRowsLocked(const std::vector<signal::Peer>& peers) const;
  // Why each peer is on its level: who chose it and since when. The server's choice is noted
  // when a snapshot or diff brings a level the record does not hold yet; the ladder's when a
  // lost report moves the peer; a weld that must skip the peer notes why it kept the old path.
  struct LevelWhy {
    std::string level;
    std::string by;    // "server" or "ladder"
    std::string from;  // the level the ladder left
    int64_t since = 0;
    std::string hold;  // why the last weld left the peer's old path in place; "" when it did not
  };
  void noteServerLevelLocked(const signal::Peer& p, int64_t now);
  // Copies the peer's record of why onto its row, when the record is for the row's level.
  void fillLevelWhyLocked(PeerDTO& row) const;
  int64_t unixNow();
  std::string mapPeerEndpoint(const std::string& level, const std::string& selected,
                              const std::string& peer_pub, int listen_port);
  std::vector<signal::Peer> tablePeersLocked() const;

  // Short tasks and supervisors; joined by Shutdown and the destructor. Never called with mu_ held
  // when joining. `name` (at most 15 bytes) is the thread's name in ps and /proc.
  std::stop_source spawn(std::function<void(std::stop_token)> fn, const char* name = "vorna-task");
  // Stops and joins the tasks; with a deadline, tasks still running then (and the calling task)
  // stay in the list. True when no other task is left.
  bool joinTasks(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The signal watcher, one of the tasks: re-dials signalling when it is down (unless disabled).
  void startWatcher();

  const std::string cfg_path_;
  ConfigFileWatch cfg_watch_;  // writes of cfg_path_ by other processes; its own lock
  const ClientEnv env_;
  std::unique_ptr<Host> owned_host_;  // the client's own host when none was injected
  Host* dp_;

  std::mutex mu_;  // the client lock; guards everything below unless said otherwise
  ClientConfig cfg_;
  std::shared_ptr<SecureClient> sec_;
  std::string priv_key_;
  std::string pub_key_;
  std::string assigned_ip_;
  PeerSpec center_;
  int keepalive_ = 15;
  std::string subnet_hint_ = "10.9.0.0/24";
  std::string stun_server_, stun_alt_;
  int qos_mbps_ = 0;
  std::string traffic_mode_;
  bool user_stopped_ = false;
  bool session_dead_ = false;
  std::string rejected_token_;
  bool need_force_update_ = false;
  state::JoinSnapshot join_;
  bool force_auto_after_update_ = false;
  std::shared_ptr<Wake> ip_wait_;
  std::string last_dial_hint_;
  std::optional<signal::Grant> last_grant_;
  bool want_data_ = false;
  std::atomic<int32_t> retry_arm_{0};  // atomic, not under mu_
  std::atomic<int> grants_in_flight_{0};  // grant tasks spawned and not yet done; for tests
  std::vector<PeerDTO> ui_peers_;
  std::unordered_map<std::string, LevelWhy> level_why_;  // by public key
  std::optional<std::stop_source> sig_cancel_;
  uint64_t sig_gen_ = 0;
  std::shared_ptr<signal::Conn> sig_conn_;
  std::optional<signal::Table> sig_table_;
  std::string sig_hold_url_, sig_hold_tok_, sig_hold_pub_;
  std::string last_up_fp_;
  applygate::KeySet busy_;  // the capability runner's busy peers (none until it exists)
  std::unique_ptr<applygate::Gate> apply_gate_;
  std::shared_ptr<signal::SlotClock> sig_slot_;
  std::atomic<bool> wg_retry_{false};  // read by the replay series without mu_
  // Peers whose first greeting started or is due, and when (under mu_).
  std::map<std::string, SysTime> greeted_;
  bool greet_weld_armed_ = false;  // a weld is due for a staggered greeting (under mu_)
  SysTime joined_at_{};            // when the last grant took effect (under mu_)
  int wg_listen_port_ = 0;
  uint64_t grant_seq_ = 0;  // one more at each grant application's first step
  // Between a grant's two steps: welds leave the device alone, the grant's own weld follows.
  bool grant_open_ = false;
  std::string listen_mapped_;
  // The local port whose mapping listen_mapped_ is: a NAT may give it another outside port.
  int listen_mapped_port_ = 0;
  std::string listen_nat_;
  bool closed_ = false;  // Shutdown ran: no new signalling generations, no new tasks
  // The run loop's wake-up, set once by the loop. It has its own lock, never held while calling
  // out, so that the data plane's child supervisor can post a wake-up while the client lock is
  // held elsewhere; shared so that a late call after the client is gone stays harmless.
  struct LoopWake {
    std::mutex mu;
    std::function<void()> fn;
    void Set(std::function<void()> f) {
      std::lock_guard lock(mu);
      fn = std::move(f);
    }
    void Fire() {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        f = fn;
      }
      if (f) f();
    }
  };
  std::shared_ptr<LoopWake> loop_wake_ = std::make_shared<LoopWake>();

  applygate::Replayer replayer_;

  std::mutex tasks_mu_;  // leaf lock; guards tasks_
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::mutex shutdown_mu_;  // one Shutdown or Reopen at a time; taken before mu_
  uint64_t shutdowns_ = 0;  // under mu_

  // Relay clients and the echo agent (guarded by mu_). Their own threads never take mu_, so they
  // may be closed with mu_ held.
  std::shared_ptr<derpudp::Client> derp_udp_;
  std::shared_ptr<derp::FailoverClient> derp_fo_;     // guaranteed line (TLS nodes)
  std::shared_ptr<derp::FailoverClient> derp_plain_;  // plain relay
  std::shared_ptr<echo::Agent> echo_ag_;
  std::shared_ptr<capslot::Runner> cap_run_;  // one per grant application

  std::mutex weld_mu_;                      // one weld at a time; taken before mu_
  bool weld_queued_ = false;                // under mu_: a weld task will pick up the table
  bool weld_running_ = false;               // under mu_: the weld task is alive
  std::vector<std::string> weld_removals_;  // under mu_: removals for the queued weld
  bool weld_resync_ = false;                // under mu_: the queued weld follows a diff
  bool weld_snap_ = false;                  // under mu_: the queued weld follows a snapshot
  // The UDP relay dial that failed last (grant fingerprint and when), so that welds do not repeat
  // a failing DNS lookup and route query every time; under mu_.
  std::string udp_fail_fp_;
  std::chrono::steady_clock::time_point udp_fail_at_{};

  // The latency probe has its own lock; its hooks take mu_, so it is stopped without mu_ held.
  std::unique_ptr<LatencyProbe> probe_;
};

}  // namespace vorna::daemon
