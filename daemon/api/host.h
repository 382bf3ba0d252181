// The host as the client core sees it: the WireGuard interface vorna0 on whichever back-end, and
// the few facts and actions of the host network the core needs. The Linux host is Dataplane
// (daemon/dataplane); tests run the same one over the in-memory WireGuard control and recorded
// commands. The core never sees which back-end or which host commands are behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/wg/control.h"

namespace vorna::daemon {

inline constexpr char kInterfaceName[] = "vorna0";

// One WireGuard peer to configure.
struct PeerSpec {
  std::string PublicKey;                // Base64
  std::string Endpoint;                 // host:port, or empty for none
  std::vector<std::string> AllowedIPs;  // IPv4 addresses or CIDRs
  int Keepalive = 0;                    // seconds, as granted
};

struct PeerStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int64_t last_handshake = 0;  // Unix seconds, 0 = never
  std::string endpoint;        // host:port or empty
  int keepalive = 0;           // persistent keepalive in seconds, 0 = off
};

// One read of the device, stamped with the configuration generation it was made at. A weld reads
// once and uses that read twice (the peers' figures, then the differences it sends), as long as
// nothing configured, built or lost the device in between.
struct DeviceSnapshot {
  Result<wg::Device> device = wg::Device{};
  uint64_t generation = 0;
  bool read = false;  // false: no read was made (a default snapshot)
};

// Every peer's figures of one device read, by base64 public key (empty for a failed read).
std::map<std::string, PeerStats> WireStatsOf(const Result<wg::Device>& dev);

// The host's addresses as the core reports them.
struct HostAddresses {
  std::string local_ipv4;              // the first private IPv4 address of a LAN interface
  std::vector<std::string> lan_cidrs;  // the networks of the LAN interfaces
  std::string first_ipv4;              // the first IPv4 address of any interface
};

class Host {
 public:
  virtual ~Host() = default;

  // ---- the WireGuard interface ----
  virtual wg::Backend backend() const = 0;
  // Called when the interface ends without being asked to (wireguard-go died), with the name and
  // a description. Must not block.
  virtual void SetOnInterfaceLost(
      std::function<void(const std::string&, const std::string&)> cb) = 0;
  // Whether the back-end can run here (the kernel module, or wireguard-go installed).
  virtual Status CheckWireGuard() = 0;
  virtual Status checkIPRoute() = 0;
  virtual Status EnsureInterface(const std::string& name) = 0;
  virtual Status ConfigureAddressMTU(const std::string& name, const std::string& address, int mtu,
                                     const std::string& subnet_cidr) = 0;
  virtual DeviceSnapshot SnapshotDevice(const std::string& name) = 0;
  // Sends the differences between `peers`/`removals` and the device; `known` is a read made
  // earlier, used when still current (else the device is read again).
  virtual Status ApplyWGConfig(const std::string& name, const std::string& private_key,
                               int listen_port, const std::vector<PeerSpec>& peers,
                               const std::vector<std::string>& removals,
                               DeviceSnapshot* known = nullptr) = 0;
  virtual Status TearDownInterface(const std::string& name) = 0;
  virtual bool InterfaceExists(const std::string& name) = 0;
  virtual std::map<std::string, PeerStats> AllPeerWireStats(const std::string& name) = 0;
  virtual Result<wg::Device> ReadDevice(const std::string& name) = 0;
  virtual int WGListenPort(const std::string& name) = 0;
  // 0 lets the system choose.
  virtual Status SetListenPort(const std::string& name, int port) = 0;
  virtual std::string WGDumpText(const std::string& name) = 0;

  // ---- the host network around it ----
  // "host:port" with a name looked up now; a literal, an empty text or a name that does not
  // resolve comes back as it is (trimmed).
  virtual std::string ResolveEndpoint(const std::string& endpoint) = 0;
  // Traffic shaping of the interface at `mbps` (0: none), and its removal.
  virtual Status ApplyQoS(const std::string& name, int mbps) = 0;
  virtual void ClearQoS(const std::string& name) = 0;
  // Forwarding between overlay members through this host, held while the interface lives.
  virtual void HoldOverlayForwarding(const std::string& name) = 0;
  virtual HostAddresses Addresses() = 0;
  // Who holds a UDP port (for the log when the listen port is taken).
  virtual std::string UDPPortHolders(int port) = 0;
  // MTU of the physical uplink's device; 0 when unknown.
  virtual int UplinkMTU() { return 0; }
  // Logs a warning when the overlay network overlaps a network of the host.
  virtual void WarnSubnetConflict(const std::string& address, const std::string& subnet_cidr) = 0;
};

}  // namespace vorna::daemon
