// The text protocol of wireguard-go's UAPI socket, bytes <-> structs only (no I/O).
//
// Format: a request is "get=1\n\n" or "set=1\n" followed by key=value lines and a blank line. Keys
// are hexadecimal, booleans "true", allowed IPs one "allowed_ip=" line each; a "public_key=" line
// starts a peer and every later peer key belongs to it. The answer to both is key=value lines
// ending with "errno=N" and a blank line; N != 0 is a failure.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/wg/types.h"

namespace vorna::wg::uapi {

// The errno a device answered with, attached to the error built from a non-zero "errno=N".
struct ErrnoAnswer {
  int value = 0;
};

std::string EncodeGet();
std::string EncodeSet(const Config& config);

// Parses the answer to "get=1" (everything up to and including the terminating blank line).
// `name` is copied into Device::name.
Result<Device> DecodeGet(std::string_view text, const std::string& name);
// Parses the answer to "set=1".
Status DecodeSet(std::string_view text);

// Whether `buf` holds a whole answer (a blank line ends it).
bool AnswerComplete(std::string_view buf);

}  // namespace vorna::wg::uapi
