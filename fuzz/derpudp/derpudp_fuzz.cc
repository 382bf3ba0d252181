// UDP relay datagrams arrive from the network: decoding must never crash or read past the input,
// and whatever decodes must encode back to the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "pkg/derpudp/codec.h"

using namespace vorna::derpudp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)ParseTokenHex(std::string_view(reinterpret_cast<const char*>(data), size));
  auto d = Decode(in);
  if (!d) return 0;
  if (d->key_id.size() > KeyIDLen) std::abort();
  if (d->type == TypeAUTH) {
    if (d->payload.size() != TokenLen) std::abort();
    auto again = EncodeAUTH(d->key_id, d->payload);
    if (again.size() != AuthLen || std::memcmp(again.data(), data, AuthLen) != 0) std::abort();
  } else if (d->type == TypeDATA) {
    if (d->payload.size() != size - HeaderLen) std::abort();
    auto again = EncodeDATA(d->key_id, d->payload);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
