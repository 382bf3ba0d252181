// Echo datagrams arrive from any member: decoding must never crash, and whatever decodes must
// encode back to the same first 16 bytes apart from the reserved ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/echo/packet.h"

using namespace vorna::echo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = Decode(std::span<const uint8_t>(data, size));
  if (!p) return 0;
  const auto b = Encode(*p);
  for (size_t i = 0; i < Size; ++i) {
    const bool reserved = i == 6 || i == 7 || i == 15;
    if (!reserved && b[i] != data[i]) std::abort();
  }
  auto again = Decode(b);
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
