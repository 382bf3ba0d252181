#include "daemon/dataplane/uplink_linux.h"

#include <mutex>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {

namespace {

std::mutex g_mu;
Uplink g_uplink;  // guarded by g_mu

std::string GatewayFromHex(std::string_view hex) {
  if (hex.empty() || hex.size() > 8) return "";
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return "";
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (v == 0) return "";
  // The kernel prints the address as a host-order number: the lowest byte is the first octet.
  return fmt::format("{}.{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
}

}  // namespace

Uplink ParseDefaultRoute(std::string_view text) {
  for (const std::string& line : str::Split(text, "\n")) {
    std::vector<std::string> f = str::Fields(line);
    // Skips the header line, lines with fewer than three fields and lines whose destination is not
    // the default route.
    if (f.size() < 3 || f[0] == "Iface" || f[1] != "00000000") continue;
    // The device name is lowercased first, so a route on "Vorna1" is skipped as well.
    if (str::ToLower(f[0]).find("vorna") != std::string::npos) continue;
    return Uplink{.device = f[0], .gateway = GatewayFromHex(f[2])};
  }
  return {};
}

// Only the first interface with this name is examined. If it has no usable IPv4 address, the
// result is "" and any later entry with the same name is not consulted.
std::string UplinkSource(const std::string& device, const std::vector<Iface>& ifaces) {
  for (const Iface& f : ifaces) {
    if (f.name != device) continue;
    for (const IfaceAddr& a : f.addrs) {
      if (a.ip.IsV4() && a.ip.bytes[0] != 127 && !skipOverlayIP(a.ip)) return a.ip.ToString();
    }
    return "";
  }
  return "";
}

Uplink ReadUplink(const UplinkProbe& probe) {
  Uplink u;
  ExecResult r = probe.exec.Run({"ip", "-4", "route", "get", "1.1.1.1"});
  if (r.ok()) {
    std::vector<std::string> w = str::Fields(r.output);
    // Looks at each word together with the word after it, and a later pair overrides an earlier
    // one. A trailing "dev" with nothing after it therefore sets nothing.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "dev") u.device = w[i + 1];
      if (w[i] == "via") u.gateway = w[i + 1];
      if (w[i] == "src") u.source = w[i + 1];
    }
  }
  // The fallback replaces the whole result, so any gateway or source taken from `route get` is
  // dropped whenever the device was empty or a vorna device.
  if (u.device.empty() || str::ToLower(u.device).find("vorna") != std::string::npos) {
    Result<std::string> text = fs::ReadFile(probe.proc_net_route);
    u = text ? ParseDefaultRoute(*text) : Uplink{};
    if (!u.device.empty()) u.source = UplinkSource(u.device, probe.interfaces());
  }
  if (u.device.empty()) return {};
  return u;
}

void SetUplink(const Uplink& u) {
  if (u.device.empty()) return;
  std::lock_guard lock(g_mu);
  g_uplink = u;
}

// When nothing is found, it logs a warning and returns empty without calling SetUplink, so the
// previous record stays in force.
Uplink CaptureUplink(const UplinkProbe& probe) {
  Uplink u = ReadUplink(probe);
  if (u.device.empty()) {
    logWarn("未采集到物理默认路由（仅记录，不改主机路由）");
    return {};
  }
  SetUplink(u);
  logInfo("物理上行 {} via {} src {}（vorna0 只接管 Token 空间网段，不改主机路由）", u.device,
          u.gateway, u.source);
  return u;
}

Uplink CurrentUplink() {
  std::lock_guard lock(g_mu);
  return g_uplink;
}

}  // namespace vorna::daemon
