// The client as the local faces see it: the web page, the control socket and the metrics
// exporter. They read its views and send it the page's requests through this, and nothing else of
// the client; the daemon's Client implements it.
//
// Every operation takes the client lock itself (never held by the caller) and may be called from
// any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/api/live_view.h"
#include "daemon/api/peer_dto.h"
#include "daemon/config/config.h"
#include "pkg/base/error.h"

namespace vorna::daemon {

// What the page's status object shows of the client.
struct StatusView {
  bool sig_connected = false;
  std::string assigned_ip, public_key, traffic_mode, derp_active, stun_mapped, nat_type, sn;
  bool derp_udp_ready = false, force_update = false, token_ready = false;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  int64_t last_handshake = 0;
  std::string subnet_cidr, network_token, server_url;
  int qos_mbps = 0;
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;

  // ---- views ----
  virtual bool IsConnected() = 0;
  virtual bool TokenReady() = 0;
  virtual StatusView StatusFields() = 0;
  // The peer rows with their live numbers (traffic, handshake, latency); never absent.
  virtual std::vector<PeerDTO> CachedUIPeers() = 0;
  // The live view of the control socket and the metrics; reads the device once.
  virtual LiveView Live() = 0;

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
