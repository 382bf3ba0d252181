// Forwarding around the tunnel: lets overlay traffic be forwarded between peers through this host
// (global and per-interface forwarding switches, one FORWARD rule) and clamps the TCP MSS on the
// tunnel. Rules are looked up before they are added, so repeated holds leave exactly one copy.
//
// HostNet is one object per process (the daemon owns it). The hold flag is changed only by
// compare-and-swap, so holds and releases may come from any thread; the host-load module's
// counter therefore sees at most one unit from this process.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "pkg/base/exec.h"

namespace vorna::daemon {

// The host-load module's forwarding switches. An absent function does nothing (and an absent
// try_enable_forward counts as "forwarding is off").
struct ForwardHooks {
  std::function<bool()> try_enable_forward;  // turn global IPv4 forwarding on; true when it is on
  std::function<void()> hold;                // take one unit of the overlay forwarding hold
  std::function<void()> release;             // give it back
};

// Hooks that switch /proc/sys/net/ipv4/ip_forward directly and keep no counter; for hosts (and
// lab tools) that run without the host-load module.
ForwardHooks ProcForwardHooks(const std::string& proc_sys_root = "/proc/sys");

class HostNet {
 public:
  // `proc_sys_root` is "/proc/sys" on a real host.
  HostNet(ExecRunner& exec, ForwardHooks hooks, std::string proc_sys_root = "/proc/sys");
  HostNet(const HostNet&) = delete;
  HostNet& operator=(const HostNet&) = delete;

  void holdOverlayFwd(const std::string& name);
  // Gives the hold back if this process holds it.
  void ReleaseOverlayFwd();
  bool HoldsForwarding() const { return held_.load(); }

  void ensureOverlayForward(const std::string& name);
  void ensureOverlayTCPMSS(const std::string& name);

 private:
  ExecRunner& exec_;
  ForwardHooks hooks_;
  std::string proc_sys_root_;
  std::atomic<bool> held_{false};
};

}  // namespace vorna::daemon
