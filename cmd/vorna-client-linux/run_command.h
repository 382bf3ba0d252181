// The "run"/"connect" command: the start-up wiring of the daemon, the one place that sees every
// area (the client, the run loop, the web page, the local listeners, the updater, the service).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/api/loop_client.h"
#include "daemon/core/client.h"
#include "daemon/service/service_linux.h"
#include "pkg/base/error.h"

namespace vorna::daemon {

struct AutoUpdaterOptions;
// The updater's hooks around a self-update's restart: the client is shut down before it, and
// when the restart cannot be arranged the client is opened again, keeps the reconnect the restart
// would have made, and `wake` ends the loop's current wait so that it joins again.
void SetRestartHooks(AutoUpdaterOptions& uo, Client& client, std::function<void()> wake);

// The client the run command starts: the run loop drives `loop`; `full` is the same object as the
// whole client when it is the real one, and null for a scripted one (tests), which runs the loop
// alone, without the faces, the route watch, the updater or the hand-over to systemd.
struct RunClient {
  std::unique_ptr<LoopClient> loop;
  Client* full = nullptr;
};
// Builds the daemon's client from a configuration path.
using RunClientFactory = std::function<Result<RunClient>(const std::string& cfg_path)>;

// The real client.
Result<RunClient> NewRunClient(const std::string& cfg_path);
// The real client over the given environment (tests leave out the back-end probe).
Result<RunClient> NewRunClient(const std::string& cfg_path, ClientEnv env);

// Seams of the start-up for tests.
struct RunHooks {
  // Called with the real client right before the web server starts.
  std::function<void(Client&)> web_starting;
};

// Start-up and supervision. Returns only on a start-up error (stop signals end the process).
Status cmdRunDaemon(const RunClientFactory& factory = [](const std::string& path) {
  return NewRunClient(path);
}, RunHooks hooks = {});

// The service management of this program, for the configuration folders it uses.
ServiceEnv DaemonServiceEnv();

}  // namespace vorna::daemon
