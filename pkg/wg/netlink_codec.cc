/*
 * Encodes and decodes the generic-netlink messages of the wireguard family: the family lookup, the
 * get-device dump, and set-device requests split across messages of bounded size. Each read goes
 * through ForEachMessage, which bounds-checks every message header, then AnswerReader filters by
 * sequence number and port id, handles NLMSG_ERROR and NLMSG_DONE itself, and hands data messages
 * to FamilyReader or DumpParser. Attribute walks go through ForEachIn, which reports a malformed
 * attribute as failure. ParseDeviceMessage and ParsePeer are shared by the dump parser and
 * DecodeSetDevice, and both rejoin a peer the encoder split by matching its key against the
 * previous peer.
 */
#include "pkg/wg/netlink_codec.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstring>

#include "pkg/base/fs.h"

namespace vorna::wg::nl {

namespace {

// libmnl works on struct pointers; received bytes are copied into 8-byte aligned storage first.
class Aligned {
 public:
  // Rounds up to whole words and adds one spare word, so even empty data has storage to point at;
  // 20 bytes gives 3 + 1 = 4 words (32 bytes).
  explicit Aligned(const std::string& data) : words_((data.size() + 7) / 8 + 1) {
    std::memcpy(words_.data(), data.data(), data.size());
    size_ = data.size();
  }
  void* data() { return words_.data(); }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

// Copies exactly nlmsg_len bytes, so the header must already count every attribute put after it,
// which libmnl's put calls keep up to date.
std::string Bytes(const nlmsghdr* nlh) {
  return std::string(reinterpret_cast<const char*>(nlh), nlh->nlmsg_len);
}

// The payload must be exactly sizeof(T); a shorter or longer attribute is rejected, so the copy
// never reads past the payload. For int64_t[2] that is 16 bytes.
template <class T>
bool ReadFixed(const nlattr* a, T* out) {
  if (mnl_attr_get_payload_len(a) != sizeof(T)) return false;
  std::memcpy(out, mnl_attr_get_payload(a), sizeof(T));
  return true;
}

bool ReadKey(const nlattr* a, Key* out) {
  if (mnl_attr_get_payload_len(a) != 32) return false;
  std::memcpy(out->bytes.data(), mnl_attr_get_payload(a), 32);
  return true;
}

uint16_t Type(const nlattr* a) { return mnl_attr_get_type(a); }

// `type` is the family id (GENL_ID_CTRL for the lookup), and the genl header is appended right
// after the netlink header, so attributes start at GENL_HDRLEN, where ForEachAttr looks for them.
nlmsghdr* PutGenlHeader(void* buf, uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = kGenlVersion;
  return nlh;
}

// Walks the messages of one read, checking each length. `fn(nlh)` returns a Status.
template <class Fn>
Status ForEachMessage(const std::string& data, Fn fn) {
  // The copy is needed because the string's bytes carry no alignment guarantee for the nlmsghdr
  // cast below.
  Aligned buf(data);
  const auto* nlh = static_cast<const nlmsghdr*>(buf.data());
  size_t len = buf.size();
  // An empty read is an error rather than a read of no messages.
  if (len == 0) return Failf("netlink: 空应答");
  while (len > 0) {
    // libmnl's own check compares the 32-bit length as a signed int, so a huge length would pass.
    if (len < sizeof(nlmsghdr) || nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > len) {
      return Failf("netlink: 应答消息长度无效");
    }
    if (Status st = fn(nlh); !st) return st;
    // The padded length of this message; when it reaches or passes what remains, this was the last
    // message (trailing padding included), and breaking avoids a size_t underflow. With 36 bytes
    // left and nlmsg_len 34, step is 36 and the walk ends.
    size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
    if (step >= len) break;
    len -= step;
    nlh = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(nlh) + step);
  }
  return Ok();
}

// Attribute iteration that reports malformed nesting instead of silently stopping.
// Walks the attributes laid out in [start, start + len); false on a malformed one or when `fn`
// stops the walk.
template <class Fn>
bool ForEachIn(const char* start, int len, Fn fn) {
  const nlattr* a = reinterpret_cast<const nlattr*>(start);
  while (len > 0) {
    // mnl_attr_ok checks that the header fits in `len` and that nla_len neither undercuts the
    // header nor exceeds `len`.
    if (!mnl_attr_ok(a, len)) return false;
    if (!fn(a)) return false;
    // `len` is signed because the padded step can exceed what remains: nla_len 6 with len 6 gives
    // step 8, len -2, and the loop ends.
    int step = MNL_ALIGN(a->nla_len);
    len -= step;
    a = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(a) + step);
  }
  return true;
}

template <class Fn>
bool ForEachAttr(const nlmsghdr* nlh, Fn fn) {
  // Callers guarantee nlmsg_len covers the generic-netlink header (Take and DecodeSetDevice check
  // it), so `end - start` is never negative.
  const char* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, GENL_HDRLEN));
  const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  return ForEachIn(start, static_cast<int>(end - start), fn);
}

template <class Fn>
bool ForEachNested(const nlattr* nest, Fn fn) {
  return ForEachIn(static_cast<const char*>(mnl_attr_get_payload(nest)),
                   static_cast<int>(mnl_attr_get_payload_len(nest)), fn);
}

// The kernel's reason (NLMSGERR_ATTR_MSG) among the attributes from `offset` to the end of an
// NLMSG_ERROR or NLMSG_DONE, present only when the message is flagged NLM_F_ACK_TLVS.
std::string ExtAckText(const nlmsghdr* nlh, size_t offset) {
  // Without the flag, or with no room past `offset`, there is no reason to report.
  if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS) || offset >= nlh->nlmsg_len) return {};
  std::string text;
  // A malformed attribute only ends the search: the error code is the answer.
  ForEachIn(reinterpret_cast<const char*>(nlh) + offset, static_cast<int>(nlh->nlmsg_len - offset),
            [&](const nlattr* a) {
              // Returning false at the message attribute stops the walk early; ForEachIn's false
              // result is ignored here.
              if (Type(a) != NLMSGERR_ATTR_MSG) return true;
              const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
              // strnlen keeps an unterminated reason within the attribute's payload.
              text.assign(p, strnlen(p, mnl_attr_get_payload_len(a)));
              return false;
            });
  return text;
}

// Either sign is accepted: -2 and 2 both give errno 2. NetlinkErrno is attached so callers can
// match a code, as OpenFamily does for ENOENT.
Error NetlinkError(int code, const std::string& reason) {
  // The kernel's error numbers stop at 4095 (MAX_ERRNO); anything beyond, INT_MIN included, names
  // no errno.
  if (code < -4095 || code > 4095) return Errorf("netlink: 无效的错误码 {}", code);
  int e = code < 0 ? -code : code;
  if (reason.empty()) return Errorf("netlink: {}", fs::ErrnoText(e)).With(NetlinkErrno{e});
  return Errorf("netlink: {} ({})", fs::ErrnoText(e), reason).With(NetlinkErrno{e});
}

// The payload size alone chooses the address kind, and the family field must agree; ports are
// converted to host order. The IPv4 case clears all 16 bytes first, since only 4 are copied.
bool ParseEndpointAttr(const nlattr* a, Endpoint* out) {
  size_t n = mnl_attr_get_payload_len(a);
  const void* p = mnl_attr_get_payload(a);
  if (n == sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, p, sizeof sin);
    if (sin.sin_family != AF_INET) return false;
    out->ip.family = 4;
    out->ip.bytes = {};
    std::memcpy(out->ip.bytes.data(), &sin.sin_addr, 4);
    out->port = ntohs(sin.sin_port);
    return true;
  }
  if (n == sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, p, sizeof sin6);
    if (sin6.sin6_family != AF_INET6) return false;
    out->ip.family = 6;
    std::memcpy(out->ip.bytes.data(), &sin6.sin6_addr, 16);
    out->port = ntohs(sin6.sin6_port);
    return true;
  }
  return false;
}

// Family, address and mask may come in any order; family and address length must agree (AF_INET
// with 4 bytes, AF_INET6 with 16), and the mask may not exceed the address bits, so 33 on IPv4 is
// rejected. A missing family stays 0 and fails the same check.
bool ParseAllowedIP(const nlattr* a, std::vector<Prefix>* out) {
  uint16_t family = 0;
  uint8_t cidr = 0;
  bool has_cidr = false;
  IPAddr ip;
  // Points into the message being walked; it stays valid only while the caller's aligned copy
  // lives, which covers this whole call.
  const nlattr* addr = nullptr;
  bool ok = ForEachNested(a, [&](const nlattr* x) {
    switch (Type(x)) {
      case kAllowedFamily:
        return ReadFixed(x, &family);
      case kAllowedCidrMask:
        has_cidr = true;
        return ReadFixed(x, &cidr);
      case kAllowedIPAddr:
        addr = x;
        return true;
      default:
        return true;
    }
  });
  if (!ok || addr == nullptr || !has_cidr) return false;
  size_t n = mnl_attr_get_payload_len(addr);
  if (family == AF_INET && n == 4) {
    ip.family = 4;
  } else if (family == AF_INET6 && n == 16) {
    ip.family = 6;
  } else {
    return false;
  }
  std::memcpy(ip.bytes.data(), mnl_attr_get_payload(addr), n);
  if (cidr > n * 8) return false;
  out->push_back(Masked(ip, cidr));
  return true;
}

// Parses one peer nest. `flags` receives the peer flags (set requests only carry them).
bool ParsePeer(const nlattr* nest, Peer* p, PeerConfig* pc, bool* has_key) {
  *has_key = false;
  return ForEachNested(nest, [&](const nlattr* a) {
    switch (Type(a)) {
      case kPeerPublicKey:
        *has_key = ReadKey(a, &p->public_key);
        return *has_key;
      case kPeerPresharedKey: {
        Key k;
        if (!ReadKey(a, &k)) return false;
        if (!k.IsZero()) p->preshared_key = k;
        return true;
      }
      case kPeerFlags: {
        uint32_t f = 0;
        if (!ReadFixed(a, &f)) return false;
        if (pc != nullptr) {
          // Each flag bit becomes its own boolean; other bits are ignored.
          pc->remove = f & kPeerFlagRemove;
          pc->replace_allowed_ips = f & kPeerFlagReplaceAllowedIPs;
        }
        return true;
      }
      case kPeerEndpoint: {
        Endpoint ep;
        if (!ParseEndpointAttr(a, &ep)) return false;
        p->endpoint = ep;
        return true;
      }
      case kPeerKeepalive: {
        uint16_t v = 0;
        if (!ReadFixed(a, &v)) return false;
        p->persistent_keepalive = v;
        // The keepalive lands in both outputs; `pc` keeps it optional so DecodeSetDevice can tell
        // a continued part (no keepalive) apart.
        if (pc != nullptr) pc->persistent_keepalive = v;
        return true;
      }
      case kPeerLastHandshake: {
        int64_t ts[2];
        if (!ReadFixed(a, &ts)) return false;
        p->last_handshake_sec = ts[0];
        p->last_handshake_nsec = ts[1];
        return true;
      }
      case kPeerRxBytes:
        return ReadFixed(a, &p->rx_bytes);
      case kPeerTxBytes:
        return ReadFixed(a, &p->tx_bytes);
      case kPeerAllowedIPs:
        // Every entry of the list goes through ParseAllowedIP and is appended; one malformed entry
        // fails the whole peer.
        return ForEachNested(a,
                             [&](const nlattr* x) { return ParseAllowedIP(x, &p->allowed_ips); });
      // Unknown attributes, the protocol version among them, are skipped.
      default:
        return true;
    }
  });
}

// Parses the device attributes of one message; peers are handed to `on_peer`.
template <class OnPeer>
bool ParseDeviceMessage(const nlmsghdr* nlh, Device* d, std::string* ifname, uint32_t* dflags,
                        OnPeer on_peer) {
  // Shared by the dump parser and DecodeSetDevice. Scalars such as listen port and fwmark are read
  // straight into `d`, so each message of a dump overwrites them; the keys are set only when
  // present and nonzero.
  return ForEachAttr(nlh, [&](const nlattr* a) {
    switch (Type(a)) {
      case kDeviceIfname: {
        size_t n = mnl_attr_get_payload_len(a);
        const char* s = static_cast<const char*>(mnl_attr_get_payload(a));
        *ifname = std::string(s, strnlen(s, n));
        return true;
      }
      case kDevicePrivateKey: {
        Key k;
        if (!ReadKey(a, &k)) return false;
        if (!k.IsZero()) d->private_key = k;
        return true;
      }
      case kDevicePublicKey: {
        Key k;
        if (!ReadKey(a, &k)) return false;
        if (!k.IsZero()) d->public_key = k;
        return true;
      }
      case kDeviceListenPort:
        return ReadFixed(a, &d->listen_port);
      case kDeviceFwmark:
        return ReadFixed(a, &d->fwmark);
      case kDeviceFlags:
        return ReadFixed(a, dflags);
      case kDevicePeers:
        // `on_peer` sees each element of the peer list; its false fails the whole message.
        return ForEachNested(a, on_peer);
      default:
        return true;
    }
  });
}

}  // namespace

std::string EncodeGetFamily(uint32_t seq) {
  // The name attribute and headers fit easily in 256 bytes; FamilyReader waits for the ACK this
  // request draws.
  alignas(8) char buf[256] = {};  // attribute padding is not cleared by libmnl
  nlmsghdr* nlh =
      PutGenlHeader(buf, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, seq, CTRL_CMD_GETFAMILY);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, kFamilyName);
  return Bytes(nlh);
}

Status AnswerReader::Feed(const std::string& data) {
  return ForEachMessage(data, [&](const nlmsghdr* nlh) -> Status {
    // `done_` makes anything after the end of the answer ignored; the sequence and port filter
    // drops leftovers of another exchange.
    if (done_ || nlh->nlmsg_seq != seq_ || nlh->nlmsg_pid != port_) return Ok();
    return Take(nlh);
  });
}

Status AnswerReader::Take(const nlmsghdr* nlh) {
  switch (nlh->nlmsg_type) {
    case NLMSG_ERROR: {
      // The payload must hold the whole nlmsgerr, the int code plus the echoed request header,
      // before it is copied.
      if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return Failf("netlink: 错误应答过短");
      nlmsgerr err;
      std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
      if (err.error != 0) {
        // The attributes follow the echoed request: its header only when capped, else all of it.
        size_t offset = NLMSG_HDRLEN + sizeof(nlmsgerr);
        // nlmsgerr already contains the echoed header, so only the echoed request's payload is
        // added, rounded up to 4. An echoed length of 34 adds 18 rounded to 20, giving an offset
        // of 16 + 20 + 20 = 56.
        if (!(nlh->nlmsg_flags & NLM_F_CAPPED) && err.msg.nlmsg_len > sizeof(nlmsghdr)) {
          offset +=
              (static_cast<size_t>(err.msg.nlmsg_len) - sizeof(nlmsghdr) + NLMSG_ALIGNTO - 1) &
              ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
        }
        return Fail(NetlinkError(err.error, ExtAckText(nlh, offset)));
      }
      // A dump draws no ACK; should one come anyway, the answer still ends at NLMSG_DONE.
      if (end_ == AnswerEnd::kAck) done_ = true;
      return Ok();
    }
    case NLMSG_DONE: {
      int code = 0;
      // The int code must be present before it is copied.
      if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof code) return Failf("netlink: 结束消息过短");
      std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
      if (code != 0) return Fail(NetlinkError(code, ExtAckText(nlh, NLMSG_HDRLEN + sizeof code)));
      if (end_ == AnswerEnd::kDone) done_ = true;
      return Ok();
    }
    default:
      if (nlh->nlmsg_type < NLMSG_MIN_TYPE) return Ok();  // NLMSG_NOOP and the like
      // This check is what lets OnMessage rely on a complete generic-netlink header.
      if (nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return Failf("netlink: 消息过短");
      return OnMessage(nlh);
  }
}

Status FamilyReader::OnMessage(const nlmsghdr* nlh) {
  // Only CTRL_ATTR_FAMILY_ID is read; a wrong-sized id fails the reply, and a later id would
  // overwrite an earlier one.
  bool ok = ForEachAttr(nlh, [&](const nlattr* a) {
    if (Type(a) == CTRL_ATTR_FAMILY_ID) {
      uint16_t v;
      if (!ReadFixed(a, &v)) return false;
      id_ = v;
    }
    return true;
  });
  if (!ok) return Failf("netlink: 协议族应答格式错误");
  return Ok();
}

// Fails both before any reply arrived and when the reply carried no id attribute.
Result<uint16_t> FamilyReader::id() const {
  if (!id_) return Failf("netlink: 未找到 wireguard 协议族");
  return *id_;
}

std::string EncodeGetDevice(uint16_t family, uint32_t seq, const std::string& ifname) {
  alignas(8) char buf[256] = {};  // attribute padding is not cleared by libmnl
  nlmsghdr* nlh =
      PutGenlHeader(buf, family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, kCmdGetDevice);
  // Names are checked by the caller; the check only keeps an oversized one out of the buffer.
  mnl_attr_put_strz_check(nlh, sizeof buf, kDeviceIfname, ifname.c_str());
  return Bytes(nlh);
}

Result<std::vector<std::string>> EncodeSetDevice(uint16_t family, uint32_t seq,
                                                 const std::string& ifname, const Config& c,
                                                 size_t max_message) {
  // Names of 16 characters or more are refused here too, as GetDevice does.
  if (ifname.empty() || ifname.size() >= 16) return Failf("接口名无效: {}", ifname);
  // Word-sized storage gives alignment and at least `max_message` bytes, since max_message / 8 + 1
  // words always cover it.
  std::vector<uint64_t> storage(max_message / 8 + 1);
  void* buf = storage.data();
  std::vector<std::string> out;

  nlmsghdr* nlh = nullptr;
  nlattr* peers = nullptr;
  auto start = [&](bool first) -> bool {
    // libmnl leaves attribute padding as it finds it, so the buffer is cleared before each
    // message. Each call takes the next sequence number: seq, seq + 1, and so on, matching
    // ConfigureDevice's per-message readers.
    std::memset(buf, 0, max_message);
    nlh = PutGenlHeader(buf, family, NLM_F_REQUEST | NLM_F_ACK, seq++, kCmdSetDevice);
    if (!mnl_attr_put_strz_check(nlh, max_message, kDeviceIfname, ifname.c_str())) return false;
    if (first) {
      if (c.private_key && !mnl_attr_put_check(nlh, max_message, kDevicePrivateKey, 32,
                                               c.private_key->bytes.data())) {
        return false;
      }
      if (c.listen_port &&
          !mnl_attr_put_u16_check(nlh, max_message, kDeviceListenPort, *c.listen_port)) {
        return false;
      }
      if (c.replace_peers &&
          !mnl_attr_put_u32_check(nlh, max_message, kDeviceFlags, kDeviceFlagReplacePeers)) {
        return false;
      }
    }
    // The peer list is opened lazily, so a message that gets no peer carries no PEERS attribute.
    peers = nullptr;
    return true;
  };
  auto finish = [&] {
    if (peers != nullptr) mnl_attr_nest_end(nlh, peers);
    out.push_back(Bytes(nlh));
    nlh = nullptr;
  };

  // Failing here means `max_message` cannot hold the header, name and device attributes.
  if (!start(true)) return Failf("netlink: 消息缓冲区过小");
  // Zero means no earlier peer shares this message, so moving to a fresh one cannot make more
  // room.
  size_t peer_in_msg = 0;  // peers written into the current message
  for (const PeerConfig& p : c.peers) {
    // `next_ip` is the first allowed IP not yet written; `continued` means this peer's flags,
    // endpoint and keepalive already went out in an earlier message.
    size_t next_ip = 0;
    bool continued = false;
    while (true) {
      if (peers == nullptr) {
        peers = mnl_attr_nest_start_check(nlh, max_message, kDevicePeers);
        if (peers == nullptr) return Failf("netlink: 消息缓冲区过小");
      }
      // Each element of a nested list is typed 0; the kernel only looks at its content.
      nlattr* peer = mnl_attr_nest_start_check(nlh, max_message, 0);
      bool ok = peer != nullptr &&
                mnl_attr_put_check(nlh, max_message, kPeerPublicKey, 32, p.public_key.bytes.data());
      // Flags, endpoint and keepalive are written only with a peer's first part; a continuation
      // carries just the key and further allowed IPs, which DecodeSetDevice relies on to merge it.
      if (ok && !continued) {
        uint32_t flags = 0;
        if (p.remove) flags |= kPeerFlagRemove;
        if (p.replace_allowed_ips) flags |= kPeerFlagReplaceAllowedIPs;
        if (flags != 0) ok = mnl_attr_put_u32_check(nlh, max_message, kPeerFlags, flags);
        if (ok && p.endpoint && !p.remove) {
          // Any family other than 4 is encoded as IPv6.
          if (p.endpoint->ip.family == 4) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(p.endpoint->port);
            std::memcpy(&sin.sin_addr, p.endpoint->ip.bytes.data(), 4);
            ok = mnl_attr_put_check(nlh, max_message, kPeerEndpoint, sizeof sin, &sin);
          } else {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(p.endpoint->port);
            std::memcpy(&sin6.sin6_addr, p.endpoint->ip.bytes.data(), 16);
            ok = mnl_attr_put_check(nlh, max_message, kPeerEndpoint, sizeof sin6, &sin6);
          }
        }
        if (ok && p.persistent_keepalive && !p.remove) {
          ok = mnl_attr_put_u16_check(nlh, max_message, kPeerKeepalive,
                                      static_cast<uint16_t>(*p.persistent_keepalive));
        }
      }
      if (!ok) {
        // The peer's head does not fit: move the whole attempt to a fresh message.
        if (peer != nullptr) mnl_attr_nest_cancel(nlh, peer);
        if (peer_in_msg == 0) return Failf("netlink: 单个 peer 超出消息上限");
        finish();
        // The result is not checked: a continuation message writes only the header and name, a
        // subset of what the first start() already fitted.
        start(false);
        peer_in_msg = 0;
        continue;
      }
      size_t wrote_ips = 0;
      bool all_ips = true;
      // A removed peer sends no allowed IPs; with an empty list `all_ips` stays true.
      if (!p.remove && next_ip < p.allowed_ips.size()) {
        nlattr* ips = mnl_attr_nest_start_check(nlh, max_message, kPeerAllowedIPs);
        if (ips == nullptr) {
          all_ips = false;
        } else {
          for (; next_ip < p.allowed_ips.size(); ++next_ip) {
            const Prefix& a = p.allowed_ips[next_ip];
            nlattr* ip = mnl_attr_nest_start_check(nlh, max_message, 0);
            // Each entry is family, the 4- or 16-byte address, then the mask; any of them failing
            // leaves the entry out.
            bool fit = ip != nullptr &&
                       mnl_attr_put_u16_check(nlh, max_message, kAllowedFamily,
                                              a.ip.family == 4 ? AF_INET : AF_INET6) &&
                       mnl_attr_put_check(nlh, max_message, kAllowedIPAddr, a.ip.size(),
                                          a.ip.bytes.data()) &&
                       mnl_attr_put_u8_check(nlh, max_message, kAllowedCidrMask, a.bits);
            if (!fit) {
              // Entries already closed stay; only the partial one is undone.
              if (ip != nullptr) mnl_attr_nest_cancel(nlh, ip);
              all_ips = false;
              break;
            }
            mnl_attr_nest_end(nlh, ip);
            ++wrote_ips;
          }
          // A list that got no entry is removed instead of being sent empty.
          if (wrote_ips == 0) {
            mnl_attr_nest_cancel(nlh, ips);
          } else {
            mnl_attr_nest_end(nlh, ips);
          }
        }
      }
      // A fresh continuation that cannot take even one allowed IP fails, since retrying would
      // repeat the same message.
      if (!all_ips && wrote_ips == 0 && continued && peer_in_msg == 0) {
        return Failf("netlink: 单个 allowed IP 超出消息上限");
      }
      if (!all_ips && wrote_ips == 0 && continued) {
        // Nothing new would be sent for this continuation: start over in a fresh message.
        mnl_attr_nest_cancel(nlh, peer);
        finish();
        start(false);
        peer_in_msg = 0;
        continue;
      }
      // The peer is closed with whatever fit. A first part with no room for IPs is still kept: its
      // head goes out now and the IPs follow as a continuation.
      mnl_attr_nest_end(nlh, peer);
      ++peer_in_msg;
      if (all_ips) break;
      // The rest of this peer's allowed IPs go on in the next message; the flags (replace)
      // already went with the first part, so the kernel appends to what it just replaced.
      finish();
      start(false);
      peer_in_msg = 0;
      continued = true;
    }
  }
  // The last message is always emitted, so the result holds at least one message, even with no
  // peers.
  finish();
  return out;
}

Status DumpParser::OnMessage(const nlmsghdr* nlh) {
  // Data messages of a wireguard dump carry the family id as their type; anything else fails.
  if (nlh->nlmsg_type != family_) return Failf("netlink: 意外的消息类型 {}", nlh->nlmsg_type);
  std::string ifname;
  uint32_t dflags = 0;
  bool ok = ParseDeviceMessage(nlh, &device_, &ifname, &dflags, [&](const nlattr* a) {
    Peer p;
    bool has_key = false;
    if (!ParsePeer(a, &p, nullptr, &has_key) || !has_key) return false;
    // A peer cut at a message boundary continues under the same key with more allowed IPs.
    if (!device_.peers.empty() && device_.peers.back().public_key == p.public_key) {
      Peer& last = device_.peers.back();
      last.allowed_ips.insert(last.allowed_ips.end(), p.allowed_ips.begin(), p.allowed_ips.end());
      return true;
    }
    device_.peers.push_back(std::move(p));
    return true;
  });
  if (!ok) return Failf("netlink: 设备应答格式错误");
  // The name is kept only when a message carried one.
  if (!ifname.empty()) device_.name = ifname;
  return Ok();
}

// Each string may hold several netlink messages; `ifname` ends up with the name from the last
// message that carried one.
Result<Config> DecodeSetDevice(const std::vector<std::string>& messages, std::string* ifname) {
  Config c;
  // The key of the peer last added, kept by value rather than as a pointer into c.peers, which
  // moves as it grows.
  std::optional<Key> last;
  for (size_t i = 0; i < messages.size(); ++i) {
    Status st = ForEachMessage(messages[i], [&](const nlmsghdr* nlh) -> Status {
      // Control messages and messages too short for the genl header are refused before the command
      // byte is read.
      if (nlh->nlmsg_type < NLMSG_MIN_TYPE || nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) {
        return Failf("netlink: 不是 set-device 消息");
      }
      const auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
      if (g->cmd != kCmdSetDevice) return Failf("netlink: 不是 set-device 消息");
      Device d;
      uint32_t dflags = 0;
      bool ok = ParseDeviceMessage(nlh, &d, ifname, &dflags, [&](const nlattr* a) {
        Peer p;
        PeerConfig pc;
        bool has_key = false;
        if (!ParsePeer(a, &p, &pc, &has_key) || !has_key) return false;
        // A part counts as a continuation when its key matches the previous peer and it has no
        // flags, endpoint or keepalive, exactly what the encoder writes for one; an empty `last`
        // matches no key.
        if (last == p.public_key && !pc.remove && !pc.replace_allowed_ips && !p.endpoint &&
            !pc.persistent_keepalive) {
          PeerConfig& prev = c.peers.back();
          prev.allowed_ips.insert(prev.allowed_ips.end(), p.allowed_ips.begin(),
                                  p.allowed_ips.end());
          return true;
        }
        pc.public_key = p.public_key;
        pc.endpoint = p.endpoint;
        pc.allowed_ips = std::move(p.allowed_ips);
        last = pc.public_key;
        c.peers.push_back(std::move(pc));
        return true;
      });
      if (!ok) return Failf("netlink: set-device 消息格式错误");
      if (d.private_key) c.private_key = d.private_key;
      // A listen port of 0 is read as not given; later messages override earlier device settings,
      // while the replace-peers flag can only be turned on.
      if (d.listen_port != 0) c.listen_port = d.listen_port;
      if (dflags & kDeviceFlagReplacePeers) c.replace_peers = true;
      return Ok();
    });
    if (!st) return Fail(st.error());
  }
  return c;
}

}  // namespace vorna::wg::nl
