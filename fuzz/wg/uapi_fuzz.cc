// Answers of a UAPI socket: whatever a (possibly foreign) process behind the socket writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/wg/uapi_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorna::Result<vorna::wg::Device> d = vorna::wg::uapi::DecodeGet(text, "vorna0");
  if (d) {
    // Whatever decodes must encode again as a configuration without trouble.
    vorna::wg::Config c;
    c.private_key = d->private_key;
    for (const auto& p : d->peers) {
      c.peers.push_back({.public_key = p.public_key,
                         .endpoint = p.endpoint,
                         .replace_allowed_ips = true,
                         .allowed_ips = p.allowed_ips});
    }
    (void)vorna::wg::uapi::EncodeSet(c);
  }
  (void)vorna::wg::uapi::DecodeSet(text);
  (void)vorna::wg::uapi::AnswerComplete(text);
  return 0;
}
