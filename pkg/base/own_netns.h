// For tests that need a network of their own (an address to take away, a loopback MTU to
// change): runs a body on a thread that has left the host's network namespace.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/exec.h"

namespace vorna {

// Runs `setup` (argv lists, `ip` commands as a rule; the namespace's loopback is brought up
// first) and then `body` on a thread of its own in a new network namespace. Returns "" once the
// body has run, else why it could not (no namespaces here, a set-up command failed): the caller
// skips the test with that reason. Programs the body starts run in the namespace too.
inline std::string RunInOwnNetns(const std::vector<std::vector<std::string>>& setup,
                                 const std::function<void()>& body) {
  std::promise<std::string> ready;
  auto why = ready.get_future();
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ready.set_value("no network namespace: " + std::string(std::strerror(errno)));
      return;
    }
    std::vector<std::vector<std::string>> all{{"ip", "link", "set", "lo", "up"}};
    all.insert(all.end(), setup.begin(), setup.end());
    for (const auto& argv : all) {
      if (ExecResult r = RealExec().Run(argv); r.exit_code != 0) {
        ready.set_value("cannot configure the namespace: " + r.output);
        return;
      }
    }
    ready.set_value("");
    body();
  });
  std::string out = why.get();
  t.join();
  return out;
}

}  // namespace vorna
