/*
 * Reads the host's interface list through getifaddrs and derives LAN facts from it: the private
 * and narrow public IPv4 networks the host sits in, a first IPv4 address that prefers private
 * ones, and a one-line warning when a local address falls inside the overlay subnet. Each derived
 * function takes the list, and its plain form feeds it the live list from ListInterfaces.
 * Separately, UDPPortHolders reads /proc/net/udp and /proc/net/udp6 for sockets on one port, then
 * walks /proc/<pid>/fd to name the process holding each socket inode. No state is kept between
 * calls.
 */
#include "daemon/dataplane/netinfo.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {

namespace {

int MaskPrefix(const uint8_t* m, int n) {
  int bits = 0;
  bool ended = false;
  for (int i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (m[i] >> b) & 1;
      if (one && ended) return -1;
      if (one) {
        ++bits;
      } else {
        ended = true;
      }
    }
  }
  return bits;
}

// True when the 16 bytes start with the IPv4-mapped IPv6 prefix (ten zero bytes, then two 0xff
// bytes); the last four bytes are then the IPv4 address.
bool IsMapped(const uint8_t* b) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

// Only 127.x.x.x counts; non-IPv4 entries are dropped by UsableV4 anyway.
bool IsLoopback(const wg::IPAddr& ip) { return ip.IsV4() && ip.bytes[0] == 127; }

// IPv4 entries only (plain or mapped), loopback and overlay excluded.
bool UsableV4(const IfaceAddr& a) {
  return a.ip.IsV4() && !IsLoopback(a.ip) && !skipOverlayIP(a.ip);
}

bool InPrefix(const wg::IPAddr& ip, const wg::Prefix& p) {
  if (ip.family != p.ip.family) return false;
  return wg::Masked(ip, p.bits).ip == p.ip;
}

}  // namespace

// Returns one Iface per name, in the order names first appear; when getifaddrs fails the result is
// empty.
std::vector<Iface> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // The link-layer entries come first, in index order, so first appearance is system order.
  std::vector<Iface> out;
  // Maps each name to its index in out, so the several entries for one interface (one per family
  // and address) merge into one Iface.
  std::map<std::string, size_t> pos;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, fresh] = pos.try_emplace(a->ifa_name, out.size());
    if (fresh) out.push_back(Iface{.name = a->ifa_name});
    Iface& f = out[it->second];
    // Flags are rewritten from every entry of the name, so the last entry's flags stand.
    f.up = a->ifa_flags & IFF_UP;
    f.loopback = a->ifa_flags & IFF_LOOPBACK;
    // An entry without an address or mask still creates the Iface, so an interface with no
    // addresses is listed with empty addrs.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    IfaceAddr e;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      auto* m = reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
      e.ip.family = 4;
      std::memcpy(e.ip.bytes.data(), &sin->sin_addr, 4);
      e.mask_bytes = 4;
      // prefix_len is -1 for a non-contiguous mask, and callers filter those out.
      e.prefix_len = MaskPrefix(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      auto* m = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      e.mask_bytes = 16;
      e.prefix_len = MaskPrefix(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      // A mapped address is stored as 4-byte IPv4 but keeps mask_bytes 16 and the IPv6 prefix
      // length, which keeps it out of GetLocalLANCIDRs.
      if (IsMapped(b)) {
        e.ip.family = 4;
        e.mapped = true;
        std::memcpy(e.ip.bytes.data(), b + 12, 4);
      } else {
        e.ip.family = 6;
        std::memcpy(e.ip.bytes.data(), b, 16);
      }
    } else {
      // Link-layer and other families contribute no address.
      continue;
    }
    f.addrs.push_back(e);
  }
  freeifaddrs(list);
  return out;
}

// Matches any IPv4 address whose first two bytes are 10 and 9. Mapped addresses are stored as IPv4
// and so are matched too; true IPv6 is never skipped.
bool skipOverlayIP(const wg::IPAddr& ip) {
  return ip.IsV4() && ip.bytes[0] == 10 && ip.bytes[1] == 9;
}

// The match is a case-insensitive substring search, not a prefix test: "mywg0" and "Loopback
// Pseudo" both match, and so does any name containing "tun" or "tap" anywhere.
bool isSkippedLANIface(std::string_view name) {
  static const char* kMarks[] = {"vorna", "wg",    "docker", "veth", "br-",     "virbr",
                                 "vbox",  "vmnet", "tun",    "tap",  "loopback"};
  std::string lower = str::ToLower(name);
  for (const char* m : kMarks) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

bool IsPrivateIPv4(const wg::IPAddr& ip) {
  if (!ip.IsV4()) return false;
  const auto& b = ip.bytes;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Trims spaces and drops everything from the first '/'. Text without a '/' comes back trimmed, and
// empty input gives an empty string.
std::string stripCIDR(std::string_view text) {
  text = str::TrimSpace(text);
  return std::string(text.substr(0, text.find('/')));
}

// Collects networks from interfaces that are up, non-loopback and not skipped, as masked CIDR
// text, deduplicated in first-seen order.
std::vector<std::string> GetLocalLANCIDRs(const std::vector<Iface>& ifaces) {
  std::vector<std::string> out;
  for (const Iface& f : ifaces) {
    if (isSkippedLANIface(f.name) || !f.up || f.loopback) continue;
    for (const IfaceAddr& a : f.addrs) {
      // Takes only true IPv4 masks with a contiguous prefix; mapped addresses fail on mask_bytes.
      if (!UsableV4(a) || a.mask_bytes != 4 || a.prefix_len < 0) continue;
      int n = a.prefix_len;
      bool keep = IsPrivateIPv4(a.ip) ? (n >= 16 && n <= 30) : (n >= 24 && n <= 29);
      if (!keep) continue;
      std::string cidr = wg::Masked(a.ip, n).ToString();
      if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(cidr);
    }
  }
  return out;
}

std::vector<std::string> GetLocalLANCIDRs() { return GetLocalLANCIDRs(ListInterfaces()); }

// Returns the first usable IPv4 address, in list order, whose privateness equals private_only, or
// empty when none match. Unlike GetLocalLANCIDRs it ignores the loopback flag, mask size and
// prefix length, so mapped addresses and any prefix count.
std::string firstIPv4(bool private_only, const std::vector<Iface>& ifaces) {
  for (const Iface& f : ifaces) {
    if (isSkippedLANIface(f.name) || !f.up) continue;
    for (const IfaceAddr& a : f.addrs) {
      if (!UsableV4(a)) continue;
      if (IsPrivateIPv4(a.ip) == private_only) return a.ip.ToString();
    }
  }
  return "";
}

// Tries private addresses first, then public ones; the result is empty only when the host has no
// usable IPv4 at all.
std::string GetLocalIPv4Address(const std::vector<Iface>& ifaces) {
  std::string ip = firstIPv4(true, ifaces);
  return ip.empty() ? firstIPv4(false, ifaces) : ip;
}

std::string GetLocalIPv4Address() { return GetLocalIPv4Address(ListInterfaces()); }

void warnSubnetConflict(const std::string& address, const std::string& subnet_cidr,
                        const std::vector<Iface>& ifaces) {
  std::optional<wg::Prefix> net = wg::ParsePrefix(str::TrimSpace(subnet_cidr));
  if (!net) {
    std::optional<wg::IPAddr> ip = wg::ParseIP(stripCIDR(address));
    if (!ip) return;
    net = wg::Masked(*ip, 24);
  }
  for (const Iface& f : ifaces) {
    if (isSkippedLANIface(f.name)) continue;
    for (const IfaceAddr& a : f.addrs) {
      if (!a.ip.IsV4() || !InPrefix(a.ip, *net)) continue;
      logWarn("子网冲突风险: 本机网卡 {} 地址 {} 落在组网网段 {}（虚拟 IP={}）", f.name,
              a.ip.ToString(), net->ToString(), address);
      return;
    }
  }
}

void warnSubnetConflict(const std::string& address, const std::string& subnet_cidr) {
  warnSubnetConflict(address, subnet_cidr, ListInterfaces());
}

namespace {

// /proc/net/udp{,6} write addresses as the kernel holds them: 32-bit words in host order.
std::string ProcAddress(std::string_view hex, bool v6) {
  std::array<uint8_t, 16> b{};
  const size_t n = v6 ? 16 : 4;
  // Text of the wrong length is returned unchanged rather than guessed at.
  if (hex.size() != 2 * n) return std::string(hex);
  // Each 8-hex-digit group is parsed as a number and copied in host byte order, undoing the
  // kernel's dump. On a little-endian host "0100007F" becomes bytes 7f 00 00 01, which is
  // 127.0.0.1.
  for (size_t w = 0; w < n / 4; ++w) {
    const uint32_t word =
        static_cast<uint32_t>(std::strtoul(std::string(hex.substr(8 * w, 8)).c_str(), nullptr, 16));
    std::memcpy(b.data() + 4 * w, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), text, sizeof text) == nullptr) {
    return std::string(hex);
  }
  // An IPv6 address is bracketed so the ":port" that follows stays readable.
  return v6 ? fmt::format("[{}]", text) : std::string(text);
}

}  // namespace

std::string UDPPortHolders(int port) {
  struct Holder {
    std::string socket;  // "udp 0.0.0.0:51820"
    std::string inode;
  };
  std::vector<Holder> found;
  // Reads both tables; a missing or unreadable one is skipped.
  for (const bool v6 : {false, true}) {
    auto text = fs::ReadFile(v6 ? "/proc/net/udp6" : "/proc/net/udp");
    if (!text) continue;
    bool header = true;
    for (std::string_view line : str::Split(*text, "\n")) {
      // The first line of each table is its column header.
      if (std::exchange(header, false)) continue;
      // Fields are separated by runs of spaces, so empty pieces are dropped. Field 1 is the local
      // address:port in hex, and field 9 is the socket inode.
      const std::vector<std::string> words = str::Split(line, " ");
      std::vector<std::string_view> f;
      for (const std::string& w : words) {
        if (!w.empty()) f.push_back(w);
      }
      if (f.size() < 10) continue;
      const size_t colon = f[1].find(':');
      if (colon == std::string_view::npos) continue;
      // The port is hex: "CA6C" is 51820.
      const long p = std::strtol(std::string(f[1].substr(colon + 1)).c_str(), nullptr, 16);
      if (p != port) continue;
      found.push_back({fmt::format("{} {}:{}", v6 ? "udp6" : "udp",
                                   ProcAddress(f[1].substr(0, colon), v6), port),
                       std::string(f[9])});
    }
  }
  if (found.empty()) return "nobody";
  // Which process has each socket open: rare (a port found in use), so a walk over /proc is fine.
  std::map<std::string, std::string> owner;
  std::error_code ec;
  // Error codes keep an unreadable /proc entry, or a process that exits mid-walk, from throwing;
  // such entries are skipped.
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    // Only numeric entries are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code fec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(fd.path(), lec);
      if (lec || !target.starts_with("socket:[")) continue;
      // Link targets look like "socket:[12345]", and the inode is the text between the brackets.
      const std::string inode = target.substr(8, target.size() - 9);
      for (const Holder& h : found) {
        // When several processes share a socket, the first one found keeps it, and comm is read
        // once per inode.
        if (h.inode != inode || owner.contains(inode)) continue;
        auto comm = fs::ReadFile((proc.path() / "comm").string());
        owner[inode] = fmt::format("pid {} ({})", pid, comm ? str::TrimSpace(*comm) : "?");
      }
    }
    // Stops the walk as soon as every found socket has an owner.
    if (owner.size() == found.size()) break;
  }
  std::string out;
  for (const Holder& h : found) {
    if (!out.empty()) out += "; ";
    auto it = owner.find(h.inode);
    // A socket whose owner was not found, for example in a process whose fd directory cannot be
    // read, shows "pid ?".
    out += fmt::format("{} {}", h.socket, it != owner.end() ? it->second : "pid ?");
  }
  return out;
}

}  // namespace vorna::daemon
