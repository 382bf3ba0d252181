/*
 * Builds the feedback URLs and bodies, sends one request per call, and turns the reply envelope
 * into an identifier, a report or a list. Submit and both queries clean the base address the same
 * way; the two queries share Query, which treats any envelope code other than 200 as failure and
 * never looks at the HTTP status. Identifiers and serial numbers are percent-encoded, so they stay
 * inside their path segment or query value. A null client is replaced by a local one with the
 * call's time-out, used for that request only.
 */
#include "pkg/feedbackclient/feedbackclient.h"

#include <optional>

#include "pkg/base/strings.h"
#include "pkg/httpclient/envelope.h"

namespace vorna::feedbackclient {
namespace {

using ojson = nlohmann::ordered_json;

std::string CleanBase(std::string_view base) {
  return std::string(str::TrimRight(str::TrimSpace(base), "/"));
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes everything but the unreserved characters; `space_plus` writes blanks as "+"
// (query form) instead of "%20" (path form).
std::string Escape(std::string_view s, bool space_plus) {
  // Each byte outside the set becomes "%" and two hex digits, high nibble first: "/" is 0x2F and
  // gives "%2F"; a multi-byte UTF-8 character gives one escape per byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += char(c);
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using httpclient::DecodeEnvelope;
using httpclient::Envelope;

// A text field of an object; absent or null is empty, another type does not decode.
std::optional<std::string> TextField(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  // A number, a bool or any other non-string gives nullopt, which the submit path reports as an
  // invalid response.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Error QueryError(const std::optional<Envelope>& e) {
  std::string msg = e ? std::string(str::TrimSpace(e->message)) : std::string();
  return Error(msg.empty() ? std::string("查询失败") : std::move(msg));
}

// GET for the two query endpoints: the decoded envelope with code 200, else the query error.
Result<Envelope> Query(const httpclient::Client* client, const std::string& url) {
  std::optional<httpclient::Client> own;
  // own keeps the client it makes alive until the request returns.
  if (client == nullptr) client = &own.emplace(kQueryTimeout);
  auto resp = client->Do(httpclient::Request{.method = "GET", .url = url});
  if (!resp) return Fail(Wrapf(resp.error(), "查询失败: {}", resp.error()));
  std::optional<Envelope> e = DecodeEnvelope(resp->body);
  if (!e || e->code != 200) return Fail(QueryError(e));
  return std::move(*e);
}

}  // namespace

std::string EncodeSubmitReq(const SubmitReq& req) {
  ojson j = ojson::object();
  j["category"] = req.category;
  j["title"] = req.title;
  j["description"] = req.description;
  j["images_b64"] = req.images_b64.empty() ? ojson(nullptr) : ojson(req.images_b64);
  j["include_logs"] = req.include_logs;
  j["logs_b64"] = req.logs_b64;
  j["sn"] = req.sn;
  j["platform"] = req.platform;
  j["client_ver"] = req.client_ver;
  j["token_hint"] = req.token_hint;
  // Compact output; invalid UTF-8 in a field is replaced instead of throwing.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string TokenHint(std::string_view token) {
  std::string_view t = str::TrimSpace(token);
  // Count characters, not bytes, from the end: a UTF-8 character is a lead byte and its
  // continuation bytes (10xxxxxx).
  size_t start = t.size();
  // Walks back until six lead bytes are counted. Each character of "令牌末尾六个字符" is three bytes, so
  // start stops 18 bytes before the end. Blank input leaves start at 0 and yields "".
  for (int chars = 0; chars < 6 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(t[start]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(t.substr(start));
}

Result<std::string> SubmitWithClient(const httpclient::Client* client, std::string_view base_url,
                                     const SubmitReq& req) {
  std::string base = CleanBase(base_url);
  if (base.empty()) return Failf("管控地址未配置");
  std::optional<httpclient::Client> own;
  if (client == nullptr) client = &own.emplace(kSubmitTimeout);
  auto resp = client->Do(httpclient::Request{
      .method = "POST",
      .url = base + "/api/v1/feedback",
      .headers = {{"Content-Type", "application/json"}},
      .body = EncodeSubmitReq(req),
  });
  if (!resp) return Fail(Wrapf(resp.error(), "提交失败: {}", resp.error()));

  std::optional<Envelope> e = DecodeEnvelope(resp->body);
  std::optional<std::string> id, public_id;
  // The identifiers are read before the code is checked, so even an error envelope needs null or
  // object data with string ids; an array, or a numeric id, gives the invalid-response text.
  if (e && (e->data.is_null() || e->data.is_object())) {
    ojson data = e->data.is_null() ? ojson::object() : e->data;
    id = TextField(data, "id");
    public_id = TextField(data, "public_id");
  }
  if (!e || !id || !public_id) return Failf("提交响应无效 HTTP {}", resp->status);
  // A code other than 200 overrides a valid body; when there is no message, the HTTP status is
  // shown.
  if (e->code != 200) {
    std::string msg(str::TrimSpace(e->message));
    if (msg.empty()) return Failf("HTTP {}", resp->status);
    return Fail(Error(std::move(msg)));
  }
  // public_id " p7 " gives "p7"; a blank public_id falls back to the trimmed id.
  std::string got(str::TrimSpace(*public_id));
  if (got.empty()) got = std::string(str::TrimSpace(*id));
  if (got.empty()) return Failf("未返回反馈编号");
  return got;
}

Result<nlohmann::ordered_json> Get(std::string_view base_url, std::string_view public_id,
                                   const httpclient::Client* client) {
  std::string base = CleanBase(base_url);
  std::string_view id = str::TrimSpace(public_id);
  if (base.empty() || id.empty()) return Failf("参数不完整");
  // Path-form escaping keeps "/" and "?" inside the segment: "x y/1" becomes "x%20y%2F1".
  auto e = Query(client, base + "/api/v1/feedback/" + Escape(id, /*space_plus=*/false));
  if (!e) return Fail(e.error());
  return std::move(e->data);
}

Result<std::vector<nlohmann::ordered_json>> ListMineWithClient(const httpclient::Client* client,
                                                               std::string_view base_url,
                                                               std::string_view sn) {
  std::string base = CleanBase(base_url);
  std::string_view serial = str::TrimSpace(sn);
  if (base.empty() || serial.empty()) return Failf("参数不完整");
  auto e = Query(client, base + "/api/v1/feedback/mine?sn=" + Escape(serial, /*space_plus=*/true));
  if (!e) return Fail(e.error());
  std::vector<ojson> items;
  // Null data, or an items key that is missing or null, means no reports; non-object data or
  // non-array items fail with the fixed query text.
  if (e->data.is_null()) return items;
  if (!e->data.is_object()) return Fail(QueryError(std::nullopt));
  auto it = e->data.find("items");
  if (it == e->data.end() || it->is_null()) return items;
  if (!it->is_array()) return Fail(QueryError(std::nullopt));
  for (auto& item : *it) items.push_back(std::move(item));
  return items;
}

}  // namespace vorna::feedbackclient
