// The path watch: a diagnostic observer of the WireGuard interface. Every 2 s it reads the
// interface's peers and writes a line to the peer-to-peer trace log (pkg/p2plog) when a peer's
// endpoint changes, its handshake disappears or goes backwards, or a peer appears or disappears,
// plus a heartbeat line every 30 s. It changes nothing; support staff read these lines to see how
// paths moved.
//
// The device is read through a `DeviceReader` (normally built from a pkg/wg control factory, so
// the watch never knows which back-end runs), and time comes from a `Clock` and a `Ticker`, so
// tests drive passes one by one without WireGuard and without waiting.
//
// Threading and ownership: Start returns a `Watch` that owns one thread. The thread ends when the
// lifetime token passed to Start is stopped or when the Watch is stopped or destroyed; Stop joins
// it. The reader and the MetaFunc are called on that thread only, never under a lock of the watch.
// A `Sampler` (one watch's memory of the last pass) is not thread-safe: one caller at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/wg/control.h"
#include "pkg/wg/types.h"

namespace vorna::pathwatch {

inline constexpr std::chrono::seconds tickEvery{2};    // sampling period
inline constexpr std::chrono::seconds aliveEvery{30};  // heartbeat period

// Public key (Base64) -> (overlay address, selection level); used only to enrich the lines.
// An empty function means both stay empty.
using MetaFunc = std::function<std::pair<std::string, std::string>(const std::string& pub_key)>;

// Reads the device with the given interface name. Any error ends the pass without a line.
using DeviceReader = std::function<Result<wg::Device>(const std::string& ifname)>;

// A reader that opens a control from `factory` for every read and drops it afterwards, so that no
// handle stays open between passes.
DeviceReader ReaderFromFactory(std::function<std::unique_ptr<wg::Control>()> factory);

// -1 when `handshake` is the zero time; else whole seconds from it to `now`, truncated.
int64_t hsAgeS(SysTime handshake, SysTime now);
// The first 8 characters of `text` (all of it when shorter).
std::string trunc(const std::string& text);

// The last sample of one peer.
struct snap {
  std::string ep;  // "address:port", empty when the peer has none
  SysTime hs{};    // last handshake; the zero time when there was none
  int64_t rx = 0;
  int64_t tx = 0;
};

// One watch's memory and its sampling pass, usable without a thread.
class Sampler {
 public:
  Sampler(std::string ifname, MetaFunc meta, DeviceReader reader);

  // Reads the device once and writes the lines for what changed since the last pass. Handshake
  // ages are read against the wall clock `now` (the kernel stamps handshakes with it); the
  // heartbeat period is elapsed time, measured on `mono`.
  void Pass(SysTime now, MonoTime mono);

  const std::map<std::string, snap>& Peers() const { return peers_; }

 private:
  std::pair<std::string, std::string> metaOf(const std::string& key) const;

  std::string ifname_;
  MetaFunc meta_;
  DeviceReader reader_;
  std::map<std::string, snap> peers_;
  std::optional<MonoTime> lastAlive_;
};

// What the watch thread waits on between passes.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until `stop` is requested (false).
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `period` of steady time, measured from its construction; ticks missed while the
// caller was busy are dropped, not bunched.
class IntervalTicker : public Ticker {
 public:
  explicit IntervalTicker(Duration period);
  bool Wait(std::stop_token stop) override;

 private:
  Duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A ticker stepped by hand. Tick() hands one tick to the waiting thread and returns once that
// thread has done its work for it and waits again, so a test sees every pass complete.
class ManualTicker : public Ticker {
 public:
  bool Wait(std::stop_token stop) override;
  // False when the waiting side did not come back within `limit` (a stuck loop), or never
  // started waiting.
  bool Tick(Duration limit = std::chrono::seconds(30));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ = false;
  bool pending_ = false;
  uint64_t waits_ = 0;
};

struct WatchOptions {
  Clock* clock = nullptr;          // nullptr: the real clock
  std::shared_ptr<Ticker> ticker;  // unset: an IntervalTicker of tickEvery
};

class Watch {
 public:
  ~Watch();  // Stop()
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Ends the watch and joins its thread ("pathwatch-stop" is its last line). Idempotent.
  void Stop();

 private:
  friend std::unique_ptr<Watch> Start(std::stop_token, const std::string&, MetaFunc, DeviceReader,
                                      WatchOptions);
  Watch() = default;
  std::jthread thread_;
};

// Starts a watch of `ifname` that lives until `lifetime` is stopped or the Watch is stopped.
// Returns nullptr (and starts nothing) when `lifetime` can never be stopped (no lifetime given),
// the name is empty or there is no reader.
std::unique_ptr<Watch> Start(std::stop_token lifetime, const std::string& ifname, MetaFunc meta,
                             DeviceReader reader, WatchOptions opts = {});

}  // namespace vorna::pathwatch
