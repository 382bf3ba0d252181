// Host load from the kernel's /proc files: CPU percentage between two samples, memory
// percentage, total memory in MiB, the IPv4 forwarding flag, and switching forwarding on.
//
// A `Reader` holds the state that belongs to one host: the previous CPU sample (so a percentage
// covers the time since the previous call by any caller) and the overlay forwarding hold (how many
// holders want forwarding reported as on). The daemon uses the process-wide reader behind the free
// functions; tests build readers over a directory of sample files laid out like /proc. A reading
// that must cover a period of its own (the capability slot) uses a `CPUMeter`.
//
// Every method may be called from any thread: the CPU sample has its own lock, the hold is atomic,
// and the file reads share nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vorna::hostload {

struct Load {
  int CPU = 0;  // percent, 0-100
  int Mem = 0;  // percent, 0-100
  int Fwd = 0;  // 1 when IPv4 forwarding is on (or held), else 0
  friend bool operator==(const Load&, const Load&) = default;
};

// One sample of the first line of /proc/stat: all jiffies, and idle plus iowait.
struct CPUSample {
  bool ok = false;
  uint64_t idle = 0;
  uint64_t total = 0;
};

// Parses the aggregate "cpu" line. Not ok when the first line has fewer than 5 fields or does not
// start with "cpu". A field that is not an unsigned decimal counts 0.
CPUSample parseCPUSample(std::string_view proc_stat);

// Busy share of the time between two samples, 0-100; 0 when `prev` is not ok or the total did not
// grow. Counters that moved backwards cannot push the result outside 0-100.
int cpuFromIdle(const CPUSample& prev, const CPUSample& cur);

// The value of `key` in /proc/meminfo text ("MemTotal:  16318452 kB" -> 16318452); 0 when the key
// is missing or its value does not parse.
uint64_t memInfoValue(std::string_view meminfo, std::string_view key);

// Used share of memory, 0-100, from /proc/meminfo text; 0 when MemTotal or MemAvailable is
// missing.
int memPctOf(std::string_view meminfo);

class Reader {
 public:
  // `proc_root` is the directory that stands for /proc.
  explicit Reader(std::string proc_root = "/proc");
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // CPU % since the previous call (0 on the first call or when /proc/stat is unreadable),
  // memory %, and the forwarding flag: 1 while a hold is taken, else what ip_forward says.
  Load Snapshot();
  // Total memory in MiB; 0 when unknown.
  int64_t MemMB() const;
  // Memory % and the forwarding flag with the given CPU share (clamped).
  Load LoadWithCPU(int cpu) const;
  // Writes "1\n" to ip_forward (errors ignored) and reports whether forwarding now reads on.
  bool TryEnableForward();
  void HoldOverlayForwarding();
  // Gives one unit back; never goes below zero.
  void ReleaseOverlayForwarding();

  int cpuPct();
  // The CPU share since `*last`, which is then replaced by the new sample; 0 (and `*last` kept)
  // when /proc/stat is unusable. The caller guards `*last`.
  int cpuPctSince(CPUSample* last) const;
  int memPct() const;
  // 1 when ip_forward reads exactly "1" after trimming, else 0 (also when unreadable).
  int forwardFlag() const;

 private:
  const std::string stat_path_;
  const std::string meminfo_path_;
  const std::string ip_forward_path_;
  std::mutex cpu_mu_;
  CPUSample last_cpu_;  // guarded by cpu_mu_
  std::atomic<int32_t> overlay_hold_{0};
};

// The process-wide reader over the real /proc.
Reader& Default();

// A load reading whose CPU share is measured from a previous sample of its own, taken when the
// meter is built and at each of its readings. The share thus covers exactly the time since then,
// however often others read the reader's shared sample (the echo agent takes one for every
// request it answers). Thread-safe.
class CPUMeter {
 public:
  explicit CPUMeter(Reader& reader = Default());
  CPUMeter(const CPUMeter&) = delete;
  CPUMeter& operator=(const CPUMeter&) = delete;

  // Like Reader::Snapshot, with the CPU share since this meter's previous sample.
  Load Snapshot();

 private:
  Reader& reader_;
  std::mutex mu_;
  CPUSample last_;  // guarded by mu_
};

Load Snapshot();
int64_t MemMB();
bool TryEnableForward();
void HoldOverlayForwarding();
void ReleaseOverlayForwarding();

}  // namespace vorna::hostload
