/*
 * Decides which WireGuard backend the host can run and whether it is ready for an upgrade. It runs
 * host tools through an ExecRunner and reads files at the paths in HostPaths. ChooseWGBackend
 * honours an environment override first, then tries the kernel and falls back to wireguard-go.
 * ReadyForUpgrade repeats the backend check and then requires an IPv4 or IPv6 default route. Items
 * turns detected facts into capability entries.
 */
#include "pkg/envcap/envcap.h"

#include <stdlib.h>

#include <chrono>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::envcap {
namespace {

using namespace std::chrono_literals;

// A host tool that hangs must not hold the dial loop forever.
constexpr auto kToolTimeout = 15s;

// The result is returned unchecked; each caller decides whether a failure matters.
ExecResult RunTool(ExecRunner& exec, std::vector<std::string> argv) {
  ExecOptions opts;
  opts.timeout = kToolTimeout;
  return exec.Run(argv, opts);
}

// The text of a failed run when the program printed nothing.
std::string FailureText(const std::string& program, const ExecResult& r) {
  // Tells three failures apart: the program never started, it was killed by the timeout, or it
  // exited non-zero.
  if (!r.started)
    return fmt::format("exec: {}: executable file not found in $PATH", str::Quote(program));
  if (r.timed_out) return "signal: killed";
  return fmt::format("exit status {}", r.exit_code);
}

}  // namespace

std::vector<signal::CapItem> Items(const Facts& facts) {
  // Only tun is sticky; the other three entries carry sticky 0.
  return {
      {.id = "tun", .have = facts.Tun ? 1 : 0, .sticky = 1},
      {.id = "echo", .have = facts.Echo ? 1 : 0, .sticky = 0},
      {.id = "derp", .have = facts.Derp ? 1 : 0, .sticky = 0},
      {.id = "overlay", .have = facts.Overlay ? 1 : 0, .sticky = 0},
  };
}

bool OverlayInputOK(std::string_view name, const HostPaths& paths) {
  if (name.empty()) return false;
  auto content = fs::ReadFile(paths.ip_forward);
  // An unreadable forwarding file does not fail the check; only a readable file that is blank
  // after trimming returns false.
  if (!content) return true;
  return !str::TrimSpace(*content).empty();
}

std::string_view WGBackendName(WGBackend backend) {
  return backend == WGBackend::kKernel ? "kernel" : "userspace";
}

Status linuxKernelWG(ExecRunner& exec, const HostPaths& paths) {
  // An already loaded module is enough; otherwise it tries loading the module and checks again.
  if (fs::Exists(paths.sys_module_wireguard)) return Ok();
  (void)RunTool(exec, {"modprobe", "wireguard"});
  if (fs::Exists(paths.sys_module_wireguard)) return Ok();

  const std::string probe(kProbeLink);
  (void)RunTool(exec, {"ip", "link", "del", "dev", probe});
  // Creating a throwaway wireguard link tests kernel support even when the module directory is
  // absent.
  ExecResult add = RunTool(exec, {"ip", "link", "add", "dev", probe, "type", "wireguard"});
  if (!add.ok()) {
    std::string msg(str::TrimSpace(add.output));
    // The tool's trimmed output comes first; without it, a reason is built from how the run ended.
    if (msg.empty()) msg = FailureText("ip", add);
    if (msg.empty()) return Failf("没有内核 WireGuard，无法挂虚拟网卡");
    return Failf("没有内核 WireGuard，无法挂虚拟网卡: {}", msg);
  }
  (void)RunTool(exec, {"ip", "link", "del", "dev", probe});
  return Ok();
}

bool linuxHasDefaultRoute(std::string_view proc_net_route) {
  for (const auto& line : str::Split(proc_net_route, "\n")) {
    auto f = str::Fields(line);
    // In /proc/net/route the second field is the hex destination; 00000000 marks the default
    // route, and the header row starting with Iface is skipped.
    if (f.size() >= 2 && f[0] != "Iface" && f[1] == "00000000") return true;
  }
  return false;
}

bool linuxHasIPv6Default(std::string_view proc_net_ipv6_route) {
  for (const auto& line : str::Split(proc_net_ipv6_route, "\n")) {
    auto f = str::Fields(line);
    // An IPv6 default route has a destination of 32 zero hex digits and prefix length 00 in the
    // first two fields.
    if (f.size() >= 2 && f[0] == std::string(32, '0') && f[1] == "00") return true;
  }
  return false;
}

Result<WGBackend> ChooseWGBackend(ExecRunner& exec, const HostPaths& paths) {
  const char* raw = getenv("VORNA_WG_BACKEND");
  // An unset or whitespace-only value means no override. A set value is matched
  // case-insensitively, so " Kernel " selects the kernel backend.
  std::string_view forced = str::TrimSpace(raw ? raw : "");
  if (!forced.empty()) {
    if (str::EqualFold(forced, "kernel")) return WGBackend::kKernel;
    if (str::EqualFold(forced, "userspace")) return WGBackend::kUserspace;
    return Failf("环境变量 VORNA_WG_BACKEND 取值无效: {}（应为 kernel 或 userspace）",
                 str::Quote(forced));
  }
  Status kernel = linuxKernelWG(exec, paths);
  if (kernel) return WGBackend::kKernel;
  if (exec.Has("wireguard-go")) return WGBackend::kUserspace;
  // With neither backend available, the kernel probe's error is reported.
  return Fail(kernel.error());
}

Status ReadyForUpgrade(WGBackend backend, ExecRunner& exec, const HostPaths& paths) {
  if (backend == WGBackend::kKernel) {
    if (auto s = linuxKernelWG(exec, paths); !s) return s;
  } else if (!exec.Has("wireguard-go")) {
    return Failf("没有 wireguard-go，无法挂虚拟网卡");
  }

  auto v4 = fs::ReadFile(paths.proc_net_route);
  // Only an unreadable IPv4 table is an error; a failed IPv6 read just counts as no IPv6 default.
  if (!v4) return Fail(Wrapf(v4.error(), "读不到路由表: {}", v4.error()));
  if (linuxHasDefaultRoute(*v4)) return Ok();
  auto v6 = fs::ReadFile(paths.proc_net_ipv6_route);
  if (v6 && linuxHasIPv6Default(*v6)) return Ok();
  return Failf("没有默认路由，无法 Upgrade");
}

}  // namespace vorna::envcap
