// The client as the local faces see it: the web page, the control socket and the metrics
// exporter. They read its views and send it the page's requests through this, and nothing else of
// the client; the daemon's Client implements it.
//
// Every operation takes the client lock itself (never held by the caller) and may be called from
// any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/api/client_view.h"
#include "daemon/config/config.h"
#include "pkg/base/error.h"

namespace vorna::daemon {

// What a view includes: the peer rows cost a copy per member, which the page's status poll does not
// need.
enum class ViewParts { kAll, kWithoutPeers };

class LocalClient {
 public:
  virtual ~LocalClient() = default;

  // ---- views ----
  virtual bool IsConnected() = 0;
  virtual bool TokenReady() = 0;
  // The one view of the client's state (daemon/api/client_view.h): the device read once, the
  // state under one lock; peer rows carry their live numbers (traffic, handshake, latency).
  virtual ClientView View(ViewParts parts) = 0;

  // ---- settings ----
  virtual const std::string& ConfigPath() const = 0;
  virtual ClientConfig ConfigCopy() = 0;
  virtual nlohmann::json LocalConfigMap() = 0;
  // The settings form: validates, stores, saves, and re-joins when the networking space changed.
  virtual Status UpdateSettings(std::string_view api_mode, std::string_view server_url,
                                std::string_view network_token, int mtu, bool auto_connect,
                                std::string_view ui_listen, std::optional<bool> auto_install) = 0;
  // The sealed web administrator password (may be empty), and its store (saved into the
  // configuration file; the error of a failed save is returned).
  virtual std::string GetPasswordEnc() = 0;
  virtual Status SetPasswordEnc(std::string_view sealed) = 0;

  // ---- the page's requests ----
  // One ping over the overlay; -1 without an answer.
  virtual int PingOverlay(const std::string& ip) = 0;
  virtual Result<std::string> SubmitFeedback(
      const std::string& category, const std::string& title, const std::string& description,
      bool include_logs, const std::optional<std::vector<std::string>>& images) = 0;
  virtual Result<nlohmann::json> GetFeedback(const std::string& public_id) = 0;
  virtual Result<nlohmann::json> ListMyFeedbacks() = 0;
  // Asks the official server for a free space and saves its token as the new configuration.
  virtual Result<std::string> ApplyFreeSpace() = 0;
};

}  // namespace vorna::daemon
