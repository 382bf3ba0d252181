// Process-wide event counters and the echo round-trip histogram that the daemon exports in the
// Prometheus text format, and a writer of that format.
//
// The counters are plain atomics: any thread may count without a lock, and a scrape reads them
// as they stand. Figures that describe the present (phase, peers, relays) are not kept here; the
// exporter reads them from their owners at scrape time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::metrics {

enum class Counter {
  kRelayFailovers,    // a relay client moved to another node
  kRelayReconnects,   // a relay client dialled again after losing its node
  kSignalReconnects,  // the signalling connection dialled again after a loss
  kSignalKicks,       // the server (or the stale-signalling check) ended the session
  kLostReports,       // "lost" reports sent for silent peers
  kRelayWrites,       // writes (SSL_writes) to a TCP relay connection
  kRelayFrames,       // relay frames carried by those writes
  kRelayTruncated,    // datagrams a relay client read cut by its buffer, and dropped
  kCount_,
};

void Inc(Counter c, uint64_t n = 1);
uint64_t Value(Counter c);
// A signalling connection came up: every one after the process's first is a reconnect.
void NoteSignalConnected();
// A relay client connected to `to`, coming from `from` ("" for its first connection): the same
// node again is a reconnect, another node a failover.
void NoteRelaySwitch(std::string_view from, std::string_view to);

// Upper bounds (seconds) of the echo round-trip buckets.
const std::vector<double>& EchoRTTBounds();
void ObserveEchoRTT(double seconds);

struct HistogramSnapshot {
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;  // per bound, observations <= bound
  uint64_t count = 0;
  double sum = 0;
};
HistogramSnapshot EchoRTT();

void ResetForTest();

using Labels = std::vector<std::pair<std::string, std::string>>;

// Builds one exposition in the text format (version 0.0.4): a family's HELP and TYPE lines come
// once, before its samples. Label values are escaped (backslash, double quote, line feed), so any
// text may be a label value.
class TextWriter {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  void Histogram(std::string_view name, const Labels& labels, const HistogramSnapshot& h);
  const std::string& Text() const { return out_; }

 private:
  void head(std::string_view name, const Labels& labels);
  std::string out_;
};

std::string EscapeLabelValue(std::string_view v);
// Go's strconv 'g'-like shortest form; "+Inf", "-Inf", "NaN" for the special values.
std::string FormatValue(double v);

// The content type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vorna::metrics
