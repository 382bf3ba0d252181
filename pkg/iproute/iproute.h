// The few `ip` commands the client runs while it joins, answered over rtnetlink inside the
// process: looking a link up, the tunnel's address, MTU, link state and subnet route, and route
// look-ups. A join used to start `ip` eight times or more, and each start costs a fork, an exec
// and the loading of iproute2's libraries: tens of milliseconds on a busy host, all of it on the
// way to the first packet. The commands keep their meaning, exit status and the texts callers
// look at; every other command goes to the real program unchanged, as does a known one when the
// netlink socket itself fails.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/exec.h"

namespace vorna::iproute {

class NetlinkExec : public ExecRunner {
 public:
  explicit NetlinkExec(ExecRunner& fallback) : fallback_(fallback) {}
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override;
  bool Has(const std::string& program) override { return fallback_.Has(program); }

  // Whether `argv` is one of the forms answered in-process.
  static bool Handles(const std::vector<std::string>& argv);

 private:
  ExecRunner& fallback_;
};

// The process-wide one in front of RealExec().
ExecRunner& FastExec();

}  // namespace vorna::iproute
