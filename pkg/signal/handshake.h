// How a refused or failed signalling handshake is described and classified.
//
// A failed dial returns a vorna::Error whose text follows the rules below and which carries a
// HandshakeError detail (found with err.Find<HandshakeError>()). The underlying platform error
// is the cause of that vorna::Error, so callers can search the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::signal {

struct HandshakeError {
  int Code = 0;              // HTTP status of the refusal; 0 when no HTTP response came
  std::string Hint;          // trimmed `message` of the refusal body
  int64_t Unix = 0;          // server clock from the refusal body; 0 when unknown
  std::optional<Error> Err;  // the underlying error
};

// The text of a handshake error (nullptr: "signal: 握手失败").
std::string HandshakeErrorText(const HandshakeError* h);

// Builds the vorna::Error for `h`: text as above, `h` attached, `h.Err` as cause.
Error MakeHandshakeError(HandshakeError h);

bool TokenInvalidText(std::string_view t);
bool ClockSkewText(std::string_view t);
// The classification functions take nullptr for "no error".
int HandshakeCode(const Error* err);
std::string HandshakeHint(const Error* err);
bool HandshakeFatal(const Error* err);

// The number right after "server_unix=" in `message` (longest run of ASCII digits); 0 if none.
int64_t ServerUnixFromMessage(std::string_view message);

}  // namespace vorna::signal
