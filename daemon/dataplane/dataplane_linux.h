// The WireGuard interface vorna0: creation and removal, address, MTU, link and route, applying
// peer sets without disturbing peers that did not change, and reading counters.
//
// Two back-ends, chosen once by the caller (see pkg/wg):
//   kernel     `ip link add ... type wireguard`, keys and peers over generic netlink;
//   userspace  a supervised `wireguard-go -f <if>` child creates a TUN interface and serves the
//              UAPI socket. When the child dies the interface is gone; `on_interface_lost` tells
//              the run loop, which rebuilds as for any lost interface.
// Address, MTU, link and routes use the same `ip` commands on both.
//
// Threads: the client calls the configuring operations with its lock held; the read-only ones
// (stats, listen port, dump) may run on any thread. Every call opens and closes its own control
// handle. The only state is the set of supervised children (own mutex) and the forwarding hold
// (in HostNet).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/api/host.h"
#include "daemon/dataplane/hostnet_linux.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/exec.h"
#include "pkg/wg/control.h"

namespace vorna::daemon {

// A long-running child process (wireguard-go). Destroying it stops it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual bool Running() = 0;
  // SIGTERM, a bounded wait, then SIGKILL; returns when the child is reaped. Idempotent.
  virtual void Stop() = 0;
  // The last few kilobytes the child wrote (stdout and stderr).
  virtual std::string Output() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv (looked up on PATH). `on_exit` runs once on the supervisor's thread when the
  // child ends, for whatever reason, with a short description ("exit status 1").
  virtual Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, std::function<void(const std::string&)> on_exit) = 0;
};

ProcessLauncher& RealLauncher();

struct TransferStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int64_t latest_handshake = 0;  // Unix seconds, 0 = never
};

struct DataplaneEnv {
  wg::Backend backend = wg::Backend::kKernel;
  ExecRunner& exec;
  wg::Control& control;
  HostNet& hostnet;
  Clock& clock;
  ProcessLauncher* launcher = nullptr;  // required for the userspace back-end
  std::string sys_module_wireguard = "/sys/module/wireguard";
  std::string sys_class_net = "/sys/class/net";
  // How long the userspace back-end waits for wireguard-go's interface and socket.
  int userspace_ready_checks = 100;
};

class Dataplane : public Host {
 public:
  explicit Dataplane(DataplaneEnv env);
  ~Dataplane() override;  // stops supervised children
  Dataplane(const Dataplane&) = delete;
  Dataplane& operator=(const Dataplane&) = delete;

  wg::Backend backend() const override { return env_.backend; }

  // Called (on the supervisor's thread) when a wireguard-go child ends without being asked to,
  // with the interface name and a description. Must not block: post a wake-up and return.
  void SetOnInterfaceLost(std::function<void(const std::string&, const std::string&)> cb) override;

  Status CheckKernelWireGuard();
  // The check that fits the back-end: the kernel checks, or wireguard-go being installed.
  Status CheckWireGuard() override;
  Status checkIPRoute() override;
  Status EnsureInterface(const std::string& name) override;
  Status ConfigureAddressMTU(const std::string& name, const std::string& address, int mtu,
                             const std::string& subnet_cidr) override;
  using DeviceSnapshot = ::vorna::daemon::DeviceSnapshot;
  DeviceSnapshot SnapshotDevice(const std::string& name) override;
  // Sends the differences between `peers`/`removals` and the device; `known` is a read made
  // earlier, used when still current (else the device is read again). A call that only removes
  // peers keeps a current `known` current (the removed peers leave it too), so that a weld that
  // sets peers up anew still reads the device once.
  Status ApplyWGConfig(const std::string& name, const std::string& private_key, int listen_port,
                       const std::vector<PeerSpec>& peers, const std::vector<std::string>& removals,
                       DeviceSnapshot* known = nullptr) override;
  Status TearDownInterface(const std::string& name) override;
  bool InterfaceExists(const std::string& name) override;
  // Totals over every peer of the interface (the lab tool's view).
  TransferStats InterfaceTransferStats(const std::string& name);
  PeerStats PeerWireStats(const std::string& name, const std::string& public_key);
  // Every peer's figures from one read of the device, by base64 public key (empty when the
  // device cannot be read). Callers that need several peers use this, not PeerWireStats.
  std::map<std::string, PeerStats> AllPeerWireStats(const std::string& name) override;
  // The device as the WireGuard control reads it (the path watch's samples).
  Result<wg::Device> ReadDevice(const std::string& name) override {
    return env_.control.GetDevice(name);
  }
  int WGListenPort(const std::string& name) override;
  // Has the device listen on `port` now; 0 lets the system choose (a device whose last port
  // change failed listens on none until told so).
  Status SetListenPort(const std::string& name, int port) override;
  std::string WGDumpText(const std::string& name) override;

  // The host network around the interface: the resolver, tc, iptables and the interfaces' list.
  std::string ResolveEndpoint(const std::string& endpoint) override;
  Status ApplyQoS(const std::string& name, int mbps) override;
  void ClearQoS(const std::string& name) override;
  void HoldOverlayForwarding(const std::string& name) override;
  HostAddresses Addresses() override;
  int UplinkMTU() override;
  std::string UDPPortHolders(int port) override;
  void WarnSubnetConflict(const std::string& address, const std::string& subnet_cidr) override;

  // Whether a supervised wireguard-go child for `name` is running (userspace back-end).
  bool UserspaceRunning(const std::string& name);

 private:
  Status EnsureKernelInterface(const std::string& name);
  Status EnsureUserspaceInterface(const std::string& name);
  void StopChild(const std::string& name);

  DataplaneEnv env_;
  // Moves whenever the device may have changed under a read: a configuration sent, the interface
  // built or torn down, wireguard-go gone.
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  struct Supervised {
    std::unique_ptr<ChildProcess> child;
    // Set before we stop the child ourselves, so its end is not reported as a loss.
    std::shared_ptr<std::atomic<bool>> expected;
  };
  std::map<std::string, Supervised> children_;  // guarded by mu_
  // Kernel links this object made and has not torn down; any other link of the name found by
  // EnsureInterface was left by an earlier process.
  std::set<std::string> kernel_links_;                                   // guarded by mu_
  std::function<void(const std::string&, const std::string&)> on_lost_;  // guarded by mu_
};

// Resolves "host:port" as a UDP address (numeric or by name); errors read like the resolver's.
Result<wg::Endpoint> ResolveUDPAddr(const std::string& hostport);
// "host:port" with a name looked up now ("192.0.2.7:51820"); a literal, an empty text or a name
// that does not resolve comes back as it is (trimmed).
std::string EndpointWithAddress(const std::string& endpoint);

}  // namespace vorna::daemon
