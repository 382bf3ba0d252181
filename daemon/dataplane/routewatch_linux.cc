/*
 * Watches the kernel's IPv4 route and address notifications on a netlink socket and tells the
 * caller when the uplink has really moved. A background thread polls the socket and an eventfd,
 * parses each datagram into NetChange records, ignores changes on the tunnel's own interfaces and
 * feeds the rest to a Debounce. When the debounce comes due, the thread compares the recorded
 * uplink with a fresh read and calls changed only on a difference. Stop wakes the thread through
 * the eventfd and joins it; the destructor calls Stop before closing both descriptors.
 */
#include "daemon/dataplane/routewatch_linux.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::daemon {

namespace {

constexpr size_t kAlign = 4;  // NLMSG_ALIGNTO and RTA_ALIGNTO

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

template <class T>
std::optional<T> ReadAt(std::span<const uint8_t> b, size_t off) {
  // Checks bounds without overflow: an offset past the buffer, or fewer than sizeof(T) bytes left,
  // gives nullopt. memcpy avoids unaligned reads.
  if (off > b.size() || b.size() - off < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// The output interface of a route message (RTA_OIF), 0 when it has none.
int RouteOif(std::span<const uint8_t> body) {
  size_t off = Align(sizeof(rtmsg));
  while (auto a = ReadAt<rtattr>(body, off)) {
    // A length shorter than the header, or one reaching past the body, ends the walk, so a
    // malformed attribute can neither loop nor overread.
    if (a->rta_len < sizeof(rtattr) || a->rta_len > body.size() - off) break;
    if (a->rta_type == RTA_OIF) {
      if (auto v = ReadAt<int32_t>(body, off + Align(sizeof(rtattr)))) {
        // An RTA_OIF too short to hold its 4-byte index counts as no interface.
        if (a->rta_len >= Align(sizeof(rtattr)) + sizeof(int32_t)) return *v;
      }
      return 0;
    }
    off += Align(a->rta_len);
  }
  return 0;
}

std::string IndexName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return "";
  return buf;
}

}  // namespace

std::vector<NetChange> ParseNetChanges(std::span<const uint8_t> d) {
  std::vector<NetChange> out;
  size_t off = 0;
  while (auto h = ReadAt<nlmsghdr>(d, off)) {
    // The same length guard as for attributes, applied to whole messages.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > d.size() - off) break;
    std::span<const uint8_t> body =
        d.subspan(off + Align(sizeof(nlmsghdr)),
                  h->nlmsg_len - std::min<size_t>(h->nlmsg_len, Align(sizeof(nlmsghdr))));
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        if (body.size() >= sizeof(rtmsg)) out.push_back({h->nlmsg_type, RouteOif(body)});
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (auto a = ReadAt<ifaddrmsg>(body, 0)) {
          out.push_back({h->nlmsg_type, static_cast<int>(a->ifa_index)});
        }
        break;
      default:
        break;
    }
    // Messages are padded to 4 bytes, so the next header starts at the aligned length.
    off += Align(h->nlmsg_len);
  }
  return out;
}

// A change with no interface, such as a route without RTA_OIF, always counts. Otherwise an
// interface whose name contains "vorna", in any case, is the tunnel itself and is ignored. Without
// an ifname function the name is empty, which counts.
bool CanMoveUplink(const NetChange& c, const std::function<std::string(int)>& ifname) {
  if (c.ifindex <= 0) return true;
  std::string name = ifname ? ifname(c.ifindex) : "";
  return str::ToLower(name).find("vorna") == std::string::npos;
}

bool UplinkMoved(const Uplink& recorded, const Uplink& now) {
  // An empty current device is no uplink at all and never a move; otherwise any difference from
  // the record counts.
  return !now.device.empty() && !(recorded == now);
}

void Debounce::Note(TimePoint now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Debounce::TimePoint> Debounce::Due() const {
  if (!first_) return std::nullopt;
  // Due once quiet has passed since the last note, but never later than max_wait after the first,
  // so a steady stream cannot hold the report off forever. Example: with quiet 2s, max_wait 10s
  // and notes every second from t=0, the note at t=9 gives min(11, 10) = 10.
  return std::min(*last_ + quiet_, *first_ + max_wait_);
}

bool Debounce::Take(TimePoint now) {
  std::optional<TimePoint> due = Due();
  // Before the due time nothing resets, so notes keep gathering into the same window.
  if (!due || now < *due) return false;
  first_.reset();
  last_.reset();
  return true;
}

Result<std::unique_ptr<RouteWatch>> RouteWatch::Start(RouteWatchOptions opts, int fd) {
  if (fd < 0) {
    // Without a given fd the socket is opened here. A passed fd is used as it is, and from here on
    // it is closed by this object, including on the failure paths below.
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Failf("路由监听失败: {}", std::strerror(errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes only to the IPv4 route and IPv4 address groups.
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      close(fd);
      return Failf("路由监听失败: {}", std::strerror(e));
    }
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return Failf("路由监听失败: {}", std::strerror(e));
  }
  // The default name lookup is if_indextoname.
  if (!opts.ifname) opts.ifname = IndexName;
  std::unique_ptr<RouteWatch> w(new RouteWatch(std::move(opts), fd, wake));
  // The thread holds a raw pointer; the destructor stops and joins the thread before the members
  // are destroyed.
  w->thread_ = std::jthread([raw = w.get()](std::stop_token st) {
    SetThreadName("vorna-routes");
    raw->run(st);
  });
  return w;
}

RouteWatch::RouteWatch(RouteWatchOptions opts, int fd, int wake_fd)
    : opts_(std::move(opts)), fd_(fd), wake_fd_(wake_fd) {}

RouteWatch::~RouteWatch() {
  Stop();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void RouteWatch::Stop() {
  // Once the thread has been joined, later calls return at once.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void RouteWatch::settle() {
  // A missing read callback gives an empty Uplink, which never counts as a move.
  Uplink before = opts_.recorded ? opts_.recorded() : Uplink{};
  Uplink now = opts_.read ? opts_.read() : Uplink{};
  if (!UplinkMoved(before, now)) return;
  if (opts_.changed) opts_.changed(before, now);
}

void RouteWatch::run(std::stop_token stop) {
  Debounce bounce(opts_.quiet, opts_.max_wait);
  // Routing dumps can be large; one page of messages per read is plenty for notifications.
  alignas(nlmsghdr) uint8_t buf[16384];
  while (!stop.stop_requested()) {
    // With no pending notes, poll blocks until a message or the wake. Otherwise it waits only
    // until the due time, rounded up so it does not wake just before it, and capped at 60s.
    int timeout = -1;
    if (auto due = bounce.Due()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    // Checked before errors, so a Stop during poll ends quietly.
    if (stop.stop_requested()) return;
    if (n < 0 && errno != EINTR) {
      logWarn("路由监听中止: {}", std::strerror(errno));
      return;
    }
    if (n > 0 && fds[0].revents != 0) {
      // Drain what is queued; a burst of changes arrives as many datagrams.
      for (int i = 0; i < 64; ++i) {
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == ENOBUFS) {
          // The kernel dropped messages for us: something changed, we do not know what.
          bounce.Note(std::chrono::steady_clock::now());
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (r <= 0) {
          // A broken socket, or the test's end of it closed: nothing more will come.
          if (r < 0) logWarn("路由监听中止: {}", std::strerror(errno));
          return;
        }
        for (const NetChange& c : ParseNetChanges({buf, static_cast<size_t>(r)})) {
          if (CanMoveUplink(c, opts_.ifname)) bounce.Note(std::chrono::steady_clock::now());
        }
      }
    }
    // Runs after every wake, including poll timeouts, which is how a due debounce fires.
    if (bounce.Take(std::chrono::steady_clock::now())) settle();
  }
}

}  // namespace vorna::daemon
