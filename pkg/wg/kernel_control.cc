#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/fs.h"
#include "pkg/wg/control.h"
#include "pkg/wg/netlink_codec.h"

namespace vorna::wg {

namespace {

// A dump of a device with thousands of peers is a few hundred messages; this bounds a reader
// that a misbehaving kernel (or a test) keeps feeding.
constexpr int kMaxReplyBuffers = 100000;

// Every call has a socket of its own, so fixed sequence numbers tell its exchanges apart: the
// family lookup, then the device request (or the set-device messages, numbered on from it).
constexpr uint32_t kFamilySeq = 1;
constexpr uint32_t kDeviceSeq = 2;

class MnlTransport : public KernelControl::Transport {
 public:
  MnlTransport() = default;
  ~MnlTransport() override {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  MnlTransport(const MnlTransport&) = delete;
  MnlTransport& operator=(const MnlTransport&) = delete;

  Status Open() {
    nl_ = mnl_socket_open(NETLINK_GENERIC);
    if (nl_ == nullptr) return Fail(Errorf("netlink: 打开套接字失败: {}", fs::ErrnoText(errno)));
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      return Fail(Errorf("netlink: 绑定套接字失败: {}", fs::ErrnoText(errno)));
    }
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel then says why it refused a request; a kernel without it answers as before.
    int on = 1;
    mnl_socket_setsockopt(nl_, NETLINK_EXT_ACK, &on, sizeof on);
    return Ok();
  }

  Status Send(const std::string& msg) override {
    if (mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0) {
      return Fail(Errorf("netlink: 发送失败: {}", fs::ErrnoText(errno)));
    }
    return Ok();
  }

  Result<std::string> Recv() override {
    std::string buf(MNL_SOCKET_BUFFER_SIZE > 32768 ? MNL_SOCKET_BUFFER_SIZE : 32768, '\0');
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) return Fail(Errorf("netlink: 接收失败: {}", fs::ErrnoText(errno)));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  uint32_t PortId() const override { return mnl_socket_get_portid(nl_); }

 private:
  mnl_socket* nl_ = nullptr;
};

Result<std::unique_ptr<KernelControl::Transport>> OpenMnl() {
  auto t = std::make_unique<MnlTransport>();
  if (Status st = t->Open(); !st) return Fail(st.error());
  return t;
}

// Sends one request and reads its answer to its end.
Status Exchange(KernelControl::Transport& t, const std::string& request, nl::AnswerReader& answer) {
  if (Status st = t.Send(request); !st) return st;
  for (int i = 0; i < kMaxReplyBuffers && !answer.Done(); ++i) {
    Result<std::string> r = t.Recv();
    if (!r) return Fail(r.error());
    if (Status st = answer.Feed(*r); !st) return st;
  }
  if (!answer.Done()) return Failf("netlink: 应答过长");
  return Ok();
}

// Opens a socket and resolves the family; failures here mean the facility is unavailable.
Result<uint16_t> OpenFamily(const KernelControl::TransportFactory& open,
                            std::unique_ptr<KernelControl::Transport>* out) {
  auto open_fail = [](Error e) { return Fail(std::move(e).With(OpenFailure{})); };
  Result<std::unique_ptr<KernelControl::Transport>> t = open();
  if (!t) return open_fail(t.error());
  *out = std::move(*t);
  nl::FamilyReader reader(kFamilySeq, (*out)->PortId());
  Status st = Exchange(**out, nl::EncodeGetFamily(kFamilySeq), reader);
  Result<uint16_t> id = st ? reader.id() : Result<uint16_t>(Fail(st.error()));
  if (id) return id;
  if (const auto* e = id.error().Find<nl::NetlinkErrno>(); e && e->value == ENOENT) {
    return open_fail(Errorf("netlink: 内核没有 wireguard 协议族"));
  }
  return open_fail(id.error());
}

}  // namespace

KernelControl::KernelControl() : open_(OpenMnl) {}

Result<Device> KernelControl::GetDevice(const std::string& name) {
  if (name.empty() || name.size() >= 16) return Failf("接口名无效: {}", name);
  std::unique_ptr<Transport> t;
  Result<uint16_t> family = OpenFamily(open_, &t);
  if (!family) return Fail(family.error());
  nl::DumpParser parser(*family, kDeviceSeq, t->PortId());
  if (Status st = Exchange(*t, nl::EncodeGetDevice(*family, kDeviceSeq, name), parser); !st) {
    return Fail(st.error());
  }
  Device d = parser.device();
  if (d.name.empty()) d.name = name;
  return d;
}

Status KernelControl::ConfigureDevice(const std::string& name, const Config& config) {
  std::unique_ptr<Transport> t;
  Result<uint16_t> family = OpenFamily(open_, &t);
  if (!family) return Fail(family.error());
  Result<std::vector<std::string>> msgs = nl::EncodeSetDevice(*family, kDeviceSeq, name, config);
  if (!msgs) return Fail(msgs.error());
  // One message at a time, each read up to its own ACK, so a refusal of any of them is reported
  // and stops the rest.
  for (size_t i = 0; i < msgs->size(); ++i) {
    nl::AnswerReader ack(kDeviceSeq + static_cast<uint32_t>(i), t->PortId(), nl::AnswerEnd::kAck);
    if (Status st = Exchange(*t, (*msgs)[i], ack); !st) return st;
  }
  return Ok();
}

}  // namespace vorna::wg
