// Names the calling thread (at most 15 bytes, longer names are cut) so that top, ps -L and
// /proc/<pid>/task/*/comm tell the daemon's threads apart.
#pragma once

#include <pthread.h>

#include <string>

namespace vorna {

inline void SetThreadName(const char* name) {
  std::string n(name);
  if (n.size() > 15) n.resize(15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace vorna
