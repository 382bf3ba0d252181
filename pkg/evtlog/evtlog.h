// One log line per join event ("[EVT] evt=... lv=... sn=..."), checked before it is written so
// that a full network token can never reach the log through it.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorna::evtlog {

struct Rec {
  std::string Event;
  std::string SN;
  std::string Pub8;       // at most the first 8 bytes of the public key
  std::string SpaceTail;  // at most the last 4 bytes of the token, never a whole token
  std::string Trace;      // the signalling generation
  std::string Phase;
  std::string Latch;
  int CloseCode = 0;
  bool WantData = false;
  std::string Level;

  Status Check() const;
  Result<std::string> Line() const;
};

// Writes "[EVT] <line>", or "[EVT] 丢弃: <why>" for a record that fails its check.
void Log(const Rec& r);

bool KnownEvent(std::string_view name);

}  // namespace vorna::evtlog
