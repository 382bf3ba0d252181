// The lab control server's internals, shared by its files: the server state, the members and the
// helpers. Only testbed/control includes it. Beast's WebSocket and HTTP I/O stay in control_io.cc.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "testbed/control/control_server.h"
#include "testbed/control/pair_policy.h"
#include "testbed/control/signal_auth.h"

namespace vorna::testbed {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace ctl {

inline constexpr size_t kMaxReceivedLines = 100000;
inline constexpr size_t kMaxRecordedMessage = 64 * 1024;
inline constexpr size_t kHeaderLimit = 16 * 1024;
inline constexpr size_t kControlBodyLimit = 1 << 20;
inline constexpr auto kHttpIdle = std::chrono::seconds(30);
inline constexpr auto kWsHandshakeTimeout = std::chrono::seconds(10);

std::string Ipv4Text(uint32_t a);

struct Subnet {
  uint32_t base = 0;
  int prefix = 0;
  uint32_t first_host() const { return base + 2; }
  uint32_t last_host() const {
    return base + static_cast<uint32_t>((uint64_t{1} << (32 - prefix)) - 2);
  }
  std::string cidr() const { return fmt::format("{}/{}", Ipv4Text(base), prefix); }
};

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string content_type = "application/json";
  std::string file;  // when set, the body is this file
};

Result<tcp::endpoint> ParseListen(const std::string& text);
std::string RandomHex(size_t bytes);
std::string PercentDecode(std::string_view s);
std::map<std::string, std::string> ParseQuery(std::string_view q);
// A file or identifier name that stays inside its directory.
bool SafeName(std::string_view s);
Result<Subnet> ParseSubnet(const std::string& text);
bool IsRelayLevel(std::string_view level);
std::string HostPort(const std::string& host, std::string_view port);
// The port part of "host:port" (empty when there is none).
std::string_view PortOf(std::string_view ep);
ojson Envelope(int code, std::string_view message, ojson data);
Reply JsonReply(http::status status, const ojson& j);

}  // namespace ctl

using namespace ctl;

class HttpConn;

// The server's side of one member's WebSocket. Every method runs on the io thread.
class MemberLink {
 public:
  virtual ~MemberLink() = default;
  virtual const std::string& pub() const = 0;
  virtual const std::string& remote() const = 0;
  virtual bool live() const = 0;
  virtual void Send(std::string text) = 0;
  virtual void Kick(const std::string& why) = 0;
  virtual void SetSilent(bool silent) = 0;
  virtual void Abort() = 0;
};

// One known device: its address stays while the server runs, its session only while connected.
struct Member {
  std::string pub, sn, ip;
  std::string remote;  // TCP peer "host:port"
  std::string local_ip, stun_mapped;
  std::string nat_type;
  std::vector<std::string> lan_cidrs;
  std::string level;
  std::string endpoint_override;
  bool pinned = false;  // its level was set through the control API: no pair policy for it
  std::shared_ptr<MemberLink> session;
  int64_t last_seq = 0;  // sequence number of the last snap/diff sent to this member
};

class ControlServer::Impl {
 public:
  explicit Impl(ControlServerOptions o)
      : opts(std::move(o)), auth(opts.tokens, opts.signature_window_s) {
    clock_offset = opts.clock_offset_s;
  }
  ~Impl() {
    StopAll();
    if (!owned_temp.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(owned_temp, ec);
    }
  }

  Status Init();
  void StopAll();
  // Saturates: a test may set any offset, and the server must keep answering.
  int64_t Now() const {
    int64_t off = clock_offset.load();
    int64_t now = 0;
    if (__builtin_add_overflow(UnixSeconds(RealClock().Now()), off, &now)) {
      return off > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return now;
  }

  void Record(std::string line) {
    logLine("[LAB] {}", line);
    {
      std::lock_guard l(mu);
      received.push_back(std::move(line));
      if (received.size() > kMaxReceivedLines) received.pop_front();
    }
    cv.notify_all();
  }
  void Notify() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }

  // Runs `fn` on the io thread and waits for it (inline when already there). Returns false when
  // the io thread is gone, in which case `fn` may never run: it must own what it touches.
  template <class Fn>
  bool RunOnIo(Fn&& fn) {
    if (io_thread_id == std::this_thread::get_id()) {
      fn();
      return true;
    }
    if (!io_running) return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    net::post(io, [done, fn = std::forward<Fn>(fn)]() mutable {
      fn();
      done->set_value();
    });
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!io_running) return false;
    }
    return true;
  }

  void Accept(tcp::acceptor& acc, bool control);
  Reply HandleMain(const http::request<http::string_body>& req);
  Reply HandleControl(const http::request<http::string_body>& req);

  struct Handshake {
    int status = 101;
    std::string body;
    std::string pub, sn, ip;
  };
  Handshake DecideHandshake(const http::request<http::string_body>& req);
  Handshake DecideHandshakeLocked(const http::request<http::string_body>& req,
                                  std::vector<std::string>& lines);
  std::string RefusalBody(std::string_view message) const {
    ojson j;
    j["unix"] = Now();
    j["message"] = message;
    return j.dump();
  }

  // Signalling, on the io thread.
  void OnJoin(const std::shared_ptr<MemberLink>& s);
  void OnLeave(const std::shared_ptr<MemberLink>& s, int code, bool by_server);
  void OnMessage(const std::shared_ptr<MemberLink>& s, const std::string& text);
  Status DoSetLevel(const std::string& pub, const std::string& level, const std::string& ep);
  // Callers hold mu.
  // `m` as `viewer` gets it (the same for every viewer unless the pair policy is on).
  ojson PeerJSON(const Member& viewer, const Member& m) const;
  PairChoice PathFor(const Member& viewer, const Member& m) const;
  PairFacts FactsOf(const Member& m) const;
  std::string EndpointOf(const Member& m) const;
  void SendSnapLocked(Member& m);
  void BroadcastDiffLocked(const std::string& except, const ojson& add, const ojson& update,
                           const ojson& del);
  // One diff per live member except `except`, filled per viewer; viewers whose lists stay empty
  // get nothing.
  using DiffFn = std::function<void(const Member& viewer, ojson& add, ojson& update, ojson& del)>;
  void BroadcastDiffLocked(const std::string& except, const DiffFn& fill);
  ojson FactsJSONLocked() const;
  std::string AddressForLocked(const std::string& pub);
  // Writes the address table and the members' last facts to opts.state_file (when set).
  void SaveStateLocked();
  std::shared_ptr<MemberLink> SessionOf(const std::string& pub);

  ControlServerOptions opts;
  // Declared before io: handlers still queued when io goes away may own TLS streams.
  std::optional<net::ssl::context> tls_ctx;
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor main_acc{io};
  tcp::acceptor ctl_acc{io};
  std::thread thread;
  std::thread::id io_thread_id;
  uint16_t port = 0, cport = 0;
  std::string base_url, update_dir, feedback_dir;
  std::string owned_temp;  // removed with the server
  Subnet subnet;
  std::atomic<int64_t> clock_offset{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> io_running{false};
  std::vector<std::weak_ptr<HttpConn>> http_conns;  // io thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::string> received;
  std::optional<std::pair<int, std::string>> refuse_next;
  SignalAuth auth;
  std::vector<std::string> issued;
  std::map<std::string, Member> members;
  std::vector<std::string> order;  // member keys in order of first join
  std::map<std::string, uint32_t> addr_by_pub;
  uint32_t next_host = 0;
  int64_t seq = 0;
  int64_t session_counter = 0;
  std::mutex fb_mu;  // serialises feedback files
};

}  // namespace vorna::testbed
