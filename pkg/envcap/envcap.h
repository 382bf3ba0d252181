// Environment checks of the host: whether a WireGuard interface can be made (and which back-end
// makes it), whether there is a default route, whether overlay input is allowed, and the four
// environment facts of the capability report.
//
// Joining makes no sense on a host that cannot create the tunnel or has nowhere to send it, so the
// upgrade gate runs before every signalling dial and every connect request. The kernel back-end is
// the platform's own; hosts without kernel WireGuard fall back to the userspace implementation
// `wireguard-go` when it is installed (VORNA_WG_BACKEND=kernel|userspace forces one).
//
// The /proc and /sys paths and the program runner are parameters, so every rule is tested with
// sample files and a FakeExecRunner. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/exec.h"
#include "pkg/signal/messages.h"

namespace vorna::envcap {

// Facts about the running client that the capability report carries.
struct Facts {
  bool Tun = false;      // an overlay address is assigned to the tunnel interface
  bool Echo = false;     // the overlay echo agent runs
  bool Derp = false;     // the TCP relay failover client exists
  bool Overlay = false;  // overlay input is allowed (OverlayInputOK)
};

// Always four items in the order tun, echo, derp, overlay; only tun is sticky.
std::vector<signal::CapItem> Items(const Facts& facts);

// Host files the checks read; tests point them at sample files.
struct HostPaths {
  std::string sys_module_wireguard = "/sys/module/wireguard";
  std::string proc_net_route = "/proc/net/route";
  std::string proc_net_ipv6_route = "/proc/net/ipv6_route";
  std::string ip_forward = "/proc/sys/net/ipv4/ip_forward";
};

// Name of the throw-away link used to learn whether the kernel can make WireGuard links.
inline constexpr std::string_view kProbeLink = "vorna_wg_probe";

// False for an empty name; otherwise true unless ip_forward reads as empty (an unreadable file
// counts as allowed).
bool OverlayInputOK(std::string_view name, const HostPaths& paths = HostPaths());

enum class WGBackend { kKernel, kUserspace };

// "kernel" or "userspace", as status reports show it.
std::string_view WGBackendName(WGBackend backend);

// Picks the WireGuard back-end. VORNA_WG_BACKEND (trimmed, any letter case) "kernel" or
// "userspace" forces one; any other non-blank value is an error naming the variable. Unset: kernel
// when linuxKernelWG passes, else userspace when wireguard-go is installed, else linuxKernelWG's
// error.
Result<WGBackend> ChooseWGBackend(ExecRunner& exec = RealExec(),
                                  const HostPaths& paths = HostPaths());

// The upgrade gate: the back-end can make the interface (kernel: linuxKernelWG; userspace:
// wireguard-go is installed) and there is an IPv4 or IPv6 default route. Returns the first
// failure with its user-facing text.
Status ReadyForUpgrade(WGBackend backend, ExecRunner& exec = RealExec(),
                       const HostPaths& paths = HostPaths());

// Kernel WireGuard is usable: the module is loaded, or loads with modprobe, or a trial link of
// type wireguard can be added (kernels with the module built in). Runs no program when the module
// is already loaded.
Status linuxKernelWG(ExecRunner& exec, const HostPaths& paths);

// Route table parsers over the content of /proc/net/route and /proc/net/ipv6_route.
bool linuxHasDefaultRoute(std::string_view proc_net_route);
bool linuxHasIPv6Default(std::string_view proc_net_ipv6_route);

}  // namespace vorna::envcap
