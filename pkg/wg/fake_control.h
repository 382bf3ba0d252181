// An in-memory WireGuard device behind the Control interface, for tests of code that configures
// peers (the data plane, the peer weld): reads answer from `device`, configurations are applied to
// it the way both back-ends apply them, and every configuration is recorded. Not thread-safe:
// one test thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/wg/control.h"

namespace vorna::wg {

class FakeControl : public Control {
 public:
  std::string_view Name() const override { return "wgctrl"; }
  Result<Device> GetDevice(const std::string& name) override;
  Status ConfigureDevice(const std::string& name, const Config& config) override;

  Device device;
  std::optional<Error> get_error;  // answer every read with this error
  std::optional<Error> set_error;  // answer every configuration with this error (still recorded)
  std::optional<uint16_t> port_taken;  // a configuration setting this listen port fails as in use
  int port_taken_times = -1;           // that many times (-1: always)
  std::vector<Config> configured;
  std::vector<std::string> get_names;
};

}  // namespace vorna::wg
