// Forwarding around the tunnel: lets overlay traffic be forwarded between peers through this host
// (global and per-interface forwarding switches, one FORWARD rule) and clamps the TCP MSS on the
// tunnel. Rules are looked up before they are added, so repeated holds leave exactly one copy.
//
// HostNet is one object per process (the daemon owns it). The hold flag is changed only by
// compare-and-swap, so holds and releases may come from any thread; the host-load module's
// counter therefore sees at most one unit from this process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  enum class Rules {
    kInline,      // the iptables rules are in place when holdOverlayFwd returns
    kBackground,  // they go in on a thread of their own, in order, without holding the caller
  };
  // `proc_sys_root` is "/proc/sys" on a real host.
  HostNet(ExecRunner& exec, ForwardHooks hooks, std::string proc_sys_root = "/proc/sys",
          Rules rules = Rules::kInline);
  ~HostNet();
  HostNet(const HostNet&) = delete;
  HostNet& operator=(const HostNet&) = delete;

  // The forwarding switches and the hold take effect at once; the rules as `Rules` says.
  void holdOverlayFwd(const std::string& name);
  // Waits until every rule asked for so far is in place (at once with kInline).
  void Drain();
  // Gives the hold back if this process holds it.
  void ReleaseOverlayFwd();
  bool HoldsForwarding() const { return held_.load(); }

  void ensureOverlayForward(const std::string& name);
  void ensureOverlayTCPMSS(const std::string& name);

 private:
  struct Job {
    std::string name;
    bool forward = false;
    bool operator==(const Job&) const = default;
  };
  void applyRules(const Job& job);
  void work();

  ExecRunner& exec_;
  ForwardHooks hooks_;
  std::string proc_sys_root_;
  std::atomic<bool> held_{false};
  const Rules rules_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // started with the first background job
};

}  // namespace vorna::daemon
