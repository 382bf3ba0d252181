#include "pkg/hostload/hostload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"

namespace vorna::hostload {
namespace {

// A directory laid out like /proc. A file given as nullopt is made a directory, which no read
// can get through (unlike a mode of 000, which root reads anyway).
class ProcDir {
 public:
  ProcDir() {
    char tmpl[] = "/tmp/hostload_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    EXPECT_TRUE(fs::MkdirAll(fs::Join(root_, "sys/net/ipv4"), 0755).has_value());
  }
  ~ProcDir() { std::filesystem::remove_all(root_); }

  void Put(const std::string& rel, std::optional<std::string> content) {
    const std::string path = fs::Join(root_, rel);
    std::filesystem::remove_all(path);
    if (content) {
      EXPECT_TRUE(fs::WriteFile(path, *content, 0644).has_value());
    } else {
      EXPECT_TRUE(fs::MkdirAll(path, 0755).has_value());
    }
  }
  std::string Read(const std::string& rel) {
    return fs::ReadFile(fs::Join(root_, rel)).value_or("");
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

constexpr char kMeminfo[] =
    "MemTotal:       16318452 kB\n"
    "MemFree:         1034564 kB\n"
    "MemAvailable:    4079613 kB\n"
    "Buffers:          327372 kB\n";

TEST(CPUTest, PercentBetweenTwoSamples) {
  // Fields: user nice system idle iowait irq softirq steal ...
  const std::string before = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n";
  struct Case {
    const char* name;
    std::optional<std::string> second;  // nullopt: unreadable
    int want;
  } cases[] = {
      // +1000 jiffies of which idle+iowait grew by 250: 75 % busy.
      {"normal", "cpu  500 0 350 900 150 0 0 100 0 0\n", 75},
      {"without iowait column", "cpu 600 0 600 800\n", 100},
      {"all idle", "cpu  100 0 100 1700 100 0 0 0 0 0\n", 0},
      {"all busy", "cpu  1100 0 100 700 100 0 0 0 0 0\n", 100},
      {"total unchanged", "cpu  100 0 100 700 100 0 0 0 0 0\n", 0},
      {"iowait ran backwards", "cpu  1100 0 100 700 0 0 0 0 0 0\n", 100},
      {"idle far ahead of total", "cpu  0 0 0 9000 0 0 0 0 0 0\n", 0},
      {"garbage field counts 0", "cpu  500 x 350 900 150 0 0 100 0 0\n", 75},
      {"too few fields", "cpu 1 2 3\n", 0},
      {"not the cpu line", "intr 1 2 3 4 5 6\n", 0},
      {"empty", "", 0},
      {"unreadable", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ProcDir proc;
    Reader r(proc.root());
    proc.Put("stat", before);
    EXPECT_EQ(r.cpuPct(), 0) << c.name << ": the first sample has nothing to compare with";
    proc.Put("stat", c.second);
    EXPECT_EQ(r.cpuPct(), c.want) << c.name;
  }
}

TEST(CPUTest, UnusableReadsKeepThePreviousSample) {
  ProcDir proc;
  Reader r(proc.root());
  proc.Put("stat", "cpu  100 0 100 700 100\n");
  EXPECT_EQ(r.Snapshot().CPU, 0);
  proc.Put("stat", "garbage\n");
  EXPECT_EQ(r.Snapshot().CPU, 0);
  proc.Put("stat", std::nullopt);
  EXPECT_EQ(r.Snapshot().CPU, 0);
  // Measured against the first good sample: +200 total, +100 idle.
  proc.Put("stat", "cpu  200 0 100 800 100\n");
  EXPECT_EQ(r.Snapshot().CPU, 50);
}

// The capability slot's CPU figure must cover the slot, not the time since the last echo request
// the host answered: those read the shared sample many times a second.
TEST(CPUMeterTest, ShareCoversTheTimeSinceItsOwnSample) {
  ProcDir proc;
  proc.Put("meminfo", kMeminfo);
  proc.Put("sys/net/ipv4/ip_forward", "1\n");
  proc.Put("stat", "cpu  100 0 100 700 100\n");
  Reader r(proc.root());
  CPUMeter slot(r);  // its first sample
  EXPECT_EQ(r.Snapshot().CPU, 0);

  // +1000 jiffies, half of them busy, read by somebody else; then +1000 idle ones.
  proc.Put("stat", "cpu  600 0 100 1200 100\n");
  EXPECT_EQ(r.Snapshot().CPU, 50);
  proc.Put("stat", "cpu  600 0 100 2200 100\n");
  // Since the meter's sample: 2000 jiffies, 500 busy.
  EXPECT_EQ(slot.Snapshot(), (Load{.CPU = 25, .Mem = 75, .Fwd = 1}));

  // An unusable read reports 0 and keeps the sample; the next good one measures from it.
  proc.Put("stat", "garbage\n");
  EXPECT_EQ(slot.Snapshot().CPU, 0);
  proc.Put("stat", "cpu  1600 0 100 2200 100\n");
  EXPECT_EQ(r.Snapshot().CPU, 50);
  EXPECT_EQ(slot.Snapshot().CPU, 100);
}

TEST(MemTest, PercentAndTotal) {
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;
    int pct;
    int64_t mb;
  } cases[] = {
      {"normal", kMeminfo, 75, 15935},
      {"no kB suffix, odd spacing", "MemAvailable:1000\nMemTotal:\t4000  \n", 75, 3},
      {"nothing available", "MemTotal: 2048 kB\nMemAvailable: 0 kB\n", 100, 2},
      {"missing MemAvailable", "MemTotal: 2048 kB\nMemFree: 100 kB\n", 0, 2},
      {"missing MemTotal", "MemFree: 1 kB\nMemAvailable: 1 kB\n", 0, 0},
      {"MemTotal zero", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"garbage values", "MemTotal: lots kB\nMemAvailable: 12 kB\n", 0, 0},
      {"available above total", "MemTotal: 1024 kB\nMemAvailable: 4096 kB\n", 0, 1},
      {"key must match whole", "MemTotalX: 4096 kB\nMemTotal: 2048 kB\nMemAvailable: 1024 kB\n", 50,
       2},
      {"unreadable", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    ProcDir proc;
    proc.Put("meminfo", c.meminfo);
    Reader r(proc.root());
    EXPECT_EQ(r.memPct(), c.pct) << c.name;
    EXPECT_EQ(r.Snapshot().Mem, c.pct) << c.name;
    EXPECT_EQ(r.MemMB(), c.mb) << c.name;
  }
}

TEST(ForwardTest, FlagHoldAndEnable) {
  struct Case {
    std::optional<std::string> content;
    int want;
  } cases[] = {
      {"1\n", 1}, {" 1 \n", 1}, {"0\n", 0}, {"11\n", 0}, {"", 0}, {"yes", 0}, {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ProcDir proc;
    proc.Put("sys/net/ipv4/ip_forward", c.content);
    EXPECT_EQ(Reader(proc.root()).forwardFlag(), c.want) << c.content.value_or("<unreadable>");
  }

  ProcDir proc;
  Reader r(proc.root());
  proc.Put("sys/net/ipv4/ip_forward", "0\n");
  EXPECT_EQ(r.Snapshot().Fwd, 0);
  // Holds are counted; surplus releases cannot run the count below zero and cancel a later hold.
  r.HoldOverlayForwarding();
  r.HoldOverlayForwarding();
  EXPECT_EQ(r.Snapshot().Fwd, 1);
  r.ReleaseOverlayForwarding();
  EXPECT_EQ(r.Snapshot().Fwd, 1);
  r.ReleaseOverlayForwarding();
  r.ReleaseOverlayForwarding();
  EXPECT_EQ(r.Snapshot().Fwd, 0);
  r.HoldOverlayForwarding();
  EXPECT_EQ(r.Snapshot().Fwd, 1);
  r.ReleaseOverlayForwarding();

  EXPECT_TRUE(r.TryEnableForward());
  EXPECT_EQ(proc.Read("sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_EQ(r.Snapshot().Fwd, 1);

  proc.Put("sys/net/ipv4/ip_forward", std::nullopt);
  EXPECT_FALSE(r.TryEnableForward());
}

TEST(SnapshotTest, SharedSampleUnderConcurrentCallers) {
  ProcDir proc;
  proc.Put("stat", "cpu  100 0 100 700 100\n");
  proc.Put("meminfo", kMeminfo);
  proc.Put("sys/net/ipv4/ip_forward", "0\n");
  Reader r(proc.root());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        r.HoldOverlayForwarding();
        const Load l = r.Snapshot();
        EXPECT_EQ(l.Fwd, 1);
        EXPECT_EQ(l.Mem, 75);
        EXPECT_GE(l.CPU, 0);
        r.ReleaseOverlayForwarding();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.Snapshot(), (Load{.CPU = 0, .Mem = 75, .Fwd = 0}));
}

TEST(DefaultReaderTest, ReadsTheRealProc) {
  // The first call on this host reports 0 % CPU; the rest are whatever the machine says.
  const Load l = Snapshot();
  EXPECT_EQ(l.CPU, 0);
  EXPECT_GT(l.Mem, 0);
  EXPECT_LE(l.Mem, 100);
  EXPECT_GT(MemMB(), 0);
}

}  // namespace
}  // namespace vorna::hostload
