// A dump text goes into feedback bundles after redaction: redaction must be stable (a redacted
// text stays as it is) and no line may keep a private key; the endpoint lookup must never crash.
// Input: the first line is the peer key to look up, the rest the dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/diagdump/redact.h"
#include "pkg/diagdump/snap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view key = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view dump = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string once = vorna::diagdump::RedactWGDump(dump);
  if (vorna::diagdump::RedactWGDump(once) != once) std::abort();
  size_t start = 0;
  while (start <= once.size()) {
    size_t end = once.find('\n', start);
    if (end == std::string::npos) end = once.size();
    std::string line = vorna::str::ToLower(vorna::str::TrimSpace(once.substr(start, end - start)));
    if (line.starts_with("private_key=") && line != "private_key=redacted") std::abort();
    start = end + 1;
  }
  (void)vorna::diagdump::PeerEPFromDump(once, key);
  (void)vorna::diagdump::PeerEPFromDump(dump, key);
  return 0;
}
