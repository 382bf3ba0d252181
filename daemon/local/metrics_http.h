// The Prometheus exporter: the optional `metrics_listen` setting serves the text format at
// /metrics on a listener of its own, without the web password (it shows figures, never keys,
// tokens or settings). Families: the join phase, peers by level, per-peer traffic and handshake
// age, relay connections, failovers and reconnects, signalling reconnects and kicks, the echo
// round-trip histogram, lost reports and the update state.
//
// The listener is as open as the page's: a Host that is not an IP literal, "localhost" or one of
// `ui_allowed_hosts` is refused (a page in the user's browser cannot rebind a name of its own onto
// it), no request may carry a body (413 from the header alone) and one source holds only a few
// connections.
//
// Threads: MetricsServer listens on a thread of its own (retrying while the port is taken) and
// answers each scrape on the web server's request threads; the sources are called there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/api/client_view.h"
#include "pkg/httpd/http.h"

namespace vorna::httpd {
class Server;
}

namespace vorna::daemon {

struct MetricsSources {
  std::function<ClientView()> live;
  // The updater's phase ("idle", "available", ...) and whether an update is available; unset:
  // no updater.
  std::function<std::pair<std::string, bool>()> update;
};

// One exposition from the client's view, the update state and the process-wide counters.
std::string MetricsText(const ClientView& v,
                        const std::optional<std::pair<std::string, bool>>& update);

// GET /metrics; everything else is 404 (405 for other methods on /metrics).
httpd::Handler MetricsHandler(MetricsSources sources);

// The decision from the header alone: a refused Host gets 421, a request that announces a body
// (a length other than 0, or any transfer coding) 413; neither body is read.
httpd::Admission MetricsAdmit(const httpd::Request& head,
                              const std::vector<std::string>& allowed_hosts);
// The server limits of the metrics listener.
constexpr size_t kMetricsConnections = 32;
constexpr size_t kMetricsConnectionsPerSource = 4;

// Whether a metrics_listen text switches the exporter on ("", "off", "disabled": no).
bool MetricsEnabled(std::string_view listen);

class MetricsServer {
 public:
  // Starts listening on `listen` in the background; never fails (a taken port is logged and
  // retried).
  MetricsServer(std::string listen, MetricsSources sources,
                std::vector<std::string> allowed_hosts = {});
  ~MetricsServer();  // Stop()
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound address once listening ("" before).
  std::string Address();
  void Stop();

 private:
  void run(std::stop_token stop);

  std::string listen_;
  std::unique_ptr<httpd::Server> server_;
  std::mutex mu_;
  std::string address_;
  std::jthread thread_;
};

class LocalClient;
class AutoUpdater;
class ControlServer;

// What a running daemon serves besides its page: the control socket for `status` and, when
// `metrics_listen` is set, the metrics. Dropping it stops both.
struct LiveListeners {
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<MetricsServer> metrics;
  LiveListeners();
  LiveListeners(LiveListeners&&) noexcept;
  LiveListeners& operator=(LiveListeners&&) noexcept;
  ~LiveListeners();
};
// Failures are logged, never fatal: the overlay does not depend on either listener.
LiveListeners StartLiveListeners(LocalClient& client, std::string_view metrics_listen,
                                 AutoUpdater* updater,
                                 const std::vector<std::string>& allowed_hosts = {});

}  // namespace vorna::daemon
