// The lab control server's public face: start, stop and the test controls.
#include "testbed/control/control_server.h"

#include "testbed/control/control_internal.h"

namespace vorna::testbed {

// Takes ownership of an `Impl` that `Start` has already initialised, so every accessor below can
// dereference `impl_` without a null check.
ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Tears the server down through `Stop`, so destroying a `ControlServer` has the same effect as
// calling `Stop` first.
ControlServer::~ControlServer() { Stop(); }

// Builds the `Impl` from the options and runs `Init` before any `ControlServer` exists. When
// `Init` fails, its error is returned and the half-built `Impl` is freed here.
Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto st = impl->Init(); !st) return Fail(st.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::Stop() { impl_->StopAll(); }
uint16_t ControlServer::port() const { return impl_->port; }
uint16_t ControlServer::control_port() const { return impl_->cport; }
std::string ControlServer::BaseURL() const { return impl_->base_url; }
std::string ControlServer::update_dir() const { return impl_->update_dir; }
std::string ControlServer::feedback_dir() const { return impl_->feedback_dir; }

// Stores the canned status and body under `mu`, because the handshake code on the io thread reads
// the same field.
void ControlServer::RefuseNext(int status, std::string body_json) {
  std::lock_guard l(impl_->mu);
  impl_->refuse_next.emplace(status, std::move(body_json));
}

Status ControlServer::Push(const std::string& member_pub, std::string json_text) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  // The text is moved into a mutable lambda so the io thread can move it on into `Send` without
  // another copy.
  impl_->RunOnIo([s, t = std::move(json_text)]() mutable { s->Send(std::move(t)); });
  return Ok();
}

Status ControlServer::Kick(const std::string& member_pub, const std::string& why) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  impl_->RunOnIo([s, why] { s->Kick(why); });
  return Ok();
}

Status ControlServer::SetSilent(const std::string& member_pub, bool silent) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  impl_->RunOnIo([s, silent] { s->SetSilent(silent); });
  return Ok();
}

Status ControlServer::SetLevel(const std::string& member_pub, const std::string& level,
                               const std::string& endpoint) {
  // Starts out holding the "stopped" failure; it stays that way whenever the posted lambda never
  // runs. The status is shared so the lambda can still write into it after this frame has
  // returned.
  auto st = std::make_shared<Status>(Failf("lab control: 服务已停止"));
  Impl* impl = impl_.get();
  impl_->RunOnIo([impl, st, member_pub, level, endpoint] {
    *st = impl->DoSetLevel(member_pub, level, endpoint);
  });
  return *st;
}

void ControlServer::SetClockOffset(int64_t offset_s) { impl_->clock_offset = offset_s; }
int64_t ControlServer::ServerUnix() const { return impl_->Now(); }

std::vector<std::string> ControlServer::Received() const {
  std::lock_guard l(impl_->mu);
  return {impl_->received.begin(), impl_->received.end()};
}

// `pred` runs without `mu` held, so it may call `Received` or `Members`, which take `mu`
// themselves. The wait then wakes on a `cv` notification or after at most 50 ms, and `pred` is
// checked again.
bool ControlServer::WaitFor(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock l(impl_->mu);
    impl_->cv.wait_until(l, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

// Walks `order` so the keys come out in join order, and keeps only members that have a live
// session. `members.at` expects every key in `order` to also be in `members`.
std::vector<std::string> ControlServer::Members() const {
  std::lock_guard l(impl_->mu);
  std::vector<std::string> out;
  for (const std::string& k : impl_->order) {
    if (impl_->members.at(k).session) out.push_back(k);
  }
  return out;
}

std::vector<std::string> ControlServer::IssuedTokens() const {
  std::lock_guard l(impl_->mu);
  return impl_->issued;
}

}  // namespace vorna::testbed
