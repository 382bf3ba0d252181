// The process log: every module writes its lines here. Until the client logger takes over, lines
// go to standard error with a seconds stamp; afterwards to the outputs it installs with a
// microseconds stamp ("2026/03/14 09:05:01.123456 ").
//
// logInfo/logWarn/logErr put "[INFO] ", "[WARN] " or "[ERROR] " in front of the formatted message.
// They never fail and never stop the process. Thread-safe: each line is one write under a lock.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"

namespace vorna::log {

// Receives one whole stamped line, newline included.
using Output = std::function<void(std::string_view line)>;

void SetOutput(Output out, bool microseconds);
// Back to standard error with the seconds stamp.
void ResetOutput();
void SetClock(Clock* clock);  // nullptr: the real clock

// Writes one line: stamp, blank, message, and a newline when the message has none.
void Line(std::string_view message);

// Collects the messages (without stamp and newline) written while it lives; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view fragment) const;

 private:
  int id_;
};

// A budget of lines for texts that come from the network, so that a peer or a server cannot
// flood the log: at most `burst` lines per `window`; lines past it are dropped and counted.
// Thread-safe.
class LineBudget {
 public:
  LineBudget(int burst, std::chrono::steady_clock::duration window);
  // Whether one more line may be written now.
  bool Take();
  // Lines refused since the budget was made.
  uint64_t Dropped() const;

 private:
  mutable std::mutex mu_;
  const int burst_;
  const std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point start_{};
  int used_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace vorna::log

namespace vorna {

template <class... A>
void logInfo(fmt::format_string<A...> f, A&&... args) {
  log::Line("[INFO] " + fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void logWarn(fmt::format_string<A...> f, A&&... args) {
  log::Line("[WARN] " + fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void logErr(fmt::format_string<A...> f, A&&... args) {
  log::Line("[ERROR] " + fmt::format(f, std::forward<A>(args)...));
}
// A line with no level prefix (module-tagged lines such as "[SIGNAL] ...").
template <class... A>
void logLine(fmt::format_string<A...> f, A&&... args) {
  log::Line(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vorna
