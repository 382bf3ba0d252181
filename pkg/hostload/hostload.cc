/*
 * Turns the kernel's /proc/stat and /proc/meminfo text into CPU and memory percentages, and reads
 * or sets the IPv4 forwarding flag, all under a root directory given at construction. A Reader
 * keeps the previous CPU sample behind a mutex and an atomic count of overlay forwarding holds. A
 * CPUMeter keeps its own sample but goes through the same Reader's cpuPctSince and LoadWithCPU, so
 * both take the same file-reading path. The free functions forward to one process-wide Reader over
 * /proc.
 */
#include "pkg/hostload/hostload.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::hostload {

namespace {

// An unparseable field counts as 0 rather than spoiling the whole sample.
uint64_t parseOr0(std::string_view s) { return str::ParseUint(s).value_or(0); }

}  // namespace

CPUSample parseCPUSample(std::string_view proc_stat) {
  // Only the first line is parsed; with no newline, find gives npos and substr keeps the whole
  // text.
  const std::string_view first = proc_stat.substr(0, proc_stat.find('\n'));
  const std::vector<std::string> f = str::Fields(first);
  // Field 4 is idle (after the label, then user, nice and system), so at least five fields are
  // required.
  if (f.size() < 5 || f[0] != "cpu") return {};
  CPUSample s{.ok = true};
  // The total sums every column after the label, including any beyond iowait.
  for (size_t i = 1; i < f.size(); ++i) s.total += parseOr0(f[i]);
  s.idle = parseOr0(f[4]);
  // Iowait (field 5) counts as idle when present, so "cpu 100 0 100 700 100" gives total 1000 and
  // idle 800.
  if (f.size() > 5) s.idle += parseOr0(f[5]);
  return s;
}

int cpuFromIdle(const CPUSample& prev, const CPUSample& cur) {
  // Equal or smaller totals cover the first call, whose default sample is not ok, and a counter
  // reset.
  if (!prev.ok || prev.total >= cur.total) return 0;
  // Signed arithmetic: iowait may run backwards on some kernels, and garbage counters must not
  // wrap around into a plausible-looking figure.
  const __int128 dt = static_cast<__int128>(cur.total) - prev.total;
  const __int128 didle = static_cast<__int128>(cur.idle) - static_cast<__int128>(prev.idle);
  // prev total 1000 and idle 800, cur total 2000 and idle 1050: (1000 - 250) * 100 / 1000 = 75.
  const __int128 pct = (dt - didle) * 100 / dt;
  return static_cast<int>(std::clamp<__int128>(pct, 0, 100));
}

namespace {
std::optional<uint64_t> memInfoField(std::string_view meminfo, std::string_view key) {
  for (const std::string& line : str::Split(meminfo, "\n")) {
    const size_t colon = line.find(':');
    // The whole text before the colon must equal the key, so "MemTotalX" never matches "MemTotal".
    if (colon == std::string::npos || std::string_view(line).substr(0, colon) != key) continue;
    std::string_view v = str::TrimSpace(std::string_view(line).substr(colon + 1));
    // Drops a "kB" suffix, then the space before it; values without the suffix pass through
    // unchanged.
    v = str::TrimSpace(str::TrimSuffix(v, "kB"));
    // The first matching line wins; a present key with a garbage value yields an engaged 0, not
    // nullopt.
    return parseOr0(v);
  }
  return std::nullopt;
}
}  // namespace

uint64_t memInfoValue(std::string_view meminfo, std::string_view key) {
  return memInfoField(meminfo, key).value_or(0);
}

int memPctOf(std::string_view meminfo) {
  const uint64_t total = memInfoValue(meminfo, "MemTotal");
  const std::optional<uint64_t> avail = memInfoField(meminfo, "MemAvailable");
  // Without MemAvailable the used share is unknown, not 100 %.
  if (total == 0 || !avail) return 0;
  // 16318452 total and 4079613 available give 75; available above total goes negative and clamps
  // to 0.
  const __int128 pct = (static_cast<__int128>(total) - *avail) * 100 / total;
  return static_cast<int>(std::clamp<__int128>(pct, 0, 100));
}

Reader::Reader(std::string proc_root)
    : stat_path_(fs::Join(proc_root, "stat")),
      meminfo_path_(fs::Join(proc_root, "meminfo")),
      ip_forward_path_(fs::Join(proc_root, "sys/net/ipv4/ip_forward")) {}

// `*last` is replaced only after a usable sample, so after bad reads the next good one still
// measures from the last good sample.
int Reader::cpuPctSince(CPUSample* last) const {
  auto text = fs::ReadFile(stat_path_);
  if (!text) return 0;
  const CPUSample cur = parseCPUSample(*text);
  if (!cur.ok) return 0;
  const int pct = cpuFromIdle(*last, cur);
  *last = cur;
  return pct;
}

int Reader::cpuPct() {
  // Serialises callers so that each compares against, and replaces, the sample left by the caller
  // before it.
  std::lock_guard lock(cpu_mu_);
  return cpuPctSince(&last_cpu_);
}

int Reader::memPct() const {
  auto text = fs::ReadFile(meminfo_path_);
  return text ? memPctOf(*text) : 0;
}

int64_t Reader::MemMB() const {
  auto text = fs::ReadFile(meminfo_path_);
  if (!text) return 0;
  // The kB value is divided by 1024 with truncation: 16318452 gives 15935.
  return static_cast<int64_t>(memInfoValue(*text, "MemTotal") / 1024);
}

int Reader::forwardFlag() const {
  auto text = fs::ReadFile(ip_forward_path_);
  return text && str::TrimSpace(*text) == "1" ? 1 : 0;
}

Load Reader::Snapshot() { return LoadWithCPU(cpuPct()); }

Load Reader::LoadWithCPU(int cpu) const {
  // While any hold is taken, ip_forward is not read at all.
  return Load{.CPU = std::clamp(cpu, 0, 100),
              .Mem = std::clamp(memPct(), 0, 100),
              .Fwd = overlay_hold_.load() >= 1 ? 1 : forwardFlag()};
}

bool Reader::TryEnableForward() {
  (void)fs::WriteFile(ip_forward_path_, "1\n", 0644);
  return forwardFlag() == 1;
}

void Reader::HoldOverlayForwarding() { overlay_hold_.fetch_add(1); }

void Reader::ReleaseOverlayForwarding() {
  int32_t cur = overlay_hold_.load();
  // On failure compare_exchange_weak reloads `cur` (and may also fail spuriously), so the loop
  // retries; the new value never drops below 0.
  while (!overlay_hold_.compare_exchange_weak(cur, std::max<int32_t>(cur - 1, 0))) {
  }
}

Reader& Default() {
  static Reader* reader = new Reader("/proc");  // never destroyed: used by detached tasks at exit
  return *reader;
}

// Takes the meter's first sample and drops its percentage. The lock is not needed because no other
// thread can reach the meter yet.
CPUMeter::CPUMeter(Reader& reader) : reader_(reader) { (void)reader_.cpuPctSince(&last_); }

Load CPUMeter::Snapshot() {
  int cpu = 0;
  {
    std::lock_guard lock(mu_);
    // Only the sample update is locked; the memory and forwarding reads in LoadWithCPU run outside
    // the lock.
    cpu = reader_.cpuPctSince(&last_);
  }
  return reader_.LoadWithCPU(cpu);
}

Load Snapshot() { return Default().Snapshot(); }
int64_t MemMB() { return Default().MemMB(); }
bool TryEnableForward() { return Default().TryEnableForward(); }
void HoldOverlayForwarding() { Default().HoldOverlayForwarding(); }
void ReleaseOverlayForwarding() { Default().ReleaseOverlayForwarding(); }

}  // namespace vorna::hostload
