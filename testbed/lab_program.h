// The frame every lab server program shares: stop signals blocked before any thread starts, one
// JSON "ready" line on standard output once the server serves, then a wait for SIGINT/SIGTERM and
// an orderly stop.
#pragma once

#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>

namespace vorna::testbed {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask, so
// only PrintReadyAndServe's sigwait sees them. Call before the server starts.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Prints the ready line, waits for a stop signal and stops the server. Returns the exit status.
template <class Server>
int PrintReadyAndServe(Server& server, const sigset_t& stop, const nlohmann::ordered_json& ready) {
  std::cout << ready.dump() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

}  // namespace vorna::testbed
