/*
 * Requests a free space from the control server for a serial number and returns the token from the
 * reply. The serial is trimmed and required before any network use. The request is a JSON POST,
 * and the reply goes through the shared envelope decoder, then DecodeResp checks the shape of
 * `data`. A reply counts only when its code is 200 and its token passes TokenReady; otherwise the
 * error is the server's trimmed message, or the HTTP status when that message is blank.
 */
#include "pkg/official/official_free.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/httpclient/envelope.h"
#include "pkg/official/official.h"

namespace vorna::official {
namespace {

// The token stays empty when `data`, or the token inside it, is absent or null.
struct ApplyFreeResp {
  int64_t code = 0;
  std::string message;
  std::string token;
};

// The reply envelope as the server promises it; a `data` that is present must be an object, and its
// token, when present, a text.
std::optional<ApplyFreeResp> DecodeResp(const std::string& body) {
  std::optional<httpclient::Envelope> e = httpclient::DecodeEnvelope(body);
  if (!e) return std::nullopt;
  ApplyFreeResp r{.code = e->code, .message = std::move(e->message)};
  if (!e->data.is_null()) {
    if (!e->data.is_object()) return std::nullopt;
    if (auto t = e->data.find("token"); t != e->data.end() && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      r.token = t->get<std::string>();
    }
  }
  return r;
}

}  // namespace

Result<std::string> ApplyFreeWithClient(const httpclient::Client* client, std::string_view sn,
                                        std::string_view node_type) {
  return ApplyFreeWithClient(client, DefaultServerURL(), sn, node_type);
}

Result<std::string> ApplyFreeWithClient(const httpclient::Client* client, std::string_view base_url,
                                        std::string_view sn, std::string_view node_type) {
  std::string serial(str::TrimSpace(sn));
  if (serial.empty()) return Failf("缺少设备编码，无法申请免费空间");
  std::optional<httpclient::Client> own;
  // The local client lives in `own` until the function returns, so the pointer stays valid through
  // the request.
  if (client == nullptr) client = &own.emplace(kApplyFreeTimeout);

  // ordered_json keeps node_type before sn in the body. The replace handler turns invalid UTF-8 in
  // the serial into replacement characters instead of throwing.
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["node_type"] = node_type;
  req["sn"] = serial;
  std::string base(str::TrimRight(str::TrimSpace(base_url), "/"));
  auto resp = client->Do(httpclient::Request{
      .method = "POST",
      .url = base + "/api/v1/space/apply_free",
      .headers = {{"Content-Type", "application/json"}},
      .body = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
  });
  // Transport failures keep the underlying error as the cause and add its text to the message.
  if (!resp) return Fail(Wrapf(resp.error(), "申请失败: {}", resp.error()));

  std::optional<ApplyFreeResp> r = DecodeResp(resp->body);
  if (!r) return Failf("申请响应无效 HTTP {}", resp->status);
  // Code 200 with an empty or malformed token also fails. For example, message "  名额已用完 " becomes
  // the trimmed text, and a blank message falls back to the HTTP status.
  if (r->code != 200 || !TokenReady(r->token)) {
    std::string msg(str::TrimSpace(r->message));
    if (msg.empty()) return Failf("申请失败 HTTP {}", resp->status);
    return Fail(Error(std::move(msg)));
  }
  return r->token;
}

}  // namespace vorna::official
