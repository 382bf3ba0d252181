/*
 * Implements the address, lookup and UDP helpers. IP keeps every address in 16 bytes, IPv4 in
 * mapped form, so IPv4 tests read bytes 12 to 15 and IPv4 prefixes are offset by 96 bits.
 * ResolveUDP4 chains SplitHostPort, a port check and LookupIPv4, and Listen uses it before socket,
 * the control hook and bind. UDPSocket keeps its descriptor in a heap State with a use count. The
 * read, write, address and buffer calls Acquire and Release around each use, and the descriptor is
 * closed by Close or by the last Release after it.
 */
#include "pkg/base/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "pkg/base/strings.h"

namespace vorna::net {
namespace {

// The twelve leading bytes of an IPv4-mapped address. From4 writes them and Is4 checks them.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return From4(v);
}

IP IP::From4(const uint8_t* b) {
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b_.begin());
  std::copy(b, b + 4, ip.b_.begin() + 12);
  ip.valid_ = true;
  return ip;
}

IP IP::From16(const uint8_t* b) {
  IP ip;
  std::copy(b, b + 16, ip.b_.begin());
  ip.valid_ = true;
  return ip;
}

bool IP::Is4() const {
  // A From16 address with this prefix also counts as IPv4; an invalid IP never does.
  return valid_ && std::equal(kV4Prefix.begin(), kV4Prefix.end(), b_.begin());
}

std::array<uint8_t, 4> IP::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::string IP::String() const {
  if (!valid_) return "";
  // Mapped addresses print as dotted quads rather than in ::ffff: form.
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

bool IP::IsLoopback() const {
  // For IPv4 all of 127/8 is loopback; for IPv6 only ::1 is.
  if (Is4()) return b_[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return valid_ && b_ == kLoop;
}

bool IP::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  return valid_ && b_ == std::array<uint8_t, 16>{};
}

bool IP::IsMulticast() const {
  // 224/4 for IPv4 (top nibble 0xe); ff00::/8 for IPv6.
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return valid_ && b_[0] == 0xff;
}

bool IP::IsPrivate() const {
  if (Is4()) {
    // 172.16/12 means a second byte from 16 to 31, whose top nibble is 0x10.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  return valid_ && (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10: first byte 0xfe and the top two bits of the second byte equal to 10.
  return valid_ && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

std::optional<IP> ParseIP(std::string_view s) {
  // Text of INET6_ADDRSTRLEN bytes or more cannot be a literal. The copy into z gives inet_pton a
  // terminated string.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(s);
  uint8_t buf[16];
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), buf) == 1) return IP::From4(buf);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return IP::From16(buf);
  return std::nullopt;
}

bool IPNet::Contains(const IP& x) const {
  if (!ip.valid() || !x.valid()) return false;
  // The address's family, as Is4 reports it, must equal the network's v4 flag, or the result is
  // false.
  if (v4 != x.Is4()) return false;
  const int offset = v4 ? 96 : 0;
  const auto& a = ip.As16();
  const auto& b = x.As16();
  for (int i = 0; i < bits; ++i) {
    const int bit = offset + i;
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & m) != (b[bit / 8] & m)) return false;
  }
  return true;
}

std::string IPNet::String() const {
  if (!v4 && ip.Is4()) {
    // An IPv4-mapped network written in IPv6 notation keeps it, so the length still fits.
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, ip.As16().data(), buf, sizeof buf);
    return fmt::format("{}/{}", buf, bits);
  }
  return fmt::format("{}/{}", ip.String(), bits);
}

std::optional<std::pair<IP, IPNet>> ParseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view len_text = s.substr(slash + 1);
  // At most three digits and no sign, so ParseInt below has a number to read. Leading zeros like
  // "/024" are refused, but "/0" is accepted.
  if (len_text.empty() || len_text.size() > 3 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (len_text.size() > 1 && len_text[0] == '0') return std::nullopt;
  const bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  const int bits = static_cast<int>(*str::ParseInt(len_text));
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  std::array<uint8_t, 16> b = ip->As16();
  const int offset = v4 ? 96 : 0;
  for (int bit = offset + bits; bit < 128; ++bit) {
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  IPNet net{.ip = IP::From16(b.data()), .bits = bits, .v4 = v4};
  return std::make_pair(*ip, net);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", s, why)); };
  // The last colon starts the port. In "[::1]:80" it must come right after ']', so "[::1]:80:90"
  // reports too many colons.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!s.empty() && s[0] == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    // Brackets are stripped; a "%zone" stays in the host.
    host = s.substr(1, end - 1);
    if (s.substr(1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (s.substr(end + 1).find(']') != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  } else {
    host = s.substr(0, i);
    // A bare "::1:80" is refused; an IPv6 host must be bracketed.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (s.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (s.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(s.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string UDPAddr::String() const { return JoinHostPort(ip.String(), std::to_string(port)); }

Result<std::vector<IP>> LookupIPv4(std::string_view host) {
  // Any literal, IPv6 too, skips the resolver.
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  if (host.empty()) return Failf("lookup : no such host");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // SOCK_STREAM asks for one entry per address rather than one per socket type; repeats are still
  // filtered below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  // A name with no IPv4 records gives an empty list, not an error.
  if (rc == EAI_NODATA) return std::vector<IP>{};
  if (rc == EAI_NONAME) return Failf("lookup {}: no such host", host);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    IP ip = IP::From4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
    // Keeps the resolver's order and drops repeats.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

Result<UDPAddr> ResolveUDP4(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port_text] = *hp;
  auto port = str::ParseUint(port_text);
  // Ports above 65535 fail before the cast to uint16_t below.
  if (!port || *port > 65535) return Failf("address {}: invalid port", address);
  // An empty host, as in ":53", binds 0.0.0.0.
  IP ip = IP::V4(0, 0, 0, 0);
  if (!host.empty()) {
    auto ips = LookupIPv4(host);
    if (!ips) return Fail(ips.error());
    // An IPv6 literal comes back from LookupIPv4 unchanged, so this finds an IPv4 entry or reports
    // that none is suitable.
    auto it = std::find_if(ips->begin(), ips->end(), [](const IP& x) { return x.Is4(); });
    if (it == ips->end()) return Failf("address {}: no suitable address found", address);
    ip = *it;
  }
  return UDPAddr{.ip = ip, .port = static_cast<uint16_t>(*port)};
}

std::vector<Interface> Interfaces() {
  // getifaddrs lists an interface once per address. Keying by index merges them into one
  // Interface, and the map yields them in index order.
  std::map<int, Interface> by_index;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    const int index = static_cast<int>(if_nametoindex(p->ifa_name));
    if (index == 0) continue;
    Interface& itf = by_index[index];
    itf.name = p->ifa_name;
    itf.index = index;
    itf.up = (p->ifa_flags & IFF_UP) != 0;
    itf.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    itf.broadcast = (p->ifa_flags & IFF_BROADCAST) != 0;
    // Flags are set before this check, so an interface with no address still appears.
    if (p->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    int max_bits = 0;
    const uint8_t* mask = nullptr;
    if (p->ifa_addr->sa_family == AF_INET) {
      a.ip = IP::From4(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr));
      // max_bits counts mask bytes: 4 for IPv4, 16 for IPv6.
      max_bits = 4;
      if (p->ifa_netmask) {
        mask = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr);
      }
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      a.ip = IP::From16(reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr));
      max_bits = 16;
      if (p->ifa_netmask) {
        mask = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr);
      }
    } else {
      continue;
    }
    for (int i = 0; mask != nullptr && i < max_bits; ++i) a.prefix += __builtin_popcount(mask[i]);
    itf.addrs.push_back(a);
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [_, itf] : by_index) out.push_back(std::move(itf));
  return out;
}

bool IsTimeout(const Error& e) { return e.Find<TimeoutDetail>() != nullptr; }

// Shared under mu: closed marks a Close, active counts Acquires not yet released, and fd stays
// open until closed is set and active is zero.
struct UDPSocket::State {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  int active = 0;
};

UDPSocket::UDPSocket(int fd) : s_(std::make_unique<State>()) { s_->fd = fd; }

UDPSocket::UDPSocket() = default;
UDPSocket::UDPSocket(UDPSocket&& o) noexcept = default;

UDPSocket::~UDPSocket() {
  if (s_ && s_->fd >= 0) ::close(s_->fd);
}

UDPSocket& UDPSocket::operator=(UDPSocket&& o) noexcept {
  if (this != &o) {
    if (s_ && s_->fd >= 0) ::close(s_->fd);
    s_ = std::move(o.s_);
  }
  return *this;
}

bool UDPSocket::valid() const { return fd() >= 0; }

int UDPSocket::fd() const {
  if (!s_) return -1;
  std::lock_guard lk(s_->mu);
  // Reports -1 once Close has run, even while active users still hold the descriptor open.
  return s_->closed ? -1 : s_->fd;
}

int UDPSocket::Acquire() const {
  if (!s_) return -1;
  std::lock_guard lk(s_->mu);
  if (s_->closed || s_->fd < 0) return -1;
  ++s_->active;
  return s_->fd;
}

void UDPSocket::Release() const {
  std::lock_guard lk(s_->mu);
  // The last user after a Close closes the descriptor that Close left open.
  if (--s_->active == 0 && s_->closed && s_->fd >= 0) {
    ::close(s_->fd);
    s_->fd = -1;
  }
}

Result<UDPSocket> UDPSocket::Listen(std::string_view address, const SocketControl& control) {
  auto addr = ResolveUDP4(address);
  if (!addr) return Fail(Wrapf(addr.error(), "listen udp4 {}: {}", address, addr.error()));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("listen udp4 {}: socket: {}", address, ErrnoText(errno));
  UDPSocket sock(fd);  // owns fd from here on
  if (control) {
    auto st = control("udp4", addr->String(), fd);
    if (!st) return Fail(Wrapf(st.error(), "listen udp4 {}: {}", address, st.error()));
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(addr->port);
  std::memcpy(&sin.sin_addr, addr->ip.As4().data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    return Failf("listen udp4 {}: bind: {}", address, ErrnoText(errno));
  }
  return sock;
}

UDPAddr UDPSocket::LocalAddr() const {
  const int fd = Acquire();
  // A closed socket or a failed getsockname gives a zero UDPAddr.
  if (fd < 0) return {};
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  const int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  Release();
  if (rc != 0) return {};
  return UDPAddr{.ip = IP::From4(reinterpret_cast<const uint8_t*>(&sin.sin_addr)),
                 .port = ntohs(sin.sin_port)};
}

Result<UDPSocket::Packet> UDPSocket::ReadFrom(std::span<uint8_t> buf,
                                              std::optional<Deadline> deadline) {
  const int fd = Acquire();
  if (fd < 0) return Failf("use of closed network connection");
  // Guard releases on every return, including after the retries below.
  struct Guard {
    const UDPSocket* s;
    ~Guard() { s->Release(); }
  } guard{this};
  auto closed = [&] {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  };
  // Used only in error texts; if getsockname fails, the address is zero.
  auto local = [&] {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return UDPAddr{.ip = IP::From4(reinterpret_cast<const uint8_t*>(&sin.sin_addr)),
                   .port = ntohs(sin.sin_port)}
        .String();
  };
  for (;;) {
    // Checked each round, because Close's shutdown wakes poll and the loop must then return the
    // closed error.
    if (closed()) return Failf("use of closed network connection");
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sin), &len);
    if (n >= 0) {
      // A datagram received while Close ran is dropped and reported as closed.
      if (closed()) return Failf("use of closed network connection");
      // Datagrams on an IPv4 socket always carry an IPv4 source.
      return Packet{
          .n = std::min(static_cast<size_t>(n), buf.size()),
          .from = UDPAddr{.ip = IP::From4(reinterpret_cast<const uint8_t*>(&sin.sin_addr)),
                          .port = ntohs(sin.sin_port)}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // ICMP errors caused by earlier sends surface here; they say nothing about this read.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Failf("read udp {}: {}", local(), ErrnoText(errno));
    }
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(Errorf("read udp {}: i/o timeout", local()).With(TimeoutDetail{}));
      }
      // duration_cast truncates, so one millisecond is added to keep poll from waking before the
      // deadline. For example, 4.6 ms left gives 4, so poll waits 5. The wait is capped to fit an
      // int.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    // Whatever revents says, the loop retries recvfrom, and the deadline check above ends it.
    if (::poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR) {
      return Failf("read udp {}: {}", local(), ErrnoText(errno));
    }
  }
}

Status UDPSocket::WriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  // Checked before Acquire, so no descriptor is held for a non-IPv4 target.
  if (!to.ip.Is4()) return Failf("write udp: address {}: not IPv4", to.String());
  const int fd = Acquire();
  if (fd < 0) return Failf("use of closed network connection");
  struct Guard {
    const UDPSocket* s;
    ~Guard() { s->Release(); }
  } guard{this};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port);
  std::memcpy(&sin.sin_addr, to.ip.As4().data(), 4);
  // A full send buffer drains within milliseconds; give up after about a second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each EAGAIN waits up to 10 ms for POLLOUT. EINTR also uses an attempt, so 100 attempts bound
    // the loop.
    const ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    if (n >= 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&pfd, 1, 10);
      continue;
    }
    return Failf("write udp {}: {}", to.String(), ErrnoText(errno));
  }
  // Carries TimeoutDetail so IsTimeout recognises it.
  return Fail(Errorf("write udp {}: i/o timeout", to.String()).With(TimeoutDetail{}));
}

namespace {
Status SetBuf(int fd, int opt, int bytes, std::string_view name) {
  // Acquire gives -1 on a closed socket, reported as the closed-connection error.
  if (fd < 0) return Failf("use of closed network connection");
  if (setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes) != 0) {
    return Failf("setsockopt {}: {}", name, ErrnoText(errno));
  }
  return Ok();
}
}  // namespace

Status UDPSocket::SetReadBuffer(int bytes) {
  const int fd = Acquire();
  auto st = SetBuf(fd, SO_RCVBUF, bytes, "SO_RCVBUF");
  // Release follows only an Acquire that succeeded.
  if (fd >= 0) Release();
  return st;
}

Status UDPSocket::SetWriteBuffer(int bytes) {
  const int fd = Acquire();
  auto st = SetBuf(fd, SO_SNDBUF, bytes, "SO_SNDBUF");
  if (fd >= 0) Release();
  return st;
}

void UDPSocket::Close() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  // A repeated Close, or one on a socket never opened, does nothing.
  if (s_->closed || s_->fd < 0) return;
  s_->closed = true;
  // With no active user the descriptor closes at once; otherwise the last Release closes it.
  if (s_->active == 0) {
    ::close(s_->fd);
    s_->fd = -1;
    return;
  }
  // On an unconnected UDP socket shutdown() reports ENOTCONN but still wakes pollers; the last
  // user closes the descriptor.
  ::shutdown(s_->fd, SHUT_RDWR);
}

}  // namespace vorna::net
