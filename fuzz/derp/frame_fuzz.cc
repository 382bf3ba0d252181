// Hostile bytes from a relay: every frame decoded from them must stay within bounds, and a frame
// that decodes must encode back to the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/derp/frames.h"

namespace {

struct SpanReader : vorna::derp::Reader {
  std::span<const uint8_t> rest;
  vorna::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Odd chunk sizes exercise the short-read paths.
    size_t n = std::min({buf.size(), rest.size(), size_t{7} + rest.size() % 5});
    std::copy_n(rest.begin(), n, buf.begin());
    rest = rest.subspan(n);
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpanReader r;
  r.rest = std::span(data, size);
  size_t consumed = 0;
  for (int i = 0; i < 64; ++i) {
    auto f = vorna::derp::ReadFrame(r);
    if (!f) break;
    if (f->Payload.size() > vorna::derp::MaxPayloadSize) std::abort();
    auto enc = vorna::derp::EncodeFrame(f->Type, f->Payload);
    if (!enc || enc->size() != 5 + f->Payload.size()) std::abort();
    if (!std::equal(enc->begin(), enc->end(), data + consumed)) std::abort();
    consumed += enc->size();
  }
  return 0;
}
