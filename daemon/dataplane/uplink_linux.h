// The physical uplink the host uses (device, gateway, source address), recorded at start and again
// whenever the host's routing moves it (routewatch_linux.h), so that control and relay sockets can
// be bound to it. Only recorded, never changed: the daemon touches no route outside its own
// interface.
//
// The record is process-wide, guarded by its own mutex; CaptureUplink and CurrentUplink may be
// called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/dataplane/netinfo.h"
#include "pkg/base/exec.h"

namespace vorna::daemon {

struct Uplink {
  std::string device;
  std::string gateway;
  std::string source;
  bool operator==(const Uplink&) const = default;
};

// Device and gateway of the first default route in a /proc/net/route text that is not on an
// overlay interface; empty texts when there is none.
Uplink ParseDefaultRoute(std::string_view proc_net_route);
// The first usable IPv4 (not loopback, not overlay) of `device`; empty when none.
std::string UplinkSource(const std::string& device, const std::vector<Iface>& ifaces);

struct UplinkProbe {
  ExecRunner& exec;
  std::string proc_net_route = "/proc/net/route";
  std::function<std::vector<Iface>()> interfaces = ListInterfaces;
};

// Reads the uplink (route to a probe address, or the default route as a fallback) without storing
// it; all empty when there is none.
Uplink ReadUplink(const UplinkProbe& probe);
// Reads the uplink, stores it and logs it. Returns what was stored (all empty when nothing was
// found; the old record then stays).
Uplink CaptureUplink(const UplinkProbe& probe);
// Stores `u` as the recorded uplink (ignored when its device is empty).
void SetUplink(const Uplink& u);
Uplink CurrentUplink();

}  // namespace vorna::daemon
