/*
 * Answers a fixed set of `ip` argument lists over a NETLINK_ROUTE socket and passes every other
 * list to a fallback runner. FormOf matches argv word by word to a Form, and ValuesFit checks the
 * values. Run then builds one Request per form, sends it through Socket::Exchange, and turns the
 * kernel's answer into an ExecResult with `ip`'s exit codes and message texts. When the socket
 * cannot be opened, or an exchange fails or gets no answer, the handler gives nullopt and Run runs
 * the real program instead. Each Run opens a fresh socket; sequence numbers come from one
 * process-wide atomic counter.
 */
#include "pkg/iproute/iproute.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vorna::iproute {

namespace {

// Becomes SO_RCVTIMEO, so a recv that waits two seconds with nothing arriving returns and Exchange
// gives nullopt.
constexpr int kReplyWaitSec = 2;  // the kernel answers at once; a stuck socket must not hang a join

// err is positive once negated from the kernel's reply. messages hold whole netlink messages,
// header included.
struct Answer {
  int err = 0;                                 // errno of the kernel's answer, 0 for success
  std::vector<std::vector<uint8_t>> messages;  // the data messages (one, or a dump's many)
};

// One request message: the netlink header, a fixed body, then attributes, each 4-byte aligned.
class Request {
 public:
  // The header is zeroed here. Its length and sequence are written only by Bytes, which must
  // therefore come after the last Body, Raw or Attr.
  Request(uint16_t type, uint16_t flags) : buf_(NLMSG_HDRLEN, 0) {
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = flags;
  }
  template <class T>
  void Body(const T& body) {
    append(&body, sizeof body);
  }
  void Raw(const void* data, size_t len) { append(data, len); }
  // rta_len counts the 4-byte attribute header plus the payload, not the padding: a 4-byte in_addr
  // gives rta_len 8.
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    append(&a, sizeof a);
    append(data, len);
  }
  template <class T>
  void Attr(uint16_t type, const T& value) {
    Attr(type, &value, sizeof value);
  }
  std::vector<uint8_t> Bytes(uint32_t seq) {
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    hdr()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // Pads after each piece to NLMSG_ALIGN, so the next attribute starts on a 4-byte boundary; a
  // 6-byte piece takes 8 bytes.
  void append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    buf_.resize(NLMSG_ALIGN(buf_.size()), 0);
  }
  std::vector<uint8_t> buf_;
};

class Socket {
 public:
  // Binds with nl_pid 0 so the kernel assigns the port id. Any failure leaves fd_ at -1, which
  // ok() reports and Run treats as a reason to fall back.
  Socket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    timeval tv{.tv_sec = kReplyWaitSec, .tv_usec = 0};
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one request and reads its answer to the end: the acknowledgement (or error), the one
  // reply of a look-up, or every part of a dump. Empty when the socket fails or stays silent.
  std::optional<Answer> Exchange(Request req) {
    // A process-wide counter, so a message stamped with another request's number can be told apart
    // and skipped.
    static std::atomic<uint32_t> next_seq{1};
    const uint32_t seq = next_seq.fetch_add(1);
    std::vector<uint8_t> bytes = req.Bytes(seq);
    const auto* h = reinterpret_cast<const nlmsghdr*>(bytes.data());
    // A dump ends with NLMSG_DONE. An acknowledged request ends with NLMSG_ERROR, whose error is 0
    // on success. Any other request, such as a route look-up, ends at its first data message.
    const bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    const bool acked = (h->nlmsg_flags & NLM_F_ACK) != 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Destination pid 0 is the kernel. A short send counts as failure.
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(bytes.size())) {
      return std::nullopt;
    }
    Answer out;
    // One datagram per recv; a dump spread over several datagrams is read by looping until
    // NLMSG_DONE.
    std::vector<uint8_t> buf(64 * 1024);
    while (true) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // A timeout, an error or an empty read gives nullopt, which sends the command to the real
      // program.
      if (n <= 0) return std::nullopt;
      size_t left = static_cast<size_t>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, left);
           m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_seq != seq) continue;  // a late answer to an earlier request
        if (m->nlmsg_type == NLMSG_DONE) return out;
        if (m->nlmsg_type == NLMSG_ERROR) {
          // An error message too short to hold nlmsgerr is treated as no answer.
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
          // The kernel sends a negative errno, for example -EEXIST; it is negated so err holds
          // EEXIST, and 0 still means success.
          out.err = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
          return out;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(m);
        out.messages.emplace_back(p, p + m->nlmsg_len);
        if (!dump && !acked) return out;
      }
    }
  }

 private:
  int fd_ = -1;
};

ExecResult Exit(int code, std::string output) {
  return ExecResult{.exit_code = code, .output = std::move(output)};
}

// Mirrors `ip`: status 2 and "RTNETLINK answers: " with the strerror text, so EEXIST reads "File
// exists".
ExecResult KernelSaid(const Answer& a) {
  if (a.err == 0) return Exit(0, "");
  return Exit(2, fmt::format("RTNETLINK answers: {}\n", std::strerror(a.err)));
}

ExecResult NoDevice(const std::string& name) {
  return Exit(1, fmt::format("Cannot find device \"{}\"\n", name));
}

// inet_pton returns 1 only for a full dotted-quad address.
std::optional<in_addr> ParseV4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

struct Prefix {
  in_addr addr{};
  uint8_t len = 32;
};

std::optional<Prefix> ParseV4Prefix(const std::string& text) {
  Prefix p;
  std::string host = text;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    host = text.substr(0, slash);
    const std::string len = text.substr(slash + 1);
    if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int n = std::stoi(len);
    if (n > 32) return std::nullopt;
    p.len = static_cast<uint8_t>(n);
  }
  std::optional<in_addr> a = ParseV4(host);
  if (!a) return std::nullopt;
  p.addr = *a;
  return p;
}

// IFNAMSIZ counts the terminating NUL, so names run to 15 characters. A slash is refused, so a
// name like "../x" does not match.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos;
}

std::string V4Text(const void* data) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, data, buf, sizeof buf);
  return buf;
}

// The forms answered here, by position: "ip", then these words, where "*" is a value.
enum class Form {
  kNone,
  kLinkShow,
  kAddrFlush,
  kAddrAdd,
  kLinkMTU,
  kLinkUp,
  kRouteReplace,
  kRouteGet
};

// The word count must match exactly, and "*" matches any single word at that position.
Form FormOf(const std::vector<std::string>& a) {
  auto is = [&](std::initializer_list<const char*> words) {
    if (a.size() != words.size()) return false;
    size_t i = 0;
    for (const char* w : words) {
      if (std::strcmp(w, "*") != 0 && a[i] != w) return false;
      ++i;
    }
    return true;
  };
  if (a.empty() || a[0] != "ip") return Form::kNone;
  if (is({"ip", "link", "show", "dev", "*"})) return Form::kLinkShow;
  if (is({"ip", "addr", "flush", "dev", "*"})) return Form::kAddrFlush;
  if (is({"ip", "addr", "add", "*", "dev", "*"})) return Form::kAddrAdd;
  if (is({"ip", "link", "set", "dev", "*", "mtu", "*"})) return Form::kLinkMTU;
  if (is({"ip", "link", "set", "dev", "*", "up"})) return Form::kLinkUp;
  if (is({"ip", "route", "replace", "*", "dev", "*"})) return Form::kRouteReplace;
  // The optional "-4" moves the destination's position, hence ValuesFit and Run read it with
  // back().
  if (is({"ip", "route", "get", "*"}) || is({"ip", "-4", "route", "get", "*"})) {
    return Form::kRouteGet;
  }
  return Form::kNone;
}

// The fixed indexes are in range because FormOf has already matched the exact length. An MTU is
// limited to six digits (at most 999999), so stoul in Run cannot throw and the value fits
// uint32_t.
bool ValuesFit(Form f, const std::vector<std::string>& a) {
  switch (f) {
    case Form::kLinkShow:
    case Form::kAddrFlush:
      return ValidName(a[4]);
    case Form::kAddrAdd:
    case Form::kRouteReplace:
      return ParseV4Prefix(a[3]).has_value() && ValidName(a[5]);
    case Form::kLinkMTU:
      return ValidName(a[4]) && !a[6].empty() && a[6].size() <= 6 &&
             a[6].find_first_not_of("0123456789") == std::string::npos;
    case Form::kLinkUp:
      return ValidName(a[4]);
    case Form::kRouteGet:
      return ParseV4(a.back()).has_value();
    case Form::kNone:
      return false;
  }
  return false;
}

// Prints only "<index>: <name>", not `ip`'s full listing. A missing device gets status 1 and
// `ip`'s "does not exist" text.
std::optional<ExecResult> LinkShow(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Exit(1, fmt::format("Device \"{}\" does not exist.\n", name));
  return Exit(0, fmt::format("{}: {}\n", idx, name));
}

// Dumps addresses of every family (AF_UNSPEC) and keeps the ones on this interface index. A socket
// failure part-way through returns nullopt, so the real program runs the whole flush again.
std::optional<ExecResult> AddrFlush(Socket& s, const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return NoDevice(name);
  Request dump(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  dump.Body(ifaddrmsg{.ifa_family = AF_UNSPEC});
  std::optional<Answer> all = s.Exchange(std::move(dump));
  if (!all) return std::nullopt;
  if (all->err != 0) return KernelSaid(*all);
  for (const std::vector<uint8_t>& m : all->messages) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
    if (static_cast<const ifaddrmsg*>(NLMSG_DATA(h))->ifa_index != idx) continue;
    // The address as the kernel listed it, sent back as a deletion (as `ip` does). One that is
    // already gone is no failure of the flush.
    Request del(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
    del.Raw(NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN);
    std::optional<Answer> a = s.Exchange(std::move(del));
    if (!a) return std::nullopt;
    // EADDRNOTAVAIL means the address is already gone, which the flush accepts.
    if (a->err != 0 && a->err != EADDRNOTAVAIL) return KernelSaid(*a);
  }
  return Exit(0, "");
}

// NLM_F_EXCL makes adding an address that is already there fail with EEXIST, which becomes status
// 2. The prefix was already validated by ValuesFit, so the dereference holds.
std::optional<ExecResult> AddrAdd(Socket& s, const std::string& prefix, const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return NoDevice(name);
  Prefix p = *ParseV4Prefix(prefix);
  Request req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  req.Body(ifaddrmsg{.ifa_family = AF_INET,
                     .ifa_prefixlen = p.len,
                     .ifa_flags = 0,
                     .ifa_scope = RT_SCOPE_UNIVERSE,
                     .ifa_index = idx});
  req.Attr(IFA_LOCAL, p.addr);
  req.Attr(IFA_ADDRESS, p.addr);
  std::optional<Answer> a = s.Exchange(std::move(req));
  if (!a) return std::nullopt;
  return KernelSaid(*a);
}

// ifi_change limits the change to IFF_UP. With up false, both the flags and the mask are zero, so
// only the MTU attribute, when given, changes anything.
std::optional<ExecResult> LinkSet(Socket& s, const std::string& name, std::optional<uint32_t> mtu,
                                  bool up) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return NoDevice(name);
  Request req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = static_cast<int>(idx);
  if (up) {
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
  }
  req.Body(info);
  if (mtu) req.Attr(IFLA_MTU, *mtu);
  std::optional<Answer> a = s.Exchange(std::move(req));
  if (!a) return std::nullopt;
  return KernelSaid(*a);
}

std::optional<ExecResult> RouteReplace(Socket& s, const std::string& cidr,
                                       const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return NoDevice(name);
  Prefix p = *ParseV4Prefix(cidr);
  // `ip route` takes the network of the prefix and refuses host bits outside it.
  const uint32_t mask = p.len == 0 ? 0 : htonl(~uint32_t{0} << (32 - p.len));
  if ((p.addr.s_addr & ~mask) != 0) {
    return Exit(1, fmt::format("Error: Invalid prefix for given prefix length.\n"));
  }
  // CREATE together with REPLACE makes a second identical replace succeed.
  Request req(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = p.len;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = RT_SCOPE_LINK;  // no gateway: the network is on the link
  rt.rtm_type = RTN_UNICAST;
  req.Body(rt);
  req.Attr(RTA_DST, p.addr);
  req.Attr(RTA_OIF, static_cast<uint32_t>(idx));
  std::optional<Answer> a = s.Exchange(std::move(req));
  if (!a) return std::nullopt;
  return KernelSaid(*a);
}

// Asks for the route to one /32 destination without an ack flag, so Exchange returns on the first
// data message. Only 4-byte gateway, preferred-source and out-interface attributes are read.
std::optional<ExecResult> RouteGet(Socket& s, const std::string& dest) {
  in_addr dst = *ParseV4(dest);
  Request req(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 32;
  req.Body(rt);
  req.Attr(RTA_DST, dst);
  std::optional<Answer> a = s.Exchange(std::move(req));
  if (!a) return std::nullopt;
  if (a->err != 0) return KernelSaid(*a);
  // No data message is treated like silence, so the real program answers instead.
  if (a->messages.empty()) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(a->messages.front().data());
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return std::nullopt;
  }
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  std::string via, dev, src;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* at = RTM_RTA(r); RTA_OK(at, len); at = RTA_NEXT(at, len)) {
    const size_t n = RTA_PAYLOAD(at);
    if (at->rta_type == RTA_GATEWAY && n == 4) via = V4Text(RTA_DATA(at));
    if (at->rta_type == RTA_PREFSRC && n == 4) src = V4Text(RTA_DATA(at));
    if (at->rta_type == RTA_OIF && n == 4) {
      uint32_t idx = 0;
      std::memcpy(&idx, RTA_DATA(at), 4);
      char buf[IF_NAMESIZE] = {};
      if (if_indextoname(idx, buf) != nullptr) dev = buf;
    }
  }
  // The words callers read, in `ip`'s order: "<dest> [via <gw>] dev <if> [src <addr>]".
  std::string out = V4Text(&dst);
  // A local-type route gets the "local " prefix, as `ip` prints it.
  if (r->rtm_type == RTN_LOCAL) out = "local " + out;
  if (!via.empty()) out += " via " + via;
  if (!dev.empty()) out += " dev " + dev;
  if (!src.empty()) out += " src " + src;
  return Exit(0, out + "\n");
}

}  // namespace

// Performs the same checks as Run, except that stdin data is not considered.
bool NetlinkExec::Handles(const std::vector<std::string>& argv) {
  Form f = FormOf(argv);
  return f != Form::kNone && ValuesFit(f, argv);
}

ExecResult NetlinkExec::Run(const std::vector<std::string>& argv, const ExecOptions& opts) {
  Form f = FormOf(argv);
  // The in-process forms read no input, so any stdin data sends the command to the real program.
  if (f == Form::kNone || !ValuesFit(f, argv) || !opts.stdin_data.empty()) {
    return fallback_.Run(argv, opts);
  }
  std::optional<ExecResult> done;
  // Link show needs only if_nametoindex, not the socket.
  if (f == Form::kLinkShow) {
    done = LinkShow(argv[4]);
  } else {
    Socket s;
    if (s.ok()) {
      switch (f) {
        case Form::kAddrFlush:
          done = AddrFlush(s, argv[4]);
          break;
        case Form::kAddrAdd:
          done = AddrAdd(s, argv[3], argv[5]);
          break;
        case Form::kLinkMTU:
          done = LinkSet(s, argv[4], static_cast<uint32_t>(std::stoul(argv[6])), false);
          break;
        case Form::kLinkUp:
          done = LinkSet(s, argv[4], std::nullopt, true);
          break;
        case Form::kRouteReplace:
          done = RouteReplace(s, argv[3], argv[5]);
          break;
        case Form::kRouteGet:
          done = RouteGet(s, argv.back());
          break;
        default:
          break;
      }
    }
  }
  // The socket failed or the kernel stayed silent: the program itself decides.
  return done ? *done : fallback_.Run(argv, opts);
}

// The function-local static is built on the first call and shared afterwards, always wrapping
// RealExec() as its fallback.
ExecRunner& FastExec() {
  static NetlinkExec fast(RealExec());
  return fast;
}

}  // namespace vorna::iproute
