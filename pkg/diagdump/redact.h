// Masking of secrets in a `wg show <if> dump` text before it is logged, shown or sent with a
// feedback bundle: the interface's private key and every preshared key become "REDACTED".
#pragma once

#include <string>
#include <string_view>

namespace vorna::diagdump {

// Works line by line; lines that carry no secret come back unchanged.
std::string RedactWGDump(std::string_view text);

}  // namespace vorna::diagdump
