// Levels, endpoints and allowed IPs arrive from the control server as free text. Input lines:
// level, endpoint, subnet, then allowed IPs. Nothing here may crash, and a direct endpoint, once
// produced, must be usable as is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/net.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"
#include "pkg/sdwan/stun.h"

using namespace vorna;
using namespace vorna::sdwan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = str::Split(in, "\n");
  while (lines.size() < 3) lines.emplace_back();
  const std::string& level = lines[0];
  const std::string& endpoint = lines[1];
  const std::string& subnet = lines[2];
  const std::vector<std::string> allowed(lines.begin() + 3, lines.end());

  (void)LevelLabel(level);
  (void)LevelGroup(level);
  (void)NeedUplinkFromLevels(lines);
  (void)isPublicIPv4(endpoint);
  (void)endpointHost(endpoint);
  (void)MappingMatchesListen(endpoint, 51820);
  (void)AutoAvail{.UDP = true, .Plain = true, .TLS = true}.StayOrNextAutoRelay(level);

  const std::string direct = DirectUDPEndpoint(level, endpoint);
  if (!direct.empty() && !net::SplitHostPort(direct)) std::abort();
  const std::string mapped = MapPeerWGEndpoint(
      level, endpoint, "key", [](const std::string&) -> Result<int> { return 40000; },
      [](const std::string&) -> Result<int> { return 40001; });
  if (!mapped.empty() && !net::SplitHostPort(mapped)) std::abort();

  for (const std::string& a : CenterAllowedIPs(allowed, subnet)) {
    if (!net::ParseCIDR(a)) std::abort();
  }
  return 0;
}
