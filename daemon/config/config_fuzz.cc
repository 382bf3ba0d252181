// Fuzz target for the two files the daemon reads back: client.yaml and runtime.json. Decoding
// must never crash, and a configuration that decodes must survive a save and a reload unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorna::daemon::DecodeRuntime(text);

  auto cfg = vorna::daemon::DecodeConfig(text);
  if (!cfg) return 0;
  vorna::daemon::FinishConfig(*cfg);
  std::string saved = vorna::daemon::EncodeConfig(*cfg);
  auto back = vorna::daemon::DecodeConfig(saved);
  if (!back) {
    std::fprintf(stderr, "saved configuration does not decode: %s\n%s\n",
                 back.error().text().c_str(), saved.c_str());
    std::abort();
  }
  vorna::daemon::FinishConfig(*back);
  if (!(*back == *cfg)) {
    std::fprintf(stderr, "configuration changed across save and reload:\n%s\n", saved.c_str());
    std::abort();
  }
  return 0;
}
