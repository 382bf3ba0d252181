// Netlink answers (get-device dumps, family replies, acknowledgements and refusals with their
// extended-ACK attributes) and set requests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/wg/netlink_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The 0x1b here is the same as the first argument of EncodeSetDevice below.
  vorna::wg::nl::DumpParser parser(0x1b, 1, 0);
  // Only a dump the parser accepts is turned into a set request; each peer's key, endpoint and
  // allowed IPs are copied, with replace_allowed_ips set.
  if (parser.Feed(bytes)) {
    vorna::wg::Config c;
    for (const auto& p : parser.device().peers) {
      c.peers.push_back({.public_key = p.public_key,
                         .endpoint = p.endpoint,
                         .replace_allowed_ips = true,
                         .allowed_ips = p.allowed_ips});
    }
    (void)vorna::wg::nl::EncodeSetDevice(0x1b, 1, "vorna0", c, 512);
  }
  // The same bytes go to every reader in turn; id() is read only once Feed succeeds and Done is
  // true.
  vorna::wg::nl::FamilyReader family(1, 0);
  if (family.Feed(bytes) && family.Done()) (void)family.id();
  (void)vorna::wg::nl::AnswerReader(1, 0, vorna::wg::nl::AnswerEnd::kAck).Feed(bytes);
  // DecodeSetDevice reports the interface name through this string.
  std::string ifname;
  (void)vorna::wg::nl::DecodeSetDevice({bytes}, &ifname);
  return 0;
}
