/*
 * Keeps the process-wide counters and the echo round-trip histogram, and writes the Prometheus
 * text format. Counters are relaxed atomics indexed by the Counter enum. NoteSignalConnected and
 * NoteRelaySwitch turn connection events into those counts. Histogram observations go into
 * per-bound buckets under one mutex, and EchoRTT turns them into cumulative counts. TextWriter
 * appends HELP and TYPE lines and samples to one string. Its Histogram method writes one bucket
 * line per bound, a +Inf bucket, and the _sum and _count lines.
 */
#include "pkg/metrics/metrics.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace vorna::metrics {
namespace {

// One slot per enumerator before kCount_, all starting at zero.
std::array<std::atomic<uint64_t>, static_cast<size_t>(Counter::kCount_)> g_counters{};
// Becomes true at the first signalling connection. exchange() lets only later calls see it already
// set.
std::atomic<bool> g_signal_seen{false};

struct Hist {
  std::mutex mu;
  // Per-bound counts, not cumulative. A value above the last bound lands in no bucket and is only
  // in count and sum.
  std::vector<uint64_t> buckets = std::vector<uint64_t>(EchoRTTBounds().size(), 0);
  uint64_t count = 0;
  double sum = 0;
};
// Function-local static initialisation is thread-safe, so whichever thread observes first creates
// the histogram.
Hist& hist() {
  static Hist* h = new Hist();  // never destroyed: counted from threads that outlive main
  return *h;
}

}  // namespace

void Inc(Counter c, uint64_t n) {
  // Relaxed order: a count orders nothing else, so a scrape may see any value the counter has
  // recently held.
  g_counters[static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed);
}
uint64_t Value(Counter c) {
  return g_counters[static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

void NoteSignalConnected() {
  // exchange returns the previous flag. Three calls therefore yield 0, 1 and 2 reconnects.
  if (g_signal_seen.exchange(true)) Inc(Counter::kSignalReconnects);
}

void NoteRelaySwitch(std::string_view from, std::string_view to) {
  // An empty `from` is a client's first connection and is counted as neither a reconnect nor a
  // failover.
  if (from.empty()) return;
  Inc(from == to ? Counter::kRelayReconnects : Counter::kRelayFailovers);
}

const std::vector<double>& EchoRTTBounds() {
  // Eleven bounds, from 1 ms to 2.5 s.
  static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                        0.1,   0.25,   0.5,   1,    2.5};
  return b;
}

void ObserveEchoRTT(double seconds) {
  // NaN, infinities and negative times are dropped entirely, from the buckets, the count and the
  // sum alike.
  if (!std::isfinite(seconds) || seconds < 0) return;
  Hist& h = hist();
  std::lock_guard lock(h.mu);
  const auto& b = EchoRTTBounds();
  // Only the first bound at or above the time gets the count. For example, 0.003 lands in the
  // 0.005 bucket and 30 s in none.
  for (size_t i = 0; i < b.size(); ++i) {
    if (seconds <= b[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += seconds;
}

HistogramSnapshot EchoRTT() {
  Hist& h = hist();
  std::lock_guard lock(h.mu);
  // Taken under the lock, so bounds, count, sum and buckets describe the same moment.
  HistogramSnapshot s{.bounds = EchoRTTBounds(), .count = h.count, .sum = h.sum};
  uint64_t run = 0;
  // Running total: per-bound counts {1,2,0} become cumulative {1,3,3}.
  for (uint64_t n : h.buckets) s.cumulative.push_back(run += n);
  return s;
}

void ResetForTest() {
  for (auto& c : g_counters) c.store(0);
  g_signal_seen.store(false);
  Hist& h = hist();
  std::lock_guard lock(h.mu);
  std::fill(h.buckets.begin(), h.buckets.end(), 0);
  h.count = 0;
  h.sum = 0;
}

// Escapes exactly the three characters the text format requires in label values. Every other byte
// is copied as it is.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // fmt's "{}" gives the shortest text that reads back as the same double, for example 0.25 or
  // 1e+21.
  return fmt::format("{}", v);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  // Nothing checks that this comes before the family's samples or only once. That order is left to
  // the caller.
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Without labels the name is followed by a space. With labels it becomes name{k="v",...} and a
// space. Only label values are escaped, not their names.
void TextWriter::head(std::string_view name, const Labels& labels) {
  out_ += name;
  if (labels.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out_ += ',';
    out_ += fmt::format("{}=\"{}\"", labels[i].first, EscapeLabelValue(labels[i].second));
  }
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  head(name, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}
void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  head(name, labels);
  out_ += fmt::format("{}\n", value);
}
void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  head(name, labels);
  out_ += fmt::format("{}\n", value);
}

// bounds[i] and cumulative[i] must match, as EchoRTT builds them. Each bucket gets a copy of the
// caller's labels with "le" added last.
void TextWriter::Histogram(std::string_view name, const Labels& labels,
                           const HistogramSnapshot& h) {
  const std::string bucket = fmt::format("{}_bucket", name);
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    Labels l = labels;
    l.emplace_back("le", FormatValue(h.bounds[i]));
    Sample(bucket, l, h.cumulative[i]);
  }
  Labels inf = labels;
  // The +Inf bucket takes the total count, so observations above the last bound still show there.
  inf.emplace_back("le", "+Inf");
  Sample(bucket, inf, h.count);
  Sample(fmt::format("{}_sum", name), labels, h.sum);
  Sample(fmt::format("{}_count", name), labels, h.count);
}

}  // namespace vorna::metrics
