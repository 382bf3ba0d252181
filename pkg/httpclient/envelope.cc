/*
 * Decodes a JSON reply body into an Envelope; absent or null keys keep their defaults, while bad
 * JSON, a non-object body or a mistyped code or message gives nullopt.
 */
#include "pkg/httpclient/envelope.h"

namespace vorna::httpclient {

std::optional<Envelope> DecodeEnvelope(const std::string& body) {
  // With exceptions off, unparsable text yields a discarded value, which is not an object, so the
  // next check rejects it.
  auto j = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Envelope e;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    e.code = it->get<int64_t>();
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.message = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) e.data = std::move(*it);
  return e;
}

}  // namespace vorna::httpclient
