/*
 * Implements the process log. One lazily created State holds the output sink, the stamp precision,
 * an optional clock and the live test captures, all under one mutex. Line stamps each message,
 * copies it into every live Capture, and hands the whole line to the installed Output or writes it
 * to descriptor 2. LineBudget does not touch State and keeps its own lock and counters.
 */
#include "pkg/base/log.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace vorna::log {
namespace {

// Every field is read or written only while mu is held. captures maps each live Capture's id to
// its messages.
struct State {
  std::mutex mu;
  Output out;
  bool micro = false;
  Clock* clock = nullptr;
  int next_capture = 1;
  std::map<int, std::vector<std::string>> captures;
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Loops because write may take only part of the line. On an error or zero progress, the rest is
// dropped so logging never fails.
void WriteStderr(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(2, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace

void SetOutput(Output out, bool microseconds) {
  std::lock_guard lock(S().mu);
  S().out = std::move(out);
  S().micro = microseconds;
}

void ResetOutput() { SetOutput(nullptr, false); }

void SetClock(Clock* clock) {
  std::lock_guard lock(S().mu);
  S().clock = clock;
}

void Line(std::string_view message) {
  State& s = S();
  std::lock_guard lock(s.mu);
  SysTime now = s.clock ? s.clock->Now() : RealClock().Now();
  std::string stamp = FormatLogStamp(now);
  if (!s.micro) stamp.resize(stamp.size() - 7);  // drop ".ffffff"
  std::string line;
  line.reserve(stamp.size() + message.size() + 2);
  line += stamp;
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Captures get the bare message, without the stamp and with one trailing newline removed, so
  // tests compare against what the caller passed.
  for (auto& [id, lines] : s.captures) {
    std::string_view m = message;
    if (m.ends_with('\n')) m.remove_suffix(1);
    lines.emplace_back(m);
  }
  if (s.out) {
    s.out(line);
  } else {
    WriteStderr(line);
  }
}

Capture::Capture() {
  std::lock_guard lock(S().mu);
  id_ = S().next_capture++;
  S().captures[id_];
}

Capture::~Capture() {
  std::lock_guard lock(S().mu);
  S().captures.erase(id_);
}

// Returns a copy taken under the lock, so Contains scans a snapshot while other threads keep
// logging.
std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(S().mu);
  return S().captures[id_];
}

bool Capture::Contains(std::string_view fragment) const {
  for (const auto& l : Lines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

LineBudget::LineBudget(int burst, std::chrono::steady_clock::duration window)
    : burst_(burst), window_(window) {}

bool LineBudget::Take() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A new window starts at a take when none is used or once window_ has passed since start_. For
  // example, with burst 3 and 200 ms, takes four to ten within the window fail.
  if (used_ == 0 || now - start_ >= window_) {
    start_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++dropped_;
    return false;
  }
  ++used_;
  return true;
}

uint64_t LineBudget::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace vorna::log
