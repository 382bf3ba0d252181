#include "pkg/wg/fake_control.h"

#include <algorithm>
#include <mutex>

namespace vorna::wg {
namespace {
// The daemon reads and configures its device from several threads at once (a weld's read while
// a grant configures), as a real device allows; one lock for every fake keeps the fake copyable.
std::mutex fake_mu;
}  // namespace

Result<Device> FakeControl::GetDevice(const std::string& name) {
  std::lock_guard lk(fake_mu);
  get_names.push_back(name);
  if (get_error) return Fail(*get_error);
  return device;
}

Status FakeControl::ConfigureDevice(const std::string& name, const Config& c) {
  std::lock_guard lk(fake_mu);
  configured.push_back(c);
  if (set_error) return Fail(*set_error);
  if (port_taken && c.listen_port == port_taken && port_taken_times != 0) {
    if (port_taken_times > 0) --port_taken_times;
    // A failed port change leaves the device listening on no port, as wireguard-go does.
    device.listen_port = 0;
    return Fail(Error("uapi: errno=-98 (address already in use)"));
  }
  device.name = name;
  if (c.private_key) device.private_key = c.private_key;
  // Port 0 asks for any free port, as on a real device.
  if (c.listen_port) device.listen_port = *c.listen_port != 0 ? *c.listen_port : 50000;
  if (c.replace_peers) device.peers.clear();
  for (const PeerConfig& pc : c.peers) {
    auto it = std::find_if(device.peers.begin(), device.peers.end(),
                           [&](const Peer& p) { return p.public_key == pc.public_key; });
    if (pc.remove) {
      if (it != device.peers.end()) device.peers.erase(it);
      continue;
    }
    if (it == device.peers.end()) {
      device.peers.push_back(Peer{.public_key = pc.public_key});
      it = device.peers.end() - 1;
    }
    if (pc.endpoint) it->endpoint = pc.endpoint;
    if (pc.persistent_keepalive) it->persistent_keepalive = *pc.persistent_keepalive;
    if (pc.replace_allowed_ips) it->allowed_ips.clear();
    it->allowed_ips.insert(it->allowed_ips.end(), pc.allowed_ips.begin(), pc.allowed_ips.end());
  }
  return Ok();
}

}  // namespace vorna::wg
