// The local web administration: the page files and the /api/local/* API behind the login gate,
// served on `ui_listen` for the life of the process.
//
// StartWebUI returns at once; listening and serving run on a background thread that retries with
// back-off when the address cannot be bound, so the overlay never depends on the web server. The
// handlers act on the Daemon, the Client and the updater (which may be absent); all three are
// thread-safe and must outlive the WebUI.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/api/local_client.h"
#include "daemon/api/version.h"
#include "daemon/loop/daemon.h"
#include "daemon/service/service_linux.h"
#include "daemon/updater/auto_updater.h"
#include "pkg/base/error.h"
#include "pkg/httpd/http.h"
#include "pkg/httpd/static_files.h"

namespace vorna::daemon {

// The status object the page polls every second.
nlohmann::json StatusMap(Daemon& d, const ClientView& v);
// The relay and server view.
nlohmann::json ServerConfigMap(const ClientView& v);

struct WebUIEnv {
  Daemon& daemon;
  LocalClient& client;
  AutoUpdater* updater = nullptr;
  ServiceManager* service = nullptr;       // required: the program's, for its configuration folders
  const httpd::FileTree* files = nullptr;  // nullptr: the embedded page
  // Starts a program without waiting ("xdg-open <url>"); unset: StartDetached.
  std::function<void(const std::string& program, const std::string& arg)> open_url;
};

// The web server of the process: session store, authenticator, handlers and the serving thread.
// Destroying it stops serving and waits for the update tasks it started.
class WebUI {
 public:
  ~WebUI();
  // The whole handler chain (Host/Origin screen, gate, headers, router); tests serve it on their
  // own server together with Admit.
  const httpd::Handler& Handler() const;
  // The server's admission hook: the screen and the gate on the header alone, and the body limit
  // (64 KiB, 32 MiB for an authenticated feedback post).
  httpd::Admission Admit(const httpd::Request& head) const;
  struct Impl;

 private:
  WebUI() = default;
  friend Result<std::unique_ptr<WebUI>> StartWebUI(WebUIEnv env, std::string_view listen);
  friend Result<std::unique_ptr<WebUI>> NewWebUIForTest(WebUIEnv env);
  std::unique_ptr<Impl> impl_;
};

// Off ("", "off", "disabled"): logs so and answers nullptr. Otherwise builds the handlers and
// starts serving in the background; only a missing embedded page (or key label) is an error.
Result<std::unique_ptr<WebUI>> StartWebUI(WebUIEnv env, std::string_view listen);
// The handlers alone; nothing listens.
Result<std::unique_ptr<WebUI>> NewWebUIForTest(WebUIEnv env);

}  // namespace vorna::daemon
