// One-host latency with the system `ping` command, and the parser of its output.
//
// The parser reads the Linux `ping` format and localised outputs in Chinese, also when they come
// in the GBK code page: DecodeOutput picks the raw bytes or their GBK decoding, ParseLatencyMs
// takes the first reply time ("time=12.5 ms", "时间<1ms") or else the average of a summary.
//
// pingOnceLinux runs one `ping -c 1 -W 3` (through the overlay interface vorna0 when it exists);
// pingHostViaSDWAN retries it up to 4 times 300 ms apart. Both take a `PingEnv` so that tests
// choose the program runner, the sleep and the interface test; the defaults run the real `ping`.
//
// Everything here is stateless and safe to call from any thread; the regular expressions are
// compiled once, on first use.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/exec.h"

namespace vorna::icmpping {

inline constexpr std::string_view kOverlayInterface = "vorna0";
inline constexpr int kAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryPause{300};

struct PingEnv {
  ExecRunner* exec = nullptr;  // nullptr: the real runner
  // Waits between attempts; returning false gives up at once (the caller is stopping).
  // Unset: sleeps for real.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Whether a network interface of this name exists. Unset: asks the kernel.
  std::function<bool(std::string_view)> interfaceExists;
};

// The raw output as text: the bytes themselves when they carry a time keyword, else their GBK
// decoding when that reads as a ping answer, else the bytes unchanged.
std::string DecodeOutput(std::string_view raw);

// The first reply time ("time=", "time<", "时间=", "时间<", case-insensitive), else the average of
// a summary ("Average =", "平均 ="), in whole milliseconds rounded half up (a positive figure
// never reads 0; "<1" reads 1). nullopt when the text has neither.
std::optional<int> ParseLatencyMs(std::string_view text);

// A latency figure or a "ttl=" (any case) means a reply came back.
bool HasReply(std::string_view text);

// Whether the text carries a time keyword of either language.
bool hasTimeKeyword(std::string_view text);

// The bare address of an address or CIDR text ("10.9.0.7/32" -> "10.9.0.7"); "" when there is
// none.
std::string stripHostIP(std::string_view text);

// One ping of `destination`; `source` (an IP address or empty) picks the outgoing interface only
// when vorna0 does not exist. Milliseconds, or -1 when no reply came.
int pingOnceLinux(const std::string& destination, const std::string& source,
                  const PingEnv& env = {});

// Up to 4 pings with 300 ms pauses; the first reply's milliseconds, or -1 (also for a
// destination that is not an IP address).
int pingHostViaSDWAN(const std::string& destination, const std::string& source,
                     const PingEnv& env = {});

}  // namespace vorna::icmpping
