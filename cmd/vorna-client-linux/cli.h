// The command line: the command table, the texts the short commands print and the exit statuses
// (0 success, 1 a command error, 2 an unknown command).
//
// RunMain is the whole process: it sets up the process log, clears update residues and runs one
// command. Dispatch is the command table alone, writing to the given sinks, so it can be tested
// without a process. Called from the main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/service_linux.h"
#include "pkg/base/error.h"
#include "pkg/base/exec.h"

namespace vorna::daemon {

// The usage text with the version filled in.
std::string UsageText();

// Where a command's printed output goes.
struct CommandIO {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // One line of standard input without its end, for secrets: when it is a terminal `prompt` goes
  // to standard error and the typing is not echoed. nullopt at end of input (or when unset).
  std::function<std::optional<std::string>(std::string_view prompt)> read_secret;
  // The pause between two echoes of `ping`; unset: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real read_secret of CommandIO, on file descriptor `fd`.
std::optional<std::string> ReadSecretLine(int fd, std::string_view prompt);

// Runs the command named by args[0] ("run" when args is empty) with the remaining arguments and
// returns the exit status. Command errors are logged as "[ERROR] <text>".
int Dispatch(const std::vector<std::string>& args, const CommandIO& io);

// The commands themselves (the error convention is Dispatch's).
// Test hook: the runner the short commands use for host commands (nullptr: the real one).
void SetCommandExecForTest(ExecRunner* exec);

// `json`: one JSON object (docs/status-json.md) in place of the lines.
Status cmdStatus(const CommandIO& io, bool json = false);
Status cmdDisconnect();
Status cmdSetUIPassword(const std::vector<std::string>& args, const CommandIO& io);
Status cmdFixUnit(const CommandIO& io);
// Service management for this daemon's configuration paths on the real host.

// Points the process log at ConfigDir()/log ("linux-YYYYMMDD.log") and standard output.
void initLogger();

int RunMain(int argc, char** argv);

}  // namespace vorna::daemon
