// Running external programs: always an argument vector, never a shell (the callers that need
// /bin/sh name it as argv[0] themselves). The runner is a parameter so that host-command sequences
// are tested with FakeExecRunner, without root.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorna {

struct ExecResult {
  int exit_code = 0;       // the program's status; -1 when it could not be started or was killed
  std::string output;      // standard output and standard error, interleaved as written
  bool started = true;     // false: the program was not found or could not be executed
  bool timed_out = false;  // the time-out ran out and the program was killed
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

struct ExecOptions {
  std::chrono::milliseconds timeout{0};  // 0: no time-out
  std::string stdin_data;
  // Extra environment entries "NAME=value" added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
};

class ExecRunner {
 public:
  virtual ~ExecRunner() = default;
  virtual ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) = 0;
  // Whether a program by this name can be found on PATH (or is an executable path).
  virtual bool Has(const std::string& program) = 0;
};

// Runs programs for real (posix_spawnp, combined output through one pipe).
ExecRunner& RealExec();

// A child holds a copy of every descriptor from fork until exec, close-on-exec or not, so a
// socket closed meanwhile keeps its port bound until the child has exec'd (with a large process
// that can take tens of milliseconds). Whoever starts a process holds a SpawnInFlight from before
// the fork until the exec is known to have happened (or failed); whoever closes a socket to hand
// its port to another process calls AwaitSpawnsInFlight() after closing it.
class SpawnInFlight {
 public:
  SpawnInFlight();
  SpawnInFlight(const SpawnInFlight&) = delete;
  SpawnInFlight& operator=(const SpawnInFlight&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};
void AwaitSpawnsInFlight();

// Records every argv it is asked to run and answers from canned results. A rule matches when its
// argv is a prefix of the call's argv; the longest matching rule wins; unmatched calls succeed
// with empty output.
class FakeExecRunner : public ExecRunner {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override;
  bool Has(const std::string& program) override;

  void On(std::vector<std::string> argv_prefix, ExecResult result);
  void SetHas(const std::string& program, bool present);
  std::vector<std::vector<std::string>> Calls();
  // Every call joined with blanks, one string a call: handy for EXPECT_THAT(..., ElementsAre(...)).
  std::vector<std::string> CallLines();
  void ClearCalls();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, ExecResult>> rules_;
  std::map<std::string, bool> has_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace vorna
