#include "testbed/control/control_server.h"

namespace vorna::testbed {

class ControlServer::Impl {};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;
Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlServerOptions) {
  return Failf("lab control: not built yet");
}
void ControlServer::Stop() {}
uint16_t ControlServer::port() const { return 0; }
uint16_t ControlServer::control_port() const { return 0; }
std::string ControlServer::BaseURL() const { return {}; }
std::string ControlServer::update_dir() const { return {}; }
std::string ControlServer::feedback_dir() const { return {}; }
void ControlServer::RefuseNext(int, std::string) {}
Status ControlServer::Push(const std::string&, std::string) { return Ok(); }
Status ControlServer::Kick(const std::string&, const std::string&) { return Ok(); }
Status ControlServer::SetSilent(const std::string&, bool) { return Ok(); }
Status ControlServer::SetLevel(const std::string&, const std::string&, const std::string&) {
  return Ok();
}
void ControlServer::SetClockOffset(int64_t) {}
int64_t ControlServer::ServerUnix() const { return 0; }
std::vector<std::string> ControlServer::Received() const { return {}; }
bool ControlServer::WaitFor(const std::function<bool()>&, std::chrono::milliseconds) const {
  return false;
}
std::vector<std::string> ControlServer::Members() const { return {}; }
std::vector<std::string> ControlServer::IssuedTokens() const { return {}; }

}  // namespace vorna::testbed
