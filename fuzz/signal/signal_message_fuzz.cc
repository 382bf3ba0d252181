// Incoming signalling messages from arbitrary bytes: the envelope, then every record kind. A
// record that decodes must survive an encode/decode round trip unchanged, and snapshots and diffs
// are applied to a peer table as the client would.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/signal/messages.h"
#include "pkg/signal/table.h"

namespace {

using namespace vorna::signal;

template <class T>
void RoundTrip(std::string_view text) {
  auto m = Decode<T>(text);
  if (!m) return;
  std::string once = Encode(*m);
  auto again = Decode<T>(once);
  if (!again || Encode(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Decode<Envelope>(text);
  RoundTrip<Hello>(text);
  RoundTrip<Grant>(text);
  RoundTrip<Snap>(text);
  RoundTrip<Diff>(text);
  RoundTrip<DerpMsg>(text);
  RoundTrip<QosMsg>(text);
  RoundTrip<Kick>(text);
  RoundTrip<OtaMsg>(text);
  RoundTrip<ViaMsg>(text);
  RoundTrip<FixMsg>(text);
  RoundTrip<CapQMsg>(text);
  RoundTrip<Up>(text);
  RoundTrip<CapMsg>(text);
  RoundTrip<LostMsg>(text);
  RoundTrip<PeerPatch>(text);

  Table t = NewTable();
  if (auto s = Decode<Snap>(text)) {
    t.ApplySnap(*s);
    if (t.List().size() != t.Order.size()) std::abort();
  }
  if (auto d = Decode<Diff>(text)) {
    t.Seq = d->base;
    if (!t.ApplyDiff(*d) || t.Seq != d->seq) std::abort();
    (void)t.List();
  }
  return 0;
}
