// Talks to the control server's feedback endpoints: submit a report (optionally with a diagnostic
// bundle the caller packed), read one report back, and list this device's reports with the
// administrators' replies. No authentication header is sent.
//
// Blocking calls, each one HTTP request bounded by the client's whole-request time-out; safe to
// call from any thread. A client, when given, stays owned by the caller; a null client means a
// client of this module's time-out for that call.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"

namespace vorna::feedbackclient {

inline constexpr std::chrono::seconds kSubmitTimeout{60};
inline constexpr std::chrono::seconds kQueryTimeout{20};

// One report as the server receives it; encoded with the keys in this order, all present.
struct SubmitReq {
  std::string category;  // "bug", "suggestion" or "opinion", as the page sends it
  std::string title;
  std::string description;
  std::vector<std::string> images_b64;  // standard Base64 without data prefix; null when empty
  bool include_logs = false;
  std::string logs_b64;  // the zip bundle in standard Base64; empty without bundle
  std::string sn;
  std::string platform = "linux";
  std::string client_ver;
  std::string token_hint;  // TokenHint of the network token
};

std::string EncodeSubmitReq(const SubmitReq& req);

// The last 6 characters of the trimmed token (the whole token when shorter), so that the
// administrators can tell spaces apart without ever seeing a usable token.
std::string TokenHint(std::string_view token);

// POSTs the report to <base>/api/v1/feedback and answers its identifier (the public one when the
// server gives it).
Result<std::string> SubmitWithClient(const httpclient::Client* client, std::string_view base_url,
                                     const SubmitReq& req);

// One report (the reply's data, as the server sent it) from <base>/api/v1/feedback/<id>.
Result<nlohmann::ordered_json> Get(std::string_view base_url, std::string_view public_id,
                                   const httpclient::Client* client = nullptr);

// The reports of this serial number (the reply's data.items, each as the server sent it; empty
// when the server lists none) from <base>/api/v1/feedback/mine?sn=<sn>.
Result<std::vector<nlohmann::ordered_json>> ListMineWithClient(const httpclient::Client* client,
                                                               std::string_view base_url,
                                                               std::string_view sn);

}  // namespace vorna::feedbackclient
