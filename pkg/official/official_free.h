// The free trial space: asks the maker's control server for a networking space of its own for
// this device's serial number and answers the new network token. The caller stores the token as
// the new configuration; nothing is stored here.
//
// Blocking (one HTTP request, bounded by the client's whole-request time-out); safe to call from
// any thread. The HTTP client, when given, stays owned by the caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"

namespace vorna::official {

// The node type this daemon asks for.
inline constexpr std::string_view kNodeTypeLinux = "linux";
// Time-out of the request when no client is given.
inline constexpr std::chrono::seconds kApplyFreeTimeout{20};

// POSTs {"node_type", "sn"} to <built-in control server>/api/v1/space/apply_free without any
// authentication header and answers the reply's token, which has the network-token form. A null
// client means a client with kApplyFreeTimeout.
Result<std::string> ApplyFreeWithClient(const httpclient::Client* client, std::string_view sn,
                                        std::string_view node_type);
// The same against another base address (trailing "/" ignored); the lab server in tests.
Result<std::string> ApplyFreeWithClient(const httpclient::Client* client, std::string_view base_url,
                                        std::string_view sn, std::string_view node_type);

}  // namespace vorna::official
