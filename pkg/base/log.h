// The process log: every module writes its lines here. Until the client logger takes over, lines
// go to standard error with a seconds stamp; afterwards to the outputs it installs with a
// microseconds stamp ("2026/03/14 09:05:01.123456 ").
//
// logInfo/logWarn/logErr put "[INFO] ", "[WARN] " or "[ERROR] " in front of the formatted message.
// They never fail and never stop the process. Thread-safe: each line is one write under a lock.
#pragma once

#include <fmt/format.h>

#include <functional>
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
