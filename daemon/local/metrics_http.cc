/*
 * Publishes the client's live state in Prometheus text format and starts the local listeners.
 * MetricsText turns one ClientView plus optional updater progress into a text exposition.
 * MetricsHandler serves that text at /metrics, and MetricsAdmit, through metricsOptions, screens
 * each request head before any body is read. MetricsServer binds on its own thread with retries,
 * so constructing it never waits for the port. StartLiveListeners wires both the control socket
 * and the metrics server to a LocalClient, and that client must outlive the returned listeners.
 */
#include "daemon/local/metrics_http.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

#include "daemon/api/local_client.h"
#include "daemon/api/version.h"
#include "daemon/local/ctlsock.h"
#include "daemon/local/peer_ping.h"
#include "daemon/updater/auto_updater.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/httpd/server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/state/state.h"
#include "pkg/webadmin/guard.h"

namespace vorna::daemon {
namespace {

using metrics::Labels;

// Every phase in this list gets a sample on each scrape, 1 for the current phase and 0 for the
// rest, so a series does not vanish when the phase changes.
constexpr std::string_view kPhases[] = {
    state::kIdle,   state::kDialing,     state::kSigLive,       state::kGranted,
    state::kWelded, state::kUserStopped, state::kTokenRejected, state::kForceUpdateHold};

// Writes one counter family with a single unlabelled sample read from the process-wide counter.
void counter(metrics::TextWriter& w, std::string_view name, std::string_view help,
             metrics::Counter c) {
  w.Family(name, "counter", help);
  w.Sample(name, {}, metrics::Value(c));
}

}  // namespace

std::string MetricsText(const ClientView& v,
                        const std::optional<std::pair<std::string, bool>>& update) {
  metrics::TextWriter w;
  w.Family("vorna_build_info", "gauge", "Program version; always 1.");
  w.Sample("vorna_build_info", {{"version", std::string(kVersion)}}, uint64_t{1});

  w.Family("vorna_join_phase", "gauge", "Join phase of the client: 1 for the current phase.");
  // A non-empty phase outside the list gets an extra sample set to 1 in addition to the zeros. An
  // empty phase leaves all samples at 0.
  bool known = false;
  for (std::string_view p : kPhases) {
    bool cur = v.join_phase == p;
    known = known || cur;
    w.Sample("vorna_join_phase", {{"phase", std::string(p)}}, uint64_t{cur ? 1u : 0u});
  }
  if (!known && !v.join_phase.empty()) {
    w.Sample("vorna_join_phase", {{"phase", v.join_phase}}, uint64_t{1});
  }
  w.Family("vorna_signalling_connected", "gauge", "Whether the signalling connection is up.");
  w.Sample("vorna_signalling_connected", {}, uint64_t{v.signalling_connected ? 1u : 0u});

  // Counts peers per pair of selection level and online state; a peer without a level counts under
  // "none". The map is ordered, so the output order is stable, and only pairs that occur appear.
  // For example, two online peers at level "x" and one offline peer at "x" give samples of 2 and
  // 1.
  std::map<std::pair<std::string, bool>, uint64_t> by_level;
  for (const PeerDTO& p : v.peers) {
    ++by_level[{p.selectionLevel.empty() ? "none" : p.selectionLevel, p.is_online}];
  }
  w.Family("vorna_peers", "gauge", "Peers by selection level and state.");
  for (const auto& [k, n] : by_level) {
    w.Sample("vorna_peers", {{"level", k.first}, {"state", k.second ? "online" : "offline"}}, n);
  }

  auto peerLabels = [](const PeerDTO& p) {
    return Labels{{"peer", p.id}, {"address", PeerAddress(p)}};
  };
  w.Family("vorna_peer_received_bytes_total", "counter", "Bytes received from a peer.");
  for (const PeerDTO& p : v.peers) {
    w.Sample("vorna_peer_received_bytes_total", peerLabels(p), p.rx_bytes);
  }
  w.Family("vorna_peer_sent_bytes_total", "counter", "Bytes sent to a peer.");
  for (const PeerDTO& p : v.peers)
    w.Sample("vorna_peer_sent_bytes_total", peerLabels(p), p.tx_bytes);
  w.Family("vorna_peer_last_handshake_age_seconds", "gauge",
           "Seconds since the last WireGuard handshake with a peer (peers that had one).");
  for (const PeerDTO& p : v.peers) {
    // Peers that have never completed a handshake get no age sample, rather than an age measured
    // from zero.
    if (p.last_handshake_unix <= 0) continue;
    // A handshake time ahead of the view's time gives an age of 0 instead of a negative value. For
    // example, with now = 1000, a handshake at 990 gives 10 and one at 1005 gives 0.
    int64_t age = v.now > p.last_handshake_unix ? v.now - p.last_handshake_unix : 0;
    w.Sample("vorna_peer_last_handshake_age_seconds", peerLabels(p), age);
  }

  w.Family("vorna_relay_connections", "gauge", "Relay connections that are up, by relay kind.");
  // The TLS and plain relays count as up when their strings are non-empty. The UDP relay uses its
  // ready flag.
  w.Sample("vorna_relay_connections", {{"relay", "tls"}}, uint64_t{v.relay_tls.empty() ? 0u : 1u});
  w.Sample("vorna_relay_connections", {{"relay", "plain"}},
           uint64_t{v.relay_plain.empty() ? 0u : 1u});
  w.Sample("vorna_relay_connections", {{"relay", "udp"}}, uint64_t{v.udp_relay_ready ? 1u : 0u});
  counter(w, "vorna_relay_failovers_total", "Relay clients that moved to another node.",
          metrics::Counter::kRelayFailovers);
  counter(w, "vorna_relay_reconnects_total", "Relay dials after a lost relay connection.",
          metrics::Counter::kRelayReconnects);
  counter(w, "vorna_relay_writes_total", "Writes to a TCP relay connection.",
          metrics::Counter::kRelayWrites);
  counter(w, "vorna_relay_frames_total", "Relay frames in the writes to TCP relay connections.",
          metrics::Counter::kRelayFrames);
  counter(w, "vorna_relay_truncated_total",
          "Datagrams longer than a relay client's buffer, dropped rather than sent on cut.",
          metrics::Counter::kRelayTruncated);
  counter(w, "vorna_signalling_reconnects_total", "Signalling dials after a lost connection.",
          metrics::Counter::kSignalReconnects);
  counter(w, "vorna_signalling_kicks_total", "Signalling sessions ended by a kick.",
          metrics::Counter::kSignalKicks);
  counter(w, "vorna_lost_reports_total", "Lost-peer reports sent to the control server.",
          metrics::Counter::kLostReports);

  w.Family("vorna_echo_rtt_seconds", "histogram", "Overlay echo round-trip times.");
  w.Histogram("vorna_echo_rtt_seconds", {}, metrics::EchoRTT());

  w.Family("vorna_update_state", "gauge", "Updater phase: 1 for the current phase.");
  // Without updater progress, the phase reads "none" and the available flag reads 0.
  w.Sample("vorna_update_state", {{"phase", update ? update->first : "none"}}, uint64_t{1});
  w.Family("vorna_update_available", "gauge", "Whether a newer version is available.");
  w.Sample("vorna_update_available", {}, uint64_t{update && update->second ? 1u : 0u});
  return w.Text();
}

httpd::Handler MetricsHandler(MetricsSources sources) {
  return [sources = std::move(sources)](const httpd::Request& req, httpd::Response& resp) {
    // Any other path gets a 404, and methods other than GET or HEAD are refused before the view is
    // read.
    if (req.path != "/metrics") {
      httpd::WriteText(resp, 404, "404 page not found\n");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      httpd::MethodNotAllowed(resp);
      return;
    }
    // Without a live source, the text is built from an empty view.
    ClientView v = sources.live ? sources.live() : ClientView{};
    std::optional<std::pair<std::string, bool>> up;
    if (sources.update) up = sources.update();
    resp.status = 200;
    resp.SetHeader("Content-Type", metrics::kContentType);
    resp.SetHeader("Cache-Control", "no-store");
    resp.body = MetricsText(v, up);
  };
}

// Applied to the request head alone, before any body is read. The host and origin screen runs
// first. After it, any Transfer-Encoding or a Content-Length other than "0" (after trimming
// whitespace) is answered with 413, because no request here carries a body.
httpd::Admission MetricsAdmit(const httpd::Request& head,
                              const std::vector<std::string>& allowed_hosts) {
  httpd::Admission a;
  a.max_body_bytes = 0;
  if (auto refused = webadmin::ScreenHostOrigin(head, allowed_hosts)) {
    a.reply = std::move(refused);
    return a;
  }
  std::string length(str::TrimSpace(head.Header("Content-Length")));
  if (!str::TrimSpace(head.Header("Transfer-Encoding")).empty() ||
      (!length.empty() && length != "0")) {
    httpd::Response r;
    httpd::WriteText(r, 413, "request body too large\n");
    a.reply = std::move(r);
  }
  return a;
}

namespace {

// No request body is allowed at all, connections are limited overall and per source, and at most 8
// handlers run at once. Blank host entries are dropped and the rest are trimmed before
// MetricsAdmit compares against them.
httpd::ServerOptions metricsOptions(std::vector<std::string> allowed_hosts) {
  httpd::ServerOptions o;
  o.max_body_bytes = 0;
  o.body_budget_bytes = 0;
  o.max_connections = kMetricsConnections;
  o.max_connections_per_source = kMetricsConnectionsPerSource;
  o.max_handlers = 8;
  std::vector<std::string> hosts;
  for (const auto& h : allowed_hosts) {
    if (!str::TrimSpace(h).empty()) hosts.emplace_back(str::TrimSpace(h));
  }
  o.admit = [hosts = std::move(hosts)](const httpd::Request& head) {
    return MetricsAdmit(head, hosts);
  };
  return o;
}

}  // namespace

// "off" and "disabled" are compared case-sensitively after trimming, so " off " disables metrics
// but "OFF" is treated as an address.
bool MetricsEnabled(std::string_view listen) {
  std::string_view t = str::TrimSpace(listen);
  return !t.empty() && t != "off" && t != "disabled";
}

MetricsServer::MetricsServer(std::string listen, MetricsSources sources,
                             std::vector<std::string> allowed_hosts)
    : listen_(str::TrimSpace(listen)),
      server_(std::make_unique<httpd::Server>(MetricsHandler(std::move(sources)),
                                              metricsOptions(std::move(allowed_hosts)))) {
  // The thread starts inside the constructor, so binding and retrying happen off the caller's
  // thread.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

MetricsServer::~MetricsServer() { Stop(); }

// Stays empty until run has started the server.
std::string MetricsServer::Address() {
  std::lock_guard lock(mu_);
  return address_;
}

void MetricsServer::Stop() {
  if (thread_.joinable()) {
    // The thread is stopped first, which also cuts short a 30-second retry wait, and the HTTP
    // server is stopped afterwards.
    thread_.request_stop();
    thread_.join();
  }
  server_->Stop();
}

void MetricsServer::run(std::stop_token stop) {
  // Ten quick attempts while the port is taken, then a logged retry every 30 s.
  while (!stop.stop_requested()) {
    // Each round makes 10 attempts 500 ms apart and returns early when a stop is requested.
    Status s = httpd::listenWebRetry(*server_, listen_, 10, std::chrono::milliseconds(500),
                                     RealClock(), stop);
    if (s) break;
    if (stop.stop_requested()) return;
    logErr("监听 metrics {} 失败: {}（30 秒后重试）", listen_, s.error());
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false, so only the 30-second timeout or a stop request ends this
    // wait.
    cv.wait_for(lk, stop, std::chrono::seconds(30), [] { return false; });
  }
  // A stop that arrives after a successful bind keeps the server from being started.
  if (stop.stop_requested()) return;
  server_->Start();
  {
    std::lock_guard lock(mu_);
    address_ = server_->Address();
  }
  logInfo("metrics: 监听 {}（Prometheus /metrics）", address_);
}

LiveListeners::LiveListeners() = default;
LiveListeners::LiveListeners(LiveListeners&&) noexcept = default;
LiveListeners& LiveListeners::operator=(LiveListeners&&) noexcept = default;
LiveListeners::~LiveListeners() = default;

LiveListeners StartLiveListeners(LocalClient& client, std::string_view metrics_listen,
                                 AutoUpdater* updater,
                                 const std::vector<std::string>& allowed_hosts) {
  LiveListeners out;
  const std::string path = ControlSocketPath();
  // The handler captures the client by reference, so the client must outlive the control server.
  auto ctl = ControlServer::Start(path, [&client](std::string_view req) -> std::string {
    // Requests with the ping prefix are answered before the check for the live request.
    if (req.starts_with(kControlPingPrefix)) {
      return PingAnswer(client, req.substr(kControlPingPrefix.size()))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (req != kControlLiveRequest) return R"({"error":"unknown request"})";
    nlohmann::json j = {{"pid", static_cast<int64_t>(getpid())},
                        {"live", LiveJSON(client.View(ViewParts::kAll))}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  // A failure to start the control socket is only logged. The metrics server is still started
  // independently.
  if (ctl) {
    out.control = std::move(*ctl);
    logInfo("控制套接字: {}（status 实时视图，仅 root）", path);
  } else {
    logWarn("控制套接字未启用: {}", ctl.error());
  }
  if (MetricsEnabled(metrics_listen)) {
    // Each scrape builds a full client view.
    MetricsSources src{.live = [&client] { return client.View(ViewParts::kAll); }};
    if (updater != nullptr) {
      // The updater pointer is captured raw and must outlive the metrics server.
      src.update = [updater] {
        UpdateProgress p = updater->Progress();
        return std::pair{p.phase, p.has_update};
      };
    }
    out.metrics =
        std::make_unique<MetricsServer>(std::string(metrics_listen), std::move(src), allowed_hosts);
  }
  return out;
}

}  // namespace vorna::daemon
