// Generic-netlink messages of kernel WireGuard, bytes <-> structs only (the socket lives in
// kernel_control.cc).
//
// Format note. Each message is an nlmsghdr, a genlmsghdr (cmd, version 1) and attributes:
//   device: IFINDEX u32, IFNAME string, PRIVATE_KEY 32 bytes, PUBLIC_KEY 32 bytes, FLAGS u32
//           (bit 0 replace peers), LISTEN_PORT u16, FWMARK u32, PEERS nested list;
//   peer:   PUBLIC_KEY, PRESHARED_KEY, FLAGS u32 (bit 0 remove, bit 1 replace allowed IPs),
//           ENDPOINT sockaddr_in/sockaddr_in6, PERSISTENT_KEEPALIVE_INTERVAL u16,
//           LAST_HANDSHAKE_TIME {s64 sec, s64 nsec}, RX_BYTES u64, TX_BYTES u64, ALLOWEDIPS nested
//           list, PROTOCOL_VERSION u32;
//   allowed IP: FAMILY u16, IPADDR 4 or 16 bytes, CIDR_MASK u8.
// Integers are in host order; the endpoint is a socket address (port and address in network order).
// A get-device answer is a dump: several messages, each with the device attributes and a slice
// of the peers; a peer whose allowed IPs did not fit continues in the next message under the same
// key. A set-device request is split the same way when the peers do not fit one message.
//
// Answers. Every message of an answer carries the request's sequence number and the asking
// socket's port id (nlmsg_pid); a read may hold several messages, and one answer may span several
// reads. A request with NLM_F_ACK (not a dump) is answered by its reply messages, if any, then
// NLMSG_ERROR with code 0. A dump is answered by messages flagged NLM_F_MULTI, then NLMSG_DONE
// whose payload is an int code (0, or the negative errno that cut the dump short); no ACK follows
// it even when one was asked for. A refusal is NLMSG_ERROR with a negative errno and the request
// echoed (only its header when flagged NLM_F_CAPPED); when flagged NLM_F_ACK_TLVS, attributes
// follow the echo (after the int in NLMSG_DONE), NLMSGERR_ATTR_MSG being the kernel's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/wg/types.h"

struct nlmsghdr;

namespace vorna::wg::nl {

inline constexpr char kFamilyName[] = "wireguard";
inline constexpr uint8_t kGenlVersion = 1;

enum Cmd : uint8_t { kCmdGetDevice = 0, kCmdSetDevice = 1 };

enum DeviceAttr : uint16_t {
  kDeviceIfindex = 1,
  kDeviceIfname = 2,
  kDevicePrivateKey = 3,
  kDevicePublicKey = 4,
  kDeviceFlags = 5,
  kDeviceListenPort = 6,
  kDeviceFwmark = 7,
  kDevicePeers = 8,
};
inline constexpr uint32_t kDeviceFlagReplacePeers = 1u << 0;

enum PeerAttr : uint16_t {
  kPeerPublicKey = 1,
  kPeerPresharedKey = 2,
  kPeerFlags = 3,
  kPeerEndpoint = 4,
  kPeerKeepalive = 5,
  kPeerLastHandshake = 6,
  kPeerRxBytes = 7,
  kPeerTxBytes = 8,
  kPeerAllowedIPs = 9,
  kPeerProtocolVersion = 10,
};
inline constexpr uint32_t kPeerFlagRemove = 1u << 0;
inline constexpr uint32_t kPeerFlagReplaceAllowedIPs = 1u << 1;

enum AllowedIPAttr : uint16_t { kAllowedFamily = 1, kAllowedIPAddr = 2, kAllowedCidrMask = 3 };

// The kernel's netlink errno answer, attached to errors built from NLMSG_ERROR.
struct NetlinkErrno {
  int value = 0;
};

// Largest message we build; the kernel accepts far more, this only bounds each send.
inline constexpr size_t kMaxMessage = 8192;

// How an answer ends (see the format note).
enum class AnswerEnd {
  kAck,   // a request sent with NLM_F_ACK: at NLMSG_ERROR code 0
  kDone,  // a dump: at NLMSG_DONE
};

// Follows the answer to one request through the reads off the socket. Only messages with the
// request's sequence number and our port id belong to it: the rest of an earlier exchange, or a
// message from another sender, is skipped rather than taken as the answer. An error code (in
// NLMSG_ERROR, or in NLMSG_DONE) fails with NetlinkErrno attached and the kernel's reason, when it
// gave one, in the text.
class AnswerReader {
 public:
  AnswerReader(uint32_t seq, uint32_t port, AnswerEnd end) : seq_(seq), port_(port), end_(end) {}
  virtual ~AnswerReader() = default;
  // Feeds one read (one or more netlink messages). Fails on a malformed message or an error
  // answer; messages after the end are ignored.
  Status Feed(const std::string& data);
  bool Done() const { return done_; }

 protected:
  // A data message of this answer, at least as long as the generic-netlink header.
  virtual Status OnMessage(const nlmsghdr*) { return Ok(); }

 private:
  Status Take(const nlmsghdr* nlh);

  uint32_t seq_;
  uint32_t port_;
  AnswerEnd end_;
  bool done_ = false;
};

// CTRL_CMD_GETFAMILY for "wireguard", with NLM_F_ACK.
std::string EncodeGetFamily(uint32_t seq);

// Reads the family id from the answer to EncodeGetFamily.
class FamilyReader : public AnswerReader {
 public:
  FamilyReader(uint32_t seq, uint32_t port) : AnswerReader(seq, port, AnswerEnd::kAck) {}
  // After Done(): the id, or an error when the reply carried none.
  Result<uint16_t> id() const;

 private:
  Status OnMessage(const nlmsghdr* nlh) override;
  std::optional<uint16_t> id_;
};

// A dump request (NLM_F_DUMP; its NLM_F_ACK draws no ACK).
std::string EncodeGetDevice(uint16_t family, uint32_t seq, const std::string& ifname);

// One or more WG_CMD_SET_DEVICE messages that together apply `config`, numbered from `seq` on,
// each with NLM_F_ACK. Only the first message carries the private key, listen port and device
// flags; a peer cut at a message boundary goes on in the next message with its key and its
// remaining allowed IPs only. `max_message` is the size limit of each message.
Result<std::vector<std::string>> EncodeSetDevice(uint16_t family, uint32_t seq,
                                                 const std::string& ifname, const Config& config,
                                                 size_t max_message = kMaxMessage);

// Collects the answer to EncodeGetDevice, merging the parts of a peer cut at a message boundary.
class DumpParser : public AnswerReader {
 public:
  DumpParser(uint16_t family, uint32_t seq, uint32_t port)
      : AnswerReader(seq, port, AnswerEnd::kDone), family_(family) {}
  const Device& device() const { return device_; }

 private:
  Status OnMessage(const nlmsghdr* nlh) override;
  uint16_t family_;
  Device device_;
};

// Decodes one set-device request back into the config it carries, merging continued peers; used
// to check the encoder and in the lab tool. Several messages are decoded in order.
Result<Config> DecodeSetDevice(const std::vector<std::string>& messages, std::string* ifname);

}  // namespace vorna::wg::nl
