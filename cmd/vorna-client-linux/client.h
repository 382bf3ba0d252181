// The central client object: it owns the loaded configuration, the device identity (serial number
// and WireGuard key pair) and the join state. This first cut serves the short commands (status,
// disconnect, passwd); signalling, the data plane and the run loop attach to it in later steps.
//
// Every public operation takes the client lock itself; the configuration record lives under that
// lock, and files are written from copies after the lock is released. Any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/vorna-client-linux/config.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/state/state.h"

namespace vorna::daemon {

// The program version printed by usage, status and the start-up line.
inline constexpr std::string_view kVersion = "1.1.122";
// The one tunnel interface every command works on.
inline constexpr std::string_view kInterfaceName = "vorna0";

// Whether a network interface of this name exists (looked up under `sys_class_net`).
bool InterfaceExists(std::string_view name, const std::string& sys_class_net = "/sys/class/net");

// The WireGuard back-end a daemon on this host would use, judged without side effects (no module
// load, no trial link): "kernel" or "userspace". Unknown or unusable counts as "kernel", the
// platform's own.
std::string DataplaneName();

// What the client reads from the host; tests point it elsewhere.
struct ClientEnv {
  std::string sys_class_net = "/sys/class/net";
  // The WireGuard back-end the status shows; unset: DataplaneName().
  std::function<std::string()> dataplane_name;
  Clock* clock = nullptr;  // nullptr: the real clock
};

class Client {
 public:
  // Loads the configuration at `cfg_path`; generates and saves a serial number when there is none
  // (a failed save is ignored) and makes sure the key pair exists in ConfigDir(). A configuration
  // that does not load, or a private key that is corrupt, is an error and nothing is written.
  static Result<std::unique_ptr<Client>> NewClient(const std::string& cfg_path, ClientEnv env = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ConfigPath() const { return cfg_path_; }
  ClientConfig ConfigCopy();
  std::string SN();
  std::string PublicKey();
  bool IsConnected();
  state::JoinSnapshot Join();
  bool UserStoppedFlag();

  // The user asked to stop: the daemon stops joining on its own until the user connects again.
  void MarkUserStopped();

  // Tears the data plane down and records connected=false in runtime.json. The signalling side is
  // kept. Until the data plane exists here, an interface that is still present is reported as an
  // error instead of being left silently.
  Status Disconnect();

  // The status report of the "status" command.
  std::string StatusText();

  // The sealed web administrator password (may be empty).
  std::string GetPasswordEnc();
  // Stores the trimmed sealed text and saves the configuration; the in-memory value stays changed
  // even when the save fails, whose error is returned.
  Status SetPasswordEnc(std::string_view sealed);

 private:
  Client(std::string cfg_path, ClientConfig cfg, std::string priv, std::string pub, ClientEnv env);

  Clock& clock() { return env_.clock != nullptr ? *env_.clock : RealClock(); }
  void markLatchLocked(std::string_view event);
  void markJoinLocked(std::string_view next, std::string_view address);

  const std::string cfg_path_;
  const ClientEnv env_;

  std::mutex mu_;  // the client lock; guards everything below
  ClientConfig cfg_;
  std::string priv_key_;
  std::string pub_key_;
  std::string assigned_ip_;
  int keepalive_ = 15;
  std::string subnet_hint_ = "10.9.0.0/24";
  int qos_mbps_ = 0;
  std::string traffic_mode_;
  std::string derp_active_;
  std::string listen_mapped_;
  std::string listen_nat_;
  bool user_stopped_ = false;
  bool session_dead_ = false;
  bool need_force_update_ = false;
  bool force_auto_after_update_ = false;
  state::JoinSnapshot join_;
  bool want_data_ = false;
};

}  // namespace vorna::daemon
