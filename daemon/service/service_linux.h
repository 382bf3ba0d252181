// Service management: the systemd unit vorna-client.service and its stop drop-in (writing,
// repairing), install/enable/disable/restart, the status object of the web page, the hand-over of a
// foreground start to the service, restarts and stops carried out later by transient systemd units
// (so that a service can restart or stop itself without killing the request that asked), and
// starting a program detached from the session for the self-updater. Hosts without systemd get the
// "systemd is missing" answers from every operation.
//
// Everything the host provides goes through `ServiceEnv`: systemctl and systemd-run run through an
// `ExecRunner`, the unit directory and /run/systemd/system are paths, the environment, the
// effective user and the clock are functions. The configuration directory and the default
// configuration path come from the daemon's configuration code; the daemon passes them in (this
// library sits below the daemon core so that the command line and the updater can use it).
//
// Threads: a `ServiceManager` holds no mutable state; every method may be called from any thread
// (web handlers, the run command, the updater) as long as the env's functions are thread-safe.
// Concurrent repairs of the same unit write the same bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/exec.h"

namespace vorna::daemon {

inline constexpr std::string_view kServiceName = "vorna-client";
inline constexpr std::string_view kUnitFileName = "vorna-client.service";
inline constexpr std::string_view kDropInDirName = "vorna-client.service.d";
inline constexpr std::string_view kDropInFileName = "stop.conf";
inline constexpr std::string_view kUnitDefaultConfigPath = "/etc/vorna/client.yaml";
inline constexpr std::string_view kUnitDefaultConfigDir = "/etc/vorna";

// The drop-in that restores the stop settings whatever the main unit says.
inline constexpr std::string_view kDropInText =
    "[Service]\n"
    "ExecStop=\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "TimeoutStopSec=15\n";

// Answers callers show as they are (web page, command line) or test for.
inline constexpr std::string_view kNoSystemdText = "本机未检测到 systemd";
inline constexpr std::string_view kNotInstalledText = "服务未安装";

// How often and how long a fresh installation waits for the service to become active.
inline constexpr std::chrono::milliseconds kActivePoll{300};
inline constexpr std::chrono::seconds kActiveWait{8};

// The host as service management sees it. Unset members take the real host.
struct ServiceEnv {
  ExecRunner* exec = nullptr;  // systemctl and systemd-run; nullptr: RealExec()
  Clock* clock = nullptr;      // the wait for an installed service; nullptr: RealClock()
  std::string unit_dir = "/etc/systemd/system";
  std::string systemd_run_dir = "/run/systemd/system";  // exists when systemd is the init system
  // Where systemd-run and systemctl are looked for (`findBin`) for the transient units.
  std::vector<std::string> runner_candidates = {"systemd-run", "/usr/bin/systemd-run",
                                                "/bin/systemd-run"};
  std::vector<std::string> control_candidates = {"systemctl", "/usr/bin/systemctl",
                                                 "/bin/systemctl"};
  // Created at installation because the unit reads its optional environment file from there.
  std::string system_config_dir = "/etc/vorna";
  // Environment lookup (INVOCATION_ID, JOURNAL_STREAM, SYSTEMD_EXEC_PID, VORNA_CONFIG, PATH);
  // unset: the process environment. An unset variable reads as "".
  std::function<std::string(const char* name)> getenv;
  std::function<uid_t()> euid;  // unset: geteuid
  // The daemon's ConfigDir and DefaultConfigPath. Unset: "", which the unit text turns into
  // /etc/vorna and /etc/vorna/client.yaml.
  std::function<std::string()> config_dir;
  std::function<std::string()> default_config_path;
};

// The unit file text for the service binary, configuration file and configuration directory; an
// empty path or directory becomes /etc/vorna/client.yaml or /etc/vorna. Paths are escaped as
// systemd reads them (quotes for blanks, quotes and backslashes; "%%" for "%"; a percent-encoded
// file:// address), so plain paths appear as they are.
std::string renderUnitFile(std::string_view binary, std::string_view config_path,
                           std::string_view config_dir);
// Whether a unit must be rewritten from the template: it still runs a stop command or lacks one
// of the stop and restart settings. The template's own warning comment about ExecStop does not
// count, or a freshly written unit would be rewritten at every start.
bool unitNeedsRewrite(std::string_view unit_text);

class ServiceManager {
 public:
  explicit ServiceManager(ServiceEnv env = {});

  std::string UnitPath() const;  // <unit_dir>/vorna-client.service
  std::string DropInPath() const;
  bool UnitFileExists() const;

  // /run/systemd/system exists, or `systemctl --version` works and mentions systemd.
  bool SystemdAvailable() const;
  // /run/systemd/system exists: systemd is this host's service manager. Units are written and
  // systemd reloaded only then; an installed but idle systemd (containers, chroots) gets neither.
  bool SystemdRunning() const;
  // INVOCATION_ID is set, or both JOURNAL_STREAM and SYSTEMD_EXEC_PID are.
  bool RunningUnderSystemd() const;
  bool serviceIsEnabled() const;
  bool serviceIsActive() const;

  // {"supported", "unit", "installed", "enabled", "active", "running_under_systemd",
  //  "auto_install_supported"}; systemctl is not asked when systemd is missing.
  nlohmann::json ServiceStatusMap() const;

  // Writes the unit for this executable (blank path: the default configuration path), then
  // daemon-reload and enable --now. Needs systemd running this host, and root.
  Status InstallAndEnableService(const std::string& config_path) const;
  // disable --now; a service stopping itself does it through a transient unit a second later.
  Status DisableService() const;
  // restart; a service restarting itself does it through a transient unit a second later. No
  // root check: the service manager decides who may restart.
  Status RestartService() const;

  // At daemon start: true when the foreground process should end because the service runs (or
  // was just installed and became active within kActiveWait). A service that does not become
  // active is stopped again (it stays enabled) and the answer is false with a warning saying
  // why, so the host keeps one running client. `auto_install_service` is the configuration's flag
  // (unset counts as true). An error means the installation failed; the caller keeps running.
  Result<bool> MaybeAutoInstallService(std::optional<bool> auto_install_service,
                                       const std::string& config_path) const;

  // The program the installed unit starts (first word of its ExecStart line, unquoted), or "".
  std::string ServiceExecBinary() const;

  // The "fix-unit" command: restores the drop-in and, when outdated, the main unit (keeping the
  // unit's own VORNA_CONFIG and VORNA_CONFIG_DIR); reloads systemd only when something changed.
  // Succeeds when nothing had to change. Needs systemd running this host, and root.
  Status FixUnit() const;
  // FixUnit at daemon start and after updates: "not installed" and "no systemd" are silent,
  // anything else is a warning in the log.
  void EnsureUnitFileCurrent() const;

  // For the self-updater: restart the service in about 2 s through a transient unit.
  Status ScheduleHotUpdateRestart() const;

  // The executable's own path, links resolved, made absolute.
  Result<std::string> resolveExePath() const;
  // The first candidate found: its base name on PATH, or the candidate itself when it is a path
  // that exists. "" when none.
  std::string findBin(const std::vector<std::string>& candidates) const;
  // Runs `systemctl <args>` one second from now in a transient unit; returns once it is queued.
  Status scheduleSystemctlNoBlock(const std::vector<std::string>& systemctl_args) const;
  // Rewrites the main unit from the template for the binary it names (or this executable).
  // Failures are warnings: the drop-in already carries the stop settings.
  void rewriteMainUnit() const;

 private:
  ExecResult systemctl(std::vector<std::string> args) const;
  Status runTransient(const std::string& runner, const std::string& shell_text) const;
  std::string env(const char* name) const;
  bool isRoot() const;

  ServiceEnv env_;
  ExecRunner& exec_;
  Clock& clock_;
};

// The "fix-unit" command: FixUnit, then on success the confirmation line (with its newline) to
// `out`. The command line shows a returned error the usual way.
Status FixUnitCommand(const ServiceManager& svc, const std::function<void(std::string_view)>& out);

// Starts `program` with `args` in a new session, standard input, output and error on /dev/null,
// no descriptors beyond those three inherited; returns once the program runs (or failed to
// start). The child is never waited for and leaves no zombie behind. `program` without a "/" is
// looked up on PATH before the start.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorna::daemon
