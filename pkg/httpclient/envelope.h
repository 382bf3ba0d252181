// The JSON reply envelope the control server's HTTP endpoints share: {"code", "message", "data"}.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorna::httpclient {

struct Envelope {
  int64_t code = 0;
  std::string message;
  nlohmann::ordered_json data;  // null when absent
};

// Keys may be absent or null; a key of the wrong type, or a body that is not an object, does not
// decode.
std::optional<Envelope> DecodeEnvelope(const std::string& body);

}  // namespace vorna::httpclient
