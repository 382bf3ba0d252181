// WireGuard control behind one small interface, with two back-ends:
//
//   KernelControl  kernel WireGuard over generic netlink (family "wireguard"), via libmnl.
//   UapiControl    wireguard-go's text protocol on /var/run/wireguard/<if>.sock.
//
// Every call opens its own handle (netlink socket or unix socket) and closes it before returning,
// so calls from different threads never share one; the objects hold only configuration and are
// safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/wg/types.h"

namespace vorna::wg {

// Attached to errors that happened before the device was reached (the netlink family cannot be
// resolved, the socket cannot be opened): the caller reports those as "the control facility is
// unavailable" rather than as a failed read or write.
struct OpenFailure {};

class Control {
 public:
  virtual ~Control() = default;
  // Short name of the facility, used in error texts.
  virtual std::string_view Name() const = 0;
  virtual Result<Device> GetDevice(const std::string& name) = 0;
  virtual Status ConfigureDevice(const std::string& name, const Config& config) = 0;
};

enum class Backend { kKernel, kUserspace };

std::string_view BackendName(Backend b);  // "kernel" / "userspace"

class KernelControl : public Control {
 public:
  // The generic-netlink socket of one call. The default is a real NETLINK_GENERIC socket; tests put
  // a fake kernel behind this.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual Status Send(const std::string& message) = 0;
    // One datagram as the kernel queued it: one or more netlink messages.
    virtual Result<std::string> Recv() = 0;
    // The socket's port id; the kernel addresses its answers to it (nlmsg_pid).
    virtual uint32_t PortId() const = 0;
  };
  // Opens one transport; called once per GetDevice / ConfigureDevice.
  using TransportFactory = std::function<Result<std::unique_ptr<Transport>>()>;

  KernelControl();
  explicit KernelControl(TransportFactory open) : open_(std::move(open)) {}

  std::string_view Name() const override { return "wgctrl"; }
  Result<Device> GetDevice(const std::string& name) override;
  Status ConfigureDevice(const std::string& name, const Config& config) override;

 private:
  TransportFactory open_;
};

class UapiControl : public Control {
 public:
  // `socket_dir` holds the <if>.sock files (wireguard-go's default is /var/run/wireguard).
  explicit UapiControl(std::string socket_dir = "/var/run/wireguard");
  std::string_view Name() const override { return "wgctrl"; }
  Result<Device> GetDevice(const std::string& name) override;
  Status ConfigureDevice(const std::string& name, const Config& config) override;

  std::string SocketPath(const std::string& name) const;
  // Peer changes per configuration request; a larger configuration goes as several.
  static constexpr size_t kPeersPerRequest = 1000;

 private:
  Result<std::string> Exchange(const std::string& name, const std::string& request);
  std::string socket_dir_;
};

std::unique_ptr<Control> NewControl(Backend backend);

}  // namespace vorna::wg
