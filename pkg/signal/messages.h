// Records carried over the signalling WebSocket and their JSON codecs.
#pragma once

#include <string>

namespace vorna::signal {

// One capability slot of the member's environment report.
struct CapItem {
  std::string id;
  int have = 0;
  int sticky = 0;
};

}  // namespace vorna::signal
