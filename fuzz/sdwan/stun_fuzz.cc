// STUN datagrams arrive from anyone: decoding must never crash, and whatever decodes must survive
// a re-encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/sdwan/stun.h"
#include "pkg/sdwan/stun_codec.h"

using namespace vorna::sdwan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto m = stun::Decode(in);
  if (!m) return 0;
  for (const stun::Attribute& a : m->attrs) {
    (void)stun::DecodeAddress(a.value);
    // An address that decodes must not need more bytes when encoded than the attribute held.
    if (auto x = stun::DecodeXorAddress(a.value, m->tx)) {
      if (stun::EncodeXorAddress(*x, m->tx).size() > a.value.size()) std::abort();
    }
  }
  (void)parseBindingResponse(in, m->tx);

  // The type is compared with its top two bits masked off: an input type of 0xc001 must come back
  // as 0x0001. Attributes must return in the same count and order, with the same types and values.
  auto again = stun::Decode(stun::Encode(*m));
  if (!again || again->type != (m->type & 0x3fff) || again->tx != m->tx ||
      again->attrs.size() != m->attrs.size()) {
    std::abort();
  }
  for (size_t i = 0; i < m->attrs.size(); ++i) {
    if (again->attrs[i].type != m->attrs[i].type || again->attrs[i].value != m->attrs[i].value) {
      std::abort();
    }
  }
  return 0;
}
