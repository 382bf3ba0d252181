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
  auto env = Decode<Envelope>(text);
  const std::string event = env ? env->event : "";
  // Every record kind must cope with every input; the one the envelope names (as the receive loop
  // would pick it) must also survive a round trip.
  auto each = [&]<class T>(const char* name) {
    if (event == name) {
      RoundTrip<T>(text);
    } else {
      (void)Decode<T>(text);
    }
  };
  each.operator()<Hello>("hello");
  each.operator()<Grant>("grant");
  each.operator()<Snap>("snap");
  each.operator()<Diff>("diff");
  each.operator()<DerpMsg>("derp");
  each.operator()<QosMsg>("qos");
  each.operator()<Kick>("kick");
  each.operator()<OtaMsg>("ota");
  each.operator()<ViaMsg>("via");
  each.operator()<FixMsg>("fix");
  each.operator()<CapQMsg>("capq");
  each.operator()<Up>("up");
  each.operator()<CapMsg>("cap");
  each.operator()<LostMsg>("lost");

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
