// The lab control server's HTTP endpoints and its control API.
#include <filesystem>
#include <fstream>

#include "pkg/base/build_config.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "testbed/control/control_internal.h"

namespace vorna::testbed {

// ---------------------------------------------------------------------------------------------
// HTTP endpoints of the main listener.

namespace {

// Returns nullopt both when the file cannot be opened and when its text is not JSON; parsing
// without exceptions marks bad input as discarded.
std::optional<ojson> ReadJSONFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

// Logs every request line through Record, splits the target at the first '?', then dispatches on
// the path, using exact matches or prefixes. The order of the checks matters:
// "/api/v1/feedback/mine" is tested before the "/api/v1/feedback/" prefix, otherwise "mine" would
// be looked up as a feedback id.
Reply ControlServer::Impl::HandleMain(const http::request<http::string_body>& req) {
  std::string target(req.target());
  Record(fmt::format("http {} {}", std::string_view(req.method_string()), target));
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  auto query = ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
  // HEAD is accepted wherever GET is.
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  bool post = req.method() == http::verb::post;
  auto not_found = [] {
    return JsonReply(http::status::not_found, Envelope(404, "not found", nullptr));
  };
  auto bad_method = [] {
    return JsonReply(http::status::method_not_allowed,
                     Envelope(405, "method not allowed", nullptr));
  };

  if (path == "/api/v1/update/check") {
    if (!get) return bad_method();
    // The catalogue is read from disk on every request.
    std::filesystem::path p = std::filesystem::path(update_dir) / "catalog.json";
    std::ifstream in(p, std::ios::binary);
    if (!in) return JsonReply(http::status::not_found, Envelope(404, "没有升级目录", nullptr));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lets a catalogue written before the port is known point at this server.
    for (size_t pos; (pos = text.find("${BASE}")) != std::string::npos;) {
      // 7 is the length of the "${BASE}" marker, and the search restarts from the beginning after
      // each replacement.
      text.replace(pos, 7, base_url);
    }
    // Parsing happens after the substitution, so the marker may also stand inside JSON strings.
    ojson cat = ojson::parse(text, nullptr, false);
    if (cat.is_discarded()) {
      return JsonReply(http::status::internal_server_error, Envelope(500, "升级目录无效", nullptr));
    }
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(cat)));
  }
  constexpr std::string_view kDownload = "/api/v1/update/download/";
  if (path.starts_with(kDownload)) {
    if (!get) return bad_method();
    // The name is decoded before SafeName runs, so percent-encoded separators are checked as well.
    std::string name = PercentDecode(std::string_view(path).substr(kDownload.size()));
    std::filesystem::path p = std::filesystem::path(update_dir) / name;
    std::error_code ec;
    // A failed status check sets ec and counts as not a regular file, so it yields 404.
    if (!SafeName(name) || !std::filesystem::is_regular_file(p, ec)) return not_found();
    // Setting the file field makes the reply body the contents of that file.
    return Reply{http::status::ok, {}, "application/octet-stream", p.string()};
  }
  if (path == "/api/v1/feedback") {
    if (!post) return bad_method();
    ojson body = ojson::parse(req.body(), nullptr, false);
    if (!body.is_object()) {
      return JsonReply(http::status::bad_request, Envelope(400, "请求体不是有效的 JSON", nullptr));
    }
    // fb_mu covers both the count and the write. For example, with 3 existing .json files the new
    // record gets id "fb4" and seq 4.
    std::lock_guard l(fb_mu);
    std::error_code ec;
    int64_t n = 1;
    for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
      if (e.path().extension() == ".json") ++n;
    }
    ojson rec;
    rec["id"] = fmt::format("fb{}", n);
    rec["public_id"] = RandomHex(8);
    rec["created_at"] = FormatRFC3339Local(RealClock().Now());
    rec["seq"] = n;
    // Client fields are copied only where the key is not already set, so a body cannot override
    // id, public_id, created_at or seq.
    for (auto& [k, v] : body.items()) {
      if (!rec.contains(k)) rec[k] = v;
    }
    if (!rec.contains("admin_reply")) rec["admin_reply"] = "";
    if (!rec.contains("replied_at")) rec["replied_at"] = "";
    std::string id = rec["id"].get<std::string>(), pid = rec["public_id"].get<std::string>();
    // The file is named after public_id, not after id.
    std::filesystem::path p = std::filesystem::path(feedback_dir) / (pid + ".json");
    if (auto st = fs::WriteFile(p.string(), rec.dump(2), 0644); !st) {
      return JsonReply(http::status::internal_server_error, Envelope(500, "保存反馈失败", nullptr));
    }
    ojson data;
    data["id"] = id;
    data["public_id"] = pid;
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  if (path == "/api/v1/feedback/mine") {
    if (!get) return bad_method();
    // query is a std::map, so a missing "sn" key gives an empty string, and a blank value is
    // rejected.
    std::string sn = query.contains("sn") ? query["sn"] : "";
    if (str::TrimSpace(sn).empty()) {
      return JsonReply(http::status::bad_request, Envelope(400, "参数不完整", nullptr));
    }
    std::vector<ojson> items;
    std::lock_guard l(fb_mu);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
      if (e.path().extension() != ".json") continue;
      auto rec = ReadJSONFile(e.path());
      // Files that cannot be read, or that are not objects, are skipped.
      if (!rec || !rec->is_object() || rec->value("sn", ojson("")) != sn) continue;
      // The attachment fields are dropped from the listing.
      rec->erase("logs_b64");
      rec->erase("images_b64");
      items.push_back(std::move(*rec));
    }
    // Directory order is unspecified, so the items are sorted by seq; a record without seq sorts
    // as 0.
    std::sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
      return a.value("seq", int64_t{0}) < b.value("seq", int64_t{0});
    });
    ojson data;
    data["items"] = ojson(items);
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  constexpr std::string_view kFeedback = "/api/v1/feedback/";
  if (path.starts_with(kFeedback)) {
    if (!get) return bad_method();
    std::string id = PercentDecode(std::string_view(path).substr(kFeedback.size()));
    if (!SafeName(id))
      return JsonReply(http::status::not_found, Envelope(404, "反馈不存在", nullptr));
    std::lock_guard l(fb_mu);
    // The id is first tried as a public_id, which is the file name.
    auto rec = ReadJSONFile(std::filesystem::path(feedback_dir) / (id + ".json"));
    if (!rec) {
      std::error_code ec;
      // The fallback scans every file in the directory, whatever its extension, for a matching
      // "id" such as "fb4".
      for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
        auto r = ReadJSONFile(e.path());
        if (r && r->is_object() && r->value("id", ojson("")) == id) {
          rec = std::move(r);
          break;
        }
      }
    }
    if (!rec) return JsonReply(http::status::not_found, Envelope(404, "反馈不存在", nullptr));
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(*rec)));
  }
  if (path == "/api/v1/space/apply_free") {
    if (!post) return bad_method();
    ojson body = ojson::parse(req.body(), nullptr, false);
    std::string sn;
    if (body.is_object() && body.contains("sn") && body["sn"].is_string()) {
      sn = std::string(str::TrimSpace(body["sn"].get<std::string>()));
    }
    // The HTTP status stays 200, and the error is carried in the envelope code.
    if (sn.empty()) return JsonReply(http::status::ok, Envelope(400, "缺少设备编码", nullptr));
    std::string token = std::string(build::kNetworkTokenPrefix) + RandomHex(16);
    {
      // Under mu the token becomes acceptable to auth and is listed for the control API's
      // "/tokens".
      std::lock_guard l(mu);
      auth.AcceptToken(token);
      issued.push_back(token);
    }
    // Only the last 6 characters of the token are logged.
    Record(fmt::format("apply_free sn={} token=...{}", sn, token.substr(token.size() - 6)));
    ojson data;
    data["token"] = token;
    data["name"] = "免费空间 " + sn;
    // A bandwidth option of zero or less falls back to 10.
    data["max_bandwidth_mbps"] = opts.max_bandwidth_mbps > 0 ? opts.max_bandwidth_mbps : 10;
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  return not_found();
}

// ---------------------------------------------------------------------------------------------
// The control API.

Reply ControlServer::Impl::HandleControl(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  // Merges "ok": true into the given object, which is empty by default.
  auto ok = [](ojson extra = ojson::object()) {
    extra["ok"] = true;
    return JsonReply(http::status::ok, extra);
  };
  auto fail = [](http::status st, std::string_view why) {
    ojson j;
    j["ok"] = false;
    j["error"] = why;
    return JsonReply(st, j);
  };
  if (req.method() == http::verb::get) {
    // mu is held for every GET branch.
    std::lock_guard l(mu);
    if (path == "/members") {
      ojson list = ojson::array();
      for (const std::string& k : order) {
        // Lists only members that have a session, in the order they first joined.
        if (members.at(k).session) list.push_back(k);
      }
      return ok({{"members", list}});
    }
    if (path == "/received")
      return ok({{"lines", ojson(std::vector<std::string>(received.begin(), received.end()))}});
    if (path == "/tokens") return ok({{"tokens", issued}});
    if (path == "/facts") return ok(FactsJSONLocked());
    return fail(http::status::not_found, "not found");
  }
  if (req.method() != http::verb::post) return fail(http::status::method_not_allowed, "method");
  json b = json::parse(req.body(), nullptr, false);
  if (!b.is_object()) return fail(http::status::bad_request, "body is not a JSON object");
  // Returns an empty string when the key is missing or does not hold a string.
  auto s = [&b](const char* k) {
    return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : std::string();
  };
  Status st = Ok();
  if (path == "/push") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->Send(s("text"));
  } else if (path == "/refuse") {
    if (!b.contains("status") || !b["status"].is_number_integer()) {
      return fail(http::status::bad_request, "status missing");
    }
    // A string body is kept as it is, any other JSON value is stored as its dumped text, and a
    // missing body becomes empty.
    std::string body = b.contains("body") ? (b["body"].is_string() ? b["body"].get<std::string>()
                                                                   : b["body"].dump())
                                          : std::string();
    std::lock_guard l(mu);
    // refuse_next holds a single pending refusal, and a new one replaces the previous one.
    refuse_next.emplace(b["status"].get<int>(), std::move(body));
  } else if (path == "/kick") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->Kick(s("why"));
  } else if (path == "/silent") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->SetSilent(b.value("silent", false));
  } else if (path == "/level") {
    st = DoSetLevel(s("pub"), s("level"), s("endpoint"));
  } else if (path == "/clock") {
    // clock_offset is atomic, so no lock is taken; a missing "offset_s" resets it to 0, and Now
    // saturates extreme values.
    clock_offset = b.value("offset_s", int64_t{0});
  } else {
    return fail(http::status::not_found, "not found");
  }
  // Only DoSetLevel can set st; its failure text is returned with 404.
  if (!st) return fail(http::status::not_found, st.error().text());
  return ok();
}

// ---------------------------------------------------------------------------------------------

}  // namespace vorna::testbed
