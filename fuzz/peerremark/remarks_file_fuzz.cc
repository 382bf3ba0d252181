// peer_remarks.json may be damaged or hand-edited: loading must never crash, and whatever loads
// must survive a save and a second load unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/peerremark/peerremark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/remarks_fuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    return std::string(d);
  }();
  const std::string path = dir + "/peer_remarks.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vorna::peerremark::Remarks r = vorna::peerremark::Load(path);
  if (!vorna::peerremark::Save(path, r)) std::abort();
  if (vorna::peerremark::Load(path) != r) std::abort();
  return 0;
}
