#include "pkg/applygate/replay.h"

#include <algorithm>
#include <exception>

#include "pkg/base/log.h"
#include "pkg/base/thread_name.h"

namespace vorna::applygate {

Replayer::Replayer(Clock& clock) : clock_(clock) {}

Replayer::~Replayer() { Stop(); }

void Replayer::ReapLocked() {
  // A finished series has set `done` as its last step, so joining it does not wait on a callback.
  std::erase_if(series_, [](const std::unique_ptr<Series>& s) {
    if (!s->done.load()) return false;
    s->thread.join();
    return true;
  });
}

bool Replayer::ArmReplay(std::atomic<int32_t>& flag, std::function<bool()> still,
                         std::function<void()> apply) {
  if (!still || !apply) return false;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  int32_t expected = 0;
  if (!flag.compare_exchange_strong(expected, 1)) return false;
  ReapLocked();
  auto s = std::make_unique<Series>();
  Series* raw = s.get();
  s->thread = std::jthread(
      [this, raw, &flag, still = std::move(still), apply = std::move(apply)](std::stop_token stop) {
        SetThreadName("vorna-replay");
        Run(stop, still, apply);
        flag.store(0);
        raw->done.store(true);
      });
  series_.push_back(std::move(s));
  return true;
}

void Replayer::Run(std::stop_token stop, const std::function<bool()>& still,
                   const std::function<void()>& apply) {
  // A throwing callback must not take the process down from a background thread, nor leave the
  // flag stuck at 1 (which would block every later series).
  try {
    if (!still()) return;
    apply();
    if (!still()) return;
    Duration wait = kReplayFirstWait;
    for (int i = 0; i < kReplayTries; ++i) {
      if (!clock_.SleepFor(wait, stop) || stop.stop_requested()) return;
      if (!still()) return;
      apply();
      if (!still()) return;
      wait = std::min<Duration>(wait * 2, kReplayMaxWait);
    }
  } catch (const std::exception& e) {
    logErr("replay: {}", e.what());
  } catch (...) {
    logErr("replay: unknown exception");
  }
}

void Replayer::Stop() {
  std::list<std::unique_ptr<Series>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(series_);
  }
  for (auto& s : all) s->thread.request_stop();
  for (auto& s : all) s->thread.join();
}

void Replayer::WaitIdleForTest() {
  std::list<std::unique_ptr<Series>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(series_);
  }
  for (auto& s : all) s->thread.join();
}

}  // namespace vorna::applygate
