// Sealed password texts come from a configuration file a user may edit by hand: opening any text
// must fail cleanly or give back a password, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/webadmin/password.h"

namespace {
constexpr std::string_view kLabel = "fuzz-label-0123456789abcde";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = vorna::webadmin::openPassword(text, kLabel);
  bool verified = vorna::webadmin::VerifyPassword("fuzz-password", text, kLabel);
  if (verified && (!opened || *opened != "fuzz-password")) __builtin_trap();
  (void)vorna::webadmin::HasPassword(text);
  return 0;
}
