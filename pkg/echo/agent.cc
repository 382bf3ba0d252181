/*
 * Runs the echo agent. Listen opens the UDP socket and starts a reader thread. Its readLoop
 * answers overlay requests with the current load and matches replies to waiting probes. Probe
 * registers a Pending record on its own stack in wait_ under mu_, sends a request, and sleeps on
 * cv_ until one of four things happens: readLoop stamps the reply time, the deadline passes, the
 * stop token fires, or Close sets closed_. Close runs once and wakes every waiter before it joins
 * the reader.
 */
#include "pkg/echo/agent.h"

#include <algorithm>
#include <array>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::echo {

namespace {

std::optional<net::IP> hostIn(const net::IPNet& overlay, std::string_view assigned) {
  std::string_view s = str::TrimSpace(assigned);
  if (size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  auto ip = net::ParseIP(s);
  if (!ip || !overlay.Contains(*ip)) return std::nullopt;
  return ip;
}

// Clamps before narrowing, so 250 becomes 100 instead of wrapping modulo 256 to 250-256.
uint8_t percent(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 100)); }

}  // namespace

net::IPNet OverlayNet() { return net::ParseCIDR("10.9.0.0/16")->second; }

bool IsOverlay(const net::IP& ip) { return OverlayNet().Contains(ip); }

std::string OverlayHost(std::string_view assigned) {
  auto ip = hostIn(OverlayNet(), assigned);
  return ip ? ip->String() : std::string();
}

Result<std::shared_ptr<Agent>> Agent::Listen(LoadFunc load, Options opts) {
  auto conn = net::UDPSocket::Listen(opts.listen);
  if (!conn) return Fail(conn.error());
  // The constructor is private; make_shared cannot reach it.
  std::shared_ptr<Agent> agent(new Agent(std::move(load), std::move(opts), std::move(*conn)));
  // The thread holds a raw pointer and does not keep the agent alive; the destructor's Close joins
  // it before members are destroyed.
  agent->reader_ = std::thread([a = agent.get()] {
    SetThreadName("vorna-echo");
    a->readLoop();
  });
  return agent;
}

Agent::Agent(LoadFunc load, Options opts, net::UDPSocket conn)
    : load_(std::move(load)), opts_(std::move(opts)), conn_(std::move(conn)) {}

Agent::~Agent() { Close(); }

void Agent::Close() {
  // stop_ is set before the socket closes so readLoop takes the resulting read error as shutdown,
  // not as a transient error to retry. closed_ is set under mu_ so a probe cannot register after
  // the wake-up and then miss it.
  std::call_once(close_once_, [this] {
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    conn_.Close();
    if (reader_.joinable()) reader_.join();
  });
}

Packet Agent::snapLoad(uint8_t type, uint32_t seq) const {
  const Load l = load_ ? load_() : Load{};
  return Packet{.Type = type,
                .Seq = seq,
                .CPU = percent(l.CPU),
                .Mem = percent(l.Mem),
                .Fwd = static_cast<uint8_t>(l.Fwd != 0 ? 1 : 0)};
}

void Agent::readLoop() {
  std::array<uint8_t, 64> buf{};
  while (!stop_.load()) {
    auto got = conn_.ReadFrom(buf, std::nullopt);
    if (!got) {
      if (stop_.load()) return;
      // Anything but a close is transient; a dead read loop would silently end every probe.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The sender is checked before decoding, so outsiders get no reply and cannot complete a
    // probe.
    if (!opts_.overlay.Contains(got->from.ip)) continue;
    auto p = Decode(std::span<const uint8_t>(buf.data(), got->n));
    if (!p) continue;
    if (p->Type == TypeReq) {
      const auto reply = Encode(snapLoad(TypeRep, p->Seq));
      (void)conn_.WriteTo(reply, got->from);
    } else if (p->Type == TypeRep) {
      const auto now = std::chrono::steady_clock::now();
      bool matched = false;
      {
        std::lock_guard lock(mu_);
        auto it = wait_.find(p->Seq);
        // A duplicate reply finds replied already set and is ignored, which keeps the first
        // arrival time.
        if (it != wait_.end() && !it->second->replied && it->second->peer == got->from.ip) {
          it->second->replied = now;
          matched = true;
        }
      }
      if (matched) cv_.notify_all();
    }
  }
}

std::optional<Duration> Agent::Probe(std::string_view peer,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop) {
  auto ip = hostIn(opts_.overlay, peer);
  if (!ip || stop_.load() || stop.stop_requested()) return std::nullopt;
  const net::UDPAddr to{.ip = *ip, .port = opts_.peer_port};
  // The first probe uses 1. A number that has wrapped around is caught by the contains check
  // below.
  const uint32_t seq = seq_.fetch_add(1) + 1;
  const auto req = Encode(snapLoad(TypeReq, seq));

  Pending pending{.peer = *ip, .replied = std::nullopt};
  {
    std::lock_guard lock(mu_);
    // A sequence number still waiting after 2^32 probes belongs to someone else; do not steal it.
    if (closed_ || wait_.contains(seq)) return std::nullopt;
    // Registration comes before the send so a fast reply finds its entry. The pointer targets this
    // frame, so every return below must erase it first.
    wait_[seq] = &pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    wait_.erase(seq);
  };
  const auto sent = std::chrono::steady_clock::now();
  if (!conn_.WriteTo(req, to)) {
    forget();
    return std::nullopt;
  }
  std::unique_lock lock(mu_);
  // The stop-token overload also returns on a stop request; replied is then unset and the probe
  // returns nothing.
  cv_.wait_until(lock, stop, deadline, [&] { return pending.replied.has_value() || closed_; });
  // The entry is erased while mu_ is still held, so the reader cannot write through the pointer
  // after this frame unwinds.
  wait_.erase(seq);
  if (!pending.replied) return std::nullopt;
  return std::max(Duration::zero(), *pending.replied - sent);
}

}  // namespace vorna::echo
