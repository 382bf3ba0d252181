// Notices that the host's network moved under the daemon (default route, uplink device or its
// address changed: cable to Wi-Fi, DHCP renumbering, a VPN coming up or going down) and says so
// once per settled change, so the client can re-bind what it keeps on the old uplink.
//
// The kernel tells us through a NETLINK_ROUTE socket (route and IPv4 address groups); nothing is
// polled. Events on our own interface are dropped, a burst of events is debounced into one look
// at the uplink, and only a look that finds a different uplink than the recorded one is reported.
//
// Threads: RouteWatch runs one task that reads the socket and calls the options' functions; they
// must not block for long. Stop (or the destructor) ends and joins it; a change being reported
// then finishes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dataplane/uplink_linux.h"
#include "pkg/base/error.h"

namespace vorna::daemon {

// One routing message of interest: its type (RTM_NEWROUTE, RTM_DELROUTE, RTM_NEWADDR,
// RTM_DELADDR) and the interface it names (0 when it names none).
struct NetChange {
  uint16_t type = 0;
  int ifindex = 0;
};

// The messages of interest in one netlink datagram; malformed or truncated parts are skipped.
std::vector<NetChange> ParseNetChanges(std::span<const uint8_t> datagram);

// Whether a message can move the uplink: not one about our own tunnel interface (named "vorna…").
// `ifname` maps an index to a name ("" when unknown).
bool CanMoveUplink(const NetChange& c, const std::function<std::string(int)>& ifname);

// Whether the host's uplink `now` differs from the one `recorded`. A host without any uplink at
// the moment (`now` empty) is not a change: there is nothing to re-bind to yet.
bool UplinkMoved(const Uplink& recorded, const Uplink& now);

// Debounce of event bursts: due once `quiet` passed without a new event, but no later than
// `max_wait` after the first event of the burst, so a flapping link still gets looked at.
class Debounce {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  Debounce(std::chrono::milliseconds quiet, std::chrono::milliseconds max_wait)
      : quiet_(quiet), max_wait_(max_wait) {}
  void Note(TimePoint now);
  // When the burst is due; empty when no event is pending.
  std::optional<TimePoint> Due() const;
  // True (and the burst is cleared) when it is due at `now`.
  bool Take(TimePoint now);

 private:
  std::chrono::milliseconds quiet_, max_wait_;
  std::optional<TimePoint> first_, last_;
};

struct RouteWatchOptions {
  std::function<Uplink()> read;      // the host's uplink now (ReadUplink)
  std::function<Uplink()> recorded;  // the uplink the daemon works with (CurrentUplink)
  // A settled change: `before` is the recorded uplink, `after` the new one. Called on the
  // watcher's task; recording `after` is the caller's job.
  std::function<void(const Uplink& before, const Uplink& after)> changed;
  std::function<std::string(int)> ifname;  // unset: if_indextoname
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds max_wait{4000};
};

class RouteWatch {
 public:
  // Opens the netlink socket and starts the task. `fd` >= 0: read routing messages from that
  // datagram socket instead (tests); the watch owns and closes it.
  static Result<std::unique_ptr<RouteWatch>> Start(RouteWatchOptions opts, int fd = -1);
  ~RouteWatch();
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;
  void Stop();

 private:
  RouteWatch(RouteWatchOptions opts, int fd, int wake_fd);
  void run(std::stop_token stop);
  void settle();

  RouteWatchOptions opts_;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the task's poll
  std::jthread thread_;
};

}  // namespace vorna::daemon
