// Configuration and state files of the daemon: where client.yaml and the configuration directory
// are, the ClientConfig record with its defaults and environment overrides, validation of the
// network settings, and the runtime state file runtime.json.
//
// The path functions read the environment anew on every call and cache nothing. LoadConfig reads
// only the file it is given; the record itself is plain data, so callers that share one (the
// client) guard it with their own lock. Every save of client.yaml holds a ConfigLock, which
// orders it with the other saves of this process and of other processes (the daemon's page and a
// `passwd` beside it). Safe to call from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace vorna::daemon {

inline constexpr int kDefaultMTU = 1380;
inline constexpr std::string_view kDefaultUIListen = "0.0.0.0:17890";

// The settings of client.yaml; member order is the key order of the written file.
struct ClientConfig {
  std::string api_mode = "official";
  std::string server_url;
  std::string network_token;
  int mtu = kDefaultMTU;
  bool auto_connect = true;
  std::string sn;
  bool install_deps = false;
  std::string ui_listen = std::string(kDefaultUIListen);
  std::string ui_password_enc;  // omitted from the file when empty
  // Explicitly false: never install the service unit. Unset counts as true and is not written.
  std::optional<bool> auto_install_service;
  // host:port of the Prometheus metrics listener; empty (absent) = off. Omitted when empty.
  std::string metrics_listen;
  // Host names (besides IP literals and localhost) the web page may be reached by; empty
  // (absent) by default. Omitted when empty.
  std::vector<std::string> ui_allowed_hosts;

  bool operator==(const ClientConfig&) const = default;
};

// VORNA_CONFIG, else /etc/vorna/client.yaml if it exists, else client.yaml beside the executable
// (./client.yaml when its path is unknown). As root, /etc/vorna/client.yaml unless a root command
// already set the host up beside the program (client.yaml or vorna-data there).
std::string DefaultConfigPath();
// VORNA_CONFIG_DIR, else /etc/vorna if it exists, else vorna-data beside the executable (else
// ./vorna-data). As root, /etc/vorna on the same terms as DefaultConfigPath.
std::string ConfigDir();
// Test hooks: the system directory probed instead of /etc/vorna ("" restores it); whether the
// process counts as root (nullopt: its effective user).
void SetSystemConfigDirForTest(std::string dir);
void SetRunsAsRootForTest(std::optional<bool> root);

// Defaults, then the file (a missing file is no error), then the environment overrides
// (VORNA_SERVER_URL, VORNA_NETWORK_TOKEN, VORNA_SN), then normalisation. A file that is not YAML
// or holds a value of the wrong type fails with "解析配置失败: ..." and is left alone.
Result<ClientConfig> LoadConfig(const std::string& path);
// The decoding step of LoadConfig alone: YAML text over the defaults, no environment and no
// normalisation (an absent api_mode comes back empty, to be detected from server_url).
Result<ClientConfig> DecodeConfig(std::string_view text);
// The settling step of LoadConfig: NormalizeAPIFields, then the mtu and ui_listen fallbacks.
void FinishConfig(ClientConfig& cfg);
// Writes the whole record (parent directories 0755, file 0600 when created) under a ConfigLock.
Status SaveConfig(const std::string& path, const ClientConfig& cfg);

// Held across one save of a configuration file: a mutex shared by every save in this process,
// then an advisory lock (flock) on "<file>.lock" beside the file (the file a link names). Taking
// it creates the parent directories (0755) and the lock file (0600) when they are missing. Lock
// order: a ConfigLock before the client's own lock, never the other way round.
class ConfigLock {
 public:
  explicit ConfigLock(const std::string& path);
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  // Why the lock could not be taken; a save under a failed lock fails with this error.
  const Status& status() const { return status_; }

 private:
  std::unique_lock<std::mutex> mu_;
  int fd_ = -1;
  Status status_;
};

// A save of some fields, under `lock` (taken on `path`): the record is read from the file as it
// is now, with the environment overrides as LoadConfig applies them (`fallback` when the file does
// not exist), `change` is applied and the whole record is written. Fields the caller did not
// change keep what the file holds, even when another process wrote them a moment ago. A file that
// exists but does not load is left untouched and its error returned. Answers the record written.
Result<ClientConfig> UpdateConfigLocked(const ConfigLock& lock, const std::string& path,
                                        const ClientConfig& fallback,
                                        const std::function<void(ClientConfig&)>& change);
// UpdateConfigLocked under a ConfigLock of its own.
Result<ClientConfig> UpdateConfig(const std::string& path, const ClientConfig& fallback,
                                  const std::function<void(ClientConfig&)>& change);

// Notices when the configuration file was written by anyone (`passwd` while the daemon runs),
// by comparing the file's identity, size and times on each call; cheap when nothing changed.
class ConfigFileWatch {
 public:
  // Calls `apply` with the file's record (as LoadConfig gives it) when the file differs from what
  // the last call saw; nothing happens when it is unchanged, missing or does not load. Runs in
  // step with the saves of this process, so `apply` never brings back a record older than one a
  // save has already put into memory.
  void Refresh(const std::string& path, const std::function<void(const ClientConfig&)>& apply);

 private:
  std::mutex mu_;
  bool seen_ = false;      // guarded by mu_
  std::string stamp_;      // guarded by mu_
};
// The YAML text SaveConfig writes.
std::string EncodeConfig(const ClientConfig& cfg);

// Settles api_mode, server_url and network_token into their stored form.
void NormalizeAPIFields(ClientConfig& cfg);
// For the settings page: a blank token passes, any other token must be ready.
Status ValidatePartial(const ClientConfig& cfg);
// Before every connection attempt: the configuration must be ready to join.
Status ValidateConfig(const ClientConfig& cfg);

// The record of runtime.json, written for display by status and the page.
struct RuntimeState {
  bool connected = false;
  std::string assigned_ip;
  std::string public_key;
  std::string sn;
  std::string server_url;
  std::string derp_active;   // omitted when empty
  std::string traffic_mode;  // omitted when empty
  std::string updated_at;

  bool operator==(const RuntimeState&) const = default;
};

// ConfigDir()/runtime.json.
std::string RuntimePath();
// Stamps updated_at with the local time and writes the file (directory 0700, file 0600). Failures
// are silent: the file is for display only.
void saveRuntime(RuntimeState st, Clock& clock = RealClock());
// The file's record; a missing, unreadable or undecodable file gives the all-empty record.
RuntimeState loadRuntime();
// Decodes runtime.json text; fields that are missing or of the wrong type stay empty.
RuntimeState DecodeRuntime(std::string_view text);

}  // namespace vorna::daemon
